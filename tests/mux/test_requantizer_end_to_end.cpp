// Frames that cannot hold their chunk even at the largest bitrate are re-quantised: 320 kbit/s input written
// at 320 kbit/s without a reservoir, with large chunks. Every input frame must reach the output with exactly
// its chunk, frames left alone keep their main data bit for bit, and the re-quantised ones still sound like
// the input (checked with independent decoders).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support_mux_runner.h"
#include "tests/support/files.h"
#include "tests/support/main_data_extractor.h"
#include "tests/support/process.h"
#include "tests/support/reference_decoders.h"
#include "tests/support/requantized_check.h"

using namespace kvtest;
using namespace muxtest;

namespace {

// 320 kbit/s joint stereo with a CRC on every frame, made from the committed 320 kbit/s fixture.
std::string CrcVariant() {
    const std::string mp3 = TempPath("cbr320_crc.mp3");
    const std::string wav = TempPath("cbr320.wav");
    const RunResult made = RunShell("mpg123 -q -w '" + wav + "' '" + FixturePath("refused_cbr320.mp3") +
                                    "' && lame --quiet --noreplaygain -b 320 -m j -p '" + wav + "' '" + mp3 + "'");
    std::remove(wav.c_str());
    EXPECT_EQ(made.exitStatus, 0) << "mpg123 and lame are needed: " << made.err;
    return mp3;
}

struct Case {
    const char* name;
    bool crc;
    int payload;  // bytes of every chunk's payload; the chunk is 4 bytes longer
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"cbr320_chunk91", false, 87},
    {"cbr320_chunk255", false, 251},
    {"cbr320crc_chunk91", true, 87},
    {"cbr320crc_chunk255", true, 251},
};

class RequantizedEndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(RequantizedEndToEnd, EveryFrameKeepsItsChunkAndSoundsLikeTheInput) {
    const Case& c = GetParam();
    const std::string input = c.crc ? CrcVariant() : FixturePath("refused_cbr320.mp3");
    // Mode 1: the largest bitrate, so an MPEG-1 stream gets no reservoir at all.
    const MuxRun run = RunMuxOverFile(input, 2, 17, c.payload, 8192, c.payload);
    ASSERT_TRUE(run.ok);
    const std::vector<ExtractedFrame> in = ExtractFrames(run.input);
    const std::vector<ExtractedFrame> out = ExtractFrames(run.output);
    ASSERT_GT(in.size(), 100u);
    // Without a reservoir each frame is complete once the next one has filled its area with stuffing, so
    // the multiplexer holds two frames at the end, not three.
    ASSERT_EQ(out.size() + 2, in.size()) << "every frame but the two held at the end is written";

    std::vector<bool> requantized;  // per audio frame
    int changed = 0;
    for (size_t k = 0; k < out.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const ExtractedFrame& o = out[k];
        const ExtractedFrame& i = in[k];
        ASSERT_TRUE(o.mainDataAvailable);
        EXPECT_FALSE(o.hasCrc);
        EXPECT_EQ(o.bitrateKbps, 320);
        EXPECT_EQ(o.mainDataBegin, 0) << "no reservoir at the largest bitrate";
        EXPECT_EQ(o.isTag, i.isTag);
        const bool same = o.mainData == i.mainData;
        changed += same ? 0 : 1;
        if (!o.isTag) requantized.push_back(!same);
        // A frame kept as it was carries its old ancillary bytes before the chunk; a re-quantised one only the
        // chunk, after at most the stuffing bits that end its own data.
        std::vector<uint8_t> old = i.isTag ? i.tagBytes : (same ? i.ancillary : std::vector<uint8_t>());
        const std::vector<uint8_t>& anc = o.ancillary;
        const std::vector<uint8_t>& chunk = run.chunks[k + 1];
        // A tag filling a whole 320 kbit/s frame gives up its zero tail to the chunk.
        if (i.isTag && anc.size() >= chunk.size() && old.size() > anc.size() - chunk.size())
            old.resize(anc.size() - chunk.size());
        if (!same && !i.isTag) {
            while (old.size() < 2 && anc.size() > old.size() && anc[old.size()] == 0) old.push_back(0);
        }
        ASSERT_GE(anc.size(), old.size() + chunk.size());
        EXPECT_TRUE(std::equal(old.begin(), old.end(), anc.begin()));
        EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), anc.begin() + static_cast<long>(old.size())));
        if (k + 1 < out.size()) {
            const std::vector<uint8_t> tail(anc.begin() + static_cast<long>(old.size()), anc.end());
            EXPECT_EQ(FindValidChunks(tail).size(), 1u);
            for (size_t b = chunk.size(); b < tail.size(); ++b) ASSERT_EQ(tail[b], 0) << "stuffing byte " << b;
        }
    }
    EXPECT_GT(changed, 0);
    EXPECT_EQ(run.requantized, changed) << "the count reports exactly the frames whose main data changed";

    const std::string mp3 = TempPath(std::string(c.name) + "_out.mp3");
    WriteFile(mp3, run.output);
    for (const std::string tool : {"mpg123", "ffmpeg"}) {
        SCOPED_TRACE(tool);
        ASSERT_TRUE(ToolAvailable(tool)) << tool << " is needed for this test";
        std::vector<uint8_t> original, converted;
        std::string inMessages, outMessages;
        ASSERT_TRUE(DecodeS16(tool, input, &original, &inMessages));
        ASSERT_TRUE(DecodeS16(tool, mp3, &converted, &outMessages));
        EXPECT_EQ(outMessages, "") << tool << " decodes the output without a message";
        if (tool != "mpg123") continue;  // ffmpeg trims the encoder delay, so its frames are not aligned
        ASSERT_EQ(converted.size(), requantized.size() * 1152 * 4);
        const RequantizedPcmReport report = CompareRequantizedPcm(original, converted, requantized);
        EXPECT_TRUE(report.changedFrames.empty())
            << report.changedFrames.size() << " frames left alone decode differently, first "
            << report.changedFrames.front();
        ASSERT_FALSE(report.snrDb.empty());
        EXPECT_GE(report.minSnrDb, 8.0);
        EXPECT_GE(report.medianSnrDb, 14.0);
    }
    std::remove(mp3.c_str());
    if (c.crc) std::remove(input.c_str());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RequantizedEndToEnd, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
