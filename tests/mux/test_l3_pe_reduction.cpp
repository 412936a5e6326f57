// Perceptual-entropy reduction on the analysis of real granules (lame-made files, long and short blocks)
// and on edge cases: what it must leave alone, the bounds on what it raises, and finite results.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "mux/l3_pe_reduction.h"
#include "mux/l3_psy.h"
#include "support_real_granules.h"

namespace {

using quanttest::RealChannel;

// The analysed granules of a few files.
const std::vector<PsyState>& AnalysedGranules() {
    static const std::vector<PsyState> granules = [] {
        std::vector<PsyState> out;
        for (const char* name : {"cbr192_js.mp3", "vbr_v2.mp3", "cbr192_stereo.mp3"}) {
            const std::vector<RealChannel> channels = quanttest::ReadRealChannels(name, 60);
            for (size_t k = 0; k + 1 < channels.size(); k += 2) {
                const RealChannel& l = channels[k];
                const RealChannel& r = channels[k + 1];
                std::vector<float> x(l.x, l.x + 576);
                x.insert(x.end(), r.x, r.x + 576);
                int32_t ms[39];
                for (int32_t& m : ms) m = (l.mode == 1 && (l.modeExtension & 2)) ? 1 : 0;
                const int32_t types[2] = {l.blockType, r.blockType};
                auto state = std::make_unique<PsyState>();
                psyAnalyseGranule(*state, types, l.sampleRate, 2, ms, nullptr, x.data(), r.sf);
                if (state->activeLinesTotal > 0) out.push_back(*state);
            }
        }
        return out;
    }();
    return granules;
}

bool FiniteState(const PsyState& s) {
    for (int32_t ch = 0; ch < 2; ++ch) {
        for (int32_t e = 0; e < s.channel[ch].codedBands; ++e) {
            if (!std::isfinite(s.channel[ch].threshold[e]) || !std::isfinite(s.summary[ch].bandPe[e])) return false;
        }
        if (!std::isfinite(s.summary[ch].pe) || !std::isfinite(s.summary[ch].peConst)) return false;
    }
    return std::isfinite(s.peTotal) && std::isfinite(s.peConstTotal);
}

bool SameAnalysis(const PsyState& a, const PsyState& b) {
    for (int32_t ch = 0; ch < 2; ++ch) {
        for (int32_t e = 0; e < kL3MaxEntries; ++e) {
            if (a.channel[ch].threshold[e] != b.channel[ch].threshold[e]) return false;
            if (a.summary[ch].bandPe[e] != b.summary[ch].bandPe[e]) return false;
        }
        if (a.summary[ch].pe != b.summary[ch].pe || a.summary[ch].activeLines != b.summary[ch].activeLines)
            return false;
    }
    return a.peTotal == b.peTotal && a.peConstTotal == b.peConstTotal && a.activeLinesTotal == b.activeLinesTotal;
}

TEST(L3PeReduction, MinimumSnrTablesFollowTheBitrate) {
    PeReductionTables t;
    peReductionTablesInit(t, 160000);  // MPEG-1 at 320 kbit/s, two channels
    EXPECT_FLOAT_EQ(t.minSnrLong[0], 0.004f);
    EXPECT_FLOAT_EQ(t.minSnrLong[10], 0.44f);
    EXPECT_FLOAT_EQ(t.minSnrLong[21], 0.5f);  // 0.63 capped at 0.5 from 48 kbit/s per channel
    EXPECT_FLOAT_EQ(t.minSnrShort[3 * 6 + 2], 0.25f);
    EXPECT_FLOAT_EQ(t.minSnrShort[38], 0.63f);
    peReductionTablesInit(t, 32000);  // MPEG-2.5 at 64 kbit/s, two channels
    EXPECT_FLOAT_EQ(t.minSnrLong[0], 0.1f);
    EXPECT_FLOAT_EQ(t.minSnrLong[21], 0.63f);
    EXPECT_NEAR(t.minSnrShort[0], std::pow(10.0, -1.2), 1e-6);
}

TEST(L3PeReduction, GranuleAtOrBelowItsTargetIsUntouched) {
    PeReductionTables t;
    peReductionTablesInit(t, 160000);
    ASSERT_GT(AnalysedGranules().size(), 100u);
    for (const PsyState& original : AnalysedGranules()) {
        for (float factor : {1.0f, 1.5f}) {
            PsyState s = original;
            reducePe(t, 2, original.peTotal * factor, s);
            ASSERT_TRUE(SameAnalysis(s, original));
        }
    }
}

// Over the whole reduction: entries at or below their threshold keep it; every entry that is not a hole
// ends at most at max(energy x minSnr, its threshold before); PE goes down and stays finite.
TEST(L3PeReduction, RaisedThresholdsStayWithinTheirLimits) {
    PeReductionTables t;
    peReductionTablesInit(t, 160000);
    int32_t corrected = 0;
    int32_t minSnrRaised = 0;
    double worstRatio = 0.0;
    for (const PsyState& original : AnalysedGranules()) {
        for (float factor : {0.9f, 0.6f, 0.3f, 0.05f}) {
            PsyState s = original;
            const float desired = original.peTotal * factor;
            reducePe(t, 2, desired, s);
            ASSERT_TRUE(FiniteState(s));
            // Setting minSnr 0.8 gives an entry 1.5 x its lines, which can be more than the little PE an entry
            // just above its threshold had: only a granule of very little PE can end higher.
            if (original.peTotal > 200.0f) {
                ASSERT_LT(s.peTotal, original.peTotal);
            }
            // Granules of real weight land on their target.
            if (original.peTotal > 500.0f && factor >= 0.3f) {
                EXPECT_GT(s.peTotal, 0.95f * desired);
                EXPECT_LT(s.peTotal, 1.1f * desired);
            }
            const float peAfterSteps = s.peTotal;
            bool raisedMinSnr = false;
            for (int32_t ch = 0; ch < 2; ++ch) {
                const PsyChannel& before = original.channel[ch];
                const PsyChannel& after = s.channel[ch];
                for (int32_t e = 0; e < before.codedBands; ++e) {
                    const float energy = before.energy[e];
                    if (energy <= before.threshold[e]) {
                        ASSERT_EQ(after.threshold[e], before.threshold[e]) << "channel " << ch << " entry " << e;
                        continue;
                    }
                    raisedMinSnr = raisedMinSnr || t.minSnr[ch][e] == 0.8f;
                    if (t.holeFlag[ch][e] == 0) continue;
                    const float limit = std::max(energy * t.minSnr[ch][e], before.threshold[e]);
                    ASSERT_LE(after.threshold[e], limit * 1.00001f) << "channel " << ch << " entry " << e;
                }
            }
            // The PE the summaries report is the PE of the thresholds left behind (the last step may have
            // set it directly, as 1.5 x the relevant lines).
            PsyState recomputed = s;
            psySumPe(recomputed, 0, 2);
            ASSERT_NEAR(recomputed.peTotal, peAfterSteps, 0.02f * peAfterSteps + 1.0f);
            minSnrRaised += raisedMinSnr;
            corrected += !raisedMinSnr;
            worstRatio = std::max(worstRatio, static_cast<double>(s.peTotal / desired));
        }
    }
    std::printf("%zu granules x 4 targets: %d ended by correction, %d by raising minSnr; largest PE / target %.2f\n",
                AnalysedGranules().size(), corrected, minSnrRaised, worstRatio);
    EXPECT_GT(corrected, 0);
}

// Step by step: a raising pass changes no entry at or below its threshold and limits every entry that is
// not a hole to max(energy x minSnr, its threshold).
TEST(L3PeReduction, RaisingPassKeepsItsBounds) {
    PeReductionTables t;
    peReductionTablesInit(t, 160000);
    for (const PsyState& original : AnalysedGranules()) {
        for (float redVal : {0.05f, 1.0f, 8.0f, 1.0e6f}) {
            PsyState s = original;
            for (int32_t ch = 0; ch < 2; ++ch) {
                const PsyChannel& c = s.channel[ch];
                for (int32_t e = 0; e < c.codedBands; ++e) {
                    t.thrQuarter[ch][e] = std::sqrt(std::sqrt(c.threshold[e]));
                    t.minSnr[ch][e] = c.blockType == 2 ? t.minSnrShort[e] : t.minSnrLong[e];
                }
            }
            initHoleFlags(t, 2, s);
            int32_t flagsBefore[2][kL3MaxEntries];
            std::copy(&t.holeFlag[0][0], &t.holeFlag[0][0] + 2 * kL3MaxEntries, &flagsBefore[0][0]);
            raiseThresholds(t, 2, redVal, s);
            for (int32_t ch = 0; ch < 2; ++ch) {
                const PsyChannel& before = original.channel[ch];
                for (int32_t e = 0; e < before.codedBands; ++e) {
                    const float thr = s.channel[ch].threshold[e];
                    ASSERT_TRUE(std::isfinite(thr));
                    if (before.energy[e] <= before.threshold[e]) {
                        ASSERT_EQ(thr, before.threshold[e]);
                        ASSERT_EQ(flagsBefore[ch][e], 0);
                        continue;
                    }
                    if (flagsBefore[ch][e] == 0) continue;
                    ASSERT_LE(thr, std::max(before.energy[e] * t.minSnr[ch][e], before.threshold[e]));
                    ASSERT_GE(thr, before.threshold[e]);
                }
            }
        }
    }
}

TEST(L3PeReduction, HoleFlagsOfLongBlocks) {
    auto s = std::make_unique<PsyState>();
    PsyChannel& c = s->channel[0];
    c.blockType = 0;
    c.windows = 1;
    c.codedBands = 14;
    const float energy[14] = {100, 4, 1e4, 49, 1e4, 1e4, 1e4, 1e4, 1e4, 1e4, 1e4, 1e4, 9, 1e4};
    for (int32_t e = 0; e < 14; ++e) {
        c.energy[e] = energy[e];
        c.threshold[e] = 5.0f;
    }
    PeReductionTables t;
    initHoleFlags(t, 1, *s);
    // 1: below its threshold; 3: under 0.005 x the band two below; 12: under its threshold and under 0.05 x
    // the band below.
    const int32_t expected[14] = {1, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1};
    for (int32_t e = 0; e < 14; ++e) EXPECT_EQ(t.holeFlag[0][e], expected[e]) << e;
    // Short blocks: only entries below their threshold.
    c.blockType = 2;
    c.windows = 3;
    initHoleFlags(t, 1, *s);
    for (int32_t e = 0; e < 14; ++e) EXPECT_EQ(t.holeFlag[0][e], energy[e] < 5.0f ? 0 : 1) << e;
}

// No active lines (a silent short-block granule has PE 125 per channel): nothing to reduce, nothing changes.
TEST(L3PeReduction, NoActiveLinesLeavesTheGranuleAlone) {
    PeReductionTables t;
    peReductionTablesInit(t, 160000);
    auto s = std::make_unique<PsyState>();
    const std::vector<float> silent(1152, 0.0f);
    const int32_t types[2] = {2, 2};
    ASSERT_EQ(psyAnalyseGranule(*s, types, 44100, 2, nullptr, nullptr, silent.data(), nullptr), 0);
    ASSERT_EQ(s->activeLinesTotal, 0);
    ASSERT_EQ(s->peTotal, 250.0f);
    const PsyState before = *s;
    for (float desired : {100.0f, 0.0f, -50.0f}) {
        reducePe(t, 2, desired, *s);
        EXPECT_TRUE(SameAnalysis(*s, before));
        EXPECT_TRUE(FiniteState(*s));
    }
}

// Targets far outside the usual range still give finite thresholds and PE.
TEST(L3PeReduction, ExtremeTargetsStayFinite) {
    PeReductionTables t;
    peReductionTablesInit(t, 160000);
    size_t k = 0;
    for (const PsyState& original : AnalysedGranules()) {
        if (++k % 7 != 0) continue;
        for (float desired : {0.0f, -1.0e6f, 1.0f, NAN}) {
            PsyState s = original;
            reducePe(t, 2, desired, s);
            ASSERT_TRUE(FiniteState(s)) << desired;
            ASSERT_LT(s.peTotal, 1.0e9f);
            ASSERT_GE(s.peTotal, 0.0f);
        }
    }
}

// reduceMinSnr works from the highest band down and stops as soon as the PE is low enough.
TEST(L3PeReduction, MinSnrRaisedFromTheTopBandDown) {
    PeReductionTables t;
    peReductionTablesInit(t, 160000);
    int32_t checked = 0;
    for (const PsyState& original : AnalysedGranules()) {
        if (original.channel[0].blockType != original.channel[1].blockType) continue;
        PsyState s = original;
        for (int32_t ch = 0; ch < 2; ++ch) {
            const PsyChannel& c = s.channel[ch];
            for (int32_t e = 0; e < c.codedBands; ++e)
                t.minSnr[ch][e] = c.blockType == 2 ? t.minSnrShort[e] : t.minSnrLong[e];
        }
        initHoleFlags(t, 2, s);
        const float desired = 0.9f * original.peTotal;
        reduceMinSnr(t, 2, desired, s);
        const int32_t windows = s.channel[0].windows;
        const int32_t bands = s.channel[0].codedBands / windows;
        // The bands that changed form a run from the top; all of them but the last were needed.
        int32_t lowestChanged = bands;
        for (int32_t b = 0; b < bands; ++b)
            for (int32_t ch = 0; ch < 2; ++ch)
                for (int32_t w = 0; w < windows; ++w)
                    if (s.channel[ch].threshold[b * windows + w] != original.channel[ch].threshold[b * windows + w])
                        lowestChanged = std::min(lowestChanged, b);
        for (int32_t b = lowestChanged; b < bands; ++b)
            for (int32_t ch = 0; ch < 2; ++ch)
                for (int32_t w = 0; w < windows; ++w) {
                    const int32_t e = b * windows + w;
                    if (t.holeFlag[ch][e] != 0) {
                        ASSERT_GE(t.minSnr[ch][e], 0.8f) << b;
                    }
                }
        float sum = 0.0f;
        for (int32_t ch = 0; ch < 2; ++ch) {
            float channelSum = s.channel[ch].blockType == 2 ? 125.0f : 0.0f;
            for (int32_t e = 0; e < s.channel[ch].codedBands; ++e) channelSum += s.summary[ch].bandPe[e];
            ASSERT_NEAR(s.summary[ch].pe, channelSum, 0.01f * channelSum + 0.5f);
            sum += channelSum;
        }
        ASSERT_NEAR(s.peTotal, sum, 0.01f * sum + 0.5f);
        // Either the PE came down far enough, or every entry that is not a hole has been treated.
        if (s.peTotal > 1.05f * desired * 1.0001f) {
            for (int32_t ch = 0; ch < 2; ++ch)
                for (int32_t e = 0; e < s.channel[ch].codedBands; ++e)
                    ASSERT_TRUE(t.holeFlag[ch][e] == 0 || t.minSnr[ch][e] >= 0.8f);
        }
        ++checked;
    }
    EXPECT_GT(checked, 50);
}

}  // namespace
