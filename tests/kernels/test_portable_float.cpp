// Portable float kernels: element results, special values, loop heads (n = 0..3), strides and aliasing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/portable_kernels.h"
#include "tests/support/float_bits.h"

using kvtest::FloatBits;
using kvtest::FloatFromBits;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Bit-exact float equality that also accepts two NaNs.
::testing::AssertionResult SameFloat(float expected, float actual) {
    // Bit comparison tells +0 (0x00000000) from -0 (0x80000000) and catches any last-bit rounding
    // difference. Only a pair of NaNs passes regardless of payload or sign.
    if (FloatBits(expected) == FloatBits(actual) || (std::isnan(expected) && std::isnan(actual))) {
        return ::testing::AssertionSuccess();
    }
    // Prints both values with their hex bits, since two floats that print alike can still differ
    // in a low bit or in the sign of zero.
    return ::testing::AssertionFailure() << "expected " << expected << " (0x" << std::hex << FloatBits(expected)
                                         << "), got " << actual << " (0x" << FloatBits(actual) << ")";
}

// The ASSERT on sizes returns only from this helper, so the calling test goes on after a size
// mismatch.
void ExpectSameFloats(const std::vector<float>& expected, const std::vector<float>& actual, const std::string& what) {
    ASSERT_EQ(expected.size(), actual.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(SameFloat(expected[i], actual[i])) << what << " element " << i;
    }
}

// Values depend on the generator state, so each test gets reproducible inputs only as long as its
// calls keep the same order and the same counts.
std::vector<float> RandomFloats(std::mt19937& rng, int n, float lo, float hi) {
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(static_cast<std::size_t>(n));
    for (float& x : v) {
        x = dist(rng);
    }
    return v;
}

// ---- Binary float family: dense and strided forms against single-precision IEEE arithmetic ----

struct BinaryCase {
    const char* name;
    void (*dense)(const float*, const float*, float*, int);
    void (*strided)(const float*, int, const float*, int, float*, int, int);
    // Takes and returns float, so the reference rounds once in single precision, the way the
    // kernels must.
    std::function<float(float, float)> reference;  // computed in single precision, no double
};

const std::vector<BinaryCase>& BinaryCases() {
    // Min and max pick through <= and >=, which are false when either side is NaN, so the second
    // operand is returned. min(NaN, 2) gives 2, min(2, NaN) gives NaN, and min(-0, +0) gives -0
    // because -0 <= +0 holds.
    static const std::vector<BinaryCase> cases = {
        {"vecAdd", portable::vecAdd, portable::vecAddStrided, [](float a, float b) { return a + b; }},
        {"vecSub", portable::vecSub, portable::vecSubStrided, [](float a, float b) { return a - b; }},
        {"vecMul", portable::vecMul, portable::vecMulStrided, [](float a, float b) { return a * b; }},
        {"vecDiv", portable::vecDiv, portable::vecDivStrided, [](float a, float b) { return a / b; }},
        {"vecMin", portable::vecMin, portable::vecMinStrided, [](float a, float b) { return a <= b ? a : b; }},
        {"vecMax", portable::vecMax, portable::vecMaxStrided, [](float a, float b) { return a >= b ? a : b; }},
    };
    return cases;
}

// b is drawn from [0.001, 50), so vecDiv never divides by zero here. Counts 0 to 40 cover every
// loop-head length and several full blocks.
TEST(PortableFloatBinary, MatchesSinglePrecisionArithmeticForCounts0To40) {
    std::mt19937 rng(11);
    for (const BinaryCase& c : BinaryCases()) {
        for (int n = 0; n <= 40; ++n) {
            const std::vector<float> a = RandomFloats(rng, n, -1000.0f, 1000.0f);
            const std::vector<float> b = RandomFloats(rng, n, 0.001f, 50.0f);
            // One extra element holds 77 past the n results; any write beyond n changes it and
            // fails the comparison.
            std::vector<float> expected(static_cast<std::size_t>(n) + 1, 77.0f);
            for (int i = 0; i < n; ++i) {
                expected[static_cast<std::size_t>(i)] = c.reference(a[i], b[i]);
            }
            std::vector<float> dense(static_cast<std::size_t>(n) + 1, 77.0f);
            c.dense(a.data(), b.data(), dense.data(), n);
            ExpectSameFloats(expected, dense, std::string(c.name) + " n=" + std::to_string(n));
            std::vector<float> strided(static_cast<std::size_t>(n) + 1, 77.0f);
            // With every stride 1, the strided form must give the same bits as the dense form.
            c.strided(a.data(), 1, b.data(), 1, strided.data(), 1, n);
            ExpectSameFloats(expected, strided, std::string(c.name) + "Strided n=" + std::to_string(n));
        }
    }
}

TEST(PortableFloatBinary, SmallCountsExerciseHeadAndPairs) {
    const float a[3] = {1, 2, 3};
    const float b[3] = {10, 20, 30};
    // Row n holds n sums followed by untouched -1 values, so n = 0 writes nothing and n = 3 writes
    // all three.
    const std::vector<std::vector<float>> expected = {{-1, -1, -1}, {11, -1, -1}, {11, 22, -1}, {11, 22, 33}};
    for (int n = 0; n <= 3; ++n) {
        std::vector<float> out(3, -1.0f);
        portable::vecAdd(a, b, out.data(), n);
        ExpectSameFloats(expected[static_cast<std::size_t>(n)], out, "n=" + std::to_string(n));
    }
}

TEST(PortableFloatBinary, NegativeZeroAndBroadcastStrides) {
    // a read backwards (stride -1 from its last element), b broadcast (stride 0), out every other element.
    const float a[4] = {1, 2, 3, 4};
    const float b[1] = {100};
    std::vector<float> out(8, -7.0f);
    // Reads a as 4, 3, 2, 1 and adds 100 to each. Results go to out[0], out[2], out[4] and out[6],
    // and the odd positions keep -7.
    portable::vecAddStrided(a + 3, -1, b, 0, out.data(), 2, 4);
    ExpectSameFloats({104, -7, 103, -7, 102, -7, 101, -7}, out, "reverse/broadcast");

    // Output written backwards.
    std::vector<float> back(4, 0.0f);
    // Element i goes to back[3 - i]. For example, a[0] - 100 = -99 lands in back[3].
    portable::vecSubStrided(a, 1, b, 0, back.data() + 3, -1, 4);
    ExpectSameFloats({-96, -97, -98, -99}, back, "reverse output");

    // A zero output stride: every element lands on the same word, the last one wins.
    float single = 0.0f;
    // All three products land on one float: 1, then 4, then 9 for the last.
    portable::vecMulStrided(a, 1, a, 1, &single, 0, 3);
    EXPECT_TRUE(SameFloat(9.0f, single));
}

TEST(PortableFloatBinary, InPlaceOutputOnEitherInput) {
    std::vector<float> a = {1, 2, 3, 4, 5};
    const std::vector<float> b = {10, 20, 30, 40, 50};
    portable::vecAdd(a.data(), b.data(), a.data(), 5);
    ExpectSameFloats({11, 22, 33, 44, 55}, a, "out == a");
    std::vector<float> c = {2, 4, 8};
    const std::vector<float> d = {1, 2, 4};
    std::vector<float> e = d;
    // The output overwrites b element by element after reading it: 2/1, 4/2 and 8/4 all give 2.
    portable::vecDiv(c.data(), e.data(), e.data(), 3);
    ExpectSameFloats({2, 2, 2}, e, "out == b");
}

TEST(PortableFloatBinary, SpecialValues) {
    struct Case {
        const char* name;
        void (*fn)(const float*, const float*, float*, int);
        float a;
        float b;
        float expected;
    };
    // Expected values come from IEEE single-precision arithmetic. Overflow gives +inf, division by
    // a signed zero follows the zero's sign, and the mul case is the float product of the two
    // operands.
    const Case cases[] = {
        {"div by +0", portable::vecDiv, 1.0f, 0.0f, kInf},
        {"div by -0", portable::vecDiv, 1.0f, -0.0f, -kInf},
        {"0/0", portable::vecDiv, 0.0f, 0.0f, kNaN},
        {"min NaN,2", portable::vecMin, kNaN, 2.0f, 2.0f},
        {"min 2,NaN", portable::vecMin, 2.0f, kNaN, kNaN},
        {"max NaN,2", portable::vecMax, kNaN, 2.0f, 2.0f},
        {"max 2,NaN", portable::vecMax, 2.0f, kNaN, kNaN},
        {"min -0,+0", portable::vecMin, -0.0f, 0.0f, -0.0f},
        {"max +0,-0", portable::vecMax, 0.0f, -0.0f, 0.0f},
        {"add overflow", portable::vecAdd, 3e38f, 3e38f, kInf},
        {"mul rounds once", portable::vecMul, 1.0000001f, 1.0000001f, 1.0000001f * 1.0000001f},
    };
    for (const Case& c : cases) {
        float out = 123.0f;
        c.fn(&c.a, &c.b, &out, 1);
        EXPECT_TRUE(SameFloat(c.expected, out)) << c.name;
    }
}

// ---- Unary float family ----

struct UnaryCase {
    const char* name;
    void (*dense)(const float*, float*, int);
    void (*strided)(const float*, int, float*, int, int);
    std::vector<float> input;
    std::vector<float> expected;
};

TEST(PortableFloatUnary, DocumentedValuesDenseAndStrided) {
    const float nan = kNaN;
    // The table pins edge behaviour bit for bit. Round sends halves up, so -0.5 gives +0, -1.5
    // gives -1, and the largest float below 0.5 gives 0. Trunc and floor keep -0, while ceil of
    // -0.25 gives -0. Sign gives +1 for both zeros and -1 for NaN. Abs of -0 gives +0. Exp of 1000
    // gives +inf, and exp of either infinity gives NaN.
    const std::vector<UnaryCase> cases = {
        {"vecRound",
         portable::vecRound,
         portable::vecRoundStrided,
         {0.5f, 1.5f, -0.5f, -1.5f, 2.5f, 0.49999997f},
         {1, 2, 0, -1, 3, 0}},
        {"vecTrunc",
         portable::vecTrunc,
         portable::vecTruncStrided,
         {1.7f, -1.7f, -0.0f, 0.0f, -2.0f, 1e30f},
         {1, -1, -0.0f, 0.0f, -2, 1e30f}},
        {"vecFloor",
         portable::vecFloor,
         portable::vecFloorStrided,
         {1.5f, -1.5f, -0.0f, 3.0f, -0.25f},
         {1, -2, -0.0f, 3, -1}},
        {"vecCeil",
         portable::vecCeil,
         portable::vecCeilStrided,
         {1.5f, -1.5f, -0.25f, 3.0f, 0.25f},
         {2, -1, -0.0f, 3, 1}},
        {"vecSign",
         portable::vecSign,
         portable::vecSignStrided,
         {-0.0f, 0.0f, 3.0f, -1e-30f, nan, -kInf},
         {1, 1, 1, -1, -1, -1}},
        {"vecAbs",
         portable::vecAbs,
         portable::vecAbsStrided,
         {-0.0f, -3.5f, 2.0f, -kInf, nan},
         {0.0f, 3.5f, 2.0f, kInf, nan}},
        {"vecSqrt",
         portable::vecSqrt,
         portable::vecSqrtStrided,
         {4.0f, 2.0f, 0.0f, -1.0f, kInf},
         {2.0f, std::sqrt(2.0f), 0.0f, nan, kInf}},
        {"vecLn", portable::vecLn, portable::vecLnStrided, {1.0f, 0.0f, -1.0f, kInf}, {0.0f, -kInf, nan, kInf}},
        // ln 8 x 1.442695 is just below 3 in double precision and rounds to 3 in single precision.
        {"vecLog2", portable::vecLog2, portable::vecLog2Strided, {8.0f, 1.0f, 0.0f}, {3.0f, 0.0f, -kInf}},
        {"vecExp",
         portable::vecExp,
         portable::vecExpStrided,
         {0.0f, 1000.0f, -1000.0f, kInf, -kInf, nan},
         {1.0f, kInf, 0.0f, nan, nan, nan}},
        {"vecCopyStrided",
         portable::vecCopy,
         portable::vecCopyStrided,
         {1.0f, -0.0f, kInf, 1e-45f},
         {1.0f, -0.0f, kInf, 1e-45f}},
    };
    for (const UnaryCase& c : cases) {
        const int n = static_cast<int>(c.input.size());
        std::vector<float> dense(c.input.size(), 55.0f);
        c.dense(c.input.data(), dense.data(), n);
        ExpectSameFloats(c.expected, dense, c.name);
        // The same data read backwards and written backwards with stride -2.
        std::vector<float> reversedIn(c.input.rbegin(), c.input.rend());
        std::vector<float> strided(2 * c.input.size(), 55.0f);
        // Output starts at the last even slot with stride -2, so element i lands at 2(n - 1 - i).
        // With n = 3, elements 0, 1 and 2 go to positions 4, 2 and 0.
        c.strided(reversedIn.data() + n - 1, -1, strided.data() + 2 * (n - 1), -2, n);
        for (int i = 0; i < n; ++i) {
            const std::size_t at = 2 * static_cast<std::size_t>(n - 1 - i);
            EXPECT_TRUE(SameFloat(c.expected[static_cast<std::size_t>(i)], strided[at]))
                << c.name << "Strided element " << i;
            // For i below n, 2i + 1 covers every odd position, so each gap between written
            // elements is checked for its 55.
            EXPECT_TRUE(SameFloat(55.0f, strided[2 * static_cast<std::size_t>(i) + 1])) << c.name << " gap " << i;
        }
    }
}

// Each kernel must equal the double-precision library result rounded to float once. Log10 and log2
// are pinned as the double log times the exact multipliers written in the table.
TEST(PortableFloatUnary, TranscendentalsRoundTheDoubleResultOnce) {
    std::mt19937 rng(5);
    const std::vector<float> x = RandomFloats(rng, 257, 0.01f, 20.0f);
    const int n = static_cast<int>(x.size());
    std::vector<float> out(x.size());
    struct Case {
        const char* name;
        void (*fn)(const float*, float*, int);
        double (*ref)(double);
    };
    const Case cases[] = {
        {"vecSin", portable::vecSin, [](double v) { return std::sin(v); }},
        {"vecCos", portable::vecCos, [](double v) { return std::cos(v); }},
        {"vecLn", portable::vecLn, [](double v) { return std::log(v); }},
        {"vecSqrt", portable::vecSqrt, [](double v) { return std::sqrt(v); }},
        {"vecLog10", portable::vecLog10, [](double v) { return std::log(v) * 0.4342944920063018798828125; }},
        {"vecLog2", portable::vecLog2, [](double v) { return std::log(v) * 1.44269502162933349609375; }},
    };
    for (const Case& c : cases) {
        c.fn(x.data(), out.data(), n);
        for (int i = 0; i < n; ++i) {
            EXPECT_TRUE(SameFloat(static_cast<float>(c.ref(x[i])), out[i])) << c.name << " x=" << x[i];
        }
    }
}

TEST(PortableFloatUnary, ExpIsWithinOneUlpOfTheLibraryExp) {
    std::mt19937 rng(9);
    // exp(-87) is about 1.6e-38 and exp(88) about 1.7e38, so every result stays a finite normal
    // float.
    const std::vector<float> x = RandomFloats(rng, 500, -87.0f, 88.0f);
    std::vector<float> out(x.size());
    portable::vecExp(x.data(), out.data(), static_cast<int>(x.size()));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float ref = static_cast<float>(std::exp(static_cast<double>(x[i])));
        // Both results are positive finite floats, whose bit patterns grow with their values, so
        // the integer difference counts ulps.
        const std::int64_t ulps =
            static_cast<std::int64_t>(FloatBits(ref)) - static_cast<std::int64_t>(FloatBits(out[i]));
        EXPECT_LE(std::llabs(ulps), 1) << "x=" << x[i];
    }
}

TEST(PortableFloatParam, ScalePowClipScaledLog) {
    const std::vector<float> x = {-2.0f, 0.5f, 2.0f, kNaN, 3.0f};
    std::vector<float> out(x.size(), 9.0f);

    // -1.5 times NaN stays NaN; the other products are exact in float.
    portable::vecScale(-1.5f, x.data(), out.data(), 5);
    ExpectSameFloats({3.0f, -0.75f, -3.0f, kNaN, -4.5f}, out, "vecScale");

    portable::vecClip(-1.0f, 1.0f, x.data(), out.data(), 5);
    ExpectSameFloats({-1.0f, 0.5f, 1.0f, kNaN, 1.0f}, out, "vecClip (NaN passes)");

    const std::vector<float> base = {2.0f, -8.0f, -2.0f, 0.25f};
    std::vector<float> pw(4, 0.0f);
    // The first argument is the exponent. With 0.5, negative bases give NaN; with 3, the negative
    // bases -8 and -2 give -512 and -8.
    portable::vecPow(0.5f, base.data(), pw.data(), 4);
    ExpectSameFloats({std::sqrt(2.0f), kNaN, kNaN, 0.5f}, pw, "vecPow 0.5");
    portable::vecPow(3.0f, base.data(), pw.data(), 4);
    ExpectSameFloats({8.0f, -512.0f, -8.0f, 0.015625f}, pw, "vecPow 3");

    // c ln(d x) with d x kept in double: 3 x (1/3 rounded to float) is not 1 in double.
    const float third = 1.0f / 3.0f;
    const std::vector<float> y = {3.0f, 1.0f, 0.0f};
    std::vector<float> sl(3, 0.0f);
    // Here c = 2 and d = third. y = 3 gives 2 ln(3 · third) evaluated in double, which is not
    // zero, and y = 0 gives -inf.
    portable::vecScaledLog(2.0f, third, y.data(), sl.data(), 3);
    ExpectSameFloats({static_cast<float>(2.0 * std::log(double(third) * 3.0)),
                      static_cast<float>(2.0 * std::log(double(third))), -kInf},
                     sl, "vecScaledLog");
    EXPECT_NE(sl[0], 0.0f);

    std::vector<float> strided(6, 9.0f);
    // Reads x[4] = 3, x[2] = 2 and x[0] = -2, doubles them, and writes 6, 4 and -4 to every other
    // slot; the slots in between keep 9.
    portable::vecScaleStrided(2.0f, x.data() + 4, -2, strided.data(), 2, 3);
    ExpectSameFloats({6.0f, 9.0f, 4.0f, 9.0f, -4.0f, 9.0f}, strided, "vecScaleStrided");
    // Input stride 0 reads x[0] = -2 twice, and the clip to [0, 1] turns both into 0 in the first
    // two slots.
    portable::vecClipStrided(0.0f, 1.0f, x.data(), 0, strided.data(), 1, 2);
    ExpectSameFloats({0.0f, 0.0f, 4.0f, 9.0f, -4.0f, 9.0f}, strided, "vecClipStrided zero input stride");
}

TEST(PortableFloatParam, ScaleInPlaceForEveryBlockRemainder) {
    // n from 0 to 9 covers every remainder left over after blocks of four; elements from n on must
    // keep their values.
    for (int n = 0; n <= 9; ++n) {
        std::vector<float> data(10);
        for (int i = 0; i < 10; ++i) {
            data[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
        }
        portable::vecScaleInPlace(0.5f, data.data(), n);
        for (int i = 0; i < 10; ++i) {
            const float expected = i < n ? 0.5f * static_cast<float>(i + 1) : static_cast<float>(i + 1);
            EXPECT_TRUE(SameFloat(expected, data[static_cast<std::size_t>(i)])) << "n=" << n << " i=" << i;
        }
    }
}

TEST(PortableFloatRound, RoundSaturate16) {
    const std::vector<float> in = {2.5f,  -2.5f,       32767.4f, 32767.6f, -32768.6f, 1e10f, -1e10f,
                                   -0.3f, 0.49999997f, 32766.6f, 40000.0f, -0.0f,     0.5f,  -32768.0f};
    const std::vector<float> expected = {3.0f, -3.0f, 32767.0f, 32767.0f, -32768.0f, 32767.0f, -32768.0f,
                                         0.0f, 0.0f,  32767.0f, 32767.0f, 0.0f,      1.0f,     -32768.0f};
    std::vector<float> out(in.size(), 5.0f);
    portable::vecRoundSaturate16(in.data(), out.data(), static_cast<int>(in.size()));
    ExpectSameFloats(expected, out, "vecRoundSaturate16");
    // A NaN passes none of the tests and leaves the destination as it was.
    const float nanIn[3] = {1.2f, kNaN, -1.2f};
    float nanOut[3] = {7.0f, 7.0f, 7.0f};
    portable::vecRoundSaturate16(nanIn, nanOut, 3);
    EXPECT_TRUE(SameFloat(1.0f, nanOut[0]));
    EXPECT_TRUE(SameFloat(7.0f, nanOut[1]));
    EXPECT_TRUE(SameFloat(-1.0f, nanOut[2]));
}

// Each pair (re, im) gives re² + im², computed in double and rounded once. Example: k = 0 reads -1
// and -0.75 and gives 1.5625. In place works because output k sits at or below index 2k, which has
// already been read.
TEST(PortableFloatPower, ComplexPowerPairsAndInPlace) {
    for (int n = 0; n <= 9; ++n) {
        std::vector<float> src(2 * static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < src.size(); ++i) {
            src[i] = static_cast<float>(i) * 0.25f - 1.0f;
        }
        std::vector<float> dst(static_cast<std::size_t>(n) + 1, -9.0f);
        portable::vecComplexPower(src.data(), dst.data(), n);
        std::vector<float> inPlace = src;
        portable::vecComplexPower(inPlace.data(), inPlace.data(), n);
        for (int k = 0; k < n; ++k) {
            const double re = src[2 * static_cast<std::size_t>(k)];
            const double im = src[2 * static_cast<std::size_t>(k) + 1];
            const float expected = static_cast<float>(re * re + im * im);
            EXPECT_TRUE(SameFloat(expected, dst[static_cast<std::size_t>(k)])) << "n=" << n << " k=" << k;
            EXPECT_TRUE(SameFloat(expected, inPlace[static_cast<std::size_t>(k)])) << "in place n=" << n;
        }
        // Only n outputs are written; the value after them keeps -9.
        EXPECT_TRUE(SameFloat(-9.0f, dst[static_cast<std::size_t>(n)])) << "n=" << n;
    }
}

// ---- Reductions ----

TEST(PortableReductions, DoubleAccumulatorKeepsCancellation) {
    const float a[3] = {1e8f, 1.0f, -1e8f};
    const float b[3] = {1.0f, 1.0f, 1.0f};
    // Stride 0 on b broadcasts b[0] = 1, so the strided sum matches the dense one.
    EXPECT_EQ(portable::vecDot(a, b, 3), 1.0);
    EXPECT_EQ(portable::vecDotStrided(a, 1, b, 0, 3), 1.0);
    // Accumulated in float the 1 would be lost.
    float f = 0.0f;
    for (int i = 0; i < 3; ++i) {
        f += a[i] * b[i];
    }
    EXPECT_EQ(f, 0.0f);
}

TEST(PortableReductions, ZeroCountReadsNothing) {
    // With n = 0 null pointers are accepted and the result is 0.0, so no element is read.
    EXPECT_EQ(portable::vecDot(nullptr, nullptr, 0), 0.0);
    EXPECT_EQ(portable::vecDotStrided(nullptr, 3, nullptr, -1, 0), 0.0);
    EXPECT_EQ(portable::vecSquaredDistance(nullptr, nullptr, 0), 0.0);
    EXPECT_EQ(portable::vecSquaredDistanceStrided(nullptr, 1, nullptr, 1, 0), 0.0);
    EXPECT_EQ(portable::vecEnergy(nullptr, 0), 0.0);
}

// Exact equality requires the kernels to add double products one by one in element order. With
// both strides -1 the strided dot starts from the last element, so it must match the backward sum.
TEST(PortableReductions, SequentialDoubleSumsInElementOrder) {
    std::mt19937 rng(3);
    for (int n = 1; n <= 37; ++n) {
        const std::vector<float> a = RandomFloats(rng, n, -1e4f, 1e4f);
        const std::vector<float> b = RandomFloats(rng, n, -1e-2f, 1e-2f);
        double dot = 0.0;
        double dist = 0.0;
        double energy = 0.0;
        double dotBackward = 0.0;
        for (int i = 0; i < n; ++i) {
            dot += static_cast<double>(a[i]) * b[i];
            const double d = static_cast<double>(a[i]) - b[i];
            dist += d * d;
            energy += static_cast<double>(a[i]) * a[i];
            dotBackward += static_cast<double>(a[n - 1 - i]) * b[n - 1 - i];
        }
        EXPECT_EQ(dot, portable::vecDot(a.data(), b.data(), n)) << n;
        EXPECT_EQ(dist, portable::vecSquaredDistance(a.data(), b.data(), n)) << n;
        EXPECT_EQ(energy, portable::vecEnergy(a.data(), n)) << n;
        EXPECT_EQ(dotBackward, portable::vecDotStrided(a.data() + n - 1, -1, b.data() + n - 1, -1, n)) << n;
        EXPECT_EQ(dist, portable::vecSquaredDistanceStrided(a.data(), 1, b.data(), 1, n)) << n;
    }
}

TEST(PortableReductions, SquaredDistanceFormsTheDifferenceInDouble) {
    // 1 and 1 + 2^-23 differ by one float ulp; the square of that difference is 2^-46.
    std::vector<float> a(16, 1.0f);
    std::vector<float> b(16, 1.0f);
    b[13] = FloatFromBits(FloatBits(1.0f) + 1);
    // Only element 13 differs, so every other term adds 0 and the total is exactly 2^-46.
    EXPECT_EQ(portable::vecSquaredDistance(a.data(), b.data(), 16), std::ldexp(1.0, -46));
}

// ---- Copies and fills ----

TEST(PortableCopy, OverlappingForwardCopyShiftsDown) {
    std::vector<float> buf(104);
    for (std::size_t i = 0; i < buf.size(); ++i) {
        buf[i] = static_cast<float>(i);
    }
    // The destination sits four floats below the source. Each element must end up with the
    // original value four places on, as a front-to-back copy gives.
    portable::vecCopy(buf.data() + 4, buf.data(), 100);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(buf[static_cast<std::size_t>(i)], static_cast<float>(i + 4)) << i;
    }
    // Destination one word before the source, the tightest overlap.
    std::vector<float> tight = {0, 1, 2, 3, 4, 5};
    // At the tightest overlap the first five words take the next word's value, and the last word
    // keeps 5.
    portable::vecCopy(tight.data() + 1, tight.data(), 5);
    ExpectSameFloats({1, 2, 3, 4, 5, 5}, tight, "dst = src - 1");
    // Same region: nothing changes.
    portable::vecCopy(tight.data(), tight.data(), 6);
    ExpectSameFloats({1, 2, 3, 4, 5, 5}, tight, "dst = src");
}

TEST(PortableCopy, DenseCopyKeepsEveryBitPattern) {
    // Checked as bits, so a copy that changed a NaN payload, quieted a signalling NaN or dropped
    // the sign of -0 would fail.
    const std::vector<std::uint32_t> patterns = {0x7FA00001u, 0xFFC00000u, 0x80000000u, 0x00000001u,
                                                 0x7F800000u, 0x3F800000u, 0xFFFFFFFFu};
    std::vector<float> src;
    for (std::uint32_t p : patterns) {
        src.push_back(FloatFromBits(p));
    }
    std::vector<float> dst(src.size(), 0.0f);
    portable::vecCopy(src.data(), dst.data(), static_cast<int>(src.size()));
    for (std::size_t i = 0; i < src.size(); ++i) {
        EXPECT_EQ(patterns[i], FloatBits(dst[i])) << i;
    }
}

TEST(PortableCopy, FillStoresThePatternDenseAndStrided) {
    std::vector<float> dst(6, 0.0f);
    portable::vecFill(0x3F800000u, dst.data(), 5);  // the bits of 1.0
    ExpectSameFloats({1, 1, 1, 1, 1, 0}, dst, "vecFill");
    portable::vecFill(0x7FA00001u, dst.data(), 1);  // any pattern, signalling NaN included
    EXPECT_EQ(FloatBits(dst[0]), 0x7FA00001u);
    // Starting at dst[5] with stride -2, three stores reach dst[5], dst[3] and dst[1]. dst[2]
    // keeps the 1 from the earlier fill.
    portable::vecFillStrided(0x40000000u, dst.data() + 5, -2, 3);  // the bits of 2.0
    EXPECT_TRUE(SameFloat(2.0f, dst[5]));
    EXPECT_TRUE(SameFloat(2.0f, dst[3]));
    EXPECT_TRUE(SameFloat(2.0f, dst[1]));
    EXPECT_TRUE(SameFloat(1.0f, dst[2]));
    // Stride 0 stores four times into dst[2] and touches nothing else.
    portable::vecFillStrided(0u, dst.data() + 2, 0, 4);
    EXPECT_TRUE(SameFloat(0.0f, dst[2]));
    EXPECT_TRUE(SameFloat(2.0f, dst[3]));
}

// ---- Every float kernel with n = 0 leaves its output untouched ----

TEST(PortableFloatZeroCount, NothingIsWritten) {
    const float in[4] = {1, 2, 3, 4};
    // Each call writes, if it writes at all, through o with a count of zero; the loop gives every
    // call a fresh buffer of -123.
    std::vector<std::function<void(float*)>> calls = {
        [&](float* o) { portable::vecAdd(in, in, o, 0); },
        [&](float* o) { portable::vecAddStrided(in, 1, in, 1, o, 1, 0); },
        [&](float* o) { portable::vecSub(in, in, o, 0); },
        [&](float* o) { portable::vecSubStrided(in, 1, in, 1, o, 1, 0); },
        [&](float* o) { portable::vecMul(in, in, o, 0); },
        [&](float* o) { portable::vecMulStrided(in, 1, in, 1, o, 1, 0); },
        [&](float* o) { portable::vecDiv(in, in, o, 0); },
        [&](float* o) { portable::vecDivStrided(in, 1, in, 1, o, 1, 0); },
        [&](float* o) { portable::vecCopy(in, o, 0); },
        [&](float* o) { portable::vecCopyStrided(in, 1, o, 1, 0); },
        [&](float* o) { portable::vecScale(2, in, o, 0); },
        [&](float* o) { portable::vecScaleStrided(2, in, 1, o, 1, 0); },
        [&](float* o) { portable::vecFill(0u, o, 0); },
        [&](float* o) { portable::vecFillStrided(0u, o, 1, 0); },
        [&](float* o) { portable::vecComplexPower(in, o, 0); },
        [&](float* o) { portable::vecScaleInPlace(2, o, 0); },
        [&](float* o) { portable::vecMin(in, in, o, 0); },
        [&](float* o) { portable::vecMinStrided(in, 1, in, 1, o, 1, 0); },
        [&](float* o) { portable::vecMax(in, in, o, 0); },
        [&](float* o) { portable::vecMaxStrided(in, 1, in, 1, o, 1, 0); },
        [&](float* o) { portable::vecAbs(in, o, 0); },
        [&](float* o) { portable::vecAbsStrided(in, 1, o, 1, 0); },
        [&](float* o) { portable::vecClip(0, 1, in, o, 0); },
        [&](float* o) { portable::vecClipStrided(0, 1, in, 1, o, 1, 0); },
        [&](float* o) { portable::vecSign(in, o, 0); },
        [&](float* o) { portable::vecSignStrided(in, 1, o, 1, 0); },
        [&](float* o) { portable::vecFloor(in, o, 0); },
        [&](float* o) { portable::vecFloorStrided(in, 1, o, 1, 0); },
        [&](float* o) { portable::vecCeil(in, o, 0); },
        [&](float* o) { portable::vecCeilStrided(in, 1, o, 1, 0); },
        [&](float* o) { portable::vecRound(in, o, 0); },
        [&](float* o) { portable::vecRoundStrided(in, 1, o, 1, 0); },
        [&](float* o) { portable::vecTrunc(in, o, 0); },
        [&](float* o) { portable::vecTruncStrided(in, 1, o, 1, 0); },
        [&](float* o) { portable::vecRoundSaturate16(in, o, 0); },
        [&](float* o) { portable::vecSin(in, o, 0); },
        [&](float* o) { portable::vecSinStrided(in, 1, o, 1, 0); },
        [&](float* o) { portable::vecCos(in, o, 0); },
        [&](float* o) { portable::vecCosStrided(in, 1, o, 1, 0); },
        [&](float* o) { portable::vecExp(in, o, 0); },
        [&](float* o) { portable::vecExpStrided(in, 1, o, 1, 0); },
        [&](float* o) { portable::vecPow(2, in, o, 0); },
        [&](float* o) { portable::vecPowStrided(2, in, 1, o, 1, 0); },
        [&](float* o) { portable::vecLn(in, o, 0); },
        [&](float* o) { portable::vecLnStrided(in, 1, o, 1, 0); },
        [&](float* o) { portable::vecLog2(in, o, 0); },
        [&](float* o) { portable::vecLog2Strided(in, 1, o, 1, 0); },
        [&](float* o) { portable::vecLog10(in, o, 0); },
        [&](float* o) { portable::vecLog10Strided(in, 1, o, 1, 0); },
        [&](float* o) { portable::vecScaledLog(1, 1, in, o, 0); },
        [&](float* o) { portable::vecScaledLogStrided(1, 1, in, 1, o, 1, 0); },
        [&](float* o) { portable::vecSqrt(in, o, 0); },
        [&](float* o) { portable::vecSqrtStrided(in, 1, o, 1, 0); },
    };
    for (std::size_t k = 0; k < calls.size(); ++k) {
        std::vector<float> out(4, -123.0f);
        calls[k](out.data());
        ExpectSameFloats({-123.0f, -123.0f, -123.0f, -123.0f}, out, "call " + std::to_string(k));
    }
}

// ---- Dense calls against the double-precision definition ----
//
// A dense call with its arrays the same or apart runs in single precision by blocks of four; the
// stride-1 strided form runs the pair loop in double precision and is the definition.  Values cover
// every binade from subnormals to overflow, both zeros, infinities, NaN and negative arguments of the
// square root.

std::vector<float> WideRangeFloats(std::mt19937& rng, int n) {
    // About one value in ten is a special, picked by its position i modulo 14. The rest are random
    // 32-bit patterns, which include NaNs, infinities and subnormals.
    static const float kSpecial[] = {0.0f,           -0.0f,         kInf,           -kInf, kNaN,  1e-45f, -1e-45f,
                                     1.1754942e-38f, 3.4028235e38f, -3.4028235e38f, 1.0f,  -1.0f, 0.5f,   3.0f};
    std::uniform_int_distribution<std::uint32_t> any(0u, 0xFFFFFFFFu);
    std::uniform_int_distribution<int> pick(0, 9);
    std::vector<float> v(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (pick(rng) == 0) {
            v[i] = kSpecial[i % (sizeof kSpecial / sizeof kSpecial[0])];
        } else {
            v[i] = FloatFromBits(any(rng));
        }
    }
    return v;
}

struct DenseBinaryCase {
    const char* name;
    void (*dense)(const float*, const float*, float*, int);
    void (*strided)(const float*, int, const float*, int, float*, int, int);
};

struct DenseUnaryCase {
    const char* name;
    std::function<void(const float*, float*, int)> dense;
    std::function<void(const float*, int, float*, int, int)> strided;
};

// The stride-1 strided result is the definition, and the dense form must match it with separate
// arrays and with the output on a or on b. Counts straddle multiples of four and include long
// arrays.
TEST(PortableDensePaths, BinaryEqualsTheDoublePrecisionLoopApartAndInPlace) {
    const DenseBinaryCase cases[] = {
        {"vecAdd", portable::vecAdd, portable::vecAddStrided},
        {"vecSub", portable::vecSub, portable::vecSubStrided},
        {"vecMul", portable::vecMul, portable::vecMulStrided},
        {"vecDiv", portable::vecDiv, portable::vecDivStrided},
    };
    std::mt19937 rng(2024);
    for (const DenseBinaryCase& c : cases) {
        for (int n : {1, 2, 3, 4, 5, 7, 8, 9, 16, 31, 257, 514}) {
            const std::vector<float> a = WideRangeFloats(rng, n);
            const std::vector<float> b = WideRangeFloats(rng, n);
            std::vector<float> want(static_cast<std::size_t>(n));
            c.strided(a.data(), 1, b.data(), 1, want.data(), 1, n);
            std::vector<float> got(static_cast<std::size_t>(n));
            c.dense(a.data(), b.data(), got.data(), n);
            ExpectSameFloats(want, got, std::string(c.name) + " apart n=" + std::to_string(n));
            std::vector<float> onA = a;
            c.dense(onA.data(), b.data(), onA.data(), n);
            ExpectSameFloats(want, onA, std::string(c.name) + " out=a n=" + std::to_string(n));
            std::vector<float> onB = b;
            c.dense(a.data(), onB.data(), onB.data(), n);
            ExpectSameFloats(want, onB, std::string(c.name) + " out=b n=" + std::to_string(n));
        }
    }
}

TEST(PortableDensePaths, UnaryEqualsTheDoublePrecisionLoopApartAndInPlace) {
    const DenseUnaryCase cases[] = {
        {"vecSqrt", portable::vecSqrt, portable::vecSqrtStrided},
        {"vecScale 0.7", [](const float* s, float* d, int n) { portable::vecScale(0.7f, s, d, n); },
         [](const float* s, int ss, float* d, int ds, int n) { portable::vecScaleStrided(0.7f, s, ss, d, ds, n); }},
        {"vecScale 3e30", [](const float* s, float* d, int n) { portable::vecScale(3e30f, s, d, n); },
         [](const float* s, int ss, float* d, int ds, int n) { portable::vecScaleStrided(3e30f, s, ss, d, ds, n); }},
    };
    std::mt19937 rng(77);
    for (const DenseUnaryCase& c : cases) {
        for (int n : {1, 2, 3, 4, 5, 7, 8, 9, 16, 31, 257, 514}) {
            const std::vector<float> x = WideRangeFloats(rng, n);
            std::vector<float> want(static_cast<std::size_t>(n));
            c.strided(x.data(), 1, want.data(), 1, n);
            std::vector<float> got(static_cast<std::size_t>(n));
            c.dense(x.data(), got.data(), n);
            ExpectSameFloats(want, got, std::string(c.name) + " apart n=" + std::to_string(n));
            std::vector<float> in = x;
            c.dense(in.data(), in.data(), n);
            ExpectSameFloats(want, in, std::string(c.name) + " in place n=" + std::to_string(n));
        }
    }
}

// Arrays that overlap without being the same keep the pair loop's element order, so the dense form
// and the stride-1 strided form still agree element for element.
TEST(PortableDensePaths, PartlyOverlappingArraysKeepThePairLoop) {
    for (int shift : {-3, -1, 1, 2, 5}) {
        for (int n : {4, 9, 16}) {
            std::vector<float> base(40);
            for (std::size_t i = 0; i < base.size(); ++i) base[i] = 1.0f + 0.25f * static_cast<float>(i);
            std::vector<float> viaDense = base, viaStrided = base;
            // With a positive shift, the output overwrites a elements that have not been read yet.
            // For shift 1, a[1] already holds a[0] + b[0] when element 1 is read, so both forms
            // must feed results forward the same way.
            portable::vecAdd(viaDense.data() + 10, viaDense.data() + 20, viaDense.data() + 10 + shift, n);
            portable::vecAddStrided(viaStrided.data() + 10, 1, viaStrided.data() + 20, 1,
                                    viaStrided.data() + 10 + shift, 1, n);
            ExpectSameFloats(viaStrided, viaDense, "vecAdd shift " + std::to_string(shift));
            viaDense = base;
            viaStrided = base;
            portable::vecSqrt(viaDense.data() + 10, viaDense.data() + 10 + shift, n);
            // The same overlap on a unary kernel, where output and input are the same array
            // shifted.
            portable::vecSqrtStrided(viaStrided.data() + 10, 1, viaStrided.data() + 10 + shift, 1, n);
            ExpectSameFloats(viaStrided, viaDense, "vecSqrt shift " + std::to_string(shift));
        }
    }
}

}  // namespace
