// The re-quantiser's quantiser against the project decoder as an oracle: real granules of lame-made files
// and synthetic granules are dequantised by the decoder and quantised again with the same step sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "decoder/layer3_spectrum.h"
#include "decoder/mpeg_tables.h"
#include "mux/l3_quantizer.h"
#include "support_real_granules.h"

namespace {

using quanttest::RealChannel;

struct FixtureCase {
    const char* name;
    bool needsShortBlocks;
};

// Re-quantising with the input's own step sizes gives back the input's values: exactly while the 9-bit
// mantissa of the quantiser's |y|^0.75 cannot lose a whole step (|q| <= 276), at most 0.15 % lower above.
TEST(L3Quantizer, InputStepSizesGiveBackTheInputValues) {
    const FixtureCase fixtures[] = {{"cbr192_js.mp3", false},
                                    {"cbr128_js.mp3", false},
                                    {"vbr_v2.mp3", false},
                                    {"cbr192_stereo.mp3", true},
                                    {"mpeg2_22050.mp3", false}};
    for (const FixtureCase& f : fixtures) {
        const std::vector<RealChannel> channels = quanttest::ReadRealChannels(f.name);
        ASSERT_GT(channels.size(), 100u) << f.name;
        int32_t shortGranules = 0;
        int32_t largeValues = 0;
        int32_t lowered = 0;
        int32_t preflagged = 0;
        int32_t silenced = 0;
        for (const RealChannel& c : channels) {
            ASSERT_EQ(c.mixedBlock, 0) << f.name;
            // Very quiet granules (global_gain below 83) lie outside the decoder's gain table: it plays them
            // as silence, so there is no spectrum to compare with.
            if (c.silencedValues > 0) {
                ++silenced;
                continue;
            }
            int32_t borders[40];
            int32_t entries = 0;
            ASSERT_EQ(l3ChannelBorders(c.sampleRate, c.blockType, borders, &entries), 0);
            ASSERT_EQ(entries, c.blockType == 2 ? 39 : 22);
            ASSERT_EQ(borders[entries], 576);
            int32_t q[576];
            l3QuantizeBands(entries, borders, c.x, c.globalGain - 150, c.blockType, c.subblockGain, c.preflag,
                            c.scalefacScale, c.sf, q);
            shortGranules += c.blockType == 2;
            preflagged += c.preflag;
            for (int32_t i = 0; i < 576; ++i) {
                const int32_t a = std::abs(c.q[i]);
                if (a <= 276) {
                    ASSERT_EQ(q[i], c.q[i]) << f.name << " frame " << c.frame << " gr " << c.granule << " ch "
                                            << c.channel << " line " << i;
                    continue;
                }
                ++largeValues;
                ASSERT_EQ(q[i] < 0, c.q[i] < 0);
                ASSERT_LE(std::abs(q[i]), a);
                ASSERT_GE(std::abs(q[i]), a - std::floor(a * 0.0015)) << f.name << " line " << i;
                lowered += std::abs(q[i]) < a;
            }
        }
        if (f.needsShortBlocks) {
            EXPECT_GT(shortGranules, 0) << f.name;
        }
        EXPECT_LT(silenced * 50, static_cast<int32_t>(channels.size())) << f.name;
        std::printf(
            "%s: %zu channel granules (%d silent in the decoder), %d short, %d with preflag, %d values above "
            "276 (%d lower)\n",
            f.name, channels.size(), silenced, shortGranules, preflagged, largeValues, lowered);
    }
}

Layer3FrameInfo FrameInfo(int32_t sampleRate) {
    Layer3FrameInfo info;
    info.channels = 1;
    info.mpeg1 = sampleRate >= 32000 ? 1 : 0;
    info.bandTableSet = info.mpeg1 ? 1 : 0;
    info.sampleRate = sampleRate;
    info.mode = 3;
    info.bands = Layer3BandTable(info.bandTableSet, sampleRate);
    return info;
}

struct SyntheticCase {
    int32_t sampleRate;
    int32_t blockType;
    int32_t preflag;
    int32_t scalefacScale;
    int32_t subblockGain[3];
};

// Random values and step sizes, dequantised by the decoder's Requantize and quantised again: every value
// comes back, including the last long band (no scalefactor, no pre-emphasis) and the short band 12 of each
// window (no scalefactor, but its window's subblock_gain).
TEST(L3Quantizer, SyntheticGranulesRoundTripThroughTheDecoder) {
    const SyntheticCase cases[] = {
        {44100, 0, 0, 0, {0, 0, 0}}, {44100, 0, 1, 1, {0, 0, 0}}, {44100, 1, 1, 0, {0, 0, 0}},
        {44100, 3, 0, 1, {0, 0, 0}}, {44100, 2, 0, 0, {0, 0, 0}}, {44100, 2, 0, 1, {1, 4, 7}},
        {44100, 2, 0, 0, {3, 0, 2}}, {48000, 2, 0, 1, {2, 2, 5}}, {22050, 0, 1, 1, {0, 0, 0}},
        {22050, 2, 0, 0, {6, 1, 0}}, {8000, 2, 0, 1, {1, 2, 3}},  {32000, 0, 0, 0, {0, 0, 0}},
    };
    std::mt19937 rng(1234);
    for (const SyntheticCase& c : cases) {
        const Layer3FrameInfo info = FrameInfo(c.sampleRate);
        for (int32_t round = 0; round < 20; ++round) {
            Layer3GranuleInfo gi{};
            // The decoder's gain table covers 2^(-i/4) for i = 0..127 and silences bands outside it: the
            // global_gain keeps the largest shift of the case inside.
            const int32_t maxSbg = std::max(c.subblockGain[0], std::max(c.subblockGain[1], c.subblockGain[2]));
            const int32_t minGain = 83 + 2 * ((c.scalefacScale + 1) * (7 + 3 * c.preflag) + 4 * maxSbg);
            gi.global_gain = minGain + static_cast<int32_t>(rng() % static_cast<uint32_t>(211 - minGain));
            gi.window_switching_flag = c.blockType != 0;
            gi.block_type = c.blockType;
            gi.preflag = c.preflag;
            gi.scalefac_scale = c.scalefacScale;
            for (int32_t w = 0; w < 3; ++w) gi.subblock_gain[w] = c.subblockGain[w];
            gi.nonzeroCount = 576;
            gi.longOnly = c.blockType != 2;
            gi.longSfbCount = 22;
            gi.shortSfbCount = 13;
            Layer3Scalefactors sf{};
            int32_t ours[39];
            for (int32_t b = 0; b < 21; ++b) sf.longSf[b] = static_cast<int32_t>(rng() % 8);
            for (int32_t b = 0; b < 12; ++b)
                for (int32_t w = 0; w < 3; ++w) sf.shortSf[w][b] = static_cast<int32_t>(rng() % 8);
            if (c.blockType == 2) {
                for (int32_t b = 0; b < 13; ++b)
                    for (int32_t w = 0; w < 3; ++w) ours[3 * b + w] = sf.shortSf[w][b];
            } else {
                for (int32_t b = 0; b < 21; ++b) ours[b] = sf.longSf[b];
                // The last band has no scalefactor; whatever the slot holds must not move its step.
                ours[21] = static_cast<int32_t>(rng() % 16);
            }
            int32_t values[576];
            for (int32_t i = 0; i < 576; ++i) {
                const uint32_t r = rng();
                const int32_t m = (r & 7) == 0 ? static_cast<int32_t>(r >> 8) % 277 : static_cast<int32_t>(r >> 8) % 6;
                values[i] = (r & 8) ? -m : m;
            }
            float x[576];
            Requantize(values, x, gi, sf, info);
            int32_t borders[40];
            int32_t entries = 0;
            ASSERT_EQ(l3ChannelBorders(c.sampleRate, c.blockType, borders, &entries), 0);
            int32_t q[576];
            l3QuantizeBands(entries, borders, x, gi.global_gain - 150, c.blockType, gi.subblock_gain, c.preflag,
                            c.scalefacScale, ours, q);
            for (int32_t i = 0; i < 576; ++i)
                ASSERT_EQ(q[i], values[i]) << c.sampleRate << " type " << c.blockType << " line " << i;
        }
    }
}

// A band without a scalefactor quantises to zeros whatever its spectrum; the others are not disturbed.
TEST(L3Quantizer, BandWithoutScalefactorIsZero) {
    struct Case {
        int32_t blockType;
        int32_t entry;
    };
    const Case cases[] = {{0, 0}, {0, 7}, {0, 21}, {2, 0}, {2, 17}, {2, 38}};
    for (const Case& c : cases) {
        int32_t borders[40];
        int32_t entries = 0;
        ASSERT_EQ(l3ChannelBorders(44100, c.blockType, borders, &entries), 0);
        float x[576];
        for (int32_t i = 0; i < 576; ++i) x[i] = (i % 2 ? -1.0f : 1.0f) * 3.0e5f;
        int32_t sf[39] = {};
        int32_t sbg[3] = {};
        int32_t reference[576];
        l3QuantizeBands(entries, borders, x, 20, c.blockType, sbg, 0, 0, sf, reference);
        sf[c.entry] = kL3NoScalefactor;
        int32_t q[576];
        l3QuantizeBands(entries, borders, x, 20, c.blockType, sbg, 0, 0, sf, q);
        for (int32_t i = 0; i < 576; ++i) {
            const bool inside = i >= borders[c.entry] && i < borders[c.entry + 1];
            EXPECT_NE(reference[i], 0);
            EXPECT_EQ(q[i], inside ? 0 : reference[i]) << c.blockType << " entry " << c.entry << " line " << i;
        }
    }
}

// Borders of a short-block channel address the spectrum in bitstream order; unknown rates and block types
// are refused.
TEST(L3Quantizer, BandBorders) {
    struct Case {
        int32_t rate;
        int32_t blockType;
        int32_t result;
        int32_t count;
        int32_t sameAs;  // the rate whose table is used
    };
    const Case cases[] = {{44100, 0, 0, 22, 44100}, {44100, 2, 0, 13, 44100}, {48000, 3, 0, 22, 48000},
                          {11025, 2, 0, 13, 16000}, {12000, 0, 0, 22, 16000}, {8000, 2, 0, 13, 8000},
                          {44100, 4, 1, 0, 0},      {44100, -1, 1, 0, 0},     {11000, 0, 1, 0, 0}};
    for (const Case& c : cases) {
        int32_t borders[23] = {};
        int32_t count = 0;
        EXPECT_EQ(sfbBordersForRate(c.rate, c.blockType, borders, &count), c.result) << c.rate;
        if (c.result != 0) continue;
        EXPECT_EQ(count, c.count);
        const SfbBandTable* t = SfbBandTableForRate(c.sameAs);
        for (int32_t b = 0; b <= count; ++b)
            EXPECT_EQ(borders[b], c.blockType == 2 ? t->shortBorders[b] : t->longBorders[b]) << c.rate << " " << b;
    }
    int32_t borders[40];
    int32_t entries = 0;
    ASSERT_EQ(l3ChannelBorders(44100, 2, borders, &entries), 0);
    ASSERT_EQ(entries, 39);
    // Band 4 (16..22 in each window) is entries 12..14 at 48, 54, 60; band 12 (136..192) ends the granule.
    EXPECT_EQ(borders[12], 48);
    EXPECT_EQ(borders[13], 54);
    EXPECT_EQ(borders[14], 60);
    EXPECT_EQ(borders[15], 66);
    EXPECT_EQ(borders[36], 408);
    EXPECT_EQ(borders[37], 464);
    EXPECT_EQ(borders[38], 520);
    EXPECT_EQ(borders[39], 576);
}

// The fast quantiser against sign(y) x floor(|y|^0.75 + 0.4054) in double precision: equal wherever the
// 9-bit mantissa cannot move the result across an integer, never above it, at most 0.15 % below.
TEST(L3Quantizer, BandQuantiserMatchesThePowerLaw) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> logMagnitude(-8.0, 30.0);
    const int32_t exponents[] = {-150, -37, -1, 0, 1, 3, 58, 105};
    for (int32_t g : exponents) {
        float x[512];
        for (float& v : x) v = static_cast<float>((rng() & 1 ? -1.0 : 1.0) * std::exp2(logMagnitude(rng)));
        int32_t q[512];
        l3QuantizeBand(g, 512, x, q);
        for (int32_t i = 0; i < 512; ++i) {
            const double y = static_cast<double>(x[i] * static_cast<float>(std::exp2(-g / 4.0)));
            const double exact = std::floor(std::pow(std::fabs(y), 0.75) + 0.4054);
            if (exact >= kL3QuantizerCap) {
                EXPECT_EQ(std::abs(q[i]), kL3QuantizerCap);
                continue;
            }
            EXPECT_EQ(q[i] < 0, x[i] < 0 && q[i] != 0);
            EXPECT_LE(std::abs(q[i]), exact) << g << " " << x[i];
            EXPECT_GE(std::abs(q[i]), std::floor(exact * (1.0 - 0.0015))) << g << " " << x[i];
        }
    }
    // Magnitudes far beyond any Layer III value, and non-finite input, stay defined.
    const float extreme[4] = {3.0e38f, -3.0e38f, INFINITY, NAN};
    int32_t q[4];
    l3QuantizeBand(-200, 4, extreme, q);
    EXPECT_EQ(q[0], kL3QuantizerCap);
    EXPECT_EQ(q[1], -kL3QuantizerCap);
    EXPECT_EQ(q[2], kL3QuantizerCap);
    EXPECT_EQ(std::abs(q[3]), kL3QuantizerCap);
}

TEST(L3Quantizer, BandMaxima) {
    int32_t borders[40];
    int32_t entries = 0;
    ASSERT_EQ(l3ChannelBorders(44100, 2, borders, &entries), 0);
    int32_t q[576] = {};
    q[borders[5] + 1] = -9;
    q[borders[5]] = 4;
    q[575] = 8191;
    int32_t bandMax[39];
    EXPECT_EQ(bandMaxima(entries, borders, q, bandMax), 8191);
    for (int32_t e = 0; e < 39; ++e) EXPECT_EQ(bandMax[e], e == 5 ? 9 : (e == 38 ? 8191 : 0));
}

// The right channel's scalefactor slots beyond its entries are marked unused; the last long band keeps
// its audio.
TEST(L3Quantizer, UnusedScalefactorSlotsNeverReachTheLastBand) {
    for (int32_t blockType : {0, 2}) {
        int32_t borders[40];
        int32_t entries = 0;
        ASSERT_EQ(l3ChannelBorders(44100, blockType, borders, &entries), 0);
        int32_t sf[39];
        for (int32_t& v : sf) v = 1;
        l3ClearUnusedScalefactors(entries, sf);
        for (int32_t k = 0; k < 39; ++k) EXPECT_EQ(sf[k], k < entries ? 1 : kL3NoScalefactor);
        float x[576];
        for (float& v : x) v = 5.0e4f;
        int32_t q[576];
        const int32_t sbg[3] = {};
        l3QuantizeBands(entries, borders, x, 0, blockType, sbg, 0, 0, sf, q);
        const int32_t last = entries - 1;
        for (int32_t i = borders[last]; i < borders[last + 1]; ++i) ASSERT_NE(q[i], 0) << blockType << " " << i;
    }
}

}  // namespace
