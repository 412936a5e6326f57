// What the upmix does to characteristic signals: silence, identical channels, one channel alone, the
// time alignment of a burst, the centre limiter, pass-through mode and the kernels' independence.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kernels/vector_kernels.h"
#include "support_upmix.h"
#include "upmix/upmix_core.h"
#include "upmix/upmixer.h"

namespace {

enum { L = 0, R = 1, C = 2, LFE = 3, LS = 4, RS = 5 };

class UpmixBehaviour : public ::testing::Test {
protected:
    void SetUp() override { resetKernelDispatchTable(); }
};

TEST_F(UpmixBehaviour, SilenceGivesExactZeros) {
    const std::vector<float> in(2 * 6000, 0.0f);
    const UpmixRun run = RunUpmixer(in);
    ASSERT_EQ(run.six.size(), 6u * (6000 - 6000 % 256));
    for (std::size_t i = 0; i < run.six.size(); ++i) ASSERT_EQ(run.six[i], 0.0f) << "float " << i;
}

TEST_F(UpmixBehaviour, IdenticalChannelsGoToTheCentre) {
    // Broadband noise and a chord, the same in L and R.
    std::vector<float> mono = Noise(20000, 0.2f, 1);
    for (std::size_t i = 0; i < mono.size(); ++i)
        mono[i] += 0.2f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 44100.0) +
                                             std::sin(2 * M_PI * 1234.0 * i / 44100.0));
    const UpmixRun run = RunUpmixer(Interleave(mono, mono));
    // Steady state: past the fade-in and the first smoothing hops, before the padded end.
    const std::size_t from = 2048, tail = 1024;
    const double eL = Energy(Channel(run.six, L), from, tail);
    const double eR = Energy(Channel(run.six, R), from, tail);
    const double eC = Energy(Channel(run.six, C), from, tail);
    const double eLs = Energy(Channel(run.six, LS), from, tail);
    const double eRs = Energy(Channel(run.six, RS), from, tail);
    // The centre carries most; a mono-like programme spills part of it into L and R, equally.
    EXPECT_GT(eC, 2.0 * eL);
    EXPECT_GT(eC, 2.0 * eR);
    EXPECT_NEAR(eL, eR, 0.02 * eL);
    EXPECT_LT(eLs, 1e-6 * eC);
    EXPECT_LT(eRs, 1e-6 * eC);
    // Phases are kept: L, R and C all follow the input waveform.
    const std::vector<float> c = Channel(run.six, C);
    double cross = 0, inE = 0;
    for (std::size_t i = from; i + tail < c.size(); ++i) {
        cross += static_cast<double>(c[i]) * mono[i];
        inE += static_cast<double>(mono[i]) * mono[i];
    }
    EXPECT_GT(cross / std::sqrt(eC * inE), 0.99);
}

TEST_F(UpmixBehaviour, LeftAloneStaysLeft) {
    const std::vector<float> left = Noise(20000, 0.3f, 2);
    const std::vector<float> zero(left.size(), 0.0f);
    const UpmixRun run = RunUpmixer(Interleave(left, zero));
    const std::size_t from = 2048, tail = 1024;
    const double eL = Energy(Channel(run.six, L), from, tail);
    EXPECT_GT(eL, 0.0);
    EXPECT_LT(Energy(Channel(run.six, C), from, tail), 1e-4 * eL);
    EXPECT_LT(Energy(Channel(run.six, R), from, tail), 1e-6 * eL);
    EXPECT_LT(Energy(Channel(run.six, LS), from, tail), 1e-4 * eL);
    EXPECT_LT(Energy(Channel(run.six, RS), from, tail), 1e-6 * eL);
    const std::vector<float> out = Channel(run.six, L);
    double eIn = 0;
    for (std::size_t i = from; i + tail < out.size(); ++i) eIn += static_cast<double>(left[i]) * left[i];
    EXPECT_NEAR(eL / eIn, 1.0, 0.1);
}

TEST_F(UpmixBehaviour, BurstAtInputFrameKPeaksAtOutputFrameK) {
    struct Case {
        int k;
        bool centred;  // L = R (peak in C) or L only (peak in L)
    };
    const Case cases[] = {{300, false}, {1000, false}, {2777, false}, {300, true}, {1517, true}, {3333, true}};
    for (const Case& c : cases) {
        std::vector<float> l = Noise(6000, 0.001f, 40 + c.k);
        std::vector<float> r = c.centred ? l : std::vector<float>(l.size(), 0.0f);
        l[c.k] += 0.6f;
        if (c.centred) r[c.k] += 0.6f;
        const UpmixRun run = RunUpmixer(Interleave(l, r));
        const std::vector<float> out = Channel(run.six, c.centred ? C : L);
        ASSERT_GT(out.size(), static_cast<std::size_t>(c.k));
        EXPECT_EQ(PeakIndex(out), static_cast<std::size_t>(c.k)) << "k = " << c.k;
    }
}

TEST_F(UpmixBehaviour, CentreLimiterHalvesAPeakOfTwo) {
    UpmixCore core;
    int request = 0;
    ASSERT_EQ(core.Init(&request), 0);
    // Delay line (the block about to go out) and accumulator (look-ahead) of C, in the flat part of
    // the Tukey span and in its rising taper.
    core.delay[kChanC][100] = 1.0f;
    core.delay[kChanC][10] = 1.0f;
    core.accumulator[kChanC][300] = 2.0f;
    core.accumulator[kChanC][301] = -0.5f;
    core.accumulator[kChanL][300] = 0.1f;
    core.limit();
    EXPECT_FLOAT_EQ(core.accumulator[kChanC][300], 1.0f);
    EXPECT_FLOAT_EQ(core.accumulator[kChanC][301], -0.25f);
    EXPECT_FLOAT_EQ(core.delay[kChanC][100], 0.5f);
    // 0.70710677 x g = 0.35355339 of the unscaled centre goes to L and R.
    EXPECT_FLOAT_EQ(core.accumulator[kChanL][300], 0.1f + 0.70710677f);
    EXPECT_FLOAT_EQ(core.accumulator[kChanR][300], 0.70710677f);
    EXPECT_FLOAT_EQ(core.delay[kChanL][100], 0.35355339f);
    EXPECT_FLOAT_EQ(core.delay[kChanR][100], 0.35355339f);
    EXPECT_FLOAT_EQ(core.accumulator[kChanR][301], -0.17677669f);
    // In the taper the Tukey weight is below 1: less is taken.
    const float w10 = core.tukey[10];
    EXPECT_GT(w10, 0.0f);
    EXPECT_LT(w10, 1.0f);
    EXPECT_FLOAT_EQ(core.delay[kChanC][10], 1.0f - 0.5f * w10);
    // Peaks within full scale are left alone.
    EXPECT_EQ(core.delay[kChanLs][100], 0.0f);
    const float before = core.accumulator[kChanC][300];
    core.limit();
    EXPECT_EQ(core.accumulator[kChanC][300], before);
}

TEST_F(UpmixBehaviour, FrontLimiterKeepsLeftWithinFullScale) {
    UpmixCore core;
    int request = 0;
    ASSERT_EQ(core.Init(&request), 0);
    core.accumulator[kChanL][200] = -4.0f;
    core.accumulator[kChanR][200] = 0.5f;
    core.limit();
    EXPECT_FLOAT_EQ(core.accumulator[kChanL][200], -1.0f);
    EXPECT_EQ(core.accumulator[kChanR][200], 0.5f);
}

TEST_F(UpmixBehaviour, LoudCentreIsLimited) {
    // A full-scale identical signal would overload C; the limiter keeps every front channel near
    // full scale.
    std::vector<float> mono(12000);
    for (std::size_t i = 0; i < mono.size(); ++i)
        mono[i] = 0.99f * static_cast<float>(std::sin(2 * M_PI * 220.0 * i / 44100.0));
    const UpmixRun run = RunUpmixer(Interleave(mono, mono));
    for (int ch : {L, R, C}) {
        const std::vector<float> x = Channel(run.six, ch);
        EXPECT_LT(std::fabs(x[PeakIndex(x)]), 1.05f) << "channel " << ch;
    }
}

TEST_F(UpmixBehaviour, PassThroughLeavesOnlyLeftAndRight) {
    Upmixer up;
    up.core().mode = 0;
    const std::vector<float> l = Noise(8000, 0.3f, 7), r = Noise(8000, 0.3f, 8);
    const UpmixRun run = RunUpmixer(up, Interleave(l, r));
    ASSERT_FALSE(run.six.empty());
    for (int ch : {C, LFE, LS, RS}) {
        const std::vector<float> x = Channel(run.six, ch);
        for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(x[i], 0.0f) << "channel " << ch << " frame " << i;
    }
    // L and R come back as they went in, after the fade-in of the first 256 frames, which only the
    // first window covers (analysis and synthesis window: sin^2).
    const std::vector<float> ol = Channel(run.six, L), orr = Channel(run.six, R);
    for (std::size_t i = 0; i < 256; ++i) {
        const double w = std::sin((i + 0.5) * M_PI / 512.0);
        ASSERT_NEAR(ol[i], l[i] * w * w, 2e-5) << i;
        ASSERT_NEAR(orr[i], r[i] * w * w, 2e-5) << i;
    }
    for (std::size_t i = 256; i < ol.size(); ++i) {
        ASSERT_NEAR(ol[i], l[i], 2e-5f) << i;
        ASSERT_NEAR(orr[i], r[i], 2e-5f) << i;
    }
}

TEST_F(UpmixBehaviour, LowestTwoBinsAreNotSteered) {
    UpmixCore core;
    resetKernelDispatchTable();
    int request = 0;
    ASSERT_EQ(core.Init(&request), 0);
    const std::vector<float> in = Interleave(Noise(6000, 0.3f, 50), Noise(6000, 0.2f, 51));
    std::size_t pos = 0;
    int hops = 0;
    while (pos + static_cast<std::size_t>(request) <= in.size()) {
        int consumed = 0, next = 0, out = 0, finished = 0;
        ASSERT_EQ(core.Process(in.data() + pos, request, &consumed, &next, &out, &finished), 0);
        pos += static_cast<std::size_t>(consumed);
        request = next;
        if (++hops < 3) continue;
        for (int k = 0; k < 2; ++k) {
            const float magL = core.dMagnitude[0][k], magR = core.dMagnitude[1][k];
            const float centre = 0.22079402f * (magL + magR);
            EXPECT_FLOAT_EQ(core.mag[kChanC][k], core.centreC * centre) << "hop " << hops << " bin " << k;
            EXPECT_FLOAT_EQ(core.mag[kChanL][k], 0.95f * magL + core.centreSL * centre) << "hop " << hops;
            EXPECT_FLOAT_EQ(core.mag[kChanR][k], 0.95f * magR + core.centreSR * centre) << "hop " << hops;
            EXPECT_FLOAT_EQ(core.mag[kChanLfe][k], 0.70710677f * (magL + magR)) << "hop " << hops;
        }
    }
    EXPECT_GT(hops, 10);
}

TEST_F(UpmixBehaviour, InstalledKernelsAgreeWithPortableOnes) {
    const std::vector<float> l = Noise(6000, 0.3f, 30), r = Noise(6000, 0.3f, 31);
    const std::vector<float> in = Interleave(l, r);
    // The Upmixer installs the processor's kernels; the same run through UpmixCore after a reset of
    // the table would differ only by rounding.
    const UpmixRun installed = RunUpmixer(in);
    resetKernelDispatchTable();
    UpmixCore core;  // installs again
    resetKernelDispatchTable();
    int request = 0;
    ASSERT_EQ(core.Init(&request), 0);
    std::vector<float> six;
    std::size_t pos = 0;
    std::vector<float> block(1536);
    for (int guard = 0; guard < 1000; ++guard) {
        const int n = pos < in.size() ? std::min<int>(request, static_cast<int>(in.size() - pos)) : 0;
        int consumed = 0, next = 0, out = 0, finished = 0;
        ASSERT_EQ(core.Process(n ? in.data() + pos : nullptr, n, &consumed, &next, &out, &finished), 0);
        pos += static_cast<std::size_t>(n ? consumed : 0);
        request = next;
        if (out > 0) {
            int got = 0;
            core.GetOutput(block.data(), &got);
            six.insert(six.end(), block.begin(), block.begin() + got);
        }
        if (finished) break;
    }
    ASSERT_EQ(six.size(), installed.six.size());
    for (std::size_t i = 0; i < six.size(); ++i) ASSERT_NEAR(six[i], installed.six[i], 1e-3f) << i;
}

}  // namespace
