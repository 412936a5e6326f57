/*
 * Builds synthetic Layer III streams byte by byte for probe tests. A FrameSpec becomes a 32-bit
 * header through table lookups of the bitrate and sample-rate indexes, and a frame length through
 * the coefficient formula. Whole streams are built by repeating Frame, either as CBR with a
 * padding accumulator or by cycling through bitrates. Xing and VBRI writers then overwrite bytes
 * inside an existing frame. Every multi-byte write goes through PutBe, whose vector::at throws
 * std::out_of_range when a write would pass the end of the frame.
 */
#include "support_probe_streams.h"

#include <stdexcept>

namespace probe_test {

namespace {

// Index 0 is free format and is never matched by BitrateIndex; each table covers indexes 0 to 14.
const int kKbpsMpeg1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
const int kKbpsMpeg2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

// Maps a rate to its MPEG-1 equivalent so that one index table serves all versions: 22050 in
// MPEG-2 becomes 44100 (index 0), and 8000 in MPEG-2.5 becomes 32000 (index 2).
int BaseRate(const FrameSpec& f) { return f.version == 1 ? f.rate : (f.version == 2 ? f.rate * 2 : f.rate * 4); }

int SampleRateIndex(const FrameSpec& f) {
    switch (BaseRate(f)) {
    case 44100: return 0;
    case 48000: return 1;
    case 32000: return 2;
    }
    // Any rate whose mapped value is not one of the three throws, so a mistyped spec fails loudly.
    throw std::runtime_error("bad sample rate");
}

// The search starts at 1, so kbps 0 throws, as does any bitrate missing from the version's table,
// such as 320 for MPEG-2.
int BitrateIndex(const FrameSpec& f) {
    const int* table = f.version == 1 ? kKbpsMpeg1 : kKbpsMpeg2;
    for (int i = 1; i < 15; ++i) {
        if (table[i] == f.kbps) return i;
    }
    throw std::runtime_error("bad bitrate");
}

}  // namespace

// Header layout: 11 sync bits, version at bits 19-20, layer at 17-18, protection bit 16 (set when
// there is no CRC), bitrate 12-15, rate 10-11, padding 9, mode 6-7; other bits are zero. MPEG-1 at
// 128 kbps, 44100 Hz, joint stereo gives 0xFFFB9040.
uint32_t HeaderWord(const FrameSpec& f) {
    const uint32_t versionBits = f.version == 1 ? 3u : (f.version == 2 ? 2u : 0u);
    uint32_t w = 0xFFE00000u;
    w |= versionBits << 19;
    w |= 1u << 17;  // Layer III
    w |= (f.crc ? 0u : 1u) << 16;
    w |= static_cast<uint32_t>(BitrateIndex(f)) << 12;
    w |= static_cast<uint32_t>(SampleRateIndex(f)) << 10;
    w |= static_cast<uint32_t>(f.padding & 1) << 9;
    w |= static_cast<uint32_t>(f.mode & 3) << 6;
    return w;
}

// Integer division truncates: 144 * 128 * 1000 / 44100 = 417 bytes, plus 1 when padded. The
// coefficient 72 halves the length for MPEG-2 and MPEG-2.5.
int FrameBytes(const FrameSpec& f) {
    const int coefficient = f.version == 1 ? 144 : 72;
    return coefficient * f.kbps * 1000 / f.rate + f.padding;
}

std::vector<uint8_t> Frame(const FrameSpec& f) {
    std::vector<uint8_t> v(static_cast<size_t>(FrameBytes(f)), 0);
    PutBe(v, 0, HeaderWord(f), 4);
    return v;
}

// f is taken by value, so the caller's padding is not changed. Example at 128 kbps and 44100 Hz:
// the remainder per frame is 18432000 % 44100 = 42300. The first frame is unpadded (42300 <
// 44100); the second reaches 84600 and is padded, leaving 40500.
std::vector<uint8_t> CbrStream(FrameSpec f, int minBytes) {
    std::vector<uint8_t> out;
    const int coefficient = f.version == 1 ? 144 : 72;
    const long long numerator = static_cast<long long>(coefficient) * f.kbps * 1000;
    long long fraction = 0;
    // The check runs before each frame, so the stream can end up to one frame past minBytes.
    while (static_cast<int>(out.size()) < minBytes) {
        fraction += numerator % f.rate;
        f.padding = 0;
        if (fraction >= f.rate) {
            fraction -= f.rate;
            f.padding = 1;
        }
        const std::vector<uint8_t> fr = Frame(f);
        out.insert(out.end(), fr.begin(), fr.end());
    }
    return out;
}

std::vector<uint8_t> CyclingStream(FrameSpec f, const std::vector<int>& kbpsCycle, int minBytes,
                                   std::vector<int>* usedKbps) {
    std::vector<uint8_t> out;
    // Padding is cleared once and never set, so each frame has the unpadded length for its
    // bitrate.
    f.padding = 0;
    for (size_t i = 0; static_cast<int>(out.size()) < minBytes; ++i) {
        f.kbps = kbpsCycle[i % kbpsCycle.size()];
        const std::vector<uint8_t> fr = Frame(f);
        out.insert(out.end(), fr.begin(), fr.end());
        // usedKbps receives one entry per frame written, in stream order, which lets a test
        // compare its per-frame rates.
        if (usedKbps != nullptr) usedKbps->push_back(f.kbps);
    }
    return out;
}

void PutBe(std::vector<uint8_t>& v, size_t at, uint32_t value, int bytes) {
    // Writes the low `bytes` bytes of value big-endian: value 0x0240 with bytes 2 gives 0x02,
    // 0x40.
    for (int i = 0; i < bytes; ++i) v.at(at + i) = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

// Each optional field is written only when its flag bit is set (1 frames, 2 bytes, 4 TOC, 8
// quality), in that order, so later fields move forward when earlier ones are absent.
void WriteXing(std::vector<uint8_t>& frame, const XingSpec& x) {
    size_t p = 36;
    frame.at(p) = 'X';
    frame.at(p + 1) = 'i';
    frame.at(p + 2) = 'n';
    frame.at(p + 3) = 'g';
    p += 4;
    PutBe(frame, p, x.flags, 4);
    p += 4;
    if (x.flags & 1) {
        PutBe(frame, p, x.frames, 4);
        p += 4;
    }
    if (x.flags & 2) {
        PutBe(frame, p, x.bytes, 4);
        p += 4;
    }
    if (x.flags & 4) {
        for (int i = 0; i < 100; ++i) frame.at(p + i) = x.toc[i];
        p += 100;
    }
    if (x.flags & 8) PutBe(frame, p, x.quality, 4);
}

// Fixed VBRI layout: version 1 at 40; delay and quality, 2 bytes each; byte and frame totals, 4
// bytes each; then entry count, scale, entry size and frames per entry, 2 bytes each; the table
// starts at 62.
void WriteVbri(std::vector<uint8_t>& frame, const VbriSpec& v) {
    frame.at(36) = 'V';
    frame.at(37) = 'B';
    frame.at(38) = 'R';
    frame.at(39) = 'I';
    PutBe(frame, 40, 1, 2);
    PutBe(frame, 42, v.delay, 2);
    PutBe(frame, 44, v.quality, 2);
    PutBe(frame, 46, v.bytes, 4);
    PutBe(frame, 50, v.frames, 4);
    // With an override the header can claim an entry count that differs from the table actually
    // written.
    const uint32_t count = v.entryCountOverride >= 0 ? static_cast<uint32_t>(v.entryCountOverride)
                                                     : static_cast<uint32_t>(v.entries.size());
    PutBe(frame, 54, count, 2);
    PutBe(frame, 56, v.scale, 2);
    PutBe(frame, 58, v.entrySize, 2);
    PutBe(frame, 60, v.framesPerEntry, 2);
    size_t p = 62;
    // When the entry size is outside 1 to 4 the header still states that size, but no table bytes
    // are written.
    if (v.entrySize >= 1 && v.entrySize <= 4) {
        for (uint32_t e : v.entries) {
            PutBe(frame, p, e, static_cast<int>(v.entrySize));
            p += v.entrySize;
        }
    }
}

// Each output byte takes the shifted current byte, with the low bits of the previous byte carried
// into its top. For bits 3 and input {0xFF}, the output after the junk is {0x1F, 0xE0}.
std::vector<uint8_t> ShiftRightBits(const std::vector<uint8_t>& in, int junkBytes, int bits) {
    std::vector<uint8_t> out(static_cast<size_t>(junkBytes), 0);
    uint32_t carry = 0;
    for (uint8_t b : in) {
        out.push_back(static_cast<uint8_t>(carry | (b >> bits)));
        // When bits is 0 the carry is forced to zero instead of shifting a byte left by 8, so the
        // final byte is then just a zero.
        carry = bits == 0 ? 0 : static_cast<uint8_t>(b << (8 - bits));
    }
    out.push_back(static_cast<uint8_t>(carry));
    return out;
}

}  // namespace probe_test
