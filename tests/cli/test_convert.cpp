// Whole conversions through the kvencode program on the committed fixtures, checked with independent
// decoders (mpg123, ffmpeg) and test-only parsers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/crc.h"
#include "tests/support/files.h"
#include "tests/support/frame_builder.h"
#include "tests/support/main_data_extractor.h"
#include "tests/support/mp3_frames.h"
#include "tests/support/process.h"
#include "tests/support/reference_decoders.h"
#include "tests/support/requantized_check.h"
#include "tests/support/side_info_parser.h"
#include "tests/support/tag_reader.h"
#include "tests/support/text.h"

using namespace kvtest;

namespace {

const char kOk[] = "\n\nOK!\n\n";
const char kWrongType[] =
    "Wrong input file type. Currently supported:\n\t+ Stereo MP3 file\n\t+ Min: 128 Kbps, Max: 192 "
    "Kbps\n\t+ 44.1 KHz sampling rate\n";
const char kAlready[] = "Input file is already in MP3 orvanta file format";
const char kFileError[] = "Error while reading/writing files";

std::string ErrorBlock(const std::string& text) { return "\n\nAn Error ocurred:\n" + text + "\n\n"; }

RunResult Convert(const std::string& input, const std::string& output) {
    if (output.empty()) return RunProgram({KVENCODE_PATH, "-if", input});
    return RunProgram({KVENCODE_PATH, "-if", input, "-of", output});
}

// Decodes to 16-bit stereo with mpg123 (gapless trimming off, so frames map to samples one to one).
Bytes DecodeMpg123(const std::string& path, std::string* messages) {
    Bytes pcm;
    EXPECT_TRUE(Mpg123Decode(path, "--no-gapless", &pcm, messages)) << "mpg123 is needed: " << *messages;
    return pcm;
}

Bytes DecodeFfmpeg(const std::string& path, std::string* messages) {
    Bytes pcm;
    EXPECT_TRUE(FfmpegDecodeS16(path, "error", &pcm, messages)) << "ffmpeg is needed: " << *messages;
    return pcm;
}

size_t FirstFrameOffset(const Bytes& file) {
    size_t start = Id3v2End(file);
    while (start + 4 <= file.size() && WalkFrames(file, start).size() < 3) ++start;
    return start;
}

// Audio frames of a file: its frames after any ID3v2 tag, less a Xing/Info or VBRI frame at their head.
size_t AudioFrames(const Bytes& file) {
    std::vector<ExtractedFrame> frames = ExtractFrames(file);
    return frames.size() - (!frames.empty() && frames[0].isTag ? 1 : 0);
}

// The duration ffprobe gives for the file.
double DurationSeconds(const std::string& path) {
    double seconds = 0;
    std::string messages;
    EXPECT_TRUE(FfprobeSeconds(path, &seconds, &messages)) << "ffprobe is needed: " << messages;
    return seconds;
}

constexpr double kFrameSeconds = 1152.0 / 44100.0;

// The output's tag frame (when the input has one) describes the frames written; players read the output
// without a word about its size, and find it as long as the frames written.
void ExpectTagDescribesTheOutput(const Bytes& original, const Bytes& converted, const std::string& output) {
    std::vector<ExtractedFrame> inX = ExtractFrames(original);
    ASSERT_FALSE(inX.empty());
    const bool tagged = inX[0].isTag;
    if (tagged) {
        const StreamTag encoded =
            ReadStreamTag(original.data() + inX[0].offset, static_cast<size_t>(inX[0].frameBytes));
        EXPECT_EQ(TagMismatches(converted, encoded), "");
    }
    // Without a tag ffmpeg says that it estimates the duration from the bitrate; nothing else.
    EXPECT_EQ(DecoderComplaints(output, !tagged), "");
    EXPECT_NEAR(DurationSeconds(output), static_cast<double>(AudioFrames(converted)) * kFrameSeconds, kFrameSeconds);
}

struct AcceptedCase {
    const char* fixture;
    int outputKbps;   // every output frame's bitrate; 0 for variable-bitrate input
    int tagKbps = 0;  // a tag frame's, where it is not outputKbps: the one chosen from its own length
};

class AcceptedFixture : public ::testing::TestWithParam<AcceptedCase> {};

// Converts `original` and checks the output against the input with independent readers and decoders.
// outputKbps: every output frame's bitrate, 0 for variable-bitrate input; tagKbps: a tag frame's, where it
// differs.
void ExpectConvertsLikeTheInput(const Bytes& original, int outputKbps, int tagKbps = 0) {
    TempDir dir;
    std::string input = dir.File("in.mp3");
    std::string output = dir.File("out.mp3");
    WriteFile(input, original);

    RunResult r = Convert(input, output);
    EXPECT_EQ(r.exitStatus, 0) << r.out;
    EXPECT_TRUE(EndsWith(r.out, std::string("\rCompleted: [100%]") + kOk)) << r.out;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(input), original) << "the input's bytes never change";
    ASSERT_TRUE(FileExists(output));
    Bytes converted = ReadFile(output);

    // The three frames the multiplexer holds at the end are not written; the players' duration says so.
    EXPECT_NEAR(DurationSeconds(output), (static_cast<double>(AudioFrames(original)) - 3) * kFrameSeconds,
                kFrameSeconds);

    const size_t tagEnd = Id3v2End(original);
    ASSERT_EQ(Id3v2End(converted), tagEnd);
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + static_cast<long>(tagEnd), converted.begin()))
        << "the ID3v2 tag byte for byte";

    std::vector<FrameSpan> inFrames = WalkFrames(original, FirstFrameOffset(original));
    std::vector<FrameSpan> outFrames = WalkFrames(converted, Id3v2End(converted));
    ASSERT_GT(inFrames.size(), 10u);
    EXPECT_EQ(outFrames.size(), inFrames.size() - 3) << "the multiplexer holds three frames at the end";
    std::vector<ExtractedFrame> inX = ExtractFrames(original);
    std::vector<ExtractedFrame> outX = ExtractFrames(converted);
    ASSERT_FALSE(outX.empty());
    for (const FrameSpan& f : outFrames) {
        EXPECT_TRUE(f.protectionBitSet) << "output frames carry no CRC";
        const bool tagFrame = f.offset == outFrames[0].offset && outX[0].isTag;
        const int kbps = tagFrame && tagKbps != 0 ? tagKbps : outputKbps;
        if (kbps != 0) {
            ASSERT_EQ(f.bitrateKbps, kbps) << "frame at " << f.offset;
        }
    }

    // Every output frame: the input frame's main data bit for bit, its old ancillary bytes, then exactly
    // one valid chunk whose payload parses, then zero stuffing.
    ASSERT_EQ(outX.size() + 3, inX.size());
    SideInfoLayout layout;
    for (size_t k = 0; k < outX.size(); ++k) {
        SCOPED_TRACE("output frame " + std::to_string(k));
        const ExtractedFrame& o = outX[k];
        const ExtractedFrame& i = inX[k];
        ASSERT_TRUE(o.mainDataAvailable);
        EXPECT_LE(o.mainDataBegin, 511);
        if (k == 0) {
            EXPECT_EQ(o.mainDataBegin, 0);
        }
        EXPECT_EQ(o.isTag, i.isTag);
        EXPECT_EQ(o.mainData, i.mainData);
        // A tag frame keeps its tag but for the fields that describe the stream (checked below).
        const Bytes old = i.isTag ? i.tagBytes : i.ancillary;
        const Bytes& anc = o.ancillary;
        ASSERT_GE(anc.size(), old.size() + 4);
        if (i.isTag) {
            ASSERT_EQ(StableTagBytes(Bytes(anc.begin(), anc.begin() + static_cast<long>(old.size()))),
                      StableTagBytes(old));
        } else {
            ASSERT_TRUE(std::equal(old.begin(), old.end(), anc.begin()));
        }
        Bytes tail(anc.begin() + static_cast<long>(old.size()), anc.end());
        ASSERT_EQ(tail[0], 0xCF);
        int chunkBytes = ((tail[1] & 0x0F) << 4) | (tail[2] >> 4);
        ASSERT_LE(static_cast<size_t>(chunkBytes), tail.size());
        ParsedSideInfo parsed;
        std::string error;
        EXPECT_TRUE(ParseSideInfoChunk(tail.data(), chunkBytes, layout, &parsed, &error)) << error;
        EXPECT_EQ(parsed.configFrame, 1) << "every frame carries the configuration";
        if (k + 1 < outX.size()) {
            EXPECT_EQ(FindValidChunks(tail).size(), 1u);
            for (size_t b = static_cast<size_t>(chunkBytes); b < tail.size(); ++b) ASSERT_EQ(tail[b], 0);
        }
    }

    ExpectTagDescribesTheOutput(original, converted, output);

    std::string inMessages, outMessages;
    Bytes inPcm = DecodeMpg123(input, &inMessages);
    Bytes outPcm = DecodeMpg123(output, &outMessages);
    EXPECT_EQ(outMessages, "") << "mpg123 decodes the output without a message";
    ASSERT_EQ(outPcm.size() + 3 * 1152 * 4, inPcm.size());
    EXPECT_TRUE(std::equal(outPcm.begin(), outPcm.end(), inPcm.begin())) << "mpg123: output samples equal the input's";

    Bytes inFf = DecodeFfmpeg(input, &inMessages);
    Bytes outFf = DecodeFfmpeg(output, &outMessages);
    EXPECT_EQ(outMessages, "") << "ffmpeg decodes the output without a message";
    ASSERT_LE(outFf.size(), inFf.size());
    ASSERT_GE(outFf.size() + 4 * 1152 * 4, inFf.size());
    EXPECT_TRUE(std::equal(outFf.begin(), outFf.end(), inFf.begin())) << "ffmpeg: output samples equal the input's";
}

TEST_P(AcceptedFixture, ConvertsAndDecodesLikeTheInput) {
    const AcceptedCase& c = GetParam();
    ExpectConvertsLikeTheInput(ReadFile(FixturePath(c.fixture)), c.outputKbps, c.tagKbps);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, AcceptedFixture,
    ::testing::Values(AcceptedCase{"cbr128_js.mp3", 160}, AcceptedCase{"cbr160_js.mp3", 192},
                      AcceptedCase{"cbr192_js.mp3", 224}, AcceptedCase{"cbr128_stereo.mp3", 160},
                      AcceptedCase{"cbr160_stereo.mp3", 192}, AcceptedCase{"cbr192_stereo.mp3", 224},
                      AcceptedCase{"cbr128_noinfo.mp3", 160}, AcceptedCase{"cbr192_noinfo.mp3", 224},
                      AcceptedCase{"cbr128_crc.mp3", 160}, AcceptedCase{"vbr_v2.mp3", 0}, AcceptedCase{"abr160.mp3", 0},
                      AcceptedCase{"tagged_id3v1_id3v2.mp3", 192}, AcceptedCase{"sample.mp3", 160},
                      // ffmpeg's "Info" frame at 64 kbit/s: the audio frames after it decide, and leave at
                      // 160 kbit/s; the tag frame goes at the bitrate chosen from its own length.
                      AcceptedCase{"ffmpeg128_plain.mp3", 160, 96}),
    [](const ::testing::TestParamInfo<AcceptedCase>& info) {
        std::string name = info.param.fixture;
        return name.substr(0, name.find('.'));
    });

// 320 kbit/s stereo frames whose short-block granules fill the frame so that no chunk fits beside them,
// behind a Xing frame (so the file is taken as variable bitrate). mixed: the granules are mixed blocks, which
// the re-quantiser does not code.
Bytes FullFramesBehindAXingFrame(bool mixed) {
    std::vector<BuilderFrame> frames(1);
    BuilderFrame& tag = frames[0];
    tag.bitrateIndex = 14;
    tag.mode = 0;
    tag.rawMainData = true;
    tag.mainData = {'X', 'i', 'n', 'g', 0, 0, 0, 0};
    for (auto& gr : tag.gr)
        for (auto& g : gr) g.part2_3_length = 0;
    uint32_t seed = 1;
    for (int k = 0; k < 80; ++k) {
        BuilderFrame f;
        f.bitrateIndex = 14;
        f.mode = 0;
        for (auto& gr : f.gr) {
            for (auto& g : gr) {
                g.window_switching_flag = 1;
                g.block_type = 2;
                g.mixed_block_flag = mixed ? 1 : 0;
                g.global_gain = 150;
                g.part2_3_length = 1990;  // the quadruples, then '1' stuffing (all-zero quadruples)
                for (int i = 0; i < 400; ++i) {
                    seed = seed * 1103515245u + 12345u;
                    g.lines[i] = static_cast<int32_t>((seed >> 16) % 3) - 1;
                }
            }
        }
        frames.push_back(f);
    }
    return BuildStream(frames);
}

TEST(Convert, FramesThatCannotBeRequantisedAreCountedInAWarning) {
    for (const bool mixed : {false, true}) {
        SCOPED_TRACE(mixed ? "mixed blocks" : "short blocks");
        TempDir dir;
        std::string input = dir.File("full.mp3");
        std::string output = dir.File("full_out.mp3");
        const Bytes original = FullFramesBehindAXingFrame(mixed);
        ASSERT_FALSE(original.empty());
        WriteFile(input, original);
        RunResult r = Convert(input, output);
        EXPECT_EQ(r.exitStatus, 0) << r.out;
        EXPECT_TRUE(EndsWith(r.out, kOk)) << r.out;
        // Every frame is written either way (the last two or three are held); with mixed blocks none but the
        // tag frame has room for its chunk, and the warning counts exactly those written without one.
        std::vector<ExtractedFrame> outX = ExtractFrames(ReadFile(output));
        const size_t inFrames = ExtractFrames(original).size();
        EXPECT_GE(outX.size() + 3, inFrames);
        EXPECT_LE(outX.size() + 2, inFrames);
        size_t withChunk = 0;
        for (const ExtractedFrame& f : outX) withChunk += FindValidChunks(f.ancillary).empty() ? 0 : 1;
        EXPECT_EQ(withChunk, mixed ? 1u : outX.size());
        const std::string warning = mixed ? "Warning: 0 frames left out, " + std::to_string(outX.size() - 1) +
                                                " frames without side information\n"
                                          : "";
        const size_t at = r.err.find("Warning");
        EXPECT_EQ(at == std::string::npos ? std::string() : r.err.substr(at), warning);
    }
}

TEST(Convert, VariableBitrateAbove192IsAccepted) {
    // A variable-bitrate stream has no upper limit: about 260 kbit/s on average, made with sox and lame.
    TempDir dir;
    std::string wav = dir.File("noise.wav");
    std::string mp3 = dir.File("noise.mp3");
    RunResult made = RunShell("sox -R -n -r 44100 -c 2 -b 16 '" + wav +
                              "' synth 3 whitenoise synth 3 sine amod 3 vol 0.5 2>/dev/null && lame --quiet "
                              "-V 0 -b 256 '" +
                              wav + "' '" + mp3 + "'");
    ASSERT_EQ(made.exitStatus, 0) << "sox and lame are needed: " << made.err;
    Bytes original = ReadFile(mp3);
    std::vector<FrameSpan> frames = WalkFrames(original, 0);
    ASSERT_GT(frames.size(), 100u);
    double bits = 0;
    for (const FrameSpan& f : frames) bits += 8.0 * static_cast<double>(f.bytes);
    ASSERT_GT(bits / (static_cast<double>(frames.size()) * 1152.0 / 44100.0), 240000.0);
    ExpectConvertsLikeTheInput(original, 0);
}

TEST(Convert, FramesThatCannotHoldTheirChunkAreRequantised) {
    // lame -V 0 gives loud frames close to 320 kbit/s that also borrow from the reservoir: some cannot hold
    // a chunk even at the largest bitrate and are coded again in fewer bits. No frame and no chunk is lost.
    TempDir dir;
    std::string input = dir.File("v0.mp3");
    std::string output = dir.File("v0_out.mp3");
    Bytes original = ReadFile(FixturePath("vbr_v0.mp3"));
    WriteFile(input, original);
    RunResult r = Convert(input, output);
    EXPECT_EQ(r.exitStatus, 0) << r.out;
    EXPECT_TRUE(EndsWith(r.out, kOk)) << r.out;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    Bytes converted = ReadFile(output);

    std::vector<ExtractedFrame> inX = ExtractFrames(original);
    std::vector<ExtractedFrame> outX = ExtractFrames(converted);
    ASSERT_GT(inX.size(), 100u);
    ASSERT_EQ(outX.size() + 3, inX.size()) << "every frame but the three held at the end is written";
    std::vector<bool> requantized;
    SideInfoLayout layout;
    for (size_t k = 0; k < outX.size(); ++k) {
        SCOPED_TRACE("output frame " + std::to_string(k));
        const ExtractedFrame& o = outX[k];
        const ExtractedFrame& i = inX[k];
        ASSERT_TRUE(o.mainDataAvailable);
        EXPECT_EQ(o.isTag, i.isTag);
        const bool same = o.mainData == i.mainData;
        if (!o.isTag) requantized.push_back(!same);
        // Old ancillary bytes stay only with a frame whose audio stays, and only as far as the largest frame
        // holds them beside the chunk; then exactly one valid chunk.
        const Bytes& anc = o.ancillary;
        size_t kept = 0;
        if (i.isTag) {
            kept = i.tagBytes.size();
            ASSERT_GE(anc.size(), kept + 4);
            ASSERT_EQ(StableTagBytes(Bytes(anc.begin(), anc.begin() + static_cast<long>(kept))),
                      StableTagBytes(i.tagBytes));
        } else {
            const std::vector<std::pair<int, int>> chunks = FindValidChunks(anc);
            ASSERT_FALSE(chunks.empty());
            kept = static_cast<size_t>(chunks[0].first);
            if (same) {
                ASSERT_LE(kept, i.ancillary.size());
                ASSERT_TRUE(std::equal(anc.begin(), anc.begin() + static_cast<long>(kept), i.ancillary.begin()));
            } else {
                // A re-quantised frame carries only its chunk, after at most the stuffing bits that end its own data.
                ASSERT_LE(kept, 2u);
                for (size_t b = 0; b < kept; ++b) ASSERT_EQ(anc[b], 0);
            }
        }
        Bytes tail(anc.begin() + static_cast<long>(kept), anc.end());
        ASSERT_EQ(tail[0], 0xCF);
        const int chunkBytes = ((tail[1] & 0x0F) << 4) | (tail[2] >> 4);
        ASSERT_LE(static_cast<size_t>(chunkBytes), tail.size());
        ParsedSideInfo parsed;
        std::string error;
        EXPECT_TRUE(ParseSideInfoChunk(tail.data(), chunkBytes, layout, &parsed, &error)) << error;
        if (k + 1 < outX.size()) {
            EXPECT_EQ(FindValidChunks(tail).size(), 1u);
        }
    }
    const size_t count = static_cast<size_t>(std::count(requantized.begin(), requantized.end(), true));
    EXPECT_GT(count, 0u) << "this input needs re-quantised frames";
    EXPECT_LT(count, requantized.size() / 10);

    std::string inMessages, outMessages;
    Bytes inPcm = DecodeMpg123(input, &inMessages);
    Bytes outPcm = DecodeMpg123(output, &outMessages);
    EXPECT_EQ(outMessages, "") << "mpg123 decodes the output without a message";
    ASSERT_EQ(outPcm.size(), requantized.size() * 1152 * 4);
    RequantizedPcmReport report = CompareRequantizedPcm(inPcm, outPcm, requantized);
    EXPECT_TRUE(report.changedFrames.empty()) << report.changedFrames.size() << " frames left alone changed";
    EXPECT_GE(report.minSnrDb, 8.0);
    EXPECT_GE(report.medianSnrDb, 14.0);
    DecodeFfmpeg(output, &outMessages);
    EXPECT_EQ(outMessages, "") << "ffmpeg decodes the output without a message";
    ExpectTagDescribesTheOutput(original, converted, output);
    EXPECT_NEAR(DurationSeconds(output), (static_cast<double>(AudioFrames(original)) - 3) * kFrameSeconds,
                kFrameSeconds);
}

// A CRC-protected file four times over, with one frame damaged at 96 %, before the input's last read:
// the conversion ends there, beyond 95 % of the input, as a success, and keeps what it wrote.
TEST(Convert, OutputOfAConversionEndedEarlyHasATrueTag) {
    Bytes one = ReadFile(FixturePath("cbr128_crc.mp3"));
    Bytes file = Concat({one, one, one, one});
    std::vector<FrameSpan> frames = WalkFrames(file, 0);
    ASSERT_EQ(frames.size(), 4 * WalkFrames(one, 0).size());
    const size_t target = file.size() * 96 / 100;
    size_t damagedFrame = 0;
    while (frames[damagedFrame].offset < target) ++damagedFrame;
    ASSERT_FALSE(frames[damagedFrame].protectionBitSet);
    ASSERT_LT(frames[damagedFrame].offset + 8192 + 2 * frames[damagedFrame].bytes, file.size())
        << "the input has not ended when the frame is decoded";
    file[frames[damagedFrame].offset + 7] ^= 0x10;  // side info: the frame's CRC no longer matches

    TempDir dir;
    std::string input = dir.File("damaged.mp3");
    std::string output = dir.File("damaged_out.mp3");
    WriteFile(input, file);
    RunResult r = Convert(input, output);
    ASSERT_TRUE(EndsWith(r.out, kOk)) << r.out;
    Bytes converted = ReadFile(output);
    EXPECT_LT(WalkFrames(converted, 0).size(), damagedFrame) << "the frames from the damaged one on are missing";
    ExpectTagDescribesTheOutput(file, converted, output);
}

// Damage that independent decoders read through. Every input frame (as a test-only walk that passes over
// junk finds them) either reaches the output or is counted in the warning line, apart from the three the
// multiplexer holds back at the end; the conversion succeeds.
enum class Damage { Part23Length, JunkWords, ZeroedFrame, CrcError };

struct DamageCase {
    const char* name;
    const char* fixture;
    int copies;
    Damage damage;
    size_t fromEnd;  // the damaged frame, counted back from the end (not for JunkWords)
};

Bytes Damaged(const Bytes& clean, const DamageCase& c) {
    Bytes file = clean;
    const std::vector<FrameSpan> frames = FindFrames(clean, Id3v2End(clean));
    if (frames.size() < 40) {
        ADD_FAILURE() << "too few frames";
        return file;
    }
    const FrameSpan& target = frames[frames.size() - c.fromEnd];
    const size_t sideInfo = target.offset + 4 + (target.protectionBitSet ? 0 : 2);
    switch (c.damage) {
    case Damage::Part23Length:
        // The top bit of the first part2_3_length (side-info bits 20..31 of MPEG-1 stereo): the frame
        // announces 2048 more bits of main data than it has.
        file[sideInfo + 2] ^= 0x08;
        break;
    case Damage::JunkWords:
        // FF FF 00 00 looks like a frame header but gives no frame; ten places in the first half.
        for (int place = 9; place >= 0; --place) {
            const FrameSpan& before = frames[frames.size() * static_cast<size_t>(2 + 4 * place) / 100];
            const uint8_t word[4] = {0xFF, 0xFF, 0x00, 0x00};
            file.insert(file.begin() + static_cast<long>(before.offset), word, word + 4);
        }
        break;
    case Damage::ZeroedFrame:
        std::fill(file.begin() + static_cast<long>(target.offset),
                  file.begin() + static_cast<long>(target.offset + target.bytes), 0);
        break;
    case Damage::CrcError:
        file[sideInfo + 1] ^= 0x10;  // the frame's CRC no longer matches
        break;
    }
    return file;
}

// The frames-left-out count of kvencode's warning line (0 without one); -1 when the line says otherwise.
int FramesLeftOutWarned(const std::string& err) {
    const size_t at = err.find("Warning: ");
    if (at == std::string::npos) return 0;
    int leftOut = -1;
    int withoutChunk = -1;
    if (std::sscanf(err.c_str() + at, "Warning: %d frames left out, %d frames without side information", &leftOut,
                    &withoutChunk) != 2 ||
        withoutChunk != 0)
        return -1;
    return leftOut;
}

TEST(Convert, FramesLostToDamagedInputAreCountedInTheWarning) {
    const DamageCase cases[] = {
        // In the input's last read the decoder takes any frame; the re-packer drops the frame, and the next
        // one, whose reservoir lay in it.
        {"part2_3_length too large in a frame of the last read", "sample.mp3", 1, Damage::Part23Length, 5},
        {"junk words between frames at ten places in the first half", "sample.mp3", 1, Damage::JunkWords, 0},
        // A read that holds no frame header in the last 5 % ends the input there.
        {"a frame zeroed in the last 5 %", "sample.mp3", 1, Damage::ZeroedFrame, 10},
        // A frame the decoder refuses in the last 5 % ends the conversion with frames still queued and
        // input not yet read.
        {"a CRC error in the last 5 %", "cbr128_crc.mp3", 4, Damage::CrcError, 20},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes one = ReadFile(FixturePath(c.fixture));
        const Bytes file = Damaged(Concat(std::vector<Bytes>(static_cast<size_t>(c.copies), one)), c);
        TempDir dir;
        const std::string input = dir.File("damaged.mp3");
        const std::string output = dir.File("damaged_out.mp3");
        WriteFile(input, file);
        RunResult r = Convert(input, output);
        EXPECT_EQ(r.exitStatus, 0) << r.out;
        EXPECT_TRUE(EndsWith(r.out, kOk)) << r.out;
        if (!FileExists(output)) continue;
        const Bytes converted = ReadFile(output);
        const size_t outputFrames = WalkFrames(converted, Id3v2End(converted)).size();
        const size_t inputFrames = FindFrames(file, Id3v2End(file)).size();
        const int warned = FramesLeftOutWarned(r.err);
        EXPECT_GE(warned, 0) << r.err;
        EXPECT_EQ(outputFrames + static_cast<size_t>(warned), inputFrames - 3) << r.err;
        if (c.damage == Damage::JunkWords) {
            EXPECT_LE(inputFrames - 3 - outputFrames, 10u) << "at most one frame lost per junk place";
        } else {
            EXPECT_GT(warned, 0) << "the damage costs frames";
        }
    }
}

// The stream's two ends: the first frame with junk right after it, words that look like headers but give no
// frame (free format), a header of another stream, and damage in the side information of the last frames.
enum class EndDamage {
    Words,             // `count` copies of `word` inserted after the frame
    OtherStreamPair,   // a 48 kHz header, and another one where its 384-byte frame would end, after the frame
    MainDataBegin511,  // the frame's main_data_begin set to 511: its reservoir reaches back before the stream
    Part23LengthBit,   // the top bit of its first part2_3_length flipped: more main data than the frame has
};

struct StreamEndCase {
    const char* name;
    const char* fixture;
    EndDamage damage;
    int frame;    // counted from the start, or from the end when negative (-1: the last)
    int percent;  // when not 0: the frame at this per cent of the frames, instead of `frame`
    int count;
    std::array<uint8_t, 4> word;
    int maxLost;   // frames the output may have fewer than the clean conversion's (-1: any, each one warned)
    bool refused;  // "Error in mp3 input", nothing left
};

Bytes WithStreamEndDamage(const Bytes& clean, const StreamEndCase& c) {
    const std::vector<FrameSpan> frames = WalkFrames(clean, Id3v2End(clean));
    const size_t k = c.percent != 0 ? frames.size() * static_cast<size_t>(c.percent) / 100
                     : c.frame >= 0 ? static_cast<size_t>(c.frame)
                                    : frames.size() - static_cast<size_t>(-c.frame);
    const FrameSpan& f = frames.at(k);
    const auto after = static_cast<long>(f.offset + f.bytes);
    const size_t sideInfo = f.offset + 4 + (f.protectionBitSet ? 0 : 2);
    Bytes file = clean;
    switch (c.damage) {
    case EndDamage::Words:
        for (int i = 0; i < c.count; ++i) file.insert(file.begin() + after, c.word.begin(), c.word.end());
        break;
    case EndDamage::OtherStreamPair: {
        // MPEG-1 Layer III, 128 kbit/s, 48 kHz: a frame of 384 bytes.
        const uint8_t header48[4] = {0xFF, 0xFB, 0x94, 0x64};
        Bytes pair(header48, header48 + 4);
        pair.resize(384, 0);
        pair.insert(pair.end(), header48, header48 + 4);
        file.insert(file.begin() + after, pair.begin(), pair.end());
        break;
    }
    case EndDamage::MainDataBegin511:
        file[sideInfo] = 0xFF;
        file[sideInfo + 1] |= 0x80;
        break;
    case EndDamage::Part23LengthBit:
        file[sideInfo + 2] ^= 0x08;  // side-info bit 20 of MPEG-1 stereo: 2048 bits more
        break;
    }
    return file;
}

// Converts `file` as in.mp3 into out.mp3 in `dir`. An input that must be refused gets "Error in mp3 input"
// with exit status 1 and leaves nothing (false is returned); any other must end with "OK!", and its output
// and the frames-left-out count of its warning line are returned.
bool ConvertInDir(const TempDir& dir, const Bytes& file, bool refused, Bytes* converted, int* warned) {
    const std::string input = dir.File("in.mp3");
    const std::string output = dir.File("out.mp3");
    WriteFile(input, file);
    RunResult r = Convert(input, output);
    if (refused) {
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_TRUE(EndsWith(r.out, ErrorBlock("Error in mp3 input"))) << r.out;
        EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"in.mp3"}) << "nothing is left";
        return false;
    }
    EXPECT_EQ(r.exitStatus, 0) << r.out;
    if (!EndsWith(r.out, kOk)) {
        ADD_FAILURE() << r.out;
        return false;
    }
    *converted = ReadFile(output);
    *warned = FramesLeftOutWarned(r.err);
    EXPECT_GE(*warned, 0) << r.err;
    return *warned >= 0;
}

TEST(Convert, TheStreamsTwoEnds) {
    const std::array<uint8_t, 4> junk = {0xFF, 0xFF, 0x00, 0x00};
    const std::array<uint8_t, 4> anyWord = {0x12, 0x34, 0x56, 0x78};
    const std::array<uint8_t, 4> freePadded = {0xFF, 0xFB, 0x02, 0x64};  // free format, padding bit set
    const std::array<uint8_t, 4> freeUnpadded = {0xFF, 0xFB, 0x00, 0x64};
    using D = EndDamage;
    const StreamEndCase cases[] = {
        // The first frame is found as any later one: junk right after it costs nothing.
        {"junk word after the first frame, the next frames draw on its reservoir", "cbr192_noinfo.mp3", D::Words, 0, 0,
         1, junk, 0, false},
        {"any 4 bytes after the first frame", "cbr192_noinfo.mp3", D::Words, 0, 0, 1, anyWord, 0, false},
        {"junk word after the first frame of a stream without reservoir", "cbr128_nores.mp3", D::Words, 0, 0, 1, junk,
         0, false},
        {"junk word after the Xing frame of lame -V 2", "vbr_v2.mp3", D::Words, 0, 0, 1, junk, 0, false},
        {"any 4 bytes after the Xing frame of lame -V 0", "vbr_v0.mp3", D::Words, 0, 0, 1, anyWord, 0, false},
        {"junk word after the second frame", "cbr192_noinfo.mp3", D::Words, 1, 0, 1, junk, 0, false},
        // A header that gives fewer bytes than itself is junk: no record, nothing counted.
        {"free-format word in the first half", "sample.mp3", D::Words, 0, 30, 1, freePadded, 0, false},
        {"three free-format words past half", "sample.mp3", D::Words, 0, 60, 3, freePadded, 0, false},
        {"unpadded free-format word past half", "sample.mp3", D::Words, 0, 60, 1, freeUnpadded, 0, false},
        {"ten free-format words at 97 %", "sample.mp3", D::Words, 0, 97, 10, freePadded, 0, false},
        {"fifty free-format words after the second frame", "cbr128_nores.mp3", D::Words, 1, 0, 50, freePadded, 0,
         false},
        // A header of another stream is junk in the first half; past it the input fails.
        {"header of another stream in the first half", "sample.mp3", D::OtherStreamPair, 0, 30, 0, {}, 0, false},
        {"header of another stream past half", "sample.mp3", D::OtherStreamPair, 0, 60, 0, {}, 0, true},
        // The last frames: exactly the frames missing from the clean conversion are warned.
        {"last frame, main_data_begin 511", "sample.mp3", D::MainDataBegin511, -1, 0, 0, {}, -1, false},
        {"second-last frame, main_data_begin 511", "sample.mp3", D::MainDataBegin511, -2, 0, 0, {}, -1, false},
        {"third-last frame, main_data_begin 511", "sample.mp3", D::MainDataBegin511, -3, 0, 0, {}, -1, false},
        {"last frame, part2_3_length", "sample.mp3", D::Part23LengthBit, -1, 0, 0, {}, -1, false},
        {"second-last frame, part2_3_length", "sample.mp3", D::Part23LengthBit, -2, 0, 0, {}, -1, false},
        {"third-last frame, part2_3_length", "sample.mp3", D::Part23LengthBit, -3, 0, 0, {}, -1, false},
        {"second-last frame of lame -V 2, part2_3_length", "vbr_v2.mp3", D::Part23LengthBit, -2, 0, 0, {}, -1, false},
        // Frames that fill their output frames exactly: two are held at the end, not three.
        {"last frame, main_data_begin 511, two held",
         "vbr_b320_silence_nores.mp3",
         D::MainDataBegin511,
         -1,
         0,
         0,
         {},
         -1,
         false},
        {"second-last frame, main_data_begin 511, two held",
         "vbr_b320_silence_nores.mp3",
         D::MainDataBegin511,
         -2,
         0,
         0,
         {},
         -1,
         false},
    };
    std::map<std::string, size_t> cleanFrames;
    // One row; a failed assertion ends only its row.
    auto check = [&cleanFrames](const StreamEndCase& c) {
        const Bytes clean = ReadFile(FixturePath(c.fixture));
        TempDir dir;
        if (cleanFrames.count(c.fixture) == 0) {
            const std::string cleanOutput = dir.File("clean_out.mp3");
            RunResult r = Convert(FixturePath(c.fixture), cleanOutput);
            ASSERT_TRUE(EndsWith(r.out, kOk)) << r.out;
            ASSERT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
            const Bytes converted = ReadFile(cleanOutput);
            cleanFrames[c.fixture] = WalkFrames(converted, Id3v2End(converted)).size();
            std::remove(cleanOutput.c_str());
        }
        const Bytes file = WithStreamEndDamage(clean, c);
        Bytes converted;
        int warned = 0;
        if (!ConvertInDir(dir, file, c.refused, &converted, &warned)) return;
        const size_t outputFrames = WalkFrames(converted, Id3v2End(converted)).size();
        EXPECT_EQ(outputFrames + static_cast<size_t>(warned), cleanFrames[c.fixture]);
        if (c.maxLost >= 0) {
            EXPECT_LE(cleanFrames[c.fixture] - outputFrames, static_cast<size_t>(c.maxLost));
        }
        const std::vector<ExtractedFrame> in = ExtractFrames(file);
        const std::vector<ExtractedFrame> out = ExtractFrames(converted);
        ASSERT_FALSE(in.empty());
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0].isTag, in[0].isTag) << "the tag frame stays the output's first frame";
        ExpectTagDescribesTheOutput(file, converted, dir.File("out.mp3"));
    };
    for (const StreamEndCase& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

// Inputs whose conversion must equal that of a reference input: the frames of the output and the frames
// left out add up to the reference output's frames, with `leftOut` frames warned (-1: any number). Every
// reference is an intact file: it converts without a warning, losing only the three frames held at the end.
struct EdgeCase {
    std::string name;
    const char* fixture;
    std::function<Bytes(const Bytes&)> input;      // made from the fixture
    std::function<Bytes(const Bytes&)> reference;  // made from the fixture; empty: the fixture itself
    int leftOut;
    bool sameBytes;  // the output is the reference output byte for byte (after any ID3v2 tag)
    bool refused;    // "Error in mp3 input", nothing left
    // Frames of the input beyond the reference's: a frame cut short where the reference has none.
    size_t extraFrames = 0;
};

void CheckEdgeCases(const std::vector<EdgeCase>& cases) {
    std::map<std::string, Bytes> converted;  // reference outputs by fixture, for rows without their own
    // One row; a failed assertion ends only its row.
    auto check = [&converted](const EdgeCase& c) {
        const Bytes clean = ReadFile(FixturePath(c.fixture));
        TempDir dir;
        Bytes reference;
        if (!c.reference && converted.count(c.fixture) != 0) {
            reference = converted[c.fixture];
        } else {
            const Bytes refFile = c.reference ? c.reference(clean) : clean;
            const std::string refInput = dir.File("reference.mp3");
            const std::string refOutput = dir.File("reference_out.mp3");
            WriteFile(refInput, refFile);
            RunResult r = Convert(refInput, refOutput);
            ASSERT_TRUE(EndsWith(r.out, kOk)) << r.out;
            EXPECT_EQ(r.err.find("Warning"), std::string::npos) << "the reference: " << r.err;
            reference = ReadFile(refOutput);
            EXPECT_EQ(WalkFrames(reference, Id3v2End(reference)).size() + 3,
                      FindFrames(refFile, Id3v2End(refFile)).size())
                << "the reference loses only the frames held at the end";
            if (!c.reference) converted[c.fixture] = reference;
            std::remove(refInput.c_str());
            std::remove(refOutput.c_str());
        }
        Bytes out;
        int warned = 0;
        const Bytes in = c.input(clean);
        if (!ConvertInDir(dir, in, c.refused, &out, &warned)) return;
        if (c.leftOut >= 0) {
            EXPECT_EQ(warned, c.leftOut);
        }
        EXPECT_EQ(WalkFrames(out, Id3v2End(out)).size() + static_cast<size_t>(warned),
                  WalkFrames(reference, Id3v2End(reference)).size() + c.extraFrames);
        // An ID3v2 tag at the start of the input leads the output whole, as far as readers take it.
        const size_t tagEnd = Id3v2End(in);
        ASSERT_GE(out.size(), tagEnd);
        EXPECT_TRUE(std::equal(in.begin(), in.begin() + static_cast<long>(tagEnd), out.begin()))
            << "the ID3v2 tag is copied whole";
        if (c.sameBytes) {
            // After the tag: the reference input may lead with another tag, or none.
            EXPECT_TRUE(Bytes(out.begin() + static_cast<long>(Id3v2End(out)), out.end()) ==
                        Bytes(reference.begin() + static_cast<long>(Id3v2End(reference)), reference.end()))
                << "the output differs from the reference output";
        }
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

// The fixture with `junk` inserted after its frame k (walked from the start of its stream).
Bytes JunkAfterFrame(const Bytes& clean, size_t k, const Bytes& junk) {
    const std::vector<FrameSpan> frames = WalkFrames(clean, Id3v2End(clean));
    Bytes file = clean;
    file.insert(file.begin() + static_cast<long>(frames.at(k).offset + frames.at(k).bytes), junk.begin(), junk.end());
    return file;
}

// The largest frame of the fixture (the first of them).
FrameSpan LargestFrame(const Bytes& clean) {
    const std::vector<FrameSpan> frames = WalkFrames(clean, Id3v2End(clean));
    return *std::max_element(frames.begin(), frames.end(),
                             [](const FrameSpan& a, const FrameSpan& b) { return a.bytes < b.bytes; });
}

// The fixture from its frame k on, with `before` in front.
Bytes FromFrame(const Bytes& clean, size_t k, const Bytes& before = {}) {
    const std::vector<FrameSpan> frames = WalkFrames(clean, Id3v2End(clean));
    Bytes file = before;
    file.insert(file.end(), clean.begin() + static_cast<long>(frames.at(k).offset), clean.end());
    return file;
}

// The fixture with its frame k (counted back from the end when negative) cut to its first `keep` bytes.
Bytes CutFrame(const Bytes& clean, long k, size_t keep) {
    const std::vector<FrameSpan> frames = WalkFrames(clean, Id3v2End(clean));
    const FrameSpan& f = frames.at(k >= 0 ? static_cast<size_t>(k) : frames.size() - static_cast<size_t>(-k));
    Bytes file(clean.begin(), clean.begin() + static_cast<long>(f.offset + keep));
    file.insert(file.end(), clean.begin() + static_cast<long>(f.offset + f.bytes), clean.end());
    return file;
}

// 300 bytes of random junk (no 0xFF) holding at offset 10 a 32 kbit/s header with a main_data_begin of 0
// (FF FB 10 00 00 00): a 104-byte frame ending long before the stream's first frame.
// Repeatable random bytes: every value, or (noSync) none of 0xFF, so that no header-like word appears.
Bytes RandomJunk(size_t size, uint32_t seed, bool noSync) {
    Bytes junk(size);
    uint32_t state = seed;
    for (uint8_t& b : junk) {
        state = state * 1103515245u + 12345u;
        b = static_cast<uint8_t>((state >> 16) % (noSync ? 255 : 256));
    }
    return junk;
}

Bytes JunkWithShortFalseFrame() {
    Bytes junk = RandomJunk(300, 12345, true);
    const uint8_t header[6] = {0xFF, 0xFB, 0x10, 0x00, 0x00, 0x00};
    std::copy(header, header + 6, junk.begin() + 10);
    return junk;
}

TEST(Convert, TheStreamsFirstFrame) {
    const Bytes word = {0xFF, 0xFF, 0x00, 0x00};
    const std::vector<EdgeCase> cases = {
        {"a short false frame in junk before the stream", "cbr128_nores.mp3",
         [](const Bytes& clean) {
             return Concat({JunkWithShortFalseFrame(), clean});
         },
         nullptr, 0, true, false},
        {"a stream cut a few bytes before a short false frame in the tail of a frame", "cbr128_nores.mp3",
         [](const Bytes& clean) {
             // The last 150 bytes of frame 20, a false header with main_data_begin 0 five bytes in.
             Bytes tail = FromFrame(clean, 21);
             const std::vector<FrameSpan> frames = WalkFrames(clean, 0);
             Bytes file(clean.begin() + static_cast<long>(frames[21].offset - 150),
                        clean.begin() + static_cast<long>(frames[21].offset));
             const uint8_t header[6] = {0xFF, 0xFB, 0x10, 0x00, 0x00, 0x00};
             std::copy(header, header + 6, file.begin() + 5);
             return Concat({file, tail});
         },
         [](const Bytes& clean) { return FromFrame(clean, 21); }, 0, true, false},
        {"1442 bytes of junk after the first frame", "cbr192_noinfo.mp3",
         [](const Bytes& clean) { return JunkAfterFrame(clean, 0, Bytes(1442, 0x11)); }, nullptr, 0, true, false},
        {"4000 bytes of junk after the first frame", "cbr128_nores.mp3",
         [](const Bytes& clean) { return JunkAfterFrame(clean, 0, Bytes(4000, 0x11)); }, nullptr, 0, true, false},
        {"1442 bytes of junk after the Xing frame", "vbr_v2.mp3",
         [](const Bytes& clean) { return JunkAfterFrame(clean, 0, Bytes(1442, 0x11)); }, nullptr, 0, true, false},
        {"4000 bytes of junk after the Xing frame", "vbr_v2.mp3",
         [](const Bytes& clean) { return JunkAfterFrame(clean, 0, Bytes(4000, 0x11)); }, nullptr, 0, true, false},
        {"a junk word after the Xing frame, 1200 bytes after the next", "vbr_v2.mp3",
         [word](const Bytes& clean) { return JunkAfterFrame(JunkAfterFrame(clean, 1, Bytes(1200, 0x11)), 0, word); },
         nullptr, 0, true, false},
        {"a junk word after the Info frame of a CRC-protected stream", "cbr128_crc.mp3",
         [word](const Bytes& clean) { return JunkAfterFrame(clean, 0, word); }, nullptr, 0, true, false},
        // A first frame whose main data would begin before the stream cannot be its first: it is passed over
        // and counted, and the stream starts at the next frame.
        {"a first frame with main_data_begin 1 and a junk word after it", "cbr128_nores.mp3",
         [word](const Bytes& clean) {
             Bytes file = JunkAfterFrame(clean, 0, word);
             file[4] = 0x00;
             file[5] |= 0x80;
             return file;
         },
         nullptr, 1, false, false},
    };
    CheckEdgeCases(cases);
}

TEST(Convert, IntactFramesAreKept) {
    std::vector<EdgeCase> cases = {
        // Its last read holds a 626-byte frame and smaller ones after it: every whole frame is cut.
        {"a variable-bitrate file ending in small frames", "vbr_v2_silent_end.mp3",
         [](const Bytes& clean) { return clean; }, nullptr, 0, true, false},
        {"8192 zero bytes between two frames", "sample.mp3",
         [](const Bytes& clean) { return JunkAfterFrame(clean, 50, Bytes(8192, 0)); }, nullptr, 0, true, false},
        {"trailing zero bytes, 6 % of the file", "sample.mp3",
         [](const Bytes& clean) {
             return Concat({clean, Bytes(clean.size() * 6 / 100, 0)});
         },
         nullptr, 0, true, false},
        // Both tags between the two streams are junk, also where one fills a whole read (the output is that of
        // the files joined without the second ID3v2 tag); the second file's Info frame goes on as a frame.
        {"two tagged files joined, the second with a 9000-byte ID3v2 tag", "tagged_id3v1_id3v2.mp3",
         [](const Bytes& clean) {
             return Concat({clean, MakeId3v2Tag(9000), FromFrame(clean, 0)});
         },
         [](const Bytes& clean) {
             return Concat({clean, FromFrame(clean, 0)});
         },
         0, true, false},
        // A header of the stream in junk whose side information no encoder writes is no frame.
        {"a false header of the stream in random junk after a frame", "cbr128_nores.mp3",
         [](const Bytes& clean) {
             Bytes junk = RandomJunk(1442, 99, true);
             const uint8_t header[4] = {0xFF, 0xFB, 0x90, 0x64};
             std::copy(header, header + 4, junk.begin() + 162);
             std::fill(junk.begin() + 166, junk.begin() + 198, 0x7F);
             return JunkAfterFrame(clean, 1, junk);
         },
         nullptr, 0, true, false},
        {"two files joined with 40000 random bytes of ID3v2 tag between", "sample.mp3",
         [](const Bytes& clean) {
             Bytes tag = MakeId3v2Tag(40000);
             const Bytes art = RandomJunk(40000, 7, false);
             std::copy(art.begin(), art.end(), tag.begin() + 10);
             return Concat({clean, tag, clean});
         },
         [](const Bytes& clean) {
             return Concat({clean, clean});
         },
         0, true, false},
        {"three files joined, 40000 random bytes of ID3v2 tag before the third, past half", "sample.mp3",
         [](const Bytes& clean) {
             Bytes tag = MakeId3v2Tag(40000);
             const Bytes art = RandomJunk(40000, 11, false);
             std::copy(art.begin(), art.end(), tag.begin() + 10);
             return Concat({clean, clean, tag, clean});
         },
         [](const Bytes& clean) {
             return Concat({clean, clean, clean});
         },
         0, true, false},
        // A frame cut short is counted and the frame after it kept.
        {"a frame cut to 40 bytes in a stream without reservoir", "cbr128_nores.mp3",
         [](const Bytes& clean) { return CutFrame(clean, 37, 40); }, nullptr, 1, false, false},
        // A header word of the stream with a few bytes after it is a frame cut short, and the main data of the
        // frame after it began in the bytes cut: that frame fails the input, or, in the last 5 %, ends it
        // there, the frame cut short counted as one of the input's.
        {"a copy of a header and 4 zero bytes (a frame cut to 8 bytes) after the second frame", "vbr_v2.mp3",
         [](const Bytes& clean) {
             const std::vector<FrameSpan> frames = WalkFrames(clean, 0);
             Bytes junk(clean.begin() + static_cast<long>(frames[1].offset),
                        clean.begin() + static_cast<long>(frames[1].offset + 4));
             junk.resize(8, 0);
             return JunkAfterFrame(clean, 1, junk);
         },
         nullptr, -1, false, true},
        {"a copy of the largest frame's header and 4 zero bytes before the second-last frame", "vbr_v2.mp3",
         [](const Bytes& clean) {
             const FrameSpan largest = LargestFrame(clean);
             Bytes junk(clean.begin() + static_cast<long>(largest.offset),
                        clean.begin() + static_cast<long>(largest.offset + 4));
             junk.resize(8, 0);
             return JunkAfterFrame(clean, WalkFrames(clean, 0).size() - 3, junk);
         },
         nullptr, -1, false, false, 1},
        // The frame after a frame cut short draws on the bytes that are missing: the input fails.
        {"a frame cut to 40 bytes in a stream with a reservoir", "sample.mp3",
         [](const Bytes& clean) { return CutFrame(clean, 150, 40); }, nullptr, -1, false, true},
        // In the last 5 % that failure ends the conversion early instead, every frame from there on counted; a
        // frame cut short so near the end that the length its header gives runs past the end of the input.
        {"the second-last frame cut to 100 bytes, its length running past the end", "vbr_v2.mp3",
         [](const Bytes& clean) { return CutFrame(clean, -2, 100); }, nullptr, -1, false, false},
        {"the fifth-last frame cut to 40 bytes", "sample.mp3",
         [](const Bytes& clean) { return CutFrame(clean, -5, 40); }, nullptr, -1, false, false},
        {"the second-last frame cut to 40 bytes in a stream without reservoir", "cbr128_nores.mp3",
         [](const Bytes& clean) { return CutFrame(clean, -2, 40); }, nullptr, 1, false, false},
    };
    // 1000 zero bytes at 20 frame boundaries in a row: where the junk falls against the reads does not matter.
    // Past half, the same with a lone header word of a 32 kHz stream in the junk.
    for (size_t k = 100; k < 120; ++k) {
        cases.push_back({"1000 zero bytes between two frames", "sample.mp3",
                         [k](const Bytes& clean) { return JunkAfterFrame(clean, k, Bytes(1000, 0)); }, nullptr, 0, true,
                         false});
        cases.push_back({"a lone header word of another stream in junk past half", "sample.mp3",
                         [k](const Bytes& clean) {
                             Bytes junk(1000, 0x11);
                             const uint8_t other[4] = {0xFF, 0xFB, 0x98, 0x64};  // 128 kbit/s at 32 kHz
                             std::copy(other, other + 4, junk.begin() + 600);
                             return JunkAfterFrame(clean, k + 70, junk);
                         },
                         nullptr, 0, true, false});
    }
    CheckEdgeCases(cases);
}

// Frames of the fixture (walked from the start of its stream) whose bytes hold a header word of the same
// stream, sample rate and layer, whose own frame would run past the frame's end: a frame that a finder
// could take for one cut short when junk follows it.
std::vector<size_t> FramesHoldingAHeaderWord(const Bytes& clean) {
    const std::vector<FrameSpan> frames = WalkFrames(clean, Id3v2End(clean));
    std::vector<size_t> holding;
    for (size_t k = 0; k < frames.size(); ++k) {
        const FrameSpan& f = frames[k];
        for (size_t j = f.offset + 4; j + 4 <= f.offset + f.bytes; ++j) {
            FrameHeader h;
            if (ParseFrameHeader(&clean[j], &h) && h.sampleRate == f.sampleRate &&
                j + static_cast<size_t>(h.frameBytes) > f.offset + f.bytes) {
                holding.push_back(k);
                break;
            }
        }
    }
    return holding;
}

// The fixture up to the end of its frame k.
Bytes UpToTheEndOf(const Bytes& clean, size_t k) {
    const FrameSpan f = WalkFrames(clean, Id3v2End(clean)).at(k);
    return Bytes(clean.begin(), clean.begin() + static_cast<long>(f.offset + f.bytes));
}

// The fixture with zero bytes that complete a last frame its encoder wrote short.
Bytes WithWholeLastFrame(const Bytes& clean) {
    const std::vector<FrameSpan> frames = WalkFrames(clean, Id3v2End(clean));
    const size_t end = frames.back().offset + frames.back().bytes;
    FrameHeader h;
    Bytes file = clean;
    if (end + 4 <= clean.size() && ParseFrameHeader(&clean[end], &h))
        file.resize(end + static_cast<size_t>(h.frameBytes), 0);
    return file;
}

// An ID3v2.4 tag that announces its footer (flag 0x10): a title frame and a 10 KB picture of random bytes,
// then the footer, "3DI" and the header's other nine bytes.
Bytes Id3v24TagWithFooter() {
    auto syncsafe = [](size_t n) {
        return Bytes{static_cast<uint8_t>((n >> 21) & 0x7F), static_cast<uint8_t>((n >> 14) & 0x7F),
                     static_cast<uint8_t>((n >> 7) & 0x7F), static_cast<uint8_t>(n & 0x7F)};
    };
    auto frame = [&syncsafe](const char* id, const Bytes& content) {
        Bytes f(id, id + 4);
        const Bytes size = syncsafe(content.size());
        f.insert(f.end(), size.begin(), size.end());
        f.push_back(0);
        f.push_back(0);
        f.insert(f.end(), content.begin(), content.end());
        return f;
    };
    const std::string title = "\x03A title with its footer";
    Bytes picture = {0};
    const std::string mime = "image/png";
    picture.insert(picture.end(), mime.begin(), mime.end());
    picture.push_back(0);
    picture.push_back(3);  // front cover
    picture.push_back(0);  // no description
    const Bytes art = RandomJunk(10240, 31, false);
    picture.insert(picture.end(), art.begin(), art.end());
    const Bytes body = Concat({frame("TIT2", Bytes(title.begin(), title.end())), frame("APIC", picture)});
    Bytes header = {'I', 'D', '3', 4, 0, 0x10};
    const Bytes size = syncsafe(body.size());
    header.insert(header.end(), size.begin(), size.end());
    Bytes footer = header;
    footer[0] = '3';
    footer[1] = 'D';
    footer[2] = 'I';
    return Concat({header, body, footer});
}

TEST(Convert, AFrameIsCutShortOnlyWhenTheNextFrameSaysSo) {
    const Bytes zeros8(8, 0);
    std::vector<EdgeCase> cases;
    // A header word inside a whole frame followed by junk is no next frame: wherever the reads fall against
    // it, the frame is whole.
    for (size_t before : {0, 1, 3, 1000, 2000, 3000, 3100, 3200, 3300, 3400, 4000, 6000, 8192}) {
        cases.push_back({"a frame holding a header word, 8 zero bytes after it, " + std::to_string(before) +
                             " zero bytes before it",
                         "cbr128_noinfo.mp3",
                         [before, zeros8](const Bytes& clean) {
                             const size_t k = FramesHoldingAHeaderWord(clean).at(0);
                             return JunkAfterFrame(JunkAfterFrame(clean, k, zeros8), k - 1, Bytes(before, 0));
                         },
                         nullptr, 0, true, false});
    }
    for (size_t after : {4, 8, 64}) {
        cases.push_back(
            {"the last frame holding a header word, " + std::to_string(after) + " zero bytes after it", "vbr_v2.mp3",
             [after](const Bytes& clean) {
                 return Concat({UpToTheEndOf(clean, FramesHoldingAHeaderWord(clean).back()), Bytes(after, 0)});
             },
             [](const Bytes& clean) { return UpToTheEndOf(clean, FramesHoldingAHeaderWord(clean).back()); }, 0, true,
             false});
    }
    // A word overlapping the next frame's header is junk.
    cases.push_back({"three bytes of a header before the last frame", "vbr_v2.mp3",
                     [](const Bytes& clean) {
                         const FrameSpan last = WalkFrames(clean, 0).back();
                         Bytes file = clean;
                         file.insert(file.begin() + static_cast<long>(last.offset),
                                     clean.begin() + static_cast<long>(last.offset),
                                     clean.begin() + static_cast<long>(last.offset + 3));
                         return file;
                     },
                     nullptr, 0, true, false});
    // A frame cut short is counted whatever is left of its side information; the frame after it, whose main
    // data began in it, fails the file.
    for (size_t keep : {12, 20, 30, 40}) {
        cases.push_back({"a frame at half cut to " + std::to_string(keep) + " bytes, no bit reservoir",
                         "cbr128_nores.mp3",
                         [keep](const Bytes& clean) {
                             return CutFrame(clean, static_cast<long>(WalkFrames(clean, 0).size() / 2), keep);
                         },
                         nullptr, 1, false, false});
        cases.push_back({"a frame at half cut to " + std::to_string(keep) + " bytes, the next frame drawing on it",
                         "sample.mp3",
                         [keep](const Bytes& clean) {
                             return CutFrame(clean, static_cast<long>(WalkFrames(clean, 0).size() / 2), keep);
                         },
                         nullptr, -1, false, true});
    }
    // A header word of the stream in junk whose frame would reach past the next frame is no frame cut short
    // when its side information, whole before that frame, is none an encoder writes.
    for (int percent : {30, 97}) {
        cases.push_back(
            {"junk holding a false sync that reaches past the next frame, at " + std::to_string(percent) + " %",
             "sample.mp3",
             [percent](const Bytes& clean) {
                 const std::vector<FrameSpan> frames = WalkFrames(clean, 0);
                 Bytes junk(300, 0);
                 const uint8_t word[4] = {0xFF, 0xFB, 0x80, 0x08};  // 112 kbit/s: 365 bytes
                 std::copy(word, word + 4, junk.begin() + 180);
                 std::fill(junk.begin() + 184, junk.begin() + 216, 0xFF);  // 511 big values
                 return JunkAfterFrame(clean, frames.size() * static_cast<size_t>(percent) / 100, junk);
             },
             nullptr, 0, true, false});
    }
    // The decoder finds that frame's main data in the bytes before the cut, and decodes it without a word.
    cases.push_back(
        {"a frame at half of lame -V 2 cut to 40 bytes", "vbr_v2.mp3",
         [](const Bytes& clean) { return CutFrame(clean, static_cast<long>(WalkFrames(clean, 0).size() / 2), 40); },
         nullptr, -1, false, true});
    // Only main data that began in the frame cut short is lost: after a frame that draws on nothing, the next
    // one draws on that frame.
    cases.push_back({"a frame cut short, then one with main_data_begin 0, then one above 0", "vbr_v0.mp3",
                     [](const Bytes& clean) {
                         const std::vector<ExtractedFrame> frames = ExtractFrames(clean);
                         size_t k = 1;
                         while (!(frames.at(k + 1).mainDataBegin == 0 && frames.at(k + 2).mainDataBegin > 0)) ++k;
                         return CutFrame(clean, static_cast<long>(k), 40);
                     },
                     nullptr, 1, false, false});
    // The two ends: the output and the frames counted add up to the whole file's conversion.
    // 4 bytes (its header word), 20 and 36 (the side information of this stereo stream ends at 36), and all but
    // its last byte.
    for (size_t keep : {4, 20, 36, 0}) {
        cases.push_back({"the input ending " +
                             (keep == 0 ? std::string("one byte short of") : std::to_string(keep) + " bytes into") +
                             " its last frame",
                         "vbr_v2.mp3",
                         [keep](const Bytes& clean) {
                             const FrameSpan last = WalkFrames(clean, 0).back();
                             const size_t end = last.offset + (keep == 0 ? last.bytes - 1 : keep);
                             return Bytes(clean.begin(), clean.begin() + static_cast<long>(end));
                         },
                         nullptr, 0, true, false});
    }
    cases.push_back({"a constant-bitrate input ending inside its last frame", "sample.mp3",
                     [](const Bytes& clean) { return Bytes(clean.begin(), clean.end() - 100); }, nullptr, 0, true,
                     false});
    cases.push_back({"the Xing frame cut to 192 bytes", "vbr_v2.mp3",
                     [](const Bytes& clean) { return CutFrame(clean, 0, 192); }, nullptr, 1, false, false});
    cases.push_back({"a shine file as encoded, its last frame short", "shine128_short_end.mp3",
                     [](const Bytes& clean) { return clean; }, WithWholeLastFrame, 0, true, false});
    cases.push_back({"a shine file's first frame cut to 415 bytes", "shine128_short_end.mp3",
                     [](const Bytes& clean) { return CutFrame(clean, 0, 415); }, WithWholeLastFrame, 1, false, false});
    // The footer of an ID3v2.4 tag goes with the tag.
    cases.push_back({"an ID3v2.4 tag with its footer", "sample.mp3",
                     [](const Bytes& clean) {
                         return Concat({Id3v24TagWithFooter(), clean});
                     },
                     nullptr, 0, true, false});
    CheckEdgeCases(cases);
}

// The first header word of the stream inside the fixture's frame k whose frame runs past the frame's end: its
// offset and length.
std::pair<size_t, size_t> WordInside(const Bytes& clean, size_t k) {
    const FrameSpan f = WalkFrames(clean, Id3v2End(clean)).at(k);
    for (size_t j = f.offset + 4; j + 4 <= f.offset + f.bytes; ++j) {
        FrameHeader h;
        if (ParseFrameHeader(&clean[j], &h) && h.sampleRate == f.sampleRate &&
            j + static_cast<size_t>(h.frameBytes) > f.offset + f.bytes)
            return {j, static_cast<size_t>(h.frameBytes)};
    }
    ADD_FAILURE() << "frame " << k << " holds no header word";
    return {f.offset, f.bytes};
}

// The fixture with zero bytes after its frame k, as many as put the successor of the header word inside that
// frame on the next frame: an intact frame that a finder could take for one cut short by that word.
Bytes WordSuccessorOnTheNextFrame(const Bytes& clean, size_t k) {
    const FrameSpan f = WalkFrames(clean, Id3v2End(clean)).at(k);
    const std::pair<size_t, size_t> word = WordInside(clean, k);
    return JunkAfterFrame(clean, k, Bytes(word.first + word.second - (f.offset + f.bytes), 0));
}

TEST(Convert, JunkAfterAFrameHoldingAHeaderWord) {
    // The junk of the one length that puts the successor of a header word inside an intact frame on the next
    // frame: the word's side information is none an encoder writes, so it is no next frame.
    std::vector<EdgeCase> cases = {
        {"7 zero bytes after frame 114 of cbr128_noinfo", "cbr128_noinfo.mp3",
         [](const Bytes& clean) { return JunkAfterFrame(clean, 114, Bytes(7, 0)); }, nullptr, 0, true, false},
        // (Junk among the probe's bytes makes them no constant bitrate: the output's bitrates differ.)
        {"581 zero bytes after frame 10 of cbr128_noinfo", "cbr128_noinfo.mp3",
         [](const Bytes& clean) { return JunkAfterFrame(clean, 10, Bytes(581, 0)); }, nullptr, 0, false, false},
        {"the first 94,661 bytes of vbr_v2 and 79 zero bytes", "vbr_v2.mp3",
         [](const Bytes& clean) {
             return Concat({UpToTheEndOf(clean, 154), Bytes(79, 0)});
         },
         [](const Bytes& clean) { return UpToTheEndOf(clean, 154); }, 0, true, false},
    };
    CheckEdgeCases(cases);
    // Every such frame of a few encodes past the probe's bytes (junk among them can change the constant-bitrate
    // decision) and before the frames held at the end: at most one in ten costs anything (its word's side
    // information then is one an encoder could write, and the word is taken for the next frame).
    size_t placements = 0;
    std::vector<std::string> costly;
    for (const char* fixture : {"sample.mp3", "cbr128_stereo.mp3", "cbr160_js.mp3", "cbr192_noinfo.mp3",
                                "tagged_id3v1_id3v2.mp3", "cbr128_noinfo.mp3", "abr160.mp3", "vbr_v2.mp3"}) {
        const Bytes clean = ReadFile(FixturePath(fixture));
        const std::vector<FrameSpan> frames = WalkFrames(clean, Id3v2End(clean));
        TempDir dir;
        const std::string input = dir.File("in.mp3");
        const std::string output = dir.File("out.mp3");
        WriteFile(input, clean);
        ASSERT_TRUE(EndsWith(Convert(input, output).out, kOk)) << fixture;
        const Bytes reference = ReadFile(output);
        for (size_t k : FramesHoldingAHeaderWord(clean)) {
            if (frames[k].offset < Id3v2End(clean) + 10000 || k + 4 > frames.size()) continue;
            ++placements;
            WriteFile(input, WordSuccessorOnTheNextFrame(clean, k));
            std::remove(output.c_str());
            const RunResult r = Convert(input, output);
            if (!EndsWith(r.out, kOk) || r.err.find("Warning") != std::string::npos || ReadFile(output) != reference)
                costly.push_back(std::string(fixture) + " frame " + std::to_string(k));
        }
    }
    EXPECT_GE(placements, 30u);
    EXPECT_LE(costly.size() * 10, placements) << costly.size() << " of " << placements << " placements cost, "
                                              << (costly.empty() ? "" : "the first " + costly[0]);
}

// The fixture with `count` frames in a row from its frame k (counted back from the end when negative) each cut
// to keep(its length) bytes.
Bytes CutInARow(const Bytes& clean, long k, size_t count, const std::function<size_t(size_t)>& keep) {
    const std::vector<FrameSpan> frames = WalkFrames(clean, Id3v2End(clean));
    const size_t first = k >= 0 ? static_cast<size_t>(k) : frames.size() - static_cast<size_t>(-k);
    Bytes file(clean.begin(), clean.begin() + static_cast<long>(frames.at(first).offset));
    for (size_t j = first; j < first + count; ++j) {
        const FrameSpan& f = frames.at(j);
        file.insert(file.end(), clean.begin() + static_cast<long>(f.offset),
                    clean.begin() + static_cast<long>(f.offset + keep(f.bytes)));
    }
    file.insert(file.end(), clean.begin() + static_cast<long>(frames.at(first + count).offset), clean.end());
    return file;
}

TEST(Convert, FramesCutShortInARowAreEachCounted) {
    std::vector<EdgeCase> cases;
    // One byte short, to 8 bytes (inside their side information) and to just under half (two halves of frames
    // of one length would add up to one whole frame).
    const std::vector<std::pair<std::string, std::function<size_t(size_t)>>> cuts = {
        {"one byte short", [](size_t n) { return n - 1; }},
        {"to 8 bytes", [](size_t) { return size_t{8}; }},
        {"to just under half", [](size_t n) { return n / 2 - 1; }},
    };
    for (const auto& cut : cuts) {
        for (size_t count : {1, 2, 5}) {
            const auto keep = cut.second;
            cases.push_back(
                {std::to_string(count) + " frames in a row cut " + cut.first + ", no bit reservoir", "cbr128_nores.mp3",
                 [count, keep](const Bytes& clean) {
                     return CutInARow(clean, static_cast<long>(WalkFrames(clean, 0).size() / 2), count, keep);
                 },
                 nullptr, static_cast<int>(count), false, false});
            // Just before a last frame that its encoder wrote short.
            cases.push_back({std::to_string(count) + " frames in a row cut " + cut.first + " before the last frame",
                             "shine128_short_end.mp3",
                             [count, keep](const Bytes& clean) {
                                 return CutInARow(clean, -static_cast<long>(count + 1), count, keep);
                             },
                             WithWholeLastFrame, static_cast<int>(count), false, false});
        }
        // The frame after them draws on the bytes that are missing: the input fails.
        const auto keep = cut.second;
        cases.push_back({"2 frames in a row cut " + cut.first + ", the next frame drawing on them", "sample.mp3",
                         [keep](const Bytes& clean) {
                             return CutInARow(clean, static_cast<long>(WalkFrames(clean, 0).size() / 2), 2, keep);
                         },
                         nullptr, -1, false, true});
    }
    // Every frame from the eleventh on cut one byte short: more than a read of them, the last cut by the end.
    cases.push_back({"every frame from the eleventh on cut one byte short", "cbr128_nores.mp3",
                     [](const Bytes& clean) {
                         const size_t frames = WalkFrames(clean, 0).size();
                         return CutInARow(clean, 10, frames - 11, [](size_t n) { return n - 1; });
                     },
                     nullptr, 67, false, false});
    // The exceptions. A frame cut inside its side information right after one cut one byte short is no next
    // frame: the first is a frame with junk after it, taken whole, the second lost uncounted.
    auto without = [](size_t k, size_t count) {
        return [k, count](const Bytes& clean) {
            return CutInARow(clean, static_cast<long>(k), count, [](size_t) { return size_t{0}; });
        };
    };
    cases.push_back({"a frame cut one byte short, then one cut to 28 bytes", "cbr128_nores.mp3",
                     [](const Bytes& clean) {
                         size_t calls = 0;
                         return CutInARow(clean, 30, 2,
                                          [calls](size_t n) mutable { return calls++ == 0 ? n - 1 : 28; });
                     },
                     without(31, 1), 0, false, false});
    // Frames cut short whose kept bytes add up to the first one's length make that frame whole.
    cases.push_back({"18 frames cut short in a row, their kept bytes adding up to the first one's length",
                     "cbr128_nores.mp3",
                     [](const Bytes& clean) {
                         size_t calls = 0;
                         size_t firstBytes = 0;
                         return CutInARow(clean, 30, 18, [calls, firstBytes](size_t n) mutable {
                             if (calls == 0) firstBytes = n;
                             return ++calls < 18 ? size_t{23} : firstBytes - 17 * 23;
                         });
                     },
                     without(31, 17), 0, false, false});
    // A frame cut short across the end of a read: frame 39 cut to 40 bytes, the 7566 zero bytes before frame 37
    // putting its cut at the end of the read.
    cases.push_back({"a frame cut short across the end of a read", "cbr128_nores.mp3",
                     [](const Bytes& clean) {
                         return Concat({Bytes(clean.begin(), clean.begin() + 15464), Bytes(7566, 0),
                                        Bytes(clean.begin() + 15464, clean.begin() + 16340),
                                        Bytes(clean.begin() + 16718, clean.end())});
                     },
                     nullptr, 1, false, false});
    CheckEdgeCases(cases);
}

// `bytes` bytes of the pattern over and over (the last one cut where they end).
Bytes RepeatedPattern(const Bytes& pattern, size_t bytes) {
    Bytes run(bytes);
    for (size_t i = 0; i < bytes; ++i) run[i] = pattern[i % pattern.size()];
    return run;
}

// Header words of the stream packed closer than their side information, over more than a read: each word's
// frame would be cut short by the next word, a chain too long for any read to hold with the frame after it.
// The chain is junk to its end, wherever the reads fall against it: nothing is counted, and the frame after
// it draws on the frames before it as if the run were not there.
TEST(Convert, ARunOfHeaderWordsLongerThanAReadIsJunkToItsEnd) {
    // FF FB 92 64: 128 kbit/s, padded (418 bytes), every 4 bytes; FF FB 90 64 and nine bytes 0xFF, every 13.
    const Bytes fourBytes = {0xFF, 0xFB, 0x92, 0x64};
    const Bytes thirteenBytes = {0xFF, 0xFB, 0x90, 0x64, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<EdgeCase> cases;
    for (const char* fixture : {"cbr128_nores.mp3", "cbr128_js.mp3"}) {
        // After a few frames, and bytes a few more or less: the run starts and ends at other places in the reads.
        for (const auto& place : std::vector<std::pair<size_t, size_t>>{{5, 20000}, {20, 20001}, {31, 20003}}) {
            cases.push_back({std::string("20,000 bytes of FF FB 92 64 after frame ") + std::to_string(place.first) +
                                 " (" + std::to_string(place.second) + " bytes)",
                             fixture,
                             [place, fourBytes](const Bytes& clean) {
                                 return JunkAfterFrame(clean, place.first, RepeatedPattern(fourBytes, place.second));
                             },
                             nullptr, 0, true, false});
        }
        cases.push_back({"100,000 bytes of the 13-byte word pattern after frame 20", fixture,
                         [thirteenBytes](const Bytes& clean) {
                             return JunkAfterFrame(clean, 20, RepeatedPattern(thirteenBytes, 100000));
                         },
                         nullptr, 0, true, false});
    }
    CheckEdgeCases(cases);
}

// The errors of one conversion of `file` that must be refused with `text`, leaving nothing.
void ExpectRefusedWith(const Bytes& file, const std::string& text) {
    TempDir dir;
    const std::string input = dir.File("in.mp3");
    WriteFile(input, file);
    RunResult r = Convert(input, dir.File("out.mp3"));
    EXPECT_EQ(r.exitStatus, 1) << r.out;
    EXPECT_TRUE(EndsWith(r.out, ErrorBlock(text))) << r.out;
    EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"in.mp3"}) << "nothing is left";
}

TEST(Convert, AStreamTheProbeDoesNotConfirmIsNoStream) {
    // Frame 2 of a stream without reservoir, junk filling the rest of the probe's bytes, then the stream from
    // frame 3 on: no frame in the first 8192 bytes is confirmed by its successor. A header word right after
    // frame 2 that no frame has (bitrate index 15) makes no difference.
    const Bytes clean = ReadFile(FixturePath("cbr128_nores.mp3"));
    const std::vector<FrameSpan> frames = WalkFrames(clean, 0);
    const Bytes frame2(clean.begin() + static_cast<long>(frames[2].offset),
                       clean.begin() + static_cast<long>(frames[2].offset + frames[2].bytes));
    Bytes word(frame2.begin(), frame2.begin() + 4);
    word[2] |= 0xF0;
    const Bytes rest = FromFrame(clean, 3);
    for (const Bytes& between : {word, Bytes{}}) {
        SCOPED_TRACE(between.empty() ? "junk right after frame 2" : "a word of bitrate index 15 after frame 2");
        ExpectRefusedWith(Concat({frame2, between, Bytes(20000, 0), rest}), "Error during initialization");
    }
}

TEST(Convert, MissingMainDataInTheLastFivePerCentEndsTheOutput) {
    // The frame that starts below 96 % of the input and ends at or past it, after the frame before it was cut to
    // 100 bytes: its main data is missing, and it is placed where it ends, in the last 5 %, as a frame the
    // decoder refuses is. Removing the frame before it gives the same.
    auto frameAcross96 = [](const Bytes& clean, size_t cutTo) {
        const std::vector<FrameSpan> frames = WalkFrames(clean, 0);
        for (size_t k = 1; k < frames.size(); ++k) {
            const size_t shift = frames[k - 1].bytes - cutTo;
            const size_t size = clean.size() - shift;
            const size_t start = frames[k].offset - shift;
            if (start * 100 / size <= 95 && (start + frames[k].bytes) * 100 / size >= 96) {
                EXPECT_GT(ExtractFrames(clean).at(k).mainDataBegin, 0) << "the frame draws on the reservoir";
                return k;
            }
        }
        ADD_FAILURE() << "no frame across 96 %";
        return size_t{1};
    };
    CheckEdgeCases({{"the frame before the one across 96 % cut to 100 bytes", "sample.mp3",
                     [frameAcross96](const Bytes& clean) {
                         return CutFrame(clean, static_cast<long>(frameAcross96(clean, 100) - 1), 100);
                     },
                     nullptr, -1, false, false}});
    // Removed, that frame is no frame of the input: the decoder refuses the one after it, one frame late.
    const Bytes clean = ReadFile(FixturePath("sample.mp3"));
    TempDir dir;
    Bytes out;
    int warned = 0;
    ASSERT_TRUE(
        ConvertInDir(dir, CutFrame(clean, static_cast<long>(frameAcross96(clean, 0) - 1), 0), false, &out, &warned));
    EXPECT_GT(warned, 0);
}

// A frame of a 48 kHz stream (MPEG-1 Layer III, 128 kbit/s: 384 bytes) and the header of the next one,
// inserted into `file` after the frame of `clean` at 97 % of its frames; `file` is `clean` or `clean` with
// damage after that frame.
Bytes OtherStreamPairAt97(const Bytes& clean, const Bytes& file) {
    const uint8_t header48[4] = {0xFF, 0xFB, 0x94, 0x64};
    Bytes pair(header48, header48 + 4);
    pair.resize(384, 0);
    pair.insert(pair.end(), header48, header48 + 4);
    const std::vector<FrameSpan> frames = WalkFrames(clean, 0);
    const FrameSpan& f = frames.at(frames.size() * 97 / 100);
    Bytes out = file;
    out.insert(out.begin() + static_cast<long>(f.offset + f.bytes), pair.begin(), pair.end());
    return out;
}

TEST(Convert, TheUnreadRestTheScansAndTheTags) {
    const std::vector<EdgeCase> cases = {
        // A frame of another stream in the last 5 % ends the input there; the 9 frames of the rest are counted
        // as the reads count them: a frame cut short, and the last one cut by the end of the input, each as one.
        {"a 48 kHz frame pair at 97 %, the input cut 100 bytes short", "sample.mp3",
         [](const Bytes& clean) { return OtherStreamPairAt97(clean, Bytes(clean.begin(), clean.end() - 100)); },
         nullptr, 9, false, false},
        {"a 48 kHz frame pair at 97 %, the frame at 99 % cut to 40 bytes", "sample.mp3",
         [](const Bytes& clean) {
             return OtherStreamPairAt97(clean,
                                        CutFrame(clean, static_cast<long>(WalkFrames(clean, 0).size() * 99 / 100), 40));
         },
         nullptr, 9, false, false},
        // Header words whose frames reach over one another in junk: the last, whose side information of zeros
        // an encoder could write, is a frame with junk after it; the two before are false syncs.
        {"600 bytes of header words and zeros at 30 %", "sample.mp3",
         [](const Bytes& clean) {
             Bytes junk(600, 0);
             const uint8_t low[4] = {0xFF, 0xFB, 0x10, 0x64};
             const uint8_t high[4] = {0xFF, 0xFB, 0xE0, 0x64};
             std::copy(low, low + 4, junk.begin());
             std::fill(junk.begin() + 4, junk.begin() + 36, 0xFF);
             std::copy(high, high + 4, junk.begin() + 40);
             std::fill(junk.begin() + 44, junk.begin() + 76, 0xFF);
             std::copy(low, low + 4, junk.begin() + 80);
             return JunkAfterFrame(clean, WalkFrames(clean, 0).size() * 30 / 100, junk);
         },
         nullptr, 0, false, false, 1},
        // Before the first frame.
        {"300 zero bytes holding a header word with side information of 0xFF bytes, before the stream", "sample.mp3",
         [](const Bytes& clean) {
             Bytes junk(300, 0);
             const uint8_t word[4] = {0xFF, 0xFB, 0x90, 0x64};
             std::copy(word, word + 4, junk.begin() + 200);
             std::fill(junk.begin() + 204, junk.begin() + 236, 0xFF);
             return Concat({junk, clean});
         },
         nullptr, 0, true, false},
        {"three bytes of a header before the stream", "sample.mp3",
         [](const Bytes& clean) {
             return Concat({Bytes{0xFF, 0xFB, 0x90}, clean});
         },
         nullptr, 0, true, false},
        // An ID3v2 tag announces a footer only from version 4 on, and only with flag 0x10.
        {"an ID3v2.3 tag with flag 0x10", "sample.mp3",
         [](const Bytes& clean) {
             Bytes tag = MakeId3v2Tag(3000);
             tag[5] = 0x10;
             return Concat({tag, clean});
         },
         nullptr, 0, true, false},
        {"an ID3v2.4 tag with flag 0x20", "sample.mp3",
         [](const Bytes& clean) {
             Bytes tag = MakeId3v2Tag(3000);
             tag[3] = 4;
             tag[5] = 0x20;
             return Concat({tag, clean});
         },
         nullptr, 0, true, false},
    };
    CheckEdgeCases(cases);
}

// Where the reads of 8192 bytes start in a file of whole frames: each read cuts frames while the bytes left
// hold at least the frame just cut, and the next read starts where the last frame cut ends.
std::vector<size_t> ReadStarts(const std::vector<FrameSpan>& frames) {
    std::vector<size_t> starts;
    size_t k = 0;
    while (k < frames.size()) {
        const size_t start = frames[k].offset;
        starts.push_back(start);
        while (k < frames.size() && frames[k].offset + frames[k].bytes <= start + 8192) {
            const size_t end = frames[k].offset + frames[k].bytes;
            ++k;
            if (start + 8192 - end < frames[k - 1].bytes) break;
        }
    }
    return starts;
}

TEST(Convert, JunkWordAtTheEndOfAReadLosesNoFrame) {
    // Zeros and a header-like word FF FF 00 00 between two frames, the word starting d bytes before the end
    // of a read: the frame after it lies beyond the read, and is found by the next one.
    const Bytes clean = ReadFile(FixturePath("cbr128_noinfo.mp3"));
    const std::vector<FrameSpan> frames = WalkFrames(clean, 0);
    ASSERT_GT(frames.size(), 100u);
    size_t readStart = 0;
    for (size_t start : ReadStarts(frames)) {
        if (start >= clean.size() / 4) {
            readStart = start;
            break;
        }
    }
    // The last frame of that read after which the read still searches on.
    size_t k = 1;
    while (frames[k + 1].offset + frames[k].bytes <= readStart + 8192) ++k;
    ASSERT_GT(frames[k].offset, readStart);
    for (size_t d = 5; d <= 9; ++d) {
        SCOPED_TRACE(d);
        const size_t zeros = readStart + 8192 - d - frames[k].offset;
        Bytes file(clean.begin(), clean.begin() + static_cast<long>(frames[k].offset));
        file.insert(file.end(), zeros, 0);
        for (uint8_t b : {0xFF, 0xFF, 0x00, 0x00}) file.push_back(b);
        file.insert(file.end(), clean.begin() + static_cast<long>(frames[k].offset), clean.end());
        TempDir dir;
        const std::string input = dir.File("junk.mp3");
        const std::string output = dir.File("out.mp3");
        WriteFile(input, file);
        RunResult r = Convert(input, output);
        EXPECT_EQ(r.exitStatus, 0) << r.out;
        EXPECT_TRUE(EndsWith(r.out, kOk)) << r.out;
        EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
        if (FileExists(output)) {
            EXPECT_EQ(WalkFrames(ReadFile(output), 0).size(), frames.size() - 3);
        }
    }
}

TEST(Convert, ReadEndingExactlyAtTheEndOfTheFileAndJunkBetweenFrames) {
    // Reads of 8192 bytes start at frame boundaries (the bytes after the last whole frame are read again).
    // Zero junk at the start of the last read makes that read end exactly at the end of the file, so the
    // next read returns nothing; the junk is skipped and the frames after it are cut exactly.
    Bytes source = ReadFile(FixturePath("cbr128_noinfo.mp3"));
    std::vector<FrameSpan> frames = WalkFrames(source, 0);
    ASSERT_GT(frames.size(), 70u);
    frames.resize(70);
    const size_t length = frames.back().offset + frames.back().bytes;
    Bytes clean(source.begin(), source.begin() + static_cast<long>(length));
    size_t readStart = 0;
    for (;;) {
        size_t next = readStart;
        for (const FrameSpan& f : frames) {
            if (f.offset >= readStart && f.offset + f.bytes <= readStart + 8192) next = f.offset + f.bytes;
        }
        if (next == length) break;
        readStart = next;
    }
    ASSERT_GT(readStart + 8192, length);
    const size_t junk = readStart + 8192 - length;
    Bytes withJunk(clean.begin(), clean.begin() + static_cast<long>(readStart));
    withJunk.insert(withJunk.end(), junk, 0);
    withJunk.insert(withJunk.end(), clean.begin() + static_cast<long>(readStart), clean.end());
    ASSERT_EQ(withJunk.size(), readStart + 8192);

    TempDir dir;
    std::string input = dir.File("junk.mp3");
    std::string reference = dir.File("clean.mp3");
    std::string output = dir.File("out.mp3");
    WriteFile(input, withJunk);
    WriteFile(reference, clean);
    RunResult r = Convert(input, output);
    ASSERT_TRUE(EndsWith(r.out, kOk)) << r.out;
    Bytes converted = ReadFile(output);
    EXPECT_EQ(WalkFrames(converted, 0).size(), frames.size() - 3);
    std::string messages;
    Bytes inPcm = DecodeMpg123(reference, &messages);
    Bytes outPcm = DecodeMpg123(output, &messages);
    EXPECT_EQ(messages, "");
    ASSERT_EQ(outPcm.size() + 3 * 1152 * 4, inPcm.size());
    EXPECT_TRUE(std::equal(outPcm.begin(), outPcm.end(), inPcm.begin()));
}

struct RefusedCase {
    const char* fixture;
    const char* text;
};

TEST(Convert, RefusedFixturesGiveTheirTextsAndLeaveNoOutput) {
    const RefusedCase cases[] = {
        {"refused_mono.mp3", kWrongType},   {"refused_48k.mp3", kWrongType},    {"refused_cbr96.mp3", kWrongType},
        {"refused_cbr224.mp3", kWrongType}, {"refused_cbr320.mp3", kWrongType}, {"refused_short.mp3", kFileError},
        {"mpeg2_22050.mp3", kWrongType},    {"mpeg2_24000.mp3", kWrongType},    {"mpeg2_16000.mp3", kWrongType},
        {"mpeg25_11025.mp3", kWrongType},   {"mpeg25_12000.mp3", kWrongType},   {"mpeg25_8000.mp3", kWrongType},
    };
    for (const RefusedCase& c : cases) {
        TempDir dir;
        std::string input = dir.File("in.mp3");
        std::string output = dir.File("out.mp3");
        Bytes original = ReadFile(FixturePath(c.fixture));
        WriteFile(input, original);
        RunResult r = Convert(input, output);
        EXPECT_EQ(r.out, "\rCompleted: [0%]" + ErrorBlock(c.text)) << c.fixture;
        EXPECT_EQ(r.exitStatus, 1) << c.fixture;
        EXPECT_FALSE(FileExists(output)) << c.fixture << ": no output is left after a failure";
        EXPECT_EQ(ReadFile(input), original) << c.fixture;
    }
}

TEST(Convert, TagsAreCopied) {
    TempDir dir;
    std::string input = dir.File("tagged.mp3");
    std::string output = dir.File("tagged_out.mp3");
    Bytes original = ReadFile(FixturePath("tagged_id3v1_id3v2.mp3"));
    WriteFile(input, original);
    ASSERT_EQ(Convert(input, output).exitStatus, 0);
    Bytes converted = ReadFile(output);
    size_t tagEnd = Id3v2End(original);
    ASSERT_GT(tagEnd, 10u);
    ASSERT_GE(converted.size(), tagEnd + 128);
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + static_cast<long>(tagEnd), converted.begin()))
        << "the ID3v2 tag leads the output unchanged";
    ASSERT_EQ(std::string(original.end() - 128, original.end() - 125), "TAG");
    EXPECT_TRUE(std::equal(original.end() - 128, original.end(), converted.end() - 128))
        << "the ID3v1 tag ends the output unchanged";
}

TEST(Convert, GeneratedTagsAndLeadingJunk) {
    // A 257-byte ID3v2 tag, 417 zero bytes of junk before the first frame, an ID3v1 tag at the end.
    TempDir dir;
    Bytes audio = ReadFile(FixturePath("cbr128_noinfo.mp3"));
    Bytes id3v2 = MakeId3v2Tag(257);
    Bytes id3v1 = MakeId3v1Tag();
    Bytes original = Concat({id3v2, Bytes(417, 0), audio, id3v1});
    std::string input = dir.File("junk.mp3");
    std::string output = dir.File("junk_out.mp3");
    WriteFile(input, original);
    RunResult r = Convert(input, output);
    ASSERT_EQ(r.exitStatus, 0) << r.out;
    Bytes converted = ReadFile(output);
    ASSERT_GT(converted.size(), 267u + 128u);
    EXPECT_TRUE(std::equal(original.begin(), original.begin() + 267, converted.begin()));
    EXPECT_EQ(converted[267], 0xFF) << "the junk reaches neither pipeline nor output";
    EXPECT_TRUE(std::equal(id3v1.begin(), id3v1.end(), converted.end() - 128));
    std::vector<FrameSpan> outFrames = WalkFrames(converted, 267);
    EXPECT_EQ(267 + (outFrames.empty() ? 0 : outFrames.back().offset + outFrames.back().bytes - 267) + 128,
              converted.size())
        << "tag, frames, tag and nothing else";
}

TEST(Convert, DefaultOutputNameAndConvertingAnOutputAgain) {
    TempDir dir;
    std::string input = dir.File("song.mp3");
    Bytes original = ReadFile(FixturePath("cbr160_js.mp3"));
    WriteFile(input, original);
    RunResult first = Convert(input, "");
    ASSERT_EQ(first.exitStatus, 0) << first.out;
    std::string converted = dir.File("song_KV.mp3");
    ASSERT_TRUE(FileExists(converted)) << "default output: name without its last four characters + _KV.mp3";
    Bytes convertedBytes = ReadFile(converted);

    // Converting the output again is refused before anything is opened: an existing file of the
    // output's name keeps its bytes, and so does the refused input.
    std::string again = dir.File("again.mp3");
    Bytes existing = {'k', 'e', 'e', 'p'};
    WriteFile(again, existing);
    RunResult second = Convert(converted, again);
    EXPECT_EQ(second.out, "\rCompleted: [0%]" + ErrorBlock(kAlready));
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_EQ(ReadFile(again), existing);
    EXPECT_EQ(ReadFile(converted), convertedBytes);

    // Also with the default name, which does not exist yet: nothing is created.
    RunResult third = Convert(converted, "");
    EXPECT_EQ(third.out, "\rCompleted: [0%]" + ErrorBlock(kAlready));
    EXPECT_FALSE(FileExists(dir.File("song_KV_KV.mp3")));
}

TEST(Convert, SameFileAsInputAndOutputIsRefused) {
    TempDir dir;
    std::string input = dir.File("same.mp3");
    Bytes original = ReadFile(FixturePath("cbr128_js.mp3"));
    WriteFile(input, original);
    ASSERT_EQ(symlink(input.c_str(), dir.File("link.mp3").c_str()), 0);
    ASSERT_EQ(link(input.c_str(), dir.File("hard.mp3").c_str()), 0);
    ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
    const std::string outputs[] = {input, dir.Path() + "/./same.mp3", dir.Path() + "/sub/../same.mp3",
                                   dir.File("link.mp3"), dir.File("hard.mp3")};
    for (const std::string& output : outputs) {
        RunResult r = Convert(input, output);
        EXPECT_EQ(r.out, "\rCompleted: [0%]" + ErrorBlock(kFileError)) << output;
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(ReadFile(input), original) << output << ": the input is never touched";
    }
    // The same file named through the link as input.
    RunResult r = Convert(dir.File("link.mp3"), input);
    EXPECT_EQ(r.out, "\rCompleted: [0%]" + ErrorBlock(kFileError));
    EXPECT_EQ(ReadFile(input), original);
}

TEST(Convert, NonRegularInputIsRefused) {
    TempDir dir;
    const std::string inputs[] = {dir.Path(), "/dev/null", "/dev/zero"};
    for (const std::string& input : inputs) {
        std::string output = dir.File("out.mp3");
        RunResult r = Convert(input, output);
        EXPECT_EQ(r.out, "\rCompleted: [0%]" + ErrorBlock(kFileError)) << input;
        EXPECT_FALSE(FileExists(output)) << input;
    }
}

TEST(Convert, MissingInputIsAFileError) {
    TempDir dir;
    RunResult r = Convert(dir.File("absent.mp3"), dir.File("out.mp3"));
    EXPECT_EQ(r.out, "\rCompleted: [0%]" + ErrorBlock(kFileError));
    EXPECT_FALSE(FileExists(dir.File("out.mp3")));
}

TEST(Convert, Id3v2TagLongerThanTheFileIsRefused) {
    TempDir dir;
    Bytes audio = ReadFile(FixturePath("cbr128_js.mp3"));
    Bytes tag = MakeId3v2Tag(16);
    uint32_t claimed = static_cast<uint32_t>(audio.size()) * 4;
    tag[6] = static_cast<uint8_t>((claimed >> 21) & 0x7F);
    tag[7] = static_cast<uint8_t>((claimed >> 14) & 0x7F);
    tag[8] = static_cast<uint8_t>((claimed >> 7) & 0x7F);
    tag[9] = static_cast<uint8_t>(claimed & 0x7F);
    std::string input = dir.File("bigtag.mp3");
    WriteFile(input, Concat({tag, audio}));
    RunResult r = Convert(input, dir.File("out.mp3"));
    EXPECT_EQ(r.out, "\rCompleted: [0%]" + ErrorBlock(kFileError));
    EXPECT_FALSE(FileExists(dir.File("out.mp3")));
}

// The probe needs 8192 bytes after an ID3v2 tag: an input of 8192 bytes or more with fewer after its tag fails
// initialisation (a tag at the end makes up for them, the probe reads it too).
TEST(Convert, FewerThan8192BytesAfterAnId3v2TagAreRefused) {
    const Bytes audio = ReadFile(FixturePath("cbr128_noinfo.mp3"));
    const Bytes tag = MakeId3v2Tag(1000);
    ExpectRefusedWith(Concat({tag, Bytes(audio.begin(), audio.begin() + 8000)}), "Error during initialization");
    TempDir dir;
    WriteFile(dir.File("in.mp3"), Concat({tag, Bytes(audio.begin(), audio.begin() + 8100), MakeId3v1Tag()}));
    RunResult r = Convert(dir.File("in.mp3"), dir.File("out.mp3"));
    EXPECT_TRUE(EndsWith(r.out, kOk)) << r.out;
}

TEST(Convert, FailedWritesEndWithAFileErrorAndRemoveTheOutput) {
    TempDir dir;
    std::string input = dir.File("in.mp3");
    WriteFile(input, ReadFile(FixturePath("cbr192_js.mp3")));
    // A device is no place for an output: refused before anything is opened, and left alone.
    struct stat s;
    ASSERT_EQ(stat("/dev/full", &s), 0) << "the test needs the /dev/full device";
    ASSERT_TRUE(S_ISCHR(s.st_mode));
    RunResult full = Convert(input, "/dev/full");
    EXPECT_EQ(full.out, "\rCompleted: [0%]" + ErrorBlock("Error during initialization"));
    EXPECT_EQ(full.exitStatus, 1);
    ASSERT_EQ(stat("/dev/full", &s), 0);
    EXPECT_TRUE(S_ISCHR(s.st_mode));

    // A file-size limit stops the output part way: the half-written output is removed.
    std::string output = dir.File("limited.mp3");
    RunResult limited = RunProgramWithFileSizeLimit({KVENCODE_PATH, "-if", input, "-of", output}, 20480);
    EXPECT_TRUE(EndsWith(limited.out, ErrorBlock(kFileError))) << limited.out << limited.err;
    EXPECT_EQ(limited.exitStatus, 1);
    EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"in.mp3"}) << "no output, no temporary file";
}

TEST(Convert, LargeInputKeepsItsOutput) {
    // 25 MB: a large ID3v2 tag (as with embedded pictures) before the audio. Positions beyond 21 MB
    // must not overflow the percentage rule that decides whether the output stays.
    TempDir dir;
    Bytes audio = ReadFile(FixturePath("cbr128_js.mp3"));
    Bytes tag = MakeId3v2Tag(25 * 1000 * 1000);
    std::string input = dir.File("large.mp3");
    std::string output = dir.File("large_out.mp3");
    WriteFile(input, Concat({tag, audio}));
    RunResult r = Convert(input, output);
    EXPECT_TRUE(EndsWith(r.out, kOk)) << r.out;
    ASSERT_TRUE(FileExists(output));
    Bytes converted = ReadFile(output);
    ASSERT_GT(converted.size(), tag.size());
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), converted.begin()));
    EXPECT_EQ(WalkFrames(converted, tag.size()).size(), WalkFrames(audio, FirstFrameOffset(audio)).size() - 3);
}

TEST(Convert, LongNamesAreNotCut) {
    TempDir dir;
    // A path of more than 255 characters through nested folders.
    std::string folder = dir.Path();
    for (int i = 0; i < 6; ++i) {
        folder += "/" + std::string(50, static_cast<char>('a' + i));
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    }
    std::string input = folder + "/input_with_a_long_name.mp3";
    ASSERT_GT(input.size(), 300u);
    WriteFile(input, ReadFile(FixturePath("cbr128_js.mp3")));
    RunResult r = Convert(input, "");
    EXPECT_TRUE(EndsWith(r.out, kOk)) << r.out;
    EXPECT_TRUE(FileExists(folder + "/input_with_a_long_name_KV.mp3"));
}

// Files cut out of longer ones without re-encoding: the first audio frames whose main data lies before the cut
// (at times two in a row) are left out and counted; every frame after them is written with its own audio data
// and chunk, and decodes as it does in the input. Pieces so cut and joined with cat, each behind its own
// Xing/Info frame, convert as one stream: each piece's first frames whose main data lies before its tag frame
// are left out as at the input's start.
struct CutCase {
    std::string name;
    const char* fixture;
    std::function<Bytes(const Bytes&)> cut;  // the input, made from the fixture
    int leftOut;                             // N; -1: refused with "Error in mp3 input", nothing left
    int cutShort = 0;                        // of them, frames cut short before the stream
};

// Bytes of a frame's main-data area: the frame after its header, CRC and side information.
int AreaBytes(const ExtractedFrame& f) {
    return f.frameBytes - static_cast<int>(f.headerAndSideInfo.size()) - (f.hasCrc ? 2 : 0);
}

// The first frame k from `from` on of the fixture's frames (as ExtractFrames finds them) for which pred holds.
size_t FirstFrameWhere(const Bytes& clean, size_t from,
                       const std::function<bool(const std::vector<ExtractedFrame>&, size_t)>& pred) {
    const std::vector<ExtractedFrame> x = ExtractFrames(clean);
    for (size_t k = from; k + 2 < x.size(); ++k)
        if (pred(x, k)) return k;
    ADD_FAILURE() << "no such frame";
    return from;
}

// Frame k draws on the reservoir, and frame k + 1 finds its main data in frame k's area: cut at k, one frame
// has its main data before the cut.
bool OneReachesBack(const std::vector<ExtractedFrame>& x, size_t k) {
    return x[k].mainDataBegin > 0 && x[k + 1].mainDataBegin <= AreaBytes(x[k]);
}
// Frames k and k + 1 both reach back past frame k's start; frame k + 2 finds its main data after it.
bool TwoReachBack(const std::vector<ExtractedFrame>& x, size_t k) {
    return x[k].mainDataBegin > 0 && x[k + 1].mainDataBegin > AreaBytes(x[k]) &&
           x[k + 2].mainDataBegin <= AreaBytes(x[k]) + AreaBytes(x[k + 1]);
}

// Sets the 9-bit main_data_begin of an MPEG-1 frame whose side information starts at file[sideInfo].
void PutMainDataBegin(Bytes& file, size_t sideInfo, int begin) {
    file[sideInfo] = static_cast<uint8_t>(begin >> 1);
    file[sideInfo + 1] = static_cast<uint8_t>((file[sideInfo + 1] & 0x7F) | ((begin & 1) << 7));
}

// The stream with the given audio frames (among those ExtractFrames finds, in order) silent: no audio data,
// side information otherwise zero but for a main_data_begin that reaches back over the areas of the silent
// frames right before (decoders keep a reservoir only as far as the frame before reached), a CRC that
// matches, the main-data areas as they were. A player decodes them to silence that leaves nothing behind, and
// the frames after them as in a stream that starts with them.
Bytes WithFramesSilenced(const Bytes& stream, const std::vector<size_t>& silent) {
    const std::vector<ExtractedFrame> x = ExtractFrames(stream);
    Bytes out = stream;
    int held = 0;
    for (size_t n = 0; n < silent.size(); ++n) {
        const size_t k = silent[n];
        const ExtractedFrame& f = x.at(k);
        EXPECT_TRUE(f.mpeg1);
        if (n == 0 || silent[n - 1] + 1 != k) held = 0;
        const size_t sideInfo = f.offset + 4 + (f.hasCrc ? 2 : 0);
        const size_t sideBytes = f.headerAndSideInfo.size() - 4;
        std::fill(out.begin() + static_cast<long>(sideInfo), out.begin() + static_cast<long>(sideInfo + sideBytes), 0);
        PutMainDataBegin(out, sideInfo, std::min(held, 511));  // 9 bits
        held += AreaBytes(f);
        if (f.hasCrc) {
            const uint16_t crc =
                Crc16Mpeg(&out[sideInfo], static_cast<int32_t>(sideBytes * 8), Crc16Mpeg(&out[f.offset + 2], 16));
            out[f.offset + 4] = static_cast<uint8_t>(crc >> 8);
            out[f.offset + 5] = static_cast<uint8_t>(crc & 0xFF);
        }
    }
    return out;
}

// The frames of a piece's stream (its first frame, or a tag frame, begins it) that a conversion leaves out:
// from its start on, each frame whose main_data_begin reaches back past the main-data areas of the frames
// since its start (a tag frame's area lends nothing), until a frame with audio data finds all of its main
// data in them.
std::vector<size_t> LeftOutAtTheStart(const std::vector<ExtractedFrame>& x) {
    std::vector<size_t> left;
    int held = 0;
    for (size_t k = x.empty() || !x[0].isTag ? 0 : 1; k < x.size(); ++k) {
        if (x[k].mainDataBegin > held) {
            left.push_back(k);
        } else if (x[k].mainDataBits > 0) {
            break;
        }
        held += AreaBytes(x[k]);
    }
    return left;
}

// Whether frame f holds a tag word where tag readers look for one: in a frame without a CRC, "Xing" or "Info"
// right after the 32 bytes of side information and "VBRI" 32 bytes after the header, both at byte 36.
bool TagWordAt36(const Bytes& file, const ExtractedFrame& f) {
    if (f.offset + 40 > file.size()) return false;
    const std::string word(file.begin() + static_cast<long>(f.offset + 36),
                           file.begin() + static_cast<long>(f.offset + 40));
    return word == "Xing" || word == "Info" || word == "VBRI";
}

// The piece from its first frame on, as a stream: leading junk and the frames cut short before its run of
// chained frames (a header whose frame runs past the run's start) taken out, a frame that ends on the next
// header before it (a tag frame) kept. *cut counts the frames cut short.
Bytes StreamOfPiece(const Bytes& piece, int* cut) {
    const size_t start = FirstFrameOffset(piece);
    Bytes stream;
    for (size_t at = Id3v2End(piece); at < start;) {
        FrameHeader h;
        if (!ParseFrameHeader(&piece[at], &h)) {
            ++at;
            continue;
        }
        const size_t end = at + static_cast<size_t>(h.frameBytes);
        if (end > start) {
            ++*cut;
            break;
        }
        stream.insert(stream.end(), piece.begin() + static_cast<long>(at), piece.begin() + static_cast<long>(end));
        at = end;
    }
    stream.insert(stream.end(), piece.begin() + static_cast<long>(start), piece.end());
    return stream;
}

// Converts the pieces joined with cat (or a single cut), which leaves `leftOut` frames out (-1: refused), of
// them `cutShort` frames cut short before a stream, the rest computed as LeftOutAtTheStart says for each piece.
void ExpectConvertsLeavingOut(const std::vector<Bytes>& pieces, int leftOut, int cutShort) {
    const Bytes in = Concat(pieces);
    TempDir dir;
    Bytes converted;
    int warned = 0;
    if (!ConvertInDir(dir, in, leftOut < 0, &converted, &warned)) return;
    EXPECT_EQ(warned, leftOut);

    // Each piece from its first frame on (leading junk holds no audio, and the tags between pieces are junk);
    // the first piece's ID3v2 tag leads the output whole.
    const size_t tagEnd = Id3v2End(in);
    ASSERT_EQ(Id3v2End(converted), tagEnd);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + static_cast<long>(tagEnd), converted.begin()));
    std::vector<Bytes> streams;
    std::vector<ExtractedFrame> inX;  // every frame of the input, its main data read in its own piece
    std::vector<bool> leftOutFrame;
    std::vector<std::vector<size_t>> silenced;  // per piece, the frames left out
    size_t inFrames = 0;  // frames of the input: those that chain, and those cut short before a stream
    int cut = 0;
    for (const Bytes& piece : pieces) {
        streams.push_back(StreamOfPiece(piece, &cut));
        const std::vector<ExtractedFrame> x = ExtractFrames(streams.back());
        ASSERT_FALSE(x.empty());
        silenced.push_back(LeftOutAtTheStart(x));
        std::vector<bool> left(x.size(), false);
        for (size_t k : silenced.back()) left[k] = true;
        inX.insert(inX.end(), x.begin(), x.end());
        leftOutFrame.insert(leftOutFrame.end(), left.begin(), left.end());
        inFrames += FindFrames(streams.back(), 0).size();
    }
    EXPECT_EQ(cut, cutShort);
    std::vector<ExtractedFrame> kept;
    for (size_t k = 0; k < inX.size(); ++k)
        if (!leftOutFrame[k]) kept.push_back(inX[k]);
    EXPECT_EQ(inX.size() - kept.size() + static_cast<size_t>(cutShort), static_cast<size_t>(leftOut))
        << "N counts the frames left out at each piece's start and those cut short before it";
    EXPECT_EQ(WalkFrames(converted, tagEnd).size() + static_cast<size_t>(leftOut) + 3, inFrames + cutShort)
        << "every frame but those left out and the three held at the end is written";

    // The frames kept, each with its audio data bit for bit and one chunk of its own; a tag frame after the
    // first whole in its own frame (main_data_begin 0, its tag where readers look for it), and no audio frame
    // with a tag word there.
    const std::vector<ExtractedFrame> outX = ExtractFrames(converted);
    ASSERT_EQ(outX.size() + 3, kept.size());
    const size_t inTag = inX[0].isTag ? 1 : 0;
    ASSERT_EQ(outX[0].isTag, inX[0].isTag) << "a tag frame stays the output's first frame";
    for (size_t k = inTag; k < outX.size(); ++k) {
        SCOPED_TRACE("output frame " + std::to_string(k));
        const ExtractedFrame& o = outX[k];
        const ExtractedFrame& i = kept[k];
        ASSERT_EQ(o.isTag, i.isTag);
        if (i.isTag) {
            EXPECT_EQ(o.mainDataBegin, 0) << "a tag frame takes no reservoir";
            ASSERT_GE(o.tagBytes.size(), i.tagBytes.size());
            EXPECT_TRUE(std::equal(i.tagBytes.begin(), i.tagBytes.end(), o.tagBytes.begin())) << "the tag whole";
            continue;
        }
        EXPECT_FALSE(TagWordAt36(converted, o)) << "an audio frame with a tag word where readers look for one";
        ASSERT_TRUE(o.mainDataAvailable);
        EXPECT_EQ(o.mainData, i.mainData);
        ASSERT_GE(o.ancillary.size(), i.ancillary.size() + 4);
        ASSERT_TRUE(std::equal(i.ancillary.begin(), i.ancillary.end(), o.ancillary.begin()));
        const Bytes tail(o.ancillary.begin() + static_cast<long>(i.ancillary.size()), o.ancillary.end());
        const auto chunks = FindValidChunks(tail);
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(chunks[0].first, 0);
    }
    // Without a tag frame the output may not be of one bitrate (a first frame kept that does not fit it
    // sets the rest free), and players only estimate its duration.
    const std::string output = dir.File("out.mp3");
    if (inTag != 0) {
        ExpectTagDescribesTheOutput(streams[0], converted, output);
    } else {
        EXPECT_EQ(DecoderComplaints(output, true), "");
    }

    // Decoded, the output is the input without the frames left out: those decode to silence that leaves
    // nothing behind in a player that cannot decode them either. A player passes over the first frame when it
    // is a tag frame and decodes a later one as a silent frame.
    std::vector<Bytes> referencePieces;
    for (size_t p = 0; p < pieces.size(); ++p) referencePieces.push_back(WithFramesSilenced(streams[p], silenced[p]));
    const std::string reference = dir.File("reference.mp3");
    WriteFile(reference, Concat(referencePieces));
    std::string refMessages, outMessages;
    const Bytes refPcm = DecodeMpg123(reference, &refMessages);
    const Bytes outPcm = DecodeMpg123(output, &outMessages);
    EXPECT_EQ(outMessages, "") << "mpg123 decodes the output without a message";
    const size_t frameBytes = 1152 * 4;
    ASSERT_EQ(refPcm.size(), (inX.size() - inTag) * frameBytes);
    ASSERT_EQ(outPcm.size(), (kept.size() - 3 - inTag) * frameBytes);
    Bytes expected;
    for (size_t k = inTag; k < inX.size() && expected.size() < outPcm.size(); ++k) {
        if (leftOutFrame[k]) continue;
        const auto block = refPcm.begin() + static_cast<long>((k - inTag) * frameBytes);
        expected.insert(expected.end(), block, block + static_cast<long>(frameBytes));
    }
    EXPECT_TRUE(outPcm == expected) << "mpg123: the output's samples equal the input's in the frames kept";
}

void ExpectCutConverts(const CutCase& c) {
    const Bytes clean = ReadFile(FixturePath(c.fixture));
    ExpectConvertsLeavingOut({c.cut(clean)}, c.leftOut, c.cutShort);
}

// Frame k, cut behind the fixture's tag frame (frame 0), reaches back past that frame (PastTheTagFrame) or
// ends its reach inside it (IntoTheTagFrame); as in OneReachesBack, the frame after it finds its main data in
// frame k's area.
bool PastTheTagFrame(const std::vector<ExtractedFrame>& x, size_t k) {
    return x[k].mainDataBegin > AreaBytes(x[0]) && OneReachesBack(x, k);
}
bool IntoTheTagFrame(const std::vector<ExtractedFrame>& x, size_t k) {
    return k > 1 && x[k].mainDataBegin <= AreaBytes(x[0]) && OneReachesBack(x, k);
}
// Frames k and k + 1 both reach back past frame k's start, as in TwoReachBack, the first past the tag frame.
bool TwoReachBackPastTheTagFrame(const std::vector<ExtractedFrame>& x, size_t k) {
    return x[k].mainDataBegin > AreaBytes(x[0]) && TwoReachBack(x, k);
}

// The fixture with main_data_begin of its frame k (walked from the start of its stream; no CRC) set.
Bytes WithMainDataBegin(const Bytes& clean, size_t k, int begin) {
    Bytes file = clean;
    PutMainDataBegin(file, WalkFrames(clean, Id3v2End(clean)).at(k).offset + 4, begin);
    return file;
}

TEST(Convert, FilesCutFromALongerOne) {
    // The fixture's frames from k on, behind its ID3v2 tag and tag frame.
    auto behindTheTagFrame = [](const Bytes& clean, size_t k) { return FromFrame(clean, k, UpToTheEndOf(clean, 0)); };
    const std::vector<CutCase> cases = {
        {"a CBR stream cut at a frame that draws on the reservoir", "sample.mp3",
         [](const Bytes& clean) { return FromFrame(clean, FirstFrameWhere(clean, 8, OneReachesBack)); }, 1},
        {"the same cut 100 bytes into the frame before (its tail is junk)", "sample.mp3",
         [](const Bytes& clean) {
             const size_t k = FirstFrameWhere(clean, 8, OneReachesBack);
             return Bytes(clean.begin() + static_cast<long>(WalkFrames(clean, 0).at(k - 1).offset + 100), clean.end());
         },
         1},
        {"behind the Info frame, the reach ending inside it", "sample.mp3",
         [behindTheTagFrame](const Bytes& clean) {
             return behindTheTagFrame(clean, FirstFrameWhere(clean, 2, IntoTheTagFrame));
         },
         1},
        {"behind the Info frame, the reach passing it", "sample.mp3",
         [behindTheTagFrame](const Bytes& clean) {
             return behindTheTagFrame(clean, FirstFrameWhere(clean, 2, PastTheTagFrame));
         },
         1},
        {"two frames in a row without their main data", "sample.mp3",
         [](const Bytes& clean) { return FromFrame(clean, FirstFrameWhere(clean, 2, TwoReachBack)); }, 2},
        {"two frames in a row without their main data, with CRCs", "cbr128_crc.mp3",
         [](const Bytes& clean) { return FromFrame(clean, FirstFrameWhere(clean, 2, TwoReachBack)); }, 2},
        {"behind an ID3v2 tag, with an ID3v1 tag at the end", "tagged_id3v1_id3v2.mp3",
         [](const Bytes& clean) {
             return FromFrame(clean, FirstFrameWhere(clean, 8, OneReachesBack),
                              Bytes(clean.begin(), clean.begin() + static_cast<long>(Id3v2End(clean))));
         },
         1},
        {"a VBR stream cut at a frame that draws on the reservoir", "vbr_v2.mp3",
         [](const Bytes& clean) { return FromFrame(clean, FirstFrameWhere(clean, 8, OneReachesBack)); }, 1},
        {"a VBR stream behind its Xing frame, the reach passing it", "vbr_v2.mp3",
         [behindTheTagFrame](const Bytes& clean) {
             return behindTheTagFrame(clean, FirstFrameWhere(clean, 8, PastTheTagFrame));
         },
         1},
        // A first frame with main_data_begin 0 draws on nothing: nothing is left out.
        {"a VBR stream without its Xing frame", "vbr_v2.mp3", [](const Bytes& clean) { return FromFrame(clean, 1); },
         0},
        {"a stream without reservoir cut at frame 20", "cbr128_nores.mp3",
         [](const Bytes& clean) { return FromFrame(clean, 20); }, 0},
        // From the first frame decoded whole on, a frame whose main data is missing fails the input as ever:
        // with a frame removed, the next one reaches back further than the frame before the gap left (where it
        // does not, nothing shows the gap).
        {"a cut stream with the frame after its first whole frame removed", "sample.mp3",
         [](const Bytes& clean) {
             const size_t k = FirstFrameWhere(clean, 8, [](const std::vector<ExtractedFrame>& x, size_t j) {
                 return OneReachesBack(x, j) && x[j + 3].mainDataBegin > x[j + 2].mainDataBegin;
             });
             return CutFrame(FromFrame(clean, k), 2, 0);
         },
         -1},
        {"a frame removed at 40 % of a whole stream", "sample.mp3",
         [](const Bytes& clean) {
             const size_t k = FirstFrameWhere(clean, ExtractFrames(clean).size() * 2 / 5,
                                              [](const std::vector<ExtractedFrame>& x, size_t j) {
                                                  return x[j + 1].mainDataBegin > x[j].mainDataBegin;
                                              });
             return CutFrame(clean, static_cast<long>(k), 0);
         },
         -1},
        // Frames cut short before the stream are junk before it; after the first frame kept they are damage.
        {"a frame cut short right before a cut stream's first frame", "sample.mp3",
         [](const Bytes& clean) {
             return CutFrame(FromFrame(clean, FirstFrameWhere(clean, 8, OneReachesBack) - 1), 0, 40);
         },
         2, 1},
        {"the Info frame, a frame cut short, then a cut stream", "sample.mp3",
         [behindTheTagFrame](const Bytes& clean) {
             return CutFrame(behindTheTagFrame(clean, FirstFrameWhere(clean, 8, OneReachesBack) - 1), 1, 40);
         },
         2, 1},
        {"a frame cut short right after the first frame kept", "sample.mp3",
         [](const Bytes& clean) {
             const size_t k = FirstFrameWhere(clean, 8, [](const std::vector<ExtractedFrame>& x, size_t j) {
                 return OneReachesBack(x, j) && x[j + 3].mainDataBegin > 0;
             });
             return CutFrame(FromFrame(clean, k), 2, 40);
         },
         -1},
        // The start ends with the first frame that finds its main data: a whole stream's first frame.
        {"a whole stream whose second frame reaches one byte past the first frame's area", "cbr128_noinfo.mp3",
         [](const Bytes& clean) { return WithMainDataBegin(clean, 1, AreaBytes(ExtractFrames(clean)[0]) + 1); }, -1},
        {"a CRC mismatch on a frame left out at the start", "cbr128_crc.mp3",
         [](const Bytes& clean) {
             Bytes file = FromFrame(clean, FirstFrameWhere(clean, 8, OneReachesBack));
             file[4] ^= 0x5A;
             return file;
         },
         -1},
        // A frame whose main data began in a frame passed over is lost, even where it would lie before the
        // stream: the frame after a frame left out, cut short, reaches into it past the first one's area.
        {"a frame lost to a frame passed over while the start lasts", "sample.mp3",
         [](const Bytes& clean) {
             const size_t k = FirstFrameWhere(clean, 8, [](const std::vector<ExtractedFrame>& x, size_t j) {
                 return x[j].mainDataBegin > 0 && x[j + 2].mainDataBegin > AreaBytes(x[j]);
             });
             return CutFrame(FromFrame(clean, k), 1, 40);
         },
         -1},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectCutConverts(c);
    }
}

// A piece of the fixture as a cut without re-encoding writes it: `before` (its ID3v2 tag, say), the fixture's
// tag frame, then its frames from..to-1 (walked from the start of its stream; to 0: up to the end of the file).
Bytes PieceOf(const Bytes& clean, size_t from, size_t to = 0, const Bytes& before = {}) {
    const std::vector<FrameSpan> frames = WalkFrames(clean, Id3v2End(clean));
    const size_t end = to == 0 ? clean.size() : frames.at(to).offset;
    Bytes piece = before;
    piece.insert(piece.end(), clean.begin() + static_cast<long>(frames.at(0).offset),
                 clean.begin() + static_cast<long>(frames.at(0).offset + frames.at(0).bytes));
    piece.insert(piece.end(), clean.begin() + static_cast<long>(frames.at(from).offset),
                 clean.begin() + static_cast<long>(end));
    return piece;
}

// Bytes after frame k's main data up to the end of its area: what a decoder holds for the frame after it.
int HeldAfter(const std::vector<ExtractedFrame>& x, size_t k) {
    return static_cast<int>(x[k].ancillary.size()) + x[k + 1].mainDataBegin;
}

struct JoinCase {
    std::string name;
    const char* fixture;
    std::function<std::vector<Bytes>(const Bytes&)> pieces;  // the input's pieces, made from the fixture
    int leftOut;                                             // N; -1: refused with "Error in mp3 input"
};

// Pieces of longer files cut without re-encoding, each behind its own Xing/Info frame, joined with cat: each
// tag frame begins the stream again, and the first frames of each piece whose main data lies before it are
// left out and counted; the tag frames after the first go out whole.
TEST(Convert, JoinedPiecesOfLongerFiles) {
    const Bytes id3 = MakeId3v2Tag(35);  // as a cut's own tag, in front of each piece
    // sample.mp3's frame 90 draws little on the reservoir: a decoder holds 33 bytes after frame 89.
    const size_t m = 89;
    const std::vector<JoinCase> cases = {
        {"a piece whose first frame reaches into the tag frame before it", "sample.mp3",
         [id3, m](const Bytes& clean) {
             return std::vector<Bytes>{UpToTheEndOf(clean, m),
                                       PieceOf(clean, FirstFrameWhere(clean, 150, IntoTheTagFrame), 0, id3)};
         },
         1},
        {"a piece whose first frame reaches past the tag frame before it", "sample.mp3",
         [id3, m](const Bytes& clean) {
             return std::vector<Bytes>{UpToTheEndOf(clean, m),
                                       PieceOf(clean, FirstFrameWhere(clean, 150, PastTheTagFrame), 0, id3)};
         },
         1},
        {"three cut pieces behind their Info frames alone, two frames in a row left out of the second", "sample.mp3",
         [](const Bytes& clean) {
             const size_t a = FirstFrameWhere(clean, 8, PastTheTagFrame);
             const size_t b = FirstFrameWhere(clean, a + 60, TwoReachBackPastTheTagFrame);
             const size_t c = FirstFrameWhere(clean, b + 60, IntoTheTagFrame);
             return std::vector<Bytes>{PieceOf(clean, a, a + 60), PieceOf(clean, b, b + 60), PieceOf(clean, c)};
         },
         4},
        {"an ID3v2 tag of 9000 bytes between the pieces", "sample.mp3",
         [m](const Bytes& clean) {
             return std::vector<Bytes>{
                 UpToTheEndOf(clean, m),
                 PieceOf(clean, FirstFrameWhere(clean, 150, PastTheTagFrame), 0, MakeId3v2Tag(9000))};
         },
         1},
        {"an uncut file followed by a piece", "sample.mp3",
         [id3](const Bytes& clean) {
             return std::vector<Bytes>{clean, PieceOf(clean, FirstFrameWhere(clean, 150, PastTheTagFrame), 0, id3)};
         },
         1},
        {"a CRC-protected stream", "cbr128_crc.mp3",
         [id3](const Bytes& clean) {
             return std::vector<Bytes>{UpToTheEndOf(clean, 60),
                                       PieceOf(clean, FirstFrameWhere(clean, 80, TwoReachBackPastTheTagFrame), 0, id3)};
         },
         2},
        {"a VBR piece behind its Xing frame", "vbr_v2.mp3",
         [id3](const Bytes& clean) {
             return std::vector<Bytes>{UpToTheEndOf(clean, 60),
                                       PieceOf(clean, FirstFrameWhere(clean, 70, PastTheTagFrame), 0, id3)};
         },
         1},
        // A crafted stream: a tag frame, two frames that reach before it and one that finds its main data
        // after it, 150 times over, then a piece that ends as a file does.
        {"150 pieces of three frames each behind its tag frame", "sample.mp3",
         [](const Bytes& clean) {
             const size_t k = FirstFrameWhere(clean, 8, TwoReachBackPastTheTagFrame);
             std::vector<Bytes> pieces(150, PieceOf(clean, k, k + 3));
             pieces.push_back(PieceOf(clean, k));
             return pieces;
         },
         302},
        // Without its tag frame a piece is joined as a frame removed is: its first frame reaches back further
        // than the frame before it left, and the input is refused.
        {"the same join without the later Info frame", "sample.mp3",
         [id3, m](const Bytes& clean) {
             const size_t k = FirstFrameWhere(clean, 150, PastTheTagFrame);
             EXPECT_GT(ExtractFrames(clean)[k].mainDataBegin, HeldAfter(ExtractFrames(clean), m));
             return std::vector<Bytes>{UpToTheEndOf(clean, m), FromFrame(clean, k, id3)};
         },
         -1},
        {"a frame removed in the middle of a piece", "sample.mp3",
         [id3, m](const Bytes& clean) {
             const size_t k = FirstFrameWhere(clean, 150, PastTheTagFrame);
             const size_t j = FirstFrameWhere(clean, k + 40, [](const std::vector<ExtractedFrame>& x, size_t i) {
                 return x[i + 1].mainDataBegin > HeldAfter(x, i - 1);
             });
             // In the piece, the fixture's frame j is frame j - k + 1, after the tag frame.
             return std::vector<Bytes>{UpToTheEndOf(clean, m),
                                       CutFrame(PieceOf(clean, k, 0, id3), static_cast<long>(j - k + 1), 0)};
         },
         -1},
    };
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectConvertsLeavingOut(c.pieces(ReadFile(FixturePath(c.fixture))), c.leftOut, 0);
    }
}

// The first audio frame's header zeroed: that frame is junk, and the next one's main_data_begin now reaches
// back into the Xing frame (in this fixture to the very start of its area). A tag frame lends no reservoir,
// so that frame is left out and counted; the tag frame goes out whole as the output's first frame and
// describes the frames written.
TEST(Convert, DamagedHeaderAfterTheTagFrameKeepsTheTagTrue) {
    const char fixture[] = "vbr_v2_halfnoise.mp3";
    const Bytes clean = ReadFile(FixturePath(fixture));
    const std::vector<ExtractedFrame> cleanX = ExtractFrames(clean);
    ASSERT_GT(cleanX.size(), 3u);
    ASSERT_TRUE(cleanX[0].isTag);
    const int tagArea = AreaBytes(cleanX[0]);
    ASSERT_GT(cleanX[2].mainDataBegin, 0);
    ASSERT_LE(cleanX[2].mainDataBegin, tagArea) << "without frame 1, frame 2 must reach into the tag frame";

    TempDir dir;
    const std::string cleanOutput = dir.File("clean_out.mp3");
    RunResult cleanRun = Convert(FixturePath(fixture), cleanOutput);
    ASSERT_TRUE(EndsWith(cleanRun.out, kOk)) << cleanRun.out;
    const Bytes cleanConverted = ReadFile(cleanOutput);
    const size_t cleanFrames = WalkFrames(cleanConverted, Id3v2End(cleanConverted)).size();

    Bytes file = clean;
    std::fill(file.begin() + static_cast<long>(cleanX[1].offset),
              file.begin() + static_cast<long>(cleanX[1].offset + 4), 0);
    std::remove(cleanOutput.c_str());
    Bytes converted;
    int warned = 0;
    ASSERT_TRUE(ConvertInDir(dir, file, false, &converted, &warned));
    const std::vector<ExtractedFrame> out = ExtractFrames(converted);
    ASSERT_FALSE(out.empty());
    ASSERT_TRUE(out[0].isTag) << "the tag frame stays the output's first frame";
    ASSERT_GE(out[0].tagBytes.size(), cleanX[0].tagBytes.size());
    EXPECT_EQ(StableTagBytes(Bytes(out[0].tagBytes.begin(),
                                   out[0].tagBytes.begin() + static_cast<long>(cleanX[0].tagBytes.size()))),
              StableTagBytes(cleanX[0].tagBytes))
        << "the tag frame keeps its whole content";
    ExpectTagDescribesTheOutput(file, converted, dir.File("out.mp3"));
    // The zeroed frame is junk, passed over and not counted; frame 2 is left out and counted.
    EXPECT_EQ(warned, 1);
    EXPECT_EQ(WalkFrames(converted, Id3v2End(converted)).size() + static_cast<size_t>(warned) + 1, cleanFrames);
}

}  // namespace
