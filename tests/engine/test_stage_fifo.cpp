// Ring buffer and stage FIFO records, across the wrap of the storage.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "engine/stage_fifo.h"

namespace {

TEST(RingBuffer, InitAcceptsOnlyPowersOfTwo) {
    struct Case {
        uint32_t size;
        int32_t result;
    };
    const Case cases[] = {{65536, 0}, {65535, -1}, {1, 0}, {2, 0}, {3, -1}, {0, -1}, {4096, 0}, {65537, -1}};
    // 65537 bytes cover the largest size tried.
    std::vector<uint8_t> storage(65537);
    for (const Case& c : cases) {
        RingBuffer ring;
        EXPECT_EQ(RingBufferInit(&ring, c.size, storage.data()), c.result) << c.size;
        if (c.result == 0) {
            // bigMask wraps indices modulo twice the size, smallMask gives the offset in storage;
            // for 16 they are 31 and 15.
            EXPECT_EQ(ring.bigMask, 2 * c.size - 1);
            EXPECT_EQ(ring.smallMask, c.size - 1);
            EXPECT_EQ(RingBufferReadable(&ring), 0u);
            EXPECT_EQ(RingBufferWritable(&ring), c.size);
        }
    }
}

// With indices running modulo twice the size, a full ring (indices 16 apart) and an empty one
// (equal indices) are told apart without a spare byte.
TEST(RingBuffer, FullRingDiffersFromEmpty) {
    uint8_t storage[16];
    RingBuffer ring;
    ASSERT_EQ(RingBufferInit(&ring, 16, storage), 0);
    uint8_t source[20];
    std::iota(source, source + 20, 0);
    // A write of 20 bytes into 16 free ones stores only 16 and returns that count, and a further
    // write returns 0.
    EXPECT_EQ(RingBufferWrite(&ring, source, 20), 16u);
    EXPECT_EQ(RingBufferReadable(&ring), 16u);
    EXPECT_EQ(RingBufferWritable(&ring), 0u);
    EXPECT_EQ(RingBufferWrite(&ring, source, 1), 0u);
    uint8_t out[16];
    EXPECT_EQ(RingBufferRead(&ring, out, 16), 16u);
    EXPECT_EQ(RingBufferReadable(&ring), 0u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], i);
}

TEST(RingBuffer, RegionsSplitAtTheEndOfStorage) {
    uint8_t storage[16];
    RingBuffer ring;
    ASSERT_EQ(RingBufferInit(&ring, 16, storage), 0);
    // Committing 12 written and 12 read bytes without copying moves both indices to offset 12 and
    // leaves the ring empty there.
    RingBufferCommitWrite(&ring, 12);
    RingBufferCommitRead(&ring, 12);
    RingRegions regions;
    // Ten bytes from offset 12 of 16 split into 4 up to the end of storage and 6 from its start.
    EXPECT_EQ(RingBufferWriteRegions(&ring, 10, &regions), 10u);
    EXPECT_EQ(regions.first, storage + 12);
    EXPECT_EQ(regions.firstBytes, 4u);
    EXPECT_EQ(regions.second, storage);
    EXPECT_EQ(regions.secondBytes, 6u);
    // Four bytes fit before the end of storage, so the second region is empty.
    EXPECT_EQ(RingBufferWriteRegions(&ring, 4, &regions), 4u);
    EXPECT_EQ(regions.firstBytes, 4u);
    EXPECT_EQ(regions.secondBytes, 0u);
    EXPECT_EQ(RingBufferReadRegions(&ring, 5, &regions), 0u);  // nothing readable
}

TEST(RingBuffer, IndicesRunModuloTwiceTheSize) {
    uint8_t storage[8];
    RingBuffer ring;
    ASSERT_EQ(RingBufferInit(&ring, 8, storage), 0);
    uint8_t in[5], out[5];
    // 200 bytes in all carry each index more than twelve times round its range of 16, and
    // writeIndex must stay below 16, which is twice the size.
    for (int round = 0; round < 40; ++round) {  // many wraps of both indices
        for (int i = 0; i < 5; ++i) in[i] = static_cast<uint8_t>(round * 5 + i);
        ASSERT_EQ(RingBufferWrite(&ring, in, 5), 5u);
        ASSERT_LT(ring.writeIndex, 16u);
        ASSERT_EQ(RingBufferRead(&ring, out, 5), 5u);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(out[i], in[i]);
    }
}

TEST(StageFifo, RawBytesAndCounts) {
    auto fifo = std::make_unique<StageFifo>();
    // A new StageFifo starts with threshold, ended and fill at 0, and zero-length Write and Read
    // move nothing.
    EXPECT_EQ(fifo->threshold, 0);
    EXPECT_EQ(fifo->ended, 0);
    EXPECT_EQ(fifo->fill, 0);
    uint8_t buffer[100] = {};
    EXPECT_EQ(fifo->Write(buffer, 0), 0);
    EXPECT_EQ(fifo->Read(buffer, 0), 0);
    EXPECT_EQ(fifo->Write(buffer, 100), 100);
    EXPECT_EQ(fifo->fill, 100);
    // With 100 bytes held, a read of 150 returns 100, because reads stop at what is held.
    EXPECT_EQ(fifo->Read(buffer, 150), 100);
    EXPECT_EQ(fifo->fill, 0);
}

TEST(StageFifo, RecordsSurviveTheWrap) {
    auto fifo = std::make_unique<StageFifo>();
    // Record lengths chosen so the 64 KB ring wraps inside lengths and inside payloads many times.
    const int32_t lengths[] = {417, 418, 1, 3, 1044, 1045, 27648, 6000, 7, 8192};
    std::vector<uint8_t> source(30000), out(30000);
    uint32_t seed = 1;
    int64_t total = 0;
    for (int round = 0; round < 60; ++round) {
        for (int32_t n : lengths) {
            for (int32_t i = 0; i < n; ++i) {
                // A linear congruential step; taking the seed's top byte gives payloads that
                // differ from offset to offset, so misplaced bytes show up in the comparison.
                seed = seed * 1664525u + 1013904223u;
                source[static_cast<size_t>(i)] = static_cast<uint8_t>(seed >> 24);
            }
            ASSERT_TRUE(fifo->WriteRecord(source.data(), n));
            // Each record costs its length plus 4 bytes of fill.
            EXPECT_EQ(fifo->fill, n + 4);
            EXPECT_EQ(fifo->ReadRecord(out.data()), n);
            ASSERT_EQ(0, std::memcmp(source.data(), out.data(), static_cast<size_t>(n)));
            EXPECT_EQ(fifo->fill, 0);
            total += n + 4;
        }
    }
    // total counts the ring bytes used; exceeding 20 times the capacity means the ring wrapped at
    // least 20 times.
    EXPECT_GT(total, 20 * StageFifo::kCapacity);
}

TEST(StageFifo, SeveralRecordsQueueInOrder) {
    auto fifo = std::make_unique<StageFifo>();
    uint8_t data[300];
    for (int i = 0; i < 300; ++i) data[i] = static_cast<uint8_t>(i);
    fifo->WriteRecord(data, 0);  // empty records are not written
    EXPECT_EQ(fifo->fill, 0);
    // Records of 1 to 200 bytes from varied offsets come to 20100 payload bytes plus 800 of
    // lengths, all queued before any read.
    for (int32_t n = 1; n <= 200; ++n) ASSERT_TRUE(fifo->WriteRecord(data + (n % 50), n));
    uint8_t out[300];
    for (int32_t n = 1; n <= 200; ++n) {
        ASSERT_EQ(fifo->ReadRecord(out), n);
        ASSERT_EQ(0, std::memcmp(out, data + (n % 50), static_cast<size_t>(n)));
    }
    // Once every record has been read, ReadRecord returns 0.
    EXPECT_EQ(fifo->ReadRecord(out), 0);
}

TEST(StageFifo, RecordThatDoesNotFitIsRefusedWhole) {
    auto fifo = std::make_unique<StageFifo>();
    std::vector<uint8_t> data(StageFifo::kCapacity);
    // kCapacity - 12 of payload plus 4 of length leaves 8 bytes free. A 5-byte record needs 9 and
    // is refused without writing any part of it; a 4-byte record needs exactly 8 and fills the
    // ring.
    ASSERT_TRUE(fifo->WriteRecord(data.data(), StageFifo::kCapacity - 12));
    EXPECT_FALSE(fifo->WriteRecord(data.data(), 5));
    EXPECT_EQ(fifo->fill, StageFifo::kCapacity - 8);
    EXPECT_TRUE(fifo->WriteRecord(data.data(), 4));
    EXPECT_EQ(fifo->fill, StageFifo::kCapacity);
}

// Bytes made in place through Reserve/Commit and taken in place through Peek/Consume are the bytes Write
// and Read would move, in order, across many wraps of the ring.
TEST(StageFifo, InPlaceWritesAndReadsMatchCopies) {
    auto fifo = std::make_unique<StageFifo>();
    const int32_t lengths[] = {27648, 6144, 12288, 9216, 1024, 27648, 30000};
    uint32_t seed = 7;
    uint8_t next = 0, expect = 0;
    for (int round = 0; round < 40; ++round) {
        for (int32_t n : lengths) {
            // A length that would overfill the ring is cut to the free room, so Reserve always
            // gets all it asks for.
            if (fifo->fill + n > StageFifo::kCapacity) n = StageFifo::kCapacity - fifo->fill;
            RingRegions room;
            ASSERT_EQ(fifo->Reserve(n, &room), n);
            // Together the two regions cover exactly the reserved bytes, split where the storage
            // ends.
            ASSERT_EQ(static_cast<int32_t>(room.firstBytes + room.secondBytes), n);
            // next counts up modulo 256 across all reservations, so any lost or reordered byte
            // shows up against expect on the read side.
            for (uint32_t i = 0; i < room.firstBytes; ++i) room.first[i] = next++;
            for (uint32_t i = 0; i < room.secondBytes; ++i) room.second[i] = next++;
            fifo->Commit(n);
            ASSERT_LE(fifo->fill, StageFifo::kCapacity);
            // Take a pseudo-random part, alternately in place and by a copy.
            seed = seed * 1664525u + 1013904223u;
            // take lies between 0 and fill inclusive, so empty peeks and reads are exercised too.
            const int32_t take = static_cast<int32_t>((seed >> 8) % static_cast<uint32_t>(fifo->fill + 1));
            if (round % 2 == 0) {
                RingRegions held;
                ASSERT_EQ(fifo->Peek(take, &held), take);
                for (uint32_t i = 0; i < held.firstBytes; ++i) ASSERT_EQ(held.first[i], expect++);
                for (uint32_t i = 0; i < held.secondBytes; ++i) ASSERT_EQ(held.second[i], expect++);
                fifo->Consume(take);
            } else {
                // The buffer is one byte longer than take, so it is not empty even when take is 0.
                std::vector<uint8_t> out(static_cast<size_t>(take) + 1);
                ASSERT_EQ(fifo->Read(out.data(), take), take);
                for (int32_t i = 0; i < take; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], expect++);
            }
        }
    }
    // Past the ends: Peek and Consume stop at what is held, Reserve and Commit at the free room.
    RingRegions regions;
    const int32_t held = fifo->fill;
    // Peek past what is held returns only what is held, and a Reserve of the whole capacity
    // returns only the free room.
    EXPECT_EQ(fifo->Peek(held + 100, &regions), held);
    EXPECT_EQ(fifo->Reserve(StageFifo::kCapacity, &regions), StageFifo::kCapacity - held);
    // Consume and Commit clamp: consuming 100 more than is held empties the FIFO, and committing 5
    // past the capacity fills it exactly.
    fifo->Consume(held + 100);
    EXPECT_EQ(fifo->fill, 0);
    fifo->Commit(StageFifo::kCapacity + 5);
    EXPECT_EQ(fifo->fill, StageFifo::kCapacity);
}

}  // namespace
