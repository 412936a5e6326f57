// Intensity positions of the right channel of an MPEG-1 granule whose frame has the intensity bit set.
// After re-quantisation the right channel may have new zero bands below its first intensity band; every
// decoder reads such bands as intensity-coded, with their scalefactors as positions. A test-only model of
// MPEG-1 intensity decoding (ISO/IEC 11172-3 2.4.3.4.9.3; the last band, which has no scalefactor, takes
// the position of the band below it) checks that the bands the re-quantiser does not mean as intensity
// bands decode exactly as they would without intensity stereo.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "decoder/bit_buffer.h"
#include "decoder/layer3_bitstream.h"
#include "mux/l3_psy.h"
#include "mux/l3_quantizer.h"
#include "tests/support/bits.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Granule {
    int32_t blockType = 0;
    int32_t borders[40] = {};
    int32_t entries = 0;
    std::vector<int32_t> left = std::vector<int32_t>(576, 0);
    std::vector<int32_t> right = std::vector<int32_t>(576, 0);
};

int32_t BandsOf(int32_t blockType) { return blockType == 2 ? 13 : 22; }
int32_t WindowsOf(int32_t blockType) { return blockType == 2 ? 3 : 1; }
int32_t EntryOf(int32_t blockType, int32_t b, int32_t w) { return blockType == 2 ? 3 * b + w : b; }

Granule MakeGranule(int32_t blockType) {
    Granule g;
    g.blockType = blockType;
    l3ChannelBorders(44100, blockType, g.borders, &g.entries);
    return g;
}

void Fill(Granule& g, std::vector<int32_t>& q, int32_t band, int32_t w, int32_t value) {
    const int32_t e = EntryOf(g.blockType, band, w);
    for (int32_t i = g.borders[e]; i < g.borders[e + 1]; ++i) q[i] = (i % 3 == 0) ? value : -value;
}

// Decoded left and right values of one granule (values taken as they are, no dequantisation).
void ModelDecode(const Granule& g, const int32_t* sf, bool ms, bool intensity, std::vector<double>& outL,
                 std::vector<double>& outR) {
    outL.assign(576, 0.0);
    outR.assign(576, 0.0);
    const int32_t top = BandsOf(g.blockType) - 1;
    for (int32_t w = 0; w < WindowsOf(g.blockType); ++w) {
        int32_t boundary = 0;  // first band above the right channel's highest non-zero band
        for (int32_t b = 0; b <= top; ++b) {
            const int32_t e = EntryOf(g.blockType, b, w);
            for (int32_t i = g.borders[e]; i < g.borders[e + 1]; ++i)
                if (g.right[i] != 0) boundary = b + 1;
        }
        for (int32_t b = 0; b <= top; ++b) {
            const int32_t e = EntryOf(g.blockType, b, w);
            const int32_t pos = b < top ? sf[e] : sf[EntryOf(g.blockType, top - 1, w)];
            for (int32_t i = g.borders[e]; i < g.borders[e + 1]; ++i) {
                const double l = g.left[i];
                const double r = g.right[i];
                if (intensity && b >= boundary && pos >= 0 && pos < 7) {
                    const double k = std::tan(pos * kPi / 12.0);
                    outL[i] = l * k / (1.0 + k);
                    outR[i] = l / (1.0 + k);
                } else if (ms) {
                    outL[i] = (l + r) / std::sqrt(2.0);
                    outR[i] = (l - r) / std::sqrt(2.0);
                } else {
                    outL[i] = l;
                    outR[i] = r;
                }
            }
        }
    }
}

struct Case {
    std::string name;
    Granule g;
    PsyIntensity is;
    std::vector<int32_t> sfIn;      // the right channel's scalefactors before the call
    std::vector<int32_t> expected;  // after it
};

void RunCase(const Case& c) {
    SCOPED_TRACE(c.name);
    const Granule& g = c.g;
    int32_t rightMax[39] = {};
    bandMaxima(g.entries, g.borders, g.right.data(), rightMax);
    std::vector<int32_t> sf = c.sfIn;
    l3IntensityPositions(c.is, g.blockType, g.borders, g.left.data(), rightMax, sf.data());
    for (int32_t e = 0; e < g.entries; ++e) {
        // The last band's slot carries no bits; what it holds does not matter.
        if (e >= (g.blockType == 2 ? 36 : 21)) continue;
        EXPECT_EQ(sf[e], c.expected[e]) << "entry " << e;
    }
    // Every band the re-quantiser does not mean as an intensity band decodes as without intensity stereo.
    for (bool ms : {false, true}) {
        std::vector<double> l1, r1, l2, r2;
        ModelDecode(g, sf.data(), ms, true, l1, r1);
        ModelDecode(g, sf.data(), ms, false, l2, r2);
        for (int32_t w = 0; w < WindowsOf(g.blockType); ++w) {
            const int32_t start = c.is.intensityPresent ? c.is.intensityStart[w] : BandsOf(g.blockType);
            for (int32_t b = 0; b < start; ++b) {
                const int32_t e = EntryOf(g.blockType, b, w);
                for (int32_t i = g.borders[e]; i < g.borders[e + 1]; ++i) {
                    ASSERT_EQ(l1[i], l2[i]) << "ms " << ms << " band " << b << " window " << w;
                    ASSERT_EQ(r1[i], r2[i]) << "ms " << ms << " band " << b << " window " << w;
                }
            }
        }
    }
}

PsyIntensity NoIntensity(int32_t blockType) {
    PsyIntensity is;
    for (int32_t& s : is.intensityStart) s = BandsOf(blockType);
    return is;
}

TEST(L3Intensity, LongBlocksWalkDownFromTheIntensityStart) {
    std::vector<Case> cases;
    {
        Case c{"no intensity band: zero right bands become not-intensity where the left has values", MakeGranule(0),
               NoIntensity(0), std::vector<int32_t>(39, 3), std::vector<int32_t>(39, 3)};
        for (int32_t b = 0; b < 22; ++b) Fill(c.g, c.g.left, b, 0, b == 17 ? 0 : 2);
        for (int32_t b = 0; b < 15; ++b) Fill(c.g, c.g.right, b, 0, 1);
        for (int32_t b = 15; b <= 20; ++b) c.expected[b] = b == 17 ? 0 : 7;
        cases.push_back(c);
    }
    {
        // Band 20's position also serves band 21: a silent left band 20 under a sounding band 21 needs 7.
        Case c{"last band with left values above a silent left band", MakeGranule(0), NoIntensity(0),
               std::vector<int32_t>(39, 5), std::vector<int32_t>(39, 5)};
        for (int32_t b = 0; b < 22; ++b) Fill(c.g, c.g.left, b, 0, (b == 19 || b == 20) ? 0 : 4);
        for (int32_t b = 0; b < 18; ++b) Fill(c.g, c.g.right, b, 0, 1);
        c.expected[18] = 7;
        c.expected[19] = 0;
        c.expected[20] = 7;
        cases.push_back(c);
    }
    {
        Case c{"last two bands silent on the left", MakeGranule(0), NoIntensity(0), std::vector<int32_t>(39, 5),
               std::vector<int32_t>(39, 5)};
        for (int32_t b = 0; b < 20; ++b) Fill(c.g, c.g.left, b, 0, 4);
        for (int32_t b = 0; b < 18; ++b) Fill(c.g, c.g.right, b, 0, 1);
        c.expected[18] = 7;
        c.expected[19] = 7;
        c.expected[20] = 0;
        cases.push_back(c);
    }
    {
        // A non-zero last band on the right: no intensity region at all, nothing changes.
        Case c{"right values in the last band", MakeGranule(0), NoIntensity(0), std::vector<int32_t>(39, 2),
               std::vector<int32_t>(39, 2)};
        for (int32_t b = 0; b < 22; ++b) Fill(c.g, c.g.left, b, 0, 3);
        for (int32_t b = 0; b < 22; ++b)
            if (b < 12 || b == 21) Fill(c.g, c.g.right, b, 0, 1);
        cases.push_back(c);
    }
    {
        Case c{"intensity from band 12, three zeroed bands below", MakeGranule(0), NoIntensity(0),
               std::vector<int32_t>(39, 6), std::vector<int32_t>(39, 6)};
        c.is.intensityPresent = 1;
        c.is.intensityStart[0] = 12;
        for (int32_t b = 12; b < 22; ++b) c.is.intensityPosition[b] = b == 13 ? 7 : (b % 7);
        for (int32_t b = 0; b < 22; ++b) Fill(c.g, c.g.left, b, 0, (b == 9 || b == 11) ? 0 : 2);
        for (int32_t b = 0; b < 9; ++b) Fill(c.g, c.g.right, b, 0, 1);
        c.expected[9] = 0;
        c.expected[10] = 7;
        c.expected[11] = 0;
        for (int32_t b = 12; b < 22; ++b) c.expected[b] = c.is.intensityPosition[b];
        cases.push_back(c);
    }
    {
        // Only the last band was intensity-coded: band 20, silent on the left, carries its position.
        Case c{"intensity in the last band only", MakeGranule(0), NoIntensity(0), std::vector<int32_t>(39, 1),
               std::vector<int32_t>(39, 1)};
        c.is.intensityPresent = 1;
        c.is.intensityStart[0] = 21;
        c.is.intensityPosition[21] = 4;
        for (int32_t b = 0; b < 22; ++b) Fill(c.g, c.g.left, b, 0, b == 20 ? 0 : 2);
        for (int32_t b = 0; b < 20; ++b) Fill(c.g, c.g.right, b, 0, 1);
        c.expected[20] = 4;
        cases.push_back(c);
    }
    {
        Case c{"intensity in the last band only, left values in band 20", MakeGranule(0), NoIntensity(0),
               std::vector<int32_t>(39, 1), std::vector<int32_t>(39, 1)};
        c.is.intensityPresent = 1;
        c.is.intensityStart[0] = 21;
        c.is.intensityPosition[21] = 4;
        for (int32_t b = 0; b < 22; ++b) Fill(c.g, c.g.left, b, 0, 2);
        for (int32_t b = 0; b < 20; ++b) Fill(c.g, c.g.right, b, 0, 1);
        c.expected[20] = 7;
        cases.push_back(c);
    }
    for (const Case& c : cases) RunCase(c);
}

TEST(L3Intensity, ShortBlocksWalkDownPerWindow) {
    std::vector<Case> cases;
    {
        Case c{"windows without, with and beside intensity", MakeGranule(2), NoIntensity(2),
               std::vector<int32_t>(39, 2), std::vector<int32_t>(39, 2)};
        c.is.intensityPresent = 1;
        c.is.intensityStart[1] = 10;
        for (int32_t b = 10; b < 13; ++b) c.is.intensityPosition[3 * b + 1] = b - 9;
        for (int32_t b = 0; b < 13; ++b)
            for (int32_t w = 0; w < 3; ++w) Fill(c.g, c.g.left, b, w, (w == 1 && b == 9) ? 0 : 5);
        // Window 0: right zero in bands 11 and 12; window 1: zero from band 9 (intensity from 10);
        // window 2: right values in band 12, so no intensity region.
        for (int32_t b = 0; b < 11; ++b) Fill(c.g, c.g.right, b, 0, 1);
        for (int32_t b = 0; b < 9; ++b) Fill(c.g, c.g.right, b, 1, 1);
        for (int32_t b = 0; b < 13; ++b)
            if (b < 5 || b == 12) Fill(c.g, c.g.right, b, 2, 1);
        c.expected[3 * 11 + 0] = 7;
        c.expected[3 * 9 + 1] = 0;
        c.expected[3 * 10 + 1] = 1;
        c.expected[3 * 11 + 1] = 2;
        cases.push_back(c);
    }
    {
        Case c{"no intensity band, band 11 silent on the left under a sounding band 12", MakeGranule(2), NoIntensity(2),
               std::vector<int32_t>(39, 4), std::vector<int32_t>(39, 4)};
        for (int32_t b = 0; b < 13; ++b)
            for (int32_t w = 0; w < 3; ++w) Fill(c.g, c.g.left, b, w, b == 11 ? 0 : 5);
        for (int32_t w = 0; w < 3; ++w)
            for (int32_t b = 0; b < 8 + w; ++b) Fill(c.g, c.g.right, b, w, 2);
        for (int32_t w = 0; w < 3; ++w)
            for (int32_t b = 8 + w; b < 12; ++b) c.expected[3 * b + w] = 7;
        cases.push_back(c);
    }
    for (const Case& c : cases) RunCase(c);
}

// The last band has no scalefactor: decoders read it as intensity-coded with the band below's scalefactor as
// its position whenever it is all zero on the right, also while the band below has values (its scalefactor
// then being a step size). When the coarser step empties it that way, its largest value stays +1 or -1.
TEST(L3Intensity, LastBandEmptiedUnderASoundingBandBelowKeepsOneValue) {
    struct LastBandCase {
        const char* name;
        int32_t blockType;
        int32_t belowSf;      // the right channel's scalefactor of the band below the last
        bool belowSounds;     // the right channel's band below has values
        bool leftSounds;      // the left channel has values in the last band
        bool inputHadValues;  // the working spectrum has values in the last band
        bool kept;            // a value of the last band is kept
    };
    const LastBandCase cases[] = {
        {"long: emptied under a sounding band 20", 0, 3, true, true, true, true},
        {"long: band 20's scalefactor reads as no intensity", 0, 7, true, true, true, false},
        {"long: left silent in the last band", 0, 3, true, false, true, false},
        {"long: band 20 empty too (the walk-down's case)", 0, 3, false, true, true, false},
        {"long: no values to keep", 0, 3, true, true, false, false},
        {"short: emptied under a sounding band 11", 2, 0, true, true, true, true},
        {"short: band 11's scalefactor reads as no intensity", 2, 7, true, true, true, false},
    };
    for (const LastBandCase& c : cases) {
        SCOPED_TRACE(c.name);
        Granule g = MakeGranule(c.blockType);
        const int32_t top = BandsOf(c.blockType) - 1;
        std::vector<float> x(576, 0.0f);
        std::vector<int32_t> sf(39, 2);
        for (int32_t w = 0; w < WindowsOf(c.blockType); ++w) {
            for (int32_t b = 0; b <= top; ++b) {
                if (b < top || c.leftSounds) Fill(g, g.left, b, w, 3);
                if (b < top - 1 || (b == top - 1 && c.belowSounds)) Fill(g, g.right, b, w, 1);
            }
            sf[EntryOf(c.blockType, top - 1, w)] = c.belowSf;
            // Values too small for the step, the largest of them negative, on a different line per window.
            const int32_t e = EntryOf(c.blockType, top, w);
            for (int32_t i = g.borders[e]; i < g.borders[e + 1] && c.inputHadValues; ++i)
                x[i] = (i == g.borders[e] + 2 + w) ? -0.4f : 0.1f;
        }
        const std::vector<int32_t> before = g.right;
        l3KeepLastBandCoded(c.blockType, g.borders, x.data(), g.left.data(), sf.data(), g.right.data());
        for (int32_t w = 0; w < WindowsOf(c.blockType); ++w) {
            const int32_t e = EntryOf(c.blockType, top, w);
            for (int32_t i = g.borders[e]; i < g.borders[e + 1]; ++i) {
                const int32_t expected = c.kept && i == g.borders[e] + 2 + w ? -1 : before[i];
                ASSERT_EQ(g.right[i], expected) << "window " << w << " line " << i;
            }
        }
        if (!c.kept) {
            for (int32_t i = 0; i < 576; ++i) ASSERT_EQ(g.right[i], before[i]) << "line " << i;
        }
        if (!c.inputHadValues) continue;  // the input itself had the last band intensity-coded
        // With the walk-down after it, every band decodes as without intensity stereo.
        int32_t rightMax[39] = {};
        bandMaxima(g.entries, g.borders, g.right.data(), rightMax);
        l3IntensityPositions(NoIntensity(c.blockType), g.blockType, g.borders, g.left.data(), rightMax, sf.data());
        for (bool ms : {false, true}) {
            std::vector<double> l1, r1, l2, r2;
            ModelDecode(g, sf.data(), ms, true, l1, r1);
            ModelDecode(g, sf.data(), ms, false, l2, r2);
            for (int32_t i = 0; i < 576; ++i) {
                ASSERT_EQ(l1[i], l2[i]) << "ms " << ms << " line " << i;
                ASSERT_EQ(r1[i], r2[i]) << "ms " << ms << " line " << i;
            }
        }
    }
}

// MPEG-2/2.5: the zero right bands between the highest non-zero band and the first intensity band get
// the value the project decoder (ISO/IEC 13818-3) reads as "not intensity-coded" for their partition.
TEST(L3Intensity, LsfZeroBandsBelowTheIntensityStartGetTheIllegalPosition) {
    struct LsfCase {
        int32_t blockType;
        int32_t present;
        int32_t start[3];
        int32_t highestNonZero[3];  // per window, -1 for none
    };
    const LsfCase cases[] = {
        {0, 1, {15, 15, 15}, {10, 10, 10}}, {0, 0, {22, 22, 22}, {12, 12, 12}}, {0, 1, {3, 3, 3}, {-1, -1, -1}},
        {2, 1, {9, 13, 6}, {4, 7, 5}},      {2, 0, {13, 13, 13}, {2, 11, 8}},
    };
    for (const LsfCase& c : cases) {
        SCOPED_TRACE(c.blockType * 100 + c.start[0]);
        const int32_t windows = WindowsOf(c.blockType);
        const int32_t bands = BandsOf(c.blockType);
        int32_t sf[39] = {};
        int32_t rightMax[39] = {};
        PsyIntensity is;
        is.intensityPresent = c.present;
        for (int32_t w = 0; w < 3; ++w) is.intensityStart[w] = c.start[w];
        for (int32_t w = 0; w < windows; ++w)
            for (int32_t b = 0; b < bands; ++b) {
                const int32_t e = EntryOf(c.blockType, b, w);
                sf[e] = b <= c.highestNonZero[w] ? 1 + (b % 3) : 0;
                rightMax[e] = b <= c.highestNonZero[w] ? 5 : 0;
                is.intensityPosition[e] = b % 4;
            }
        l3CopyIntensityPositions(is, c.blockType, sf);
        int32_t nr[4];
        int32_t slen[4];
        const int32_t value = l3LsfScalefacCompress(1, c.blockType, sf, 0, nr, slen, is.intensityStart, bands);
        ASSERT_GE(value, 0);
        l3LsfIntensityFill(is, c.blockType, rightMax, nr, slen, sf);

        kvtest::BitWriter writer;
        int32_t k = 0;
        for (int32_t p = 0; p < 4; ++p)
            for (int32_t i = 0; i < nr[p]; ++i, ++k) writer.Put(static_cast<uint32_t>(sf[k]), slen[p]);
        Layer3FrameInfo info;
        info.channels = 2;
        info.mpeg1 = 0;
        info.bandTableSet = 0;
        info.sampleRate = 22050;
        info.mode = 1;
        info.modeExtension = 1;
        info.bands = Layer3BandTable(0, 22050);
        std::vector<uint8_t> ring(256, 0);
        std::copy(writer.bytes.begin(), writer.bytes.end(), ring.begin());
        BitBuffer reader(ring.data(), 256, true);
        Layer3GranuleInfo gi{};
        gi.scalefac_compress = value;
        gi.window_switching_flag = c.blockType != 0;
        gi.block_type = c.blockType;
        Layer3Scalefactors read{};
        const int32_t scfsi[4] = {};
        ReadScalefactors(reader, gi, read, info, scfsi, 0, 1);
        for (int32_t w = 0; w < windows; ++w) {
            const int32_t start = c.present ? c.start[w] : bands;
            for (int32_t b = 0; b < bands - 1; ++b) {
                const int32_t got = c.blockType == 2 ? read.shortSf[w][b] : read.longSf[b];
                const int32_t limit = c.blockType == 2 ? read.isLimitShort[b] : read.isLimitLong[b];
                if (b <= c.highestNonZero[w]) {
                    EXPECT_EQ(got, 1 + (b % 3)) << "band " << b << " window " << w;
                } else if (b < start) {
                    EXPECT_EQ(got, limit) << "band " << b << " window " << w;
                } else {
                    EXPECT_EQ(got, b % 4) << "band " << b << " window " << w;
                    EXPECT_LT(got, limit);
                }
            }
        }
    }
}

}  // namespace
