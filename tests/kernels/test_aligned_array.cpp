// AlignedArray: aligned, zeroed blocks of the requested size, ownership that moves and is released once
// (the sanitizer build reports a leak or a double release), and requests that cannot be met.
#include "kernels/aligned_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>

namespace {

// Compares the address as an integer, so it checks placement only and says nothing about the
// block's size or contents.
bool On16ByteBoundary(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 16 == 0; }

TEST(AlignedArray, StartsEmpty) {
    AlignedArray<float> a;
    EXPECT_FALSE(a.allocated());
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.size(), 0);
}

TEST(AlignedArray, AllocateGivesAlignedZeroedElements) {
    for (int n : {0, 1, 3, 4, 5, 257, 514, 1024}) {
        AlignedArray<float> a;
        // Dirty the heap first so that zeros are the allocation's doing.
        ASSERT_TRUE(a.allocateUninitialised(n + 8, "test", __LINE__));
        for (int i = 0; i < n + 8; ++i) a[i] = -7.0f;
        // The array already owns the n + 8 block here, so this call replaces it; even n of 0
        // leaves the array allocated with size 0, as the next two checks require.
        ASSERT_TRUE(a.allocate(n, "test", __LINE__)) << n;
        EXPECT_TRUE(a.allocated());
        EXPECT_EQ(a.size(), n);
        EXPECT_TRUE(On16ByteBoundary(a.data())) << n;
        for (int i = 0; i < n; ++i) ASSERT_EQ(a[i], 0.0f) << n << " " << i;
    }
}

TEST(AlignedArray, ElementsOfOtherTypes) {
    AlignedArray<std::int32_t> ints;
    ASSERT_TRUE(ints.allocate(11, "test", __LINE__));
    EXPECT_TRUE(On16ByteBoundary(ints.data()));
    ints[10] = -3;
    EXPECT_EQ(ints.data()[10], -3);
    AlignedArray<double> doubles;
    ASSERT_TRUE(doubles.allocateUninitialised(3, "test", __LINE__));
    EXPECT_TRUE(On16ByteBoundary(doubles.data()));
    EXPECT_EQ(doubles.size(), 3);
}

TEST(AlignedArray, MovesCarryTheBlock) {
    AlignedArray<float> a;
    ASSERT_TRUE(a.allocate(16, "test", __LINE__));
    a[15] = 2.5f;
    const float* block = a.data();

    // Move construction hands over the pointer and size and leaves the source empty with size 0,
    // so only b releases the block.
    AlignedArray<float> b(std::move(a));
    EXPECT_EQ(b.data(), block);
    EXPECT_EQ(b.size(), 16);
    EXPECT_FALSE(a.allocated());
    EXPECT_EQ(a.size(), 0);

    AlignedArray<float> c;
    ASSERT_TRUE(c.allocate(4, "test", __LINE__));
    c = std::move(b);  // c's own block is released
    EXPECT_EQ(c.data(), block);
    EXPECT_EQ(c[15], 2.5f);
    EXPECT_FALSE(b.allocated());

    // Assigning a fresh empty array releases the 16-element block and leaves c in the same empty
    // state reset() gives.
    c = AlignedArray<float>();
    EXPECT_FALSE(c.allocated());
    EXPECT_EQ(c.size(), 0);
}

TEST(AlignedArray, ResetAndReallocationReleaseTheBlock) {
    AlignedArray<float> a;
    ASSERT_TRUE(a.allocate(100, "test", __LINE__));
    // A second allocate on an owning array swaps in a new block, and the size follows the latest
    // request, 50 here.
    ASSERT_TRUE(a.allocate(50, "test", __LINE__));
    EXPECT_EQ(a.size(), 50);
    a.reset();
    EXPECT_FALSE(a.allocated());
    EXPECT_EQ(a.size(), 0);
    a.reset();  // nothing to release
    EXPECT_FALSE(a.allocated());
}

TEST(AlignedArray, RequestsThatCannotBeMetLeaveItEmpty) {
    // Example: max is 2147483647, so tooMany is 536870912, and 536870912 floats of 4 bytes make
    // 2147483648 bytes, one past the int range.
    const int tooMany = std::numeric_limits<int>::max() / 4 + 1;  // more bytes than an int holds
    for (int n : {-1, -1000, tooMany, std::numeric_limits<int>::max()}) {
        AlignedArray<float> a;
        ASSERT_TRUE(a.allocate(8, "test", __LINE__));
        // A failed request also gives up the 8-element block the array held, so afterwards it is
        // empty rather than keeping the old block.
        EXPECT_FALSE(a.allocate(n, "test", __LINE__)) << n;
        EXPECT_FALSE(a.allocated()) << n;
        EXPECT_EQ(a.size(), 0) << n;
        ASSERT_TRUE(a.allocate(8, "test", __LINE__));
        // The uninitialised path follows the same rule, dropping the held block when the request
        // fails.
        EXPECT_FALSE(a.allocateUninitialised(n, "test", __LINE__)) << n;
        EXPECT_FALSE(a.allocated()) << n;
        EXPECT_EQ(a.size(), 0) << n;
    }
}

}  // namespace
