// Test-only builder of MPEG audio streams for the stream information probe: frames with chosen
// header fields and zero contents, optional Xing / VBRI header frames and bit-shifted junk. Frame
// lengths are computed here from ISO/IEC 11172-3 and 13818-3 directly, independently of the
// library's header parser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace probe_test {

struct FrameSpec {
    int version = 1;  // 1 MPEG-1, 2 MPEG-2, 25 MPEG-2.5
    int kbps = 128;
    int rate = 44100;
    int padding = 0;
    bool crc = false;
    int mode = 1;  // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
};

uint32_t HeaderWord(const FrameSpec& f);
int FrameBytes(const FrameSpec& f);
// One frame: header, zero bytes to its length.
std::vector<uint8_t> Frame(const FrameSpec& f);

// Frames of a constant bitrate with the padding pattern an encoder uses (a frame is padded whenever
// the accumulated fraction of a byte reaches a whole byte), until at least minBytes are written.
std::vector<uint8_t> CbrStream(FrameSpec f, int minBytes);
// Frames cycling through the given bitrates without padding, until at least minBytes are written.
std::vector<uint8_t> CyclingStream(FrameSpec f, const std::vector<int>& kbpsCycle, int minBytes,
                                   std::vector<int>* usedKbps = nullptr);

void PutBe(std::vector<uint8_t>& v, size_t at, uint32_t value, int bytes);

struct XingSpec {
    uint32_t flags = 0x7;
    uint32_t frames = 0;
    uint32_t bytes = 0;
    uint8_t toc[100] = {};
    uint32_t quality = 0;
};
// Writes a Xing header into a frame at the offset of a two-channel MPEG-1 frame (36).
void WriteXing(std::vector<uint8_t>& frame, const XingSpec& x);

struct VbriSpec {
    uint32_t delay = 0x0240;
    uint32_t quality = 75;
    uint32_t bytes = 0;
    uint32_t frames = 0;
    uint32_t scale = 1;
    uint32_t entrySize = 2;
    uint32_t framesPerEntry = 1;
    std::vector<uint32_t> entries;
    int entryCountOverride = -1;  // writes this entry count instead of entries.size()
};
// Writes a VBRI header (tag at 36) and its table into a frame.
void WriteVbri(std::vector<uint8_t>& frame, const VbriSpec& v);

// The bytes shifted right by `bits` (0..7) with `junkBytes` zero bytes in front: the first frame then
// starts at bit junkBytes * 8 + bits.
std::vector<uint8_t> ShiftRightBits(const std::vector<uint8_t>& in, int junkBytes, int bits);

}  // namespace probe_test
