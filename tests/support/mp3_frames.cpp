/*
 * Reads and builds the byte layouts of MPEG audio Layer III streams for tests. ParseFrameHeader
 * turns four header bytes into a FrameHeader, and LayerIIIFrameBytes gives its frame length.
 * WalkFrames and FindFrames step through a file by those lengths and record each frame as a
 * FrameSpan through SpanOf. Id3v2End gives the offset after a leading ID3v2 tag, where a walk can
 * start, and the Make functions build tags to put around frames.
 */
#include "mp3_frames.h"

namespace kvtest {
namespace {

// Layer III bitrates (kbit/s) and sample rates, ISO/IEC 11172-3 and 13818-3.
const int kKbpsMpeg1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
const int kKbpsLsf[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
const int kSampleRates[3] = {44100, 48000, 32000};

FrameSpan SpanOf(size_t offset, const FrameHeader& h) {
    FrameSpan span;
    span.offset = offset;
    span.bytes = static_cast<size_t>(h.frameBytes);
    span.bitrateKbps = h.bitrateKbps;
    span.sampleRate = h.sampleRate;
    span.protectionBitSet = h.protectionBitSet;
    return span;
}

}  // namespace

// Frame bytes are samples per frame / 8 times the bitrate in bit/s over the sample rate, floored,
// plus one padding byte. Example: MPEG-1 at 128 kbit/s and 44100 Hz gives 144 * 128000 / 44100 =
// 417, or 418 when padded. The indices are used unchecked, so callers must keep bitrateIndex in
// 0..14 and rateIndex in 0..2.
int LayerIIIFrameBytes(int version, int bitrateIndex, int rateIndex, int padding) {
    const int kbps = version == 3 ? kKbpsMpeg1[bitrateIndex] : kKbpsLsf[bitrateIndex];
    const int sampleRate = kSampleRates[rateIndex] >> (version == 3 ? 0 : (version == 2 ? 1 : 2));
    const int samplesPerFrame = version == 3 ? 1152 : 576;
    return samplesPerFrame / 8 * kbps * 1000 / sampleRate + padding;
}

bool ParseFrameHeader(const uint8_t* h, FrameHeader* out) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
    const int version = (h[1] >> 3) & 3;
    const int layer = (h[1] >> 1) & 3;  // 1: Layer III
    const int bitrateIndex = h[2] >> 4;
    const int rateIndex = (h[2] >> 2) & 3;
    // Rejects the reserved version, the other layers, free format (index 0) and the reserved
    // bitrate and sample-rate codes. *out is written only on success.
    if (version == 1 || layer != 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return false;
    FrameHeader f;
    f.version = version;
    f.mpeg1 = version == 3;
    f.bitrateIndex = bitrateIndex;
    f.bitrateKbps = f.mpeg1 ? kKbpsMpeg1[bitrateIndex] : kKbpsLsf[bitrateIndex];
    f.sampleRate = kSampleRates[rateIndex] >> (version == 3 ? 0 : (version == 2 ? 1 : 2));
    f.padding = (h[2] >> 1) & 1;
    f.protectionBitSet = (h[1] & 1) != 0;
    f.mode = h[3] >> 6;
    f.channels = f.mode == 3 ? 1 : 2;
    f.frameBytes = LayerIIIFrameBytes(version, bitrateIndex, rateIndex, f.padding);
    *out = f;
    return true;
}

std::vector<FrameSpan> WalkFrames(const std::vector<uint8_t>& file, size_t start) {
    std::vector<FrameSpan> frames;
    size_t at = start;
    FrameHeader h;
    // The smallest frame is 24 bytes (MPEG-2, 8 kbit/s, 24000 Hz: 72 * 8000 / 24000), so the loop
    // always advances.
    while (at + 4 <= file.size() && ParseFrameHeader(&file[at], &h) &&
           at + static_cast<size_t>(h.frameBytes) <= file.size()) {
        frames.push_back(SpanOf(at, h));
        at += frames.back().bytes;
    }
    return frames;
}

std::vector<FrameSpan> FindFrames(const std::vector<uint8_t>& file, size_t start) {
    std::vector<FrameSpan> frames;
    size_t at = start;
    bool chained = true;  // `at` is where the frame before ends (or the start)
    while (at + 4 <= file.size()) {
        FrameHeader h;
        FrameHeader next;
        const bool whole = ParseFrameHeader(&file[at], &h) && at + static_cast<size_t>(h.frameBytes) <= file.size();
        const size_t end = whole ? at + static_cast<size_t>(h.frameBytes) : 0;
        // A frame that ends 1 to 3 bytes before the end of the file has no room for a following
        // header, so it counts only while the walk is chained.
        const bool followed =
            whole && (end == file.size() || (end + 4 <= file.size() && ParseFrameHeader(&file[end], &next)));
        // After junk, a frame is taken only when it is confirmed; otherwise the search moves on by
        // one byte. A stray sync pattern whose computed end lands on non-header bytes is therefore
        // passed over.
        if (!whole || (!chained && !followed)) {
            ++at;
            chained = false;
            continue;
        }
        frames.push_back(SpanOf(at, h));
        at = end;
        chained = true;
    }
    return frames;
}

size_t Id3v2End(const std::vector<uint8_t>& file) {
    // The size is syncsafe, taking 7 bits from each of bytes 6..9. Example: 00 00 02 01 gives 2 <<
    // 7 | 1 = 257, so the tag ends at 267. The result is not bounded by file.size().
    if (file.size() < 10 || file[0] != 'I' || file[1] != 'D' || file[2] != '3') return 0;
    // Four 7-bit bytes of size, then the footer of another 10 bytes (ID3v2.4 and later: flag 0x10).
    const size_t size = (size_t(file[6] & 0x7F) << 21) | (size_t(file[7] & 0x7F) << 14) |
                        (size_t(file[8] & 0x7F) << 7) | size_t(file[9] & 0x7F);
    return 10 + size + ((file[3] >= 4 && (file[5] & 0x10)) ? 10 : 0);
}

std::vector<uint8_t> MakeId3v2Tag(uint32_t payloadBytes) {
    std::vector<uint8_t> tag = {'I', 'D', '3', 3, 0, 0};
    for (int shift : {21, 14, 7, 0}) tag.push_back(static_cast<uint8_t>((payloadBytes >> shift) & 0x7F));
    // Each payload byte is at most 100 and so never 0xFF, which means the payload holds no frame
    // sync for FindFrames to mistake.
    for (uint32_t i = 0; i < payloadBytes; ++i) tag.push_back(static_cast<uint8_t>((i * 7) % 101));
    return tag;
}

std::vector<uint8_t> MakeId3v1Tag() {
    std::vector<uint8_t> tag(128, 0);
    const char text[] = "TAGTitle of the test tag";
    for (size_t i = 0; i + 1 < sizeof text; ++i) tag[i] = static_cast<uint8_t>(text[i]);
    tag[127] = 12;
    return tag;
}

}  // namespace kvtest
