// Bit sharing of the re-quantiser's channels: fraction = v + (1 - n v) pe / peTotal with v = 60 / target
// kept within [0.1, 0.5], or 1 / n each when peTotal is 0; limit = min(4093, floor(min(fraction, 1) room)).
// Expected values are worked out by hand from those rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "mux/l3_bit_sharing.h"

namespace {

// Rooms of an MPEG-1 44.1 kHz stereo frame at 320 kbit/s: frameBits 8352, headerSideBits 288, so
// maxBits = meanBits = 8064, bitsPerGranule 4032 and the reservoir 8352 - 288 = 8064 from granule 0 on.
// room = saved - anc - meanBits + bitsPerGranule + reservoir:
//   granule 0, anc 200, saved 0: 0 - 200 - 8064 + 4032 + 8064 = 3832;
//   granule 1, anc 200, granule 0 took 3500 bits so saved = 4032 - (3500 + 200) = 332:
//   332 - 200 - 8064 + 4032 + 8064 = 4164.
constexpr int64_t kRoomGranule0 = 3832;
constexpr int64_t kRoomGranule1 = 4164;

struct SharingCase {
    const char* name;
    int32_t channels;
    float target;
    float pe[2];
    float peTotal;
    int64_t room;
    float fraction[2];
    int32_t limit[2];
};

void PrintTo(const SharingCase& c, std::ostream* os) { *os << c.name; }

const SharingCase kCases[] = {
    // v = 60 / 300 = 0.2: 0.2 + 0.6 x 300 / 400 = 0.65 and 0.2 + 0.6 x 100 / 400 = 0.35;
    // floor(0.65 x 3832) = floor(2490.8) = 2490, floor(0.35 x 3832) = floor(1341.2) = 1341.
    {"ShareByPe", 2, 300.0f, {300.0f, 100.0f}, 400.0f, kRoomGranule0, {0.65f, 0.35f}, {2490, 1341}},
    // v = 60 / 1200 = 0.05, raised to 0.1: 0.1 + 0.8 x 0.75 = 0.7 and 0.1 + 0.8 x 0.25 = 0.3;
    // floor(0.7 x 4164) = floor(2914.8) = 2914, floor(0.3 x 4164) = floor(1249.2) = 1249.
    {"LargeTargetLowestV", 2, 1200.0f, {300.0f, 100.0f}, 400.0f, kRoomGranule1, {0.7f, 0.3f}, {2914, 1249}},
    // v = 60 / 100 = 0.6, lowered to 0.5: 0.5 + 0 x pe / peTotal = 0.5 each; floor(0.5 x 3831) = 1915.
    {"SmallTargetEqualShares", 2, 100.0f, {300.0f, 100.0f}, 400.0f, 3831, {0.5f, 0.5f}, {1915, 1915}},
    // peTotal 0: 1 / 2 each, whatever v; 0.5 x 3832 = 1916.
    {"NoPeHalfEach", 2, 300.0f, {0.0f, 0.0f}, 0.0f, kRoomGranule0, {0.5f, 0.5f}, {1916, 1916}},
    // One channel: 0.2 + 0.8 x 500 / 500 = 1; min(4093, 4164) = 4093.
    {"MonoCappedAt4093", 1, 300.0f, {500.0f, 0.0f}, 500.0f, kRoomGranule1, {1.0f, 0.0f}, {4093, 0}},
    // One channel, peTotal 0: 1 / 1; floor(1 x 1000) = 1000.
    {"MonoNoPe", 1, 300.0f, {0.0f, 0.0f}, 0.0f, 1000, {1.0f, 0.0f}, {1000, 0}},
};

class L3BitSharing : public ::testing::TestWithParam<SharingCase> {};

TEST_P(L3BitSharing, FractionsAndLimits) {
    const SharingCase& c = GetParam();
    float fraction[2] = {-1.0f, -1.0f};
    channelBitFractions(c.target, c.pe, c.peTotal, c.channels, fraction);
    int32_t limit[2] = {0, 0};
    const int32_t sum = channelBitLimits(fraction, c.room, c.channels, limit);
    int32_t expectedSum = 0;
    for (int ch = 0; ch < c.channels; ++ch) {
        EXPECT_FLOAT_EQ(fraction[ch], c.fraction[ch]) << ch;
        EXPECT_EQ(limit[ch], c.limit[ch]) << ch;
        expectedSum += c.limit[ch];
    }
    EXPECT_EQ(sum, expectedSum);
}

INSTANTIATE_TEST_SUITE_P(Cases, L3BitSharing, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SharingCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
