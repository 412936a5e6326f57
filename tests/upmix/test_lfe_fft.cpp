// The LFE low-pass (norm, DC gain, pass and stop band) and the FFT pair's spectrum layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "kernels/vector_kernels.h"
#include "upmix/upmix_data.h"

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
        {30.0, 0.9, 1.1},       // pass band
        {118.0, 0.6, 0.8},      // about -3 dB
        {1000.0, 0.0, 2e-3},    // third order: far below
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
    EXPECT_NEAR(out[512], 256.0f, 1e-3f); // Nyquist moved to the end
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
