// Decoded float output against mpg123 on every decodable fixture: ISO/IEC 11172-4 full accuracy
// (RMS difference < 2^-15 / sqrt(12), maximum difference <= 2^-14), sample-aligned, same frame count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "support_decode.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/reference_decoders.h"

using namespace kvtest;

namespace {

// One test file, with the channel count and sample rate the decoder must report for it.
struct Fixture {
    const char* name;
    int32_t channels;
    int32_t sampleRate;
    // MPEG-2.5 at 11025 and 12000 Hz reads short blocks with the 22050 Hz band borders, which other
    // decoders do not: frames with short blocks, and the two after them (reached through the IMDCT overlap
    // and then the synthesis filter's memory), are left out here; the border choice is tested on its own.
    bool ownShortBorders = false;
};

const Fixture kFixtures[] = {
    {"cbr128_js.mp3", 2, 44100},
    {"cbr160_js.mp3", 2, 44100},
    {"cbr192_js.mp3", 2, 44100},
    {"cbr128_stereo.mp3", 2, 44100},
    {"cbr160_stereo.mp3", 2, 44100},
    {"cbr192_stereo.mp3", 2, 44100},
    {"cbr128_noinfo.mp3", 2, 44100},
    {"cbr192_noinfo.mp3", 2, 44100},
    {"cbr128_crc.mp3", 2, 44100},
    {"vbr_v2.mp3", 2, 44100},
    {"sample.mp3", 2, 44100},
    {"tagged_id3v1_id3v2.mp3", 2, 44100},
    {"refused_mono.mp3", 1, 44100},
    {"refused_48k.mp3", 2, 48000},
    {"refused_cbr96.mp3", 2, 44100},
    {"refused_cbr224.mp3", 2, 44100},
    {"refused_cbr320.mp3", 2, 44100},
    {"refused_short.mp3", 2, 44100},
    {"mpeg2_22050.mp3", 2, 22050},
    {"mpeg2_24000.mp3", 2, 24000},
    {"mpeg2_16000.mp3", 2, 16000},
    {"mpeg25_11025.mp3", 2, 11025, true},
    {"mpeg25_12000.mp3", 2, 12000, true},
    {"mpeg25_8000.mp3", 2, 8000},
};

// A parameterised suite; each row of kFixtures becomes its own test through the instantiation
// below.
class Compliance : public ::testing::TestWithParam<Fixture> {};

TEST_P(Compliance, MatchesMpg123WithinFullAccuracy) {
    const Fixture f = GetParam();
    const std::string path = FixturePath(f.name);
    std::vector<float> ref;
    std::string error;
    // The reference decode must succeed before any comparison can be made; if it fails, its error
    // text is shown.
    ASSERT_TRUE(Mpg123DecodeFloat(path, kMpg123Plain, &ref, &error)) << error;
    const DecodedStream ours = DecodeFloatAll(ReadFile(path));
    EXPECT_EQ(ours.channels, f.channels);
    EXPECT_EQ(ours.sampleRate, f.sampleRate);
    // An equal sample count is what keeps the two streams aligned, so sample i of ours is compared
    // with sample i of the reference.
    ASSERT_EQ(ours.samples.size(), ref.size()) << "frames decoded: " << ours.frames;
    ASSERT_GT(ours.frames, 0);
    // Samples per frame come from the total divided by the frame count, which assumes every frame
    // yields the same number. For MPEG-1 stereo that is 1152 × 2 = 2304 floats.
    const size_t frameSamples = ref.size() / static_cast<size_t>(ours.frames);
    double sum = 0.0;
    double maxDiff = 0.0;
    size_t worst = 0;
    size_t compared = 0;
    size_t excludedFrames = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        // The frame is found from the sample index. A frame counts as near short blocks if it, or
        // either of the two frames before it, is marked in shortBlockFrames.
        const size_t frame = i / frameSamples;
        bool nearShort = false;
        // The back <= frame condition stops frame - back from going below zero for frames 0 and 1.
        for (size_t back = 0; back <= 2 && back <= frame; ++back)
            nearShort = nearShort || ours.shortBlockFrames[frame - back];
        if (f.ownShortBorders && nearShort) {
            // An excluded frame is counted only once, at its first sample.
            if (i % frameSamples == 0) ++excludedFrames;
            continue;
        }
        ++compared;
        const double d = std::fabs(static_cast<double>(ours.samples[i]) - ref[i]);
        sum += d * d;
        if (d > maxDiff) {
            maxDiff = d;
            worst = i;
        }
    }
    if (f.ownShortBorders) {
        // At least half of the samples must still be compared, so the exclusion cannot skip a
        // whole file.
        EXPECT_GT(compared, ref.size() / 2) << f.name;
        EXPECT_GT(excludedFrames, 0u) << f.name << ": the fixture should carry short blocks";
    }
    // The RMS is taken over the compared samples only, not over the excluded ones.
    const double rms = std::sqrt(sum / static_cast<double>(compared));
    // The limit is 2^-15 / sqrt(12), about 8.81e-6; the maximum-difference limit below is 2^-14,
    // about 6.10e-5.
    EXPECT_LT(rms, std::pow(2.0, -15) / std::sqrt(12.0)) << f.name;
    EXPECT_LE(maxDiff, std::pow(2.0, -14)) << f.name << " worst sample " << worst << " frame " << worst / frameSamples;
    // Every frame must report OSC_OK; an info status such as a CRC error fails here even though
    // its samples would be usable.
    for (OscStatus s : ours.statuses) EXPECT_EQ(s, OSC_OK) << f.name;
}

// Each test is named after its file: characters that are not letters or digits become underscores,
// so "cbr128_js.mp3" becomes "cbr128_js_mp3", because gtest accepts only such names.
INSTANTIATE_TEST_SUITE_P(Fixtures, Compliance, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture>& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

}  // namespace

namespace {

// MPEG-2 frames with a CRC (9- and 17-byte side information under the check), made by sox and lame at test
// time since the committed fixtures carry a CRC only at MPEG-1.
TEST(ComplianceMpeg2Crc, LameCrcStreamsDecodeWithoutErrorsAndMatchMpg123) {
    TempDir dir;
    const std::string wav = dir.File("kv_mpeg2_crc_tone.wav");
    // sox writes a one-second, two-channel 22050 Hz signal made of a 440 Hz and a 660 Hz sine. At
    // that rate lame produces MPEG-2 frames.
    const RunResult sox = RunShell("sox -n -r 22050 -c 2 '" + wav + "' synth 1 sine 440 sine 660");
    ASSERT_EQ(sox.exitStatus, 0) << "sox is needed (install the sox package): " << sox.err;
    struct Case {
        const char* args;
        const char* name;
        int32_t channels;
    };
    // -p asks lame for CRC protection; the second case also forces mono with -m m and uses a lower
    // bitrate.
    const Case cases[] = {{"-p -b 64", "kv_mpeg2_crc_stereo.mp3", 2}, {"-p -m m -b 32", "kv_mpeg2_crc_mono.mp3", 1}};
    for (const Case& c : cases) {
        const std::string mp3 = dir.File(c.name);
        const RunResult lame = RunShell("lame --quiet " + std::string(c.args) + " '" + wav + "' '" + mp3 + "'");
        ASSERT_EQ(lame.exitStatus, 0) << "lame is needed (install the lame package): " << lame.err;
        const std::vector<uint8_t> bytes = ReadFile(mp3);
        ASSERT_GT(bytes.size(), 4u);
        ASSERT_EQ(bytes[0], 0xFF);
        // The mask keeps the two version bits and the protection bit of the second header byte.
        // 0x10 means the MPEG-2 version value with the protection bit at 0.
        EXPECT_EQ(bytes[1] & 0x19, 0x10) << "MPEG-2 with the protection bit cleared (CRC present)";
        std::vector<float> ref;
        std::string error;
        ASSERT_TRUE(Mpg123DecodeFloat(mp3, kMpg123Plain, &ref, &error)) << error;
        const DecodedStream ours = DecodeFloatAll(bytes);
        EXPECT_EQ(ours.channels, c.channels);
        EXPECT_EQ(ours.sampleRate, 22050);
        ASSERT_EQ(ours.samples.size(), ref.size()) << c.name;
        for (OscStatus s : ours.statuses) EXPECT_EQ(s, OSC_OK) << c.name;
        double sum = 0.0;
        double maxDiff = 0.0;
        // No frames are left out here; every sample counts toward the RMS and the maximum.
        for (size_t i = 0; i < ref.size(); ++i) {
            const double d = std::fabs(static_cast<double>(ours.samples[i]) - ref[i]);
            sum += d * d;
            maxDiff = std::max(maxDiff, d);
        }
        EXPECT_LT(std::sqrt(sum / static_cast<double>(ref.size())), std::pow(2.0, -15) / std::sqrt(12.0)) << c.name;
        EXPECT_LE(maxDiff, std::pow(2.0, -14)) << c.name;
    }
}

}  // namespace
