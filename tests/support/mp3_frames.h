// Test-only view of MPEG audio Layer III files, written from ISO/IEC 11172-3 and 13818-3 apart from the
// program: frame headers, frame walking and ID3 tags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvtest {

// The fields of a Layer III frame header and the frame length they give.
struct FrameHeader {
    int version = 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    bool mpeg1 = true;
    int bitrateIndex = 0;
    int bitrateKbps = 0;
    int sampleRate = 0;
    int padding = 0;
    bool protectionBitSet = false;  // 1: no CRC
    int mode = 0;                   // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
    int channels = 2;
    int frameBytes = 0;
};

// Bytes of a Layer III frame: version as the header codes it (3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5), bitrate index
// 1..14, sample-rate index 0..2 and the padding bit.
int LayerIIIFrameBytes(int version, int bitrateIndex, int rateIndex, int padding);

// The header at h (4 bytes); false when it is no Layer III header (no sync, reserved version, bitrate or
// sample rate, free format).
bool ParseFrameHeader(const uint8_t* h, FrameHeader* out);

// One frame of a file.
struct FrameSpan {
    size_t offset = 0;
    size_t bytes = 0;
    int bitrateKbps = 0;
    int sampleRate = 0;
    bool protectionBitSet = false;  // 1: no CRC
};

// Walks frame by frame from `start` while consecutive headers chain; stops at the first position that
// holds no valid Layer III header or a frame that runs past the end.
std::vector<FrameSpan> WalkFrames(const std::vector<uint8_t>& file, size_t start);

// Every frame from `start` on, junk between frames passed over: walks frame by frame and, where no frame
// starts, searches on byte by byte; a frame found by searching counts only when the end of the file or
// another frame header follows it (a sync pattern in junk is no frame).
std::vector<FrameSpan> FindFrames(const std::vector<uint8_t>& file, size_t start);

// Offset just past an ID3v2 tag at the start, its footer included (0 without one).
size_t Id3v2End(const std::vector<uint8_t>& file);
// An ID3v2.3 tag of `payloadBytes` bytes after its 10-byte header (payload: a recognisable pattern).
std::vector<uint8_t> MakeId3v2Tag(uint32_t payloadBytes);
// A 128-byte ID3v1 tag.
std::vector<uint8_t> MakeId3v1Tag();

}  // namespace kvtest
