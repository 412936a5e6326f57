// Pan tracker: the mean pan of bins 0 .. 99 with the previous |mean| carried into the sum, the ring of ten
// directions with its counts of rises and falls, balance = 0.1 ratio + 0.9 balance, and the centredness
// v = 0.98 v + 0.02 w (mono measure m not 0) or 0.9 v (m = 0).  Expected values are worked out by hand
// from those rules, hop after hop.
#include <gtest/gtest.h>

#include <cmath>

#include "kernels/vector_kernels.h"
#include "upmix/upmix_core.h"

namespace {

// One hop: the pan of bins 0 .. 99 (bins 100 .. 256 get a pan far from it, which must not count), the
// mono measure, and the tracker's state after the hop.  Pans are multiples of a power of two, so the
// float sum of the hundred bins is exact but for the carried accumulator's last bits.
struct PanHop {
    float pan;
    float mono;
    double mean;  // the signed mean, kept as the previous mean; the accumulator holds |mean|
    int rises;
    int falls;
    double balance;
    double v;
};

class UpmixPanTracker : public ::testing::Test {
protected:
    void SetUp() override {
        resetKernelDispatchTable();
        ASSERT_EQ(core.Init(&request), 0);
    }
    void Run(const PanHop* hops, int count) {
        for (int i = 0; i < count; ++i) {
            const PanHop& h = hops[i];
            for (int k = 0; k < kUpmixBins; ++k) core.pan[k] = k < 100 ? h.pan : 0.75f;
            core.mono = h.mono;
            core.trackPan();
            SCOPED_TRACE(i + 1);
            EXPECT_NEAR(core.panPrevMean, h.mean, 1e-7);
            EXPECT_NEAR(core.panAccumulator, std::fabs(h.mean), 1e-7);
            EXPECT_EQ(core.panRises, h.rises);
            EXPECT_EQ(core.panFalls, h.falls);
            EXPECT_NEAR(core.panBalance, h.balance, 1e-6);
            EXPECT_NEAR(core.panCentredness, h.v, 1e-6);
        }
    }
    UpmixCore core;
    int request = 0;
};

TEST_F(UpmixPanTracker, MeanCarriesTheAccumulatorAndSetsBalanceAndCentredness) {
    const PanHop hops[] = {
        // (0 + 100 x 0.5) / 100 = 0.5, not below 0: a rise; ratio 0/1 = 0, balance 0;
        // |0.5| >= 0.025 so w = 0: v = 0.98 x 0 + 0.02 x 0 = 0.
        {0.5f, 1.0f, 0.5, 1, 0, 0.0, 0.0},
        // (0.5 + 0) / 100 = 0.005 < 0.5: a fall; ratio 1/1, balance 0.1 x 1 + 0.9 x 0 = 0.1;
        // w = 1 - 40 x 0.005 = 0.8: v = 0.02 x 0.8 = 0.016.
        {0.0f, 1.0f, 0.005, 1, 1, 0.1, 0.016},
        // (0.005 + 0) / 100 = 0.00005 < 0.005: a fall; ratio 1/2, balance 0.05 + 0.09 = 0.14;
        // m = 0: v = 0.9 x 0.016 = 0.0144.
        {0.0f, 0.0f, 0.00005, 1, 2, 0.14, 0.0144},
        // (0.00005 - 0.78125) / 100 = -0.007812: a fall; ratio 1/3, balance 0.0333333 + 0.126 = 0.1593333;
        // w = 1 - 40 x 0.007812 = 0.68752: v = 0.98 x 0.0144 + 0.02 x 0.68752 = 0.0278624.
        {-0.0078125f, 0.5f, -0.007812, 1, 3, 0.15933333, 0.0278624},
        // (0.007812 + 1.5625) / 100 = 0.01570312 (|previous mean| carried, not the signed one): a rise;
        // ratio 2/3, balance 0.0666667 + 0.1434 = 0.2100667; w = 1 - 0.6281248 = 0.3718752:
        // v = 0.98 x 0.0278624 + 0.02 x 0.3718752 = 0.0347427.
        {0.015625f, 1.0f, 0.01570312, 2, 3, 0.21006667, 0.03474266},
        // (0.01570312 + 3.125) / 100 = 0.0314070312: a rise; ratio 3/3, balance 0.1 + 0.18906 = 0.28906;
        // |mean| >= 0.025 so w = 0: v = 0.98 x 0.0347427 = 0.0340478.
        {0.03125f, 1.0f, 0.0314070312, 3, 3, 0.28906, 0.03404780},
    };
    Run(hops, sizeof hops / sizeof hops[0]);
}

// The centredness weight w = 1 - 40 |mean| holds below |mean| 0.025 and is 0 from there on: one hop just
// above the threshold and one just below it pin it from both sides. Pans are multiples of 1/8192, so the
// sums are exact and only the division by 100 rounds.
TEST_F(UpmixPanTracker, CentrednessWeightEndsAtAMeanOf0025) {
    const PanHop hops[] = {
        // Mean 0: a rise; ratio 0/1, balance 0; w = 1: v = 0.02.
        {0.0f, 1.0f, 0.0, 1, 0, 0.0, 0.02},
        // (0 + 100 x 205/8192) / 100 = 0.0250244140625 >= 0: a rise; ratio 0/2, balance 0;
        // |mean| >= 0.025 so w = 0: v = 0.98 x 0.02 = 0.0196.
        {205.0f / 8192.0f, 1.0f, 0.0250244140625, 2, 0, 0.0, 0.0196},
        // (0.0250244140625 - 100 x 206/8192) / 100 = -20395/819200 = -0.02489624: a fall; ratio 1/2,
        // balance 0.05; w = 1 - 40 x 0.02489624 = 0.00415039: v = 0.98 x 0.0196 + 0.02 x 0.00415039 = 0.01929101.
        {-206.0f / 8192.0f, 1.0f, -0.0248962402, 2, 1, 0.05, 0.0192910078},
    };
    Run(hops, sizeof hops / sizeof hops[0]);
}

// Ten hops of pan 0 fill the ring with rises (a mean equal to the previous one is not below it); the
// eleventh hop's fall replaces the oldest rise, so the counts are 9 and 1, not 10 and 1.
TEST_F(UpmixPanTracker, RingOfTenReplacesItsOldestDirection) {
    PanHop hops[12];
    double v = 0.0;
    for (int i = 0; i < 10; ++i) {
        v = 0.98 * v + 0.02 * 1.0;  // mean 0, w = 1 - 40 x 0 = 1
        hops[i] = {0.0f, 1.0f, 0.0, i + 1, 0, 0.0, v};
    }
    // v after ten hops: 1 - 0.98^10 = 0.1829272.
    // (0 - 0.78125) / 100 = -0.0078125: ratio 1/9, balance 0.1 / 9 = 0.0111111; w = 1 - 0.3125 = 0.6875:
    // v = 0.98 x 0.1829272 + 0.01375 = 0.1930186.
    hops[10] = {-0.0078125f, 1.0f, -0.0078125, 9, 1, 0.011111111, 0.19301865};
    // (0.0078125 + 0) / 100 = 0.000078125 >= -0.0078125: a rise replaces a rise, ratio still 1/9;
    // balance 0.0111111 + 0.9 x 0.0111111 = 0.0211111; w = 1 - 0.003125 = 0.996875:
    // v = 0.98 x 0.1930186 + 0.0199375 = 0.2090958.
    hops[11] = {0.0f, 1.0f, 0.000078125, 9, 1, 0.021111111, 0.20909578};
    Run(hops, 12);
}

}  // namespace
