// 16-byte aligned allocation with the heap pointer kept just before the block.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels/aligned_alloc.h"

namespace {

std::uintptr_t AddressOf(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The word before the block, read as the stored heap pointer.
std::uintptr_t StoredHeapAddress(const void* p) {
    void* heap;
    std::memcpy(&heap, static_cast<const unsigned char*>(p) - sizeof heap, sizeof heap);
    return AddressOf(heap);
}

TEST(AlignedAlloc, EveryBlockIsAlignedAndRecordsItsHeapBlock) {
    std::vector<void*> blocks;
    for (int size = 0; size <= 200; ++size) {
        void* p = alignedAlloc(size, "", 0);
        ASSERT_NE(nullptr, p) << size;
        EXPECT_EQ(0u, AddressOf(p) % 16) << size;
        const std::uintptr_t heap = StoredHeapAddress(p);
        EXPECT_EQ(alignedBlockStart(heap), AddressOf(p)) << size;
        EXPECT_GE(AddressOf(p) - heap, 8u);
        EXPECT_LE(AddressOf(p) - heap, 23u);
        std::memset(p, 0xA5, static_cast<std::size_t>(size));  // the whole block is usable
        blocks.push_back(p);
    }
    for (void* p : blocks) {
        alignedFree(p, "upmix_core", 42);
    }
}

TEST(AlignedAlloc, PlacementForEveryHeapAlignment) {
    // First 16-byte boundary at or after the heap address plus the 8-byte back pointer.
    const struct {
        std::uintptr_t heap;
        std::uintptr_t start;
    } cases[] = {
        {0x1000, 0x1010},  // aligned heap block: the back pointer pushes the block a whole 16 bytes on
        {0x1008, 0x1010},  // 8 past a boundary: the block starts right after the pointer
        {0x1004, 0x1010},  //
        {0x100C, 0x1020},  //
        {0x1001, 0x1010},  //
        {0x1009, 0x1020},  // the largest shift, 23 bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.start, alignedBlockStart(c.heap)) << std::hex << c.heap;
        EXPECT_LE(alignedBlockStart(c.heap) - c.heap + 0, kAlignedBlockOverhead - 8) << "room for the slack";
    }
}

TEST(AlignedAlloc, CallocZeroesTheWholeProduct) {
    const struct {
        int count;
        int size;
    } cases[] = {{3, 7}, {0, 5}, {5, 0}, {1, 1}, {4, 4}, {16, 3}, {1536, 4}};
    for (const auto& c : cases) {
        const std::size_t bytes = static_cast<std::size_t>(c.count) * static_cast<std::size_t>(c.size);
        // Dirty the heap first so a reused block would show.
        void* dirty = alignedAlloc(static_cast<int>(bytes), "", 0);
        ASSERT_NE(nullptr, dirty);
        std::memset(dirty, 0xFF, bytes);
        alignedFree(dirty, "", 0);

        void* p = alignedCalloc(c.count, c.size, "upmix_data", 7);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0u, AddressOf(p) % 16);
        const unsigned char* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < bytes; ++i) {
            ASSERT_EQ(0, b[i]) << c.count << " x " << c.size << " byte " << i;
        }
        alignedFree(p, "", 0);
    }
}

TEST(AlignedAlloc, RequestsThatDoNotFitAnIntGiveNull) {
    const int maxInt = std::numeric_limits<int>::max();
    const struct {
        int count;
        int size;
    } cases[] = {{65536, 65536}, {maxInt, 2}, {2, maxInt}, {-1, 4}, {4, -1}, {maxInt, maxInt}, {46341, 46341}};
    for (const auto& c : cases) {
        EXPECT_EQ(nullptr, alignedCalloc(c.count, c.size, "", 0)) << c.count << " x " << c.size;
    }
    EXPECT_EQ(nullptr, alignedAlloc(-1, "", 0));
    EXPECT_EQ(nullptr, alignedAlloc(std::numeric_limits<int>::min(), "", 0));
}

TEST(AlignedAlloc, FreeOfNullDoesNothing) {
    alignedFree(nullptr, "", 0);
    alignedFree(nullptr, "upmix_core", 1);
    SUCCEED();
}

}  // namespace
