// The multiplexer's word bit buffer: bits in and out most significant first, across word boundaries and
// around the end of the ring, with look-back, in-place overwrites and the documented refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "mux/word_bit_buffer.h"

namespace {

// A reference bit string the buffer must reproduce.
void AppendBits(std::vector<int>& bits, uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back(static_cast<int>((value >> i) & 1));
}

TEST(WordBitBuffer, PutGetAcrossWordAndRingBoundaries) {
    // Each row: a run of (value, width) puts into a 16-byte ring (128 bits) after first writing and reading
    // `lead` bits, so that the puts start at that bit of a word and wrap round the end of the ring.
    struct Row {
        int lead;
        std::vector<std::pair<uint32_t, int>> puts;
    };
    const Row rows[] = {
        {0, {{0xABC, 12}}},
        {24, {{0xFFFFF, 20}}},  // 20 bits at bit 24 spill 12 into the next word
        {31, {{1, 1}, {0x80000001u, 32}}},
        {0, {{0xDEADBEEFu, 32}, {0x12345678u, 32}, {0x0, 32}, {0xFFFFFFFFu, 32}}},  // exactly the ring
        {100, {{0x3FF, 10}, {0x12345, 17}, {0xA5A5A5A5u, 32}}},                     // last word, then word 0
        {120, {{0xFFFFFFFFu, 32}, {0x1, 1}, {0x7F, 7}}},
        {127, {{0x2, 2}, {0x5, 3}}},
    };
    for (const Row& row : rows) {
        WordBitBuffer b(16);
        ASSERT_EQ(b.capacityBits(), 128);
        // Fill with ones first so that stale bits would show.
        for (int i = 0; i < 4; ++i) b.put(0xFFFFFFFFu, 32);
        for (int i = 0; i < 4; ++i) b.get(32);
        for (int left = row.lead; left > 0; left -= 32) {
            const int n = left < 32 ? left : 32;
            b.put(0, n);
            b.get(n);
        }
        std::vector<int> expected;
        for (const auto& p : row.puts) {
            b.put(p.first, p.second);
            AppendBits(expected, p.first, p.second);
        }
        ASSERT_EQ(b.bitCount(), static_cast<int>(expected.size())) << "lead " << row.lead;
        for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(static_cast<int>(b.get(1)), expected[i]) << i;
        EXPECT_EQ(b.bitCount(), 0);
    }
}

TEST(WordBitBuffer, RandomRunsMatchABitString) {
    std::mt19937 rng(7);
    WordBitBuffer b(40);  // 320 bits, the header-and-side-info size
    std::vector<int> bits;
    size_t readAt = 0;
    for (int step = 0; step < 20000; ++step) {
        const int n = 1 + static_cast<int>(rng() % 32);
        if (rng() % 2 && b.bitCount() + n <= b.capacityBits()) {
            const uint32_t v = n == 32 ? rng() : rng() & ((1u << n) - 1);
            b.put(v, n);
            AppendBits(bits, v, n);
        } else if (b.bitCount() >= n) {
            uint32_t expected = 0;
            for (int i = 0; i < n; ++i) expected = (expected << 1) | static_cast<uint32_t>(bits[readAt++]);
            ASSERT_EQ(b.get(n), expected) << "step " << step;
        }
    }
}

TEST(WordBitBuffer, PeekAtReadsHeldBitsAnywhereWithoutMovingAnything) {
    // A ring of 320 bits whose held bits wrap round its end; every (offset, width) within them reads what a
    // reference bit string says, and the buffer's positions and count never change.
    std::mt19937 rng(11);
    WordBitBuffer b(40);
    std::vector<int> bits;
    b.put(0, 32);
    b.put(0, 32);
    b.put(0, 32);
    b.put(0, 32);
    for (int i = 0; i < 4; ++i) b.get(32);  // reads and writes now start at bit 128
    for (int i = 0; i < 9; ++i) {
        const uint32_t v = rng();
        b.put(v, 32);
        AppendBits(bits, v, 32);
    }
    const int readPos = b.readPos(), writePos = b.writePos(), count = b.bitCount();
    ASSERT_EQ(count, 288);
    for (int offset = 0; offset < count; ++offset) {
        for (int n = 1; n <= 32 && offset + n <= count; ++n) {
            uint32_t expected = 0;
            for (int i = 0; i < n; ++i) expected = (expected << 1) | static_cast<uint32_t>(bits[offset + i]);
            ASSERT_EQ(b.peekAt(readPos + offset, n), expected) << offset << " " << n;
        }
    }
    EXPECT_EQ(b.readPos(), readPos);
    EXPECT_EQ(b.writePos(), writePos);
    EXPECT_EQ(b.bitCount(), count);
    EXPECT_EQ(b.peekAt(0, 0), 0u);
    EXPECT_EQ(b.peekAt(0, 33), 0u);
}

TEST(WordBitBuffer, DocumentedEdgeCases) {
    WordBitBuffer b(16);
    b.put(0xABC, 12);
    EXPECT_EQ(b.get(13), 0u);  // more than held: 0, nothing consumed
    EXPECT_EQ(b.bitCount(), 12);
    EXPECT_EQ(b.get(12), 0xABCu);
    EXPECT_EQ(b.get(0), 0u);

    b.reset();
    b.put(0x123, 12);
    const uint32_t first = b.get(12);
    EXPECT_EQ(b.skip(-12), 0);  // step back: readable again
    EXPECT_EQ(b.get(12), first);

    b.reset();
    b.put(0xFFF11234u, 32);
    EXPECT_EQ(b.putAt(0xBEEF, 16, 16), 16);
    EXPECT_EQ(b.bitCount(), 32);
    EXPECT_EQ(b.get(32), 0xFFF1BEEFu);

    b.reset();
    EXPECT_EQ(b.skip(-1), -1);  // before position 0
    EXPECT_EQ(b.readPos(), 0);
    EXPECT_EQ(b.bitCount(), 0);

    b.put(0x5, 3);
    b.put(0, 0);  // a put of no bits changes nothing
    EXPECT_EQ(b.bitCount(), 3);
    EXPECT_EQ(b.skip(10), -1);  // past the held bits: clamped to them
    EXPECT_EQ(b.bitCount(), 0);
    EXPECT_EQ(b.readPos(), b.writePos());
    b.put(0x2A, 6);
    EXPECT_EQ(b.get(6), 0x2Au);

    b.reset();
    b.put(0xFF, 8);
    b.put(0x00, 8);
    b.keepFirst(8);
    EXPECT_EQ(b.bitCount(), 8);
    b.put(0x3, 2);
    EXPECT_EQ(b.get(10), (0xFFu << 2) | 0x3u);
}

TEST(WordBitBuffer, PutAtWrapsRoundTheRing) {
    WordBitBuffer b(8);  // 64 bits
    b.put(0, 32);
    b.put(0, 32);
    EXPECT_EQ(b.putAt(0xF00F, 16, 56), 16);  // 8 bits at the end, 8 at the start
    EXPECT_EQ(b.get(8), 0x0Fu);
    b.get(32);
    b.get(16);
    EXPECT_EQ(b.get(8), 0xF0u);
}

TEST(WordBitBuffer, MoveAndZeroHelpers) {
    WordBitBuffer from(16), to(16);
    from.put(0xDEADBEEFu, 32);
    from.put(0x5, 3);
    EXPECT_EQ(moveBits(from, to, 100), 35);
    putZeroBits(to, 5);
    EXPECT_EQ(to.bitCount(), 40);
    EXPECT_EQ(to.get(32), 0xDEADBEEFu);
    EXPECT_EQ(to.get(8), 0x5u << 5);
}

TEST(WordBitBuffer, MovesKeepEveryBitAtAnyAlignmentAndAcrossTheRingEnd) {
    // Random puts, moves between two small rings (so both wrap often, at every bit offset) and reads; the
    // data must come out as the bit string that went in, and the rings never see each other's old bits.
    std::mt19937 rng(11);
    WordBitBuffer from(40), to(28);
    std::vector<int> bits;  // everything put into from, in order
    size_t movedUpTo = 0, readUpTo = 0;
    for (int step = 0; step < 20000; ++step) {
        const int choice = static_cast<int>(rng() % 3);
        if (choice == 0) {
            const int n = 1 + static_cast<int>(rng() % 32);
            if (from.bitCount() + n > from.capacityBits()) continue;
            const uint32_t v = n == 32 ? rng() : rng() & ((1u << n) - 1);
            from.put(v, n);
            AppendBits(bits, v, n);
        } else if (choice == 1) {
            const int room = to.capacityBits() - to.bitCount();
            int n = static_cast<int>(rng() % 200);
            if (n > room) n = room;
            const int moved = moveBits(from, to, n);
            ASSERT_EQ(moved, std::min(n, static_cast<int>(bits.size() - movedUpTo)));
            movedUpTo += static_cast<size_t>(moved);
        } else if (to.bitCount() > 0) {
            const int n = 1 + static_cast<int>(rng() % std::min(32, to.bitCount()));
            uint32_t expected = 0;
            for (int i = 0; i < n; ++i) expected = (expected << 1) | static_cast<uint32_t>(bits[readUpTo++]);
            ASSERT_EQ(to.get(n), expected) << "step " << step;
        }
        ASSERT_EQ(static_cast<size_t>(to.bitCount()), movedUpTo - readUpTo);
        ASSERT_EQ(static_cast<size_t>(from.bitCount()), bits.size() - movedUpTo);
    }
}

TEST(WordBitBuffer, LongMovesAtEveryPairOfBitOffsets) {
    // Moves of whole frames' worth of bits between rings, the source read from and the destination written at
    // every pair of bit offsets, each run placed so that it crosses the end of both rings; the bits arrive in
    // order and the bits held before them in the destination stay.
    std::mt19937 rng(5);
    for (int fromOffset = 0; fromOffset < 32; ++fromOffset) {
        for (int toOffset = 0; toOffset < 32; ++toOffset) {
            WordBitBuffer from(64), to(96);  // 512 and 768 bits
            // Start both runs near the ring ends: 480 + offset bits in, 704 + offset bits in.
            for (int left = 480 + fromOffset; left > 0; left -= 32) {
                const int n = left < 32 ? left : 32;
                from.put(0, n);
                from.get(n);
            }
            for (int left = 704; left > 0; left -= 32) {
                to.put(0, 32);
                to.get(32);
            }
            std::vector<int> held;
            const uint32_t lead = rng() & ((1u << toOffset) - 1);
            if (toOffset > 0) {
                to.put(lead, toOffset);
                AppendBits(held, lead, toOffset);
            }
            std::vector<int> bits;
            for (int i = 0; i < 12; ++i) {
                const uint32_t v = rng();
                from.put(v, 32);
                AppendBits(bits, v, 32);
            }
            from.put(0x5, 3);
            AppendBits(bits, 0x5, 3);
            const int n = static_cast<int>(bits.size()) - 1 - (fromOffset % 7);
            ASSERT_EQ(moveBits(from, to, n), n);
            held.insert(held.end(), bits.begin(), bits.begin() + n);
            ASSERT_EQ(to.bitCount(), static_cast<int>(held.size()));
            ASSERT_EQ(from.bitCount(), static_cast<int>(bits.size()) - n);
            for (size_t i = 0; i < held.size(); ++i)
                ASSERT_EQ(static_cast<int>(to.get(1)), held[i]) << fromOffset << " " << toOffset << " bit " << i;
            for (size_t i = static_cast<size_t>(n); i < bits.size(); ++i)
                ASSERT_EQ(static_cast<int>(from.get(1)), bits[i]);
        }
    }
}

TEST(WordBitBuffer, BytesInAndOutAtEveryBitOffset) {
    // putBytes and getBytes: any start bit, runs that wrap round the end of the ring.
    std::mt19937 rng(9);
    for (int offset = 0; offset < 64; ++offset) {
        for (int count : {0, 1, 3, 4, 5, 31, 40}) {
            WordBitBuffer b(48);  // 384 bits
            for (int left = 200 + offset; left > 0; left -= 32) {
                const int n = left < 32 ? left : 32;
                b.put(0, n);
                b.get(n);
            }
            std::vector<uint8_t> in(static_cast<size_t>(count));
            for (uint8_t& v : in) v = static_cast<uint8_t>(rng());
            b.putBytes(in.data(), count);
            ASSERT_EQ(b.bitCount(), 8 * count);
            for (int i = 0; i < count; ++i) ASSERT_EQ(b.peekAt(b.readPos() + 8 * i, 8), in[static_cast<size_t>(i)]);
            std::vector<uint8_t> out(static_cast<size_t>(count), 0xEE);
            b.getBytes(out.data(), count);
            EXPECT_EQ(out, in);
            EXPECT_EQ(b.bitCount(), 0);
        }
    }
}

TEST(WordBitBuffer, GetBytesPastTheHeldBitsReadsAsGetDoes) {
    // Fewer bits held than asked for: each group of four bytes is one get(32) and the rest get(8) each, so a
    // group the held bits cannot fill reads as zeros and takes nothing.
    for (int asked = 1; asked <= 9; ++asked) {
        WordBitBuffer b(16), reference(16);
        for (WordBitBuffer* x : {&b, &reference}) {
            x->put(0xA1B2C3D4u, 32);
            x->put(0x5B, 7);
        }
        std::vector<uint8_t> out(static_cast<size_t>(asked));
        b.getBytes(out.data(), asked);
        std::vector<uint8_t> expected;
        int i = 0;
        for (; i + 4 <= asked; i += 4) {
            const uint32_t w = reference.get(32);
            for (int k = 3; k >= 0; --k) expected.push_back(static_cast<uint8_t>(w >> (8 * k)));
        }
        for (; i < asked; ++i) expected.push_back(static_cast<uint8_t>(reference.get(8)));
        EXPECT_EQ(out, expected) << asked;
        EXPECT_EQ(b.bitCount(), reference.bitCount()) << asked;
    }
}

TEST(WordBitBuffer, SwapExchangesContents) {
    WordBitBuffer a(8), b(16);
    a.put(0x1234, 16);
    b.put(0xABCDEF, 24);
    b.get(4);
    swap(a, b);
    EXPECT_EQ(a.capacityBits(), 128);
    EXPECT_EQ(b.capacityBits(), 64);
    EXPECT_EQ(a.bitCount(), 20);
    EXPECT_EQ(a.get(20), 0xBCDEFu);
    EXPECT_EQ(b.get(16), 0x1234u);
}

TEST(WordBitBuffer, BufferOverCallerWordsMatchesAnOwningOne) {
    // Caller memory full of ones: words the buffer has not written yet must still read as zeros, and every
    // bit must come back as from a buffer with its own words, round the ring and across a swap.
    std::vector<uint32_t> memory(6, 0xFFFFFFFFu);
    WordBitBuffer outside(memory.data() + 1, 4);
    WordBitBuffer owning(16);
    ASSERT_EQ(outside.capacityBits(), 128);
    std::mt19937 rng(7);
    for (int step = 0; step < 400; ++step) {
        const int n = static_cast<int>(rng() % 32) + 1;
        const uint32_t value = rng() & (n == 32 ? 0xFFFFFFFFu : (1u << n) - 1u);
        if (outside.bitCount() + n <= 128) {
            outside.put(value, n);
            owning.put(value, n);
        }
        const int k = static_cast<int>(rng() % 32) + 1;
        ASSERT_EQ(outside.get(k), owning.get(k)) << step;
    }
    WordBitBuffer other(8);
    other.put(0x5A, 8);
    swap(outside, other);
    EXPECT_EQ(outside.get(8), 0x5Au);
    EXPECT_EQ(other.bitCount(), owning.bitCount());
    // The words on either side of the caller's four are never touched.
    EXPECT_EQ(memory[0], 0xFFFFFFFFu);
    EXPECT_EQ(memory[5], 0xFFFFFFFFu);
    EXPECT_EQ(WordBitBuffer(nullptr, 4).capacityWords(), 0);
}

TEST(WordBitBuffer, FailedAllocationLeavesAnEmptyBuffer) {
    WordBitBuffer none(0);
    EXPECT_EQ(none.capacityWords(), 0);
    none.put(1, 1);
    EXPECT_EQ(none.bitCount(), 0);
    EXPECT_EQ(none.get(1), 0u);
}

}  // namespace
