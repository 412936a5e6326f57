// Test-only reader of the tag frame at the head of an MP3 stream (Xing/Info with the encoder extension
// that lame and ffmpeg write after it, or VBRI), written apart from the program's tag code, and a checker
// that the tag describes the frames that follow it. Self-contained apart from the test-only frame
// extractor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

struct StreamTag {
    std::string id;     // "Xing", "Info" or "VBRI"; empty when the frame carries no tag
    size_t offset = 0;  // of the tag in its frame
    // Xing/Info.
    uint32_t flags = 0;
    uint32_t frames = 0;       // flag 1
    uint32_t bytes = 0;        // flag 2
    std::vector<uint8_t> toc;  // flag 4: 100 entries
    // The encoder extension (36 bytes after the fields).
    bool hasExtension = false;
    std::string encoder;  // 9 characters
    int method = 0;       // low nibble of byte 9
    int bitrateByte = 0;  // byte 20
    int delay = 0;        // 12 bits
    int padding = 0;      // 12 bits
    uint32_t musicLength = 0;
    uint16_t musicCrc = 0;
    uint16_t tagCrc = 0;         // as stored
    uint16_t tagCrcOfFrame = 0;  // computed over the frame's bytes it covers
    // VBRI.
    int vbriEntries = 0, vbriScale = 0, vbriEntrySize = 0, vbriFramesPerEntry = 0;
    std::vector<uint64_t> vbriPositions;  // entries + 1 running sums x scale, from 0
};

// The tag of the frame at frame (frameBytes long; the frame's header first).
StreamTag ReadStreamTag(const uint8_t* frame, size_t frameBytes);

// What the tag frame at the head of stream (after any ID3v2 tag) gets wrong about the frames that follow
// it, one line per disagreement; empty when it describes them: frame count, byte count from the tag frame
// to the end of the last frame, table of contents within 1 of the exact positions, the extension's music
// length, music CRC and tag CRC, and an end padding that trims nothing of the frames written. input is the
// tag the encoder wrote (for its frame count and padding).
std::string TagMismatches(const std::vector<uint8_t>& stream, const StreamTag& input);

// tagBytes (from the tag on, as the frame extractor gives them) with every field that describes the stream
// set to zero; what remains must not change when the tag is rewritten.
std::vector<uint8_t> StableTagBytes(const std::vector<uint8_t>& tagBytes);

}  // namespace kvtest
