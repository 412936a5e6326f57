// Portable integer kernels, integer copies and fills, byte copy, ceilLog2 and the scaled conversion.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/portable_kernels.h"

namespace {

using I32 = std::int32_t;
// kMin and kMax are the wrap points the tests aim at: kMax + 1 must come back as kMin, kMin - 1 as
// kMax, and -kMin as kMin.
const I32 kMin = std::numeric_limits<I32>::min();
const I32 kMax = std::numeric_limits<I32>::max();

// Reference modulo-2^32 arithmetic in 64 bits, reduced back to the signed 32-bit value.
I32 Reduce64(std::int64_t v) {
    const std::uint64_t low = static_cast<std::uint64_t>(v) & 0xFFFFFFFFull;
    // Keeps the low 32 bits and reads them as two's complement; for example kMax + 1 = 2147483648
    // gives low 0x80000000, which is at least 2^31, so 2^32 is subtracted and the result is kMin.
    return low >= 0x80000000ull ? static_cast<I32>(static_cast<std::int64_t>(low) - 0x100000000ll)
                                : static_cast<I32>(low);
}

// Pairs each dense kernel with its strided form and a 64-bit reference. Going by the calls below,
// the strided form takes (a, strideA, b, strideB, out, strideOut, count).
struct BinaryIntCase {
    const char* name;
    void (*dense)(const I32*, const I32*, I32*, int);
    void (*strided)(const I32*, int, const I32*, int, I32*, int, int);
    std::function<I32(I32, I32)> reference;
};

// The table is a function-local static, so it is built once on first use and shared by later
// calls. The division reference relies on 64-bit division truncating toward zero; it is only fed
// divisors that are neither 0 nor -1.
const std::vector<BinaryIntCase>& BinaryIntCases() {
    static const std::vector<BinaryIntCase> cases = {
        {"vecAddInt", portable::vecAddInt, portable::vecAddIntStrided,
         [](I32 a, I32 b) { return Reduce64(std::int64_t(a) + b); }},
        {"vecSubInt", portable::vecSubInt, portable::vecSubIntStrided,
         [](I32 a, I32 b) { return Reduce64(std::int64_t(a) - b); }},
        {"vecMulInt", portable::vecMulInt, portable::vecMulIntStrided,
         [](I32 a, I32 b) { return Reduce64(std::int64_t(a) * b); }},
        {"vecDivInt", portable::vecDivInt, portable::vecDivIntStrided,
         [](I32 a, I32 b) { return static_cast<I32>(std::int64_t(a) / b); }},
        {"vecMinInt", portable::vecMinInt, portable::vecMinIntStrided, [](I32 a, I32 b) { return a < b ? a : b; }},
        {"vecMaxInt", portable::vecMaxInt, portable::vecMaxIntStrided, [](I32 a, I32 b) { return a > b ? a : b; }},
    };
    return cases;
}

// Returns n values, either edge values or uniform random 32-bit values; with nonZero set, 0 and -1
// are replaced by 3 so the result can be used as a divisor.
std::vector<I32> InterestingInts(std::mt19937& rng, int n, bool nonZero) {
    const I32 edges[] = {0, 1, -1, 2, -2, kMin, kMax, kMin + 1, kMax - 1, 65536, -65536, 46341, 7, -7};
    std::uniform_int_distribution<I32> any(kMin, kMax);
    // The pick range 0..28 has 29 outcomes, and 14 of them index the edge table, so just under
    // half the values are edges. 46341 is there because 46341 squared, 2147488281, just exceeds
    // kMax and forces a multiply to wrap.
    std::uniform_int_distribution<int> pick(0, 2 * static_cast<int>(sizeof edges / sizeof edges[0]));
    std::vector<I32> v(static_cast<std::size_t>(n));
    for (I32& x : v) {
        const int k = pick(rng);
        x = k < static_cast<int>(sizeof edges / sizeof edges[0]) ? edges[k] : any(rng);
        if (nonZero && (x == 0 || x == -1)) {
            x = 3;  // a zero divisor and kMin / -1 are not valid requests
        }
    }
    return v;
}

// Runs every binary kernel over counts 0 to 40 with one fixed-seed generator, so a failure
// reproduces on rerun.
TEST(PortableIntBinary, WrapsModulo2To32ForCounts0To40) {
    std::mt19937 rng(21);
    for (const BinaryIntCase& c : BinaryIntCases()) {
        const bool divide = std::string(c.name) == "vecDivInt";
        for (int n = 0; n <= 40; ++n) {
            const std::vector<I32> a = InterestingInts(rng, n, false);
            const std::vector<I32> b = InterestingInts(rng, n, divide);
            // Holds one more element than the count, filled with the 4242 sentinel, so comparing
            // the whole vector also shows that the kernel wrote nothing at index n.
            std::vector<I32> expected(static_cast<std::size_t>(n) + 1, 4242);
            for (int i = 0; i < n; ++i) {
                expected[static_cast<std::size_t>(i)] = c.reference(a[i], b[i]);
            }
            std::vector<I32> dense(static_cast<std::size_t>(n) + 1, 4242);
            c.dense(a.data(), b.data(), dense.data(), n);
            EXPECT_EQ(expected, dense) << c.name << " n=" << n;
            // Strided: b broadcast from its element 0 when n > 0, a read backwards.
            if (n > 0) {
                std::vector<I32> strided(static_cast<std::size_t>(n), 4242);
                // Passes stride -1 from a's last element and stride 0 for b, so output i must
                // equal reference(a[n-1-i], b[0]).
                c.strided(a.data() + n - 1, -1, b.data(), 0, strided.data(), 1, n);
                for (int i = 0; i < n; ++i) {
                    EXPECT_EQ(c.reference(a[static_cast<std::size_t>(n - 1 - i)], b[0]),
                              strided[static_cast<std::size_t>(i)])
                        << c.name << "Strided n=" << n << " i=" << i;
                }
            }
        }
    }
}

// Each case runs a single element through a dense kernel. For example, 65536 x 65536 is 2^32,
// whose low 32 bits are zero. Division truncates toward zero, so -7 / 2 gives -3 and not -4.
TEST(PortableIntBinary, DocumentedEdgeValues) {
    struct Case {
        const char* name;
        void (*fn)(const I32*, const I32*, I32*, int);
        I32 a;
        I32 b;
        I32 expected;
    };
    const Case cases[] = {
        {"65536 x 65536", portable::vecMulInt, 65536, 65536, 0},
        {"max + 1", portable::vecAddInt, kMax, 1, kMin},
        {"min - 1", portable::vecSubInt, kMin, 1, kMax},
        {"min x -1", portable::vecMulInt, kMin, -1, kMin},
        {"-7 / 2", portable::vecDivInt, -7, 2, -3},
        {"7 / -2", portable::vecDivInt, 7, -2, -3},
        {"-7 / -2", portable::vecDivInt, -7, -2, 3},
        {"5 / -1", portable::vecDivInt, 5, -1, -5},
        // Not a valid request, but it must not trap: it wraps like the negation.
        {"min / -1", portable::vecDivInt, kMin, -1, kMin},
        {"min(min, max)", portable::vecMinInt, kMin, kMax, kMin},
        {"max(min, max)", portable::vecMaxInt, kMin, kMax, kMax},
    };
    for (const Case& c : cases) {
        I32 out = 99;
        c.fn(&c.a, &c.b, &out, 1);
        EXPECT_EQ(c.expected, out) << c.name;
    }
}

// Holds a unary kernel pair with a fixed input and its expected output. The strided form takes
// (in, strideIn, out, strideOut, count).
struct UnaryIntCase {
    const char* name;
    void (*dense)(const I32*, I32*, int);
    void (*strided)(const I32*, int, I32*, int, int);
    std::vector<I32> input;
    std::vector<I32> expected;
};

TEST(PortableIntUnary, AbsSignCopyDenseAndStrided) {
    // abs(kMin) wraps back to kMin because +2^31 does not fit. The sign kernel maps 0 to 1, and
    // every negative value, kMin included, to -1.
    const std::vector<UnaryIntCase> cases = {
        {"vecAbsInt",
         portable::vecAbsInt,
         portable::vecAbsIntStrided,
         {kMin, -5, 0, 5, kMax, kMin + 1},
         {kMin, 5, 0, 5, kMax, kMax}},
        {"vecSignInt", portable::vecSignInt, portable::vecSignIntStrided, {0, -1, 1, kMin, kMax}, {1, -1, 1, -1, 1}},
        {"vecCopyInt",
         portable::vecCopyInt,
         portable::vecCopyIntStrided,
         {kMin, -1, 0, kMax, 12345},
         {kMin, -1, 0, kMax, 12345}},
    };
    for (const UnaryIntCase& c : cases) {
        const int n = static_cast<int>(c.input.size());
        for (int count = 0; count <= n; ++count) {
            // Slots at or past count keep 777, so each prefix length also checks that no element
            // past count is written.
            std::vector<I32> dense(c.input.size(), 777);
            c.dense(c.input.data(), dense.data(), count);
            for (int i = 0; i < n; ++i) {
                EXPECT_EQ(i < count ? c.expected[static_cast<std::size_t>(i)] : 777, dense[static_cast<std::size_t>(i)])
                    << c.name << " count=" << count << " i=" << i;
            }
        }
        // Every third output word, from the input's last element backwards.
        std::vector<I32> strided(3 * c.input.size(), 777);
        // Input stride -1 from the last element and output stride 3 means output 3i takes
        // expected[n-1-i].
        c.strided(c.input.data() + n - 1, -1, strided.data(), 3, n);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(c.expected[static_cast<std::size_t>(n - 1 - i)], strided[3 * static_cast<std::size_t>(i)])
                << c.name << "Strided i=" << i;
            // The slot right after each written one must keep 777, so the stride-3 gaps are left
            // alone.
            EXPECT_EQ(777, strided[3 * static_cast<std::size_t>(i) + 1]);
        }
    }
}

TEST(PortableIntParam, ScaleClipFillAndInPlace) {
    const std::vector<I32> x = {kMin, -3, 0, 3, kMax, 65536};
    std::vector<I32> out(x.size(), 0);

    // Products wrap modulo 2^32. 65536 x kMin is -2^47, whose low 32 bits are zero. 65536 x kMax
    // is 2^47 - 2^16, which reduces to -65536.
    portable::vecScaleInt(65536, x.data(), out.data(), 6);
    EXPECT_EQ((std::vector<I32>{0, -196608, 0, 196608, -65536, 0}), out);

    portable::vecClipInt(-2, 2, x.data(), out.data(), 6);
    EXPECT_EQ((std::vector<I32>{-2, -2, 0, 2, 2, 2}), out);

    std::vector<I32> strided(6, 1);
    // Reading x backwards from its last element with scale -1 gives -65536 first; -kMax is kMin +
    // 1, and -kMin wraps to kMin.
    portable::vecScaleIntStrided(-1, x.data() + 5, -1, strided.data(), 1, 6);
    EXPECT_EQ((std::vector<I32>{-65536, kMin + 1, -3, 0, 3, kMin}), strided);
    // Input stride 0 repeats x[3] = 3, which is inside the 0..10 clip range, into output slots 0,
    // 2 and 4; the odd slots keep what the previous call wrote.
    portable::vecClipIntStrided(0, 10, x.data() + 3, 0, strided.data(), 2, 3);
    EXPECT_EQ((std::vector<I32>{3, kMin + 1, 3, 0, 3, kMin}), strided);

    for (int n = 0; n <= 6; ++n) {
        std::vector<I32> data = x;
        // Each prefix length n from 0 to 6 is scaled in place by -2, and elements from n on must
        // stay as copied from x.
        portable::vecScaleIntInPlace(-2, data.data(), n);
        for (int i = 0; i < 6; ++i) {
            const I32 expected =
                i < n ? Reduce64(std::int64_t(x[static_cast<std::size_t>(i)]) * -2) : x[static_cast<std::size_t>(i)];
            EXPECT_EQ(expected, data[static_cast<std::size_t>(i)]) << "n=" << n << " i=" << i;
        }
    }

    std::vector<I32> fill(5, 9);
    portable::vecFillInt(-4, fill.data(), 4);
    EXPECT_EQ((std::vector<I32>{-4, -4, -4, -4, 9}), fill);
    // Stride -2 from index 4 with count 3 writes indices 4, 2 and 0.
    portable::vecFillIntStrided(kMin, fill.data() + 4, -2, 3);
    EXPECT_EQ((std::vector<I32>{kMin, -4, kMin, -4, kMin}), fill);
    // Stride 0 with count 7 writes index 1 seven times, and no other element changes.
    portable::vecFillIntStrided(1, fill.data() + 1, 0, 7);
    EXPECT_EQ((std::vector<I32>{kMin, 1, kMin, -4, kMin}), fill);
    // A fill with count 0 leaves fill[0] at kMin.
    portable::vecFillInt(5, fill.data(), 0);
    EXPECT_EQ(kMin, fill[0]);
}

// Every kernel is called with count 0 on a buffer of -99 values, and the buffer must come back
// unchanged. The conversion and byte-copy calls pass null sources, so the count-0 path must also
// not read its input.
TEST(PortableIntZeroCount, NothingIsWritten) {
    const I32 in[2] = {1, 2};
    const std::vector<std::function<void(I32*)>> calls = {
        [&](I32* o) { portable::vecAddInt(in, in, o, 0); },
        [&](I32* o) { portable::vecAddIntStrided(in, 1, in, 1, o, 1, 0); },
        [&](I32* o) { portable::vecSubInt(in, in, o, 0); },
        [&](I32* o) { portable::vecSubIntStrided(in, 1, in, 1, o, 1, 0); },
        [&](I32* o) { portable::vecMulInt(in, in, o, 0); },
        [&](I32* o) { portable::vecMulIntStrided(in, 1, in, 1, o, 1, 0); },
        [&](I32* o) { portable::vecDivInt(in, in, o, 0); },
        [&](I32* o) { portable::vecDivIntStrided(in, 1, in, 1, o, 1, 0); },
        [&](I32* o) { portable::vecScaleInt(2, in, o, 0); },
        [&](I32* o) { portable::vecScaleIntStrided(2, in, 1, o, 1, 0); },
        [&](I32* o) { portable::vecScaleIntInPlace(2, o, 0); },
        [&](I32* o) { portable::vecCopyInt(in, o, 0); },
        [&](I32* o) { portable::vecCopyIntStrided(in, 1, o, 1, 0); },
        [&](I32* o) { portable::vecFillInt(0, o, 0); },
        [&](I32* o) { portable::vecFillIntStrided(0, o, 1, 0); },
        [&](I32* o) { portable::vecMinInt(in, in, o, 0); },
        [&](I32* o) { portable::vecMinIntStrided(in, 1, in, 1, o, 1, 0); },
        [&](I32* o) { portable::vecMaxInt(in, in, o, 0); },
        [&](I32* o) { portable::vecMaxIntStrided(in, 1, in, 1, o, 1, 0); },
        [&](I32* o) { portable::vecAbsInt(in, o, 0); },
        [&](I32* o) { portable::vecAbsIntStrided(in, 1, o, 1, 0); },
        [&](I32* o) { portable::vecClipInt(0, 1, in, o, 0); },
        [&](I32* o) { portable::vecClipIntStrided(0, 1, in, 1, o, 1, 0); },
        [&](I32* o) { portable::vecSignInt(in, o, 0); },
        [&](I32* o) { portable::vecSignIntStrided(in, 1, o, 1, 0); },
        [&](I32* o) { portable::vecToIntScaled(1, 1, nullptr, o, 0); },
        [&](I32* o) { portable::vecCopyBytes(nullptr, reinterpret_cast<std::uint8_t*>(o), 0); },
    };
    // The failure message carries the index k, which points back to the entry in calls.
    for (std::size_t k = 0; k < calls.size(); ++k) {
        std::vector<I32> out(2, -99);
        calls[k](out.data());
        EXPECT_EQ((std::vector<I32>{-99, -99}), out) << "call " << k;
    }
}

TEST(PortableCopyWords, OverlappingIntAndByteCopies) {
    std::vector<I32> words(104);
    for (std::size_t i = 0; i < words.size(); ++i) {
        words[i] = static_cast<I32>(i) * 3 - 50;
    }
    // The source starts four words above the destination, so the ranges overlap. After the copy,
    // word i must hold the old word i+4, which is (i + 4) * 3 - 50, and the four words past 100
    // must stay unchanged.
    portable::vecCopyInt(words.data() + 4, words.data(), 100);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ((i + 4) * 3 - 50, words[static_cast<std::size_t>(i)]) << i;
    }
    for (int i = 100; i < 104; ++i) {
        EXPECT_EQ(i * 3 - 50, words[static_cast<std::size_t>(i)]) << i;
    }

    std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Shifts eight bytes down by one place within the same buffer; the last byte is not a
    // destination, so it stays 9.
    portable::vecCopyBytes(bytes.data() + 1, bytes.data(), 8);
    EXPECT_EQ((std::vector<std::uint8_t>{2, 3, 4, 5, 6, 7, 8, 9, 9}), bytes);
    std::vector<std::uint8_t> dst(5, 0);
    portable::vecCopyBytes(bytes.data(), dst.data(), 3);
    EXPECT_EQ((std::vector<std::uint8_t>{2, 3, 4, 0, 0}), dst);
}

TEST(PortableConversion, CeilLog2) {
    const struct {
        int n;
        int expected;
    } cases[] = {{0, 0},     {1, 0},  {2, 1},     {3, 2},    {4, 2},     {5, 3},        {1024, 10},
                 {1025, 11}, {-1, 0}, {-1000, 0}, {kMin, 0}, {kMax, 31}, {1 << 30, 30}, {(1 << 30) + 1, 31}};
    // ceilLog2 gives 0 for any n of 1 or less, including negatives and kMin. For larger n it gives
    // the smallest k with 2^k >= n; for example 1025 exceeds 2^10 = 1024, so the result is 11, and
    // kMax gives 31.
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, portable::ceilLog2(c.n)) << "n=" << c.n;
    }
}

TEST(PortableConversion, ToIntScaledTruncatesTowardZero) {
    const float src[3] = {-1.0f, 1.0f, 2.6f};
    I32 dst[3] = {9, 9, 9};
    // Computes c + d x with c = 0.5 and d = 1, then truncates. So -1 gives -0.5, which becomes 0;
    // 1 gives 1.5, which becomes 1; and 2.6 gives 3.1, which becomes 3.
    portable::vecToIntScaled(0.5f, 1.0f, src, dst, 3);
    EXPECT_EQ(0, dst[0]);
    EXPECT_EQ(1, dst[1]);
    EXPECT_EQ(3, dst[2]);

    // Every head shape (odd element, pair, blocks of four) over n = 0..11, against a long-double reference.
    std::vector<float> x(12);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<float>(i) * 1.37f - 7.9f;
    }
    for (int n = 0; n <= 12; ++n) {
        // Index 12 is never written because n is at most 12, so its sentinel must survive every
        // pass.
        std::vector<I32> out(13, 12345);
        portable::vecToIntScaled(-0.25f, 1000.5f, x.data(), out.data(), n);
        for (int i = 0; i < 13; ++i) {
            // The long-double reference is truncated by its cast to I32, so the kernel must match
            // it exactly, sign included, for values such as 1000.5 x -7.9 - 0.25.
            const I32 expected = i < n ? static_cast<I32>(-0.25L + 1000.5L * x[static_cast<std::size_t>(i)]) : 12345;
            EXPECT_EQ(expected, out[static_cast<std::size_t>(i)]) << "n=" << n << " i=" << i;
        }
    }

    // c + d x is formed in double: 16777217 is not a float, but 16777216 + 1 is exact in double.
    const float big = 16777216.0f;
    I32 one = 0;
    portable::vecToIntScaled(1.0f, 1.0f, &big, &one, 1);
    EXPECT_EQ(16777217, one);

    // Out of range and NaN give the integer-indefinite value instead of undefined behaviour.
    const float wild[4] = {3e9f, -3e9f, std::numeric_limits<float>::quiet_NaN(), -2147483648.0f};
    I32 w[4] = {0, 0, 0, 0};
    // -2147483648 is exactly kMin and in range, so w[3] is a real conversion result, while the
    // other three lanes check the out-of-range and NaN paths.
    portable::vecToIntScaled(0.0f, 1.0f, wild, w, 4);
    EXPECT_EQ(kMin, w[0]);
    EXPECT_EQ(kMin, w[1]);
    EXPECT_EQ(kMin, w[2]);
    EXPECT_EQ(kMin, w[3]);
}

}  // namespace
