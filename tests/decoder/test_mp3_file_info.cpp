// Stream information probe: frame statistics, constant/variable decision, Xing and VBRI headers,
// byte offsets, and defined results for damaged headers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>

#include "decoder/mp3_file_info.h"
#include "decoder/mp3_file_info_internal.h"
#include "support_probe_streams.h"
#include "tests/support/files.h"

using namespace kvtest;
using namespace probe_test;

namespace {

constexpr int kProbeBytes = 8192;

using InfoPtr = std::unique_ptr<Mp3FileInfo, Mp3FileInfoDeleter>;

InfoPtr MakeInfo() {
    Mp3FileInfo* raw = nullptr;
    EXPECT_EQ(Mp3FileInfoCreate(&raw), OSC_OK);
    return InfoPtr(raw);
}

Mp3FileInfoImpl& Impl(const InfoPtr& p) { return *static_cast<Mp3FileInfoImpl*>(p.get()); }

std::vector<uint8_t> Cut(std::vector<uint8_t> v, size_t n) {
    v.resize(n, 0);
    return v;
}

// Milliseconds per frame computed here in double precision.
double FrameMsOf(int rate) { return (rate > 24000 ? 1152.0 : 576.0) / rate * 1000.0; }

}  // namespace

TEST(FieldStats, TracksFirstMinMaxSumAndConstancy) {
    struct Case {
        std::vector<int32_t> values;
        int32_t sum, first, min, max;
        bool constant;
    };
    const Case cases[] = {
        {{5}, 5, 5, 5, 5, true},
        {{2, 2, 2}, 6, 2, 2, 2, true},
        {{3, 1, 3, 7}, 14, 3, 1, 7, false},
        {{0, 1, 0, 1}, 2, 0, 0, 1, false},
    };
    for (const Case& c : cases) {
        FieldStats s;
        for (int32_t v : c.values) s.Add(v);
        EXPECT_EQ(s.count, static_cast<int32_t>(c.values.size()));
        EXPECT_EQ(s.sum, c.sum);
        EXPECT_EQ(s.first, c.first);
        EXPECT_EQ(s.min, c.min);
        EXPECT_EQ(s.max, c.max);
        EXPECT_EQ(s.constant, c.constant);
    }
}

TEST(PeriodDetector, FindsSmallestPeriodUpToFour) {
    struct Case {
        std::vector<int32_t> values;
        int32_t period, firstSum;
    };
    const Case cases[] = {
        {{7, 7, 7, 7, 7, 7}, 1, 7},
        {{1, 2, 1, 2, 1, 2, 1}, 2, 3},
        {{1, 2, 3, 1, 2, 3, 1, 2}, 3, 6},
        {{4, 3, 2, 1, 4, 3, 2, 1, 4}, 4, 10},
        {{1, 2, 3, 4, 5, 1, 2, 3, 4, 5}, 0, 0},
        {{1, 2, -5, 1, -1, 2}, 2, 3},  // negatives are ignored
        {{1, 1, 1, 2}, 4, 5},          // a period only needs to hold for what was seen
    };
    for (const Case& c : cases) {
        PeriodDetector d;
        for (int32_t v : c.values) d.Add(v);
        EXPECT_EQ(d.SmallestPeriod(), c.period);
        if (!c.values.empty()) {
            EXPECT_EQ(d.SumOfFirstPeriod(), c.firstSum);
        }
    }
}

namespace {

// A 128 kbit/s 44.1 kHz stream whose first frame carries the given VBRI header.
std::vector<uint8_t> VbriStream(const VbriSpec& v, int rate = 44100) {
    FrameSpec f;
    f.rate = rate;
    std::vector<uint8_t> s = CbrStream(f, 9000);
    WriteVbri(s, v);
    return Cut(s, kProbeBytes);
}

}  // namespace

// An independent reading of the lame fixture's Xing frame.
struct FixtureXing {
    uint32_t frames = 0, bytes = 0;
    uint8_t toc[100] = {};
};

FixtureXing ReadFixtureXing(const std::vector<uint8_t>& file) {
    FixtureXing x;
    EXPECT_EQ(std::memcmp(&file[36], "Xing", 4), 0);
    const uint32_t flags = (file[40] << 24) | (file[41] << 16) | (file[42] << 8) | file[43];
    EXPECT_EQ(flags & 7u, 7u);
    x.frames = (file[44] << 24) | (file[45] << 16) | (file[46] << 8) | file[47];
    x.bytes = (uint32_t(file[48]) << 24) | (file[49] << 16) | (file[50] << 8) | file[51];
    std::memcpy(x.toc, &file[52], 100);
    return x;
}

// One row per stream kind: what the probe reports for the first 8192 bytes.
struct ProbeCase {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    uint32_t streamSize;
    bool ok;
    int32_t bitrate, channels, sampleRate, isVbr, hasVbrHeader, isSeekable;
    int32_t firstBitOffset;
    uint32_t formatFlags;
    uint16_t blockSize, framesPerBlock;
    int32_t bitrateTolerance;
    uint32_t flagsUnchecked = 0;   // format flags this row does not pin down
    bool layoutUnchecked = false;  // block size and frames per block not pinned down
    bool hasOffsetAt50 = false;
    uint32_t offsetAt50 = 0;  // ByteOffsetForPercent(50)
};

std::vector<ProbeCase> ProbeCases() {
    std::vector<ProbeCase> cases;
    FrameSpec cbr;
    cases.push_back({"cbr128_44k", [cbr] { return Cut(CbrStream(cbr, 9000), kProbeBytes); }, 1000000, true, 128000, 2,
                     44100, 0, 0, 1, 0, kMp3FlagCrcOff, 1, 1, 0});
    FrameSpec k48;
    k48.rate = 48000;
    cases.push_back({"cbr128_48k", [k48] { return Cut(CbrStream(k48, 9000), kProbeBytes); }, 1000000, true, 128000, 2,
                     48000, 0, 0, 1, 0, kMp3FlagPaddingOff | kMp3FlagCrcOff, 384, 1, 0});
    FrameSpec crc = cbr;
    crc.crc = true;
    crc.rate = 48000;
    crc.kbps = 160;
    cases.push_back({"cbr160_48k_crc", [crc] { return Cut(CbrStream(crc, 9000), kProbeBytes); }, 1000000, true, 160000,
                     2, 48000, 0, 0, 1, 0, kMp3FlagPaddingOff | kMp3FlagCrcOn, 480, 1, 0});
    cases.push_back({"alternating_128_160",
                     [cbr] {
                         return Cut(CyclingStream(cbr, {128, 160}, 9000), kProbeBytes);
                     },
                     1000000, true, 144000, 2, 44100, 0, 0, 1, 0, kMp3FlagPaddingOff | kMp3FlagCrcOff, 417 + 522, 2,
                     0});
    // 128..256 repeat only every five frames. 13 frames lie whole in 8192 bytes: two cycles and
    // 128, 160, 192, so the mean is 2400000 / 13.
    cases.push_back({"rising_128_to_256",
                     [cbr] {
                         return Cut(CyclingStream(cbr, {128, 160, 192, 224, 256}, 9000), kProbeBytes);
                     },
                     1000000, true, 2400000 / 13, 2, 44100, 1, 0, 0, 0,
                     kMp3FlagPaddingOff | kMp3FlagCrcOff | kMp3FlagVariable, 1, 1, 0});
    FrameSpec mono = cbr;
    mono.mode = 3;
    mono.kbps = 64;
    mono.version = 2;
    mono.rate = 24000;
    cases.push_back({"mpeg2_mono_24k", [mono] { return Cut(CbrStream(mono, 9000), kProbeBytes); }, 1000000, true, 64000,
                     1, 24000, 0, 0, 1, 0, kMp3FlagPaddingOff | kMp3FlagCrcOff, 192, 1, 0});
    // The first frame at bit 3 * 8 + 5: counted in bits, not bytes.
    cases.push_back({"junk_29_bits", [cbr] { return Cut(ShiftRightBits(CbrStream(cbr, 9000), 3, 5), kProbeBytes); },
                     1000000, true, 128000, 2, 44100, 0, 0, 1, 29, kMp3FlagCrcOff, 1, 1, 0});
    // A Xing frame behind the same junk: no VBR header is looked for at a bit offset, and Probe finds
    // nothing at the byte it rounds down to.
    cases.push_back({"junk_then_xing",
                     [cbr] {
                         std::vector<uint8_t> s = CbrStream(cbr, 9000);
                         XingSpec x;
                         x.frames = 100;
                         x.bytes = 20000;
                         WriteXing(s, x);
                         return Cut(ShiftRightBits(s, 3, 5), kProbeBytes);
                     },
                     1000000, true, 128000, 2, 44100, 0, 0, 1, 29, kMp3FlagCrcOff, 1, 1, 0});
    cases.push_back({"length_6000_refused", [cbr] { return Cut(CbrStream(cbr, 9000), 6000); }, 1000000, false, 0, 0, 0,
                     0, 0, 0, -1, 0, 0, 0, 0});
    cases.push_back({"no_frames", [] { return std::vector<uint8_t>(kProbeBytes, 0x55); }, 1000000, false, 0, 0, 0, 0, 0,
                     0, -1, 0, 0, 0, 0});
    // A Xing header without its table: variable but not seekable; bitrate from bytes and frames.
    cases.push_back({"xing_without_table",
                     [cbr] {
                         std::vector<uint8_t> s = CbrStream(cbr, 9000);
                         XingSpec x;
                         x.flags = 0x3;
                         x.frames = 200;
                         x.bytes = 83600;
                         WriteXing(s, x);
                         return Cut(s, kProbeBytes);
                     },
                     1000000, true, static_cast<int32_t>(83600 * 8 / (200 * FrameMsOf(44100) * 0.001)), 2, 44100, 1, 1,
                     0, 0, kMp3FlagCrcOff | kMp3FlagVariable, 1, 1, 1});
    // lame -V 2 with its Xing frame: bitrate from the header's bytes and frames, 50 % through the table.
    {
        const std::vector<uint8_t> file = ReadFile(FixturePath("vbr_v2.mp3"));
        const FixtureXing x = ReadFixtureXing(file);
        ProbeCase c{"lame_v2_xing",
                    [file] { return Cut(file, kProbeBytes); },
                    static_cast<uint32_t>(file.size()),
                    true,
                    static_cast<int32_t>(x.bytes * 8.0 / (x.frames * FrameMsOf(44100) * 0.001)),
                    2,
                    44100,
                    1,
                    1,
                    1,
                    0,
                    kMp3FlagVariable,
                    1,
                    1,
                    1};
        c.flagsUnchecked = ~kMp3FlagVariable;
        c.layoutUnchecked = true;
        c.hasOffsetAt50 = true;
        c.offsetAt50 = static_cast<uint32_t>(x.toc[50] * double(x.bytes) / 256.0);
        cases.push_back(c);
    }
    // A hand-built VBRI header: 40 frames of 48 kHz (24 ms each) in 16000 bytes, a table of 4 entries.
    {
        VbriSpec v;
        v.bytes = 16000;
        v.frames = 40;
        v.scale = 10;
        v.entrySize = 1;
        v.framesPerEntry = 10;
        v.entries = {100, 250, 150, 100};  // 0, 1000, 3500, 5000, 6000
        ProbeCase c{"hand_built_vbri",
                    [v] { return VbriStream(v, 48000); },
                    1000000,
                    true,
                    static_cast<int32_t>(16000 * 8 / 0.96),
                    2,
                    48000,
                    1,
                    1,
                    1,
                    0,
                    kMp3FlagVariable | kMp3FlagPaddingOff | kMp3FlagCrcOff,
                    384,
                    1,
                    0};
        c.hasOffsetAt50 = true;
        c.offsetAt50 = 3500;  // 480 ms: frame 20, the third entry
        cases.push_back(c);
    }
    return cases;
}

TEST(Mp3FileInfoProbe, ReportsStreamPropertiesTable) {
    for (const ProbeCase& c : ProbeCases()) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = c.make();
        InfoPtr info = MakeInfo();
        ASSERT_EQ(info->Probe(bytes.data(), static_cast<uint32_t>(bytes.size()), c.streamSize), c.ok);
        const Mp3FileInfoRecord& r = *info->GetInfo();
        EXPECT_NEAR(r.bitrate, c.bitrate, c.bitrateTolerance);
        EXPECT_EQ(r.channels, c.channels);
        EXPECT_EQ(r.sampleRate, c.sampleRate);
        EXPECT_EQ(r.isVbr, c.isVbr);
        EXPECT_EQ(r.hasVbrHeader, c.hasVbrHeader);
        EXPECT_EQ(r.isSeekable, c.isSeekable);
        EXPECT_EQ(Impl(info).firstFrameBitOffset, c.firstBitOffset);
        if (!c.ok) {
            EXPECT_EQ(r.durationMs, 0);
            EXPECT_EQ(info->ByteOffsetForTime(1000), 0u);
            EXPECT_EQ(info->ByteOffsetForPercent(50.0f), 0u);
            continue;
        }
        if (!r.hasVbrHeader) {
            EXPECT_EQ(r.durationMs, static_cast<int32_t>(std::trunc(c.streamSize / (c.bitrate * 0.125) * 1000.0)));
        }

        Mp3WaveFormat f{};
        uint32_t average = 0;
        EXPECT_EQ(Mp3AnalyzeStream(bytes.data(), static_cast<int32_t>(bytes.size()), &f, false, &average),
                  c.firstBitOffset);
        EXPECT_EQ(f.formatTag, 0x0055);
        EXPECT_EQ(f.channels, c.channels);
        EXPECT_EQ(f.samplesPerSec, static_cast<uint32_t>(c.sampleRate));
        EXPECT_EQ(f.formatFlags & ~c.flagsUnchecked, c.formatFlags);
        if (!c.layoutUnchecked) {
            EXPECT_EQ(f.blockSize, c.blockSize);
            EXPECT_EQ(f.framesPerBlock, c.framesPerBlock);
        }
        if (c.hasOffsetAt50) {
            EXPECT_EQ(info->ByteOffsetForPercent(50.0f), c.offsetAt50);
        }
        EXPECT_EQ(f.avgBytesPerSec, average / 8);
        EXPECT_EQ(f.blockAlign, 1);
        EXPECT_EQ(f.extraSize, 12);
        EXPECT_EQ(f.mpegId, 1);
    }
}

TEST(Mp3FileInfoProbe, FixBlockSizeUsesBytesPerFrame) {
    FrameSpec cbr;
    const std::vector<uint8_t> s = Cut(CbrStream(cbr, 9000), kProbeBytes);
    Mp3WaveFormat f{};
    uint32_t average = 0;
    ASSERT_EQ(Mp3AnalyzeStream(s.data(), kProbeBytes, &f, true, &average), 0);
    EXPECT_EQ(f.blockSize, 417);  // trunc(128000 / 44100 * 144)
    EXPECT_EQ(f.framesPerBlock, 1);
}

TEST(Mp3FileInfoProbe, ConstantBitrateOffsets) {
    FrameSpec cbr;
    const std::vector<uint8_t> s = Cut(CbrStream(cbr, 9000), kProbeBytes);
    InfoPtr info = MakeInfo();
    ASSERT_TRUE(info->Probe(s.data(), kProbeBytes, 1600000));
    EXPECT_EQ(info->GetInfo()->durationMs, 100000);
    // bitrate / 8 bytes per second.
    EXPECT_EQ(info->ByteOffsetForTime(1000), 16000u);
    EXPECT_EQ(info->ByteOffsetForTime(99999999), 1600000u);
    EXPECT_EQ(info->ByteOffsetForPercent(50.0f), 800000u);
    EXPECT_EQ(info->ByteOffsetForPercent(250.0f), 1600000u);
    EXPECT_EQ(info->ByteOffsetForPercent(-3.0f), 0u);
    EXPECT_EQ(info->ByteOffsetForPercent(std::numeric_limits<float>::quiet_NaN()), 0u);

    // 48 kHz: whole 384-byte frames of 24 ms each.
    FrameSpec k48;
    k48.rate = 48000;
    const std::vector<uint8_t> s48 = Cut(CbrStream(k48, 9000), kProbeBytes);
    ASSERT_TRUE(info->Probe(s48.data(), kProbeBytes, 1600000));
    EXPECT_EQ(info->ByteOffsetForTime(240), 3840u);
    EXPECT_EQ(info->ByteOffsetForTime(250), 3840u);
}

TEST(Mp3FileInfoProbe, LameVbrFileWithXingFrame) {
    const std::vector<uint8_t> file = ReadFile(FixturePath("vbr_v2.mp3"));
    ASSERT_GE(file.size(), size_t(kProbeBytes));
    const FixtureXing x = ReadFixtureXing(file);
    InfoPtr info = MakeInfo();
    ASSERT_TRUE(info->Probe(file.data(), kProbeBytes, static_cast<uint32_t>(file.size())));
    const Mp3FileInfoRecord& r = *info->GetInfo();
    const double durationMs = x.frames * FrameMsOf(44100);
    EXPECT_NEAR(r.bitrate, x.bytes * 8.0 / (durationMs * 0.001), 1.0);
    EXPECT_GT(r.bitrate, 128000);
    EXPECT_EQ(r.durationMs, static_cast<int32_t>(durationMs));
    EXPECT_EQ(r.isVbr, 1);
    EXPECT_EQ(r.hasVbrHeader, 1);
    EXPECT_EQ(r.isSeekable, 1);
    EXPECT_EQ(r.channels, 2);
    EXPECT_EQ(r.sampleRate, 44100);
    EXPECT_EQ(Impl(info).streamBytes, x.bytes);
    // 50 % goes through the table of contents.
    EXPECT_EQ(info->ByteOffsetForPercent(50.0f), static_cast<uint32_t>(x.toc[50] * double(x.bytes) / 256.0));
    EXPECT_EQ(info->ByteOffsetForPercent(50.5f),
              static_cast<uint32_t>((x.toc[50] + 0.5 * (x.toc[51] - x.toc[50])) * double(x.bytes) / 256.0));
    EXPECT_EQ(info->ByteOffsetForPercent(99.5f),
              static_cast<uint32_t>((x.toc[99] + 0.5 * (256 - x.toc[99])) * double(x.bytes) / 256.0));
    EXPECT_EQ(info->ByteOffsetForPercent(100.0f), x.bytes);
    // Time goes through the same table: half the duration is 50 %.
    const uint32_t half = static_cast<uint32_t>(r.durationMs) / 2;
    const double pc = static_cast<double>(half) / r.durationMs * 100.0;
    const int i = static_cast<int>(pc);
    EXPECT_NEAR(info->ByteOffsetForTime(half), (x.toc[i] + (pc - i) * (x.toc[i + 1] - x.toc[i])) * x.bytes / 256.0,
                1.0);

    Mp3WaveFormat f{};
    uint32_t average = 0;
    EXPECT_EQ(Mp3AnalyzeStream(file.data(), kProbeBytes, &f, false, &average), 0);
    EXPECT_TRUE(f.formatFlags & kMp3FlagVariable);
    EXPECT_NEAR(average, x.bytes * 8.0 / (durationMs * 0.001), 1.0);
    uint32_t frames = 0, bytes = 0;
    EXPECT_TRUE(Mp3PeekXingCounts(file.data(), kProbeBytes, f, &frames, &bytes));
    EXPECT_EQ(frames, x.frames);
    EXPECT_EQ(bytes, x.bytes);
    EXPECT_FALSE(Mp3PeekVbriCounts(file.data(), kProbeBytes, &frames, &bytes));
}

namespace {

// A frame of the given bitrate carrying the Xing layout, its tag word replaced by `word` ("Info", "Xing").
std::vector<uint8_t> TagFrame(int kbps, const char* word) {
    FrameSpec f;
    f.kbps = kbps;
    std::vector<uint8_t> frame = Frame(f);
    XingSpec x;
    x.frames = 100;
    x.bytes = 41700;
    WriteXing(frame, x);
    std::memcpy(&frame[36], word, 4);
    return frame;
}

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// An "Info" tag frame first codes no audio: its bitrate, often the smallest whose frame holds the tag, takes
// no part in the constant/variable decision, and it is no variable-bitrate tag. The frames after it decide;
// where there are none, it does.
TEST(Mp3FileInfoProbe, AnInfoFrameFirstTakesNoPartInTheDecision) {
    FrameSpec cbr;
    FrameSpec k320;
    k320.kbps = 320;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t bitrate, isVbr;
    };
    const Case cases[] = {
        {"Info at 64 kbit/s, then 128 kbit/s", Cut(Join(TagFrame(64, "Info"), CbrStream(cbr, 9000)), kProbeBytes),
         128000, 0},
        {"Info at 128 kbit/s, then 128 kbit/s", Cut(Join(TagFrame(128, "Info"), CbrStream(cbr, 9000)), kProbeBytes),
         128000, 0},
        // Junk after the tag frame: the one audio frame its successor confirms decides; with none, the tag
        // frame does.
        {"Info at 64 kbit/s, two 320 kbit/s frames, zeros",
         Cut(Join(TagFrame(64, "Info"), Join(Frame(k320), Frame(k320))), kProbeBytes), 320000, 0},
        {"Info at 64 kbit/s, one 320 kbit/s frame, zeros", Cut(Join(TagFrame(64, "Info"), Frame(k320)), kProbeBytes),
         64000, 0},
        // Not set aside: a frame without the tag word, and an Info frame after the first frame.
        {"64 kbit/s without a tag word, then 128 kbit/s",
         Cut(Join(TagFrame(64, "XXXX"), CbrStream(cbr, 9000)), kProbeBytes), -1, 1},
        {"128 kbit/s, Info at 64 kbit/s, 128 kbit/s",
         Cut(Join(Join(Frame(cbr), TagFrame(64, "Info")), CbrStream(cbr, 9000)), kProbeBytes), -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InfoPtr info = MakeInfo();
        ASSERT_TRUE(info->Probe(c.bytes.data(), kProbeBytes, 1000000));
        const Mp3FileInfoRecord& r = *info->GetInfo();
        if (c.bitrate >= 0) {
            EXPECT_EQ(r.bitrate, c.bitrate);
        }
        EXPECT_EQ(r.isVbr, c.isVbr);
        EXPECT_EQ(r.hasVbrHeader, 0);
        EXPECT_EQ(r.channels, 2);
        EXPECT_EQ(r.sampleRate, 44100);
        EXPECT_EQ(Impl(info).firstFrameBitOffset, 0);
    }
    // A tag frame with nothing after it that confirms it is no frame.
    InfoPtr alone = MakeInfo();
    const std::vector<uint8_t> tagAlone = Cut(TagFrame(64, "Info"), kProbeBytes);
    EXPECT_FALSE(alone->Probe(tagAlone.data(), kProbeBytes, 1000000));
    // ffmpeg's plain output: an ID3v2.4 tag, then the Info frame at 64 kbit/s before 128 kbit/s frames.
    const std::vector<uint8_t> file = ReadFile(FixturePath("ffmpeg128_plain.mp3"));
    const size_t tag = 10 + ((file[6] << 21) | (file[7] << 14) | (file[8] << 7) | file[9]);
    ASSERT_GE(file.size(), tag + kProbeBytes);
    InfoPtr info = MakeInfo();
    ASSERT_TRUE(info->Probe(file.data() + tag, kProbeBytes, static_cast<uint32_t>(file.size())));
    EXPECT_EQ(info->GetInfo()->bitrate, 128000);
    EXPECT_EQ(info->GetInfo()->isVbr, 0);
}

TEST(Mp3FileInfoProbe, FixturesTable) {
    struct Case {
        const char* file;
        int32_t bitrate, channels, sampleRate, isVbr;
    };
    const Case cases[] = {
        {"cbr128_js.mp3", 128000, 2, 44100, 0},  // the Info frame is no Xing header
        {"cbr128_noinfo.mp3", 128000, 2, 44100, 0}, {"cbr160_stereo.mp3", 160000, 2, 44100, 0},
        {"cbr192_js.mp3", 192000, 2, 44100, 0},     {"cbr128_crc.mp3", 128000, 2, 44100, 0},
        {"refused_48k.mp3", 128000, 2, 48000, 0},   {"refused_mono.mp3", 128000, 1, 44100, 0},
        {"mpeg2_22050.mp3", -1, 2, 22050, -1},      {"mpeg25_8000.mp3", -1, 2, 8000, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> file = ReadFile(FixturePath(c.file));
        ASSERT_GE(file.size(), size_t(kProbeBytes));
        InfoPtr info = MakeInfo();
        ASSERT_TRUE(info->Probe(file.data(), kProbeBytes, static_cast<uint32_t>(file.size())));
        const Mp3FileInfoRecord& r = *info->GetInfo();
        if (c.bitrate >= 0) {
            EXPECT_EQ(r.bitrate, c.bitrate);
        }
        EXPECT_EQ(r.channels, c.channels);
        EXPECT_EQ(r.sampleRate, c.sampleRate);
        if (c.isVbr >= 0) {
            EXPECT_EQ(r.isVbr, c.isVbr);
        }
        EXPECT_EQ(r.hasVbrHeader, 0);
    }
    // The short fixture cannot fill a probe block of a power-of-two size beyond 4096 bytes.
    const std::vector<uint8_t> shortFile = ReadFile(FixturePath("refused_short.mp3"));
    InfoPtr info = MakeInfo();
    EXPECT_FALSE(info->Probe(shortFile.data(), static_cast<uint32_t>(shortFile.size()),
                             static_cast<uint32_t>(shortFile.size())));
}

TEST(Mp3FileInfoVbri, HandBuiltHeaderGivesRateDurationAndOffsets) {
    VbriSpec v;
    v.bytes = 50000;
    v.frames = 120;
    v.scale = 2;
    v.entrySize = 2;
    v.framesPerEntry = 25;
    v.entries = {5000, 6000, 7000, 6000};  // offsets 0, 10000, 22000, 36000, 48000
    const std::vector<uint8_t> s = VbriStream(v);
    InfoPtr info = MakeInfo();
    ASSERT_TRUE(info->Probe(s.data(), kProbeBytes, 999999));
    const Mp3FileInfoRecord& r = *info->GetInfo();
    const double frameMs = FrameMsOf(44100);
    const double duration = 120 * frameMs;
    EXPECT_EQ(r.hasVbrHeader, 1);
    EXPECT_EQ(r.isVbr, 1);
    EXPECT_EQ(r.isSeekable, 1);
    EXPECT_EQ(r.durationMs, static_cast<int32_t>(duration));
    EXPECT_NEAR(r.bitrate, 50000 * 8 / (duration * 0.001), 1.0);
    const Mp3FileInfoImpl& impl = Impl(info);
    EXPECT_EQ(impl.streamBytes, 50000u);
    EXPECT_EQ(impl.vbriDelay, 0x240u);
    EXPECT_EQ(impl.vbriQuality, 75u);
    ASSERT_TRUE(impl.vbriToc != nullptr);
    const uint32_t toc[5] = {0, 10000, 22000, 36000, 48000};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(impl.vbriToc[i], toc[i]);

    // Inside the table: linear between two entries. Beyond it (frames 100..120): towards the byte count.
    for (uint32_t ms : {0u, 500u, 700u, 1306u, 2000u, 2700u, 3000u, 3134u}) {
        SCOPED_TRACE(ms);
        const double f = ms / frameMs;
        const int k = std::min(4, static_cast<int>(f / 25));
        const double a = toc[k], f0 = k * 25.0;
        const double b = k + 1 > 4 ? 50000.0 : toc[k + 1];
        const double f1 = k + 1 > 4 ? 120.0 : (k + 1) * 25.0;
        EXPECT_NEAR(info->ByteOffsetForTime(ms), (b - a) / (f1 - f0) * (f - f0) + a, 1.0);
    }
    uint32_t frames = 0, bytes = 0;
    EXPECT_TRUE(Mp3PeekVbriCounts(s.data(), kProbeBytes, &frames, &bytes));
    EXPECT_EQ(frames, 120u);
    EXPECT_EQ(bytes, 50000u);
}

// Damaged VBRI headers and VBR counts: each gives a defined, bounded answer.
TEST(Mp3FileInfoVbri, DamagedHeadersGiveDefinedResults) {
    // Entry sizes the table cannot hold: the header is ignored and the frame statistics stand (their
    // average bitrate already comes from the header's counts).
    const double countRate = 50000 * 8 / (120 * FrameMsOf(44100) * 0.001);
    for (uint32_t size : {0u, 5u, 65535u}) {
        SCOPED_TRACE(size);
        VbriSpec v;
        v.bytes = 50000;
        v.frames = 120;
        v.entrySize = size;
        v.entryCountOverride = 4;
        const std::vector<uint8_t> s = VbriStream(v);
        InfoPtr info = MakeInfo();
        ASSERT_TRUE(info->Probe(s.data(), kProbeBytes, 1600000));
        EXPECT_EQ(info->GetInfo()->hasVbrHeader, 0);
        EXPECT_EQ(info->GetInfo()->isVbr, 1);
        EXPECT_EQ(info->GetInfo()->isSeekable, 0);
        EXPECT_NEAR(info->GetInfo()->bitrate, countRate, 1.0);
        EXPECT_FALSE(Impl(info).vbriFound);
        EXPECT_TRUE(Impl(info).vbriToc == nullptr);
        EXPECT_EQ(info->ByteOffsetForTime(1000), static_cast<uint32_t>(info->GetInfo()->bitrate * 0.125));
    }
    // A table longer than the bytes given is ignored as well.
    {
        VbriSpec v;
        v.bytes = 50000;
        v.frames = 120;
        v.entryCountOverride = 60000;
        const std::vector<uint8_t> s = VbriStream(v);
        InfoPtr info = MakeInfo();
        ASSERT_TRUE(info->Probe(s.data(), kProbeBytes, 1600000));
        EXPECT_EQ(info->GetInfo()->hasVbrHeader, 0);
    }
    // A table ending exactly where the frame count ends: at the last entry the span has no frames.
    // 48 kHz frames last exactly 24 ms, so the full duration lands on frame 100 exactly.
    {
        VbriSpec v;
        v.bytes = 40000;
        v.frames = 100;
        v.framesPerEntry = 25;
        v.entries = {1000, 2000, 3000, 4000};
        const std::vector<uint8_t> s = VbriStream(v, 48000);
        InfoPtr info = MakeInfo();
        ASSERT_TRUE(info->Probe(s.data(), kProbeBytes, 40000));
        EXPECT_EQ(info->GetInfo()->durationMs, 2400);
        EXPECT_EQ(info->ByteOffsetForTime(2400), 10000u);
        EXPECT_EQ(info->ByteOffsetForTime(1200), 3000u);
    }
    // More frames in the table than in the header: the span beyond the table is negative.
    {
        VbriSpec v;
        v.bytes = 40000;
        v.frames = 90;
        v.framesPerEntry = 10;
        v.entries = {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000};
        const std::vector<uint8_t> s = VbriStream(v, 48000);
        InfoPtr info = MakeInfo();
        ASSERT_TRUE(info->Probe(s.data(), kProbeBytes, 40000));
        EXPECT_EQ(info->ByteOffsetForTime(2160), 9000u);
    }
    // Table offsets beyond the stream's bytes and beyond 32 bits: offsets stay within the stream.
    {
        VbriSpec v;
        v.bytes = 1000;
        v.frames = 120;
        v.scale = 65535;
        v.entrySize = 4;
        v.framesPerEntry = 30;
        v.entries = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
        const std::vector<uint8_t> s = VbriStream(v);
        InfoPtr info = MakeInfo();
        ASSERT_TRUE(info->Probe(s.data(), kProbeBytes, 1600000));
        EXPECT_EQ(Impl(info).vbriToc[1], 0xFFFFFFFFu);
        EXPECT_EQ(Impl(info).vbriToc[4], 0xFFFFFFFFu);
        for (uint32_t ms : {0u, 100u, 1000u, 3000u, 4000000000u}) EXPECT_LE(info->ByteOffsetForTime(ms), 1000u);
    }
    // Zero frames: no duration, no division.
    {
        VbriSpec v;
        v.bytes = 1000;
        v.frames = 0;
        v.framesPerEntry = 0;
        v.entries = {10};
        const std::vector<uint8_t> s = VbriStream(v);
        InfoPtr info = MakeInfo();
        ASSERT_TRUE(info->Probe(s.data(), kProbeBytes, 1600000));
        EXPECT_EQ(info->GetInfo()->durationMs, 0);
        EXPECT_EQ(info->GetInfo()->bitrate, 128000);
        EXPECT_EQ(info->ByteOffsetForTime(500), 0u);
        EXPECT_EQ(info->ByteOffsetForPercent(50.0f), 0u);
    }
}

TEST(Mp3FileInfoXing, ExtremeCountsSaturate) {
    FrameSpec cbr;
    // A byte count that makes the bitrate overflow 32 bits.
    {
        std::vector<uint8_t> s = CbrStream(cbr, 9000);
        XingSpec x;
        x.flags = 0x7;
        x.frames = 1;
        x.bytes = 0xFFFFFFFFu;
        for (int i = 0; i < 100; ++i) x.toc[i] = static_cast<uint8_t>(i * 2);
        WriteXing(s, x);
        s = Cut(s, kProbeBytes);
        InfoPtr info = MakeInfo();
        ASSERT_TRUE(info->Probe(s.data(), kProbeBytes, 1000));
        EXPECT_EQ(info->GetInfo()->bitrate, std::numeric_limits<int32_t>::max());
        EXPECT_EQ(info->GetInfo()->durationMs, 26);
        EXPECT_EQ(info->ByteOffsetForPercent(100.0f), 0xFFFFFFFFu);
        EXPECT_EQ(info->ByteOffsetForPercent(50.0f), static_cast<uint32_t>(100 * 4294967295.0 / 256));
        Mp3WaveFormat f{};
        uint32_t average = 0;
        EXPECT_EQ(Mp3AnalyzeStream(s.data(), kProbeBytes, &f, false, &average), 0);
        EXPECT_EQ(average, 0xFFFFFFFFu);
    }
    // A table with a frame count of 0: duration 0, every time maps to the start of the table.
    {
        std::vector<uint8_t> s = CbrStream(cbr, 9000);
        XingSpec x;
        x.flags = 0x7;
        x.frames = 0;
        x.bytes = 25600;
        for (int i = 0; i < 100; ++i) x.toc[i] = static_cast<uint8_t>(10 + i);
        WriteXing(s, x);
        s = Cut(s, kProbeBytes);
        InfoPtr info = MakeInfo();
        ASSERT_TRUE(info->Probe(s.data(), kProbeBytes, 1000000));
        EXPECT_EQ(info->GetInfo()->isSeekable, 1);
        EXPECT_EQ(info->GetInfo()->durationMs, 0);
        EXPECT_EQ(info->ByteOffsetForTime(1000), 1000u);
        EXPECT_EQ(info->ByteOffsetForPercent(0.0f), 1000u);
    }
}

TEST(Mp3FileInfo, CreateReleaseAndQueriesBeforeProbe) {
    EXPECT_EQ(Mp3FileInfoCreate(nullptr), OSC_ERR_PARAMETER);
    Mp3FileInfoRelease(nullptr);
    InfoPtr info = MakeInfo();
    const Mp3FileInfoRecord& r = *info->GetInfo();
    EXPECT_EQ(r.bitrate, 0);
    EXPECT_EQ(r.sampleRate, 0);
    EXPECT_EQ(r.durationMs, 0);
    EXPECT_EQ(Impl(info).firstFrameBitOffset, -1);
    EXPECT_EQ(info->ByteOffsetForTime(1000), 0u);
    EXPECT_EQ(info->ByteOffsetForPercent(50.0f), 0u);
    // A failed probe after a good one clears the record and the offsets.
    FrameSpec cbr;
    const std::vector<uint8_t> s = Cut(CbrStream(cbr, 9000), kProbeBytes);
    ASSERT_TRUE(info->Probe(s.data(), kProbeBytes, 100000));
    EXPECT_GT(info->ByteOffsetForTime(1000), 0u);
    EXPECT_FALSE(info->Probe(s.data(), 8000, 100000));
    EXPECT_EQ(info->GetInfo()->bitrate, 0);
    EXPECT_EQ(info->ByteOffsetForTime(1000), 0u);
    EXPECT_FALSE(info->Probe(nullptr, kProbeBytes, 100000));
    EXPECT_FALSE(info->Probe(s.data(), 0, 100000));
}

// Every fixture, with random bytes overwritten and random bits flipped, probes without a fault and
// gives offsets within the stream.
TEST(Mp3FileInfo, CorruptedFixturesProbeSafely) {
    const char* files[] = {"cbr128_js.mp3",          "cbr128_crc.mp3",   "vbr_v2.mp3",
                           "mpeg2_16000.mp3",        "mpeg25_11025.mp3", "refused_mono.mp3",
                           "tagged_id3v1_id3v2.mp3", "sample.mp3"};
    std::mt19937 rng(12345);
    for (const char* name : files) {
        const std::vector<uint8_t> file = ReadFile(FixturePath(name));
        for (int round = 0; round < 40; ++round) {
            std::vector<uint8_t> b(file.begin(), file.begin() + kProbeBytes);
            const int flips = 1 + static_cast<int>(rng() % 64);
            for (int i = 0; i < flips; ++i) {
                // Aim a good share of the damage at the first frame, where the VBR headers are.
                const uint32_t pos = (rng() % 2) ? rng() % 200 : rng() % kProbeBytes;
                if (rng() % 3 == 0)
                    b[pos] = static_cast<uint8_t>(rng());
                else
                    b[pos] ^= static_cast<uint8_t>(1u << (rng() % 8));
            }
            InfoPtr info = MakeInfo();
            const uint32_t size = rng() % 2 ? static_cast<uint32_t>(file.size()) : rng();
            info->Probe(b.data(), kProbeBytes, size);
            const uint32_t limit = Impl(info).streamBytes;
            for (float pc : {0.0f, 12.5f, 50.0f, 99.9f, 100.0f}) EXPECT_LE(info->ByteOffsetForPercent(pc), limit);
            for (uint32_t ms : {0u, 777u, 100000u, 0xFFFFFFFFu}) EXPECT_LE(info->ByteOffsetForTime(ms), limit);
        }
    }
}
