// SideInfoScanner: reads a whole file as a Layer III stream, cuts out each frame's ancillary bytes (from
// the end of its main data to the start of the next frame's main data) and counts the frames whose
// ancillary bytes hold a valid SideInfoChunk, so that a file is not converted twice.
#pragma once

#include <cstdint>

#include "decoder/bit_buffer.h"
#include "decoder/frame_reader.h"

// A frame reader over its own 2048-byte ring that hands out, frame by frame, the ancillary bytes.
class AncillaryFrameReader : public FrameReader {
public:
    // Small status values of readAncillaryBytes.
    static constexpr int kFrame = 0;  // a complete frame (its ancillary bytes handed out)
    static constexpr int kEnd = 1;    // end of input (the bytes left handed out)
    static constexpr int kSyncLost = 2;
    static constexpr int kNeedData = 3;
    static constexpr int kSearching = 4;
    static constexpr int kError = 5;

    AncillaryFrameReader();
    ~AncillaryFrameReader() override = default;

    // Advances by one frame and writes its ancillary bytes to out (at most capacity); *outLen their count.
    // After any status but kFrame everything buffered is handed out (and so discarded by the caller).
    int readAncillaryBytes(uint8_t* out, int capacity, int* outLen);

    BitBuffer mainDataRing;  // reservoir and main-data area bytes of the current frame
    int mainDataBegin = 0;   // main_data_begin of the current frame
    int nextMainDataBegin = 0;
    int part23Lengths[2][2] = {};

private:
    int handOutEverything(uint8_t* out, int capacity, int* outLen, int status);
    bool checkFrameAndSuccessor(int headerBits);
    bool readSideInfoAndArea(int headerBits);
};

class SideInfoScanner : public AncillaryFrameReader {
public:
    SideInfoScanner() = default;

    // Scans the file and returns found (kept in the object). A file that cannot be opened prints
    // "\nError opening %s!" to stderr and gives false. One scanner serves one call: counts add up.
    bool scanFileForSideInfo(const char* path);
    // Searches buf for valid chunks and adds each one counted to validChunks; without countAll it stops at
    // the first. True when one was found.
    bool findSideInfoChunk(const uint8_t* buf, int len, bool countAll);

    int validChunks = 0;
    bool found = false;
};
