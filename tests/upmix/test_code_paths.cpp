// The upmixer's output does not depend on which code path its transforms and per-bin steps take: the same
// input through the FFT handles' four-double split-layout code (where the processor has AVX) and through
// their two-double code, and through the per-bin analysis and the spectral histories' sums on AVX lanes
// and on SSE2 lanes, gives the same bits, on a signal that exercises onsets, the limiters and quiet passages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "kernels/cpu_info.h"
#include "kernels/fft_internal.h"
#include "kernels/vector_kernels.h"
#include "support_upmix.h"
#include "upmix/upmix_core.h"
#include "upmix/upmixer.h"

namespace {

// Six seconds of partly correlated noise under a slow swell, with loud bursts (onsets, and peaks above
// full scale for the limiters) and a near-silent stretch.
std::vector<float> TestSignal() {
    const std::size_t frames = 6 * 44100;
    const std::vector<float> a = Noise(frames, 1.0f, 101);
    const std::vector<float> b = Noise(frames, 1.0f, 202);
    std::vector<float> l(frames), r(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        float gain = 0.2f + 0.15f * std::sin(static_cast<float>(i) * 0.0001f);
        if (i % 30000 < 2000) gain = 1.6f;
        if (i > 4 * 44100 && i < 4 * 44100 + 20000) gain = 1e-6f;
        l[i] = gain * (0.8f * a[i] + 0.2f * b[i]);
        r[i] = gain * (0.5f * a[i] + 0.5f * b[i]);
    }
    return Interleave(l, r);
}

TEST(UpmixCodePaths, TwoDoubleAndFourDoubleTransformsGiveTheSameBits) {
    resetKernelDispatchTable();
    const std::vector<float> in = TestSignal();
    const UpmixRun usual = RunUpmixer(in);

    Upmixer narrow;
    int request = 0;
    ASSERT_EQ(narrow.Init(&request), 0);
    // The handles outlive Init, so the choice holds for the run below.
    realFftUseWideCode(narrow.core().fft.forwardHandle, false);
    realFftUseWideCode(narrow.core().fft.inverseHandle, false);
    const UpmixRun twoDouble = RunUpmixer(narrow, in);

    ASSERT_TRUE(usual.finished);
    ASSERT_EQ(usual.six.size(), twoDouble.six.size());
    EXPECT_EQ(std::memcmp(usual.six.data(), twoDouble.six.data(), usual.six.size() * sizeof(float)), 0);
}

TEST(UpmixCodePaths, WideAndNarrowLanesGiveTheSameBits) {
    resetKernelDispatchTable();
    const std::vector<float> in = TestSignal();
    Upmixer usual;
    int request = 0;
    ASSERT_EQ(usual.Init(&request), 0);
    EXPECT_EQ(usual.core().wideLanes, cpuHasAvx());
    EXPECT_EQ(usual.core().historyGate.wideLanes, cpuHasAvx());
    EXPECT_EQ(usual.core().historyAmbience.wideLanes, cpuHasAvx());
    const UpmixRun first = RunUpmixer(usual, in);

    Upmixer narrow;
    ASSERT_EQ(narrow.Init(&request), 0);
    narrow.core().useWideLanes(false);
    const UpmixRun four = RunUpmixer(narrow, in);

    ASSERT_TRUE(first.finished);
    ASSERT_EQ(first.six.size(), four.six.size());
    EXPECT_EQ(std::memcmp(first.six.data(), four.six.data(), first.six.size() * sizeof(float)), 0);
}

}  // namespace
