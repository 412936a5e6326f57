// Psychoacoustic analysis of the re-quantiser on real granules of lame-made files and on synthetic ones:
// silent channels, intensity-coded right channels, and the bound on the thresholds before any reduction.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "mux/l3_psy.h"
#include "mux/l3_quantizer.h"
#include "support_real_granules.h"

namespace {

using quanttest::RealChannel;

std::vector<float> Noise(uint32_t seed, float level) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, level);
    std::vector<float> x(576);
    for (float& v : x) v = n(rng);
    return x;
}

// Both channels' spectra of a granule, channel ch at 576 x ch.
std::vector<float> Granule(const std::vector<float>& left, const std::vector<float>& right) {
    std::vector<float> x(left);
    x.insert(x.end(), right.begin(), right.end());
    return x;
}

// Each case pairs a noisy left channel with an all-zero right channel; only the right channel's
// block type decides its perceptual entropy. For example, {2, 0} and {0, 0} both expect 0, while
// {0, 2} and {2, 2} both expect 125.
TEST(L3Psy, SilentChannelHasNoPerceptualEntropy) {
    struct Case {
        int32_t leftType;
        int32_t rightType;
        float expectedRightPe;
    };
    const Case cases[] = {{0, 0, 0.0f}, {2, 0, 0.0f}, {0, 2, 125.0f}, {2, 2, 125.0f}, {1, 3, 0.0f}};
    // One state serves every case; psyReset before each analysis keeps one case's results out of
    // the next.
    auto state = std::make_unique<PsyState>();
    for (const Case& c : cases) {
        const std::vector<float> x = Granule(Noise(1, 2.0e4f), std::vector<float>(576, 0.0f));
        const int32_t types[2] = {c.leftType, c.rightType};
        psyReset(*state);
        // The arguments are the block types, a 44100 Hz rate, two channels, no mid/side or
        // intensity flags, the concatenated spectrum and no scalefactors; 0 means the granule was
        // analysed.
        ASSERT_EQ(psyAnalyseGranule(*state, types, 44100, 2, nullptr, nullptr, x.data(), nullptr), 0);
        EXPECT_EQ(state->summary[1].pe, c.expectedRightPe);
        EXPECT_EQ(state->summary[1].activeLines, 0);
        EXPECT_GT(state->summary[0].pe, 1000.0f);
        EXPECT_GT(state->summary[0].activeLines, 0);
        // The granule totals are the sums over both channels; the silent right channel adds its
        // entropy to the total but no active lines.
        EXPECT_EQ(state->peTotal, state->summary[0].pe + state->summary[1].pe);
        EXPECT_EQ(state->activeLinesTotal, state->summary[0].activeLines);
    }
    // Both silent, short blocks: the constant alone, no active lines.
    const std::vector<float> silent(1152, 0.0f);
    const int32_t types[2] = {2, 2};
    // There is no psyReset after the last case, yet the expected totals are those of this granule
    // alone.
    ASSERT_EQ(psyAnalyseGranule(*state, types, 44100, 2, nullptr, nullptr, silent.data(), nullptr), 0);
    // 250 is twice the 125 that one silent short-block channel carries.
    EXPECT_EQ(state->peTotal, 250.0f);
    EXPECT_EQ(state->activeLinesTotal, 0);
    // A rate without bands is refused.
    EXPECT_EQ(psyAnalyseGranule(*state, types, 44000, 2, nullptr, nullptr, silent.data(), nullptr), 1);
}

// An intensity granule: the right channel's working spectrum is zero from the first intensity band on (long
// blocks), or in the flagged bands of each window (short blocks); positions are the input's scalefactors,
// 7 where the band was coded mid/side; the quantised right channel is zero there.
TEST(L3Psy, IntensityGranuleZeroesTheRightChannelAndRecordsPositions) {
    auto state = std::make_unique<PsyState>();
    {
        const std::vector<float> left = Noise(2, 1.0e4f);
        const std::vector<float> right = Noise(3, 1.0e4f);
        const std::vector<float> x = Granule(left, right);
        int32_t ms[39] = {};
        int32_t is[39] = {};
        int32_t sf[39] = {};
        // Bands 0 to 13 are mid/side and band 14 is the first intensity band. Bands 16 and 18 are
        // flagged mid/side inside the intensity region, so their positions must read 7 while, for
        // example, band 15 reads 15 % 6 = 3.
        for (int32_t b = 0; b < 22; ++b) {
            sf[b] = b % 6;
            ms[b] = (b < 14 || b == 16 || b == 18) ? 1 : 0;
            is[b] = b >= 14 && ms[b] == 0 ? 1 : 0;
        }
        const int32_t types[2] = {0, 0};
        ASSERT_EQ(psyAnalyseGranule(*state, types, 44100, 2, ms, is, x.data(), sf), 0);
        const PsyIntensity& info = state->intensity;
        EXPECT_EQ(info.intensityPresent, 1);
        EXPECT_EQ(info.intensityStart[0], 14);
        for (int32_t b = 14; b < 22; ++b) EXPECT_EQ(info.intensityPosition[b], ms[b] ? 7 : sf[b]) << b;
        const PsyChannel& r = state->channel[1];
        for (int32_t i = 0; i < 576; ++i) {
            // With long blocks every line from borders[14] on is zero, including the mid/side
            // bands 16 and 18; the left channel passes through unchanged.
            EXPECT_EQ(r.spectrum[i], i < r.borders[14] ? right[i] : 0.0f) << i;
            EXPECT_EQ(state->channel[0].spectrum[i], left[i]);
        }
        // Quantised with the positions written into its scalefactors, the right channel is zero there.
        int32_t q[576];
        int32_t qsf[39] = {};
        const int32_t sbg[3] = {};
        // Bands below 14 keep scalefactor 0; only the intensity region receives the recorded
        // positions before all 22 bands are quantised with exponent -40.
        for (int32_t b = 14; b < 22; ++b) qsf[b] = info.intensityPosition[b];
        l3QuantizeBands(22, r.borders, r.spectrum, -40, 0, sbg, 0, 0, qsf, q);
        for (int32_t i = 0; i < 576; ++i) {
            // Lines below the first intensity band keep their audio, so only the zeroed region is
            // checked.
            if (i < r.borders[14]) continue;
            EXPECT_EQ(q[i], 0);
        }
    }
    {
        const std::vector<float> left = Noise(4, 1.0e4f);
        const std::vector<float> right = Noise(5, 1.0e4f);
        const std::vector<float> x = Granule(left, right);
        int32_t ms[39] = {};
        int32_t is[39] = {};
        int32_t sf[39] = {};
        // Window 0 starts at 13, which equals the short band count, so that window has no
        // intensity bands.
        const int32_t first[3] = {13, 8, 11};  // window 0 has none
        for (int32_t b = 0; b < 13; ++b)
            for (int32_t w = 0; w < 3; ++w) {
                const int32_t e = 3 * b + w;
                sf[e] = (b + w) % 7;
                // Entries interleave windows as 3 x band + window. Band 10 of window 1 is the only
                // mid/side band inside an intensity region, so it is the one flagged entry that
                // keeps its spectrum.
                is[e] = b >= first[w] && !(w == 1 && b == 10) ? 1 : 0;
                ms[e] = (w == 1 && b == 10) ? 1 : 0;
            }
        const int32_t types[2] = {2, 2};
        ASSERT_EQ(psyAnalyseGranule(*state, types, 44100, 2, ms, is, x.data(), sf), 0);
        const PsyIntensity& info = state->intensity;
        EXPECT_EQ(info.intensityPresent, 1);
        for (int32_t w = 0; w < 3; ++w) EXPECT_EQ(info.intensityStart[w], first[w]);
        const PsyChannel& r = state->channel[1];
        for (int32_t b = 0; b < 13; ++b)
            for (int32_t w = 0; w < 3; ++w) {
                const int32_t e = 3 * b + w;
                if (b >= first[w]) {
                    // Positions are checked only from each window's own start band; a mid/side
                    // entry there records 7.
                    EXPECT_EQ(info.intensityPosition[e], ms[e] ? 7 : sf[e]) << e;
                }
                for (int32_t i = r.borders[e]; i < r.borders[e + 1]; ++i)
                    ASSERT_EQ(r.spectrum[i], is[e] ? 0.0f : right[i]) << "band " << b << " window " << w;
            }
    }
}

// This maps each interleaved entry to its band by dividing by the window count, so short entries
// 3b to 3b+2 share band b's quiet threshold. It also requires every threshold to be positive and
// no larger than the greater of 1000 and that quiet threshold, and every entropy to be finite and
// non-negative.
void ExpectThresholdsBounded(const PsyState& s, int32_t channels) {
    for (int32_t ch = 0; ch < channels; ++ch) {
        const PsyChannel& c = s.channel[ch];
        // Layout 1 is used for short blocks (type 2) and layout 0 for every other block type.
        const PsyBandLayout& l = s.layout[c.blockType == 2 ? 1 : 0];
        for (int32_t e = 0; e < c.codedBands; ++e) {
            const int32_t band = e / c.windows;
            ASSERT_GT(c.threshold[e], 0.0f);
            ASSERT_LE(c.threshold[e], std::max(1000.0f, l.quietThreshold[band])) << "channel " << ch << " entry " << e;
        }
        const PsySummary& sum = s.summary[ch];
        ASSERT_TRUE(std::isfinite(sum.pe));
        ASSERT_GE(sum.pe, 0.0f);
        ASSERT_GE(sum.activeLines, 0);
    }
}

TEST(L3Psy, ThresholdsBeforeReductionStayBelowTheCapOrTheQuietThreshold) {
    auto state = std::make_unique<PsyState>();
    for (const char* name : {"cbr192_js.mp3", "vbr_v2.mp3", "cbr192_stereo.mp3", "mpeg2_22050.mp3"}) {
        const std::vector<RealChannel> channels = quanttest::ReadRealChannels(name);
        int32_t granules = 0;
        // The decoded channels alternate left and right; the k + 1 bound drops an unpaired last
        // entry.
        for (size_t k = 0; k + 1 < channels.size(); k += 2) {
            const RealChannel& l = channels[k];
            const RealChannel& r = channels[k + 1];
            ASSERT_EQ(l.channel, 0);
            ASSERT_EQ(r.channel, 1);
            const std::vector<float> x =
                Granule(std::vector<float>(l.x, l.x + 576), std::vector<float>(r.x, r.x + 576));
            int32_t ms[39];
            // Mode 1 is joint stereo, and bit value 2 of mode_extension turns on mid/side for
            // every band.
            const bool midSide = l.mode == 1 && (l.modeExtension & 2);
            for (int32_t& m : ms) m = midSide ? 1 : 0;
            const int32_t types[2] = {l.blockType, r.blockType};
            psyReset(*state);
            // No intensity flags are passed, but the right channel's scalefactors are.
            ASSERT_EQ(psyAnalyseGranule(*state, types, l.sampleRate, 2, ms, nullptr, x.data(), r.sf), 0);
            ExpectThresholdsBounded(*state, 2);
            ++granules;
        }
        EXPECT_GT(granules, 100) << name;
    }
    // Loud and very loud synthetic spectra at every rate.
    for (int32_t rate : {44100, 48000, 32000, 22050, 24000, 16000, 12000, 11025, 8000}) {
        for (int32_t type : {0, 2}) {
            const std::vector<float> x = Granule(Noise(6, 3.0e6f), Noise(7, 1.0e12f));
            // The types are {0, 2} and then {2, 0}, so each channel gets both block types at every
            // rate.
            const int32_t types[2] = {type, 2 - type};
            ASSERT_EQ(psyAnalyseGranule(*state, types, rate, 2, nullptr, nullptr, x.data(), nullptr), 0);
            ExpectThresholdsBounded(*state, 2);
        }
    }
}

}  // namespace
