// The Layer III re-quantiser's rate loop, run as the writer re-packer runs it (configure, encode and release
// on the frame its spectrum decoding has just read): a granule that already fits is coded again in one pass
// with the input's own step sizes and values; a frame it cannot code faithfully is declined and reaches the
// output exactly as any frame that cannot be re-quantised; the right channel of an intensity-stereo frame
// still decodes like the input where the coarser step empties its bands; and the loop ends with a decodable
// frame however small its budget. The PCM comparisons use mpg123.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "decoder/mpeg_header.h"
#include "mux/layer3_repacker.h"
#include "mux/layer3_requantizer.h"
#include "mux/word_bit_buffer.h"
#include "support_mux_runner.h"
#include "support_spectrum.h"
#include "tests/support/bits.h"
#include "tests/support/files.h"
#include "tests/support/frame_builder.h"
#include "tests/support/main_data_extractor.h"
#include "tests/support/process.h"
#include "tests/support/reference_decoders.h"
#include "tests/support/requantized_check.h"

using namespace kvtest;

namespace {

using namespace muxtest;

// ---------------------------------------------------------------------------------------------------------
// Driving the re-quantiser on single frames

uint32_t HeaderWord(const std::vector<uint8_t>& frame) { return ReadBits(frame, 0, 32); }

// Decodes an unpacked frame (header without CRC, side info, main data) into the writer's spectrum state:
// its header, side info, granule data and band flags, as the re-packer has them when it re-quantises.
int DecodeFrame(Layer3Repacker& writer, const std::vector<uint8_t>& unpacked) {
    WordBitBuffer frame(8192);
    for (uint8_t v : unpacked) frame.put(v, 8);
    return writer.decodeUnpackedFrame(frame);
}

struct Recoded {
    int configured = -1;         // configure's result
    std::vector<uint8_t> frame;  // header, side info and main data: the bytes the re-packer takes
};

// configure, encode and release on the frame the writer decoded last, as the re-packer runs them; inspect
// sees the re-quantiser between encode and release.
Recoded Recode(const Layer3Repacker& writer, Layer3Requantizer& requantizer, const int32_t anc[2],
               const std::function<void(const Layer3Requantizer&)>& inspect = nullptr) {
    Recoded r;
    r.configured = requantizer.configure(writer.header(), writer.sideInfo(), writer.granuleData(), writer.bandTables(),
                                         anc, writer.headerSideInfoBits(), writer.channels());
    if (r.configured != 0) return r;
    uint8_t out[kRequantizedFrameBytes];
    int32_t length = 0;
    EXPECT_EQ(requantizer.encode(writer.header(), writer.sideInfo(), writer.granuleData(), writer.bandTables(),
                                 writer.msFlags(), writer.isFlags(), anc, writer.headerSideInfoBits(), out, &length),
              0);
    if (inspect) inspect(requantizer);
    requantizer.release();
    EXPECT_GE(length, writer.headerSideInfoBits() / 8);
    EXPECT_LE(length, kRequantizedFrameBytes);
    r.frame.assign(out, out + std::max(0, std::min<int32_t>(length, kRequantizedFrameBytes)));
    return r;
}

// ---------------------------------------------------------------------------------------------------------
// Streams of whole frames, laid out again

struct StreamFrame {
    std::vector<uint8_t> headerSideInfo;  // 4 header bytes (protection bit set: no CRC) and the side info
    std::vector<uint8_t> mainData;
};

StreamFrame InputFrame(const ExtractedFrame& f) {
    StreamFrame s{f.headerAndSideInfo, f.mainData};
    s.headerSideInfo[1] |= 1;
    return s;
}

StreamFrame RecodedFrame(const std::vector<uint8_t>& frame, int headerSideInfoBits) {
    const auto split = frame.begin() + headerSideInfoBits / 8;
    return StreamFrame{std::vector<uint8_t>(frame.begin(), split), std::vector<uint8_t>(split, frame.end())};
}

// The frames as one stream whose main data is laid out as encoders lay it out: each frame's data starts as
// early as the bit reservoir allows (right after the previous frame's data, at most 511 bytes for MPEG-1 or
// 255 bytes otherwise before the frame's own main-data area) and ends within that area; main_data_begin is
// rewritten to match. Empty when a frame's data cannot be placed.
std::vector<uint8_t> LayOut(std::vector<StreamFrame> frames) {
    std::vector<uint8_t> areas;  // every frame's main-data area, end to end
    std::vector<size_t> areaStart;
    size_t dataEnd = 0;
    for (StreamFrame& f : frames) {
        std::vector<uint8_t>& h = f.headerSideInfo;
        MpegHeader header;
        if (h.size() < 6 || !header.Parse(HeaderWord(h))) return {};
        const size_t frameBytes = static_cast<size_t>(header.frameBits / 8);
        if (frameBytes < h.size()) return {};
        const size_t start = areas.size();
        areas.resize(start + frameBytes - h.size(), 0);
        const bool mpeg1 = header.versionIndex == 0;
        const size_t reach = mpeg1 ? 511 : 255;
        const size_t begin = std::max(dataEnd, start > reach ? start - reach : 0);
        if (begin + f.mainData.size() > areas.size()) return {};
        std::copy(f.mainData.begin(), f.mainData.end(), areas.begin() + static_cast<long>(begin));
        dataEnd = begin + f.mainData.size();
        // main_data_begin: the 9 (MPEG-1) or 8 bits right after the header.
        WriteBits(h, 32, mpeg1 ? 9 : 8, static_cast<uint32_t>(start - begin));
        areaStart.push_back(start);
    }
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < frames.size(); ++i) {
        stream.insert(stream.end(), frames[i].headerSideInfo.begin(), frames[i].headerSideInfo.end());
        const size_t end = i + 1 < frames.size() ? areaStart[i + 1] : areas.size();
        stream.insert(stream.end(), areas.begin() + static_cast<long>(areaStart[i]),
                      areas.begin() + static_cast<long>(end));
    }
    return stream;
}

// 16-bit stereo PCM of an MP3 held in memory, decoded by tool; fails the test on any message.
std::vector<uint8_t> DecodePcm(const std::string& tool, const std::vector<uint8_t>& mp3, const std::string& name) {
    EXPECT_TRUE(ToolAvailable(tool)) << tool << " is needed for this test";
    const std::string path = TempPath(name + ".mp3");
    WriteFile(path, mp3);
    std::vector<uint8_t> pcm;
    std::string messages;
    EXPECT_TRUE(DecodeS16(tool, path, &pcm, &messages)) << tool << " " << name;
    EXPECT_EQ(messages, "") << tool << " " << name;
    std::remove(path.c_str());
    return pcm;
}

constexpr size_t kPcmFrameBytes = 1152 * 2 * 2;

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// ---------------------------------------------------------------------------------------------------------
// 1. A frame that fits is coded again with the input's step sizes and values.

int InputGranuleBits(const RepackSideInfo& si, int gr, int channels) {
    int bits = 0;
    for (int ch = 0; ch < channels; ++ch) bits += si.part2_3_length[gr][ch];
    return bits;
}

TEST(RequantizerPassZero, GranulesThatFitKeepTheInputStepSizesAndValues) {
    const std::vector<ExtractedFrame> in = ExtractFrames(ReadFile(FixturePath("cbr192_js.mp3")));
    Layer3Repacker writer(RepackerRole::Writer);
    Layer3Requantizer requantizer;
    ASSERT_TRUE(writer.valid());
    ASSERT_TRUE(requantizer.valid());
    const int32_t noChunk[2] = {0, 0};
    std::vector<StreamFrame> substituted;
    std::vector<bool> changed;  // per audio frame: a re-coded value differs from the input's
    int recoded = 0, largeValues = 0, lowered = 0, shortBlocks = 0;
    for (size_t k = 0; k < in.size(); ++k) {
        if (in[k].isTag) continue;
        SCOPED_TRACE("frame " + std::to_string(k));
        ASSERT_TRUE(in[k].mainDataAvailable);
        ASSERT_GE(DecodeFrame(writer, UnpackedFrame(in[k])), 0);
        const RepackSideInfo& si = writer.sideInfo();
        const RepackGranuleData& data = writer.granuleData();
        const int channels = writer.channels();
        // 4032 bits per granule at 320 kbit/s; the re-coded granule spends more than the input's on scalefactors
        // where the input shared them between granules (scfsi) and may choose other Huffman tables.
        if (InputGranuleBits(si, 0, channels) > 3124 || InputGranuleBits(si, 1, channels) > 3124) {
            substituted.push_back(InputFrame(in[k]));
            changed.push_back(false);
            continue;
        }
        bool differs = false;
        const Recoded r = Recode(writer, requantizer, noChunk, [&](const Layer3Requantizer& rq) {
            for (int gr = 0; gr < 2; ++gr) {
                EXPECT_EQ(rq.passes(gr), 1) << "granule " << gr;
                for (int ch = 0; ch < channels; ++ch) {
                    SCOPED_TRACE("granule " + std::to_string(gr) + " channel " + std::to_string(ch));
                    const L3ChannelCoding& c = rq.granuleCoding(gr).ch[ch];
                    const bool shortBlock = si.window_switching_flag[gr][ch] && si.block_type[gr][ch] == 2;
                    shortBlocks += shortBlock ? 1 : 0;
                    EXPECT_EQ(c.gain + 150, si.global_gain[gr][ch]);
                    EXPECT_EQ(c.blockType, si.window_switching_flag[gr][ch] ? si.block_type[gr][ch] : 0);
                    EXPECT_EQ(c.preflag, si.preflag[gr][ch]);
                    EXPECT_EQ(c.scalefacScale, si.scalefac_scale[gr][ch]);
                    for (int w = 0; w < 3 && shortBlock; ++w) EXPECT_EQ(c.subblockGain[w], si.subblock_gain[gr][ch][w]);
                    // Long blocks: bands 0..20 (band 21 has none); short blocks: bands 0..11 of each window.
                    for (int e = 0; e < (shortBlock ? 36 : 21); ++e)
                        EXPECT_EQ(c.sf[e], shortBlock ? data.scalefacS[gr][ch][e] : data.scalefacL[gr][ch][e])
                            << "scalefactor " << e;
                    for (int i = 0; i < 576; ++i) {
                        const int a = data.ix[gr][ch][i];
                        const int q = c.q[i];
                        if (std::abs(a) <= 276) {
                            ASSERT_EQ(q, a) << "line " << i;
                            continue;
                        }
                        ++largeValues;
                        // The quantiser's |y|^0.75 keeps 9 mantissa bits: at most 0.15 % low, never high.
                        ASSERT_EQ(q < 0, a < 0) << "line " << i;
                        ASSERT_LE(std::abs(q), std::abs(a)) << "line " << i;
                        ASSERT_GE(std::abs(q), std::abs(a) - std::abs(a) * 15 / 10000) << "line " << i;
                        lowered += q != a ? 1 : 0;
                        differs = differs || q != a;
                    }
                }
            }
        });
        ASSERT_EQ(r.configured, 0);
        ++recoded;
        substituted.push_back(RecodedFrame(r.frame, writer.headerSideInfoBits()));
        changed.push_back(differs);
    }
    EXPECT_GT(recoded, 150);
    EXPECT_GT(shortBlocks, 0);
    std::printf("re-coded %d frames; %d values above 276, %d of them lowered\n", recoded, largeValues, lowered);

    // The input with its frames replaced by their re-coded versions decodes to the input's samples, except
    // where a value above 276 came out lower (that frame and the next, whose first granule overlaps it).
    const std::vector<uint8_t> stream = LayOut(substituted);
    ASSERT_FALSE(stream.empty());
    const std::vector<uint8_t> original = DecodePcm("mpg123", ReadFile(FixturePath("cbr192_js.mp3")), "input");
    const std::vector<uint8_t> converted = DecodePcm("mpg123", stream, "recoded");
    ASSERT_EQ(converted.size(), original.size());
    ASSERT_EQ(converted.size(), changed.size() * kPcmFrameBytes);
    const RequantizedPcmReport report = CompareRequantizedPcm(original, converted, changed);
    EXPECT_TRUE(report.changedFrames.empty()) << report.changedFrames.size() << " frames decode differently";
}

// ---------------------------------------------------------------------------------------------------------
// 2. Frames the re-quantiser cannot code faithfully are declined.

// The ancillary room of a chunk as the re-packer shares it between the granules of a frame.
void ChunkShare(bool mpeg1, int chunkBytes, int32_t anc[2]) {
    anc[0] = mpeg1 ? chunkBytes * 8 / 2 : chunkBytes * 8;
    anc[1] = mpeg1 ? chunkBytes * 8 / 2 : 0;
}

// Side information of an MPEG-1 stereo frame without CRC (ISO/IEC 11172-3 2.4.1.7), in bits from the start
// of the frame: the header (32), main_data_begin (9), private_bits (3) and scfsi (8), then 59 bits for each
// granule and channel: part2_3_length (12), big_values (9), global_gain (8), scalefac_compress (4),
// window_switching_flag (1), then block_type (2) and mixed_block_flag (1) when it is set, ...
size_t GranuleBit(int gr, int ch) { return 52 + static_cast<size_t>(2 * gr + ch) * 59; }
constexpr size_t kBigValuesBit = 12;
constexpr size_t kWindowSwitchingBit = 33;
constexpr size_t kBlockTypeBit = 34;
constexpr size_t kMixedBlockBit = 36;

// 160 kbit/s MPEG-2 joint stereo at 22.05 kHz, made from the 320 kbit/s fixture: 522-byte frames whose main
// data with a 255-byte chunk often exceeds the largest frame and the reservoir it is offered.
std::string Mpeg2Variant() {
    const std::string mp3 = TempPath("mpeg2_160.mp3");
    const std::string wav = TempPath("mpeg2_160.wav");
    const RunResult made =
        RunShell("mpg123 -q -w '" + wav + "' '" + FixturePath("refused_cbr320.mp3") +
                 "' && lame --quiet --noreplaygain -b 160 -m j --resample 22.05 '" + wav + "' '" + mp3 + "'");
    std::remove(wav.c_str());
    EXPECT_EQ(made.exitStatus, 0) << "mpg123 and lame are needed: " << made.err;
    return mp3;
}

enum class DeclineKind { MixedBlock, BigValues, Mpeg2Intensity };
enum class Outcome { ChunkLost, LeftOut, Either };

struct DeclineCase {
    const char* name;
    DeclineKind kind;
    Outcome outcome;  // what becomes of the declined frame
};

void PrintTo(const DeclineCase& c, std::ostream* os) { *os << c.name; }

// MPEG-1 frames at 320 kbit/s in mode 1 get no reservoir: a frame whose main data fits its area but not with
// its chunk loses the chunk; one whose main data alone is larger (it used the input's reservoir) is left out.
const DeclineCase kDeclineCases[] = {
    {"mixed_block_chunk_lost", DeclineKind::MixedBlock, Outcome::ChunkLost},
    {"mixed_block_left_out", DeclineKind::MixedBlock, Outcome::LeftOut},
    {"big_values_289_chunk_lost", DeclineKind::BigValues, Outcome::ChunkLost},
    {"big_values_289_left_out", DeclineKind::BigValues, Outcome::LeftOut},
    {"mpeg2_intensity", DeclineKind::Mpeg2Intensity, Outcome::Either},
};

// Header and side information apart from main_data_begin (9 bits for MPEG-1, 8 otherwise), which the
// multiplexer rewrites.
std::vector<uint8_t> WithoutMainDataBegin(const ExtractedFrame& f) {
    std::vector<uint8_t> bytes = f.headerAndSideInfo;
    WriteBits(bytes, 32, f.mpeg1 ? 9 : 8, 0);
    return bytes;
}

bool SameFrame(const ExtractedFrame& a, const ExtractedFrame& b) {
    return a.headerAndSideInfo == b.headerAndSideInfo && a.mainData == b.mainData && a.ancillary == b.ancillary;
}

class RequantizerDeclines : public ::testing::TestWithParam<DeclineCase> {};

TEST_P(RequantizerDeclines, TheFrameGoesOutAsAFrameThatCannotBeRequantised) {
    const DeclineCase& c = GetParam();
    const bool mpeg1 = c.kind != DeclineKind::Mpeg2Intensity;
    const std::string source = mpeg1 ? FixturePath("refused_cbr320.mp3") : Mpeg2Variant();
    const int payload = mpeg1 ? 87 : 251;
    // Mode 1 (argument 2): the largest bitrate of the version, so the chosen frame cannot hold its chunk.
    const MuxRun base = RunMuxOverFile(source, 2, 5, payload, 8192, payload);
    ASSERT_TRUE(base.ok);
    EXPECT_EQ(base.framesLeftOut, 0);
    EXPECT_EQ(base.framesWithoutChunk, 0);
    const std::vector<ExtractedFrame> in = ExtractFrames(base.input);
    const std::vector<ExtractedFrame> baseOut = ExtractFrames(base.output);
    ASSERT_GT(baseOut.size(), 100u);

    // The frame to alter: one the multiplexer re-quantises, away from the end of the stream.
    size_t k = 0;
    int gr = 0, ch = 0;
    const int chunkBytes = payload + 4;
    for (size_t i = 1; i + 4 < in.size() && k == 0; ++i) {
        if (in[i].isTag || baseOut[i].mainData == in[i].mainData) continue;
        const int area = in[i].frameBytes - 4 - 32;
        const int mainBytes = (in[i].mainDataBits + 7) / 8;
        const bool fitsAlone = mainBytes <= area && mainBytes + chunkBytes > area;
        if (c.outcome == Outcome::ChunkLost && !fitsAlone) continue;
        if (c.outcome == Outcome::LeftOut && mainBytes <= area) continue;
        if (c.kind == DeclineKind::MixedBlock) {
            for (int g = 0; g < 2 && k == 0; ++g)
                for (int h = 0; h < 2 && k == 0; ++h)
                    if (ReadBits(in[i].headerAndSideInfo, GranuleBit(g, h) + kWindowSwitchingBit, 1) == 1 &&
                        ReadBits(in[i].headerAndSideInfo, GranuleBit(g, h) + kBlockTypeBit, 2) == 2) {
                        k = i;
                        gr = g;
                        ch = h;
                    }
        } else {
            k = i;
        }
    }
    ASSERT_NE(k, 0u) << "no frame to alter";
    SCOPED_TRACE("frame " + std::to_string(k));

    std::vector<uint8_t> stream = base.input;
    std::vector<uint8_t> frame(stream.begin() + static_cast<long>(in[k].offset),
                               stream.begin() + static_cast<long>(in[k].offset) + 40);
    ASSERT_EQ(frame[1] & 1, 1) << "no CRC";
    switch (c.kind) {
    case DeclineKind::MixedBlock: WriteBits(frame, GranuleBit(gr, ch) + kMixedBlockBit, 1, 1); break;
    case DeclineKind::BigValues: WriteBits(frame, GranuleBit(0, 0) + kBigValuesBit, 9, 289); break;
    case DeclineKind::Mpeg2Intensity:
        ASSERT_EQ(frame[3] >> 6, 1) << "joint stereo";
        frame[3] |= 0x10;
        break;
    }
    std::copy(frame.begin(), frame.end(), stream.begin() + static_cast<long>(in[k].offset));
    const std::vector<ExtractedFrame> altered = ExtractFrames(stream);
    ASSERT_EQ(altered.size(), in.size());
    ASSERT_EQ(altered[k].mainData, in[k].mainData);

    // configure takes the frame as it was and declines it altered, with the chunk's share of the bits.
    {
        Layer3Repacker writer(RepackerRole::Writer);
        Layer3Requantizer requantizer;
        int32_t anc[2];
        ChunkShare(mpeg1, chunkBytes, anc);
        ASSERT_GE(DecodeFrame(writer, UnpackedFrame(in[k])), 0);
        EXPECT_EQ(requantizer.configure(writer.header(), writer.sideInfo(), writer.granuleData(), writer.bandTables(),
                                        anc, writer.headerSideInfoBits(), writer.channels()),
                  0);
        requantizer.release();
        // The spectrum decoding refuses big_values above 288 too, but parses the header and side info first.
        const int decoded = DecodeFrame(writer, UnpackedFrame(altered[k]));
        EXPECT_EQ(decoded < 0, c.kind == DeclineKind::BigValues);
        EXPECT_EQ(requantizer.configure(writer.header(), writer.sideInfo(), writer.granuleData(), writer.bandTables(),
                                        anc, writer.headerSideInfoBits(), writer.channels()),
                  1);
    }

    const std::string path = TempPath(std::string(c.name) + ".mp3");
    WriteFile(path, stream);
    const MuxRun run = RunMuxOverFile(path, 2, 5, payload, 8192, payload);
    std::remove(path.c_str());
    if (!mpeg1) std::remove(source.c_str());
    ASSERT_TRUE(run.ok);
    ASSERT_EQ(run.chunks, base.chunks);
    EXPECT_EQ(run.framesLeftOut + run.framesWithoutChunk, 1);
    const bool leftOut = run.framesLeftOut == 1;
    if (c.outcome != Outcome::Either) {
        EXPECT_EQ(leftOut, c.outcome == Outcome::LeftOut);
    }
    // With a reservoir the frames after it are offered less room or more, so whether they need re-quantising
    // may change; without one only the declined frame is not re-quantised.
    if (mpeg1) {
        EXPECT_EQ(run.requantized, base.requantized - 1);
    }

    const std::vector<ExtractedFrame> out = ExtractFrames(run.output);
    ASSERT_EQ(out.size() + (leftOut ? 1 : 0), baseOut.size());
    int changed = 0;
    for (size_t j = 0; j < out.size(); ++j) {
        const size_t i = leftOut && j >= k ? j + 1 : j;  // the input frame that out[j] carries
        SCOPED_TRACE("output frame " + std::to_string(j) + ", input frame " + std::to_string(i));
        changed += out[j].mainData != altered[i].mainData ? 1 : 0;
        if (i == k) {
            // Written as it came, without its chunk: its main data, then its old ancillary bytes as far as
            // they fit, then zero stuffing.
            EXPECT_EQ(WithoutMainDataBegin(out[j]), WithoutMainDataBegin(altered[k]));
            EXPECT_EQ(out[j].mainData, altered[k].mainData);
            EXPECT_TRUE(FindValidChunks(out[j].ancillary).empty());
            const std::vector<uint8_t>& anc = out[j].ancillary;
            const size_t old = std::min(anc.size(), altered[k].ancillary.size());
            EXPECT_TRUE(std::equal(anc.begin(), anc.begin() + static_cast<long>(old), altered[k].ancillary.begin()));
            EXPECT_EQ(std::count(anc.begin() + static_cast<long>(old), anc.end(), 0),
                      static_cast<long>(anc.size() - old));
            continue;
        }
        // Without a reservoir (MPEG-1 in mode 1) no other frame can notice; with one, the frames before it.
        if (mpeg1 || i < k) {
            EXPECT_TRUE(SameFrame(out[j], baseOut[i]));
        }
        if (j + 1 < out.size() && !in[i].isTag) {
            const std::vector<std::pair<int, int>> found = FindValidChunks(out[j].ancillary);
            ASSERT_EQ(found.size(), 1u);
            const std::vector<uint8_t>& chunk = run.chunks[i + 1];
            ASSERT_EQ(found[0].second, static_cast<int>(chunk.size()));
            EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), out[j].ancillary.begin() + found[0].first));
        }
    }
    EXPECT_EQ(changed, run.requantized) << "the count reports exactly the frames whose main data changed";
}

INSTANTIATE_TEST_SUITE_P(Frames, RequantizerDeclines, ::testing::ValuesIn(kDeclineCases), CaseName<DeclineCase>);

// configure on its own: a genuine mixed-block frame (written by the decoder tests' frame builder, apart from
// the multiplexer), MPEG-2 intensity stereo, and chunk shares at the edge of a granule's bits.

// An MPEG-1 joint-stereo frame whose first granule's left channel is a short block, mixed or not.
std::vector<uint8_t> ShortBlockFrame(bool mixed) {
    BuilderFrame f;
    f.mode = 1;
    f.modeExtension = 2;
    for (int gr = 0; gr < 2; ++gr) {
        for (int ch = 0; ch < 2; ++ch) {
            BuilderGranule& g = f.gr[gr][ch];
            g.global_gain = 150 + 10 * gr + ch;
            for (int i = 0; i < 200; i += 3) g.lines[i] = (i % 2) ? 1 : -1;
        }
    }
    BuilderGranule& g = f.gr[0][0];
    g.window_switching_flag = 1;
    g.block_type = 2;
    g.mixed_block_flag = mixed ? 1 : 0;
    g.scalefac_compress = 7;  // slen1 1, slen2 3
    for (int b = 0; b < 8; ++b) g.longSf[b] = b % 2;
    for (int w = 0; w < 3; ++w)
        for (int b = 0; b < 12; ++b) g.shortSf[w][b] = b < 6 ? (b + w) % 2 : (b + w) % 8;
    const std::vector<ExtractedFrame> frames = ExtractFrames(BuildStream({f}));
    return frames.size() == 1 ? UnpackedFrame(frames[0]) : std::vector<uint8_t>();
}

// Audio frame n of a fixture, unpacked; extension >= 0 replaces its mode_extension.
std::vector<uint8_t> FixtureFrame(const std::string& name, size_t n, int extension = -1) {
    std::vector<ExtractedFrame> audio;
    for (const ExtractedFrame& f : ExtractFrames(ReadFile(FixturePath(name))))
        if (!f.isTag) audio.push_back(f);
    if (n >= audio.size()) return {};
    std::vector<uint8_t> bytes = UnpackedFrame(audio[n]);
    if (extension >= 0) bytes[3] = static_cast<uint8_t>((bytes[3] & 0xCF) | (extension << 4));
    return bytes;
}

struct ConfigureCase {
    const char* name;
    std::function<std::vector<uint8_t>()> frame;
    int32_t anc[2];
    int expected;  // configure's result
};

TEST(RequantizerConfigure, DeclinesWhatItCannotCodeFaithfully) {
    // 4032 bits per granule at 320 kbit/s and 44.1 kHz (8352 - 288 over two granules); 4011 in the one granule of
    // a 160 kbit/s MPEG-2 frame at 22.05 kHz (160000 x 576 / 22050 = 4179, less 168).
    const ConfigureCase cases[] = {
        {"mixed block", [] { return ShortBlockFrame(true); }, {0, 0}, 1},
        {"the same frame without mixed block", [] { return ShortBlockFrame(false); }, {0, 0}, 0},
        {"MPEG-2 intensity stereo", [] { return FixtureFrame("mpeg2_22050.mp3", 5, 3); }, {0, 0}, 1},
        {"MPEG-2 mid/side", [] { return FixtureFrame("mpeg2_22050.mp3", 5, 2); }, {0, 0}, 0},
        {"MPEG-1 intensity stereo", [] { return FixtureFrame("cbr192_js.mp3", 5, 3); }, {0, 0}, 0},
        {"chunk takes granule 0", [] { return FixtureFrame("cbr192_js.mp3", 5); }, {4032, 0}, 1},
        {"chunk takes granule 1", [] { return FixtureFrame("cbr192_js.mp3", 5); }, {0, 4032}, 1},
        {"one bit left in each granule", [] { return FixtureFrame("cbr192_js.mp3", 5); }, {4031, 4031}, 0},
        {"chunk takes the MPEG-2 granule", [] { return FixtureFrame("mpeg2_22050.mp3", 5); }, {4011, 0}, 1},
        {"one bit left in the MPEG-2 granule", [] { return FixtureFrame("mpeg2_22050.mp3", 5); }, {4010, 0}, 0},
    };
    Layer3Repacker writer(RepackerRole::Writer);
    Layer3Requantizer requantizer;
    for (const ConfigureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> frame = c.frame();
        ASSERT_FALSE(frame.empty());
        ASSERT_GE(DecodeFrame(writer, frame), 0);
        const Recoded r = Recode(writer, requantizer, c.anc);
        EXPECT_EQ(r.configured, c.expected);
        if (r.configured != 0) continue;
        // A frame it takes is coded: the writer's spectrum decoding reads it back.
        Layer3Repacker check(RepackerRole::Writer);
        EXPECT_GE(DecodeFrame(check, r.frame), 0);
    }
}

// ---------------------------------------------------------------------------------------------------------
// 3. Intensity stereo: right-channel bands that the coarser step empties stay out of the intensity region.

constexpr int kLongBand21 = 418;  // first line of long band 21 at 44.1 kHz

bool LongBlocksOnly(const RepackSideInfo& si) {
    for (int gr = 0; gr < 2; ++gr)
        for (int ch = 0; ch < 2; ++ch)
            if (si.window_switching_flag[gr][ch]) return false;
    return true;
}

// The fixture's joint-stereo frames code left and right (mode_extension 0), and their right channel has
// values up to the last long band. Given mode_extension 3 (intensity and mid/side) such a frame decodes
// differently (its channels now read as mid and side) but still codes no band with intensity stereo: its
// intensity region, above the right channel's last non-zero band, is empty. Re-coded with most of its bits
// given to the chunk, the right channel loses its upper bands, and decoders read every zero band above its
// last non-zero one as intensity-coded, with the scalefactor as position (the last band, which has none,
// with the band below's). The re-coded frame must give those bands positions that decode as no intensity:
// it decodes as it does with its intensity bit cleared, and like the altered input frame within a floor.
struct IntensityCase {
    const char* name;
    int32_t anc;        // bits of each granule left for the chunk
    double minSnrDb;    // floor of each re-coded frame's SNR against the altered input
    bool emptiesBands;  // whole upper bands of the right channel come out empty under left-channel values
};

void PrintTo(const IntensityCase& c, std::ostream* os) { *os << c.name; }

const IntensityCase kIntensityCases[] = {
    // The largest chunk, 255 bytes: 1020 bits of each 4032-bit granule.
    {"largest_chunk", 1020, 8.0, false},
    // Over four fifths of each granule, far more than any chunk: whole upper bands of the right channel come
    // out empty. About 730 bits a granule for content coded in about 4000: the SNR floor follows the budget.
    {"starved", 3300, 5.0, true},
};

class RequantizerIntensity : public ::testing::TestWithParam<IntensityCase> {};

TEST_P(RequantizerIntensity, EmptiedRightChannelBandsStayOutOfTheIntensityRegion) {
    const IntensityCase& c = GetParam();
    const std::vector<ExtractedFrame> in = ExtractFrames(ReadFile(FixturePath("refused_cbr320.mp3")));
    Layer3Repacker writer(RepackerRole::Writer);
    Layer3Requantizer requantizer;
    const int32_t anc[2] = {c.anc, c.anc};

    // Frames with long blocks between frames with long blocks, away from the transients, where the SNR
    // measures the coarser step rather than pre-echo; never two in a row, so that each is measured alone.
    std::vector<ExtractedFrame> audio;
    std::vector<bool> steady, reachesLastBand;
    for (const ExtractedFrame& f : in) {
        if (f.isTag) continue;
        audio.push_back(f);
        ASSERT_GE(DecodeFrame(writer, UnpackedFrame(f)), 0);
        steady.push_back(LongBlocksOnly(writer.sideInfo()));
        bool reaches = writer.header().mode == 1;
        for (int gr = 0; gr < 2; ++gr) reaches = reaches && writer.granuleData().nonzero[gr][1] > kLongBand21;
        reachesLastBand.push_back(reaches);
    }
    std::vector<bool> chosen(audio.size(), false);
    std::vector<StreamFrame> altered, recoded, recodedWithoutIntensity;
    int emptiedUnderLeftValues = 0;
    for (size_t k = 0; k < audio.size(); ++k) {
        StreamFrame f = InputFrame(audio[k]);
        chosen[k] = k > 0 && k + 1 < audio.size() && steady[k - 1] && steady[k] && steady[k + 1] &&
                    reachesLastBand[k] && !chosen[k - 1];
        if (!chosen[k]) {
            altered.push_back(f);
            recoded.push_back(f);
            recodedWithoutIntensity.push_back(f);
            continue;
        }
        SCOPED_TRACE("audio frame " + std::to_string(k));
        std::vector<uint8_t> unpacked = UnpackedFrame(audio[k]);
        unpacked[3] |= 0x30;
        f.headerSideInfo[3] |= 0x30;
        altered.push_back(f);
        ASSERT_GE(DecodeFrame(writer, unpacked), 0);
        ASSERT_EQ(writer.header().modeExtension, 3);
        const RepackGranuleData& data = writer.granuleData();
        const Recoded r = Recode(writer, requantizer, anc, [&](const Layer3Requantizer& rq) {
            for (int gr = 0; gr < 2; ++gr) {
                int top[2] = {-1, -1};
                for (int ch = 0; ch < 2; ++ch) {
                    const L3ChannelCoding& coded = rq.granuleCoding(gr).ch[ch];
                    for (int b = 0; b < 22; ++b) {
                        if (coded.bandMax[b] == 0) continue;
                        top[ch] = b;
                        // A band with values is quantised with the input's scalefactor; only empty bands
                        // may carry another value (a position).
                        if (b < 21) {
                            EXPECT_EQ(coded.sf[b], data.scalefacL[gr][ch][b])
                                << "granule " << gr << " channel " << ch << " band " << b;
                        }
                    }
                }
                emptiedUnderLeftValues += top[1] < 20 && top[0] > top[1] ? 1 : 0;
            }
        });
        ASSERT_EQ(r.configured, 0);
        recoded.push_back(RecodedFrame(r.frame, writer.headerSideInfoBits()));
        recodedWithoutIntensity.push_back(recoded.back());
        recodedWithoutIntensity.back().headerSideInfo[3] &= 0xEF;  // mode_extension 2: mid/side only
    }
    const int frames = static_cast<int>(std::count(chosen.begin(), chosen.end(), true));
    ASSERT_GT(frames, 20);
    if (c.emptiesBands) {
        EXPECT_GT(emptiedUnderLeftValues, 10);
    }

    const std::vector<uint8_t> alteredStream = LayOut(altered), recodedStream = LayOut(recoded);
    const std::vector<uint8_t> withoutIntensityStream = LayOut(recodedWithoutIntensity);
    ASSERT_FALSE(alteredStream.empty());
    ASSERT_FALSE(recodedStream.empty());
    ASSERT_FALSE(withoutIntensityStream.empty());
    // ffmpeg's mid/side-only path scales by 1/sqrt(2) through the global gain, its intensity path with a
    // multiplication: the two differ in rounding by one step of the 16-bit output, garbage positions by far more.
    for (const std::pair<std::string, int> tool : {std::make_pair("mpg123", 0), std::make_pair("ffmpeg", 1)}) {
        SCOPED_TRACE(tool.first);
        const std::vector<uint8_t> a = DecodePcm(tool.first, recodedStream, "recoded");
        const std::vector<uint8_t> b = DecodePcm(tool.first, withoutIntensityStream, "recoded_ms");
        ASSERT_EQ(a.size(), b.size());
        ASSERT_GT(a.size(), 0u);
        std::set<size_t> differing;
        for (size_t i = 0; i + 1 < a.size(); i += 2) {
            int16_t x = 0, y = 0;
            std::memcpy(&x, &a[i], 2);
            std::memcpy(&y, &b[i], 2);
            if (std::abs(x - y) > tool.second) differing.insert(i / kPcmFrameBytes);
        }
        EXPECT_TRUE(differing.empty()) << differing.size() << " frames decode with intensity stereo, first "
                                       << *differing.begin();
    }
    const std::vector<uint8_t> original = DecodePcm("mpg123", alteredStream, "altered");
    const std::vector<uint8_t> converted = DecodePcm("mpg123", recodedStream, "recoded");
    ASSERT_EQ(original.size(), converted.size());
    const RequantizedPcmReport report = CompareRequantizedPcm(original, converted, chosen);
    EXPECT_TRUE(report.changedFrames.empty());
    ASSERT_EQ(report.snrDb.size(), static_cast<size_t>(frames));
    std::printf(
        "%d frames, %d granules with right-channel bands emptied under left-channel values; SNR against the "
        "altered input: minimum %.1f dB, median %.1f dB\n",
        frames, emptiedUnderLeftValues, report.minSnrDb, report.medianSnrDb);
    EXPECT_GE(report.minSnrDb, c.minSnrDb);
}

INSTANTIATE_TEST_SUITE_P(Budgets, RequantizerIntensity, ::testing::ValuesIn(kIntensityCases), CaseName<IntensityCase>);

// ---------------------------------------------------------------------------------------------------------
// 4. The rate loop ends, however small the budget.

// Joint-stereo frames whose right channel has values in its lowest bands only and intensity positions of 3
// above them (mode_extension 1: intensity stereo, left/right below).
std::vector<uint8_t> IntensityStream() {
    std::vector<BuilderFrame> frames(6);
    for (BuilderFrame& f : frames) {
        f.bitrateIndex = 14;
        f.mode = 1;
        f.modeExtension = 1;
        for (int gr = 0; gr < 2; ++gr) {
            for (int ch = 0; ch < 2; ++ch) {
                BuilderGranule& g = f.gr[gr][ch];
                g.global_gain = 170;
                g.scalefac_compress = 10;  // slen1 2, slen2 3
                for (int i = 0; i < (ch == 0 ? 400 : 60); i += 2) g.lines[i] = (i % 4) ? 1 : -1;
                for (int b = 0; b < 21; ++b) g.longSf[b] = ch == 1 && b >= 8 ? 3 : 1;
            }
        }
    }
    return BuildStream(frames);
}

struct TinyBudgetCase {
    const char* name;
    std::vector<uint8_t> (*stream)();
    bool shortBlocks;     // the frame chosen has a short-block granule
    bool intensityBands;  // the frame chosen has intensity-coded bands
    int32_t anc[2];
    bool silent;  // the budget is too small for any value
};

void PrintTo(const TinyBudgetCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> Cbr320() { return ReadFile(FixturePath("refused_cbr320.mp3")); }
std::vector<uint8_t> Cbr192() { return ReadFile(FixturePath("cbr192_js.mp3")); }
std::vector<uint8_t> Mpeg2() { return ReadFile(FixturePath("mpeg2_22050.mp3")); }

const TinyBudgetCase kTinyBudgets[] = {
    // One bit of each 4032-bit granule left: the channel limits are 0 and can never be met.
    {"long_blocks", Cbr320, false, false, {4031, 4031}, true},
    {"short_blocks", Cbr320, true, false, {4031, 4031}, true},
    // The right channel's intensity positions take bits even when the channel is silent.
    {"intensity_positions", IntensityStream, false, true, {4031, 4031}, true},
    // 132 bits of each granule left.
    {"a_few_values", Cbr192, false, false, {3900, 3900}, false},
    // MPEG-2: 4011 bits in its one granule.
    {"mpeg2", Mpeg2, false, false, {4010, 0}, true},
};

class RequantizerRateLoop : public ::testing::TestWithParam<TinyBudgetCase> {};

TEST_P(RequantizerRateLoop, ATinyBudgetEndsWithADecodableFrame) {
    const TinyBudgetCase& c = GetParam();
    const std::vector<ExtractedFrame> in = ExtractFrames(c.stream());
    ASSERT_GT(in.size(), 4u);
    Layer3Repacker writer(RepackerRole::Writer);
    Layer3Requantizer requantizer;
    std::vector<StreamFrame> frames;
    bool substituted = false;
    for (size_t k = 0; k < in.size(); ++k) {
        if (in[k].isTag) continue;
        ASSERT_GE(DecodeFrame(writer, UnpackedFrame(in[k])), 0);
        const RepackSideInfo& si = writer.sideInfo();
        const int granules = writer.header().id == 1 ? 2 : 1;
        const int32_t bitsPerGranule = granules == 2 ? 4032 : 4011;
        bool shortBlocks = false, intensityBands = false;
        int lowestGain = 255;
        for (int gr = 0; gr < granules; ++gr) {
            for (int ch = 0; ch < writer.channels(); ++ch) {
                shortBlocks = shortBlocks || (si.window_switching_flag[gr][ch] && si.block_type[gr][ch] == 2);
                lowestGain = std::min(lowestGain, si.global_gain[gr][ch]);
            }
            for (int b = 0; b < 39; ++b) intensityBands = intensityBands || writer.isFlags()[gr][b] == 1;
        }
        if (substituted || k < 2 || shortBlocks != c.shortBlocks || intensityBands != c.intensityBands ||
            in[k].mainDataBits == 0) {
            frames.push_back(InputFrame(in[k]));
            continue;
        }
        SCOPED_TRACE("frame " + std::to_string(k));
        const Recoded r = Recode(writer, requantizer, c.anc, [&](const Layer3Requantizer& rq) {
            int32_t bits = 0;
            for (int gr = 0; gr < granules; ++gr) {
                bits += rq.granuleCoding(gr).granuleBits;
                // At most one pass for each step of global_gain up to 255, one that silences, one that finds
                // every channel silent.
                EXPECT_LE(rq.passes(gr), 255 - lowestGain + 2) << "granule " << gr;
                for (int ch = 0; ch < writer.channels() && c.silent; ++ch) {
                    const L3ChannelCoding& coded = rq.granuleCoding(gr).ch[ch];
                    EXPECT_EQ(coded.gain + 150, 255);
                    EXPECT_EQ(std::count(coded.q, coded.q + 576, 0), 576);
                }
            }
            if (!c.silent) {
                EXPECT_LE(bits, granules * bitsPerGranule - c.anc[0] - c.anc[1]) << "the granules' bits";
            }
        });
        ASSERT_EQ(r.configured, 0);
        ASSERT_GE(r.frame.size(), static_cast<size_t>(writer.headerSideInfoBits() / 8));
        // The frame reads back (as silence where nothing fits) and leaves the chunk's share of its bits free.
        Layer3Repacker check(RepackerRole::Writer);
        ASSERT_GE(DecodeFrame(check, r.frame), 0);
        for (int gr = 0; gr < granules && c.silent; ++gr)
            for (int ch = 0; ch < check.channels(); ++ch)
                EXPECT_EQ(std::count(check.granuleData().ix[gr][ch], check.granuleData().ix[gr][ch] + 576, 0), 576);
        MpegHeader header;
        ASSERT_TRUE(header.Parse(HeaderWord(r.frame)));
        EXPECT_GE(header.frameBits / 8 - static_cast<int>(r.frame.size()), (c.anc[0] + c.anc[1]) / 8);
        frames.push_back(RecodedFrame(r.frame, writer.headerSideInfoBits()));
        substituted = true;
    }
    ASSERT_TRUE(substituted) << "no frame of the kind";
    // mpg123 decodes the stream with it without a message.
    const std::vector<uint8_t> stream = LayOut(frames);
    ASSERT_FALSE(stream.empty());
    const size_t samples = in.back().mpeg1 ? 1152 : 576;
    EXPECT_EQ(DecodePcm("mpg123", stream, c.name).size(), frames.size() * samples * 4);
}

INSTANTIATE_TEST_SUITE_P(Budgets, RequantizerRateLoop, ::testing::ValuesIn(kTinyBudgets), CaseName<TinyBudgetCase>);

}  // namespace
