// The multiplexer over real lame-made files: every frame gets a random chunk; the output must decode to the
// same samples in independent decoders, carry each input frame's main data and old ancillary bytes bit for
// bit followed by exactly one valid chunk, and keep a constant bitrate one step up.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support_mux_runner.h"
#include "tests/support/files.h"
#include "tests/support/main_data_extractor.h"
#include "tests/support/process.h"
#include "tests/support/reference_decoders.h"
#include "tests/support/tag_reader.h"

using namespace kvtest;
using namespace muxtest;

namespace {

struct Case {
    const char* file;
    int mode;        // createSideInfoMux argument: 1 constant bitrate, 0 variable
    int outputKbps;  // every output frame's bitrate, or 0 for variable-bitrate input
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }

const Case kCases[] = {
    {"cbr128_js.mp3", 1, 160},     {"cbr160_js.mp3", 1, 192},     {"cbr192_js.mp3", 1, 224},
    {"cbr128_stereo.mp3", 1, 160}, {"cbr160_stereo.mp3", 1, 192}, {"cbr192_stereo.mp3", 1, 224},
    {"cbr128_noinfo.mp3", 1, 160}, {"cbr192_noinfo.mp3", 1, 224}, {"cbr128_crc.mp3", 1, 160},
    {"vbr_v2.mp3", 0, 0},          {"abr160.mp3", 0, 0},
};

constexpr int kMaxEncoderPayload = 87;  // the spatial encoder's largest payload

class EndToEnd : public ::testing::TestWithParam<Case> {};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name = info.param.file;
    return name.substr(0, name.find('.'));
}

// Decodes with the tool and returns the samples; fails the test when the tool is missing or prints anything.
std::vector<uint8_t> Decode(const std::string& tool, const std::string& mp3) {
    EXPECT_TRUE(ToolAvailable(tool)) << tool << " is needed for this test";
    std::vector<uint8_t> samples;
    std::string messages;
    EXPECT_TRUE(DecodeS16(tool, mp3, &samples, &messages)) << tool << " " << mp3;
    EXPECT_EQ(messages, "") << tool << " complained about " << mp3;
    return samples;
}

TEST_P(EndToEnd, OutputCarriesEveryFrameAndChunk) {
    const Case& c = GetParam();
    const MuxRun run = RunMuxOverFile(FixturePath(c.file), c.mode, 1234, kMaxEncoderPayload);
    ASSERT_TRUE(run.ok);
    ASSERT_GT(run.frames.size(), 20u);

    // (b) the output runs three frames behind; nothing comes out of the first three calls.
    const std::vector<ExtractedFrame> in = ExtractFrames(run.input);
    const std::vector<ExtractedFrame> out = ExtractFrames(run.output);
    ASSERT_EQ(in.size(), run.frames.size());
    ASSERT_EQ(out.size() + 3, in.size());
    EXPECT_EQ(run.outputPerCall[0], 0);
    EXPECT_EQ(run.outputPerCall[1], 0);
    // A tag frame is filled up with zeros (the frame after it starts with an empty reservoir), so it is
    // complete one call early; an audio first frame has room left and waits for the third frame's data.
    if (!in[0].isTag) {
        EXPECT_EQ(run.outputPerCall[2], 0);
    }
    size_t outBytes = 0;
    for (const auto& f : out) outBytes += f.frameBytes;
    EXPECT_EQ(outBytes, run.output.size()) << "output holds whole frames only";

    // (f) these inputs never need re-quantisation: constant 128 to 192 kbit/s, and lame -V 2 and ABR 160,
    // whose frames leave room enough.
    EXPECT_EQ(run.requantized, 0);

    for (size_t k = 0; k < out.size(); ++k) {
        SCOPED_TRACE("output frame " + std::to_string(k));
        const ExtractedFrame& o = out[k];
        const ExtractedFrame& i = in[k];
        // (c) one step up, no CRC.
        if (c.outputKbps) {
            EXPECT_EQ(o.bitrateKbps, c.outputKbps);
        }
        EXPECT_FALSE(o.hasCrc);
        EXPECT_LE(o.mainDataBegin, 511);
        if (k == 0 || in[k - 1].isTag) {
            EXPECT_EQ(o.mainDataBegin, 0) << "first frame, or frame after a tag frame";
        }
        ASSERT_TRUE(o.mainDataAvailable);
        // (d) side info (but main_data_begin) and main data unchanged, bit for bit.
        ASSERT_EQ(o.headerAndSideInfo.size(), i.headerAndSideInfo.size());
        EXPECT_EQ(o.mainDataBits, i.mainDataBits);
        EXPECT_EQ(o.mainData, i.mainData);
        // Then the old ancillary bytes, then this frame's chunk (the chunk of the following call), then
        // zero stuffing (the last frame's area may also hold the start of the next frame's data).
        // A tag frame keeps its tag where decoders look for it (a CRC before it is dropped), unchanged: what
        // it should say depends on the whole stream, which the stream's writer rewrites (below).
        const std::vector<uint8_t> old = i.isTag ? i.tagBytes : i.ancillary;
        EXPECT_EQ(o.isTag, i.isTag);
        const std::vector<uint8_t>& anc = o.ancillary;
        ASSERT_GE(anc.size(), old.size());
        EXPECT_TRUE(std::equal(old.begin(), old.end(), anc.begin()));
        const std::vector<uint8_t>& chunk = run.chunks[k + 1];
        ASSERT_GE(anc.size(), old.size() + chunk.size());
        EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), anc.begin() + old.size()));
        if (k + 1 < out.size()) {
            for (size_t b = old.size() + chunk.size(); b < anc.size(); ++b)
                ASSERT_EQ(anc[b], 0) << "stuffing at ancillary byte " << b;
            std::vector<uint8_t> tail(anc.begin() + old.size(), anc.end());
            EXPECT_EQ(FindValidChunks(tail).size(), 1u);
        }
    }

    // Finished by the stream's writer, the tag describes the frames written and the rest of the stream
    // stays as the multiplexer wrote it.
    ASSERT_EQ(run.stream.size(), run.output.size());
    if (in[0].isTag) {
        const StreamTag encoded = ReadStreamTag(run.input.data() + in[0].offset, static_cast<size_t>(in[0].frameBytes));
        EXPECT_EQ(TagMismatches(run.stream, encoded), "");
        const size_t tagFrame = static_cast<size_t>(out[0].frameBytes);
        EXPECT_TRUE(std::equal(run.stream.begin() + static_cast<long>(tagFrame), run.stream.end(),
                               run.output.begin() + static_cast<long>(tagFrame)));
        EXPECT_EQ(StableTagBytes(ExtractFrames(run.stream)[0].tagBytes), StableTagBytes(out[0].tagBytes));
    } else {
        EXPECT_EQ(run.stream, run.output) << "a stream without a tag gets none";
    }
}

TEST_P(EndToEnd, DecodersGiveTheInputSamples) {
    const Case& c = GetParam();
    const MuxRun run = RunMuxOverFile(FixturePath(c.file), c.mode, 99, kMaxEncoderPayload);
    ASSERT_TRUE(run.ok);
    const std::string mp3 = TempPath(std::string("out_") + c.file);
    WriteFile(mp3, run.stream);
    const std::vector<ExtractedFrame> out = ExtractFrames(run.stream);
    size_t audioFrames = 0;
    for (const auto& f : out) audioFrames += f.isTag ? 0 : 1;
    for (const std::string tool : {"mpg123", "ffmpeg"}) {
        SCOPED_TRACE(tool);
        const std::vector<uint8_t> original = Decode(tool, FixturePath(c.file));
        const std::vector<uint8_t> converted = Decode(tool, mp3);
        // The written frames decode to the input's samples. ffmpeg trims the encoder delay at the start
        // of both the same way; mpg123 runs without gapless trimming, so its count is exact.
        if (tool == "mpg123") {
            EXPECT_EQ(converted.size(), audioFrames * 1152 * 4);
        }
        EXPECT_GE(converted.size() + 1152 * 4 * 2, audioFrames * 1152 * 4);
        ASSERT_LE(converted.size(), original.size());
        size_t firstDiff = converted.size();
        for (size_t b = 0; b < converted.size(); ++b) {
            if (converted[b] != original[b]) {
                firstDiff = b;
                break;
            }
        }
        EXPECT_EQ(firstDiff, converted.size()) << "first differing sample byte";
    }
    std::remove(mp3.c_str());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EndToEnd, ::testing::ValuesIn(kCases), CaseName);

// lame -V 0 -b 320 fills its first audio frame, so with its chunk that frame needs more than the largest frame
// right after the tag frame, which lends no reservoir. Decoders skip the tag frame's bytes: had its area been
// widened to make room, the first audio frame would start there and decode as silence, then damage the next.
TEST(TagFrame, FirstAudioFramesDecodeAsTheInput) {
    const std::string input = FixturePath("vbr_v0_b320_noise.mp3");
    const MuxRun run = RunMuxOverFile(input, 0, 5, kMaxEncoderPayload);
    ASSERT_TRUE(run.ok);
    const std::vector<ExtractedFrame> in = ExtractFrames(run.input);
    const std::vector<ExtractedFrame> out = ExtractFrames(run.stream);
    constexpr size_t kFirstFrames = 8;
    ASSERT_GT(out.size(), kFirstFrames + 1);
    ASSERT_TRUE(out[0].isTag);
    EXPECT_EQ(out[0].bitrateKbps, 160) << "the tag frame at the smallest bitrate that holds the tag and its chunk";
    EXPECT_EQ(out[1].mainDataBegin, 0) << "the first audio frame starts in its own frame";
    EXPECT_EQ(out[1].mainData, in[1].mainData);
    const std::string mp3 = TempPath("out_vbr_v0_b320_noise.mp3");
    WriteFile(mp3, run.stream);
    for (const std::string tool : {"mpg123", "ffmpeg"}) {
        SCOPED_TRACE(tool);
        const std::vector<uint8_t> original = Decode(tool, input);
        const std::vector<uint8_t> converted = Decode(tool, mp3);
        const size_t bytes = kFirstFrames * 1152 * 4;
        ASSERT_GE(original.size(), bytes);
        ASSERT_GE(converted.size(), bytes);
        size_t firstDiff = bytes;
        for (size_t b = 0; b < bytes && firstDiff == bytes; ++b)
            if (converted[b] != original[b]) firstDiff = b;
        EXPECT_EQ(firstDiff, bytes) << "first differing sample byte";
    }
    std::remove(mp3.c_str());
}

// Streams the conversion refuses still go through the multiplexer intact: MPEG-2, MPEG-2.5 (8-bit
// main_data_begin, one granule), mono and 48 kHz, in both the fixed and the per-frame bitrate mode.
TEST(OtherStreams, MainDataAndSamplesSurvive) {
    for (const char* file : {"mpeg2_22050.mp3", "mpeg2_16000.mp3", "mpeg25_8000.mp3", "mpeg25_12000.mp3",
                             "refused_mono.mp3", "refused_48k.mp3"}) {
        for (int mode : {1, 0}) {
            SCOPED_TRACE(std::string(file) + " mode " + std::to_string(mode));
            const MuxRun run = RunMuxOverFile(FixturePath(file), mode, 21, kMaxEncoderPayload);
            ASSERT_TRUE(run.ok);
            const std::vector<ExtractedFrame> in = ExtractFrames(run.input);
            const std::vector<ExtractedFrame> out = ExtractFrames(run.output);
            ASSERT_EQ(out.size() + 3, in.size());
            const int limit = in[0].mpeg1 ? 511 : 255;
            for (size_t k = 0; k < out.size(); ++k) {
                ASSERT_EQ(out[k].mainData, in[k].mainData) << k;
                ASSERT_LE(out[k].mainDataBegin, limit) << k;
            }
            const std::string mp3 = TempPath(std::string("other_") + file);
            WriteFile(mp3, run.output);
            const std::vector<uint8_t> original = Decode("mpg123", FixturePath(file));
            const std::vector<uint8_t> converted = Decode("mpg123", mp3);
            std::remove(mp3.c_str());
            ASSERT_LE(converted.size(), original.size());
            ASSERT_GT(converted.size(), 0u);
            EXPECT_TRUE(std::equal(converted.begin(), converted.end(), original.begin()));
        }
    }
}

}  // namespace

namespace {

// The writer keeps each frame's reservoir within the previous frame's main-data area, narrower than what
// main_data_begin can express (511 bytes). A frame whose data began further back would leave the frame two
// before it unfilled until one more frame arrived: the output would fall four frames behind at times and one
// more frame would be held at the end (cbr128_js at a fixed 160 kbit/s with chunks of up to 70 bytes, seed
// 7, is such a case), while variable-bitrate input would gain nothing (the per-frame bitrates leave little
// room behind each frame anyway).
TEST(Delay, OutputRunsExactlyThreeFramesBehind) {
    struct Row {
        const char* file;
        int mode;
        uint32_t seed;
        int maxPayload;
    };
    const Row rows[] = {{"cbr128_js.mp3", 1, 7, 66},
                        {"sample.mp3", 1, 7, 66},
                        {"cbr160_js.mp3", 1, 3, 87},
                        {"vbr_v2.mp3", 0, 7, 66},
                        {"abr160.mp3", 0, 11, 87}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const MuxRun run = RunMuxOverFile(FixturePath(row.file), row.mode, row.seed, row.maxPayload);
        ASSERT_TRUE(run.ok);
        const std::vector<ExtractedFrame> out = ExtractFrames(run.output);
        ASSERT_EQ(out.size() + 3, run.frames.size());
        size_t bytes = 0, written = 0;
        for (size_t call = 0; call < run.outputPerCall.size(); ++call) {
            bytes += static_cast<size_t>(run.outputPerCall[call]);
            while (written < out.size() && out[written].offset + out[written].frameBytes <= bytes) ++written;
            if (call >= 3) {
                ASSERT_EQ(call + 1 - written, 3u) << "after call " << call;
            }
        }
    }
}

}  // namespace
