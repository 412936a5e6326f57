// The LFE low-pass (norm, DC gain, pass and stop band) and the FFT pair's spectrum layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/vector_kernels.h"
#include "tests/support/float_bits.h"
#include "upmix/lfe_run.h"
#include "upmix/upmix_data.h"

using kvtest::FloatBits;

namespace {

class UpmixLfe : public ::testing::Test {
protected:
    void SetUp() override { resetKernelDispatchTable(); }
};

TEST_F(UpmixLfe, NormIsOneUlpBelowOne) {
    LfeLowpass f;
    ASSERT_TRUE(f.valid());
    EXPECT_EQ(f.norm, 0.99999994f);
    EXPECT_EQ(f.inputIndex, 0);
    EXPECT_EQ(f.outputIndex, 0);
}

TEST_F(UpmixLfe, SettlesSlightlyAboveOneForDc) {
    LfeLowpass f;
    // About 1.005 in exact arithmetic; float rounding in the recursion (poles close to 1) makes the
    // settled output wander by a few tenths of a per cent.
    double sum = 0.0;
    float lo = 2.0f, hi = 0.0f;
    for (int i = 0; i < 40000; ++i) {
        const float y = f.sample(1.0f);
        if (i < 20000) continue;
        sum += y;
        lo = std::min(lo, y);
        hi = std::max(hi, y);
    }
    EXPECT_NEAR(sum / 20000.0, 1.005, 0.015);
    EXPECT_NEAR(lo, 1.005f, 0.015f);
    EXPECT_NEAR(hi, 1.005f, 0.015f);
}

TEST_F(UpmixLfe, PassesLowAndRejectsHighFrequencies) {
    struct Case {
        double hz;
        double minGain, maxGain;
    };
    const Case cases[] = {
        {30.0, 0.9, 1.1},     // pass band
        {118.0, 0.6, 0.8},    // about -3 dB
        {1000.0, 0.0, 2e-3},  // third order: far below
        {5000.0, 0.0, 1e-4},
    };
    for (const Case& c : cases) {
        LfeLowpass f;
        double peak = 0.0;
        const int n = 44100;
        for (int i = 0; i < n; ++i) {
            const float x = static_cast<float>(std::sin(2.0 * M_PI * c.hz * i / 44100.0));
            const float y = f.sample(x);
            if (i > n / 2) peak = std::max(peak, static_cast<double>(std::fabs(y)));
        }
        EXPECT_GE(peak, c.minGain) << c.hz << " Hz";
        EXPECT_LE(peak, c.maxGain) << c.hz << " Hz";
    }
}

TEST_F(UpmixLfe, BlockEqualsSamples) {
    LfeLowpass a, b;
    std::vector<float> x(300);
    for (int i = 0; i < 300; ++i) x[i] = static_cast<float>((i * 37) % 11) - 5.0f;
    std::vector<float> y = x;
    a.block(y.data(), 300);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(y[i], b.sample(x[i])) << i;
    a.reset();
    EXPECT_EQ(a.inputIndex, 0);
    EXPECT_EQ(a.sample(x[0]), LfeLowpass().sample(x[0]));
}

// The filter as a plain loop over the kernel entry points: the rings read in two pieces, oldest first,
// each piece a vecDot call, the pieces added in float.
struct ReferenceLfe {
    float ff[4] = {};
    float fb[4] = {};
    alignas(16) float in[4] = {};
    alignas(16) float out[4] = {};
    int ii = 0;
    int oi = 0;
    float norm = 0.0f;
    alignas(16) float ffAligned[4] = {};
    alignas(16) float fbAligned[4] = {};

    explicit ReferenceLfe(const LfeLowpass& f) : norm(f.norm) {
        for (int k = 0; k < 4; ++k) ffAligned[k] = f.feedForward[k];
        for (int k = 0; k < 3; ++k) fbAligned[k] = f.feedback[k];
    }
    float Sample(float x) {
        in[ii] = x;
        ii = (ii + 1) % 4;
        float y = static_cast<float>(vecDot(ffAligned, in + ii, 4 - ii));
        if (ii != 0) y = static_cast<float>(y + vecDot(ffAligned + 4 - ii, in, ii));
        float z = static_cast<float>(vecDot(fbAligned, out + oi, 3 - oi));
        if (oi != 0) z = static_cast<float>(z + vecDot(fbAligned + 3 - oi, out, oi));
        y = y + z;
        out[oi] = norm * y;
        oi = (oi + 1) % 3;
        return y;
    }
};

// Blocks of every length from 1 to 13 (so each block starts at every phase of both rings) and then
// whole hops, on a signal with exact zeros of both signs, steps and a decaying tone, with the portable
// and with the installed kernels: every output bit and the state left behind equal the reference.
TEST_F(UpmixLfe, BlocksMatchTheKernelFormulaBitForBit) {
    for (int installed = 0; installed < 2; ++installed) {
        if (installed) installKernels();
        LfeLowpass f;
        ReferenceLfe ref(f);
        std::vector<float> x(4000);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const int phase = static_cast<int>(i % 400);
            if (phase < 40)
                x[i] = (i % 2 == 0) ? 0.0f : -0.0f;
            else if (phase < 120)
                x[i] = (phase / 10) % 2 == 0 ? 0.75f : -0.75f;
            else
                x[i] = static_cast<float>(std::exp(-0.003 * phase) * std::sin(0.01 * static_cast<double>(i)));
        }
        std::vector<float> y = x;
        std::size_t pos = 0;
        int len = 1;
        while (pos < y.size()) {
            const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(len), y.size() - pos));
            f.block(y.data() + pos, n);
            pos += static_cast<std::size_t>(n);
            len = len < 13 ? len + 1 : 256;
        }
        for (std::size_t i = 0; i < x.size(); ++i) {
            const float want = ref.Sample(x[i]);
            ASSERT_EQ(FloatBits(y[i]), FloatBits(want)) << "sample " << i << " installed " << installed;
        }
        EXPECT_EQ(f.inputIndex, ref.ii);
        EXPECT_EQ(f.outputIndex, ref.oi);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(FloatBits(f.inputHistory[k]), FloatBits(ref.in[k])) << k;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(FloatBits(f.outputHistory[k]), FloatBits(ref.out[k])) << k;
        // Single samples continue from the state the blocks left.
        for (int i = 0; i < 20; ++i) {
            const float v = 0.1f * static_cast<float>(i % 7) - 0.3f;
            ASSERT_EQ(FloatBits(f.sample(v)), FloatBits(ref.Sample(v))) << i;
        }
    }
}

// run() hands each sample to its sink in order, leaves its input alone and ends in the state block()
// leaves, with the portable and with the installed kernels.
TEST_F(UpmixLfe, RunHandsTheBlockOutputsToItsSink) {
    for (int installed = 0; installed < 2; ++installed) {
        if (installed) installKernels();
        LfeLowpass a, b;
        std::vector<float> x(1000);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = static_cast<float>(std::sin(0.003 * static_cast<double>(i * i)));
        const std::vector<float> input = x;
        std::vector<float> blocked = x;
        std::vector<float> sunk;
        for (std::size_t pos = 0, len = 5; pos < x.size(); pos += len, len = 256) {
            const int n = static_cast<int>(std::min(len, x.size() - pos));
            b.block(blocked.data() + pos, n);
            int expected = 0;
            a.run(x.data() + pos, n, [&](int i, float y) {
                EXPECT_EQ(i, expected++);
                sunk.push_back(y);
            });
        }
        ASSERT_EQ(sunk.size(), x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            ASSERT_EQ(FloatBits(sunk[i]), FloatBits(blocked[i])) << i << " installed " << installed;
            ASSERT_EQ(FloatBits(x[i]), FloatBits(input[i])) << i;
        }
        EXPECT_EQ(a.inputIndex, b.inputIndex);
        EXPECT_EQ(a.outputIndex, b.outputIndex);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(FloatBits(a.inputHistory[k]), FloatBits(b.inputHistory[k])) << k;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(FloatBits(a.outputHistory[k]), FloatBits(b.outputHistory[k])) << k;
    }
}

class UpmixFftPair : public ::testing::Test {
protected:
    void SetUp() override { resetKernelDispatchTable(); }
};

TEST_F(UpmixFftPair, ForwardLayout) {
    RealFftPair fft;
    std::vector<float> in(512), out(514, 99.0f);
    // Cosine at bin 5 plus a Nyquist component and DC.
    for (int j = 0; j < 512; ++j)
        in[j] = static_cast<float>(std::cos(2.0 * M_PI * 5 * j / 512.0) + 0.5 * ((j % 2) ? -1.0 : 1.0) + 0.25);
    fft.forward(in.data(), out.data(), 512);
    EXPECT_EQ(fft.forwardCreated, 1);
    EXPECT_NEAR(out[0], 128.0f, 1e-3f);   // DC
    EXPECT_EQ(out[1], 0.0f);              // imaginary part of DC
    EXPECT_NEAR(out[10], 256.0f, 1e-3f);  // bin 5
    EXPECT_NEAR(out[11], 0.0f, 1e-3f);
    EXPECT_NEAR(out[512], 256.0f, 1e-3f);  // Nyquist moved to the end
    EXPECT_EQ(out[513], 0.0f);
    for (int k = 1; k < 256; ++k) {
        if (k == 5) continue;
        EXPECT_NEAR(out[2 * k], 0.0f, 1e-3f) << k;
        EXPECT_NEAR(out[2 * k + 1], 0.0f, 1e-3f) << k;
    }
}

TEST_F(UpmixFftPair, InverseRoundTrip) {
    RealFftPair fft;
    ASSERT_TRUE(fft.create(512));
    std::vector<float> in(512), packed(514), back(512);
    for (int j = 0; j < 512; ++j) in[j] = static_cast<float>(std::sin(0.37 * j) + 0.1 * (j % 7));
    fft.forward(in.data(), packed.data(), 512);
    fft.inverse(packed.data(), back.data(), 512);
    for (int j = 0; j < 512; ++j) EXPECT_NEAR(back[j], in[j], 1e-5f) << j;
    fft.destroy();
    EXPECT_EQ(fft.forwardHandle, nullptr);
    EXPECT_EQ(fft.forwardCreated, 0);
}

TEST_F(UpmixFftPair, FailedHandleLeavesOutputUnchanged) {
    RealFftPair fft;
    EXPECT_FALSE(fft.create(6));  // not a power of two
    std::vector<float> in(8, 1.0f), out(8, 5.0f);
    fft.forward(in.data(), out.data(), 6);
    fft.inverse(in.data(), out.data(), 6);
    for (float v : out) EXPECT_EQ(v, 5.0f);
}

}  // namespace
