// Single steps of the Layer III core against direct evaluations of the formulas of ISO/IEC 11172-3, and the
// decoder's intended departures from other decoders, each on its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/bit_buffer.h"
#include "decoder/hybrid_filterbank.h"
#include "decoder/layer3_bitstream.h"
#include "decoder/layer3_spectrum.h"
#include "decoder/mpeg_tables.h"
#include "decoder/synthesis_filterbank.h"
#include "tests/support/bits.h"
#include "tests/support/float_bits.h"
#include "tests/support/frame_builder.h"

using namespace kvtest;

namespace {

// Used only by the reference formulas below, which are evaluated in double precision so that the
// decoder's float results can be compared with a tolerance.
constexpr double kPi = 3.14159265358979323846;

// Builds the frame description each test needs. Only band table set 1 sets the mpeg1 flag. The
// mode is fixed at 1, and the stereo tests overwrite it. The band borders come from
// Layer3BandTable, so each test reads the same table the decoder reads.
Layer3FrameInfo Info(int32_t bandTableSet, int32_t rate, int32_t channels = 2) {
    Layer3FrameInfo info;
    info.channels = channels;
    info.mpeg1 = bandTableSet == 1 ? 1 : 0;
    info.bandTableSet = bandTableSet;
    info.sampleRate = rate;
    info.mode = 1;
    info.bands = Layer3BandTable(bandTableSet, rate);
    return info;
}

TEST(Layer3Steps, BandTablesPerVersion) {
    // MPEG-2.5 at 11025 and 12000 Hz reads its bands with the 22050 Hz borders.
    EXPECT_EQ(Layer3BandTable(2, 11025), SfbBandTableForRate(22050));
    // 12000 Hz resolves to the same 22050 Hz table pointer as 11025 Hz, so both are compared by
    // address.
    EXPECT_EQ(Layer3BandTable(2, 12000), SfbBandTableForRate(22050));
    // 8000 Hz is checked byte for byte against literal borders. The top long bands shrink to 2
    // lines each (566..576). Short bands 9..11 are 2 lines wide and band 12 is 26 wide.
    const int16_t long8000[23] = {0,   12,  24,  36,  48,  60,  72,  88,  108, 132, 160, 192,
                                  232, 280, 336, 400, 476, 566, 568, 570, 572, 574, 576};
    const int16_t short8000[14] = {0, 8, 16, 24, 36, 52, 72, 96, 124, 160, 162, 164, 166, 192};
    const SfbBandTable* t = Layer3BandTable(2, 8000);
    EXPECT_EQ(std::memcmp(t->longBorders, long8000, sizeof(long8000)), 0);
    EXPECT_EQ(std::memcmp(t->shortBorders, short8000, sizeof(short8000)), 0);
    EXPECT_EQ(Layer3BandTable(1, 48000), SfbBandTableForRate(48000));
    EXPECT_EQ(Layer3BandTable(0, 16000), SfbBandTableForRate(16000));
}

struct GainCase {
    int32_t globalGain;
    int32_t scalefactor;
    int32_t scaleBit;
    int32_t value;
    double expected;
};

// Expected values follow the standard's rule: |v|^(4/3) * sign * 32768 * 2^((globalGain - 210 -
// 2*(1+scaleBit)*scalefactor) / 4). For the fourth case the exponent is (200 - 210 - 12) / 4 =
// -5.5. Table index 127 (gain 83) still decodes; indexes -1 and 130 zero the band instead.
TEST(Layer3Steps, RequantisationAndOutOfTableGainsSilenceTheBand) {
    const GainCase cases[] = {
        {210, 0, 0, 1, 32768.0},
        {210, 0, 0, -3, -std::pow(3.0, 4.0 / 3.0) * 32768.0},
        {209, 0, 0, 128, std::pow(128.0, 4.0 / 3.0) * 32768.0 * std::pow(2.0, -0.25)},
        {200, 3, 1, 7, std::pow(7.0, 4.0 / 3.0) * 32768.0 * std::pow(2.0, -(2.0 * 2 * 3 - 200 + 210) / 4.0)},
        {211, 0, 0, 1, 0.0},  // gain index -1: outside the table
        {80, 0, 0, 1, 0.0},   // gain index 130: outside the table
        {83, 0, 0, 1, 32768.0 * std::pow(2.0, -127 / 4.0)},
    };
    const Layer3FrameInfo info = Info(1, 44100);
    for (const GainCase& c : cases) {
        Layer3GranuleInfo gi{};
        gi.global_gain = c.globalGain;
        gi.scalefac_scale = c.scaleBit;
        // The non-zero count of 8 and two long bands cover exactly bands 0 and 1. Every line past
        // them must stay zero.
        gi.nonzeroCount = 8;
        gi.longOnly = 1;
        gi.longSfbCount = 2;
        Layer3Scalefactors sf{};
        sf.longSf[1] = c.scalefactor;
        int32_t values[576] = {};
        values[5] = c.value;  // band 1 (lines 4..7)
        float spectrum[576];
        Requantize(values, spectrum, gi, sf, info);
        // Relative tolerance of 1e-6, plus 1e-9 so that cases expecting 0.0 demand an exact zero.
        EXPECT_NEAR(spectrum[5], c.expected, std::fabs(c.expected) * 1e-6 + 1e-9) << c.globalGain << " " << c.value;
        for (int32_t k = 0; k < 576; ++k) {
            if (k != 5) {
                EXPECT_EQ(spectrum[k], 0.0f);
            }
        }
    }
}

// MPEG-2 mixed blocks start region 1 at long border 6 plus two short-band widths (band 3).
TEST(Layer3Steps, Mpeg2MixedBlockRegionStart) {
    // region1 is the first line of region 1, where the expected single non-zero value lands.
    struct Case {
        int32_t set;
        int32_t rate;
        int32_t region1;
    };
    const Case cases[] = {{0, 22050, 36 + 2 * (18 - 12)}, {0, 16000, 36 + 2 * 6}, {1, 44100, 36}};
    for (const Case& c : cases) {
        const Layer3FrameInfo info = Info(c.set, c.rate, 1);
        // Region 0 uses table 0 (no bits); region 1 table 1: pair (1, 0) "01" + sign "0", then (0, 0) "1".
        BitWriter w;
        w.Put(0b010, 3);
        const int32_t bigValues = 60;
        // Region 1 has (2*60 - region1)/2 pairs. The first pair was written above, and each
        // remaining pair is the 1-bit (0, 0) code. At 22050 Hz that is 35 more bits, 38 in all.
        // Nothing is written for the count1 region, so decoding must stop at part2_3_length.
        for (int32_t pair = 1; pair < (2 * bigValues - c.region1) / 2; ++pair) w.Put(1, 1);
        std::vector<uint8_t> ring(2048, 0);
        std::copy(w.bytes.begin(), w.bytes.end(), ring.begin());
        BitBuffer reservoir(ring.data(), 2048, false);
        // The whole ring counts as held, so only part2_3_length limits how far DecodeSpectrum
        // reads.
        reservoir.heldBits = 8 * 2048;
        Layer3GranuleInfo gi{};
        gi.part2_3_length = static_cast<int32_t>(w.bits);
        gi.big_values = bigValues;
        gi.window_switching_flag = 1;
        gi.block_type = 2;
        gi.mixed_block_flag = 1;
        gi.table_select[0] = 0;
        gi.table_select[1] = 1;
        gi.region0_count = 7;
        gi.count1table_select = 1;
        int32_t values[576];
        // markBits starts at zero so that afterwards it equals the bits consumed. The last check
        // requires that to be exactly part2_3_length.
        reservoir.markBits = 0;
        DecodeSpectrum(reservoir, values, gi, info);
        // Only line region1 may be 1. A wrong region start would decode the pair with table 0 (no
        // bits) or shift it to another line.
        for (int32_t k = 0; k < 576; ++k) EXPECT_EQ(values[k], k == c.region1 ? 1 : 0) << c.rate << " line " << k;
        EXPECT_EQ(reservoir.markBits, gi.part2_3_length);
    }
}

// Short blocks: per window, the band after the highest band holding a non-zero value; a window with no
// non-zero value keeps the granule's short band count.
TEST(Layer3Steps, ShortBandCountsPerWindow) {
    const Layer3FrameInfo info = Info(1, 44100, 1);
    const int16_t* sb = info.bands->shortBorders;
    BuilderFrame f;
    f.mode = 3;
    BuilderGranule& g = f.gr[0][0];
    g.window_switching_flag = 1;
    g.block_type = 2;
    auto line = [&](int32_t band, int32_t window, int32_t k) {
        return 3 * sb[band] + window * (sb[band + 1] - sb[band]) + k;
    };
    g.lines[line(8, 0, 2)] = 1;   // window 0: highest band 8
    g.lines[line(5, 1, 0)] = -1;  // window 1: highest band 5
    // A lower non-zero in window 0 leaves that window's highest band at 8. Window 2 gets no value,
    // so it keeps the granule's count.
    g.lines[line(2, 0, 1)] = 1;
    // The builder encodes the granule and reports its part2_3_length, which is copied into gi
    // below.
    const std::vector<uint8_t> main = BuildMainData(f);
    std::vector<uint8_t> ring(2048, 0);
    std::copy(main.begin(), main.end(), ring.begin());
    BitBuffer reservoir(ring.data(), 2048, false);
    // Only the built bytes are held, unlike the other tests that hold the whole 2048-byte ring.
    reservoir.heldBits = 8 * static_cast<int32_t>(main.size());
    Layer3GranuleInfo gi{};
    gi.part2_3_length = g.part2_3_length;
    gi.window_switching_flag = 1;
    gi.block_type = 2;
    gi.count1table_select = 1;
    Layer3Scalefactors sf{};
    int32_t scfsi[4] = {};
    int32_t values[576];
    // Scalefactors come first, so the read position reaches the Huffman data that DecodeSpectrum
    // expects to find next.
    ReadScalefactors(reservoir, gi, sf, info, scfsi, 0, 0);
    DecodeSpectrum(reservoir, values, gi, info);
    EXPECT_EQ(values[line(8, 0, 2)], 1);
    EXPECT_EQ(values[line(5, 1, 0)], -1);
    // The non-zero count ends one past the highest non-zero line, here in window 0 of band 8.
    EXPECT_EQ(gi.nonzeroCount, line(8, 0, 2) + 1);
    EXPECT_EQ(gi.longOnly, 0);
    EXPECT_EQ(gi.shortSfbCount, 9);  // 3 * border[9] is the first to reach the non-zero count
    EXPECT_EQ(gi.shortSfbCountWindow[0], 9);
    EXPECT_EQ(gi.shortSfbCountWindow[1], 6);
    EXPECT_EQ(gi.shortSfbCountWindow[2], gi.shortSfbCount);
}

// A region-2 boundary index past the 23-entry band table is clamped to the last boundary (576).
TEST(Layer3Steps, Region2IndexPastTheBandTableIsClamped) {
    const Layer3FrameInfo info = Info(1, 44100, 1);
    ASSERT_LT(info.bands->longBorders[16], 500);
    // Regions 0 and 1 use table 1, region 2 table 0: clamped, region 1 reaches line 576, so a pair coded at
    // line 500 is decoded.
    BitWriter w;
    for (int32_t pair = 0; pair < 288; ++pair) {
        if (pair == 0 || pair == 250) {
            w.Put(0b010, 3);  // (1, 0), positive
        } else {
            w.Put(1, 1);  // (0, 0)
        }
    }
    std::vector<uint8_t> ring(2048, 0);
    std::copy(w.bytes.begin(), w.bytes.end(), ring.begin());
    BitBuffer reservoir(ring.data(), 2048, false);
    reservoir.heldBits = 8 * 2048;
    Layer3GranuleInfo gi{};
    gi.big_values = 288;
    gi.table_select[0] = 1;
    gi.table_select[1] = 1;
    gi.table_select[2] = 0;
    gi.region0_count = 15;
    gi.region1_count = 7;  // 15 + 7 + 2 = 24: past the table
    gi.count1table_select = 1;
    gi.part2_3_length = static_cast<int32_t>(w.bits);
    int32_t values[576];
    reservoir.markBits = 0;
    DecodeSpectrum(reservoir, values, gi, info);
    for (int32_t k = 0; k < 576; ++k) EXPECT_EQ(values[k], (k == 0 || k == 500) ? 1 : 0) << k;
    // One past the last non-zero line, 500.
    EXPECT_EQ(gi.nonzeroCount, 501);
    EXPECT_EQ(reservoir.markBits, gi.part2_3_length);
}

// MPEG-2 scalefactors: each band read with slen bits gets the intensity limit 1, 1, 3, 7, 15, 31.
TEST(Layer3Steps, Mpeg2IntensityLimits) {
    std::vector<uint8_t> ring(2048, 0);
    // The ring is all zeros, so every scalefactor reads as 0. Only the slen widths, limits and bit
    // counts matter here.
    BitBuffer reservoir(ring.data(), 2048, true);
    Layer3FrameInfo info = Info(0, 22050);
    info.modeExtension = 1;
    int32_t scfsi[4] = {};
    // Normal channel: scalefac_compress = ((slen1 * 5 + slen2) << 4) | (slen3 << 2) | slen4.
    Layer3GranuleInfo gi{};
    // (17 << 4) | 4 = 276, below 400, decodes to slen 3, 2, 1, 0. These apply to band groups of 6,
    // 5, 5 and 5 long bands, and the limits follow (1 << slen) - 1, with slen 0 giving 1.
    gi.scalefac_compress = ((3 * 5 + 2) << 4) | (1 << 2) | 0;
    Layer3Scalefactors sf{};
    ReadScalefactors(reservoir, gi, sf, info, scfsi, 0, 0);
    const int32_t groups[4] = {6, 5, 5, 5};
    const int32_t limits[4] = {7, 3, 1, 1};
    int32_t band = 0;
    for (int32_t g = 0; g < 4; ++g)
        for (int32_t i = 0; i < groups[g]; ++i, ++band) EXPECT_EQ(sf.isLimitLong[band], limits[g]) << band;
    // 6 + 5 + 5 + 5 = 21 bands are read, so band 21 keeps its zeroed limit.
    EXPECT_EQ(sf.isLimitLong[21], 0);
    // 18 + 10 + 5 + 0 bits: a group with slen 0 reads nothing.
    EXPECT_EQ(reservoir.markBits, 6 * 3 + 5 * 2 + 5 * 1);
    EXPECT_EQ(gi.preflag, 0);
    // Intensity channel: scalefac_compress / 2 = 5 * 36 + ... category 4 (180..243), intensity scale = bit 0.
    Layer3GranuleInfo g1{};
    // isc = 219. Subtracting 180 gives 39, which splits into slen 39 >> 4 = 2, (39 >> 2) & 3 = 1
    // and 39 & 3 = 3, read over three groups of 6 bands.
    const int32_t isc = 180 + (2 << 4) + (1 << 2) + 3;  // slen 2, 1, 3
    // For the intensity channel the low bit of scalefac_compress (439) is the intensity scale, and
    // the rest (219) selects the category.
    g1.scalefac_compress = 2 * isc + 1;
    Layer3Scalefactors sf1{};
    // Channel 1 with intensity mode on takes the intensity reading. Reading continues from the
    // same all-zero reservoir.
    ReadScalefactors(reservoir, g1, sf1, info, scfsi, 0, 1);
    EXPECT_EQ(g1.intensityScale, 1);
    const int32_t groups1[3] = {6, 6, 6};
    const int32_t limits1[3] = {3, 1, 7};
    band = 0;
    for (int32_t g = 0; g < 3; ++g)
        for (int32_t i = 0; i < groups1[g]; ++i, ++band) EXPECT_EQ(sf1.isLimitLong[band], limits1[g]) << band;
    // 500..511 sets the pre-emphasis flag.
    Layer3GranuleInfo g2{};
    // 505 falls in 500..511, the range whose reading sets the pre-emphasis flag.
    g2.scalefac_compress = 505;
    ReadScalefactors(reservoir, g2, sf, info, scfsi, 0, 0);
    EXPECT_EQ(g2.preflag, 1);
}

TEST(Layer3Steps, Mpeg2IntensityFactors) {
    const Layer3FrameInfo base = Info(0, 22050);
    for (int32_t scale = 0; scale < 2; ++scale) {
        for (int32_t p : {0, 1, 2, 5, 6}) {
            Layer3FrameInfo info = base;
            info.modeExtension = 1;
            Layer3GranuleInfo g0{};
            Layer3GranuleInfo g1{};
            g0.nonzeroCount = 10;
            g0.longOnly = 1;
            g0.longSfbCount = 2;  // lines 0..11 at 22050 Hz (borders 0, 6, 12)
            g1.nonzeroCount = 1;
            g1.longOnly = 1;
            g1.longSfbCount = 1;
            g1.intensityScale = scale;
            Layer3Scalefactors sf1{};
            sf1.longSf[1] = p;
            // A limit of 31 lies above every tested position, so none of them reaches the band's
            // limit.
            sf1.isLimitLong[1] = 31;
            float l[576] = {};
            float r[576] = {};
            l[7] = 1000.0f;
            ProcessStereo(l, r, g0, g1, sf1, info, false);
            // Integer halving: p = 5 with scale 0 gives (6 / 2) = 3, so k = 2^(-0.75). An odd p
            // scales the left channel and copies it unscaled to the right.
            const double k = std::pow(2.0, -((p + 1) / 2) / (scale ? 2.0 : 4.0));
            if (p & 1) {
                EXPECT_NEAR(l[7], 1000.0 * k, 1e-3) << p;
                EXPECT_NEAR(r[7], 1000.0, 1e-3) << p;
            } else {
                EXPECT_NEAR(l[7], 1000.0, 1e-3) << p;
                // An even p keeps the left channel and scales the right: p = 6 with scale 1 gives
                // 2^(-3/2). With p = 0 both channels stay at 1000.
                EXPECT_NEAR(r[7], 1000.0 * std::pow(2.0, -(p / 2) / (scale ? 2.0 : 4.0)), 1e-3) << p;
            }
        }
    }
}

TEST(Layer3Steps, MiddleSideAndMonoDownmix) {
    const Layer3FrameInfo base = Info(1, 44100);
    struct Case {
        int32_t mode;
        int32_t ext;
        bool mono;
        double l;
        double r;
    };
    const double m = 3.0;
    const double s = 1.0;
    // Mid/side gives (m ± s)/√2. In mono mode it gives only m/√2 and leaves the right channel
    // untouched. Mode 0 in mono averages the channels. Mode 1 with extension 0 changes nothing.
    const Case cases[] = {
        {1, 2, false, (m + s) / std::sqrt(2.0), (m - s) / std::sqrt(2.0)},
        {1, 2, true, m / std::sqrt(2.0), s},
        {0, 0, true, (m + s) / 2.0, s},
        {1, 0, false, m, s},
    };
    for (const Case& c : cases) {
        Layer3FrameInfo info = base;
        info.mode = c.mode;
        info.modeExtension = c.ext;
        Layer3GranuleInfo g0{};
        Layer3GranuleInfo g1{};
        g0.nonzeroCount = 300;
        g0.longOnly = 1;
        g0.longSfbCount = 20;
        g1.nonzeroCount = 500;
        g1.longOnly = 1;
        g1.longSfbCount = 21;
        Layer3Scalefactors sf1{};
        float l[576];
        float r[576];
        for (int32_t k = 0; k < 576; ++k) {
            l[k] = k < 300 ? static_cast<float>(m) : 0.0f;
            r[k] = static_cast<float>(s);
        }
        ProcessStereo(l, r, g0, g1, sf1, info, c.mono);
        EXPECT_NEAR(l[100], c.l, 1e-6);
        EXPECT_NEAR(r[100], c.r, 1e-6);
        // For mode 1, both cases with extension 2 and with extension 0 end with the merged counts:
        // the left count raised to 500 and the right band count kept at 21.
        if (c.mode == 1) {
            // Across the non-zero region of either channel, and the counts merged.
            EXPECT_EQ(g0.nonzeroCount, 500);
            EXPECT_EQ(g1.longSfbCount, 21);
        }
    }
}

// The middle/side rule read literally: the spectral lines are floats, so m + s and m - s are float sums; only
// 1/sqrt(2) is a double constant, so each sum is widened to double, multiplied and rounded to float once. In
// mono mode the left line is m times the same constant.
constexpr double kInvSqrt2 = 0.70710678118654752440;

// The float input is widened, multiplied by the double constant, and rounded to float once.
float InvSqrt2Rule(float x) { return static_cast<float>(static_cast<double>(x) * kInvSqrt2); }

// Values from every corner of float: typical spectral magnitudes, any finite bit pattern, subnormals, signed
// zeros, values at the float limit, and partners equal or next to the middle value so that sums cancel.
float MidSideValue(std::mt19937& rng, float partner) {
    const float special[] = {0.0f,
                             std::numeric_limits<float>::denorm_min(),
                             std::numeric_limits<float>::min() - std::numeric_limits<float>::denorm_min(),
                             std::numeric_limits<float>::min(),
                             std::numeric_limits<float>::max(),
                             std::nextafter(std::numeric_limits<float>::max(), 0.0f),
                             std::numeric_limits<float>::max() * 0.7071f,
                             std::numeric_limits<float>::max() * 0.5f,
                             1.0f,
                             32768.0f};
    // The sign is drawn apart from the choice of value, so each special value appears with both
    // signs.
    const float sign = (rng() & 1u) ? -1.0f : 1.0f;
    switch (rng() % 5u) {
    case 0: return std::uniform_real_distribution<float>(-1048576.0f, 1048576.0f)(rng);
    case 1: {
        // A random bit pattern, drawn again until it is finite, so infinities and NaN never enter.
        float x = FloatFromBits(static_cast<uint32_t>(rng()));
        while (!std::isfinite(x)) x = FloatFromBits(static_cast<uint32_t>(rng()));
        return x;
    }
    // Patterns below 0x00800000 have a zero exponent field, so they are zero or subnormal.
    case 2: return sign * FloatFromBits(static_cast<uint32_t>(rng() % 0x00800000u));
    case 3: return sign * special[rng() % (sizeof(special) / sizeof(special[0]))];
    // The partner itself or its neighbour toward zero, so m - s cancels exactly or to the last
    // bit.
    default: return sign * ((rng() & 2u) ? partner : std::nextafter(partner, 0.0f));
    }
}

// Every line of every band goes through middle/side decoding and gives the rule's bits. The band layouts have
// widths that are multiples of four and widths that are not, and bands starting at every alignment, so lines
// go both through the four-at-a-time loop and one at a time.
TEST(Layer3Steps, MiddleSideIsTheFloatSumTimesADoubleInverseRootOfTwo) {
    struct Layout {
        int32_t bandTableSet;
        int32_t rate;
        bool shortBlocks;
        bool mono;
    };
    // The table sets, rates and block types give bands of varied widths and start offsets. The
    // last two rows exercise the mono left-line rule.
    const Layout layouts[] = {
        {1, 44100, false, false}, {1, 44100, true, false}, {0, 22050, false, false},
        {2, 8000, true, false},   {1, 44100, false, true}, {1, 32000, true, true},
    };
    // A fixed seed makes any failing line reproducible from the reported first mismatch.
    std::mt19937 rng(20240611u);
    size_t checked = 0;
    size_t differsFromFloatProduct = 0;
    const float singleInvSqrt2 = static_cast<float>(kInvSqrt2);
    for (const Layout& layout : layouts) {
        Layer3FrameInfo info = Info(layout.bandTableSet, layout.rate);
        // Extension 2 turns middle/side on and intensity off, with the mode of 1 that Info sets.
        info.modeExtension = 2;
        size_t mismatches = 0;
        std::string first;
        // 320 granules × 576 lines × 6 layouts = 1,105,920 checked lines, which clears the
        // 1,000,000 threshold below.
        for (int32_t granule = 0; granule < 320; ++granule) {
            Layer3GranuleInfo g0{};
            Layer3GranuleInfo g1{};
            for (Layer3GranuleInfo* g : {&g0, &g1}) {
                // Full-length non-zero regions and full band counts make every line of every band
                // pass through middle/side decoding.
                g->nonzeroCount = 576;
                g->longOnly = layout.shortBlocks ? 0 : 1;
                g->longSfbCount = 22;
                g->shortSfbCount = 13;
                g->window_switching_flag = layout.shortBlocks ? 1 : 0;
                g->block_type = layout.shortBlocks ? 2 : 0;
                for (int32_t w = 0; w < 3; ++w) g->shortSfbCountWindow[w] = 13;
            }
            Layer3Scalefactors sf1{};
            float l[576];
            float r[576];
            for (int32_t k = 0; k < 576; ++k) {
                l[k] = MidSideValue(rng, 1.0f);
                // The right line draws its partner from the left, so the default case makes the
                // sum and difference cancel.
                r[k] = MidSideValue(rng, l[k]);
            }
            float m[576];
            float s[576];
            // ProcessStereo works in place, so the inputs are saved first for computing the
            // expected bits.
            std::memcpy(m, l, sizeof m);
            std::memcpy(s, r, sizeof s);
            ProcessStereo(l, r, g0, g1, sf1, info, layout.mono);
            for (int32_t k = 0; k < 576; ++k) {
                const float wantL = InvSqrt2Rule(layout.mono ? m[k] : m[k] + s[k]);
                const float wantR = layout.mono ? s[k] : InvSqrt2Rule(m[k] - s[k]);
                ++checked;
                // Counts the lines where a plain float multiply would round differently from the
                // rule.
                if (FloatBits(wantL) != FloatBits((layout.mono ? m[k] : m[k] + s[k]) * singleInvSqrt2))
                    ++differsFromFloatProduct;
                // Compared as bits, so a sign of zero or a last-bit rounding difference counts as
                // a mismatch.
                if (FloatBits(l[k]) == FloatBits(wantL) && FloatBits(r[k]) == FloatBits(wantR)) continue;
                // Only the first mismatch per layout is formatted, in hex float so the exact bits
                // show.
                if (mismatches++ == 0) {
                    std::ostringstream o;
                    o << std::hexfloat << "line " << k << ": m " << m[k] << " s " << s[k] << " gave " << l[k] << ", "
                      << r[k] << " instead of " << wantL << ", " << wantR;
                    first = o.str();
                }
            }
        }
        EXPECT_EQ(mismatches, 0u) << layout.bandTableSet << " " << layout.rate << (layout.shortBlocks ? " short" : "")
                                  << (layout.mono ? " mono" : "") << ", first " << first;
    }
    EXPECT_GT(checked, 1000000u);
    // The rule is not the single-precision product: a decoder that multiplied in float would fail above.
    EXPECT_GT(differsFromFloatProduct, checked / 20);
}

// The IMDCT, windows, overlap-add and frequency inversion against the formulas evaluated directly.
void ReferenceImdct(const float* x, int32_t type, double* z) {
    // Short blocks: three 12-point IMDCTs. Window w's six coefficients sit at x[3k + w], and its
    // sine-windowed output overlaps into z at offset 6 + 6w. The first and last 6 samples stay
    // zero.
    if (type == 2) {
        for (int32_t i = 0; i < 36; ++i) z[i] = 0.0;
        for (int32_t w = 0; w < 3; ++w)
            for (int32_t i = 0; i < 12; ++i) {
                double s = 0.0;
                for (int32_t k = 0; k < 6; ++k) s += x[3 * k + w] * std::cos(kPi / 24.0 * (2 * i + 7) * (2 * k + 1));
                z[6 + 6 * w + i] += std::sin(kPi / 12.0 * (i + 0.5)) * s;
            }
        return;
    }
    for (int32_t i = 0; i < 36; ++i) {
        double win = std::sin(kPi / 36.0 * (i + 0.5));
        // Block type 3 is the start window mirrored, so it is read with the index reversed.
        const int32_t j = type == 3 ? 35 - i : i;
        if (type == 1 || type == 3) {
            // Start window: sine rising over 0..17, flat over 18..23, short-sine fall over 24..29,
            // then zero.
            if (j < 18)
                win = std::sin(kPi / 36.0 * (j + 0.5));
            else if (j < 24)
                win = 1.0;
            else if (j < 30)
                win = std::sin(kPi / 12.0 * (j - 17.5));
            else
                win = 0.0;
        }
        double s = 0.0;
        for (int32_t k = 0; k < 18; ++k) s += x[k] * std::cos(kPi / 72.0 * (2 * i + 19) * (2 * k + 1));
        z[i] = win * s;
    }
}

TEST(Layer3Steps, HybridFilterbankMatchesTheStandardsTransform) {
    const Layer3FrameInfo info = Info(1, 44100);
    for (int32_t type : {0, 1, 2, 3}) {
        HybridFilterbank hf;
        hf.Init(&info, 0);
        Layer3GranuleInfo gi{};
        gi.window_switching_flag = type != 0;
        gi.block_type = type;
        // 31 is the last subband index, so all 32 subbands are transformed.
        gi.hybridSubbands = 31;
        std::vector<double> overlap(576, 0.0);
        for (int32_t granule = 0; granule < 3; ++granule) {
            float x[576];
            for (int32_t k = 0; k < 576; ++k) x[k] = static_cast<float>(std::sin(0.37 * k + granule) * 1000.0);
            // Process overwrites x in place, so the input is kept for the reference.
            std::vector<float> in(x, x + 576);
            hf.Process(0, gi, x);
            for (int32_t sb = 0; sb < 32; ++sb) {
                double z[36];
                ReferenceImdct(&in[static_cast<size_t>(18 * sb)], type, z);
                for (int32_t i = 0; i < 18; ++i) {
                    double expected = z[i] + overlap[static_cast<size_t>(18 * sb + i)];
                    // Frequency inversion negates the odd samples of odd subbands.
                    if ((sb & 1) && (i & 1)) expected = -expected;
                    // The tolerance of 0.02 allows for float accumulation on values of up to a few
                    // thousand.
                    ASSERT_NEAR(x[18 * sb + i], expected, 0.02) << type << " sb " << sb << " i " << i;
                    // The second half of each reference IMDCT is the next granule's overlap,
                    // checked across three granules.
                    overlap[static_cast<size_t>(18 * sb + i)] = z[18 + i];
                }
            }
        }
    }
}

TEST(Layer3Steps, NonZeroRegionEndingAtLine40TransformsFourSubbands) {
    const Layer3FrameInfo info = Info(1, 44100);
    float spectrum[576] = {};
    for (int32_t k = 0; k < 40; ++k) spectrum[k] = 100.0f + k;
    Layer3GranuleInfo gi{};
    gi.nonzeroCount = 40;
    // With 40 non-zero lines the test expects ReduceAliasing to report subband index 3, so Process
    // transforms subbands 0..3.
    ReduceAliasing(spectrum, gi, info, 0);
    EXPECT_EQ(gi.hybridSubbands, 3);
    // Data placed by hand in subband 3 is transformed; in subband 4 it is ignored.
    spectrum[60] = 500.0f;
    spectrum[80] = 500.0f;
    HybridFilterbank hf;
    hf.Init(&info, 0);
    for (int32_t sb = 0; sb < 32; ++sb)
        for (int32_t i = 0; i < 18; ++i) hf.overlap[0][sb][i] = static_cast<float>(sb * 100 + i);
    hf.Process(0, gi, spectrum);
    for (int32_t sb = 4; sb < 32; ++sb) {
        for (int32_t i = 0; i < 18; ++i) {
            const float expected =
                ((sb & 1) && (i & 1)) ? -static_cast<float>(sb * 100 + i) : static_cast<float>(sb * 100 + i);
            EXPECT_EQ(spectrum[18 * sb + i], expected);
            EXPECT_EQ(hf.overlap[0][sb][i], 0.0f);
        }
    }
    bool changed = false;
    for (int32_t i = 0; i < 18; ++i) changed = changed || hf.overlap[0][3][i] != 0.0f;
    EXPECT_TRUE(changed);  // subband 3 was transformed: a new overlap
}

// The polyphase synthesis against the standard's algorithm run directly (1024-value V shifted by 64).
TEST(Layer3Steps, SynthesisMatchesTheStandardsFilterbank) {
    Layer3FrameInfo info = Info(1, 44100, 1);
    SynthesisFilterbank sy;
    sy.Init(&info, 0, false, false);
    // The standard's 1024-value V buffer, shifted by 64 per slot of 32 subband samples.
    std::vector<double> v(1024, 0.0);
    std::vector<float> input(576);
    std::vector<float> out(576);
    for (int32_t granule = 0; granule < 3; ++granule) {
        for (int32_t i = 0; i < 576; ++i)
            input[static_cast<size_t>(i)] = static_cast<float>(std::cos(0.11 * i * (granule + 1)) * 3000.0);
        sy.SynthesizeFloat(input.data(), out.data());
        for (int32_t slot = 0; slot < 18; ++slot) {
            for (int32_t i = 1023; i >= 64; --i) v[static_cast<size_t>(i)] = v[static_cast<size_t>(i - 64)];
            // Matrixing: V[i] = Σ cos((16 + i)(2k + 1)π/64) · S[k] for i in 0..63.
            for (int32_t i = 0; i < 64; ++i) {
                double s = 0.0;
                for (int32_t k = 0; k < 32; ++k)
                    s += std::cos((16 + i) * (2 * k + 1) * kPi / 64.0) * input[static_cast<size_t>(slot * 32 + k)];
                v[static_cast<size_t>(i)] = s;
            }
            for (int32_t j = 0; j < 32; ++j) {
                double s = 0.0;
                for (int32_t i = 0; i < 8; ++i) {
                    // U is built from V in 64-value rows, taking the first 32 of each even
                    // 64-block and the last 32 of each odd one. The window table is divided by
                    // 65536 here, and the output is compared with the sum divided by 32768.
                    s += v[static_cast<size_t>(i * 128 + j)] * kSynthesisWindow[i * 64 + j] / 65536.0;
                    s += v[static_cast<size_t>(i * 128 + 96 + j)] * kSynthesisWindow[i * 64 + 32 + j] / 65536.0;
                }
                ASSERT_NEAR(out[static_cast<size_t>(slot * 32 + j)], s / 32768.0, 2e-6)
                    << granule << " " << slot << " " << j;
            }
        }
    }
    // All-zero input gives exactly zero once the memory has drained (16 slots).
    std::fill(input.begin(), input.end(), 0.0f);
    // Two granules are 36 slots, past the 16 slots the memory holds, so the second output has no
    // earlier signal left.
    sy.SynthesizeFloat(input.data(), out.data());
    sy.SynthesizeFloat(input.data(), out.data());
    for (float x : out) EXPECT_EQ(x, 0.0f);
    // After Reset the test expects the buffer offset to be 32.
    sy.Reset();
    EXPECT_EQ(sy.offset, 32);
}

}  // namespace
