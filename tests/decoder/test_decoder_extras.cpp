// The decoder's concealment, CRC-error and ancillary-data paths, through the public Mp3Decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "decoder/ancillary_reader.h"
#include "decoder/mp3_decoder.h"
#include "support_probe_streams.h"
#include "tests/support/files.h"
#include "tests/support/frame_builder.h"
#include "tests/support/mp3_frames.h"

using namespace kvtest;
using namespace probe_test;

namespace {

using DecoderPtr = std::unique_ptr<Mp3Decoder, Mp3DecoderDeleter>;

DecoderPtr MakeDecoder() {
    Mp3Decoder* raw = nullptr;
    EXPECT_EQ(Mp3DecoderCreateDefault(&raw), OSC_OK);
    return DecoderPtr(raw);
}

constexpr int kMainDataOffset = 36;  // MPEG-1 two-channel frame without CRC: header 4 + side information 32
constexpr int kFrameBytes = 384;     // 128 kbit/s at 48 kHz, never padded
constexpr int kMainDataBytes = kFrameBytes - kMainDataOffset;

// A 48 kHz MPEG-1 frame whose side information is all zero (main_data_begin 0, no granule data), so its
// whole main data is ancillary data, starting with `anc`.
std::vector<uint8_t> AncFrame(const std::vector<uint8_t>& anc) {
    FrameSpec f;
    f.rate = 48000;
    f.mode = 0;
    std::vector<uint8_t> frame = Frame(f);
    EXPECT_EQ(frame.size(), size_t(kFrameBytes));
    for (size_t i = 0; i < anc.size(); ++i) frame.at(kMainDataOffset + i) = anc[i];
    return frame;
}

// A Xing header frame in the same format.
std::vector<uint8_t> XingFrame() {
    FrameSpec f;
    f.rate = 48000;
    f.mode = 0;
    std::vector<uint8_t> frame = Frame(f);
    XingSpec x;
    x.frames = 100;
    x.bytes = 38400;
    WriteXing(frame, x);
    return frame;
}

std::vector<uint8_t> B4Block(uint16_t v16, uint32_t v32) {
    std::vector<uint8_t> b = {0xB4,
                              uint8_t(v16 >> 8),
                              uint8_t(v16),
                              uint8_t(v32 >> 24),
                              uint8_t(v32 >> 16),
                              uint8_t(v32 >> 8),
                              uint8_t(v32),
                              0x00,
                              0x00};
    b.push_back(AncillaryCrc8(b.data(), 9));
    return b;
}

struct DecodedFrame {
    OscStatus status;
    std::vector<uint8_t> anc;  // count bytes plus the byte after them
    int32_t count;
    uint16_t m16;
    uint32_t m32;
    std::vector<float> samples;
};

// Decodes a whole stream, fed at once, until the end of input.
std::vector<DecodedFrame> DecodeAll(const std::vector<uint8_t>& stream, int32_t markerScan) {
    DecoderPtr d = MakeDecoder();
    EXPECT_EQ(d->Feed(stream.data(), static_cast<int32_t>(stream.size())), static_cast<int32_t>(stream.size()));
    d->SetEndOfInput();
    std::vector<DecodedFrame> frames;
    std::vector<float> pcm(1152 * 2);
    std::vector<uint8_t> anc(kAncillaryMaxBytes + 1);
    for (int guard = 0; guard < 1000 && !d->IsFinished(); ++guard) {
        std::fill(anc.begin(), anc.end(), 0xEE);
        DecodedFrame f;
        f.m16 = 0xEEEE;
        f.m32 = 0xEEEEEEEE;
        f.count = -1;
        int32_t bytes = 0;
        f.status = d->DecodeFloat(pcm.data(), static_cast<int32_t>(pcm.size() * 4), &bytes, anc.data(), &f.count,
                                  markerScan, &f.m16, &f.m32);
        if (f.status == OSC_SYNC_EOF) break;
        f.anc.assign(anc.begin(), anc.begin() + (f.count >= 0 ? f.count + 1 : 0));
        f.samples.assign(pcm.begin(), pcm.begin() + bytes / 4);
        frames.push_back(f);
    }
    return frames;
}

std::vector<uint8_t> Ancillary(const DecodedFrame& f) {
    return std::vector<uint8_t>(f.anc.begin(), f.anc.begin() + f.count);
}

std::vector<uint8_t> MainData(const std::vector<uint8_t>& frame) {
    return std::vector<uint8_t>(frame.begin() + kMainDataOffset, frame.end());
}

}  // namespace

TEST(DecoderAncillary, ExtractionsThroughTheDecoder) {
    const std::vector<uint8_t> raw = AncFrame({0x01, 0x02, 0x03});
    const std::vector<uint8_t> worked = AncFrame({0xA5, 0x06, 0x11, 0x22, 0x33, 0x11});
    const std::vector<uint8_t> changed = AncFrame({0xA5, 0x06, 0x11, 0x22, 0x33, 0x12});
    const std::vector<uint8_t> second = AncFrame({0xA5, 0x05, 0x07, 0x08, 0xB9});
    const std::vector<uint8_t> plain = AncFrame({});
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        // Expected bytes of each decode call; the first call never carries any.
        std::vector<std::vector<uint8_t>> expected;
        std::vector<bool> terminated;
    };
    const Case cases[] = {
        {"worked block, then the next block",
         Concat({worked, second, plain}),
         {{}, {0x11, 0x22, 0x33}, {0x07, 0x08}},
         {false, false, false}},
        {"changed checksum passes the whole block",
         Concat({changed, plain}),
         {{}, {0xA5, 0x06, 0x11, 0x22, 0x33, 0x12}},
         {false, false}},
        {"raw bytes with their terminator",
         Concat({raw, raw, plain}),
         {{}, MainData(raw), MainData(raw)},
         {false, true, true}},
        {"Xing frame dropped", Concat({XingFrame(), raw, plain}), {{}, {}, MainData(raw)}, {false, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<DecodedFrame> frames = DecodeAll(c.stream, 0);
        ASSERT_EQ(frames.size(), c.expected.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(frames[i].status, OSC_OK);
            EXPECT_EQ(Ancillary(frames[i]), c.expected[i]);
            if (c.terminated[i]) {
                ASSERT_EQ(frames[i].anc.size(), c.expected[i].size() + 1);
                EXPECT_EQ(frames[i].anc.back(), 0);
            }
            EXPECT_EQ(frames[i].m16, 0xEEEE);  // no scan asked for
            // The frames carry no audio.
            for (float v : frames[i].samples) ASSERT_EQ(v, 0.0f);
        }
    }
}

TEST(DecoderAncillary, MarkerBlockAtTheFirstFrame) {
    std::vector<uint8_t> anc = B4Block(0xBEEF, 0x12345678);
    for (int i = 0; i < 20; ++i) anc.push_back(static_cast<uint8_t>(0x40 + i));
    const std::vector<uint8_t> first = AncFrame(anc);
    const std::vector<uint8_t> other = AncFrame(B4Block(0x1111, 0x22222222));
    {
        SCOPED_TRACE("first audio frame");
        const std::vector<DecodedFrame> frames = DecodeAll(Concat({first, other, other}), 1);
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0].m16, 0xBEEF);
        EXPECT_EQ(frames[0].m32, 0x12345678u);
        // Later frames leave the outputs untouched.
        EXPECT_EQ(frames[1].m16, 0xEEEE);
        EXPECT_EQ(frames[2].m32, 0xEEEEEEEEu);
        // The marker block is left out of the next extraction, once.
        const std::vector<uint8_t> main = MainData(first);
        EXPECT_EQ(Ancillary(frames[1]), std::vector<uint8_t>(main.begin() + 10, main.end()));
        EXPECT_EQ(Ancillary(frames[2]), MainData(other));
    }
    {
        SCOPED_TRACE("behind a Xing frame");
        const std::vector<DecodedFrame> frames = DecodeAll(Concat({XingFrame(), first, other}), 1);
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0].m16, 0);
        EXPECT_EQ(frames[0].m32, 0u);
        EXPECT_EQ(frames[1].m16, 0xBEEF);
        EXPECT_EQ(frames[1].m32, 0x12345678u);
        EXPECT_EQ(frames[2].m16, 0xEEEE);
        EXPECT_EQ(frames[1].count, 0);  // the Xing frame's bytes
    }
}

namespace {

// Mono 32 kbit/s 44.1 kHz frames with real granule data, each followed by the given ancillary bytes; each
// frame's data starts right after the previous frame's ancillary bytes (main_data_begin reaching back).
std::vector<uint8_t> AudioFramesWithAncillary(const std::vector<std::vector<uint8_t>>& ancillary) {
    std::vector<BuilderFrame> frames;
    int32_t used = 0;  // main-data bytes written so far, counted from the first frame's area
    int32_t areaStart = 0;
    BuilderFrame base;
    base.bitrateIndex = 1;  // small frames keep main_data_begin well inside its 9 bits
    for (size_t k = 0; k < ancillary.size(); ++k) {
        BuilderFrame f = base;
        for (int gr = 0; gr < 2; ++gr) {
            BuilderGranule& g = f.gr[gr][0];
            g.global_gain = 160 + static_cast<int32_t>(k);
            for (int line = 1; line < 40; line += 3 + gr) g.lines[line] = (line + static_cast<int>(k)) % 2 ? 1 : -1;
        }
        f.main_data_begin = areaStart - used;
        std::vector<uint8_t> data = BuildMainData(f);
        data.insert(data.end(), ancillary[k].begin(), ancillary[k].end());
        f.rawMainData = true;
        f.mainData = data;
        used += static_cast<int32_t>(data.size());
        areaStart += BuilderFrameBytes(f) - 4 - 17;
        frames.push_back(f);
    }
    frames.push_back(base);  // receives the last frame's ancillary bytes
    frames.back().main_data_begin = areaStart - used;
    for (const BuilderFrame& f : frames) EXPECT_LT(f.main_data_begin, 512);
    return BuildStream(frames);
}

}  // namespace

TEST(DecoderAncillary, BlocksAndMarkersAfterAudioData) {
    const std::vector<uint8_t> marker = B4Block(0x0A0B, 0x01020304);
    std::vector<uint8_t> markerThenRaw = marker;
    markerThenRaw.insert(markerThenRaw.end(), {0x21, 0x22});
    const std::vector<uint8_t> stream =
        AudioFramesWithAncillary({{0xA5, 0x06, 0x11, 0x22, 0x33, 0x11}, {0xA5, 0x05, 0x07, 0x08, 0xB9}, {0x31}});
    ASSERT_FALSE(stream.empty());
    const std::vector<DecodedFrame> frames = DecodeAll(stream, 0);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(Ancillary(frames[0]), std::vector<uint8_t>{});
    EXPECT_EQ(Ancillary(frames[1]), (std::vector<uint8_t>{0x11, 0x22, 0x33}));
    EXPECT_EQ(Ancillary(frames[2]), (std::vector<uint8_t>{0x07, 0x08}));
    EXPECT_EQ(Ancillary(frames[3]), (std::vector<uint8_t>{0x31}));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i].status, OSC_OK);
        double energy = 0;
        for (float v : frames[i].samples) energy += double(v) * v;
        EXPECT_GT(energy, 0.0) << "frame " << i;
    }

    // A marker block right after the first frame's audio data: found on that frame (the scan starts at
    // the byte boundary after the granule data), and left out of the next extraction.
    const std::vector<DecodedFrame> scanned = DecodeAll(AudioFramesWithAncillary({markerThenRaw, {0x41}}), 1);
    ASSERT_EQ(scanned.size(), 3u);
    EXPECT_EQ(scanned[0].m16, 0x0A0B);
    EXPECT_EQ(scanned[0].m32, 0x01020304u);
    EXPECT_EQ(scanned[1].m16, 0xEEEE);
    EXPECT_EQ(Ancillary(scanned[1]), (std::vector<uint8_t>{0x21, 0x22}));
    EXPECT_EQ(Ancillary(scanned[2]), (std::vector<uint8_t>{0x41}));
}

TEST(DecoderAncillary, SyncLossHandsOutTheReservoir) {
    // Frame 4 changes the sample rate: frame 3 is refused as lost, and the bytes left in the reservoir
    // after frame 2's (empty) granules come out.
    const std::vector<uint8_t> f1 = AncFrame({0x01});
    std::vector<uint8_t> anc2;
    for (int i = 0; i < 40; ++i) anc2.push_back(static_cast<uint8_t>(i * 3 + 1));
    const std::vector<uint8_t> f2 = AncFrame(anc2);
    FrameSpec other;
    other.rate = 44100;
    const std::vector<uint8_t> stream = Concat({f1, f2, AncFrame({0x03}), Frame(other), Frame(other)});
    const std::vector<DecodedFrame> frames = DecodeAll(stream, 0);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0].status, OSC_OK);
    EXPECT_EQ(frames[1].status, OSC_OK);
    EXPECT_EQ(frames[2].status, OSC_SYNC_LOST);
    EXPECT_EQ(Ancillary(frames[2]), MainData(f2));
}

namespace {

struct FrameRef {
    size_t offset;
    int bytes;
    int mainDataBegin;
};

// Frames of an MPEG-1 Layer III file with their main_data_begin, found by the test-only frame walker.
std::vector<FrameRef> FramesOf(const std::vector<uint8_t>& file) {
    std::vector<FrameRef> frames;
    for (const FrameSpan& span : WalkFrames(file, 0)) {
        const size_t side = span.offset + (span.protectionBitSet ? 4 : 6);
        const int mainDataBegin = (file[side] << 1) | (file[side + 1] >> 7);  // 9 bits at MPEG-1
        frames.push_back({span.offset, static_cast<int>(span.bytes), mainDataBegin});
    }
    return frames;
}

std::vector<std::vector<float>> DecodeOutputs(const std::vector<uint8_t>& stream, std::vector<OscStatus>* statuses,
                                              std::mt19937* chunker) {
    DecoderPtr d = MakeDecoder();
    std::vector<std::vector<float>> out;
    std::vector<float> pcm(1152 * 2);
    size_t fed = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        if (fed < stream.size() && d->GetFreeSpace() > 0) {
            size_t n = chunker ? 1 + (*chunker)() % 1500 : stream.size();
            n = std::min(n, stream.size() - fed);
            fed += static_cast<size_t>(d->Feed(&stream[fed], static_cast<int32_t>(n)));
            if (fed == stream.size()) d->SetEndOfInput();
        }
        int32_t bytes = 0;
        const OscStatus s = d->DecodeFloat(pcm.data(), static_cast<int32_t>(pcm.size() * 4), &bytes, nullptr, nullptr,
                                           0, nullptr, nullptr);
        if (s == OSC_SYNC_EOF) break;
        if (OscIsUsable(s)) {
            out.emplace_back(pcm.begin(), pcm.begin() + bytes / 4);
            if (statuses) statuses->push_back(s);
        }
    }
    return out;
}

double Rms(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += double(x) * x;
    return v.empty() ? 0.0 : std::sqrt(s / v.size());
}

}  // namespace

TEST(DecoderConcealment, MissingMainDataAtTheStartIsSilence) {
    for (const char* name : {"cbr128_js.mp3", "cbr192_stereo.mp3", "vbr_v2.mp3"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> file = ReadFile(FixturePath(name));
        const std::vector<FrameRef> frames = FramesOf(file);
        ASSERT_GT(frames.size(), 40u);
        size_t k = 20;
        while (k < frames.size() && frames[k].mainDataBegin == 0) ++k;
        ASSERT_LT(k, frames.size());
        const std::vector<uint8_t> cut(file.begin() + frames[k].offset, file.end());
        std::vector<OscStatus> statuses;
        const std::vector<std::vector<float>> out = DecodeOutputs(cut, &statuses, nullptr);
        ASSERT_GT(out.size(), 2u);
        EXPECT_EQ(statuses[0], OSC_INFO_NO_MAIN_DATA);
        ASSERT_EQ(out[0].size(), 2304u);
        for (float v : out[0]) ASSERT_EQ(v, 0.0f);
        // Once the reservoir has caught up, audio comes back.
        EXPECT_EQ(statuses.back(), OSC_OK);
        EXPECT_GT(Rms(out[out.size() / 2]), 0.0);
    }
}

TEST(DecoderConcealment, CrcErrorsAreConcealedIdenticallyByTwoDecoders) {
    const std::vector<uint8_t> file = ReadFile(FixturePath("cbr128_crc.mp3"));
    const std::vector<FrameRef> frames = FramesOf(file);
    ASSERT_GT(frames.size(), 100u);
    std::vector<uint8_t> damaged = file;
    // One flipped bit in the side information (global_gain region of granule 0) of a few frames.
    const size_t hit[] = {30, 31, 60, 90};
    for (size_t f : hit) damaged[frames[f].offset + 6 + 5] ^= 0x10;

    std::vector<OscStatus> sa, sb;
    std::mt19937 chunker(99);
    const std::vector<std::vector<float>> a = DecodeOutputs(damaged, &sa, nullptr);
    const std::vector<std::vector<float>> b = DecodeOutputs(damaged, &sb, &chunker);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(sa, sb);
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].size(), b[i].size());
        ASSERT_EQ(std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(float)), 0) << "frame " << i;
    }
    // The damaged frames report the CRC error and, where the next frame reaches back into the emptied
    // reservoir, missing main data; both still write a full frame.
    const std::vector<OscStatus> clean = [&] {
        std::vector<OscStatus> s;
        DecodeOutputs(file, &s, nullptr);
        return s;
    }();
    ASSERT_EQ(clean.size(), sa.size());
    int crcErrors = 0;
    for (size_t i = 0; i < sa.size(); ++i) {
        if (sa[i] == OSC_INFO_CRC_ERROR) ++crcErrors;
        EXPECT_EQ(a[i].size(), 2304u);
    }
    EXPECT_EQ(crcErrors, 4);
    // A concealed frame after good ones is not silent, and stays at the level of its neighbours.
    for (size_t i = 0; i < sa.size(); ++i) {
        if (sa[i] != OSC_INFO_CRC_ERROR || i < 2) continue;
        const double before = Rms(a[i - 2]);
        const double now = Rms(a[i]);
        EXPECT_GT(now, 0.0) << "frame " << i;
        if (before > 1e-3) {
            EXPECT_LT(now, before * 8) << "frame " << i;
            EXPECT_GT(now, before / 8) << "frame " << i;
        }
    }
}
