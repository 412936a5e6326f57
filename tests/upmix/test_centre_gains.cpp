// Centre gains of the redistribution: with x = m v (mono measure and centredness of the current hop),
// x = 0 or a balance below 0.2 gives the defaults c0 = 10^(-0.03) and s0 = sqrt((1 - c0^2) / 2), anything
// else the gains of 3.6 x + 0.6 dB: c = 10^(-dB / 20), s = sqrt((1 - c^2) / 2).  Then L' += s C and
// C = c C, seen in bin 0, where C = 0.22079402 (|L| + |R|) and L' = 0.95 |L| before the spill.  Expected
// values are worked out by hand from those rules.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "kernels/vector_kernels.h"
#include "upmix/upmix_core.h"

namespace {

struct CentreCase {
    const char* name;
    float mono;     // m
    float v;        // centredness
    float balance;  // of the pan tracker
    double c;
    double s;
};

// c0 = 10^(-0.03) = 0.93325430, s0 = sqrt((1 - 0.87096359) / 2) = 0.25400434.
constexpr double kC0 = 0.93325430;
constexpr double kS0 = 0.25400434;

const CentreCase kCases[] = {
    {"BalanceBelowPoint2", 1.0f, 0.5f, 0.19f, kC0, kS0},
    // x = 0.5: 3.6 x 0.5 + 0.6 = 2.4 dB, c = 10^(-0.12) = 0.75857758, s = sqrt((1 - 0.57543994) / 2).
    {"BalancePoint2", 1.0f, 0.5f, 0.2f, 0.75857758, 0.46073857},
    {"MonoZero", 0.0f, 0.5f, 0.5f, kC0, kS0},
    {"CentrednessZero", 1.0f, 0.0f, 0.5f, kC0, kS0},
    // x = 0.25 x 0.2 = 0.05: 0.18 + 0.6 = 0.78 dB, c = 10^(-0.039) = 0.91411324,
    // s = sqrt((1 - 0.83560302) / 2) = 0.28670279.
    {"XPoint05", 0.25f, 0.2f, 0.9f, 0.91411324, 0.28670279},
    // x = 1: 4.2 dB, c = 10^(-0.21) = 0.61659500, s = sqrt((1 - 0.38018940) / 2) = 0.55669139.
    {"XOne", 1.0f, 1.0f, 1.0f, 0.61659500, 0.55669139},
};

void PrintTo(const CentreCase& c, std::ostream* os) { *os << c.name; }

class UpmixCentreGains : public ::testing::TestWithParam<CentreCase> {
protected:
    void SetUp() override { resetKernelDispatchTable(); }
};

TEST_P(UpmixCentreGains, ChosenFromMonoCentrednessAndBalance) {
    const CentreCase& c = GetParam();
    UpmixCore core;
    int request = 0;
    ASSERT_EQ(core.Init(&request), 0);
    // Three hops of analysis (silent input) fill the second pan stage, so the third hop redistributes.
    for (int hop = 0; hop < 3; ++hop) core.analyse();
    ASSERT_TRUE(core.historyPan2.isFull());
    core.mono = c.mono;
    core.panCentredness = c.v;
    core.panBalance = c.balance;
    // Gains left over from an earlier hop must not survive a return to the defaults.
    core.centreC = core.centreSR = core.centreSL = 0.5f;
    core.redistribute();
    EXPECT_NEAR(core.centreC, c.c, 1e-6);
    EXPECT_NEAR(core.centreSR, c.s, 1e-6);
    EXPECT_NEAR(core.centreSL, c.s, 1e-6);

    const double l = core.dMagnitude[kLeft][0];
    const double r = core.dMagnitude[kRight][0];
    const double centre = 0.22079402 * (l + r);
    EXPECT_NEAR(core.mag[kChanC][0], c.c * centre, 1e-6 * centre);
    EXPECT_NEAR(core.mag[kChanL][0], 0.95 * l + c.s * centre, 1e-6 * l);
    EXPECT_NEAR(core.mag[kChanR][0], 0.95 * r + c.s * centre, 1e-6 * r);
}

INSTANTIATE_TEST_SUITE_P(Cases, UpmixCentreGains, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CentreCase>& info) { return std::string(info.param.name); });

}  // namespace
