#include "spatial/spatial_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "kernels/cpu_info.h"
#include "support_textbook_fft.h"
#include "tests/support/float_bits.h"
#include "tests/support/hash.h"

namespace {

TEST(SpatialFft, ForwardMatchesDirectDftAndInverseRestores) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
    for (int n : {4, 16, 256, 1024, 2048}) {
        SpatialRealFft fft;
        ASSERT_TRUE(fft.init(n));
        std::vector<float> x(static_cast<size_t>(n));
        for (auto& v : x) v = dist(rng);
        std::vector<float> re(static_cast<size_t>(n / 2 + 1)), im(re.size());
        fft.forward(x.data(), re.data(), im.data());
        double peak = 0.0;
        for (int k = 0; k <= n / 2; ++k) {
            double sr = 0.0, si = 0.0;
            for (int m = 0; m < n; ++m) {
                const double a = -2.0 * 3.14159265358979323846 * k * m / n;
                sr += x[static_cast<size_t>(m)] * std::cos(a);
                si += x[static_cast<size_t>(m)] * std::sin(a);
            }
            peak = std::max(
                peak, std::max(std::fabs(sr - re[static_cast<size_t>(k)]), std::fabs(si - im[static_cast<size_t>(k)])));
        }
        EXPECT_LT(peak, 1e-5 * 1000.0 * n) << n;
        std::vector<float> back(static_cast<size_t>(n));
        fft.inverse(re.data(), im.data(), back.data());
        for (int m = 0; m < n; ++m)
            EXPECT_NEAR(back[static_cast<size_t>(m)], x[static_cast<size_t>(m)], 0.02) << n << " " << m;
    }
}

// The chunks the encoder writes depend on every bit of its transforms (values near a quantiser step), so
// the transforms are pinned bit for bit on a fixed input: audio-like values, exact zeros of both signs,
// silence runs and full-scale steps.
TEST(SpatialFft, OutputBitsArePinned) {
    struct Case {
        int n;
        uint64_t hash;
    };
    const Case cases[] = {{4, 0x2f9039b567e2e749ull},    {8, 0xe0804fd0b436d3dbull},    {16, 0xd003ab562c33a4d9ull},
                          {64, 0x2d11b7adc3cbe5fdull},   {256, 0x664f127385d356abull},  {512, 0xc18d19bd74ff74c1ull},
                          {1024, 0xd27f9fe76e366013ull}, {2048, 0xf5c35d1d26a32c88ull}, {4096, 0xe4bd7640e50dcb56ull}};
    // Both the AVX passes (where the processor has them) and the SSE2 ones give these bits.
    for (const bool wide : {true, false})
        for (const Case& c : cases) {
            SpatialRealFft fft;
            ASSERT_TRUE(fft.init(c.n, wide));
            uint32_t state = 12345u + static_cast<uint32_t>(c.n);
            kvtest::Fnv1a64 hash;  // a change of any single output bit changes it
            for (int round = 0; round < 4; ++round) {
                std::vector<float> x(static_cast<size_t>(c.n));
                for (int m = 0; m < c.n; ++m) {
                    state = state * 1664525u + 1013904223u;
                    const float noise = static_cast<float>(static_cast<int32_t>(state >> 8) - (1 << 23)) / 256.0f;
                    float v = noise + 20000.0f * static_cast<float>(std::sin(0.05 * m * (round + 1)));
                    if (round == 1 && m % 7 == 0) v = (m % 14 == 0) ? 0.0f : -0.0f;
                    if (round == 2 && m < c.n / 2) v = 0.0f;
                    if (round == 3) v = (m / 3) % 2 ? 32767.0f : -32768.0f;
                    x[static_cast<size_t>(m)] = v;
                }
                std::vector<float> re(static_cast<size_t>(c.n / 2 + 1)), im(re.size()), back(x.size());
                fft.forward(x.data(), re.data(), im.data());
                hash.AddFloats(re);
                hash.AddFloats(im);
                fft.inverse(re.data(), im.data(), back.data());
                hash.AddFloats(back);
            }
            EXPECT_EQ(hash.Value(), c.hash)
                << "n = " << c.n << (wide ? " wide" : "") << ": 0x" << std::hex << hash.Value();
        }
}

// Every lane width the transform may run on (AVX where the processor has it, SSE2, single values for the
// sizes too small for either) against the textbook transform on random finite input, windowed and not,
// forward and inverse: equal bits, value for value.
TEST(SpatialFft, EqualsTheTextbookTransformBitForBit) {
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> sample(-32768.0f, 32767.0f);
    std::uniform_real_distribution<float> gain(0.0f, 1.0f);
    for (const bool wide : {true, false}) {
        for (int n = 4; n <= 4096; n *= 2) {
            SpatialRealFft fft;
            ASSERT_TRUE(fft.init(n, wide));
            TextbookRealFft textbook(n);
            const size_t bins = static_cast<size_t>(n / 2 + 1);
            for (int round = 0; round < 3; ++round) {
                std::vector<float> x(static_cast<size_t>(n)), w(x.size());
                for (int m = 0; m < n; ++m) {
                    x[static_cast<size_t>(m)] = round == 2 && m % 5 == 0 ? 0.0f : sample(rng);
                    w[static_cast<size_t>(m)] = gain(rng);
                }
                const float* window = round == 0 ? nullptr : w.data();
                std::vector<float> re(bins), im(bins), expectRe(bins), expectIm(bins);
                fft.forward(x.data(), re.data(), im.data(), window);
                textbook.forward(x.data(), expectRe.data(), expectIm.data(), window);
                for (size_t k = 0; k < bins; ++k) {
                    ASSERT_EQ(kvtest::FloatBits(re[k]), kvtest::FloatBits(expectRe[k])) << n << " bin " << k;
                    ASSERT_EQ(kvtest::FloatBits(im[k]), kvtest::FloatBits(expectIm[k])) << n << " bin " << k;
                }
                // The inverse of a spectrum that is not one of a real signal (random bins) as well.
                if (round == 2)
                    for (size_t k = 0; k < bins; ++k) re[k] = sample(rng), im[k] = sample(rng);
                std::vector<float> back(x.size()), expectBack(x.size());
                fft.inverse(re.data(), im.data(), back.data());
                textbook.inverse(re.data(), im.data(), expectBack.data());
                for (size_t m = 0; m < back.size(); ++m)
                    ASSERT_EQ(kvtest::FloatBits(back[m]), kvtest::FloatBits(expectBack[m])) << n << " sample " << m;
            }
        }
    }
}

// Every register width this processor has (AVX-512, AVX; a size too small for a width takes the next narrower
// one) against the SSE2 transform, bit for bit, on random values mixed with exact zeros of both signs, values
// near the float limit (whose bins overflow to infinities and whose inverses then meet inf - inf) and
// subnormals, windowed and not, forward and inverse.
TEST(SpatialFft, EveryRegisterWidthGivesTheSameBits) {
    struct Width {
        SpatialFftLanes lanes;
        bool present;
        int minHalf;  // the smallest half size the width runs on
        int count;
    };
    const Width widths[] = {{SpatialFftLanes::kAvx512, cpuHasAvx512(), 32, 8},
                            {SpatialFftLanes::kAvx, cpuHasAvx(), 16, 4}};
    if (!cpuHasAvx512()) std::printf("no AVX-512 here: only the widths this processor has are compared\n");
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> sample(-32768.0f, 32767.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int> kind(0, 15);
    const auto value = [&]() {
        switch (kind(rng)) {
        case 0: return 0.0f;
        case 1: return -0.0f;
        case 2: return 3.4e38f * (unit(rng) < 0.5f ? -1.0f : 1.0f);
        case 3: return 1e30f * sample(rng);
        case 4: return 1e-42f * sample(rng);
        default: return sample(rng);
        }
    };
    int compared = 0;
    for (const Width& width : widths) {
        if (!width.present) continue;
        for (int n = 4; n <= 4096; n *= 2) {
            SpatialRealFft fft, reference;
            ASSERT_TRUE(fft.init(n, width.lanes));
            ASSERT_TRUE(reference.init(n, SpatialFftLanes::kSse2));
            EXPECT_EQ(fft.lanes() == width.count, n / 2 >= width.minHalf) << n;
            const size_t bins = static_cast<size_t>(n / 2 + 1);
            for (int round = 0; round < 4; ++round) {
                std::vector<float> x(static_cast<size_t>(n)), w(x.size());
                for (size_t m = 0; m < x.size(); ++m) x[m] = value(), w[m] = round == 3 ? value() : unit(rng);
                const float* window = round == 0 ? nullptr : w.data();
                std::vector<float> re(bins), im(bins), expectRe(bins), expectIm(bins);
                fft.forward(x.data(), re.data(), im.data(), window);
                reference.forward(x.data(), expectRe.data(), expectIm.data(), window);
                for (size_t k = 0; k < bins; ++k) {
                    ASSERT_EQ(kvtest::FloatBits(re[k]), kvtest::FloatBits(expectRe[k])) << n << " bin " << k;
                    ASSERT_EQ(kvtest::FloatBits(im[k]), kvtest::FloatBits(expectIm[k])) << n << " bin " << k;
                }
                if (round >= 2)
                    for (size_t k = 0; k < bins; ++k) re[k] = value(), im[k] = value();
                std::vector<float> back(x.size()), expectBack(x.size());
                fft.inverse(re.data(), im.data(), back.data());
                reference.inverse(re.data(), im.data(), expectBack.data());
                for (size_t m = 0; m < back.size(); ++m)
                    ASSERT_EQ(kvtest::FloatBits(back[m]), kvtest::FloatBits(expectBack[m])) << n << " sample " << m;
                ++compared;
            }
        }
    }
    EXPECT_TRUE(!cpuHasAvx() || compared > 0);
}

TEST(SpatialFft, WindowedForwardIsTheTransformOfTheProducts) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> dist(-32768.0f, 32767.0f);
    for (int n : {4, 64, 1024}) {
        SpatialRealFft fft;
        ASSERT_TRUE(fft.init(n));
        std::vector<float> x(static_cast<size_t>(n)), w(x.size()), product(x.size());
        for (int m = 0; m < n; ++m) {
            x[static_cast<size_t>(m)] = dist(rng);
            w[static_cast<size_t>(m)] = static_cast<float>(std::sin(3.14159265358979323846 * (m + 0.5) / n));
            product[static_cast<size_t>(m)] = w[static_cast<size_t>(m)] * x[static_cast<size_t>(m)];
        }
        std::vector<float> re(static_cast<size_t>(n / 2 + 1)), im(re.size()), re2(re.size()), im2(re.size());
        fft.forward(product.data(), re.data(), im.data());
        fft.forward(x.data(), re2.data(), im2.data(), w.data());
        kvtest::Fnv1a64 plain, windowed;
        plain.AddFloats(re);
        plain.AddFloats(im);
        windowed.AddFloats(re2);
        windowed.AddFloats(im2);
        EXPECT_EQ(plain.Value(), windowed.Value()) << n;
    }
}

TEST(SpatialFft, RejectsSizesThatAreNotPowersOfTwo) {
    SpatialRealFft fft;
    EXPECT_FALSE(fft.init(1000));
    EXPECT_FALSE(fft.init(2));
    EXPECT_TRUE(fft.init(8));
}

}  // namespace
