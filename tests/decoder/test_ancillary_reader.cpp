// Ancillary-data reader over a main-data reservoir: 0xA5 blocks, raw bytes, the VBR header frame,
// marker blocks and the bytes handed out on sync loss.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "decoder/ancillary_reader.h"
#include "decoder/bit_buffer.h"

namespace {

// CRC-8 by polynomial long division over the message bits (x^8 + x^6 + x^2 + 1, the first 8 bits
// complemented for the initial value 0xFF): written independently of the library's shift register.
uint8_t ReferenceCrc8(const std::vector<uint8_t>& msg) {
    // Expands the message into a list of bits, most significant bit of each byte first, to divide
    // bit by bit.
    std::vector<int> bits;
    for (size_t i = 0; i < msg.size(); ++i) {
        for (int b = 7; b >= 0; --b) bits.push_back((msg[i] >> b) & 1);
    }
    // Inverting the first 8 message bits has the same effect as starting the CRC register at 0xFF.
    for (size_t i = 0; i < 8 && i < bits.size(); ++i) bits[i] ^= 1;
    // Eight appended zero bits multiply the message by x^8, so the remainder left at the end is
    // the CRC.
    for (int i = 0; i < 8; ++i) bits.push_back(0);
    // Coefficients of x^8 down to x^0 for x^8 + x^6 + x^2 + 1.
    const int poly[9] = {1, 0, 1, 0, 0, 0, 1, 0, 1};
    // Each leading 1 has the polynomial XORed under it; the loop stops when only 8 bits remain,
    // and those bits are the remainder.
    for (size_t i = 0; i + 8 < bits.size(); ++i) {
        if (bits[i]) {
            for (int k = 0; k < 9; ++k) bits[i + k] ^= poly[k];
        }
    }
    uint8_t crc = 0;
    // Reads the 8 remainder bits most significant first.
    for (size_t i = bits.size() - 8; i < bits.size(); ++i) crc = static_cast<uint8_t>((crc << 1) | bits[i]);
    return crc;
}

// A 10-byte marker block: 0xB4, the 16-bit and 32-bit values big-endian, the fixed bytes 0x5A
// 0xC3, then a CRC over the first 9 bytes. goodCrc false flips the CRC's low bit so that the check
// fails.
std::vector<uint8_t> B4Block(uint16_t v16, uint32_t v32, bool goodCrc = true) {
    std::vector<uint8_t> b = {0xB4,
                              uint8_t(v16 >> 8),
                              uint8_t(v16),
                              uint8_t(v32 >> 24),
                              uint8_t(v32 >> 16),
                              uint8_t(v32 >> 8),
                              uint8_t(v32),
                              0x5A,
                              0xC3};
    b.push_back(static_cast<uint8_t>(ReferenceCrc8(b) ^ (goodCrc ? 0 : 1)));
    return b;
}

// An 8-byte 0xB0 block: the tag, six filler bytes and a valid CRC over those seven.
std::vector<uint8_t> B0Block() {
    std::vector<uint8_t> b = {0xB0, 1, 2, 3, 4, 5, 6};
    b.push_back(ReferenceCrc8(b));
    return b;
}

// A reservoir in the state the core leaves it in before an extraction: `audio` bytes of earlier
// granule data, then the ancillary bytes, and the read position after them (where the next frame's
// audio data would begin).
struct Reservoir {
    BitBuffer buffer{2048};
    void Append(const std::vector<uint8_t>& bytes) { buffer.Write(bytes.data(), static_cast<int32_t>(bytes.size())); }
    // Moves the read position past all held bits, as if a decoder had consumed everything appended
    // so far.
    void SkipAll() { buffer.Skip(buffer.heldBits); }
};

struct Result {
    int32_t count;
    std::vector<uint8_t> bytes;  // count bytes plus the one after them
};

// Appends filler audio bytes and skips them, then appends the ancillary bytes and skips those too.
// The ancillary bytes therefore lie just behind the read position when Extract is asked for the
// last 8 * anc.size() bits. The output is prefilled with 0xEE so that a written terminator, or an
// untouched byte, shows up in the result.
Result ExtractFrame(AncillaryReader& reader, Reservoir& r, const std::vector<uint8_t>& anc, int audioBytes = 5) {
    r.Append(std::vector<uint8_t>(static_cast<size_t>(audioBytes), 0x3C));
    r.buffer.Skip(r.buffer.heldBits);
    r.Append(anc);
    r.SkipAll();
    const int32_t pos = r.buffer.readPosBits;
    const int32_t held = r.buffer.heldBits;
    std::vector<uint8_t> out(kAncillaryMaxBytes + 1, 0xEE);
    Result res;
    res.count = reader.Extract(out.data(), r.buffer, static_cast<int32_t>(8 * anc.size()));
    // Extract must leave the reservoir's read position and held-bit count as they were.
    EXPECT_EQ(r.buffer.readPosBits, pos);
    EXPECT_EQ(r.buffer.heldBits, held);
    // Keeps count bytes plus the byte after them; a negative count keeps nothing.
    res.bytes.assign(out.begin(), out.begin() + (res.count >= 0 ? res.count + 1 : 0));
    return res;
}

std::vector<uint8_t> Head(const Result& r) { return std::vector<uint8_t>(r.bytes.begin(), r.bytes.begin() + r.count); }

}  // namespace

TEST(AncillaryCrc8, MatchesLongDivision) {
    const std::vector<std::vector<uint8_t>> msgs = {
        {0x00}, {0xFF}, {0xB4, 1, 2, 3, 4, 5, 6, 7, 8}, {0xB0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60}, {0x12, 0x34}};
    // The library's CRC is compared with the long-division reference on single bytes, block-shaped
    // messages and a short message.
    for (const auto& m : msgs) EXPECT_EQ(AncillaryCrc8(m.data(), static_cast<int32_t>(m.size())), ReferenceCrc8(m));
}

TEST(AncillaryReaderExtract, BlocksRawBytesAndTerminator) {
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> frames;    // ancillary bytes of successive frames
        std::vector<std::vector<uint8_t>> expected;  // what each extraction hands out
        std::vector<bool> terminated;                // a zero byte follows (raw bytes)
    };
    // A 0xA5 block is the tag, a length byte counting the whole block, the payload, and a checksum
    // equal to the low byte of the sum of all preceding bytes: 0xA5 + 0x04 + 0x09 = 0xB2. Once a
    // frame is read as raw bytes, later frames stay raw. Raw output is followed by a zero byte.
    const Case cases[] = {
        {"worked block", {{0xA5, 0x06, 0x11, 0x22, 0x33, 0x11}}, {{0x11, 0x22, 0x33}}, {false}},
        {"changed checksum", {{0xA5, 0x06, 0x11, 0x22, 0x33, 0x12}}, {{0xA5, 0x06, 0x11, 0x22, 0x33, 0x12}}, {false}},
        {"raw bytes", {{0x01, 0x02, 0x03}}, {{0x01, 0x02, 0x03}}, {true}},
        {"a block per frame",
         {{0xA5, 0x05, 0x07, 0x08, 0xB9}, {0xA5, 0x04, 0x09, 0xB2}, {0xA5, 0x03, 0xA8, 0x00}},
         {{0x07, 0x08}, {0x09}, {}},
         {false, false, false}},
        {"bytes after the block are dropped", {{0xA5, 0x04, 0x09, 0xB2, 0x77, 0x78}}, {{0x09}}, {false}},
        {"raw stream stays raw",
         {{0x01, 0x02, 0x03, 0x04}, {0xA5, 0x04, 0x09, 0xB2}},
         {{0x01, 0x02, 0x03, 0x04}, {0xA5, 0x04, 0x09, 0xB2}},
         {true, true}},
        {"short input never starts a block", {{0xA5, 0x03, 0xA8}}, {{0xA5, 0x03, 0xA8}}, {true}},
        // Length bytes below the smallest block or beyond the bytes at hand: raw, now and later.
        {"length 0",
         {{0xA5, 0x00, 0x11, 0x22}, {0xA5, 0x04, 0x09, 0xB2}},
         {{0xA5, 0x00, 0x11, 0x22}, {0xA5, 0x04, 0x09, 0xB2}},
         {true, true}},
        {"length 1", {{0xA5, 0x01, 0x11, 0x22}}, {{0xA5, 0x01, 0x11, 0x22}}, {true}},
        {"length 2", {{0xA5, 0x02, 0xA7, 0x22}}, {{0xA5, 0x02, 0xA7, 0x22}}, {true}},
        {"length beyond the bytes", {{0xA5, 0x40, 0x11, 0x22, 0x33}}, {{0xA5, 0x40, 0x11, 0x22, 0x33}}, {true}},
        {"length 255 in 4 bytes", {{0xA5, 0xFF, 0x00, 0x00}}, {{0xA5, 0xFF, 0x00, 0x00}}, {true}},
        // The first extraction after a reset holding a VBR header tag is the header frame: dropped.
        {"Xing frame dropped",
         {{0, 0, 'X', 'i', 'n', 'g', 0, 0, 0, 7}, {0x61, 0x62}},
         {{}, {0x61, 0x62}},
         {false, true}},
        {"VBRI frame dropped", {{'V', 'B', 'R', 'I', 0, 1}, {0xA5, 0x04, 0x09, 0xB2}}, {{}, {0x09}}, {false, false}},
        {"tag checked once", {{0x01}, {'X', 'i', 'n', 'g'}}, {{0x01}, {'X', 'i', 'n', 'g'}}, {true, true}},
    };
    // A fresh reservoir and reader per case start raw/block detection and the header-tag check
    // from their reset state.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reservoir r;
        AncillaryReader reader(&r.buffer);
        for (size_t i = 0; i < c.frames.size(); ++i) {
            SCOPED_TRACE(i);
            const Result res = ExtractFrame(reader, r, c.frames[i]);
            EXPECT_EQ(Head(res), c.expected[i]);
            // Only cases treated as raw expect the zero terminator; block output is checked only
            // for its payload.
            if (c.terminated[i]) {
                ASSERT_EQ(res.bytes.size(), c.expected[i].size() + 1);
                EXPECT_EQ(res.bytes.back(), 0);
            }
        }
    }
}

TEST(AncillaryReaderExtract, NothingWithoutOutputOrWholeBytes) {
    Reservoir r;
    AncillaryReader reader(&r.buffer);
    r.Append({1, 2, 3});
    r.SkipAll();
    // A null output, fewer than 8 bits, or a negative bit count each yield 0.
    EXPECT_EQ(reader.Extract(nullptr, r.buffer, 24), 0);
    uint8_t out[kAncillaryMaxBytes + 1];
    EXPECT_EQ(reader.Extract(out, r.buffer, 7), 0);
    EXPECT_EQ(reader.Extract(out, r.buffer, -9), 0);
    // A partial byte at the start of the region is left out.
    EXPECT_EQ(reader.Extract(out, r.buffer, 21), 2);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 3);
    EXPECT_EQ(out[2], 0);
}

namespace {

// Scans the bytes after a granule that consumed `granuleBits` of `granule` bytes.
void Scan(AncillaryReader& reader, Reservoir& r, const std::vector<uint8_t>& granule, int32_t granuleBits,
          const std::vector<uint8_t>& anc, uint16_t* v16, uint32_t* v32, int32_t flag = 1) {
    // Granule and ancillary bytes are appended together, and heldBefore records every held bit,
    // ancillary bytes included. Skipping granuleBits then leaves the read position where decoding
    // of the granule ended.
    r.Append(granule);
    r.Append(anc);
    const int32_t heldBefore = r.buffer.heldBits;
    r.buffer.Skip(granuleBits);
    const int32_t pos = r.buffer.readPosBits;
    const int32_t held = r.buffer.heldBits;
    const int32_t mark = r.buffer.markBits;
    reader.ScanMarkers(flag, r.buffer, heldBefore, v16, v32);
    // ScanMarkers must leave the read position, held bits and mark where it found them.
    EXPECT_EQ(r.buffer.readPosBits, pos);
    EXPECT_EQ(r.buffer.heldBits, held);
    EXPECT_EQ(r.buffer.markBits, mark);
    // Consumes the scanned bytes, so a later Extract reads them from behind the read position.
    r.SkipAll();
}

}  // namespace

TEST(AncillaryReaderScan, MarkerBlocksTable) {
    struct Case {
        const char* name;
        int32_t granuleBits;  // of 4 granule bytes
        std::vector<uint8_t> anc;
        uint16_t v16;
        uint32_t v32;
        bool done;
    };
    std::vector<uint8_t> b4 = B4Block(0x1234, 0xCAFEBABE);
    std::vector<uint8_t> padded = {0x00, 0x11};
    padded.insert(padded.end(), b4.begin(), b4.end());
    std::vector<uint8_t> badThenGood = B4Block(7, 7, false);
    badThenGood.insert(badThenGood.end(), b4.begin(), b4.end());
    std::vector<uint8_t> b0ThenB4 = B0Block();
    b0ThenB4.insert(b0ThenB4.end(), b4.begin(), b4.end());
    std::vector<uint8_t> xingThenB4 = {'X', 'i', 'n', 'g'};
    xingThenB4.insert(xingThenB4.end(), b4.begin(), b4.end());
    std::vector<uint8_t> partialXing = {'X', 'i', 'n', 'X'};
    partialXing.insert(partialXing.end(), b4.begin(), b4.end());
    // Outputs start at 0xEE, so an expected 0 shows that a flag-1 scan which finds no valid 0xB4
    // block writes zero. Skipping 27 of 32 bits leaves 5 bits of a granule byte, and the block is
    // still found from the next byte boundary. A bad CRC is stepped over and the scan goes on. A
    // 0xB0 block or a full Xing tag ends the scan, and only the tag leaves scanDone false.
    const Case cases[] = {
        {"B4 at the start", 32, b4, 0x1234, 0xCAFEBABE, true},
        {"B4 after other bytes", 32, padded, 0x1234, 0xCAFEBABE, true},
        {"B4 after a byte boundary is restored", 27, b4, 0x1234, 0xCAFEBABE, true},
        {"bad CRC then a good block", 32, badThenGood, 0x1234, 0xCAFEBABE, true},
        {"bad CRC only", 32, B4Block(7, 7, false), 0, 0, true},
        {"B0 block ends the scan without values", 32, b0ThenB4, 0, 0, true},
        {"Xing tag stops the scan and re-arms it", 32, xingThenB4, 0, 0, false},
        {"partial tag is stepped over", 32, partialXing, 0x1234, 0xCAFEBABE, true},
        {"truncated B4", 32, std::vector<uint8_t>(b4.begin(), b4.begin() + 9), 0, 0, true},
        {"nothing", 32, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reservoir r;
        AncillaryReader reader(&r.buffer);
        uint16_t v16 = 0xEEEE;
        uint32_t v32 = 0xEEEEEEEE;
        Scan(reader, r, {0x10, 0x20, 0x30, 0x40}, c.granuleBits, c.anc, &v16, &v32);
        EXPECT_EQ(v16, c.v16);
        EXPECT_EQ(v32, c.v32);
        EXPECT_EQ(reader.scanDone, c.done);
    }
}

TEST(AncillaryReaderScan, OncePerResetAndOnlyWithFlagOne) {
    Reservoir r;
    AncillaryReader reader(&r.buffer);
    uint16_t v16 = 0xEEEE;
    uint32_t v32 = 0xEEEEEEEE;
    // Flags 0 and 2 write nothing and do not use up the one scan allowed per reset, so the flag-1
    // scan that follows still reports 5 and 6.
    Scan(reader, r, {1, 2}, 16, B4Block(5, 6), &v16, &v32, 0);
    Scan(reader, r, {1, 2}, 16, B4Block(5, 6), &v16, &v32, 2);
    EXPECT_EQ(v16, 0xEEEE);
    EXPECT_EQ(v32, 0xEEEEEEEEu);
    Scan(reader, r, {1, 2}, 16, B4Block(5, 6), &v16, &v32, 1);
    EXPECT_EQ(v16, 5);
    EXPECT_EQ(v32, 6u);
    v16 = 0xEEEE;
    v32 = 0xEEEEEEEE;
    Scan(reader, r, {1, 2}, 16, B4Block(8, 9), &v16, &v32, 1);
    EXPECT_EQ(v16, 0xEEEE);  // later frames leave the outputs alone
    // A null partner pointer: nothing written.
    reader.Reset();
    Scan(reader, r, {1, 2}, 16, B4Block(8, 9), &v16, nullptr, 1);
    EXPECT_EQ(v16, 0xEEEE);
    reader.Reset();
    Scan(reader, r, {1, 2}, 16, B4Block(8, 9), &v16, &v32, 1);
    EXPECT_EQ(v16, 8);
    EXPECT_EQ(v32, 9u);
}

TEST(AncillaryReaderScan, MarkerBytesAreSkippedOnceAtTheNextExtraction) {
    const std::vector<uint8_t> tail = {0x61, 0x62, 0x63};
    // The scan records the marker block it consumed. The next Extract over the same bytes then
    // drops that block and returns the three tail bytes as raw bytes with a terminator. The
    // following extraction returns every byte, so the skip applies only once.
    for (const std::vector<uint8_t>& marker : {B4Block(1, 2), B0Block()}) {
        Reservoir r;
        AncillaryReader reader(&r.buffer);
        std::vector<uint8_t> anc = marker;
        anc.insert(anc.end(), tail.begin(), tail.end());
        uint16_t v16;
        uint32_t v32;
        Scan(reader, r, {1, 2, 3}, 24, anc, &v16, &v32);
        // The next frame's extraction covers the scanned frame's ancillary bytes.
        uint8_t out[kAncillaryMaxBytes + 1];
        std::memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(reader.Extract(out, r.buffer, static_cast<int32_t>(8 * anc.size())), 3);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x61, 0x62, 0x63, 0}));
        // Only once.
        const Result again = ExtractFrame(reader, r, anc);
        EXPECT_EQ(again.count, static_cast<int32_t>(anc.size()));
    }
}

// TakeReservoirAncillary empties what the reservoir holds: after the first call, later calls
// report a count of 0. Both a null count pointer and a null output are accepted.
TEST(AncillaryReader, TakeReservoirAncillaryDropsPartialOldestBits) {
    Reservoir r;
    r.Append({0xFF, 0x12, 0x34, 0x56});
    r.buffer.Skip(5);  // 27 bits held: 3 oldest bits dropped, 3 bytes out
    std::vector<uint8_t> out(kAncillaryMaxBytes + 1, 0xEE);
    int32_t count = -1;
    TakeReservoirAncillary(r.buffer, out.data(), &count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(out[0], 0x12);
    EXPECT_EQ(out[1], 0x34);
    EXPECT_EQ(out[2], 0x56);
    TakeReservoirAncillary(r.buffer, out.data(), nullptr);
    count = -1;
    TakeReservoirAncillary(r.buffer, nullptr, &count);
    EXPECT_EQ(count, 0);
    count = -1;
    TakeReservoirAncillary(r.buffer, out.data(), &count);
    EXPECT_EQ(count, 0);
}
