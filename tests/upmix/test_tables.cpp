// Pan gain tables, pan quantisation, centre gains, gain curves, window and weight tables and the random
// table, against values worked out independently of the code.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels/vector_kernels.h"
#include "tests/support/float_bits.h"
#include "upmix/upmix_data.h"

using kvtest::FloatBits;

namespace {

class UpmixTables : public ::testing::Test {
protected:
    // Each test starts from a reset kernel dispatch table, so a kernel installed by an earlier
    // test cannot change the results of a later one.
    void SetUp() override { resetKernelDispatchTable(); }
};

TEST_F(UpmixTables, PanToIndex) {
    struct Case {
        float p;
        int index;
    };
    // The cases pin the clamping. Anything at or beyond either end lands on 0 or 599. NaN lands on
    // 0 and positive infinity on 599. Pan 0 falls in entry 299, the last entry of the left half.
    const Case cases[] = {
        {-1.0f, 0},
        {0.0f, 299},
        {1.0f, 599},
        {2.0f, 599},
        {-2.0f, 0},
        {-0.5f, 149},
        {0.5f, 449},
        {-0.999f, 0},
        {0.9999f, 599},
        {1e30f, 599},
        {-1e30f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 599},
    };
    for (const Case& c : cases) EXPECT_EQ(panToIndex(c.p), c.index) << "p = " << c.p;
    // The table has 600 entries, 300 per side; the mirror test below relies on this when it pairs
    // entry j with entry 599 - j.
    EXPECT_EQ(panTableSize(), 600);
}

TEST_F(UpmixTables, PanGainEntries) {
    std::vector<float> left(600), right(600), centre(600);
    buildPanGainTables(left.data(), right.data(), centre.data());
    struct Case {
        int j;
        float l, r, c;
        float tol;
    };
    // Each left-side entry is paired with its mirror (0 with 599, 150 with 449, 299 with 300). In
    // each pair, left and right swap and centre stays the same. The looser 1e-3 tolerance applies
    // only to the mid-side pair.
    const Case cases[] = {
        {0, 0.99869f, 0.0f, 0.00219f, 2e-5f},   {150, 0.482f, 0.0f, 0.59399f, 1e-3f},
        {299, 0.00107f, 0.0f, 0.70711f, 2e-5f}, {599, 0.0f, 0.99869f, 0.00219f, 2e-5f},
        {449, 0.0f, 0.482f, 0.59399f, 1e-3f},   {300, 0.0f, 0.00107f, 0.70711f, 2e-5f},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(left[c.j], c.l, c.tol) << "entry " << c.j;
        EXPECT_NEAR(right[c.j], c.r, c.tol) << "entry " << c.j;
        EXPECT_NEAR(centre[c.j], c.c, c.tol) << "entry " << c.j;
    }
}

TEST_F(UpmixTables, PanGainMirrorAndPower) {
    std::vector<float> left(600), right(600), centre(600);
    buildPanGainTables(left.data(), right.data(), centre.data());
    for (int j = 0; j < 600; ++j) {
        EXPECT_NEAR(left[j], right[599 - j], 2e-6f) << j;
        EXPECT_NEAR(centre[j], centre[599 - j], 2e-6f) << j;
        // Left half: only L and C; right half: only R and C.
        if (j < 300) {
            EXPECT_EQ(right[j], 0.0f) << j;
        } else {
            EXPECT_EQ(left[j], 0.0f) << j;
        }
        // The sine-law pair has unit power before the division by sin a + cos a.
        const double p = (j + 0.5) / 300.0 - 1.0;
        const double a = (p + 1.0) * 0.7853981633974483;
        const double b = std::sin(a) + std::cos(a);
        const double pw =
            (left[j] * b) * (left[j] * b) + (right[j] * b) * (right[j] * b) + (centre[j] * b) * (centre[j] * b);
        EXPECT_NEAR(pw, 1.0, 1e-4) << j;
    }
}

TEST_F(UpmixTables, CentreGains) {
    float c = 0, s1 = 0, s2 = 0;
    // At 0 dB the whole centre stays in C and nothing spills to the sides.
    centreGainsFromDb(0.0f, &c, &s1, &s2);
    EXPECT_EQ(c, 1.0f);
    EXPECT_EQ(s1, 0.0f);
    EXPECT_EQ(s2, 0.0f);

    float dc = 0, ds1 = 0, ds2 = 0;
    // The default is the 0.6 dB setting: c = 10^(-0.6/20) ≈ 0.93325 and each side is sqrt((1 -
    // c²)/2) ≈ 0.25400, which the call below confirms.
    centreGainsDefault(&dc, &ds1, &ds2);
    EXPECT_NEAR(dc, 0.93325f, 1e-5f);
    EXPECT_NEAR(ds1, 0.25400f, 1e-5f);
    EXPECT_EQ(ds1, ds2);
    centreGainsFromDb(0.6f, &c, &s1, &s2);
    EXPECT_NEAR(c, dc, 1e-6f);
    EXPECT_NEAR(s1, ds1, 1e-5f);
    EXPECT_EQ(s1, s2);

    // The sign of the decibel value is ignored and c is 10^(-|x|/20). c² plus both sides squared
    // stays 1, so the spill keeps the centre's power.
    const float xs[] = {-3.0f, 3.0f, 1.5f, 4.2f};
    for (float x : xs) {
        centreGainsFromDb(x, &c, &s1, &s2);
        float nc = 0, n1 = 0, n2 = 0;
        centreGainsFromDb(-x, &nc, &n1, &n2);
        EXPECT_EQ(c, nc);
        EXPECT_EQ(s1, n1);
        EXPECT_NEAR(c, std::pow(10.0, -std::fabs(x) / 20.0), 1e-6);
        EXPECT_NEAR(static_cast<double>(c) * c + 2.0 * s1 * s1, 1.0, 1e-6);
    }
}

TEST_F(UpmixTables, GateAndAmbienceCurves) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The gate holds 0.9 below 0.75, falls as 4.275 - 4.5x to 0 at 0.95 (0.8 gives 0.675), and is
    // 0 above that. Ambience holds 1 below 0.5 and falls as 3.5 - 5x to 0 at 0.7 (0.6 gives 0.5).
    // NaN fails every comparison and takes the low-side values, 0.9 and 1.
    const float in[] = {0.0f, 0.5f, 0.6f, 0.7f, 0.75f, 0.8f, 0.85f, 0.95f, 0.96f, 1.0f, nan};
    const float gate[] = {0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.675f, 0.45f, 0.0f, 0.0f, 0.0f, 0.9f};
    const float amb[] = {1.0f, 1.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    const int n = static_cast<int>(sizeof in / sizeof in[0]);
    std::vector<float> g(n), a(n);
    gateCurve(in, g.data(), n);
    ambienceCurve(in, a.data(), n);
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(g[i], gate[i], 1e-6f) << "x = " << in[i];
        EXPECT_NEAR(a[i], amb[i], 1e-6f) << "x = " << in[i];
    }
}

TEST_F(UpmixTables, HalfbandWeights) {
    std::vector<float> w(257);
    halfbandWeights(w.data(), 257);
    // Independent reference: the DTFT of the 41 taps, evaluated directly.
    const double taps[21] = {-0.0,   -0.0001, 0.0,     0.0006,  -0.0001, -0.0017, 0.0002,
                             0.004,  -0.0003, -0.0083, 0.0005,  0.0156,  -0.0007, -0.028,
                             0.0009, 0.0499,  -0.0011, -0.0973, 0.0012,  0.3153,  0.4988};
    for (int k = 0; k < 257; ++k) {
        double re = 0, im = 0;
        for (int i = 0; i < 41; ++i) {
            // The 41 taps are symmetric, so only 21 are listed; tap i reads the same value as tap
            // 40 - i.
            const double t = taps[i <= 20 ? i : 40 - i];
            // Bin k sits at k/512 of the sampling rate, so the 257 bins run from 0 up to half the
            // sampling rate.
            const double ang = -2.0 * M_PI * k * i / 512.0;
            re += t * std::cos(ang);
            im += t * std::sin(ang);
        }
        EXPECT_NEAR(w[k], std::hypot(re, im), 2e-6) << "bin " << k;
    }
    // These checks cover the passband up to bin 96, about half gain at bin 128 (a quarter of the
    // sampling rate), and the stopband from bin 154.
    for (int k = 0; k <= 96; ++k) EXPECT_NEAR(w[k], 1.0f, 0.01f) << k;
    EXPECT_NEAR(w[128], 0.49f, 0.01f);
    for (int k = 154; k < 257; ++k) EXPECT_LT(w[k], 0.01f) << k;
}

TEST_F(UpmixTables, RandomTable) {
    std::vector<float> r(1000);
    buildRandomTable(r.data(), 1000);
    const float base[] = {0.001251f, 0.563585f, 0.193304f};
    // The first three entries are the listed base values mapped by 6u - 2 onto [-2, 4]. Values
    // spread evenly over that range have mean 1, which the loop below checks within 0.1.
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(r[i], 6.0f * base[i] - 2.0f) << i;
    double mean = 0;
    for (float v : r) {
        EXPECT_GE(v, -2.0f);
        EXPECT_LE(v, 4.0f);
        mean += v;
    }
    EXPECT_NEAR(mean / 1000.0, 1.0, 0.1);
    // At most 1000 values are written.
    std::vector<float> big(1010, 77.0f);
    buildRandomTable(big.data(), 1010);
    EXPECT_EQ(big[1000], 77.0f);
    // The last written value matches the 1000-entry table, so a longer buffer does not change the
    // sequence.
    EXPECT_EQ(big[999], r[999]);
}

TEST_F(UpmixTables, AttackAndShapingCurves) {
    float a[16];
    attackCurve(a);
    // a[i] is (i/15)², rising from exactly 0 to exactly 1 over the 16 entries.
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(a[i], i * i / 225.0, 5e-5) << i;
    EXPECT_EQ(a[0], 0.0f);
    EXPECT_EQ(a[15], 1.0f);

    std::vector<float> ones(257, 1.0f), s1(257), s2(257);
    // With all-ones input the two curves are complements, s1 = 1 - s2. s2 rises from below 0.1 at
    // bin 0, through 0.5 at bin 14, to 1 at bin 256, and never falls.
    shapingCurves(s1.data(), s2.data(), ones.data(), 257);
    EXPECT_LT(s2[0], 0.1f);
    EXPECT_NEAR(s2[14], 0.5f, 1e-6f);
    EXPECT_NEAR(s2[256], 1.0f, 1e-6f);
    for (int k = 0; k < 257; ++k) {
        EXPECT_NEAR(s1[k] + s2[k], 1.0f, 1e-6f) << k;
        if (k > 0) {
            EXPECT_GE(s2[k], s2[k - 1]) << k;
        }
    }
}

TEST_F(UpmixTables, TukeyWindow) {
    std::vector<float> w(1024);
    // With fraction 0.1 over 1024 points the taper spans 0.1 × 1023 = 102.3 samples, half of it
    // (51.15) rising at the start. So entries 1 to 51 rise, entry 52 is the first flat one, and
    // the falling half begins after 1023 - 51.15, at entry 972.
    tukeyWindow(w.data(), 1024, 0.1f);
    EXPECT_NEAR(w[0], 0.0f, 1e-7f);
    // Rising taper over the first 52 entries, flat from there to the last 52.
    for (int i = 1; i < 52; ++i) {
        EXPECT_GT(w[i], w[i - 1]) << i;
        // At i = 51 the angle is 2π·51/102.3 ≈ 0.997π, so the last rising entry is just under 1.
        EXPECT_NEAR(w[i], 0.5 * (1.0 - std::cos(2.0 * M_PI * i / (0.1 * 1023.0))), 1e-5) << i;
    }
    for (int i = 52; i < 972; ++i) EXPECT_EQ(w[i], 1.0f) << i;
    // The falling taper is never read (the limiter uses the first 768 entries); it stays within [0, 1].
    for (int i = 972; i < 1024; ++i) {
        EXPECT_GE(w[i], 0.0f) << i;
        EXPECT_LE(w[i], 1.0f) << i;
    }
}

TEST_F(UpmixTables, MonoDetect) {
    std::vector<float> l(512), r(512), scratch(512);
    for (int i = 0; i < 512; ++i) l[i] = r[i] = std::sin(0.1f * i);
    float state = 0.0f;
    // Identical channels give zero difference, which keeps state at 0 and the measure at its
    // maximum, 1.
    EXPECT_EQ(monoDetect(l.data(), r.data(), 512, scratch.data(), &state), 1.0f);
    EXPECT_EQ(state, 0.0f);
    // Mean absolute difference 0.2: the state climbs towards 0.2 and the measure drops to 0.
    for (int i = 0; i < 512; ++i) r[i] = l[i] + (i % 2 ? 0.2f : -0.2f);
    // One call moves state from 0 to 0.05 × 0.2 = 0.01, so the measure is 1 - 50 × 0.01 = 0.5.
    const float m1 = monoDetect(l.data(), r.data(), 512, scratch.data(), &state);
    EXPECT_NEAR(state, 0.01f, 1e-6f);
    EXPECT_NEAR(m1, 0.5f, 1e-4f);
    float m = 1.0f;
    // After k calls the state is 0.2(1 - 0.95^k): 0.0195 after two and 0.0285 after three, past
    // the 0.02 threshold. The measure is therefore 0 long before the eleventh call.
    for (int k = 0; k < 10; ++k) m = monoDetect(l.data(), r.data(), 512, scratch.data(), &state);
    EXPECT_EQ(m, 0.0f);
}

// Floats with exponent fields spread evenly from low to low + span, random mantissas and signs, every
// seventh one zero.
std::vector<float> SpreadFloats(int n, int low, int span, std::uint32_t seed) {
    std::vector<float> v(static_cast<std::size_t>(n));
    std::uint32_t s = seed;
    for (int i = 0; i < n; ++i) {
        // This linear congruential step wraps modulo 2^32 through unsigned arithmetic, so a given
        // seed always yields the same floats.
        s = s * 1664525u + 1013904223u;
        // Stepping by 7919 modulo span + 1 scatters the exponent fields over the range rather than
        // ascending through them; with span 0 every value takes the field low.
        const int field = span > 0 ? low + (i * 7919) % (span + 1) : low;
        // The top 23 bits of s fill the mantissa exactly and leave the field in bits 23 to 30;
        // field 0 gives subnormals.
        std::uint32_t bits = (static_cast<std::uint32_t>(field) << 23) | (s >> 9);
        // Bit 8 of s, which is not among the mantissa bits, picks the sign.
        if (s & 0x100u) bits |= 0x80000000u;
        if (i % 7 == 3) bits = 0;
        std::memcpy(&v[static_cast<std::size_t>(i)], &bits, sizeof bits);
    }
    // The extremes are present whatever the stepping.
    if (n > 1 && span > 0) {
        // The largest and smallest fields with a zero mantissa go to positions 0 and 1; with low 0
        // the bottom value is +0.
        std::uint32_t top = static_cast<std::uint32_t>(low + span) << 23, bottom = static_cast<std::uint32_t>(low)
                                                                                   << 23;
        std::memcpy(&v[0], &top, 4);
        std::memcpy(&v[1], &bottom, 4);
    }
    return v;
}

// The measure written as the plain sequential sum in extended precision.
float ReferenceMono(const float* l, const float* r, int n, float* state) {
    // The differences are summed in index order in long double and rounded to float only once;
    // monoDetect must reproduce exactly this rounding.
    long double sum = 0.0L;
    for (int i = 0; i < n; ++i) sum += std::fabs(l[i] - r[i]);
    const float total = static_cast<float>(sum);
    *state = 0.95f * *state + 0.05f * total / static_cast<float>(n);
    return *state < 0.02f ? 1.0f - 50.0f * *state : 0.0f;
}

// Spans on both sides of the one up to which the sum is exact in double precision (20 for 512
// terms), subnormals, zeros, an infinity and a NaN: the measure and its state are bit for bit those
// of the sequential sum.
TEST_F(UpmixTables, MonoDetectEqualsTheSequentialSumBitForBit) {
    struct Case {
        int low;
        int span;
    };
    // Each case is an exponent field range for l. r uses half the span and a different seed, so
    // the differences mix magnitudes. The lengths 257 and 5 are not multiples of four.
    const Case cases[] = {{100, 0}, {110, 10}, {100, 20}, {100, 21}, {90, 25}, {60, 60}, {0, 18}, {0, 40}, {1, 20}};
    for (const Case& c : cases) {
        for (int n : {512, 257, 5}) {
            const std::vector<float> l = SpreadFloats(n, c.low, c.span, 99u + static_cast<std::uint32_t>(n));
            const std::vector<float> r = SpreadFloats(n, c.low, c.span / 2, 7u);
            std::vector<float> scratch(static_cast<std::size_t>(n));
            // Both states start from a nonzero value below 0.02, and the three rounds check that
            // the carried state also stays identical.
            float state = 0.013f, refState = 0.013f;
            for (int round = 0; round < 3; ++round) {
                const float got = monoDetect(l.data(), r.data(), n, scratch.data(), &state);
                const float want = ReferenceMono(l.data(), r.data(), n, &refState);
                // ASSERT stops at the first mismatch and reports the exponent range and the
                // length.
                ASSERT_EQ(FloatBits(got), FloatBits(want)) << c.low << "+" << c.span << " n " << n;
                ASSERT_EQ(FloatBits(state), FloatBits(refState)) << c.low << "+" << c.span << " n " << n;
            }
        }
    }
    // 1 + 2^-24 + 2^-55 lies just above a float midpoint; a double sum loses the last term and would
    // round to even, 1.0, where the extended sum rounds up.
    {
        std::vector<float> a = {1.0f, std::ldexp(1.0f, -24), std::ldexp(1.0f, -55), 0.0f, 0.0f};
        std::vector<float> b(5, 0.0f), tmp(5);
        float state = 0.0f, refState = 0.0f;
        // b is all zero, so the differences are the values of a and state becomes 0.05 × total /
        // 5.
        monoDetect(a.data(), b.data(), 5, tmp.data(), &state);
        ReferenceMono(a.data(), b.data(), 5, &refState);
        EXPECT_EQ(FloatBits(state), FloatBits(refState));
        // The exact sum, rounded once to float, is 1 + 2^-23, so the correct result is the
        // rounded-up value.
        long double exact = 1.0L + std::ldexp(1.0L, -24) + std::ldexp(1.0L, -55);
        EXPECT_EQ(FloatBits(static_cast<float>(exact)), FloatBits(1.0f + std::ldexp(1.0f, -23)));
    }
    std::vector<float> l = SpreadFloats(512, 110, 10, 5u), r(512, 0.0f), scratch(512);
    for (float special : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        // One infinite or NaN difference at element 300 makes the sum infinite or NaN. Either way
        // the measure is 0, because the comparison with 0.02 fails.
        l[300] = special;
        float state = 0.0f, refState = 0.0f;
        const float got = monoDetect(l.data(), r.data(), 512, scratch.data(), &state);
        const float want = ReferenceMono(l.data(), r.data(), 512, &refState);
        EXPECT_EQ(FloatBits(got), FloatBits(want));
        // Two NaN states may differ in their payload bits, so any pair of NaNs counts as equal.
        EXPECT_TRUE(FloatBits(state) == FloatBits(refState) || (std::isnan(state) && std::isnan(refState)));
    }
}

// The four-at-a-time indices equal panToIndex for ordinary pans, both table ends and their
// neighbours, NaN, infinities and values far beyond the int range, at every position in a block.
TEST_F(UpmixTables, PanIndicesEqualPanToIndex) {
    // The list covers the table ends, the entry centres ±0.99833333, and values half an entry
    // (1/600) beyond each end. It also covers ±0.0, values past the int range (±3e9), infinities,
    // NaN and the subnormal 1e-40.
    std::vector<float> pans = {-1.0f,
                               1.0f,
                               0.0f,
                               -0.0f,
                               -1.0016666f,
                               -0.99833333f,
                               0.99833333f,
                               0.9999f,
                               1.0000001f,
                               1.0016666f,
                               1.5f,
                               -7.0f,
                               3e9f,
                               -3e9f,
                               1e30f,
                               std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(),
                               1e-40f};
    // The middle of every entry.
    for (int j = 0; j < 600; ++j) pans.push_back((static_cast<float>(j) + 0.5f) / 300.0f - 1.0f);
    // Points half an entry away from each middle, at j/300 - 1.
    for (int j = 0; j < 600; ++j) pans.push_back(static_cast<float>(j) / 300.0f - 1.0f);
    // Rotating the list by 0 to 3 places every value at each of the four positions of a four-wide
    // block. The 1219 values also leave a tail of three.
    for (int shift = 0; shift < 4; ++shift) {
        std::vector<float> in(pans.begin() + shift, pans.end());
        in.insert(in.end(), pans.begin(), pans.begin() + shift);
        // The output is prefilled with -5, which no index can equal, so any slot the function
        // skips fails the check.
        std::vector<int32_t> got(in.size(), -5);
        panToIndices(in.data(), got.data(), static_cast<int>(in.size()));
        for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(got[i], panToIndex(in[i])) << in[i];
    }
}

TEST_F(UpmixTables, ClampNotAbove) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    float a[] = {-1.0f, 0.0f, 1e-11f, 1e-10f, 2e-10f, nan, 5.0f};
    // Entries not greater than the limit, NaN included, take the value. 1e-10 equals the limit and
    // is replaced too, so only 2e-10 and 5 pass through.
    clampNotAbove(a, 1e-10f, 1e-10f, 7);
    const float ea[] = {1e-10f, 1e-10f, 1e-10f, 1e-10f, 2e-10f, 1e-10f, 5.0f};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(a[i], ea[i]) << i;
    float b[] = {-3.0f, -0.0f, 0.5f, nan};
    // -0.0 is not greater than 0, so it is replaced by +0; NaN becomes 0.
    clampNotAbove(b, 0.0f, 0.0f, 4);
    EXPECT_EQ(b[0], 0.0f);
    EXPECT_EQ(b[1], 0.0f);
    EXPECT_EQ(b[2], 0.5f);
    EXPECT_EQ(b[3], 0.0f);
}

TEST_F(UpmixTables, SplitAndJoinInPlace) {
    std::vector<float> packed(514), scratch(514);
    for (int i = 0; i < 514; ++i) packed[i] = static_cast<float>(i);
    std::vector<float> x = packed;
    // This runs in place, with the scratch buffer passed alongside. Packed pairs (real at 2k,
    // imaginary at 2k + 1) become all 257 real parts followed by all 257 imaginary parts.
    splitSpectrum(x.data(), x.data(), scratch.data(), 257);
    for (int k = 0; k < 257; ++k) {
        EXPECT_EQ(x[k], static_cast<float>(2 * k));
        EXPECT_EQ(x[257 + k], static_cast<float>(2 * k + 1));
    }
    joinSpectrum(x.data(), x.data(), scratch.data(), 257);
    // Joining restores the packed order exactly.
    EXPECT_EQ(x, packed);
}

}  // namespace
