// What a kvencode run leaves under the output's name, however it ends: the new output only with "OK!";
// otherwise the file, link or FIFO that was there is as it was, and no temporary file is left. Also the
// data after the last frame (trailing bytes, APEv2 and ID3v1 tags).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/folder_state.h"
#include "tests/support/mp3_frames.h"
#include "tests/support/process.h"
#include "tests/support/reference_decoders.h"
#include "tests/support/text.h"

using namespace kvtest;

namespace {

const char kOk[] = "\rCompleted: [100%]\n\nOK!\n\n";
const char kWrongType[] =
    "Wrong input file type. Currently supported:\n\t+ Stereo MP3 file\n\t+ Min: 128 Kbps, Max: 192 "
    "Kbps\n\t+ 44.1 KHz sampling rate\n";
const char kFileError[] = "Error while reading/writing files";
const char kInitError[] = "Error during initialization";
const char kInputError[] = "Error in mp3 input";

std::string ErrorBlock(const std::string& text) { return "\n\nAn Error ocurred:\n" + text + "\n\n"; }

Bytes Fixture(const char* name) { return ReadFile(FixturePath(name)); }

// The frames' payload (all after each 4-byte header) replaced by pseudo-random bytes from `fraction` of
// the file on; the headers stay valid.
Bytes WithRandomPayload(const Bytes& file, double fraction) {
    Bytes out = file;
    std::mt19937 random(17);
    const size_t from = static_cast<size_t>(fraction * static_cast<double>(file.size()));
    for (const FrameSpan& f : WalkFrames(file, 0)) {
        if (f.offset < from) continue;
        for (size_t i = f.offset + 4; i < f.offset + f.bytes; ++i) out[i] = static_cast<uint8_t>(random());
    }
    return out;
}

Bytes GoodInput() { return Fixture("cbr128_js.mp3"); }
Bytes MonoInput() { return Fixture("refused_mono.mp3"); }
Bytes ShortInput() { return Fixture("refused_short.mp3"); }

Bytes NoiseInput() {
    Bytes noise(20000);
    std::mt19937 random(5);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
    return noise;
}

// A CRC-protected file whose frame at half its length fails its CRC (ISO/IEC 11172-3 protects header
// and side information).
Bytes CrcErrorHalfwayInput() {
    Bytes file = Fixture("cbr128_crc.mp3");
    for (const FrameSpan& f : WalkFrames(file, 0)) {
        if (f.offset >= file.size() / 2) {
            file[f.offset + 7] ^= 0x10;
            break;
        }
    }
    return file;
}

// Exactly 8192 bytes: one read takes all of it.
Bytes RandomPayload8192Input() {
    Bytes file = WithRandomPayload(Fixture("cbr128_noinfo.mp3"), 0.0);
    file.resize(8192);
    return file;
}

// A constant 320 kbit/s file whose Info tag is renamed Xing: taken as variable bitrate. Its frames cannot
// hold a chunk as they are, so they are re-quantised; none may be left out.
Bytes XingRenamedCbr320Input() {
    Bytes file = Fixture("refused_cbr320.mp3");
    const Bytes info = {'I', 'n', 'f', 'o'};
    const auto at = std::search(file.begin(), file.end(), info.begin(), info.end());
    if (at != file.end()) std::copy_n("Xing", 4, at);
    return file;
}

Bytes DamagedFrom86PercentInput() { return WithRandomPayload(Fixture("cbr128_noinfo.mp3"), 0.86); }

// Long enough that kvencode is still reading it when the test has seen its first output bytes.
Bytes SixteenCopiesInput() { return LongSampleMp3(16); }

// ---- the folder before and after -------------------------------------------------------------------

// What is under the output's name before the run.
enum class Existing { None, Regular, Link, DanglingLink, Fifo, Folder };

const Bytes kOldBytes = {'t', 'h', 'e', ' ', 'u', 's', 'e', 'r', '\'', 's', ' ', 'f', 'i', 'l', 'e'};

// Makes it in `dir` as out.mp3; returns the path the output finally lands at (relative to dir).
std::string MakeExisting(const TempDir& dir, Existing existing) {
    const std::string output = dir.File("out.mp3");
    switch (existing) {
    case Existing::None: return "out.mp3";
    case Existing::Regular:
        WriteFile(output, kOldBytes);
        EXPECT_EQ(chmod(output.c_str(), 0640), 0);
        return "out.mp3";
    case Existing::Link:
        EXPECT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
        WriteFile(dir.File("sub/target.mp3"), kOldBytes);
        EXPECT_EQ(chmod(dir.File("sub/target.mp3").c_str(), 0640), 0);
        EXPECT_EQ(symlink("sub/target.mp3", output.c_str()), 0);
        return "sub/target.mp3";
    case Existing::DanglingLink:
        EXPECT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
        EXPECT_EQ(symlink("sub/target.mp3", output.c_str()), 0);
        return "sub/target.mp3";
    case Existing::Fifo: EXPECT_EQ(mkfifo(output.c_str(), 0644), 0); return "out.mp3";
    case Existing::Folder:
        EXPECT_EQ(mkdir(output.c_str(), 0755), 0);
        WriteFile(dir.File("out.mp3/inside"), kOldBytes);
        return "out.mp3";
    }
    return "out.mp3";
}

Child StartKvencode(const TempDir& dir, bool pipeStdout = false) {
    return Child({KVENCODE_PATH, "-if", dir.File("in.mp3"), "-of", dir.File("out.mp3")}, pipeStdout);
}

// ---- items 1 to 6 ----------------------------------------------------------------------------------

enum class Ending { RunsToEnd, InputShrinks };

struct SafetyCase {
    const char* label;
    Bytes (*input)();
    Existing existing;
    Ending ending;
    const char* text;  // kOk, or the error text
};

TEST(OutputSafety, TheFinalNameChangesOnlyWithOk) {
    const SafetyCase cases[] = {
        // 1: refused or failing inputs over an existing file; a success replaces it.
        {"wrong type over a file", MonoInput, Existing::Regular, Ending::RunsToEnd, kWrongType},
        {"under 8192 bytes over a file", ShortInput, Existing::Regular, Ending::RunsToEnd, kFileError},
        {"unparseable over a file", NoiseInput, Existing::Regular, Ending::RunsToEnd, kInitError},
        {"decode error over a file", CrcErrorHalfwayInput, Existing::Regular, Ending::RunsToEnd, kInputError},
        {"success over a file", GoodInput, Existing::Regular, Ending::RunsToEnd, kOk},
        {"success, new file", GoodInput, Existing::None, Ending::RunsToEnd, kOk},
        // 2: a link as the output: the link stays, its target changes only on success.
        {"wrong type over a link", MonoInput, Existing::Link, Ending::RunsToEnd, kWrongType},
        {"success over a link", GoodInput, Existing::Link, Ending::RunsToEnd, kOk},
        {"success over a dangling link", GoodInput, Existing::DanglingLink, Ending::RunsToEnd, kOk},
        // 4: the 95 % rule is measured where the failing frame is, and no frame written is no success.
        {"8192 bytes, random payload", RandomPayload8192Input, Existing::Regular, Ending::RunsToEnd, kInputError},
        {"damaged from 86 %", DamagedFrom86PercentInput, Existing::Regular, Ending::RunsToEnd, kInputError},
        // 7: a tag that makes a constant-bitrate file look variable: every frame still goes out.
        {"320 kbit/s, tag named Xing", XingRenamedCbr320Input, Existing::None, Ending::RunsToEnd, kOk},
        // 5: the input shrinks while it is converted.
        {"input shrinks", SixteenCopiesInput, Existing::Regular, Ending::InputShrinks, kFileError},
        // 6: no regular file under the output's name.
        {"FIFO", GoodInput, Existing::Fifo, Ending::RunsToEnd, kInitError},
        {"folder", GoodInput, Existing::Folder, Ending::RunsToEnd, kInitError},
    };
    const mode_t mask = umask(022);
    umask(mask);
    for (const SafetyCase& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const Bytes input = c.input();
        WriteFile(dir.File("in.mp3"), input);
        const std::string landsAt = MakeExisting(dir, c.existing);
        std::map<std::string, std::string> before = DescribeFolder(dir.Path());

        Child child = StartKvencode(dir);
        ASSERT_TRUE(child.Started());
        if (c.ending == Ending::InputShrinks) {
            ASSERT_TRUE(WaitForTemporaryOutput(dir.Path()));
            ASSERT_TRUE(child.Suspend());
            ASSERT_EQ(truncate(dir.File("in.mp3").c_str(), static_cast<off_t>(input.size() / 4)), 0);
            kill(child.Pid(), SIGCONT);
        }
        const int status = child.Wait(60);
        ASSERT_NE(status, -1) << "kvencode did not end";
        const std::string out = child.Out();
        const bool ok = std::string(c.text) == kOk;
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), ok ? 0 : 1);
        if (ok) {
            EXPECT_TRUE(EndsWith(out, kOk)) << out;
        } else {
            EXPECT_TRUE(EndsWith(out, ErrorBlock(c.text))) << out;
            EXPECT_EQ(out.find("OK!"), std::string::npos) << out;
        }

        // Nothing else changed: no temporary file, the input, any link, and on failure the old output.
        std::map<std::string, std::string> after = DescribeFolder(dir.Path());
        if (c.ending == Ending::InputShrinks) {
            before.erase("in.mp3");
            after.erase("in.mp3");
        }
        if (ok) {
            ASSERT_EQ(after.count(landsAt), 1u) << "the output is at " << landsAt;
            before.erase(landsAt);
            after.erase(landsAt);
        }
        EXPECT_EQ(after, before);
        if (ok) {
            const std::string output = dir.File(landsAt);
            struct stat s;
            ASSERT_EQ(lstat(output.c_str(), &s), 0);
            ASSERT_TRUE(S_ISREG(s.st_mode));
            // A replaced file keeps its permissions; a new one gets 0666 less the umask.
            const bool replaced = c.existing == Existing::Regular || c.existing == Existing::Link;
            EXPECT_EQ(s.st_mode & 07777, replaced ? 0640 : 0666 & ~mask);
            EXPECT_EQ(WalkFrames(ReadFile(output), 0).size(), WalkFrames(input, 0).size() - 3);
        }
    }
}

// ---- item 3 ----------------------------------------------------------------------------------------

TEST(OutputSafety, SignalsStopTheConversionAndLeaveNothingBehind) {
    struct Case {
        int signal;
        Existing existing;
    };
    const Case cases[] = {
        {SIGINT, Existing::None}, {SIGTERM, Existing::Regular}, {SIGHUP, Existing::Link}, {SIGPIPE, Existing::Regular}};
    // Long enough that the conversion still runs when a write to the closed standard output meets
    // SIGPIPE, up to 500 ms after the reader went.
    const Bytes input = LongSampleMp3(40);
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        TempDir dir;
        WriteFile(dir.File("in.mp3"), input);
        const std::string landsAt = MakeExisting(dir, c.existing);
        const std::string landsIn = landsAt.find('/') == std::string::npos ? dir.Path() : dir.File("sub");
        const std::map<std::string, std::string> before = DescribeFolder(dir.Path());

        const bool viaPipe = c.signal == SIGPIPE;
        Child child = StartKvencode(dir, viaPipe);
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(WaitForTemporaryOutput(landsIn)) << "the conversion runs";
        if (viaPipe) {
            child.CloseStdoutPipe();
        } else {
            kill(child.Pid(), c.signal);
        }
        const int status = child.Wait(60);
        ASSERT_NE(status, -1) << "kvencode did not end";
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), c.signal) << "ended by the signal it got";
        if (!viaPipe) {
            EXPECT_EQ(child.Out().find("OK!"), std::string::npos);
        }
        EXPECT_EQ(DescribeFolder(dir.Path()), before) << "no output, no temporary file, the old file as it was";
    }
}

// ---- item 8 ----------------------------------------------------------------------------------------

void PutLittleEndian32(Bytes* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An APE tag with the given items (key and value each). Items: value size, item flags, key, a zero byte,
// value. Header and footer: "APETAGEX", version, tag size (items and footer), item count, flags, 8 zero bytes.
Bytes MakeApeTagOfItems(uint32_t version, bool withHeader,
                        const std::vector<std::pair<std::string, std::string>>& keysAndValues) {
    Bytes items;
    for (const auto& [key, value] : keysAndValues) {
        PutLittleEndian32(&items, static_cast<uint32_t>(value.size()));
        PutLittleEndian32(&items, 0);
        items.insert(items.end(), key.begin(), key.end());
        items.push_back(0);
        items.insert(items.end(), value.begin(), value.end());
    }
    auto frame = [&](uint32_t flags) {
        Bytes b = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X'};
        PutLittleEndian32(&b, version);
        PutLittleEndian32(&b, static_cast<uint32_t>(items.size()) + 32);
        PutLittleEndian32(&b, static_cast<uint32_t>(keysAndValues.size()));
        PutLittleEndian32(&b, flags);
        b.insert(b.end(), 8, 0);
        return b;
    };
    const uint32_t hasHeader = withHeader ? 1u << 31 : 0;
    Bytes tag;
    if (withHeader) tag = frame(hasHeader | 1u << 29);
    tag.insert(tag.end(), items.begin(), items.end());
    Bytes footer = frame(hasHeader);
    tag.insert(tag.end(), footer.begin(), footer.end());
    return tag;
}

// An APE tag with one item (a ReplayGain one unless told).
Bytes MakeApeTag(uint32_t version, bool withHeader, const std::string& key = "REPLAYGAIN_TRACK_GAIN",
                 const std::string& value = "-6.20 dB") {
    return MakeApeTagOfItems(version, withHeader, {{key, value}});
}

// `tag` with the 32-bit field at `at` of its footer (its last 32 bytes) or header (its first) set to `value`.
Bytes WithApeField(Bytes tag, bool inFooter, size_t at, uint32_t value) {
    const size_t start = inFooter ? tag.size() - 32 : 0;
    for (size_t i = 0; i < 4; ++i) tag[start + at + i] = static_cast<uint8_t>(value >> (8 * i));
    return tag;
}

constexpr size_t kApeVersionField = 8;
constexpr size_t kApeSizeField = 12;
constexpr size_t kApeCountField = 16;
constexpr size_t kApeFlagsField = 20;

// The audio the trailing data follows: reads of 8192 bytes start at frame boundaries; with frames of 417 and
// 418 bytes each read ends about 250 bytes after its last whole frame, so more than about 120 bytes before
// the 128-byte ID3v1 tag are cut by a read that does not reach the end of the file.
const char kTrailingAudio[] = "cbr128_noinfo.mp3";

struct TrailingCase {
    const char* label;
    Bytes between;  // after the audio, before the ID3v1 tag
    bool id3v1;
    Bytes copied;  // what must follow the output's frames
};

// Each case converts with every frame before the trailing data, followed by exactly `copied`; ffmpeg reads
// the output without complaint whenever it reads the input so.
void ExpectTrailingDataHandled(const std::vector<TrailingCase>& cases) {
    const Bytes audio = Fixture(kTrailingAudio);
    const size_t kept = WalkFrames(audio, 0).size();
    ASSERT_EQ(audio.size(), WalkFrames(audio, 0).back().offset + WalkFrames(audio, 0).back().bytes);
    for (const TrailingCase& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        WriteFile(dir.File("in.mp3"), Concat({audio, c.between, c.id3v1 ? MakeId3v1Tag() : Bytes()}));
        RunResult r = RunProgram({KVENCODE_PATH, "-if", dir.File("in.mp3"), "-of", dir.File("out.mp3")});
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_TRUE(EndsWith(r.out, kOk)) << r.out;
        const Bytes converted = ReadFile(dir.File("out.mp3"));
        std::vector<FrameSpan> outFrames = WalkFrames(converted, 0);
        EXPECT_EQ(outFrames.size(), kept - 3) << "all frames but the three the multiplexer holds";
        ASSERT_FALSE(outFrames.empty());
        const size_t framesEnd = outFrames.back().offset + outFrames.back().bytes;
        EXPECT_EQ(Bytes(converted.begin() + static_cast<long>(framesEnd), converted.end()), c.copied)
            << "the tags, byte for byte, and nothing else after the frames";
        // A tag copied in part is taken for broken frames by decoders.
        std::vector<uint8_t> samples;
        std::string inputMessages;
        std::string outputMessages;
        ASSERT_TRUE(FfmpegDecodeS16(dir.File("in.mp3"), "error", &samples, &inputMessages)) << inputMessages;
        ASSERT_TRUE(FfmpegDecodeS16(dir.File("out.mp3"), "error", &samples, &outputMessages)) << outputMessages;
        if (inputMessages.empty()) {
            EXPECT_EQ(outputMessages, "") << "ffmpeg reads the input without complaint";
        }
    }
}

TEST(OutputSafety, EveryFrameBeforeTrailingDataIsConvertedAndTagsAreCopied) {
    const Bytes id3v1 = MakeId3v1Tag();
    const Bytes apeV2 = MakeApeTag(2000, true);
    const Bytes apeV2NoHeader = MakeApeTag(2000, false);
    const Bytes apeV1 = MakeApeTag(1000, false);
    // A footer alone (no header) whose size claims all the audio: no items fill that, so it is no tag.
    Bytes strayFooter(apeV2.end() - 32, apeV2.end());
    const size_t claimed = Fixture(kTrailingAudio).size() + 32;
    for (int i = 0; i < 4; ++i) strayFooter[12 + i] = static_cast<uint8_t>(claimed >> (8 * i));
    strayFooter[23] = 0;

    const std::vector<TrailingCase> cases = {
        {"nothing", {}, true, id3v1},
        {"100 zero bytes", Bytes(100, 0), true, id3v1},
        {"200 zero bytes", Bytes(200, 0), true, id3v1},
        {"1000 zero bytes", Bytes(1000, 0), true, id3v1},
        {"APEv2 tag", apeV2, true, Concat({apeV2, id3v1})},
        {"APEv2 tag without header", apeV2NoHeader, true, Concat({apeV2NoHeader, id3v1})},
        {"APEv1 tag", apeV1, true, Concat({apeV1, id3v1})},
        {"APEv2 tag, no ID3v1 tag", apeV2, false, apeV2},
        {"APEv2 footer that is no tag", strayFooter, true, id3v1},
    };
    ExpectTrailingDataHandled(cases);
}

// (Apart from the table above only so that the two run side by side: each case runs three programs.)
TEST(OutputSafety, ApeTagsAfterTheAudioAreCopiedWholeOrLeftOutWhole) {
    const Bytes id3v1 = MakeId3v1Tag();
    const Bytes apeV2 = MakeApeTag(2000, true);
    const Bytes apeV1 = MakeApeTag(1000, false);
    ASSERT_EQ(apeV2[apeV2.size() - 32 + kApeFlagsField + 3], 0x80) << "the footer announces a header";
    const Bytes headerNotAnnounced = WithApeField(apeV2, true, kApeFlagsField, 0);
    const Bytes apeV1Footer = WithApeField(apeV2, true, kApeVersionField, 1000);
    const Bytes twoTags = Concat({apeV2, MakeApeTag(2000, true, "REPLAYGAIN_ALBUM_GAIN", "-5.10 dB")});
    const Bytes secondWithoutHeader = Concat({apeV2, MakeApeTag(2000, false, "REPLAYGAIN_ALBUM_GAIN", "-5.10 dB")});
    // The value's byte 96 from its end is 128 from the tag's end (the footer is 32 bytes).
    std::string longValue(120, 'x');
    longValue.replace(longValue.size() - 96, 3, "TAG");
    const Bytes endsLikeId3v1 = MakeApeTag(2000, true, "COMMENT", longValue);
    const Bytes cutTag(apeV2.begin(), apeV2.end() - 10);
    const uint32_t tagSize = static_cast<uint32_t>(apeV2.size()) - 32;  // items and footer
    const Bytes claimsMore = Concat({Bytes(100, 0), WithApeField(apeV2, true, kApeSizeField, tagSize + 100)});
    const Bytes v1ClaimsMore = Concat({Bytes(100, 0), WithApeField(apeV1, true, kApeSizeField, tagSize + 100)});
    const Bytes claimsLess = WithApeField(apeV2, true, kApeSizeField, tagSize - 8);
    const Bytes claimsAll =
        WithApeField(WithApeField(apeV2, true, kApeSizeField, 0xFFFFFFFFu), false, kApeSizeField, 0xFFFFFFFFu);
    const Bytes claimsNothing = WithApeField(WithApeField(apeV2, true, kApeSizeField, 8), false, kApeSizeField, 8);
    const Bytes headerDisagrees = WithApeField(apeV2, false, kApeSizeField, tagSize + 100);
    // Header and footer both without flags: the header is known by repeating the footer's version, size and
    // item count. Two headerless tags of one size in a row look the same where they meet, but the first one's
    // items stand before its footer.
    const Bytes noFlags = WithApeField(WithApeField(apeV2, true, kApeFlagsField, 0), false, kApeFlagsField, 0);
    const Bytes headerlessNoFlags = WithApeField(MakeApeTag(2000, false), true, kApeFlagsField, 0);
    const Bytes twoHeaderless = Concat({headerlessNoFlags, headerlessNoFlags});
    const Bytes headerlessThenNoFlags = Concat({headerlessNoFlags, noFlags});
    // A header without flags that disagrees with its footer is still the tag's own (writers update the footer
    // alone), unless it is the footer of a whole tag before: two headerless tags of different sizes in a row.
    const Bytes headerSizeDiffers = WithApeField(noFlags, false, kApeSizeField, tagSize + 100);
    const Bytes headerCountDiffers = WithApeField(noFlags, false, kApeCountField, 2);
    const Bytes v2HeaderV1Footer =
        WithApeField(WithApeField(apeV1Footer, true, kApeFlagsField, 0), false, kApeFlagsField, 0);
    const Bytes longerHeaderless = WithApeField(MakeApeTag(2000, false, "COMMENT", longValue), true, kApeFlagsField, 0);
    const Bytes headerlessPairThenSizeDiffers = Concat({headerlessNoFlags, longerHeaderless, headerSizeDiffers});
    // Where two headerless tags meet, the first one's footer is measured by its own item count, not the second
    // one's: here the two are of one size, so only the count tells the first one's items from junk.
    const Bytes twoItemsHeaderless =
        MakeApeTagOfItems(2000, false, {{"REPLAYGAIN_TRACK_GAIN", "-6.20 dB"}, {"REPLAYGAIN_TRACK_PEAK", "0.988553"}});
    const Bytes oneItemOfTheSize =
        MakeApeTag(2000, false, "COMMENT", std::string(twoItemsHeaderless.size() - 32 - 16, 'x'));
    ASSERT_EQ(oneItemOfTheSize.size(), twoItemsHeaderless.size());
    const Bytes twoItemsThenOneItem = Concat({twoItemsHeaderless, oneItemOfTheSize});
    // A footer counting two items where one fills its area: no whole tag ends there, so those bytes are the
    // flagless header of the tag after them, and the item before them is junk.
    const Bytes miscounted = WithApeField(headerlessNoFlags, true, kApeCountField, 2);
    const Bytes miscountedThenHeaderless = Concat({miscounted, headerlessNoFlags});
    const Bytes footerAsHeader = Concat({Bytes(miscounted.end() - 32, miscounted.end()), headerlessNoFlags});
    // A flagless header that disagrees with its footer and sets a reserved byte (the first of the eight) is no
    // header: like the junk before it, it is left out, and the tag is copied from its items on.
    Bytes reservedSet = headerCountDiffers;
    reservedSet[24] = 1;
    const Bytes junkThenReservedSet = Concat({Bytes(100, 0), reservedSet});
    const Bytes fromItemsOn(reservedSet.begin() + 32, reservedSet.end());

    const std::vector<TrailingCase> cases = {
        {"APEv2 tag whose footer lacks the has-header flag", headerNotAnnounced, true,
         Concat({headerNotAnnounced, id3v1})},
        {"APEv2 header with an APEv1 footer", apeV1Footer, true, Concat({apeV1Footer, id3v1})},
        {"two APE tags in a row", twoTags, true, Concat({twoTags, id3v1})},
        {"two APE tags in a row, the second without header", secondWithoutHeader, true,
         Concat({secondWithoutHeader, id3v1})},
        {"two APE tags in a row, no ID3v1 tag", twoTags, false, twoTags},
        {"APEv2 tag at the end whose last 128 bytes begin with TAG", endsLikeId3v1, false, endsLikeId3v1},
        {"APEv2 tag cut in its footer", cutTag, true, id3v1},
        {"APEv2 tag cut in its footer, at the end", cutTag, false, {}},
        {"APEv2 footer claiming 100 bytes more", claimsMore, true, id3v1},
        {"APEv1 footer claiming 100 bytes more", v1ClaimsMore, true, id3v1},
        {"APEv2 footer claiming 8 bytes less", claimsLess, true, id3v1},
        {"APEv2 footer claiming 4 GB", claimsAll, true, id3v1},
        {"APEv2 footer claiming 4 GB, at the end", claimsAll, false, {}},
        {"APEv2 footer claiming less than a footer", claimsNothing, true, id3v1},
        {"APEv2 header disagreeing with its footer", headerDisagrees, true, Concat({headerDisagrees, id3v1})},
        {"junk, then an APEv2 tag", Concat({Bytes(100, 0), apeV2}), true, Concat({apeV2, id3v1})},
        {"junk, then an APEv2 tag, no ID3v1 tag", Concat({Bytes(300, 0xAA), apeV2}), false, apeV2},
        {"APEv2 tag whose header and footer carry no flags", noFlags, true, Concat({noFlags, id3v1})},
        {"APEv2 tag whose header and footer carry no flags, at the end", noFlags, false, noFlags},
        {"two headerless APE tags of one size without flags", twoHeaderless, true, Concat({twoHeaderless, id3v1})},
        {"a headerless APE tag, then one of its size whose header has no flags", headerlessThenNoFlags, false,
         headerlessThenNoFlags},
        {"APEv2 tag whose flagless header gives another size than its footer", headerSizeDiffers, true,
         Concat({headerSizeDiffers, id3v1})},
        {"APEv2 tag whose flagless header gives another size than its footer, at the end", headerSizeDiffers, false,
         headerSizeDiffers},
        {"APEv2 tag whose flagless header gives another item count than its footer", headerCountDiffers, true,
         Concat({headerCountDiffers, id3v1})},
        {"APEv1 footer after a flagless APEv2 header", v2HeaderV1Footer, false, v2HeaderV1Footer},
        {"two headerless APE tags of different sizes, then one whose flagless header gives another size",
         headerlessPairThenSizeDiffers, true, Concat({headerlessPairThenSizeDiffers, id3v1})},
        {"a headerless APE tag of two items, then a headerless one of its size with one item", twoItemsThenOneItem,
         true, Concat({twoItemsThenOneItem, id3v1})},
        {"a headerless APE tag whose footer counts two items of its one, then one alike", miscountedThenHeaderless,
         false, footerAsHeader},
        {"junk, then an APEv2 tag whose flagless header gives another item count and sets its first reserved byte",
         junkThenReservedSet, true, Concat({fromItemsOn, id3v1})},
    };
    ExpectTrailingDataHandled(cases);
}

// ---- a write that fails -----------------------------------------------------------------------------

// Inputs with an Info tag frame (rewritten at the end), without and with end tags (copied at the end), and
// the same with their audio damaged in the last 3 %, which alone would still keep the output. Without end
// tags the last page of frames is the last thing written.
Bytes EndTags() { return Concat({MakeApeTag(2000, true), MakeId3v1Tag()}); }
Bytes TaggedInput() { return Concat({GoodInput(), EndTags()}); }
Bytes DamagedAtTheEndInput() { return WithRandomPayload(GoodInput(), 0.97); }
Bytes TaggedDamagedAtTheEndInput() { return Concat({DamagedAtTheEndInput(), EndTags()}); }

// Where the limit falls in the whole output (of `size` bytes, whose frames end at `framesEnd`).
struct OutputLayout {
    std::vector<FrameSpan> frames;
    int64_t framesEnd = 0;
    int64_t size = 0;
};

// Converts `input` without a limit and finds where the parts of its output lie. Under a limit of exactly
// the output's size the same bytes come out: the limit alone makes nothing fail.
void LayOutWholeOutput(const Bytes& input, OutputLayout* layout) {
    TempDir dir;
    WriteFile(dir.File("in.mp3"), input);
    const std::vector<std::string> args = {KVENCODE_PATH, "-if", dir.File("in.mp3"), "-of", dir.File("out.mp3")};
    RunResult r = RunProgram(args);
    ASSERT_EQ(r.exitStatus, 0) << r.out;
    ASSERT_TRUE(EndsWith(r.out, kOk)) << r.out;
    const Bytes converted = ReadFile(dir.File("out.mp3"));
    layout->frames = WalkFrames(converted, 0);
    ASSERT_GT(layout->frames.size(), 20u);
    layout->framesEnd = static_cast<int64_t>(layout->frames.back().offset + layout->frames.back().bytes);
    layout->size = static_cast<int64_t>(converted.size());
    const FrameSpan lastInputFrame = WalkFrames(input, 0).back();
    EXPECT_EQ(Bytes(converted.begin() + layout->framesEnd, converted.end()),
              Bytes(input.begin() + static_cast<long>(lastInputFrame.offset + lastInputFrame.bytes), input.end()))
        << "the end tags follow the frames";

    r = RunProgramWithFileSizeLimit(args, layout->size);
    ASSERT_EQ(r.exitStatus, 0) << r.out;
    EXPECT_TRUE(EndsWith(r.out, kOk)) << r.out;
    EXPECT_EQ(ReadFile(dir.File("out.mp3")), converted);
}

struct WriteFailureCase {
    const char* label;
    Bytes (*input)();
    int64_t (*limit)(const OutputLayout&);
};

TEST(OutputSafety, AWriteThatFailsAnywhereFailsTheConversion) {
    // The limit applies to every file kvencode writes, its standard output and error too; those stay below
    // 1 KB, so every limit here is above that.
    const WriteFailureCase cases[] = {
        {"inside the first frames", TaggedInput,
         [](const OutputLayout& o) { return static_cast<int64_t>(o.frames[3].offset) + 100; }},
        {"the middle", TaggedInput, [](const OutputLayout& o) { return o.size / 2; }},
        {"the page before the last", GoodInput, [](const OutputLayout& o) { return o.framesEnd - 4096 - 585; }},
        // Still buffered when the last frame is written: only the flush before the tag frame's rewrite
        // writes it.
        {"the last page", GoodInput, [](const OutputLayout& o) { return o.framesEnd - 585; }},
        {"the last byte", GoodInput, [](const OutputLayout& o) { return o.framesEnd - 1; }},
        {"the last page, end tags after it", TaggedInput, [](const OutputLayout& o) { return o.framesEnd - 585; }},
        {"inside the APEv2 tag", TaggedInput, [](const OutputLayout& o) { return o.framesEnd + 20; }},
        {"the last byte of the ID3v1 tag", TaggedInput, [](const OutputLayout& o) { return o.size - 1; }},
        // A failure of the input past 95 % keeps the output; a failed write still never does.
        {"damaged at 97 %, the last page", DamagedAtTheEndInput,
         [](const OutputLayout& o) { return o.framesEnd - 585; }},
        {"damaged at 97 %, inside the ID3v1 tag", TaggedDamagedAtTheEndInput,
         [](const OutputLayout& o) { return o.size - 100; }},
    };
    std::map<Bytes (*)(), OutputLayout> layouts;
    for (const WriteFailureCase& c : cases) {
        SCOPED_TRACE(c.label);
        const Bytes input = c.input();
        if (layouts.count(c.input) == 0) {
            ASSERT_NO_FATAL_FAILURE(LayOutWholeOutput(input, &layouts[c.input]));
        }
        const OutputLayout& layout = layouts[c.input];

        TempDir dir;
        WriteFile(dir.File("in.mp3"), input);
        MakeExisting(dir, Existing::Regular);
        const std::map<std::string, std::string> before = DescribeFolder(dir.Path());
        const int64_t limit = c.limit(layout);
        ASSERT_GT(limit, 1024);
        ASSERT_LT(limit, layout.size);
        RunResult r =
            RunProgramWithFileSizeLimit({KVENCODE_PATH, "-if", dir.File("in.mp3"), "-of", dir.File("out.mp3")}, limit);
        EXPECT_EQ(r.exitStatus, 1) << "limit " << limit << " of " << layout.size;
        EXPECT_TRUE(EndsWith(r.out, ErrorBlock(kFileError))) << r.out;
        EXPECT_EQ(r.out.find("OK!"), std::string::npos) << r.out;
        EXPECT_EQ(DescribeFolder(dir.Path()), before) << "the old output as it was, no temporary file";
    }
}

// A file-size limit set in a shell (ulimit -f) leaves SIGXFSZ at its default action, which would end the
// program with its temporary file behind it and no word said. The program ignores the signal itself: the
// write past the limit fails as on a full disk, and the conversion ends with the file error.
TEST(OutputSafety, AFileSizeLimitFromAShellFailsTheConversionWithoutEndingTheProgram) {
    const Bytes input = GoodInput();
    for (const bool throughShell : {false, true}) {
        SCOPED_TRACE(throughShell ? "ulimit -f in /bin/sh" : "SIGXFSZ at its default action");
        TempDir dir;
        WriteFile(dir.File("in.mp3"), input);
        MakeExisting(dir, Existing::Regular);
        const std::map<std::string, std::string> before = DescribeFolder(dir.Path());
        // 40 blocks of 512 bytes (dash's unit) or 20480 bytes: the output needs about four times that.
        const std::vector<std::string> args = {KVENCODE_PATH, "-if", dir.File("in.mp3"), "-of", dir.File("out.mp3")};
        RunResult r = throughShell ? RunProgram({"/bin/sh", "-c", "ulimit -f 40 && exec \"$0\" \"$@\"", args[0],
                                                 args[1], args[2], args[3], args[4]})
                                   : RunProgramWithFileSizeLimit(args, 20480, FileSizeSignal::Default);
        EXPECT_EQ(r.exitStatus, 1) << "not ended by the signal";
        EXPECT_TRUE(EndsWith(r.out, ErrorBlock(kFileError))) << r.out << r.err;
        EXPECT_EQ(DescribeFolder(dir.Path()), before) << "the old output as it was, no temporary file";
    }
}

}  // namespace
