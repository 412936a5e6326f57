// OutputTagTracker: the tag frame at the head of a written stream first claims nothing, then describes the
// frames written after it. Checked with the test-only tag reader, the project's stream-information probe
// (which seeks through the tables) and independent decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decoder/mp3_file_info.h"
#include "mux/output_tag.h"
#include "support_mux_runner.h"
#include "tests/support/files.h"
#include "tests/support/main_data_extractor.h"
#include "tests/support/mp3_frames.h"
#include "tests/support/process.h"
#include "tests/support/reference_decoders.h"
#include "tests/support/tag_reader.h"
#include "tests/support/text.h"

using namespace kvtest;
using namespace muxtest;

namespace {

constexpr int kMaxEncoderPayload = 87;
constexpr double kFrameSeconds = 1152.0 / 44100.0;

// A mux run's output passed through a tracker in the blocks the multiplexer returned them.
struct Tracked {
    Bytes provisional;  // as written while converting
    Bytes final;        // with the tracker's final tag frame put back
    bool hasTag = false;
};

Tracked TrackRun(const MuxRun& run) {
    Tracked t;
    t.provisional = run.output;
    OutputTagTracker tracker;
    size_t at = 0;
    for (int n : run.outputPerCall) {
        tracker.track(t.provisional.data() + at, static_cast<size_t>(n));
        at += static_cast<size_t>(n);
    }
    t.final = t.provisional;
    t.hasTag = tracker.hasTag();
    if (t.hasTag) {
        EXPECT_EQ(tracker.tagFrameBytes(), static_cast<size_t>(ExtractFrames(run.output)[0].frameBytes));
        tracker.finalTagFrame(t.final.data());
    }
    return t;
}

StreamTag InputTag(const Bytes& file) {
    const std::vector<ExtractedFrame> frames = ExtractFrames(file);
    return ReadStreamTag(file.data() + frames[0].offset, static_cast<size_t>(frames[0].frameBytes));
}

// A frame header of MPEG-1 Layer III, 44.1 kHz, joint stereo, no CRC, no padding, and its frame length.
Bytes AudioFrame(int bitrateIndex) {
    Bytes frame(static_cast<size_t>(LayerIIIFrameBytes(3, bitrateIndex, 0, 0)), 0);
    frame[0] = 0xFF;
    frame[1] = 0xFB;
    frame[2] = static_cast<uint8_t>(bitrateIndex << 4);
    frame[3] = 0x44;
    return frame;
}

// The tag frame of a fixture followed by frames of the given bitrate indices (empty main data).
Bytes SyntheticStream(const Bytes& tagFrame, const std::vector<int>& bitrateIndices) {
    Bytes stream = tagFrame;
    for (int index : bitrateIndices) {
        const Bytes frame = AudioFrame(index);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

Bytes FirstFrameOf(const std::string& fixture) {
    const Bytes file = ReadFile(FixturePath(fixture));
    const ExtractedFrame f = ExtractFrames(file)[0];
    return Bytes(file.begin() + static_cast<long>(f.offset), file.begin() + static_cast<long>(f.offset + f.frameBytes));
}

// Tracks a whole stream given as one first block (the tag frame) and then blocks of `block` bytes.
Bytes FinishStream(Bytes stream, size_t firstBlock, size_t block, size_t slots = 4096) {
    OutputTagTracker tracker(slots);
    tracker.track(stream.data(), firstBlock);
    for (size_t at = firstBlock; at < stream.size(); at += block)
        tracker.track(stream.data() + at, std::min(block, stream.size() - at));
    EXPECT_TRUE(tracker.hasTag());
    tracker.finalTagFrame(stream.data());
    return stream;
}

// mpg123 and ffmpeg read the stream without a word about it; the only line allowed is ffmpeg's note that
// it estimates the duration from the bitrate (for a tag that gives no frame count).
void ExpectDecodersQuiet(const std::string& mp3, bool allowEstimate) {
    EXPECT_EQ(DecoderComplaints(mp3, allowEstimate), "") << mp3;
}

double FfprobeDuration(const std::string& mp3) {
    double seconds = 0;
    std::string messages;
    EXPECT_TRUE(FfprobeSeconds(mp3, &seconds, &messages)) << "ffprobe is needed: " << messages;
    return seconds;
}

struct Fixture {
    const char* file;
    int mode;
};

const Fixture kTagged[] = {{"cbr128_js.mp3", 1}, {"cbr128_crc.mp3", 1}, {"vbr_v2.mp3", 0}, {"abr160.mp3", 0}};

TEST(OutputTag, WrittenTagClaimsNothingUntilTheEnd) {
    for (const Fixture& f : kTagged) {
        SCOPED_TRACE(f.file);
        const MuxRun run = RunMuxOverFile(FixturePath(f.file), f.mode, 7, kMaxEncoderPayload);
        ASSERT_TRUE(run.ok);
        const Tracked t = TrackRun(run);
        ASSERT_TRUE(t.hasTag);
        const std::vector<ExtractedFrame> written = ExtractFrames(t.provisional);
        const StreamTag tag = ReadStreamTag(t.provisional.data(), static_cast<size_t>(written[0].frameBytes));
        const StreamTag encoded = InputTag(run.input);
        EXPECT_EQ(tag.id, encoded.id);
        EXPECT_EQ(tag.flags, 0u) << "no frame count, byte count or table";
        EXPECT_FALSE(tag.hasExtension);
        // Only the tag's fields and extension were cleared; every other byte is as the multiplexer wrote it.
        const size_t fieldsEnd = tag.offset + 8 + 4 + 4 + 100 + 4 + 36;
        for (size_t b = 0; b < t.provisional.size(); ++b) {
            if (b >= tag.offset + 4 && b < fieldsEnd)
                ASSERT_EQ(t.provisional[b], 0) << b;
            else
                ASSERT_EQ(t.provisional[b], run.output[b]) << b;
        }
        // A stream cut short with that tag: the decoders find nothing to complain about.
        Bytes cut(t.provisional.begin(), t.provisional.begin() + static_cast<long>(written[written.size() / 2].offset));
        const std::string mp3 = TempPath("provisional.mp3");
        WriteFile(mp3, cut);
        ExpectDecodersQuiet(mp3, true);
        std::remove(mp3.c_str());

        // The final tag describes the frames written; the probe seeks through its table (it reads "Xing"
        // tags only: a constant-bitrate stream's "Info" tag adds nothing to its frame statistics).
        EXPECT_EQ(TagMismatches(t.final, encoded), "");
        if (encoded.id != "Xing") continue;
        std::unique_ptr<Mp3FileInfo, Mp3FileInfoDeleter> info;
        Mp3FileInfo* raw = nullptr;
        ASSERT_EQ(Mp3FileInfoCreate(&raw), OSC_OK);
        info.reset(raw);
        ASSERT_TRUE(info->Probe(t.final.data(), 8192, static_cast<uint32_t>(t.final.size())));
        const std::vector<ExtractedFrame> frames = ExtractFrames(t.final);
        const size_t audioFrames = frames.size() - 1;
        EXPECT_EQ(info->GetInfo()->hasVbrHeader, 1);
        EXPECT_NEAR(info->GetInfo()->durationMs, audioFrames * kFrameSeconds * 1000.0, 1.0);
        const double bytes = static_cast<double>(t.final.size());
        for (int percent : {10, 25, 50, 75, 90}) {
            const double exact = static_cast<double>(frames[1 + audioFrames * percent / 100].offset);
            EXPECT_NEAR(info->ByteOffsetForPercent(static_cast<float>(percent)), exact, 2 * bytes / 256) << percent;
        }
    }
}

TEST(OutputTag, BlocksSplitAnywhereGiveTheSameTag) {
    const MuxRun run = RunMuxOverFile(FixturePath("vbr_v2.mp3"), 0, 3, kMaxEncoderPayload);
    ASSERT_TRUE(run.ok);
    size_t first = 0;
    for (int n : run.outputPerCall) {
        if (n > 0) {
            first = static_cast<size_t>(n);
            break;
        }
    }
    for (size_t block : {size_t(1), size_t(3), size_t(1000)}) {
        SCOPED_TRACE(block);
        EXPECT_EQ(FinishStream(run.output, first, block), run.stream);
    }
}

TEST(OutputTag, TableStaysWithinOneOnLongStreams) {
    // 20000 frames: bitrates in long runs of 32 and 320 kbit/s with the default 4096 positions (kept every
    // eighth), and random bitrates with 64 positions (kept every 512th and interpolated between).
    const Bytes tag = FirstFrameOf("vbr_v2.mp3");
    std::vector<int> runs(20000), random(20000);
    std::mt19937 rng(5);
    for (size_t k = 0; k < runs.size(); ++k) {
        runs[k] = (k / 1000) % 2 ? 14 : 1;
        random[k] = 1 + static_cast<int>(rng() % 14);
    }
    const StreamTag encoded = ReadStreamTag(tag.data(), tag.size());
    for (const auto& c : {std::make_pair(&runs, size_t(4096)), std::make_pair(&random, size_t(64))}) {
        const Bytes stream = SyntheticStream(tag, *c.first);
        const Bytes finished = FinishStream(stream, tag.size(), 65536, c.second);
        EXPECT_EQ(TagMismatches(finished, encoded), "") << c.second << " positions";
    }
}

TEST(OutputTag, EndPaddingAndConstantBitrate) {
    // The encoder's padding lies in its last frames: 3 frames missing at the end take 3 x 1152 samples of
    // it. Frames all of one bitrate keep "Info", and its bitrate byte says that bitrate.
    struct Case {
        uint32_t encodedFrames;
        int padding;
        int expectedPadding;
    };
    // Written after more frames than the encoder counted (joined streams), the padding is not known.
    const Case cases[] = {{13, 4000, 544}, {10, 4000, 4000}, {20, 4000, 0}, {13, 1584, 0}, {5, 4000, 0}};
    for (const Case& c : cases) {
        Bytes tag = FirstFrameOf("cbr128_js.mp3");
        StreamTag encoded = ReadStreamTag(tag.data(), tag.size());
        ASSERT_EQ(encoded.id, "Info");
        ASSERT_TRUE(encoded.hasExtension);
        ASSERT_EQ(encoded.method, 1);
        const size_t ext = encoded.offset + 8 + 4 + 4 + 100 + 4;
        for (int b = 0; b < 4; ++b) tag[encoded.offset + 8 + b] = static_cast<uint8_t>(c.encodedFrames >> (24 - 8 * b));
        tag[ext + 22] = static_cast<uint8_t>((tag[ext + 22] & 0xF0) | (c.padding >> 8));
        tag[ext + 23] = static_cast<uint8_t>(c.padding & 0xFF);
        encoded = ReadStreamTag(tag.data(), tag.size());
        const Bytes finished = FinishStream(SyntheticStream(tag, std::vector<int>(10, 10)), tag.size(), 100);
        EXPECT_EQ(TagMismatches(finished, encoded), "") << c.encodedFrames;
        const StreamTag written = ReadStreamTag(finished.data(), tag.size());
        EXPECT_EQ(written.padding, c.expectedPadding) << c.encodedFrames;
        EXPECT_EQ(written.id, "Info");
        EXPECT_EQ(written.bitrateByte, 160);
    }
    // Frames of different bitrates are no constant-bitrate stream.
    const Bytes tag = FirstFrameOf("cbr128_js.mp3");
    const Bytes mixed = FinishStream(SyntheticStream(tag, {10, 10, 11, 10}), tag.size(), 100);
    const StreamTag written = ReadStreamTag(mixed.data(), tag.size());
    EXPECT_EQ(written.id, "Xing");
    EXPECT_EQ(written.bitrateByte, 128) << "the encoder's bitrate byte stays when no one bitrate replaces it";
    EXPECT_EQ(TagMismatches(mixed, ReadStreamTag(tag.data(), tag.size())), "");
}

// vbr_v2.mp3 with its Xing/Info frame turned into a VBRI frame (version 1, the given table layout, made-up
// counts and table entries), as another encoder writes it.
Bytes WithVbriTag(int entries, int scale, int entrySize, int framesPerEntry) {
    Bytes file = ReadFile(FixturePath("vbr_v2.mp3"));
    const ExtractedFrame tag = ExtractFrames(file)[0];
    uint8_t* v = file.data() + tag.offset + 36;
    std::memset(v, 0, static_cast<size_t>(tag.frameBytes) - 36);
    auto put = [&](size_t at, uint32_t value, int bytes) {
        for (int b = 0; b < bytes; ++b) v[at + b] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - b)));
    };
    std::memcpy(v, "VBRI", 4);
    put(4, 1, 2);
    put(6, 0x0480, 2);
    put(8, 75, 2);
    put(10, 999999, 4);
    put(14, 7777, 4);
    put(18, static_cast<uint32_t>(entries), 2);
    put(20, static_cast<uint32_t>(scale), 2);
    put(22, static_cast<uint32_t>(entrySize), 2);
    put(24, static_cast<uint32_t>(framesPerEntry), 2);
    for (int k = 0; k < entries; ++k) put(26 + static_cast<size_t>(k * entrySize), 0x5A, entrySize);
    return file;
}

TEST(OutputTag, VbriTagDescribesTheStream) {
    struct Case {
        int entries, scale, entrySize, framesPerEntry;
    };
    // The second table's entries (4 frames, over 2000 bytes each) do not fit one byte at scale 1: the
    // scale grows.
    const Case cases[] = {{20, 1, 2, 8}, {40, 1, 1, 4}, {10, 4, 4, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        const std::string input = TempPath("vbri_in.mp3");
        WriteFile(input, WithVbriTag(c.entries, c.scale, c.entrySize, c.framesPerEntry));
        const MuxRun run = RunMuxOverFile(input, 0, 11, kMaxEncoderPayload);
        std::remove(input.c_str());
        ASSERT_TRUE(run.ok);
        const Tracked t = TrackRun(run);
        ASSERT_TRUE(t.hasTag);

        const std::vector<ExtractedFrame> written = ExtractFrames(t.provisional);
        const StreamTag provisional = ReadStreamTag(t.provisional.data(), static_cast<size_t>(written[0].frameBytes));
        ASSERT_EQ(provisional.id, "VBRI");
        EXPECT_EQ(provisional.bytes, 0u);
        EXPECT_EQ(provisional.frames, 0u);
        EXPECT_EQ(provisional.vbriPositions.back(), 0u);

        EXPECT_EQ(TagMismatches(t.final, StreamTag()), "");
        const StreamTag final = ReadStreamTag(t.final.data(), static_cast<size_t>(written[0].frameBytes));
        EXPECT_EQ(final.vbriEntries, c.entries);
        EXPECT_EQ(final.vbriEntrySize, c.entrySize);
        EXPECT_EQ(final.vbriFramesPerEntry, c.framesPerEntry);
        EXPECT_GE(final.vbriScale, c.scale);
        EXPECT_EQ(StableTagBytes(written[0].tagBytes), StableTagBytes(ExtractFrames(t.final)[0].tagBytes));

        // The probe seeks through the table: the frame at a play time starts near the offset it gives.
        Mp3FileInfo* raw = nullptr;
        ASSERT_EQ(Mp3FileInfoCreate(&raw), OSC_OK);
        std::unique_ptr<Mp3FileInfo, Mp3FileInfoDeleter> info(raw);
        ASSERT_TRUE(info->Probe(t.final.data(), 8192, static_cast<uint32_t>(t.final.size())));
        const std::vector<ExtractedFrame> frames = ExtractFrames(t.final);
        EXPECT_NEAR(info->GetInfo()->durationMs, (frames.size() - 1) * kFrameSeconds * 1000.0, 1.0);
        for (size_t m : {size_t(16), size_t(64), size_t(120)}) {
            const uint32_t ms = static_cast<uint32_t>(static_cast<double>(m) * kFrameSeconds * 1000.0 + 0.5);
            EXPECT_NEAR(info->ByteOffsetForTime(ms), static_cast<double>(frames[1 + m].offset),
                        final.vbriScale + frames[1 + m].frameBytes)
                << m;
        }

        const std::string mp3 = TempPath("vbri_out.mp3");
        WriteFile(mp3, t.final);
        ExpectDecodersQuiet(mp3, false);
        EXPECT_NEAR(FfprobeDuration(mp3), (frames.size() - 1) * kFrameSeconds, kFrameSeconds);
        std::remove(mp3.c_str());
    }
}

TEST(OutputTag, StreamsWithoutAWholeTagFrameFirstAreLeftAlone) {
    // No tag at all.
    const MuxRun plain = RunMuxOverFile(FixturePath("cbr128_noinfo.mp3"), 1, 2, kMaxEncoderPayload);
    ASSERT_TRUE(plain.ok);
    const Tracked t = TrackRun(plain);
    EXPECT_FALSE(t.hasTag);
    EXPECT_EQ(t.provisional, plain.output);
    // A tag frame that does not come whole in the first block is not taken, and not touched.
    Bytes stream = SyntheticStream(FirstFrameOf("vbr_v2.mp3"), std::vector<int>(20, 9));
    const Bytes original = stream;
    OutputTagTracker tracker;
    tracker.track(stream.data(), 100);
    tracker.track(stream.data() + 100, stream.size() - 100);
    EXPECT_FALSE(tracker.hasTag());
    EXPECT_EQ(tracker.tagFrameBytes(), 0u);
    EXPECT_EQ(stream, original);
    uint8_t sink = 0;
    EXPECT_FALSE(tracker.finalTagFrame(&sink));
}

TEST(OutputTag, CountsStopAtTheLastWholeFrame) {
    // A stream that ends inside a frame, or runs into bytes that are no frame: the tag counts the whole
    // frames before, never more than is there.
    const Bytes tag = FirstFrameOf("vbr_v2.mp3");
    Bytes stream = SyntheticStream(tag, std::vector<int>(30, 9));
    const size_t wholeBytes = stream.size();
    const StreamTag encoded = ReadStreamTag(tag.data(), tag.size());
    for (const Bytes& tail : {Bytes(200, 0), AudioFrame(11)}) {
        Bytes damaged = stream;
        damaged.insert(damaged.end(), tail.begin(), tail.end() - (tail[0] == 0xFF ? 10 : 0));
        OutputTagTracker tracker;
        tracker.track(damaged.data(), damaged.size());
        EXPECT_EQ(tracker.framesAfterTag(), 30u);
        EXPECT_EQ(tracker.streamBytes(), wholeBytes);
        tracker.finalTagFrame(damaged.data());
        Bytes whole(damaged.begin(), damaged.begin() + static_cast<long>(wholeBytes));
        EXPECT_EQ(TagMismatches(whole, encoded), "");
    }
}

}  // namespace
