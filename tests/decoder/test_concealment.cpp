// Error concealment: history, averaging, band energies, sign register and the noise generator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "decoder/concealment.h"
#include "decoder/mpeg_tables.h"

namespace {

// Describes a stereo frame whose band table is chosen by sample rate; Store and Conceal read their
// band borders from it.
Layer3FrameInfo FrameInfo(int32_t rate = 44100) {
    Layer3FrameInfo info;
    info.channels = 2;
    info.sampleRate = rate;
    info.bands = SfbBandTableForRate(rate);
    return info;
}

// One granule of 576 spectral lines, uniform in [-scale, scale]. The generator is taken by
// reference, so successive calls give different spectra.
std::vector<float> RandomSpectrum(std::mt19937& rng, float scale) {
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> s(576);
    for (float& v : s) v = d(rng);
    return s;
}

// Zeroes the whole side information and then fills in only one channel and granule. Any nonzero
// block type also sets window switching. The values 300 and 17 are there so a test can see Conceal
// replace them.
Layer3SideInfo SideWith(int32_t channel, int32_t granule, int32_t blockType, int32_t globalGain) {
    Layer3SideInfo side;
    std::memset(&side, 0, sizeof(side));
    Layer3GranuleInfo& gi = side.ch[channel].gr[granule];
    gi.window_switching_flag = blockType != 0;
    gi.block_type = blockType;
    gi.global_gain = globalGain;
    gi.part2_3_length = 1000 + globalGain;
    gi.nonzeroCount = 300;
    gi.hybridSubbands = 17;
    return side;
}

// Band energies of the mean magnitude of the given spectra (line 0 left out), in double precision.
std::vector<double> AverageEnergies(const std::vector<std::vector<float>>& spectra, const SfbBandTable& t,
                                    std::vector<double>* mean = nullptr) {
    // Each magnitude is divided by 3 however many spectra are passed, so m is their mean only when
    // there are exactly three; a test with less history pads with zero spectra.
    std::vector<double> m(576, 0.0);
    for (const auto& s : spectra) {
        for (int i = 1; i < 576; ++i) m[i] += std::fabs(s[i]) / 3.0;
    }
    // Sums squared magnitudes over the 22 long bands, each running from longBorders[b] up to
    // longBorders[b + 1].
    std::vector<double> e(22, 0.0);
    for (int b = 0; b < 22; ++b) {
        for (int i = t.longBorders[b]; i < t.longBorders[b + 1]; ++i) e[b] += m[i] * m[i];
    }
    if (mean != nullptr) *mean = m;
    return e;
}

// The same band energies for a single output spectrum, so they can be compared with
// AverageEnergies.
std::vector<double> BandEnergies(const float* s, const SfbBandTable& t) {
    std::vector<double> e(22, 0.0);
    for (int b = 0; b < 22; ++b) {
        for (int i = t.longBorders[b]; i < t.longBorders[b + 1]; ++i) e[b] += double(s[i]) * s[i];
    }
    return e;
}

}  // namespace

TEST(SubtractiveRandom, UniformInUnitIntervalAndRepeatable) {
    SubtractiveRandom a;
    a.Reset();
    double sum = 0.0;
    float lo = 1.0f, hi = 0.0f;
    std::vector<float> first;
    for (int i = 0; i < 20000; ++i) {
        const float v = a.Next();
        if (i < 100) first.push_back(v);
        sum += v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        ASSERT_GE(v, 0.0f);
        ASSERT_LT(v, 1.0f);
    }
    // A uniform value in [0, 1) has mean 0.5; 20000 draws are checked to within 0.01.
    EXPECT_NEAR(sum / 20000, 0.5, 0.01);
    EXPECT_LT(lo, 0.001f);
    EXPECT_GT(hi, 0.999f);
    // After drawing, idum reads 1, and Reset sets it back to 42.
    EXPECT_EQ(a.idum, 1);
    // The indices run through 1..55 and wrap; a reset starts the same sequence again.
    EXPECT_GE(a.inext, 1);
    EXPECT_LE(a.inext, 55);
    a.Reset();
    EXPECT_EQ(a.idum, 42);
    // After Reset the first 100 values come out again exactly.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(a.Next(), first[i]);
}

TEST(ErrorConcealment, EmptyHistoryGivesSilence) {
    ErrorConcealment c;
    const Layer3FrameInfo info = FrameInfo();
    for (int ch = 0; ch < 2; ++ch) {
        for (int gr = 0; gr < 2; ++gr) {
            // The side information given in says short blocks and gain 150; Conceal must overwrite
            // both.
            Layer3SideInfo side = SideWith(ch, gr, 2, 150);
            std::vector<float> s(576, 7.0f);
            c.Conceal(info, side, s.data(), gr, ch);
            // Every input value of 7.0 is replaced by zero: with no stored granule, the result is
            // silence.
            for (float v : s) ASSERT_EQ(v, 0.0f);
            const Layer3GranuleInfo& gi = side.ch[ch].gr[gr];
            // With nothing to copy, the side information becomes a long block with gain 0, all 576
            // lines counted as nonzero and 22 hybrid subbands.
            EXPECT_EQ(gi.block_type, 0);
            EXPECT_EQ(gi.global_gain, 0);
            EXPECT_EQ(gi.nonzeroCount, 576);
            EXPECT_EQ(gi.hybridSubbands, 22);
        }
    }
}

// After three or more long-block granules, the concealed band energies equal those of the average of the
// three most recent ones, band 0 carries the average magnitudes, and the side information is the most
// recent granule's.
TEST(ErrorConcealment, BandEnergiesFollowTheAverageOfTheLastThree) {
    struct Case {
        int32_t rate;
        int32_t stored;  // granules stored before concealing
        int32_t channel;
    };
    // The cases cover several sample rates, each with its own band table. They store 3 to 7
    // granules, so older granules must drop out of the average, and they use both channels.
    const Case cases[] = {{44100, 3, 0}, {44100, 4, 1}, {48000, 7, 0}, {32000, 5, 1}, {22050, 3, 0}, {8000, 6, 1}};
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.rate);
        SCOPED_TRACE(cs.stored);
        // Seeding from the case makes each case repeatable.
        std::mt19937 rng(cs.rate + cs.stored);
        ErrorConcealment c;
        const Layer3FrameInfo info = FrameInfo(cs.rate);
        std::vector<std::vector<float>> spectra;
        for (int k = 0; k < cs.stored; ++k) {
            // The level grows with k, so each stored granule is distinct and averaging the wrong
            // ones changes the energies.
            spectra.push_back(RandomSpectrum(rng, 1000.0f * (k + 1)));
            // The granule index alternates 0 and 1, and odd k store block type 1. That type still
            // enters the history, as the block_type check below confirms.
            const Layer3SideInfo side = SideWith(cs.channel, k % 2, k % 2 ? 1 : 0, 100 + k);
            c.Store(info, side, spectra.back().data(), k % 2, cs.channel);
        }
        // The expected values use only the three most recently stored spectra.
        const std::vector<std::vector<float>> last3(spectra.end() - 3, spectra.end());
        std::vector<double> mean;
        const std::vector<double> expected = AverageEnergies(last3, *info.bands, &mean);
        // A second round expects the same energies, which shows that concealing does not change
        // the history it draws from.
        for (int round = 0; round < 2; ++round) {
            Layer3SideInfo side = SideWith(cs.channel, 0, 2, 7);
            std::vector<float> out(576, 1.0f);
            c.Conceal(info, side, out.data(), 0, cs.channel);
            const std::vector<double> got = BandEnergies(out.data(), *info.bands);
            // The tolerance is relative, 2e-5 of each band's expected energy.
            for (int b = 0; b < 22; ++b) EXPECT_NEAR(got[b], expected[b], expected[b] * 2e-5) << "band " << b;
            // In band 0 each line's magnitude equals the mean exactly and only its sign varies. In
            // the other bands only the band energy is checked.
            for (int i = info.bands->longBorders[0]; i < info.bands->longBorders[1]; ++i) {
                EXPECT_NEAR(std::fabs(out[i]), mean[i], mean[i] * 1e-5 + 1e-6) << "line " << i;
            }
            const Layer3GranuleInfo& gi = side.ch[cs.channel].gr[0];
            // The side information is copied from the most recent stored granule: gain 100 +
            // stored - 1, and block type 1 if that last k was odd.
            EXPECT_EQ(gi.global_gain, 100 + cs.stored - 1);
            EXPECT_EQ(gi.block_type, (cs.stored - 1) % 2 ? 1 : 0);
            EXPECT_EQ(gi.nonzeroCount, 576);
            EXPECT_EQ(gi.hybridSubbands, 22);
        }
        // The other channel's history is untouched: silence there.
        Layer3SideInfo other = SideWith(1 - cs.channel, 0, 0, 7);
        std::vector<float> out(576, 1.0f);
        c.Conceal(info, other, out.data(), 0, 1 - cs.channel);
        for (float v : out) ASSERT_EQ(v, 0.0f);
    }
}

TEST(ErrorConcealment, ShortBlocksNeverEnterTheHistory) {
    std::mt19937 rng(3);
    ErrorConcealment c;
    const Layer3FrameInfo info = FrameInfo();
    const std::vector<float> longSpectrum = RandomSpectrum(rng, 500.0f);
    // One long granule is stored, followed by five short-block granules with a much larger level.
    c.Store(info, SideWith(0, 0, 0, 140), longSpectrum.data(), 0, 0);
    for (int k = 0; k < 5; ++k) {
        const std::vector<float> shortSpectrum = RandomSpectrum(rng, 9000.0f);
        c.Store(info, SideWith(0, 1, 2, 200 + k), shortSpectrum.data(), 1, 0);
    }
    Layer3SideInfo side = SideWith(0, 1, 2, 0);
    std::vector<float> out(576);
    c.Conceal(info, side, out.data(), 1, 0);
    // The gain 140 comes from the long granule; the short granules' gains of 200 and above never
    // appear.
    EXPECT_EQ(side.ch[0].gr[1].global_gain, 140);
    EXPECT_EQ(side.ch[0].gr[1].block_type, 0);
    // Only one spectrum is in the history and the average still divides by three, so two zero
    // spectra pad the reference.
    const std::vector<double> expected =
        AverageEnergies({longSpectrum, std::vector<float>(576, 0.0f), std::vector<float>(576, 0.0f)}, *info.bands);
    const std::vector<double> got = BandEnergies(out.data(), *info.bands);
    for (int b = 0; b < 22; ++b) EXPECT_NEAR(got[b], expected[b], expected[b] * 2e-5);
}

// Object a goes through Tap and object b calls Store and Conceal directly; their outputs must stay
// equal throughout.
TEST(ErrorConcealment, TwoObjectsConcealIdenticallyAndResetRepeats) {
    std::mt19937 rng(11);
    ErrorConcealment a, b;
    const Layer3FrameInfo info = FrameInfo();
    std::vector<std::vector<float>> outs;
    for (int frame = 0; frame < 6; ++frame) {
        for (int ch = 0; ch < 2; ++ch) {
            std::vector<float> s = RandomSpectrum(rng, 300.0f);
            Layer3SideInfo stored = SideWith(ch, 0, 0, 1);
            // Tap with false behaves as Store, and with true as Conceal, as the byte-for-byte
            // checks against b confirm.
            a.Tap(false, info, stored, s.data(), 0, ch);
            b.Store(info, SideWith(ch, 0, 0, 1), s.data(), 0, ch);
            Layer3SideInfo sa = SideWith(ch, 1, 0, 0), sb = SideWith(ch, 1, 0, 0);
            std::vector<float> oa(576), ob(576);
            a.Tap(true, info, sa, oa.data(), 1, ch);
            b.Conceal(info, sb, ob.data(), 1, ch);
            // Spectra and side information must match bit for bit, so both objects' noise and sign
            // state advance in step.
            ASSERT_EQ(std::memcmp(oa.data(), ob.data(), sizeof(float) * 576), 0);
            ASSERT_EQ(std::memcmp(&sa, &sb, sizeof(sa)), 0);
            outs.push_back(oa);
        }
    }
    // The noise moves on from one concealed granule to the next.
    EXPECT_NE(std::memcmp(outs[0].data() + 100, outs[2].data() + 100, sizeof(float) * 100), 0);
    EXPECT_NE(a.signRegister, ErrorConcealment::kSignRegisterSeed);
    a.Reset();
    EXPECT_EQ(a.signRegister, ErrorConcealment::kSignRegisterSeed);
    // Reset puts the register back to its seed and leaves the generator uninitialised.
    EXPECT_FALSE(a.random.initialised);
    Layer3SideInfo side = SideWith(0, 0, 0, 0);
    std::vector<float> out(576, 3.0f);
    a.Conceal(info, side, out.data(), 0, 0);
    // Reset also empties the history, so the result is silence again.
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST(ErrorConcealment, SignRegisterSequence) {
    // Band 0 of a 44.1 kHz frame holds lines 0..3; line 0 is always 0 in the history. With one stored
    // granule of magnitude 3 on lines 1..3 the signs come straight from the register.
    ErrorConcealment c;
    const Layer3FrameInfo info = FrameInfo();
    std::vector<float> s(576, 0.0f);
    s[1] = s[2] = s[3] = 3.0f;
    c.Store(info, SideWith(0, 0, 0, 0), s.data(), 0, 0);
    uint32_t reg = ErrorConcealment::kSignRegisterSeed;
    for (int round = 0; round < 20; ++round) {
        Layer3SideInfo side = SideWith(0, 0, 0, 0);
        std::vector<float> out(576);
        c.Conceal(info, side, out.data(), 0, 0);
        for (int i = 0; i < 4; ++i) {
            float sign;
            if (reg & 0x80000000u) {
                reg = ((reg ^ 9u) << 1) | 1u;
                sign = 1.0f;
            } else {
                reg <<= 1;
                sign = -1.0f;
            }
            EXPECT_FLOAT_EQ(out[i], i == 0 ? 0.0f : sign * 1.0f);
        }
        // Past band 0 the stored spectrum is all zero, so the band energy is zero and the output
        // is zero.
        for (int i = 4; i < 576; ++i) ASSERT_EQ(out[i], 0.0f);
    }
}
