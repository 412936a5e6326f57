// Onset detectors: e = sum of (k + 1) x |X|[27 + k] for k = 0 .. 229 (bins 27 .. 256, weights 1 .. 230),
// smoothed = 0.9 smoothed + 0.1 e, a count one above the previous one (at most 16) while e is above the
// updated smoothed sum and 0 otherwise, kept in a ring of five that the surround trackers read two hops
// later.  Expected values are worked out by hand from those rules.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "kernels/vector_kernels.h"
#include "upmix/upmix_core.h"

namespace {

class UpmixOnsets : public ::testing::Test {
protected:
    void SetUp() override {
        resetKernelDispatchTable();
        ASSERT_EQ(core.Init(&request), 0);
    }
    // The magnitudes of one side: the listed bins, 0 elsewhere.
    void SetMagnitude(int side, const std::vector<std::pair<int, float>>& bins) {
        for (int k = 0; k < kUpmixBins; ++k) core.magnitude[side][k] = 0.0f;
        for (const auto& b : bins) core.magnitude[side][b.first] = b.second;
    }
    // The count the latest detectOnsets stored for side.
    int LatestCount(int side) const {
        const OnsetDetector& d = core.onset[side];
        return d.counts[d.writeIndex];
    }
    UpmixCore core;
    int request = 0;
};

TEST_F(UpmixOnsets, WeightsRiseFromOneAtBin27To230AtBin256) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, float>> bins;
        float smoothed;  // 0.1 e from a smoothed sum of 0
        int count;
    };
    std::vector<std::pair<int, float>> all;
    for (int k = 0; k < kUpmixBins; ++k) all.push_back({k, 1.0f});
    const Case cases[] = {
        // Bins below 27 carry no weight: e = 1 x 10 = 10.
        {"bin 27", {{0, 1000.0f}, {13, 1000.0f}, {26, 1000.0f}, {27, 10.0f}}, 1.0f, 1},
        // Weight 100 - 27 + 1 = 74: e = 74 x 2 = 148.
        {"bin 100", {{100, 2.0f}}, 14.8f, 1},
        // Weight 230: e = 230 x 0.5 = 115.
        {"bin 256", {{256, 0.5f}}, 11.5f, 1},
        // 1 + 2 + .. + 230 = 230 x 231 / 2 = 26565.
        {"all bins", all, 2656.5f, 1},
        // Only the unweighted bins: e = 0, not above the smoothed 0.
        {"below 27", {{0, 5.0f}, {26, 5.0f}}, 0.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(core.Init(&request), 0);
        for (int side = 0; side < kSideCount; ++side) SetMagnitude(side, c.bins);
        core.detectOnsets();
        for (int side = 0; side < kSideCount; ++side) {
            EXPECT_FLOAT_EQ(core.onset[side].smoothed, c.smoothed) << side;
            EXPECT_EQ(core.onset[side].writeIndex, 1) << side;
            EXPECT_EQ(LatestCount(side), c.count) << side;
        }
    }
}

// A steady e = 10 stays above its smoothed sum 10 (1 - 0.9^n), so the count rises by one a hop up to 16
// and stays there; e = 5 after twenty hops is below 0.9 x 8.784 + 0.5 = 8.41 and gives 0; e = 10 after
// that (smoothed 0.9 x 8.41 + 1 = 8.57) starts again from 1.  L and R count independently: R stays
// silent (e = 0, count 0).
TEST_F(UpmixOnsets, CountRisesToSixteenAndFallsToZero) {
    SetMagnitude(kRight, {});
    for (int hop = 1; hop <= 22; ++hop) {
        SCOPED_TRACE(hop);
        const float value = hop == 21 ? 0.5f : 1.0f;  // at bin 36, weight 10
        SetMagnitude(kLeft, {{36, value}});
        core.detectOnsets();
        const int expected = hop <= 16 ? hop : (hop <= 20 ? 16 : (hop == 21 ? 0 : 1));
        EXPECT_EQ(core.onset[kLeft].writeIndex, hop % 5);
        EXPECT_EQ(LatestCount(kLeft), expected);
        EXPECT_EQ(LatestCount(kRight), 0);
    }
    // 10 (1 - 0.9^20) = 8.7842; x 0.9 + 0.5 = 8.4058; x 0.9 + 1 = 8.5652.
    EXPECT_NEAR(core.onset[kLeft].smoothed, 8.5652, 1e-3);
}

// In each hop the detectors write first and the surround trackers read after them (from the third hop on,
// when the redistribution starts): the count a tracker uses is the one written two hops earlier.
TEST_F(UpmixOnsets, SurroundTrackersReadTheCountOfTwoHopsBefore) {
    // L: e = 10, 0, 10, 10, 10, 0, 0 at hops 1 .. 7.  Smoothed 1, 0.9, 1.81, 2.629, 3.366, 3.029, 2.726;
    // counts 1, 0, 1 (after a 0), 2, 3, 0, 0.
    const float lValue[7] = {10, 0, 10, 10, 10, 0, 0};
    const int lCount[7] = {1, 0, 1, 2, 3, 0, 0};
    SetMagnitude(kRight, {});
    for (int hop = 1; hop <= 7; ++hop) {
        SCOPED_TRACE(hop);
        SetMagnitude(kLeft, {{27, lValue[hop - 1]}});
        core.detectOnsets();
        EXPECT_EQ(LatestCount(kLeft), lCount[hop - 1]);
        if (hop < 3) continue;
        const int n = lCount[hop - 3];
        const OnsetDetector& d = core.onset[kLeft];
        EXPECT_EQ(d.counts[d.readIndex], n);
        // An onset (n above 0) holds the level and takes 257 random values; no onset follows the level.
        const int randomBefore = core.randomIndex;
        std::vector<float> level(kUpmixBins, 1.0f);
        core.surround[kLeft].held[5] = 2.0f;
        core.trackSurround(kLeft, level.data());
        core.trackSurround(kRight, level.data());  // R never has an onset: no random values
        EXPECT_EQ(core.randomIndex, n > 0 ? (randomBefore + 257) % 1000 : randomBefore);
        // Held level 2 and level 1: n = 0 gives 0.7 x 2 + 0.3 x 1 = 1.7, an onset keeps 2.
        EXPECT_FLOAT_EQ(core.surround[kLeft].level[5], n > 0 ? 2.0f : 1.7f);
    }
}

}  // namespace
