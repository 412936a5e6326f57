// BitBuffer: ring sizing, bit reads across words and the ring's end, stepping back, writes and copies.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "decoder/bit_buffer.h"

namespace {

// One requested ring size together with the size the constructor is expected to pick for it.
struct SizeCase {
    int32_t asked;
    int32_t expected;
};

TEST(BitBuffer, RingSizeIsPowerOfTwoCapped) {
    // Requests that are not a power of two round up to the next one, so 3000 gives 4096. Requests
    // above the cap are limited, so 100000 gives 65536. A request of 0 ends at 1, the same as a
    // request of 1, and exact powers of two such as 2048 stay unchanged.
    const SizeCase cases[] = {{8192, 8192}, {3000, 4096}, {100000, 65536}, {1, 1}, {0, 1}, {2048, 2048}};
    for (const SizeCase& c : cases) {
        BitBuffer b(c.asked);
        EXPECT_EQ(b.sizeBytes, c.expected) << c.asked;
        // The bit count is always eight times the byte count, so 8192 bytes give 65536 bits.
        EXPECT_EQ(b.sizeBits, c.expected * 8);
        EXPECT_EQ(b.heldBits, 0);
        EXPECT_TRUE(b.ownsData);
        EXPECT_FALSE(b.HasSource());
    }
}

// Reference: bit i of a byte array, most significant first.
uint32_t RefBits(const std::vector<uint8_t>& bytes, int64_t pos, int n) {
    // Builds the value one bit at a time, most significant first. The position is taken modulo the
    // total bit count, so a read past the end continues from bit 0 the way the ring does; for
    // example, position 127 with n 2 on 16 bytes reads bit 127 and then bit 0.
    uint32_t v = 0;
    const int64_t total = static_cast<int64_t>(bytes.size()) * 8;
    for (int i = 0; i < n; ++i) {
        const int64_t p = (pos + i) % total;
        v = (v << 1) | ((bytes[static_cast<size_t>(p / 8)] >> (7 - p % 8)) & 1u);
    }
    return v;
}

TEST(BitBuffer, GetBitsContinuesAcrossWordsAndRingEnd) {
    std::vector<uint8_t> mem(16);
    // Each byte gets a different value, so a bit taken from the wrong place changes the result.
    for (size_t i = 0; i < mem.size(); ++i) mem[i] = static_cast<uint8_t>(0x35 * i + 0x9B);
    // The buffer is built over the caller's 16 bytes with the flag set, and it then counts all 128
    // bits as already held.
    BitBuffer b(mem.data(), 16, true);
    EXPECT_EQ(b.heldBits, 128);
    // Odd bit positions within a 16-bit word, and the last word of the ring.
    const int32_t starts[] = {0, 3, 15, 17, 101, 113, 119, 127};
    for (int32_t start : starts) {
        for (int n = 0; n <= 16; ++n) {
            // Position and counters are restored before each read, so every check measures a
            // single GetBits call.
            b.readPosBits = start;
            b.heldBits = 128;
            b.markBits = 0;
            EXPECT_EQ(b.GetBits(n), RefBits(mem, start, n)) << start << " " << n;
            // The read position wraps modulo 128 bits: start 119 with n 16 ends at 135 % 128 = 7.
            EXPECT_EQ(b.readPosBits, (start + n) % 128);
            EXPECT_EQ(b.markBits, n);
            EXPECT_EQ(b.heldBits, 128 - n);
        }
    }
    b.readPosBits = 120;
    // Reading 32 bits from bit 120 crosses the ring's end, taking the last 8 bits and then the
    // first 24.
    EXPECT_EQ(b.GetBits32(), RefBits(mem, 120, 32));
    b.readPosBits = 5;
    // PeekBits32 gives the same bits GetBits32 would give, but the read position stays where it
    // was.
    EXPECT_EQ(b.PeekBits32(), RefBits(mem, 5, 32));
    EXPECT_EQ(b.readPosBits, 5);
}

TEST(BitBuffer, SkipAndUnreadMoveCountersAndRejectNonPositive) {
    BitBuffer b(64);
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Write returns the number of bytes it accepted; all 8 fit into the 64-byte ring.
    EXPECT_EQ(b.Write(bytes, 8), 8);
    EXPECT_EQ(b.heldBits, 64);
    // A zero or negative count is refused and moves nothing, because the counters below reflect
    // only the Skip(13).
    EXPECT_FALSE(b.Skip(0));
    EXPECT_FALSE(b.Unread(-1));
    EXPECT_TRUE(b.Skip(13));
    EXPECT_EQ(b.markBits, 13);
    EXPECT_EQ(b.heldBits, 51);
    // From bit 13, stepping back 20 bits gives -7. That lands at 512 - 7 = 505 in the 512-bit
    // ring, markBits goes negative, and heldBits grows by 20 to 71.
    EXPECT_TRUE(b.Unread(20));  // before the start: wraps around the ring
    EXPECT_EQ(b.readPosBits, 64 * 8 - 7);
    EXPECT_EQ(b.markBits, -7);
    EXPECT_EQ(b.heldBits, 71);
}

TEST(BitBuffer, WriteWrapsAndStopsAtFreeSpace) {
    BitBuffer b(8);
    const uint8_t bytes[12] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21};
    EXPECT_EQ(b.Write(bytes, 6), 6);
    // Six bytes written into the 8-byte ring leave 2 bytes free.
    EXPECT_EQ(b.FreeBytes(), 2);
    EXPECT_EQ(b.GetBits(16), (10u << 8) | 11u);
    // Reading 16 bits gives back 2 whole bytes of space, so 4 bytes are now free.
    EXPECT_EQ(b.FreeBytes(), 4);
    // Only 4 of the 6 bytes fit. They go to slots 6 and 7 and then wrap to slots 0 and 1, which
    // leaves the write position at 2.
    EXPECT_EQ(b.Write(bytes + 6, 6), 4);  // wraps around the ring's end
    EXPECT_EQ(b.writePos, 2);
    std::vector<uint32_t> got;
    while (b.heldBits >= 8) got.push_back(b.GetBits(8));
    // Reads follow the wrap, with bytes 12 to 17 and then 18 and 19; bytes 20 and 21 were refused
    // by Write.
    EXPECT_EQ(got, (std::vector<uint32_t>{12, 13, 14, 15, 16, 17, 18, 19}));
}

TEST(BitBuffer, CopyFromReadsAtAnyBitPosition) {
    BitBuffer src(16);
    const uint8_t bytes[4] = {0xAB, 0xCD, 0xEF, 0x12};
    src.Write(bytes, 4);
    // Skipping a 4-bit nibble makes the source read from the middle of a byte.
    src.GetBits(4);
    BitBuffer dst(16);
    // With 28 bits still held, 28 / 8 = 3 whole bytes can be copied, fewer than the 10 asked for.
    EXPECT_EQ(dst.CopyFrom(src, 10), 3);  // limited by the source's held bits / 8
    // The copy keeps the 4-bit offset, so source bytes 0xAB and 0xCD produce 0xBC.
    EXPECT_EQ(dst.GetBits(8), 0xBCu);
    EXPECT_EQ(dst.GetBits(8), 0xDEu);
    EXPECT_EQ(dst.GetBits(8), 0xF1u);
}

TEST(BitBuffer, ResetKeepsMemoryAndSetsJustReset) {
    BitBuffer b(16);
    const uint8_t bytes[2] = {0x12, 0x34};
    b.Write(bytes, 2);
    // Both flags are set to the opposite of what Reset should leave behind.
    b.justReset = false;
    b.SetEndOfInput();
    b.Reset();
    EXPECT_EQ(b.heldBits, 0);
    EXPECT_EQ(b.writePos, 0);
    EXPECT_EQ(b.readPosBits, 0);
    EXPECT_FALSE(b.IsEndOfInput());
    EXPECT_TRUE(b.justReset);
    // Reset clears positions and counters but does not wipe the memory, so the first byte written
    // is still there.
    EXPECT_EQ(b.data[0], 0x12);
}

// A ByteSource that hands out a vector's bytes in order, at most maxBytes per call, and reports
// its end once every byte has been given out.
class VectorSource : public ByteSource {
public:
    explicit VectorSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    void Read(uint8_t* dest, int32_t maxBytes, int32_t* delivered) override {
        int32_t n = 0;
        while (n < maxBytes && pos_ < bytes_.size()) dest[n++] = bytes_[pos_++];
        *delivered = n;
    }
    bool AtEnd() override { return pos_ >= bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
    size_t pos_ = 0;
};

TEST(BitBuffer, RefillPullsUntilSourceEnds) {
    BitBuffer b(8);
    // With no source attached, Refill delivers nothing.
    EXPECT_EQ(b.Refill(), 0);  // no source
    std::vector<uint8_t> bytes(11);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
    VectorSource src(bytes);
    b.SetSource(&src);
    // Eleven bytes are available but the 8-byte ring takes only 8. The source is not at its end
    // because 3 bytes remain.
    EXPECT_EQ(b.Refill(), 8);
    EXPECT_FALSE(b.IsEndOfInput());
    // The two 16-bit reads free 4 bytes of space.
    b.GetBits(16);
    b.GetBits(16);
    // Only 3 bytes remain in the source, so this refill drains it and end of input is set.
    EXPECT_EQ(b.Refill(), 3);
    EXPECT_TRUE(b.IsEndOfInput());
    std::vector<uint32_t> got;
    while (b.heldBits >= 8) got.push_back(b.GetBits(8));
    // The first four bytes were consumed, so the bytes still held are 5 to 11.
    EXPECT_EQ(got, (std::vector<uint32_t>{5, 6, 7, 8, 9, 10, 11}));
}

}  // namespace
