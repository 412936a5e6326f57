// Test-only reader of MPEG audio Layer III streams, written apart from the multiplexer so that it can
// check the multiplexer's output: it splits a byte stream into frames, follows main_data_begin through the
// bit reservoir and hands out, per frame, the main data (bit for bit) and the ancillary bytes that follow
// it up to the next frame's main data. Self-contained: no program headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kvtest {

struct ExtractedFrame {
    size_t offset = 0;  // position of the header in the stream
    int frameBytes = 0;
    int bitrateIndex = 0;
    int bitrateKbps = 0;
    int sampleRate = 0;
    bool mpeg1 = true;
    int channels = 2;
    int padding = 0;
    bool hasCrc = false;            // protection bit 0
    int mainDataBegin = 0;          // bytes
    int mainDataBits = 0;           // sum of part2_3_length
    bool mainDataAvailable = true;  // false when main_data_begin reaches before the stream's first area
    bool isTag = false;             // no audio (all part2_3_length 0) and a Xing, Info or VBRI tag
    // For a tag frame: its bytes from where the tag area starts (right after the side info, counted as if
    // there were no CRC, which is where tag writers put it) to the end of the frame.
    std::vector<uint8_t> tagBytes;
    std::vector<uint8_t> headerAndSideInfo;  // 4 header bytes and the side info (CRC left out)
    std::vector<uint8_t> mainData;           // mainDataBits bits, most significant first, zero-padded
    // Bytes from the byte boundary after the main data up to the next frame's main data (for the last
    // frame: to the end of its area).
    std::vector<uint8_t> ancillary;
};

// Frames from offset 0 on, header after header; stops at the first position that is not a Layer III
// header or where a frame runs past the end (the rest, such as an ID3v1 tag, is ignored). An ID3v2 tag at
// the start is skipped.
std::vector<ExtractedFrame> ExtractFrames(const std::vector<uint8_t>& stream);

// The chunks (sync 0xCF, type 3, length, matching CRC) found in bytes, as (offset, length) pairs; a chunk
// is searched for again after the end of the one found.
std::vector<std::pair<int, int>> FindValidChunks(const std::vector<uint8_t>& bytes);

}  // namespace kvtest
