// Surround trackers: level following without onsets, the randomised replacement after an onset along
// the attack curve, and the circular reads of the random table.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kernels/vector_kernels.h"
#include "upmix/upmix_core.h"

namespace {

// Each test starts from a freshly initialised core, and Init must return 0 or the test stops.
class UpmixSurround : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(core.Init(&request), 0);
        resetKernelDispatchTable();
    }
    // Writes the count into the slot the detector reads next, so the following trackSurround sees
    // it as the onset count without running detectOnsets.
    void SetOnset(int side, int count) {
        OnsetDetector& d = core.onset[side];
        d.counts[d.readIndex] = count;
    }
    UpmixCore core;
    int request = 0;
};

TEST_F(UpmixSurround, NoOnsetFollowsTheLevel) {
    std::vector<float> level(kUpmixBins);
    for (int k = 0; k < kUpmixBins; ++k) {
        level[k] = 0.01f * k;
        core.surround[0].held[k] = 1.0f;
    }
    const std::vector<float> before = level;
    SetOnset(0, 0);
    const int readBefore = core.onset[0].readIndex;
    core.trackSurround(0, level.data());
    // trackSurround moves the read index one step around the ring of five; with no onset it takes
    // no random values, so randomIndex stays 0.
    EXPECT_EQ(core.onset[0].readIndex, (readBefore + 1) % 5);
    EXPECT_EQ(core.randomIndex, 0);
    for (int k = 0; k < kUpmixBins; ++k) {
        // With count 0 each bin follows the level as 0.7 held plus 0.3 level, e.g. bin 10: 0.7 +
        // 0.3 x 0.1 = 0.73. Held takes that value, spread becomes its distance from the old held
        // 1, and the caller's level array is left unchanged.
        const float s = 0.7f * 1.0f + 0.3f * before[k];
        EXPECT_FLOAT_EQ(core.surround[0].level[k], s) << k;
        EXPECT_FLOAT_EQ(core.surround[0].held[k], s) << k;
        EXPECT_FLOAT_EQ(core.surround[0].spread[k], std::fabs(s - 1.0f)) << k;
        EXPECT_EQ(level[k], before[k]) << k;
    }
}

TEST_F(UpmixSurround, OnsetReplacesTheExcessAlongTheAttackCurve) {
    struct Case {
        int count;
        float t;  // attack entry count - 1
        int randomStart;
    };
    // Each case pairs an onset count with attack[count - 1] and a start in the 1000-entry random
    // table; in the last case 743 + 257 wraps round to 0.
    const Case cases[] = {{1, 0.0f, 0}, {2, 0.0044f, 300}, {9, 0.2844f, 900}, {16, 1.0f, 743}};
    for (const Case& c : cases) {
        core.randomIndex = c.randomStart;
        std::vector<float> level(kUpmixBins);
        for (int k = 0; k < kUpmixBins; ++k) {
            core.surround[1].held[k] = 1.0f;
            core.surround[1].spread[k] = 0.05f;
            // Every other bin rises above the held level plus its spread.
            level[k] = (k % 2) ? 5.0f : 0.5f;
        }
        const std::vector<float> before = level;
        ASSERT_EQ(core.attack[c.count - 1], c.t);
        SetOnset(1, c.count);
        core.trackSurround(1, level.data());
        EXPECT_EQ(core.randomIndex, (c.randomStart + kUpmixBins) % 1000) << c.count;
        for (int k = 0; k < kUpmixBins; ++k) {
            const float r = core.randomTable[(c.randomStart + k) % 1000];
            EXPECT_EQ(core.randomRun[k], r) << k;
            const float d = 0.1f;  // max(0.05, 0.1 x 1.0)
            EXPECT_FLOAT_EQ(core.surround[1].spread[k], d);
            EXPECT_EQ(core.surround[1].level[k], 1.0f);
            // u is 1 for the 0.5 bins, which lie within held plus spread (1.1) and keep their
            // level. The 5.0 bins are scaled by shape1 + t shape2 and gain a random term weighted
            // by (1 - t) shape2 and clamped at 0.
            const double u = (1.0 + d >= before[k]) ? 1.0 : 0.0;
            const double expect =
                before[k] * (u + (1 - u) * (core.shape1[k] + c.t * core.shape2[k])) +
                (1 - c.t) * (1 - u) * core.shape2[k] * std::max(0.0, 1.0 + d * static_cast<double>(r));
            EXPECT_NEAR(level[k], expect, 1e-5) << "count " << c.count << " bin " << k;
            // At count 16 t is 1, so the random term drops out and the test expects each level
            // back unchanged.
            if (c.count == 16) {
                EXPECT_NEAR(level[k], before[k], 1e-5) << k;
            }
        }
    }
}

// Each side takes 257 values. Ls starts at 900 and wraps after 100 values (run[100] = table[0]),
// ending at (900 + 257) % 1000 = 157; Rs continues from there to 414.
TEST_F(UpmixSurround, LsAndRsTakeConsecutiveStretches) {
    core.randomIndex = 900;
    std::vector<float> ls(kUpmixBins, 3.0f), rs(kUpmixBins, 3.0f);
    SetOnset(0, 4);
    SetOnset(1, 4);
    core.trackSurround(0, ls.data());
    EXPECT_EQ(core.randomIndex, 157);
    EXPECT_EQ(core.randomRun[0], core.randomTable[900]);
    EXPECT_EQ(core.randomRun[99], core.randomTable[999]);
    EXPECT_EQ(core.randomRun[100], core.randomTable[0]);
    EXPECT_EQ(core.randomRun[256], core.randomTable[156]);
    core.trackSurround(1, rs.data());
    EXPECT_EQ(core.randomIndex, 414);
    EXPECT_EQ(core.randomRun[0], core.randomTable[157]);
}

}  // namespace
