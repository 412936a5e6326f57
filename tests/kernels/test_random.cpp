// The lagged-Fibonacci generator behind the five random-number entries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "kernels/random.h"
#include "kernels/vector_kernels.h"

namespace {

// Lag of the recurrence in elements: value j is the fractional part of value j − kLong plus value
// j − kShort, as StreamFollowsTheLaggedFibonacciRecurrence checks. kLong is also the number of
// values ReferenceSeedBlock produces for one seeding.
constexpr int kLong = 607;
constexpr int kShort = 273;

class RandomTest : public ::testing::Test {
protected:
    // Both resets run before every test. The generator then starts unseeded, whose output is all
    // zero (see UnseededStreamIsAllZero), and the entry points use a freshly reset dispatch table,
    // whatever an earlier test installed.
    void SetUp() override {
        rngResetForTests();
        resetKernelDispatchTable();
    }
    void TearDown() override { rngResetForTests(); }
};

// Draws n doubles through the entry point in a single call. For n = 0 the buffer is empty and an
// empty vector comes back.
std::vector<double> Draw(int n) {
    std::vector<double> v(static_cast<std::size_t>(n));
    vecRandomDouble(v.data(), n);
    return v;
}

// Test-only reference for the seeding: each value gathers 24 bits, most significant first, from four
// small congruential sequences; the bits are collected as an integer and scaled once at the end.
std::vector<double> ReferenceSeedBlock(int seed1, int seed2) {
    // With seed1 = 1802 and seed2 = 9373 these give i = 10 % 177 + 2 = 12, j = 32 + 2 = 34, k = 55
    // % 178 + 1 = 56 and l = 9373 − 55 × 169 = 78.
    int i = (seed1 / 177) % 177 + 2;
    int j = seed1 % 177 + 2;
    int k = (seed2 / 169) % 178 + 1;
    int l = seed2 % 169;
    std::vector<double> block;
    for (int r = 0; r < kLong; ++r) {
        std::uint32_t word = 0;
        for (int bit = 0; bit < 24; ++bit) {
            // m is the product of the last three terms modulo 179, and the window then shifts by
            // one. l follows its own linear congruence modulo 169, and l and m together decide
            // each bit.
            const int m = (((i * j) % 179) * k) % 179;
            i = j;
            j = k;
            k = m;
            l = (53 * l + 1) % 169;
            // Shifting left before or-ing puts the first bit produced at bit 23. After 24 steps
            // word lies in 0..2^24−1, so the scaled value lies in [0, 1 − 2^-24].
            word = (word << 1) | ((l * m) % 64 >= 32 ? 1u : 0u);
        }
        block.push_back(std::ldexp(static_cast<double>(word), -24));
    }
    return block;
}

// Both arguments lie in [0, 1), so the sum lies in [0, 2) and subtracting its floor only wraps
// sums of 1 or more: 0.75 + 0.5 gives 0.25. Multiples of 2^-24 add exactly in double, so the
// recurrence check can use exact equality.
double FracSum(double a, double b) {
    const double s = a + b;
    return s - std::floor(s);
}

TEST_F(RandomTest, UnseededStreamIsAllZero) {
    const std::vector<double> v = Draw(1500);
    for (double x : v) {
        ASSERT_EQ(0.0, x);
    }
}

TEST_F(RandomTest, SeedingBuildsTheUniversalGeneratorStartBlock) {
    // Seed 0 at load time keeps the stored 1802; the starting state is i = 12, j = 34, k = 56, l = 78.
    vecRandomSeed(0);
    // seed1 is read straight from the global generator state to show that a zero seed leaves the
    // stored value in place.
    EXPECT_EQ(1802, gLaggedFibonacciRandom.seed1);
    const std::vector<double> expected = ReferenceSeedBlock(1802, 9373);
    EXPECT_EQ(expected, Draw(kLong));
    // Makes sure the reference block does not itself begin with a zero, which would make it look
    // like the unseeded stream.
    EXPECT_NE(0.0, expected[0]);

    // Two generators seeded alike deliver the same stream.
    rngResetForTests();
    vecRandomSeed(1802);
    const std::vector<double> first = Draw(3000);
    rngResetForTests();
    vecRandomSeed(1802);
    EXPECT_EQ(first, Draw(3000));
}

TEST_F(RandomTest, StreamFollowsTheLaggedFibonacciRecurrence) {
    vecRandomSeed(4711);
    const std::vector<double> start = ReferenceSeedBlock(4711, 9373);
    // 5000 values in one call take the direct-to-array path for most of them.
    const std::vector<double> v = Draw(5000);
    // The first kLong values are the seeding block itself. From index kLong on, every value must
    // follow the recurrence exactly.
    for (int j = 0; j < kLong; ++j) {
        ASSERT_EQ(start[static_cast<std::size_t>(j)], v[static_cast<std::size_t>(j)]) << j;
    }
    for (std::size_t j = kLong; j < v.size(); ++j) {
        ASSERT_EQ(FracSum(v[j - kLong], v[j - kShort]), v[j]) << j;
    }
    for (double x : v) {
        ASSERT_GE(x, 0.0);
        ASSERT_LT(x, 1.0);
        // Scaling by 2^24, flooring and scaling back returns x unchanged only when x is an integer
        // multiple of 2^-24.
        ASSERT_EQ(x, std::ldexp(std::floor(std::ldexp(x, 24)), -24)) << "not a multiple of 2^-24";
    }
}

TEST_F(RandomTest, SplitDrawsEqualOneLongDraw) {
    // Split points sit at and beside the block boundaries 607 and 1214 = 2 × 607, with zero-length
    // draws at both ends. Refills that happen in the middle of a call must therefore continue the
    // stream exactly as one long call does.
    const std::vector<std::vector<int>> splits = {
        {2000}, {1, 606, 1, 1392}, {607, 1393}, {606, 1394}, {1214, 786}, {1215, 785}, {0, 2000, 0}, {300, 1700},
    };
    vecRandomSeed(1802);
    const std::vector<double> reference = Draw(2000);
    for (const std::vector<int>& split : splits) {
        rngResetForTests();
        vecRandomSeed(1802);
        std::vector<double> got;
        for (int part : split) {
            const std::vector<double> piece = Draw(part);
            got.insert(got.end(), piece.begin(), piece.end());
        }
        EXPECT_EQ(reference, got) << "split starting " << split[0];
    }
}

TEST_F(RandomTest, RandomSplitsOfLargeDrawsEqualOneLongDraw) {
    const int total = 9000;
    vecRandomSeed(-5);
    const std::vector<double> reference = Draw(total);
    // A fixed seed keeps the split sizes repeatable. Sizes from 0 to 2600 include empty draws and
    // draws longer than four blocks.
    std::mt19937 rng(77);
    for (int round = 0; round < 20; ++round) {
        rngResetForTests();
        vecRandomSeed(-5);
        std::uniform_int_distribution<int> size(0, 2600);
        std::vector<double> got;
        while (static_cast<int>(got.size()) < total) {
            // The last piece is clamped so that the total comes out at exactly 9000.
            const int part = std::min(size(rng), total - static_cast<int>(got.size()));
            const std::vector<double> piece = Draw(part);
            got.insert(got.end(), piece.begin(), piece.end());
        }
        ASSERT_EQ(reference, got) << "round " << round;
    }
}

TEST_F(RandomTest, FloatDrawEqualsDoubleDrawConverted) {
    for (int n : {25, 1, 10, 11, 20, 0, 1300}) {
        rngResetForTests();
        vecRandomSeed(99);
        // One extra element preset to −1 detects a write past n, and it does so for n = 0 as well.
        std::vector<float> f(static_cast<std::size_t>(n) + 1, -1.0f);
        vecRandom(f.data(), n);
        rngResetForTests();
        vecRandomSeed(99);
        const std::vector<double> d = Draw(n);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(static_cast<float>(d[static_cast<std::size_t>(i)]), f[static_cast<std::size_t>(i)]);
            // Every double value is a multiple of 2^-24 below 1 and fits a float's 24-bit
            // significand, so the float and double draws convert into each other without loss.
            EXPECT_EQ(d[static_cast<std::size_t>(i)], static_cast<double>(f[static_cast<std::size_t>(i)]))
                << "conversion is exact";
            EXPECT_LT(f[static_cast<std::size_t>(i)], 1.0f);
        }
        EXPECT_EQ(-1.0f, f[static_cast<std::size_t>(n)]) << "n=" << n;
    }
}

TEST_F(RandomTest, SeedEdgeValues) {
    struct Case {
        int seed;
        int storedSeed1;  // seed1 after vecRandomSeed
    };
    // The expected values use C++ %, which truncates toward zero. The remainder therefore keeps
    // the seed's sign, and both int extremes give an in-range remainder.
    const Case cases[] = {
        {31328, 1802},  // a multiple of 31328 keeps the stored seed
        {-5, -5},       // the remainder keeps the sign
        {31329, 1},     //
        {-31329, -1},   //
        {0, 1802},      //
        {62656, 1802},  //
        {2147483647, 2147483647 % 31328},
        {-2147483647 - 1, (-2147483647 - 1) % 31328},
    };
    for (const Case& c : cases) {
        rngResetForTests();
        vecRandomSeed(c.seed);
        EXPECT_EQ(c.storedSeed1, gLaggedFibonacciRandom.seed1) << "seed " << c.seed;
        // Every reference block here uses the same second seed, 9373.
        const std::vector<double> expected = ReferenceSeedBlock(c.storedSeed1, 9373);
        const std::vector<double> got = Draw(kLong);
        EXPECT_EQ(expected, got) << "seed " << c.seed;
        for (double x : got) {
            ASSERT_GE(x, 0.0) << "seed " << c.seed;
            ASSERT_LT(x, 1.0) << "seed " << c.seed;
        }
    }
    // The seed stays stored: a later seed of 0 re-seeds with -5.
    rngResetForTests();
    vecRandomSeed(-5);
    const std::vector<double> a = Draw(10);
    vecRandomSeed(0);
    // Seeding keeps the read position (see SeedingKeepsThePosition). After reseeding from the
    // stored −5, the position is set back to 0 by hand so the stream replays from its first value.
    gLaggedFibonacciRandom.position = 0;
    EXPECT_EQ(a, Draw(10));
    // Different seeds give different streams.
    rngResetForTests();
    vecRandomSeed(1);
    EXPECT_NE(a, Draw(10));
}

TEST_F(RandomTest, SeedingKeepsThePosition) {
    vecRandomSeed(7);
    const std::vector<double> fresh = Draw(kLong);
    rngResetForTests();
    vecRandomSeed(1802);
    // After 100 draws under another seed, reseeding with 7 continues at index 100 of seed 7's
    // block, which the loop below compares.
    Draw(100);
    vecRandomSeed(7);
    const std::vector<double> after = Draw(5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(fresh[static_cast<std::size_t>(100 + i)], after[static_cast<std::size_t>(i)]) << i;
    }
}

TEST_F(RandomTest, SaveDrawRestoreDrawRepeats) {
    vecRandomSeed(31);
    // The starting points lie before, at and past the first block boundary. The saved state
    // therefore covers a position in the middle of a block, the block's last value and a state
    // after a refill.
    for (int before : {0, 100, 606, 607, 1500}) {
        Draw(before);
        std::vector<double> state(kRandomStateSize, -1.0);
        vecRandomSave(state.data());
        // The first saved word must lie within 0..607.
        EXPECT_GE(state[0], 0.0);
        EXPECT_LE(state[0], 607.0);
        const std::vector<double> first = Draw(700);
        vecRandomRestore(state.data());
        EXPECT_EQ(first, Draw(700)) << "after " << before;
        // A large draw after restoring starts with the same 700 values.
        vecRandomRestore(state.data());
        // The 2500 values drawn from the restored state cross several refills, yet they must begin
        // with the same 700 values.
        const std::vector<double> longer = Draw(2500);
        EXPECT_EQ(first, std::vector<double>(longer.begin(), longer.begin() + 700)) << "after " << before;
    }
}

TEST_F(RandomTest, RandomSlotsArePortableEntries) {
    const KernelDispatchTable& t = portableKernelTable();
    // Each random slot of the portable table must hold exactly the matching portable function.
    EXPECT_EQ(t.vecRandom, &portable::vecRandom);
    EXPECT_EQ(t.vecRandomDouble, &portable::vecRandomDouble);
    EXPECT_EQ(t.vecRandomSeed, &portable::vecRandomSeed);
    EXPECT_EQ(t.vecRandomSave, &portable::vecRandomSave);
    EXPECT_EQ(t.vecRandomRestore, &portable::vecRandomRestore);
}

}  // namespace
