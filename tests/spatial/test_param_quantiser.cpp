/*
 * Checks that dB levels and coherence values round to the nearest index on an evenly spaced scale
 * that is clamped at both ends. With 17 levels over ±24 dB the step is 3 dB, so +1.5 goes up to 9
 * while -1.5 stays at 8. This shows half-step ties round upward, and the 9-level scale with 6 dB
 * steps behaves the same way.
 */
#include "spatial/param_quantiser.h"

#include <gtest/gtest.h>

namespace {

TEST(ParamQuantiser, LevelIndices) {
    struct Case {
        float dB;
        int fine, coarse;
    };
    const Case cases[] = {
        {0.0f, 8, 4}, {24.0f, 16, 8}, {-24.0f, 0, 0}, {1.5f, 9, 4},   {2.0f, 9, 4},   {-1.5f, 8, 4},    {-1.6f, 7, 4},
        {3.0f, 9, 5}, {-3.0f, 7, 4},  {-3.1f, 7, 3},  {30.0f, 16, 8}, {-30.0f, 0, 0}, {-6.0206f, 6, 3}, {12.0f, 12, 6},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quantiseLevelValue(c.dB, 24.0f, 17), c.fine) << c.dB;
        EXPECT_EQ(quantiseLevelValue(c.dB, 24.0f, 9), c.coarse) << c.dB;
    }
}

TEST(ParamQuantiser, CoherenceIndices) {
    struct Case {
        float c;
        int index;
    };
    const Case cases[] = {{1.0f, 7}, {0.5f, 4}, {0.0f, 0}, {0.8f, 6}, {0.07f, 0}, {0.08f, 1}, {1.5f, 7}, {-0.2f, 0}};
    // Eight coherence levels over 0..1 are 1/7 apart: 0.07 rounds to 0 and 0.08 to 1, and
    // out-of-range values clamp.
    for (const auto& c : cases) EXPECT_EQ(quantiseCoherenceValue(c.c, 1.0f, 8), c.index) << c.c;
}

TEST(ParamQuantiser, RangeOfBands) {
    const float x[4] = {24.0f, -24.0f, 0.0f, 5.0f};
    uint8_t out[4] = {99, 99, 99, 99};
    // Only indices 1 and 2 are quantised, so slots 0 and 3 keep their 99 fill.
    quantiseLevels(x, 24.0f, 17, 1, 3, out);
    EXPECT_EQ(out[0], 99);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 8);
    EXPECT_EQ(out[3], 99);
}

}  // namespace
