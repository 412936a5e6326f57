// Layer III frame writer: frame layout (side-information sizes, long and window-switching granules), frames
// written from GranuleCoding records that the project decoder and mpg123 decode back to the records' values,
// the CRC-16 as ffmpeg checks it, the stuffing rules, the bit reservoir and reuse after l3WriterInit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decoder/layer3_bitstream.h"
#include "decoder/mpeg_tables.h"
#include "mux/l3_frame_writer.h"
#include "mux/l3_huffman_coder.h"
#include "support_layer3_granules.h"
#include "tests/support/bits.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/reference_decoders.h"

using namespace kvtest;

namespace {

// Lets a unique_ptr release the frame writer through l3WriterFree when a test or helper drops it.
struct WriterDeleter {
    void operator()(Layer3FrameWriter* w) const { l3WriterFree(w); }
};
using WriterPtr = std::unique_ptr<Layer3FrameWriter, WriterDeleter>;
// Lets a unique_ptr release the Huffman coder state through huffmanCoderFree.
struct CoderDeleter {
    void operator()(HuffmanCoderState* s) const { huffmanCoderFree(s); }
};
using CoderPtr = std::unique_ptr<HuffmanCoderState, CoderDeleter>;

// Size of every output buffer handed to l3WriteFrame and l3FlushFrames. It is larger than anything
// these tests emit: the largest single frame is 1044 bytes, and the largest flush is 834 bytes,
// two 417-byte frames.
constexpr int32_t kOutCapacity = 16384;

// Builds a writer configuration with the bitrate field at 320000 and the original bit set. The
// header test expects originalBit 1 back from the decoder. The bitrate index of each frame is
// still passed separately to l3WriteFrame.
L3WriterConfig MakeConfig(int32_t sampleRate, int32_t mode, int32_t crc) {
    L3WriterConfig c;
    c.mode = mode;
    c.bitrate = 320000;
    c.sampleRate = sampleRate;
    c.crcFlag = crc;
    c.originalBit = 1;
    return c;
}

// Creates and initialises a writer. Failures are recorded with EXPECT rather than ASSERT because
// gtest's ASSERT macros only work in functions returning void. The caller may therefore receive a
// null pointer after a recorded failure.
WriterPtr MakeWriter(const L3WriterConfig& config) {
    Layer3FrameWriter* w = nullptr;
    EXPECT_EQ(l3WriterCreate(&w), 0);
    EXPECT_NE(w, nullptr);
    EXPECT_EQ(l3WriterInit(w, &config), 0);
    return WriterPtr(w);
}

// Creates a Huffman coder. A failed create is recorded as a non-fatal failure, as in MakeWriter.
CoderPtr MakeCoder() {
    HuffmanCoderState* s = nullptr;
    EXPECT_EQ(huffmanCoderCreate(&s), 0);
    return CoderPtr(s);
}

// Maps a sample rate to the first argument of Layer3BandTable. Rates of 32 kHz and up give 1,
// rates from 16 kHz up to 32 kHz give 0, and lower rates give 2. For example, 44100 gives 1, 22050
// gives 0 and 11025 gives 2.
int32_t VersionSet(int32_t sampleRate) { return sampleRate >= 32000 ? 1 : (sampleRate >= 16000 ? 0 : 2); }

// Chooses the Huffman coding of a record whose values, block type and scalefactor partitions are set, and
// sets part2_3_length to the scalefactor bits plus the Huffman bits.
void CodeChannel(HuffmanCoderState* coder, const SfbBandTable& bands, L3ChannelCoding* c) {
    // EntryBorders returns the entry count n and fills n + 1 borders, since the loop below reads
    // borders[b + 1]. The array of 40 therefore leaves room for up to 39 entries.
    int32_t borders[40];
    const int32_t n = l3test::EntryBorders(bands, c->blockType, borders);
    // Each entry's bandMax is the largest absolute quantised value between its borders, with 0 for
    // an all-zero entry. It is passed with the borders to l3CodeGranuleSpectrum.
    for (int32_t b = 0; b < n; ++b) {
        c->bandMax[b] = 0;
        for (int32_t i = borders[b]; i < borders[b + 1]; ++i)
            c->bandMax[b] = std::max(c->bandMax[b], std::abs(c->q[i]));
    }
    l3CodeGranuleSpectrum(coder, c->q, c->bandMax, c->blockType, n, borders, &c->huff);
    // Scalefactor bits are each partition's nrOfSfb times its slen. For MPEG-1 long blocks with 6,
    // 5, 5, 5 entries and slen 4, 4, 3, 3, this gives 24 + 20 + 15 + 15 = 74 bits.
    int32_t part2 = 0;
    for (int32_t p = 0; p < 4; ++p) part2 += c->nrOfSfb[p] * c->slen[p];
    // After this, part2_3_length is the record's exact coded length. Tests that want stuffing
    // raise it afterwards.
    c->part2_3_length = part2 + c->huff.huffmanBits;
}

// Granule records of a decoded frame, coded again with the coder's own choices.
std::vector<GranuleCoding> RecordsOf(HuffmanCoderState* coder, const l3test::DecodedFrame& f) {
    // Always two records. For a one-granule frame (MPEG-2 and 2.5) the second stays
    // default-constructed, since the loop stops at f.granules.
    std::vector<GranuleCoding> g(2);
    const bool mpeg1 = f.info.mpeg1 != 0;
    for (int32_t gr = 0; gr < f.granules; ++gr) {
        for (int32_t ch = 0; ch < f.info.channels; ++ch) {
            const l3test::DecodedChannel& d = f.gr[gr][ch];
            // The decoded block_type is taken only when window switching is on. Otherwise the
            // record gets block type 0.
            const int32_t blockType = d.gi.window_switching_flag ? d.gi.block_type : 0;
            int32_t borders[40];
            const int32_t n = l3test::EntryBorders(*f.info.bands, blockType, borders);
            // Intensity is flagged only for the second channel of a non-MPEG-1 frame in mode 1
            // whose mode extension has bit 0 set. The flag is passed to ChannelRecordFromDecoded.
            const bool intensity = !mpeg1 && ch == 1 && f.info.mode == 1 && (f.info.modeExtension & 1);
            l3test::ChannelRecordFromDecoded(d, mpeg1, intensity, n, borders, &g[gr].ch[ch]);
            // Recoding uses this coder's own table choices. The rewritten frames can therefore
            // differ from the file in table selection and lengths, while values, gains and
            // scalefactors must match.
            CodeChannel(coder, *f.info.bands, &g[gr].ch[ch]);
        }
    }
    return g;
}

// Result of Rewrite. It holds all bytes emitted (frames and the final flush), plus, per frame, the
// bit count l3WriteFrame returned and the byte count it emitted during that call.
struct WrittenStream {
    std::vector<uint8_t> bytes;
    std::vector<int32_t> returnedBits;
    std::vector<int32_t> emittedBytes;
};

// Writes every decoded frame again at the given bitrate index; every third frame carries `ancBytes` bytes of
// ancillary data.
WrittenStream Rewrite(const std::vector<l3test::DecodedFrame>& frames, int32_t bitrateIndex, int32_t crc,
                      int32_t ancBytes) {
    // Every frame is written with the first frame's sample rate and mode, and with one bitrate
    // index for the whole stream.
    WrittenStream out;
    const l3test::DecodedFrame& first = frames.front();
    WriterPtr writer = MakeWriter(MakeConfig(first.info.sampleRate, first.info.mode, crc));
    CoderPtr coder = MakeCoder();
    std::vector<uint8_t> buffer(kOutCapacity);
    // One byte longer than needed, so data() points at a buffer even when ancBytes is 0. The bytes
    // follow the pattern 0xA0, 0xA1 and so on.
    std::vector<uint8_t> anc(static_cast<size_t>(ancBytes) + 1);
    for (size_t i = 0; i < anc.size(); ++i) anc[i] = static_cast<uint8_t>(0xA0 + i);
    for (size_t f = 0; f < frames.size(); ++f) {
        std::vector<GranuleCoding> g = RecordsOf(coder.get(), frames[f]);
        int32_t n = -1;
        // Frames 0, 3, 6 and so on carry 8 × ancBytes ancillary bits; the others carry none.
        const int32_t ancBits = f % 3 == 0 ? 8 * ancBytes : 0;
        // The mode extension is copied from the decoded frame, so the header keeps the stereo
        // coding the records were decoded with.
        out.returnedBits.push_back(l3WriteFrame(writer.get(), g.data(), bitrateIndex, 0, frames[f].info.modeExtension,
                                                buffer.data(), &n, anc.data(), ancBits));
        EXPECT_GT(out.returnedBits.back(), 0) << "frame " << f << " not written";
        out.emittedBytes.push_back(n);
        // Only the n bytes this call completed are appended. With a reservoir, a frame's bytes can
        // appear during a later call, and the final flush supplies the rest.
        out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + n);
    }
    int32_t n = -1;
    // Flushing emits any frames still queued. Their bytes come after all bytes from the per-frame
    // calls.
    EXPECT_EQ(l3FlushFrames(writer.get(), buffer.data(), &n), n);
    out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + n);
    return out;
}

// Compares the values, global gain, block flags, scalefactor scale and preflag of two decodings,
// plus subblock gains only for window-switching granules. Short-block granules compare a 3-window
// by 13-band scalefactor grid; all others compare 22 long scalefactors. Table selections and
// part2_3_length are left out because Rewrite recodes with its own choices.
void ExpectSameGranules(const l3test::DecodedFrame& a, const l3test::DecodedFrame& b, const std::string& where) {
    ASSERT_EQ(a.granules, b.granules) << where;
    ASSERT_EQ(a.info.channels, b.info.channels) << where;
    for (int32_t gr = 0; gr < a.granules; ++gr) {
        for (int32_t ch = 0; ch < a.info.channels; ++ch) {
            const l3test::DecodedChannel& x = a.gr[gr][ch];
            const l3test::DecodedChannel& y = b.gr[gr][ch];
            const std::string at = where + " granule " + std::to_string(gr) + " channel " + std::to_string(ch);
            ASSERT_TRUE(std::equal(x.q, x.q + 576, y.q)) << at;
            EXPECT_EQ(x.gi.global_gain, y.gi.global_gain) << at;
            EXPECT_EQ(x.gi.window_switching_flag, y.gi.window_switching_flag) << at;
            EXPECT_EQ(x.gi.block_type, y.gi.block_type) << at;
            EXPECT_EQ(x.gi.scalefac_scale, y.gi.scalefac_scale) << at;
            EXPECT_EQ(x.gi.preflag, y.gi.preflag) << at;
            if (x.gi.window_switching_flag) {
                for (int32_t w = 0; w < 3; ++w) EXPECT_EQ(x.gi.subblock_gain[w], y.gi.subblock_gain[w]) << at;
            }
            if (x.gi.window_switching_flag && x.gi.block_type == 2) {
                for (int32_t w = 0; w < 3; ++w)
                    for (int32_t s = 0; s < 13; ++s)
                        ASSERT_EQ(x.sf.shortSf[w][s], y.sf.shortSf[w][s]) << at << " band " << s;
            } else {
                for (int32_t s = 0; s < 22; ++s) ASSERT_EQ(x.sf.longSf[s], y.sf.longSf[s]) << at << " band " << s;
            }
        }
    }
}

// Writes bytes to a temporary path and returns it. Callers remove the file with std::remove when
// done.
std::string WriteTemp(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = TempPath(name);
    WriteFile(path, bytes);
    return path;
}

// 32-bit float samples of mpg123's decoding of a file.
std::vector<uint8_t> Mpg123Floats(const std::string& path) {
    // The missing tool is recorded as a failure and an empty result is returned. The fixture test
    // then fails on its emptiness check.
    EXPECT_TRUE(ToolAvailable("mpg123")) << "mpg123 is needed (tools/deps.sh test)";
    std::vector<uint8_t> samples;
    std::string err;
    // Gapless trimming and the info frame are switched off, and float output is requested.
    // Original and rewritten files then yield every frame's samples and can be compared byte for
    // byte.
    EXPECT_TRUE(Mpg123Decode(path, "--no-gapless --no-infoframe -e f32", &samples, &err)) << err;
    return samples;
}

// Expected sizes are 32 header bits, plus 16 when a CRC is present, plus side information. That is
// 256 bits for MPEG-1 with two channels, 136 for MPEG-1 mono or lower-rate stereo, and 72 for
// lower-rate mono. For example, 48 kHz mode 1 with CRC expects 48 + 256 = 304.
TEST(L3FrameWriter, HeaderAndSideInformationSizesFollowVersionChannelsAndCrc) {
    struct Case {
        int32_t sampleRate, mode, crc;
        int32_t headerSideBits;
    };
    const Case cases[] = {
        {44100, 0, 0, 32 + 256}, {48000, 1, 1, 48 + 256}, {32000, 2, 0, 32 + 256}, {44100, 3, 0, 32 + 136},
        {22050, 0, 0, 32 + 136}, {24000, 1, 1, 48 + 136}, {16000, 3, 0, 32 + 72},  {11025, 2, 0, 32 + 136},
        {12000, 3, 1, 48 + 72},  {8000, 0, 0, 32 + 136},
    };
    CoderPtr coder = MakeCoder();
    for (const Case& k : cases) {
        WriterPtr w = MakeWriter(MakeConfig(k.sampleRate, k.mode, k.crc));
        ASSERT_EQ(l3WriterHeaderSideBits(w.get()), k.headerSideBits) << k.sampleRate << " mode " << k.mode;
        // A frame of silence: its main data starts right after that many bits, as the decoder finds it.
        GranuleCoding g[2];
        std::vector<uint8_t> out(kOutCapacity);
        int32_t n = 0;
        // Index 14 with all-default granules. The returned bit count must at least cover the
        // header and side information.
        ASSERT_GE(l3WriteFrame(w.get(), g, 14, 0, 0, out.data(), &n, nullptr, 0), k.headerSideBits);
        int32_t m = 0;
        // The flushed bytes go right after the n bytes already written, so the buffer holds one
        // complete frame even if the writer queued it.
        l3FlushFrames(w.get(), out.data() + n, &m);
        out.resize(static_cast<size_t>(n + m));
        const std::vector<l3test::DecodedFrame> back = l3test::DecodeLayer3Stream(out);
        ASSERT_EQ(back.size(), 1u) << k.sampleRate;
        EXPECT_EQ(back[0].header.sampleRate, k.sampleRate);
        EXPECT_EQ(back[0].header.mode, k.mode);
        EXPECT_EQ(back[0].header.protection, k.crc);
        EXPECT_EQ(back[0].header.bitrateIndex, 14);
        EXPECT_EQ(back[0].header.originalBit, 1);
        // The decoder's header bits plus its side-information bytes must equal the writer's count.
        // Both sides then agree on where main data starts.
        EXPECT_EQ(back[0].info.headerBits + 8 * SideInfoBytes(back[0].info), k.headerSideBits);
    }
}

// The same writer is re-initialised for each bad case. Init must return 1 for rates outside the
// Layer III set (including 0, negative and near-miss rates such as 44000 or 22000) and for modes
// outside 0 to 3. Freeing a null writer must be harmless.
TEST(L3FrameWriter, InitRejectsRatesAndModesLayerThreeDoesNotHave) {
    Layer3FrameWriter* w = nullptr;
    ASSERT_EQ(l3WriterCreate(&w), 0);
    WriterPtr owned(w);
    for (int32_t rate : {44000, 96000, 0, -1, 22000, 7999}) {
        const L3WriterConfig c = MakeConfig(rate, 0, 0);
        EXPECT_EQ(l3WriterInit(w, &c), 1) << rate;
    }
    for (int32_t mode : {-1, 4}) {
        const L3WriterConfig c = MakeConfig(44100, mode, 0);
        EXPECT_EQ(l3WriterInit(w, &c), 1) << mode;
    }
    l3WriterFree(nullptr);
}

// Writes one frame per rate (MPEG-1, 2 and 2.5) and mode (stereo, mono) from records with random
// scalefactors and values. It then checks that every side-information field and value the decoder
// reads back equals the record.
TEST(L3FrameWriter, LongAndWindowSwitchingGranulesCarryEveryFieldInTheirLayout) {
    CoderPtr coder = MakeCoder();
    std::mt19937 rng(5);
    for (int32_t rate : {44100, 22050, 8000}) {
        for (int32_t mode : {0, 3}) {
            const bool mpeg1 = rate >= 32000;
            const SfbBandTable& bands = *Layer3BandTable(VersionSet(rate), rate);
            const int32_t granules = mpeg1 ? 2 : 1;
            const int32_t channels = mode == 3 ? 1 : 2;
            const int32_t blockTypes[4] = {0, 2, 1, 3};
            GranuleCoding g[2];
            for (int32_t gr = 0; gr < granules; ++gr) {
                for (int32_t ch = 0; ch < channels; ++ch) {
                    L3ChannelCoding& c = g[gr].ch[ch];
                    // Rotates block types across granules and channels. MPEG-1 stereo gets 0, 2,
                    // 1, 3. MPEG-1 mono gets 0 then 3, because the extra gr term skips an index.
                    // MPEG-2 stereo gets 0 and 2, and MPEG-2 mono only 0.
                    c.blockType = blockTypes[(gr * 2 + ch + (mode == 3 ? gr : 0)) % 4];
                    c.gain = 60 + gr * 7 + ch;
                    // Subblock gains cycle through 0 to 7 for window-switching granules and stay 0
                    // for long ones.
                    for (int32_t w = 0; w < 3; ++w) c.subblockGain[w] = c.blockType != 0 ? (w + gr + ch) % 8 : 0;
                    c.scalefacScale = (gr + ch) % 2;
                    // Preflag is set only in MPEG-1 and not for short blocks, where it equals the
                    // channel index. It is checked only for MPEG-1, as lower-rate side information
                    // has no preflag field.
                    c.preflag = mpeg1 && c.blockType != 2 ? ch : 0;
                    const bool shortBlock = c.blockType == 2;
                    if (mpeg1) {
                        c.scalefacCompress = 15;  // slen 4 and 3
                        for (int32_t p = 0; p < 4; ++p) {
                            // Short blocks get 9 entries in each partition (36 scalefactors, 12
                            // bands × 3 windows). Long blocks get 6, 5, 5, 5 (21 scalefactors).
                            c.nrOfSfb[p] = shortBlock ? 9 : (p == 0 ? 6 : 5);
                            c.slen[p] = kSlen[p / 2][15];
                        }
                    } else {
                        // 80 × 4 + 16 × 4 + 4 × 3 + 3 = 399. With the MPEG-2 rule for values below
                        // 400: 399 >> 4 = 24, giving slen 24 / 5 = 4 and 24 % 5 = 4; (399 % 16) >>
                        // 2 = 3; and 399 % 4 = 3.
                        c.scalefacCompress = 80 * 4 + 16 * 4 + 4 * 3 + 3;  // case 0, slen 4, 4, 3, 3
                        for (int32_t p = 0; p < 4; ++p) {
                            c.nrOfSfb[p] = kNrOfSfb[0][shortBlock ? 1 : 0][p];
                            c.slen[p] = p < 2 ? 4 : 3;
                        }
                    }
                    // e is the first entry of partition p. Scalefactors are therefore filled in
                    // entry order, each below 2 to the power of its partition's slen.
                    for (int32_t p = 0, e = 0; p < 4; e += c.nrOfSfb[p], ++p)
                        for (int32_t k = 0; k < c.nrOfSfb[p]; ++k)
                            c.sf[e + k] = static_cast<int32_t>(rng() % (1u << c.slen[p]));
                    // An even count of 0 to 398 big values in −20 to 20, followed by 60 values in
                    // −1 to 1. Everything after that stays zero.
                    const int32_t lines = 2 * static_cast<int32_t>(rng() % 200);
                    for (int32_t i = 0; i < lines; ++i) c.q[i] = static_cast<int32_t>(rng() % 41) - 20;
                    for (int32_t i = lines; i < lines + 60; ++i) c.q[i] = static_cast<int32_t>(rng() % 3) - 1;
                    CodeChannel(coder.get(), bands, &c);
                }
            }
            WriterPtr w = MakeWriter(MakeConfig(rate, mode, 0));
            std::vector<uint8_t> out(kOutCapacity);
            int32_t n = 0;
            int32_t m = 0;
            // The copies are what l3WriteFrame receives and may change, for example through
            // stuffing. The checks compare against these copies, not g.
            GranuleCoding written[2] = {g[0], g[1]};
            ASSERT_GT(l3WriteFrame(w.get(), written, 14, 0, 0, out.data(), &n, nullptr, 0), 0);
            l3FlushFrames(w.get(), out.data() + n, &m);
            out.resize(static_cast<size_t>(n + m));
            const std::vector<l3test::DecodedFrame> back = l3test::DecodeLayer3Stream(out);
            ASSERT_EQ(back.size(), 1u);
            for (int32_t gr = 0; gr < granules; ++gr) {
                for (int32_t ch = 0; ch < channels; ++ch) {
                    const L3ChannelCoding& c = written[gr].ch[ch];
                    const Layer3GranuleInfo& gi = back[0].gr[gr][ch].gi;
                    const std::string at = std::to_string(rate) + " mode " + std::to_string(mode) + " granule " +
                                           std::to_string(gr) + " channel " + std::to_string(ch);
                    EXPECT_EQ(gi.part2_3_length, c.part2_3_length) << at;
                    EXPECT_EQ(gi.big_values, c.huff.big_values) << at;
                    // The writer stores the record's gain offset by 150 in global_gain. For
                    // example, gain 60 reads back as 210.
                    EXPECT_EQ(gi.global_gain, c.gain + 150) << at;
                    EXPECT_EQ(gi.scalefac_compress, c.scalefacCompress) << at;
                    EXPECT_EQ(gi.window_switching_flag, c.blockType != 0 ? 1 : 0) << at;
                    EXPECT_EQ(gi.block_type, c.blockType) << at;
                    EXPECT_EQ(gi.mixed_block_flag, 0) << at;
                    // Window-switching granules carry two table selections and subblock gains.
                    // Long granules carry three selections and the region counts.
                    const int32_t tables = c.blockType != 0 ? 2 : 3;
                    for (int32_t r = 0; r < tables; ++r) EXPECT_EQ(gi.table_select[r], c.huff.table_select[r]) << at;
                    if (c.blockType != 0) {
                        for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(gi.subblock_gain[k], c.subblockGain[k]) << at;
                    } else {
                        EXPECT_EQ(gi.region0_count, c.huff.region0_count) << at;
                        EXPECT_EQ(gi.region1_count, c.huff.region1_count) << at;
                    }
                    if (mpeg1) {
                        EXPECT_EQ(gi.preflag, c.preflag) << at;
                    }
                    EXPECT_EQ(gi.scalefac_scale, c.scalefacScale) << at;
                    EXPECT_EQ(gi.count1table_select, c.huff.count1Table) << at;
                    ASSERT_TRUE(std::equal(c.q, c.q + 576, back[0].gr[gr][ch].q)) << at;
                    const Layer3Scalefactors& sf = back[0].gr[gr][ch].sf;
                    for (int32_t p = 0, e = 0; p < 4; e += c.nrOfSfb[p], ++p) {
                        for (int32_t k = 0; k < c.nrOfSfb[p]; ++k) {
                            const int32_t entry = e + k;
                            // Short-block entries interleave windows. Entry k is window k % 3 of
                            // band k / 3; for example, entry 7 is window 1 of band 2.
                            const int32_t got = c.blockType == 2 ? sf.shortSf[entry % 3][entry / 3] : sf.longSf[entry];
                            EXPECT_EQ(got, c.sf[entry]) << at << " entry " << entry;
                        }
                    }
                }
            }
        }
    }
}

class L3FrameWriterFixture : public ::testing::TestWithParam<const char*> {};

// Files whose frames all fit a 320 kbit/s (MPEG-1) or 160 kbit/s frame without a reservoir; frames of
// cbr192_stereo and vbr_v2 carry more main data than that and are left to the re-quantiser.
TEST_P(L3FrameWriterFixture, RewrittenFramesDecodeToTheSameValuesWithTheProjectDecoderAndMpg123) {
    const std::string name = GetParam();
    const std::vector<l3test::DecodedFrame> frames = l3test::DecodeLayer3File(FixturePath(name));
    ASSERT_GT(frames.size(), 20u);
    // Rewritten at index 14 without CRC, with 5 ancillary bytes on every third frame.
    const WrittenStream out = Rewrite(frames, 14, 0, 5);
    const std::vector<l3test::DecodedFrame> back = l3test::DecodeLayer3Stream(out.bytes);
    ASSERT_EQ(back.size(), frames.size()) << name;
    // The first frame has nothing before it to borrow from, so its main_data_begin must be 0.
    EXPECT_EQ(back[0].mainDataBegin, 0);
    int32_t shortGranules = 0;
    for (size_t f = 0; f < frames.size(); ++f) {
        ExpectSameGranules(frames[f], back[f], name + " frame " + std::to_string(f));
        EXPECT_EQ(back[f].header.modeExtension, frames[f].header.modeExtension);
        for (int32_t gr = 0; gr < back[f].granules; ++gr)
            for (int32_t ch = 0; ch < back[f].info.channels; ++ch)
                shortGranules += back[f].gr[gr][ch].gi.block_type == 2;
    }
    // Makes sure short-block granules were actually exercised for each fixture.
    EXPECT_GT(shortGranules, 0) << "every one of these files has short blocks";
    // mpg123, which shares nothing with this code, hears the same thing.
    const std::string path = WriteTemp("rewritten_" + name, out.bytes);
    const std::vector<uint8_t> original = Mpg123Floats(FixturePath(name));
    const std::vector<uint8_t> rewritten = Mpg123Floats(path);
    std::remove(path.c_str());
    ASSERT_FALSE(original.empty());
    // Compares the raw float bytes of both decodings, so every sample must match exactly.
    EXPECT_TRUE(original == rewritten) << name << ": " << original.size() << " and " << rewritten.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, L3FrameWriterFixture,
                         ::testing::Values("cbr128_js.mp3", "cbr160_stereo.mp3", "cbr192_js.mp3", "cbr128_crc.mp3",
                                           "mpeg2_22050.mp3", "mpeg2_16000.mp3", "mpeg25_11025.mp3", "mpeg25_8000.mp3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Uses the fixture name up to its first dot as the test name, for
                             // example cbr128_js.
                             std::string s = info.param;
                             return s.substr(0, s.find('.'));
                         });

TEST(L3FrameWriter, CrcProtectedFramesPassFfmpegsCheckAndAFlippedSideInfoBitFailsIt) {
    ASSERT_TRUE(ToolAvailable("ffmpeg")) << "ffmpeg is needed (tools/deps.sh test)";
    std::vector<l3test::DecodedFrame> frames = l3test::DecodeLayer3File(FixturePath("cbr128_js.mp3"));
    frames.resize(40);
    // 40 frames rewritten with CRC protection and 3 ancillary bytes on every third frame.
    const WrittenStream out = Rewrite(frames, 14, 1, 3);
    // The project decoder checks the CRC too: a frame failing it would be missing here.
    ASSERT_EQ(l3test::DecodeLayer3Stream(out.bytes).size(), frames.size());
    // -err_detect crccheck makes ffmpeg check frame CRCs. A failure shows up as "CRC mismatch" in
    // its error output, which both runs search.
    const std::string command = "ffmpeg -hide_banner -nostdin -err_detect crccheck -i '";
    const std::string good = WriteTemp("crc_good.mp3", out.bytes);
    const RunResult goodRun = RunShell(command + good + "' -f null - ");
    EXPECT_EQ(goodRun.exitStatus, 0) << goodRun.err;
    EXPECT_EQ(goodRun.err.find("CRC mismatch"), std::string::npos) << goodRun.err;

    // Frames of 1044 bytes (320 kbit/s at 44.1 kHz); one bit of frame 7's side information flipped.
    std::vector<uint8_t> bad = out.bytes;
    // Each frame has a 4-byte header and a 2-byte CRC, so byte 6 starts the side information.
    // Flipping bit 0x08 of the side information's fourth byte in frame 7 must make that frame's
    // CRC fail.
    bad[7 * 1044 + 6 + 3] ^= 0x08;
    const std::string badPath = WriteTemp("crc_bad.mp3", bad);
    const RunResult badRun = RunShell(command + badPath + "' -f null - ");
    EXPECT_NE(badRun.err.find("CRC mismatch"), std::string::npos) << badRun.err;
    std::remove(good.c_str());
    std::remove(badPath.c_str());
}

TEST(L3FrameWriter, CrcUpdateIsTheMsbFirstRegisterOfIso11172) {
    // CRC-16 (0x8005, initial 0xFFFF) of "123456789" as the standard's register computes it: 0xAEE7.
    int32_t crc = 0xFFFF;
    // crcUpdateMsb takes the polynomial, the register's top-bit mask, the register by pointer and
    // one byte. Here it is fed the nine ASCII digits in order.
    for (char ch : std::string("123456789")) crcUpdateMsb(0x8005, 0x8000, &crc, static_cast<uint8_t>(ch));
    EXPECT_EQ(crc, 0xAEE7);
}

// A channel record holding a few values and target part2_3_length bits (filled with '1' bits by the writer).
L3ChannelCoding SmallChannel(HuffmanCoderState* coder, int32_t length, int32_t sampleRate = 44100) {
    L3ChannelCoding c;
    c.gain = 40;
    for (int32_t p = 0; p < 4; ++p) c.nrOfSfb[p] = p == 0 ? 6 : 5;
    c.q[0] = 3;
    c.q[1] = -2;
    c.q[4] = 1;
    CodeChannel(coder, *Layer3BandTable(VersionSet(sampleRate), sampleRate), &c);
    EXPECT_LE(c.part2_3_length, length);
    c.part2_3_length = length;
    return c;
}

// F is 144 × 320000 / 44100 = 1044 bytes, or 8352 bits, leaving 8064 bits of main data after 288.
// Stuffing never lets the header and granules pass 7680 bits, and no channel passes 4092.
TEST(L3FrameWriter, ThreeHundredTwentyKbitFramesStuffOnesIntoGranulesThenZerosAfterTheMainData) {
    // 44.1 kHz stereo at index 14: F = 8352 bits, no reservoir (8352 > 7680), header and side info 288 bits.
    struct Case {
        int32_t lengths[4];  // part2_3_length of granule 0 channels 0, 1, granule 1 channels 0, 1
        int32_t ancBits;
        int32_t stuffed[4];  // part2_3_length after the writer's stuffing
        int32_t zeroBits;    // zero bits after the main data
        int32_t returned;
    };
    const Case cases[] = {
        // 7664 bits to spend: 3988 and 3000 ones (multiples of 4) bring the total to 7679 <= 7680, 673 zeros.
        {{101, 99, 100, 103}, 0, {4089, 3099, 100, 103}, 673, 288 + 7391 + 673 % 16},
        // With 800 ancillary bits the granules take all that is left.
        {{500, 500, 500, 500}, 800, {4092, 2172, 500, 500}, 0, 8352},
        // Already full: no stuffing.
        {{2016, 2016, 2016, 2016}, 0, {2016, 2016, 2016, 2016}, 0, 8352},
        // Granule 0 channel 1 stops at the 7680-bit limit, 611 zero bits follow (3 of them counted).
        {{1000, 1000, 1000, 1001}, 64, {4092, 1296, 1000, 1001}, 611, 288 + 7389 + 64 + 3},
    };
    CoderPtr coder = MakeCoder();
    for (const Case& k : cases) {
        WriterPtr w = MakeWriter(MakeConfig(44100, 0, 0));
        GranuleCoding g[2];
        for (int32_t i = 0; i < 4; ++i) g[i / 2].ch[i % 2] = SmallChannel(coder.get(), k.lengths[i]);
        const GranuleCoding original[2] = {g[0], g[1]};
        std::vector<uint8_t> anc(static_cast<size_t>(k.ancBits / 8) + 1);
        for (size_t i = 0; i < anc.size(); ++i) anc[i] = static_cast<uint8_t>(0x5A ^ i);
        std::vector<uint8_t> out(kOutCapacity);
        int32_t n = 0;
        const int32_t bits = l3WriteFrame(w.get(), g, 14, 0, 0, out.data(), &n, anc.data(), k.ancBits);
        EXPECT_EQ(bits, k.returned) << k.lengths[0];
        ASSERT_EQ(n, 1044) << "no reservoir: the frame is complete at once";
        out.resize(1044);
        // total begins after the 288 header and side-information bits. Adding each stuffed length
        // gives the bit where granule data ends.
        int32_t total = 288;
        for (int32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(g[i / 2].ch[i % 2].part2_3_length, k.stuffed[i]) << k.lengths[0] << " channel " << i;
            EXPECT_LE(k.stuffed[i], 4092);
            total += k.stuffed[i];
        }
        // The 7680 limit is checked only when stuffing happened. The already-full case holds 288 +
        // 4 × 2016 = 8352 bits.
        if (k.stuffed[0] != k.lengths[0]) {
            EXPECT_LE(total, 7680);
        }
        // The decoder reads the stuffed lengths and the unchanged values.
        const std::vector<l3test::DecodedFrame> back = l3test::DecodeLayer3Stream(out);
        ASSERT_EQ(back.size(), 1u);
        for (int32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(back[0].gr[i / 2][i % 2].gi.part2_3_length, k.stuffed[i]);
            const int32_t* q = original[i / 2].ch[i % 2].q;
            EXPECT_TRUE(std::equal(q, q + 576, back[0].gr[i / 2][i % 2].q));
        }
        // Zero bits after the granules, then the ancillary bytes up to the frame's end.
        for (int32_t i = 0; i < k.zeroBits; ++i)
            ASSERT_EQ(ReadBits(out, static_cast<size_t>(total + i), 1), 0u) << k.lengths[0] << " bit " << i;
        EXPECT_EQ(total + k.zeroBits + k.ancBits, 8352);
        // Ancillary bytes occupy the last ancBits / 8 bytes of the 1044-byte frame.
        const size_t ancStart = static_cast<size_t>(1044 - k.ancBits / 8);
        for (size_t i = 0; i < static_cast<size_t>(k.ancBits / 8); ++i) EXPECT_EQ(out[ancStart + i], anc[i]);
    }
}

// 144 × 128000 / 44100 gives 417-byte frames, so 3048 main-data bits follow 288 bits of header and
// side information. Frames are queued until later frames have used the reservoir bytes they leave.
TEST(L3FrameWriter, TheReservoirCarriesLeftoverBytesIntoTheNextFramesMainDataBegin) {
    // 44.1 kHz stereo at 128 kbit/s: 3336-bit frames, reservoir up to 511 bytes.
    CoderPtr coder = MakeCoder();
    WriterPtr w = MakeWriter(MakeConfig(44100, 1, 0));
    struct Step {
        int32_t returned;      // bits
        int32_t emittedBytes;  // frames the queue completed
        int32_t mainDataBegin;
        int32_t firstLength;  // granule 0 channel 0 after stuffing
    };
    // 1001 bits of granules end 7 bits off a byte; 3048 - 1008 bits = 255 bytes stay for the next frame.
    // The third frame would leave 766 bytes: 2036 bits are stuffed into granule 0 (3 zero bits remain).
    const Step steps[] = {{1296, 0, 0, 250}, {1296, 0, 255, 250}, {288 + 3037 + 3, 417, 510, 2286}};
    std::vector<uint8_t> stream;
    std::vector<GranuleCoding> written;
    std::vector<uint8_t> out(kOutCapacity);
    for (const Step& s : steps) {
        GranuleCoding g[2];
        const int32_t lengths[4] = {250, 250, 250, 251};
        for (int32_t i = 0; i < 4; ++i) g[i / 2].ch[i % 2] = SmallChannel(coder.get(), lengths[i]);
        int32_t n = -1;
        EXPECT_EQ(l3WriteFrame(w.get(), g, 9, 0, 2, out.data(), &n, nullptr, 0), s.returned);
        EXPECT_EQ(n, s.emittedBytes);
        EXPECT_EQ(g[0].ch[0].part2_3_length, s.firstLength);
        stream.insert(stream.end(), out.begin(), out.begin() + n);
        written.push_back(g[0]);
        written.push_back(g[1]);
    }
    int32_t n = -1;
    // The two frames still queued, 2 × 417 = 834 bytes, come out on flush.
    EXPECT_EQ(l3FlushFrames(w.get(), out.data(), &n), 834);
    EXPECT_EQ(n, 834);
    stream.insert(stream.end(), out.begin(), out.begin() + n);
    ASSERT_EQ(stream.size(), 3u * 417u);
    const std::vector<l3test::DecodedFrame> back = l3test::DecodeLayer3Stream(stream);
    ASSERT_EQ(back.size(), 3u);
    for (size_t f = 0; f < 3; ++f) {
        EXPECT_EQ(back[f].mainDataBegin, steps[f].mainDataBegin) << f;
        EXPECT_EQ(back[f].header.modeExtension, 2);
        for (int32_t i = 0; i < 4; ++i) {
            const L3ChannelCoding& c = written[2 * f + static_cast<size_t>(i / 2)].ch[i % 2];
            EXPECT_EQ(back[f].gr[i / 2][i % 2].gi.part2_3_length, c.part2_3_length);
            EXPECT_TRUE(std::equal(c.q, c.q + 576, back[f].gr[i / 2][i % 2].q)) << f;
        }
    }
}

// After re-initialisation, the writer must hold no queued frame and no reservoir. The next frame
// then starts at main_data_begin 0 and only it comes out.
TEST(L3FrameWriter, InitStartsAUsedWriterOverWithoutQueueOrReservoir) {
    CoderPtr coder = MakeCoder();
    WriterPtr w = MakeWriter(MakeConfig(44100, 0, 0));
    std::vector<uint8_t> out(kOutCapacity);
    GranuleCoding g[2];
    for (int32_t i = 0; i < 4; ++i) g[i / 2].ch[i % 2] = SmallChannel(coder.get(), 300);
    int32_t n = -1;
    // Leaves a queued frame and a reservoir behind.
    l3WriteFrame(w.get(), g, 9, 0, 0, out.data(), &n, nullptr, 0);
    ASSERT_EQ(n, 0);
    ASSERT_GT(w->reservoirBytes, 0);

    // Again for MPEG-2 mono, then a frame and a flush: only that frame comes out, with main_data_begin 0.
    const L3WriterConfig c = MakeConfig(24000, 3, 1);
    ASSERT_EQ(l3WriterInit(w.get(), &c), 0);
    EXPECT_EQ(w->reservoirBytes, 0);
    GranuleCoding h[2];
    h[0].ch[0] = SmallChannel(coder.get(), 80, 24000);  // scalefac_compress 0: case 0, no scalefactor bits
    int32_t m = -1;
    l3WriteFrame(w.get(), h, 14, 0, 0, out.data(), &n, nullptr, 0);
    l3FlushFrames(w.get(), out.data() + n, &m);
    out.resize(static_cast<size_t>(n + m));
    // Index 14 here is 160 kbit/s, so the frame is 72 × 160000 / 24000 = 480 bytes.
    EXPECT_EQ(out.size(), static_cast<size_t>(72 * 160000 / 24000));
    const std::vector<l3test::DecodedFrame> back = l3test::DecodeLayer3Stream(out);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].mainDataBegin, 0);
    EXPECT_EQ(back[0].header.sampleRate, 24000);
    // 480-byte frame, reservoir up to 255 bytes: 1600 of the 3640 bits left over are stuffed as ones.
    EXPECT_EQ(back[0].gr[0][0].gi.part2_3_length, 80 + 1600);
    EXPECT_TRUE(std::equal(h[0].ch[0].q, h[0].ch[0].q + 576, back[0].gr[0][0].q));
}

TEST(L3FrameWriter, AFrameThatCannotHoldItsDataOrHasNoBitrateIsNotWritten) {
    CoderPtr coder = MakeCoder();
    WriterPtr w = MakeWriter(MakeConfig(44100, 0, 0));
    std::vector<uint8_t> out(kOutCapacity);
    GranuleCoding g[2];
    for (int32_t i = 0; i < 4; ++i) g[i / 2].ch[i % 2] = SmallChannel(coder.get(), 1000);
    int32_t n = -1;
    // 128 kbit/s holds 3048 bits of main data and no reservoir yet: 4000 bits do not fit.
    EXPECT_EQ(l3WriteFrame(w.get(), g, 9, 0, 0, out.data(), &n, nullptr, 0), -1);
    EXPECT_EQ(n, 0);
    // Indices 0 and 15 give no usable bitrate, so both calls return −1.
    EXPECT_EQ(l3WriteFrame(w.get(), g, 0, 0, 0, out.data(), &n, nullptr, 0), -1);
    EXPECT_EQ(l3WriteFrame(w.get(), g, 15, 0, 0, out.data(), &n, nullptr, 0), -1);
    // The refused frames left nothing queued, so flushing emits 0 bytes.
    EXPECT_EQ(l3FlushFrames(w.get(), out.data(), &n), 0);
    // The writer is still usable: 4064 bits of stuffing, 3092 and 300 of them as ones, 672 as zeros.
    EXPECT_EQ(l3WriteFrame(w.get(), g, 14, 0, 0, out.data(), &n, nullptr, 0), 7680);
    EXPECT_EQ(n, 1044);
}

}  // namespace
