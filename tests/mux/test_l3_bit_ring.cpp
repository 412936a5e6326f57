// EncoderBitRing: bit order, read-after-write (also of the bits still being filled in), byte reads aligned and
// not, and the ring's wrap, all checked against a plain vector of bits kept beside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "mux/l3_bit_ring.h"

namespace {

struct RingDeleter {
    void operator()(EncoderBitRing* r) const { bitRingFree(r); }
};
using RingPtr = std::unique_ptr<EncoderBitRing, RingDeleter>;

// The bits a ring should hold, oldest first.
struct BitModel {
    std::deque<int> bits;
    void Put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) bits.push_back(static_cast<int>((static_cast<uint64_t>(value) >> i) & 1));
    }
    uint32_t Get(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            v = (v << 1) | static_cast<uint32_t>(bits.front());
            bits.pop_front();
        }
        return v;
    }
};

TEST(L3BitRing, PutAndGetKeepMostSignificantFirstAcrossWords) {
    RingPtr ring(bitRingCreate(64));
    ASSERT_NE(ring, nullptr);
    bitRingPut(ring.get(), 0x5, 3);          // 101
    bitRingPut(ring.get(), 0x1FFF, 13);      // ends exactly on the first 16-bit word
    bitRingPut(ring.get(), 0xA5A5A5A5, 32);  // spans two more words
    bitRingPut(ring.get(), 0x0, 0);
    EXPECT_EQ(bitRingBitCount(ring.get()), 48);
    EXPECT_EQ(bitRingTotalBits(ring.get()), 48);
    EXPECT_EQ(bitRingGet(ring.get(), 1), 1u);
    EXPECT_EQ(bitRingGet(ring.get(), 16), 0x7FFFu);  // 0 1, thirteen 1s, the first bit of 0xA5...
    EXPECT_EQ(bitRingGet(ring.get(), 15), 0x25A5u);
    EXPECT_EQ(bitRingGet(ring.get(), 16), 0xA5A5u);
    EXPECT_EQ(bitRingBitCount(ring.get()), 0);
    EXPECT_EQ(bitRingTotalBits(ring.get()), 48);
}

TEST(L3BitRing, ReadsBitsOfTheWordStillBeingWritten) {
    RingPtr ring(bitRingCreate(32));
    ASSERT_NE(ring, nullptr);
    bitRingPut(ring.get(), 0x3, 2);
    EXPECT_EQ(bitRingGet(ring.get(), 1), 1u);  // the word holds two bits only
    bitRingPut(ring.get(), 0x0, 3);            // written while the reader sits in the same word
    bitRingPut(ring.get(), 0x1, 1);
    EXPECT_EQ(bitRingGet(ring.get(), 5), 0x11u);  // 1 000 1
    bitRingPut(ring.get(), 0xABC, 12);            // finishes the word and starts the next
    EXPECT_EQ(bitRingGet(ring.get(), 12), 0xABCu);
    EXPECT_EQ(bitRingBitCount(ring.get()), 0);
}

TEST(L3BitRing, RandomPutsAndGetsMatchAModelThroughManyWraps) {
    RingPtr ring(bitRingCreate(100));  // 7 words (112 bits): an odd size so that wraps fall on every offset
    ASSERT_NE(ring, nullptr);
    BitModel model;
    std::mt19937 rng(7);
    int64_t written = 0;
    for (int step = 0; step < 20000; ++step) {
        const bool doPut = model.bits.size() < 40 || (rng() % 2 == 0 && model.bits.size() < 80);
        if (doPut) {
            const int n = static_cast<int>(rng() % 33);
            const uint32_t v = static_cast<uint32_t>(rng());
            bitRingPut(ring.get(), v, n);
            model.Put(v, n);
            written += n;
        } else {
            const int n = static_cast<int>(rng() % 33);
            ASSERT_EQ(bitRingGet(ring.get(), n), model.Get(n)) << "step " << step;
        }
        ASSERT_EQ(bitRingBitCount(ring.get()), static_cast<int32_t>(model.bits.size()));
    }
    EXPECT_EQ(bitRingTotalBits(ring.get()), written);
}

TEST(L3BitRing, ReadBytesAlignedAndUnalignedAcrossTheWrap) {
    struct Case {
        int lead;   // bits read before the bytes (sets the alignment)
        int bytes;  // bytes read in one call
    };
    const Case cases[] = {{0, 1}, {0, 2}, {0, 7}, {8, 9}, {16, 20}, {3, 1}, {5, 6}, {13, 11}, {1, 30}};
    for (const Case& c : cases) {
        RingPtr ring(bitRingCreate(40 * 8));  // 40 bytes
        ASSERT_NE(ring, nullptr);
        BitModel model;
        std::mt19937 rng(static_cast<uint32_t>(c.lead * 100 + c.bytes));
        // Move the positions near the end of the ring first, so the bytes read wrap around it.
        for (int i = 0; i < 34; ++i) {
            bitRingPut(ring.get(), 0, 8);
            bitRingGet(ring.get(), 8);
        }
        for (int i = 0; i < 36; ++i) {
            const uint32_t v = rng() & 0xFF;
            bitRingPut(ring.get(), v, 8);
            model.Put(v, 8);
        }
        ASSERT_EQ(bitRingGet(ring.get(), c.lead), model.Get(c.lead));
        std::vector<uint8_t> got(c.bytes);
        bitRingReadBytes(ring.get(), got.data(), c.bytes);
        for (int i = 0; i < c.bytes; ++i) EXPECT_EQ(got[i], model.Get(8)) << "lead " << c.lead << " byte " << i;
        EXPECT_EQ(bitRingBitCount(ring.get()), static_cast<int32_t>(model.bits.size()));
        const int rest = static_cast<int>(model.bits.size());
        for (int i = 0; i < rest; ++i) ASSERT_EQ(bitRingGet(ring.get(), 1), model.Get(1));
    }
}

TEST(L3BitRing, ResetEmptiesAndCreateRejectsEmptyRings) {
    EXPECT_EQ(bitRingCreate(0), nullptr);
    EXPECT_EQ(bitRingCreate(-5), nullptr);
    bitRingFree(nullptr);
    RingPtr ring(bitRingCreate(16));
    ASSERT_NE(ring, nullptr);
    bitRingPut(ring.get(), 0x1234, 16);
    bitRingGet(ring.get(), 3);
    bitRingReset(ring.get());
    EXPECT_EQ(bitRingBitCount(ring.get()), 0);
    EXPECT_EQ(bitRingTotalBits(ring.get()), 0);
    bitRingPut(ring.get(), 0x9, 4);
    EXPECT_EQ(bitRingGet(ring.get(), 4), 0x9u);
}

}  // namespace
