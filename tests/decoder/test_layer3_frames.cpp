// Hand-built Layer III frames: reservoir limits, CRC errors, damaged side information, budget overruns,
// intensity stereo and mixed blocks, checked against mpg123 where it decodes the same stream.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "decoder/bit_buffer.h"
#include "decoder/layer3_bitstream.h"
#include "decoder/mp3_decoder.h"
#include "support_decode.h"
#include "tests/support/files.h"
#include "tests/support/frame_builder.h"
#include "tests/support/reference_decoders.h"

using namespace kvtest;

namespace {

// Holds one usable result from DecodeFrames: the status and the floats that call wrote, already
// cut from bytes to samples.
struct FrameResult {
    OscStatus status;
    std::vector<float> samples;
};

// Feeds the whole stream in one call, marks end of input, then calls DecodeFloat with no ancillary
// or marker outputs until OSC_SYNC_EOF. Results that OscIsUsable rejects are dropped, so each
// entry stands for one delivered frame. The 100-call cap stops a decoder that never reaches EOF
// from hanging the test.
std::vector<FrameResult> DecodeFrames(const std::vector<uint8_t>& bytes) {
    Mp3Decoder* raw = nullptr;
    EXPECT_EQ(Mp3DecoderCreateDefault(&raw), OSC_OK);
    std::unique_ptr<Mp3Decoder, Mp3DecoderDeleter> dec(raw);
    // The decoder must accept every byte here, because nothing is fed later and the frame counts
    // the tests expect would come up short.
    EXPECT_EQ(dec->Feed(bytes.data(), static_cast<int32_t>(bytes.size())), static_cast<int32_t>(bytes.size()));
    dec->SetEndOfInput();
    std::vector<FrameResult> out;
    // 2304 floats is 9216 bytes, the capacity passed to DecodeFloat, enough for 1152 samples on
    // each of two channels.
    std::vector<float> buf(2304);
    for (int i = 0; i < 100; ++i) {
        int32_t got = 0;
        const OscStatus s = dec->DecodeFloat(buf.data(), 9216, &got, nullptr, nullptr, 0, nullptr, nullptr);
        if (s == OSC_SYNC_EOF) break;
        if (!OscIsUsable(s)) continue;
        // got is a byte count, so got / 4 gives floats; a mono frame reports 4608 bytes and keeps
        // 1152 samples.
        out.push_back({s, std::vector<float>(buf.begin(), buf.begin() + got / 4)});
    }
    return out;
}

// Sums squares in double, so the result is exactly zero only when every sample is zero of either
// sign; tests use == 0.0 on it to tell concealed or emptied output from decoded output.
double Energy(const std::vector<float>& v) {
    double e = 0.0;
    for (float x : v) e += static_cast<double>(x) * x;
    return e;
}

// Our float output against mpg123's for the same stream, at ISO/IEC 11172-4 full accuracy.
void ExpectMatchesMpg123(const std::vector<uint8_t>& bytes, const std::string& name) {
    // The reference decoder reads from a path, so the same bytes go to a temporary file first.
    TempDir dir;
    const std::string path = dir.File(name);
    WriteFile(path, bytes);
    std::vector<float> ref;
    std::string error;
    ASSERT_TRUE(Mpg123DecodeFloat(path, kMpg123Plain, &ref, &error)) << error;
    const DecodedStream ours = DecodeFloatAll(bytes);
    // Equal lengths must hold before the sample-by-sample loop, which indexes ours.samples with
    // the reference's length.
    ASSERT_EQ(ours.samples.size(), ref.size()) << name;
    double sum = 0.0;
    double maxDiff = 0.0;
    for (size_t i = 0; i < ref.size(); ++i) {
        const double d = std::fabs(static_cast<double>(ours.samples[i]) - ref[i]);
        sum += d * d;
        maxDiff = std::max(maxDiff, d);
    }
    // Worked numbers: the RMS bound is 2^-15 / sqrt(12), about 8.8e-6, and the next line allows a
    // peak difference of 2^-14, about 6.1e-5.
    EXPECT_LT(std::sqrt(sum / static_cast<double>(ref.size())), std::pow(2.0, -15) / std::sqrt(12.0)) << name;
    EXPECT_LE(maxDiff, std::pow(2.0, -14)) << name;
    // Without this, two silent decodes would agree trivially and the comparison would prove
    // nothing.
    EXPECT_GT(Energy(ours.samples), 1e-6) << name << ": the stream should not be silent";
}

// A single-channel frame (mode 3) with global_gain 180 in both granules and no spectral lines set,
// the base the other builders change.
BuilderFrame MonoFrame() {
    BuilderFrame f;
    f.mode = 3;
    for (auto& gr : f.gr)
        for (auto& g : gr) g.global_gain = 180;
    return f;
}

// Three empty frames must give three OK results of 1152 floats, two granules of 576 lines, whose
// energy is exactly zero.
TEST(Layer3Frames, EmptyGranulesDecodeToExactSilence) {
    std::vector<BuilderFrame> frames(3, MonoFrame());
    const std::vector<FrameResult> r = DecodeFrames(BuildStream(frames));
    ASSERT_EQ(r.size(), 3u);
    for (const FrameResult& fr : r) {
        EXPECT_EQ(fr.status, OSC_OK);
        EXPECT_EQ(fr.samples.size(), 1152u);
        EXPECT_EQ(Energy(fr.samples), 0.0);
    }
}

TEST(Layer3Frames, MainDataBeginAtAndPastWhatTheReservoirHolds) {
    // Frames 0 and 1 carry no granule data, so after frame 1 the reservoir holds its whole main-data area.
    const int32_t area = BuilderFrameBytes(MonoFrame()) - 4 - 17;
    struct Case {
        int32_t mainDataBegin;
        OscStatus expected;
    };
    // Zero reads only from frame 2 itself, area reaches back exactly as far as the reservoir
    // holds, and area + 1 is one byte too far.
    const Case cases[] = {{0, OSC_OK}, {area, OSC_OK}, {area + 1, OSC_INFO_NO_MAIN_DATA}};
    for (const Case& c : cases) {
        std::vector<BuilderFrame> frames(3, MonoFrame());
        frames[2].main_data_begin = c.mainDataBegin;
        // Nonzero lines make a successful decode carry energy, so OK output cannot be mistaken for
        // concealment.
        frames[2].gr[0][0].lines[40] = 1;
        frames[2].gr[1][0].lines[41] = -1;
        const std::vector<uint8_t> bytes = BuildStream(frames);
        ASSERT_FALSE(bytes.empty());
        const std::vector<FrameResult> r = DecodeFrames(bytes);
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[2].status, c.expected) << c.mainDataBegin;
        if (c.expected == OSC_OK) {
            EXPECT_GT(Energy(r[2].samples), 0.0) << c.mainDataBegin;
        } else {
            EXPECT_EQ(Energy(r[2].samples), 0.0);   // concealed from an empty history
            EXPECT_EQ(r[2].samples.size(), 1152u);  // a full frame of output all the same
        }
    }
}

TEST(Layer3Frames, FirstFrameReachingBackIsConcealed) {
    std::vector<BuilderFrame> frames(2, MonoFrame());
    frames[0].rawMainData = true;  // hand-placed: 10 bytes of nothing before the stream
    frames[0].main_data_begin = 0;
    std::vector<uint8_t> bytes = BuildStream(frames);
    // Patch frame 0's main_data_begin to 10 (9 bits after the header).
    bytes[4] = static_cast<uint8_t>(10 >> 1);
    // Bit 7 of byte 5 takes its lowest bit (10 & 1 = 0); the other seven bits of byte 5 are kept.
    bytes[5] = static_cast<uint8_t>((bytes[5] & 0x7F) | ((10 & 1) << 7));
    const std::vector<FrameResult> r = DecodeFrames(bytes);
    ASSERT_EQ(r.size(), 2u);
    // There is no earlier frame to hold those 10 bytes, so frame 0 is concealed; frame 1 starts
    // its data in itself and decodes.
    EXPECT_EQ(r[0].status, OSC_INFO_NO_MAIN_DATA);
    EXPECT_EQ(r[1].status, OSC_OK);
}

TEST(Layer3Frames, FlippedSideInfoBitGivesCrcErrorThenMissingMainData) {
    std::vector<BuilderFrame> frames(5, MonoFrame());
    for (BuilderFrame& f : frames) {
        f.crc = true;
        f.gr[0][0].lines[10] = 1;
        f.gr[1][0].lines[12] = 1;
    }
    // Frames 2 and 4 start their main data in their own frame, so only the flipped bit and frame
    // 3's reach-back can cause failures.
    frames[2].main_data_begin = 0;
    frames[2].flipSideInfoBit = 30;  // inside granule 0's big_values
    frames[3].main_data_begin = 20;  // reaches back into the emptied reservoir
    frames[4].main_data_begin = 0;
    const std::vector<FrameResult> r = DecodeFrames(BuildStream(frames));
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].status, OSC_OK);
    EXPECT_EQ(r[1].status, OSC_OK);
    EXPECT_EQ(r[2].status, OSC_INFO_CRC_ERROR);
    EXPECT_EQ(r[3].status, OSC_INFO_NO_MAIN_DATA);
    EXPECT_EQ(r[4].status, OSC_OK);
    // Every result, concealed ones included, must still be a full frame of 1152 floats.
    for (const FrameResult& fr : r) EXPECT_EQ(fr.samples.size(), 1152u);
}

TEST(Layer3Frames, CrcProtectedStreamMatchesMpg123) {
    std::vector<BuilderFrame> frames(6, MonoFrame());
    for (size_t i = 0; i < frames.size(); ++i) {
        frames[i].crc = true;
        // Each frame gets different lines (8 + i and 30 + 2i), so a frame decoded out of place
        // would differ from the reference.
        frames[i].gr[0][0].lines[8 + i] = 1;
        frames[i].gr[1][0].lines[30 + 2 * i] = -1;
    }
    ExpectMatchesMpg123(BuildStream(frames), "crc_stream.mp3");
}

// big_values counts pairs of lines, so 288 covers all 576 lines of a granule; 289 overruns it and
// 511 is the largest 9-bit value.
TEST(Layer3Frames, BigValuesAbove288DecodeToSilence) {
    for (int32_t bigValues : {0, 289, 511}) {
        std::vector<BuilderFrame> frames(2, MonoFrame());
        for (auto& gr : frames[1].gr) {
            gr[0].lines[20] = 1;
            gr[0].lines[100] = -1;
        }
        frames[1].gr[0][0].big_values = bigValues;
        frames[1].gr[1][0].big_values = bigValues;
        // Table 0 codes nothing, so the declared big values leave the data alone when they are valid.
        const std::vector<FrameResult> r = DecodeFrames(BuildStream(frames));
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[1].status, OSC_OK);
        // An overrun still reports OSC_OK, but that granule's output must be all zero.
        if (bigValues > 288) {
            EXPECT_EQ(Energy(r[1].samples), 0.0) << bigValues;
        } else {
            EXPECT_GT(Energy(r[1].samples), 0.0);
        }
    }
}

// Window switching with block type 0 is expected to decode as OK yet give exactly zero output for
// the frame.
TEST(Layer3Frames, WindowSwitchingWithBlockTypeZeroDecodesToSilence) {
    std::vector<BuilderFrame> frames(2, MonoFrame());
    for (auto& gr : frames[1].gr) {
        gr[0].window_switching_flag = 1;
        gr[0].block_type = 0;
        gr[0].lines[16] = 1;
    }
    const std::vector<FrameResult> r = DecodeFrames(BuildStream(frames));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].status, OSC_OK);
    EXPECT_EQ(Energy(r[1].samples), 0.0);
}

// The granule's budget ends two bits into its last quadruple code: that quadruple is dropped and the
// next granule is still read from the right bit.
TEST(Layer3Frames, BudgetEndingInsideAQuadrupleDropsItAndKeepsTheNextGranule) {
    BuilderFrame f = MonoFrame();
    f.gr[0][0].scalefac_compress = 15;  // slen 4 and 3
    for (int32_t b = 0; b < 21; ++b) f.gr[0][0].longSf[b] = b % 7;
    f.gr[0][0].lines[0] = 1;
    f.gr[0][0].lines[5] = -1;
    f.gr[0][0].extraQuads = {9};  // lines 8..11 = 1 0 0 1, four bits plus two signs
    // Scalefactors: 11 x 4 + 10 x 3 = 74 bits; quads: (4 + 1) + (4 + 1) + (4 + 2) = 16 bits.
    f.gr[0][0].part2_3_length = 74 + 16 - 4;
    f.gr[1][0].scalefac_compress = 9;  // slen 2 and 2
    for (int32_t b = 0; b < 21; ++b) f.gr[1][0].longSf[b] = 3 - b % 4;
    f.gr[1][0].lines[100] = -1;
    const std::vector<uint8_t> main = BuildMainData(f);

    // Copies the main data into a zeroed 2048-byte buffer and sets heldBits by hand, so the reader
    // sees exactly the built bits and nothing after them.
    std::vector<uint8_t> ring(2048, 0);
    std::copy(main.begin(), main.end(), ring.begin());
    BitBuffer reservoir(ring.data(), 2048, false);
    reservoir.heldBits = 8 * static_cast<int32_t>(main.size());
    Layer3FrameInfo info;
    info.channels = 1;
    info.mpeg1 = 1;
    info.sampleRate = 44100;
    info.bands = Layer3BandTable(1, 44100);
    Layer3GranuleInfo g0{};
    g0.part2_3_length = f.gr[0][0].part2_3_length;
    g0.global_gain = 180;
    g0.scalefac_compress = 15;
    // Table select 1 matches the fixed four-bit quadruple codes counted in the budget above.
    g0.count1table_select = 1;
    Layer3Scalefactors sf{};
    // All scfsi flags are zero, so granule 1 reads its own scalefactors and reuses none from
    // granule 0.
    int32_t scfsi[4] = {0, 0, 0, 0};
    int32_t values[576];
    ReadScalefactors(reservoir, g0, sf, info, scfsi, 0, 0);
    for (int32_t b = 0; b < 21; ++b) EXPECT_EQ(sf.longSf[b], b % 7);
    DecodeSpectrum(reservoir, values, g0, info);
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[5], -1);
    for (int32_t k = 8; k < 576; ++k) EXPECT_EQ(values[k], 0) << k;
    // The reader ends at the budget's end even though it stopped two bits into a code, which is
    // what lets granule 1 start on the right bit.
    EXPECT_EQ(reservoir.markBits, g0.part2_3_length);
    // Worked: the last nonzero line is 5, so the count is 6; for granule 1 the line at 100 gives
    // 101.
    EXPECT_EQ(g0.nonzeroCount, 6);

    Layer3GranuleInfo g1{};
    g1.part2_3_length = f.gr[1][0].part2_3_length;
    g1.scalefac_compress = 9;
    g1.count1table_select = 1;
    ReadScalefactors(reservoir, g1, sf, info, scfsi, 1, 0);
    for (int32_t b = 0; b < 21; ++b) EXPECT_EQ(sf.longSf[b], 3 - b % 4);
    DecodeSpectrum(reservoir, values, g1, info);
    EXPECT_EQ(values[100], -1);
    EXPECT_EQ(g1.nonzeroCount, 101);
    // The mark again equals the granule's own budget, so it is counted from granule 1's start
    // rather than from granule 0's.
    EXPECT_EQ(reservoir.markBits, g1.part2_3_length);

    // And the whole frame decodes.
    std::vector<BuilderFrame> frames = {MonoFrame(), f, MonoFrame()};
    const std::vector<FrameResult> r = DecodeFrames(BuildStream(frames));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].status, OSC_OK);
    EXPECT_GT(Energy(r[1].samples), 0.0);
}

// Joint stereo with intensity: channel 0 carries a line in band 5; channel 1 is empty there, so the band
// is intensity-coded with channel 1's scalefactor as the position.
BuilderFrame IntensityFrame(int32_t position, int32_t modeExtension) {
    // Joint stereo (mode 1); modeExtension 1 turns on intensity only, 3 adds middle/side, and 0
    // turns both off.
    BuilderFrame f;
    f.mode = 1;
    f.modeExtension = modeExtension;
    for (auto& gr : f.gr) {
        gr[0].global_gain = 170;
        gr[0].lines[21] = 1;
        gr[1].global_gain = 170;
        gr[1].scalefac_compress = 14;  // slen1 4 bits: positions 0..15 in bands 0..10
        for (int32_t b = 0; b < 11; ++b) gr[1].longSf[b] = position;
    }
    return f;
}

// Takes every second sample, starting at ch, out of left/right interleaved output.
std::vector<float> Channel(const std::vector<float>& interleaved, int ch) {
    std::vector<float> out;
    for (size_t i = static_cast<size_t>(ch); i < interleaved.size(); i += 2) out.push_back(interleaved[i]);
    return out;
}

TEST(Layer3Frames, IntensityPositionsSplitChannel0AndMatchMpg123) {
    constexpr double kPi = 3.14159265358979323846;
    for (int32_t p = 0; p <= 6; ++p) {
        std::vector<BuilderFrame> frames(4, IntensityFrame(p, 1));
        const std::vector<uint8_t> bytes = BuildStream(frames);
        ExpectMatchesMpg123(bytes, "intensity" + std::to_string(p) + ".mp3");
        // left = x tan/(1 + tan), right = x/(1 + tan): compare with the plain-stereo decode of x alone.
        std::vector<BuilderFrame> plain(4, IntensityFrame(p, 0));
        // The reference is the same frames in plain stereo, so its channel 0 is x with no mixing.
        for (BuilderFrame& f : plain) f.mode = 0;
        const DecodedStream is = DecodeFloatAll(bytes);
        const DecodedStream ref = DecodeFloatAll(BuildStream(plain));
        // Worked: p = 0 gives tan 0, so kl = 0 and kr = 1; p = 3 gives tan 1, so both are 0.5; p =
        // 6 has infinite tan, so its limit of 1 and 0 is written out.
        const double t = std::tan(p * kPi / 12.0);
        const double kl = p == 6 ? 1.0 : t / (1.0 + t);
        const double kr = p == 6 ? 0.0 : 1.0 / (1.0 + t);
        const std::vector<float> x = Channel(ref.samples, 0);
        const std::vector<float> l = Channel(is.samples, 0);
        const std::vector<float> r = Channel(is.samples, 1);
        ASSERT_EQ(x.size(), l.size());
        for (size_t i = 0; i < x.size(); ++i) {
            EXPECT_NEAR(l[i], kl * x[i], 1e-6) << p;
            EXPECT_NEAR(r[i], kr * x[i], 1e-6) << p;
        }
    }
}

TEST(Layer3Frames, IntensityPositionsFrom7AreNotIntensity) {
    // With middle/side on, a band that is not intensity-coded gets (m + s)/sqrt2 and (m - s)/sqrt2.
    for (int32_t p : {7, 8, 11, 15}) {
        std::vector<BuilderFrame> frames(4, IntensityFrame(p, 3));
        std::vector<BuilderFrame> plain(4, IntensityFrame(p, 0));
        for (BuilderFrame& f : plain) f.mode = 0;
        const DecodedStream is = DecodeFloatAll(BuildStream(frames));
        const DecodedStream ref = DecodeFloatAll(BuildStream(plain));
        const std::vector<float> x = Channel(ref.samples, 0);
        const std::vector<float> l = Channel(is.samples, 0);
        const std::vector<float> r = Channel(is.samples, 1);
        ASSERT_EQ(x.size(), l.size());
        for (size_t i = 0; i < x.size(); ++i) {
            EXPECT_NEAR(l[i], x[i] / std::sqrt(2.0), 1e-6) << p;
            EXPECT_NEAR(r[i], x[i] / std::sqrt(2.0), 1e-6) << p;
        }
        // A silent reference would make both checks pass trivially.
        EXPECT_GT(Energy(x), 1e-6);
    }
    // Position 7 is also what mpg123 treats as "not intensity".
    std::vector<BuilderFrame> frames(4, IntensityFrame(7, 3));
    ExpectMatchesMpg123(BuildStream(frames), "intensity7.mp3");
}

// Short blocks (type 2), optionally mixed, with a different subblock gain for each of the three
// windows. The seed varies the scalefactors and the line signs from frame to frame.
BuilderFrame ShortFrame(bool mixed, int32_t seed) {
    BuilderFrame f = MonoFrame();
    for (int32_t gr = 0; gr < 2; ++gr) {
        BuilderGranule& g = f.gr[gr][0];
        g.window_switching_flag = 1;
        g.block_type = 2;
        g.mixed_block_flag = mixed ? 1 : 0;
        g.global_gain = 175;
        g.subblock_gain[0] = 0;
        g.subblock_gain[1] = 1;
        g.subblock_gain[2] = 2;
        g.scalefac_compress = 10;  // slen 2 and 3
        for (int32_t b = 0; b < 8; ++b) g.longSf[b] = (b + seed) % 4;
        for (int32_t w = 0; w < 3; ++w)
            for (int32_t b = 0; b < 12; ++b) g.shortSf[w][b] = (b + w + seed) % (b < 6 ? 4 : 8);
        for (int32_t i = 0; i < 400; i += 7 + (i + seed + gr) % 5) g.lines[i] = ((i / 3 + seed) % 2) ? 1 : -1;
    }
    return f;
}

TEST(Layer3Frames, MixedAndShortBlocksMatchMpg123) {
    for (bool mixed : {false, true}) {
        std::vector<BuilderFrame> frames;
        for (int32_t i = 0; i < 6; ++i) frames.push_back(ShortFrame(mixed, i));
        ExpectMatchesMpg123(BuildStream(frames), mixed ? "mixed.mp3" : "short.mp3");
    }
}

TEST(Layer3Frames, ScalefactorSelectionInfoKeepsGranule0Values) {
    std::vector<BuilderFrame> frames;
    for (int32_t i = 0; i < 5; ++i) {
        BuilderFrame f = MonoFrame();
        // Sets the scalefactor selection flags of channel 0 for groups 1 and 3.
        f.scfsi[0][1] = 1;
        f.scfsi[0][3] = 1;
        for (int32_t gr = 0; gr < 2; ++gr) {
            BuilderGranule& g = f.gr[gr][0];
            g.scalefac_compress = 13;  // slen 3 and 3
            // Values below 8 fit the 3-bit width set by scalefac_compress 13.
            for (int32_t b = 0; b < 21; ++b) g.longSf[b] = (b * 3 + i) % 8;
            for (int32_t k = 3; k < 500; k += 11) g.lines[k] = (k % 3) ? 1 : -1;
        }
        frames.push_back(f);
    }
    ExpectMatchesMpg123(BuildStream(frames), "scfsi.mp3");
}

}  // namespace
