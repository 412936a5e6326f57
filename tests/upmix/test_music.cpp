// The upmixer on decoded music: the fixture sample.mp3 (tones, pink noise, bursts, then a sweep) is
// decoded by mpg123, an independent decoder, and upmixed.  The test fails when mpg123 is missing.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kernels/vector_kernels.h"
#include "support_upmix.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/reference_decoders.h"

namespace {

enum { L = 0, R = 1, C = 2, LFE = 3, LS = 4, RS = 5 };

double Correlation(const std::vector<float>& a, const std::vector<float>& b, std::size_t from, std::size_t to) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = from; i < to; ++i) {
        ab += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    return ab / std::sqrt(aa * bb + 1e-30);
}

TEST(UpmixMusic, DecodedSample) {
    resetKernelDispatchTable();
    ASSERT_TRUE(kvtest::ToolAvailable("mpg123")) << "mpg123 is needed as the reference decoder";
    std::vector<float> stereo;
    std::string messages;
    ASSERT_TRUE(kvtest::Mpg123DecodeFloat(kvtest::FixturePath("sample.mp3"), "", &stereo, &messages)) << messages;
    ASSERT_GT(stereo.size(), 2u * 44100u * 7u);
    const int frames = static_cast<int>(stereo.size() / 2);
    const UpmixRun run = RunUpmixer(stereo);
    ASSERT_TRUE(run.finished);
    const int last = frames % 256 == 0 ? 256 : frames % 256;
    ASSERT_EQ(run.six.size(), 6u * static_cast<std::size_t>(frames - last));

    std::size_t notFinite = 0;
    for (float v : run.six) notFinite += std::isfinite(v) ? 0 : 1;
    EXPECT_EQ(notFinite, 0u);

    std::vector<float> inL(frames), inR(frames);
    for (int i = 0; i < frames; ++i) {
        inL[i] = stereo[2 * i];
        inR[i] = stereo[2 * i + 1];
    }
    const std::vector<float> outL = Channel(run.six, L), outR = Channel(run.six, R);
    const std::size_t n = outL.size();
    // The fronts follow their inputs.
    EXPECT_GT(Correlation(outL, inL, 1024, n), 0.8);
    EXPECT_GT(Correlation(outR, inR, 1024, n), 0.8);
    // Every channel carries something; the limiter keeps L, R and C close to full scale.
    for (int ch = 0; ch < 6; ++ch) {
        const std::vector<float> x = Channel(run.six, ch);
        EXPECT_GT(Energy(x, 1024), 0.0) << "channel " << ch;
        if (ch <= C) {
            EXPECT_LT(std::fabs(x[PeakIndex(x)]), 1.1f) << "channel " << ch;
        }
    }
    // The LFE is low-passed: its energy above about 1 kHz is tiny.  Compare first differences (a
    // high-pass) of LFE and of the centre-plus-fronts sum.
    const std::vector<float> lfe = Channel(run.six, LFE);
    double lfeHigh = 0, lfeAll = 0;
    for (std::size_t i = 1025; i < n; ++i) {
        const double d = static_cast<double>(lfe[i]) - lfe[i - 1];
        lfeHigh += d * d;
        lfeAll += static_cast<double>(lfe[i]) * lfe[i];
    }
    EXPECT_LT(lfeHigh, 1e-3 * lfeAll);
}

}  // namespace
