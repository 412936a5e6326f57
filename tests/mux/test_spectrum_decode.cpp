// The writer re-packer's spectrum decoding: agreement with the MP3 decoder's own Layer III steps on every
// fixture, the bitstream's edge cases on synthetic frames, the band flags of joint-stereo frames, and that
// decoding never consumes or damages the frame and never reads or writes outside its arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decoder/mpeg_tables.h"
#include "mux/layer3_repacker.h"
#include "mux/word_bit_buffer.h"
#include "support_spectrum.h"
#include "tests/support/files.h"
#include "tests/support/main_data_extractor.h"

using namespace kvtest;

namespace {

using namespace muxtest;

// The text the re-packer writes to stderr when no Huffman code matches the bits. The fixture test
// expects it never to appear, and the truncation test expects it exactly once, followed by a space
// and a newline.
const char kNoTableMessage[] = "****** error: No Huffmantable for that part of bitstream";

// Resetting first means the buffer then holds exactly these bytes, eight bits each, so bitCount()
// equals 8 × bytes.size().
void Fill(WordBitBuffer& b, const std::vector<uint8_t>& bytes) {
    b.reset();
    for (uint8_t v : bytes) b.put(v, 8);
}

// All bits a buffer holds, read without moving it.
std::vector<uint32_t> HeldWords(const WordBitBuffer& b) {
    // Only peekAt is used, so readPos() and bitCount() stay as they were and the result can be
    // compared before and after a decode.
    std::vector<uint32_t> words;
    int n = 0;
    // Full 32-bit words first; e.g. 100 held bits give three full words here and one 4-bit word
    // below.
    for (; n + 32 <= b.bitCount(); n += 32) words.push_back(b.peekAt(b.readPos() + n, 32));
    if (n < b.bitCount()) words.push_back(b.peekAt(b.readPos() + n, b.bitCount() - n));
    return words;
}

// Returns what decodeUnpackedFrame returns: the main data's bit count, or -1 when the frame is
// refused. Each call uses a fresh buffer, so nothing left from an earlier frame is read.
int DecodeBytes(Layer3Repacker& writer, const std::vector<uint8_t>& bytes) {
    WordBitBuffer frame(8192);
    Fill(frame, bytes);
    return writer.decodeUnpackedFrame(frame);
}

// Within 1e-6 relative. The decoder's gain table ends at 2^(-127/4) x 32768: where a band's step lies
// beyond it (a global_gain 140 or more below 210, as in an encoder's last, nearly silent frame) the decoder
// writes 0, while the value itself is below 2^-32 x 32768 x |ix|^(4/3).
bool CloseEnough(float ours, float decoder, int ix) {
    // Exact equality covers identical values and the case where both are zero.
    if (ours == decoder) return true;
    const double a = std::fabs(double(ours));
    // The decoder's 0 from its exhausted gain table is accepted if ours stays under the bound
    // named above; e.g. for ix 1 that bound is 32768 × 2^-32 = 2^-17, about 7.6e-6.
    if (decoder == 0.0f) return a <= std::pow(std::abs(double(ix)), 4.0 / 3.0) * 32768.0 * std::pow(2.0, -32.0);
    // Relative to the larger magnitude, so a value against its negative always fails.
    return std::fabs(double(ours) - double(decoder)) <= 1e-6 * std::max(a, std::fabs(double(decoder)));
}

// The band table the re-packer uses: for MPEG-2.5 at 11025 and 12000 Hz the 16 kHz one. The decoder reads
// those rates with the 22050 Hz borders (their short-block borders differ), which makes its output differ
// from mpg123's in frames with short blocks; with the 16 kHz borders it matches mpg123 within ISO/IEC
// 11172-4 full accuracy. The oracle is therefore run with the 16 kHz table there.
const SfbBandTable* OracleBands(int sampleRate) {
    // nullptr makes DecodeWithDecoderSteps use its own band table for the rate.
    return sampleRate == 11025 || sampleRate == 12000 ? SfbBandTableForRate(16000) : nullptr;
}

// The first run serves both as the result and to learn the sample rate. Only at 11025 and 12000 Hz
// is the frame decoded a second time with the 16 kHz table, and that second result replaces the
// first.
OracleFrame OracleFor(const std::vector<uint8_t>& bytes) {
    const OracleFrame first = DecodeWithDecoderSteps(bytes);
    const SfbBandTable* bands = OracleBands(first.sampleRate);
    return bands ? DecodeWithDecoderSteps(bytes, bands) : first;
}

// Compares every granule and channel with the decoder's steps; returns the number of differing values.
int CompareWithOracle(const Layer3Repacker& writer, const OracleFrame& oracle, const std::string& where) {
    // Reads the writer's granule data from its most recent decode, so this must run right after
    // decodeUnpackedFrame on the same bytes as the oracle.
    const RepackGranuleData& d = writer.granuleData();
    int differences = 0;
    // Every mismatch is counted, but only the first five become test failures, which keeps the
    // output short when a whole frame differs.
    auto check = [&](bool same, const char* what, int gr, int ch, int index) {
        if (same) return;
        if (++differences <= 5)
            ADD_FAILURE() << where << ": " << what << " gr " << gr << " ch " << ch << " at " << index;
    };
    for (int gr = 0; gr < oracle.granules; ++gr) {
        for (int ch = 0; ch < oracle.channels; ++ch) {
            const OracleChannel& o = oracle.g[gr][ch];
            for (int k = 0; k < 576; ++k) {
                // Quantized values must match exactly, line by line, and dequantized values must
                // agree within CloseEnough.
                check(d.ix[gr][ch][k] == o.ix[k], "ix", gr, ch, k);
                check(CloseEnough(d.xr[gr][ch][k], o.xr[k], o.ix[k]), "xr", gr, ch, k);
            }
            // The decoder counts at least one line.
            check(std::max(d.nonzero[gr][ch], 1) == o.gi.nonzeroCount, "nonzero", gr, ch, 0);
            // Only a window-switched granule with block_type 2 has short bands. A mixed one keeps
            // long bands below its short ones.
            const bool shortBlock = o.gi.window_switching_flag && o.gi.block_type == 2;
            if (!shortBlock || o.gi.mixed_block_flag) {
                // All 21 long bands for a long block. For a mixed block only its long part: 8
                // bands in MPEG-1, 6 otherwise.
                const int longBands = !shortBlock ? 21 : (oracle.mpeg1 ? 8 : 6);
                for (int b = 0; b < longBands; ++b) {
                    check(d.scalefacL[gr][ch][b] == o.sf.longSf[b], "scalefacL", gr, ch, b);
                    check(d.illegalL[gr][ch][b] == o.sf.isLimitLong[b], "illegalL", gr, ch, b);
                }
                // Band 21 carries no scalefactor in the bitstream, so the re-packer must hold 0
                // there.
                if (!shortBlock) check(d.scalefacL[gr][ch][21] == 0, "scalefacL band 21", gr, ch, 21);
            }
            if (shortBlock) {
                // Mixed blocks start their short scalefactors at band 3. scalefacS is band-major
                // (3b + w) while the oracle indexes window first, then band.
                for (int b = o.gi.mixed_block_flag ? 3 : 0; b < 12; ++b) {
                    for (int w = 0; w < 3; ++w)
                        check(d.scalefacS[gr][ch][3 * b + w] == o.sf.shortSf[w][b], "scalefacS", gr, ch, 3 * b + w);
                    check(d.illegalS[gr][ch][b] == o.sf.isLimitShort[b], "illegalS", gr, ch, b);
                }
                // Band 12 has no transmitted scalefactor either, so all three of its windows must
                // read 0.
                for (int w = 0; w < 3; ++w)
                    check(d.scalefacS[gr][ch][36 + w] == 0, "scalefacS band 12", gr, ch, 36 + w);
            }
            check(d.intensityScale[gr][ch] == o.gi.intensityScale, "intensityScale", gr, ch, 0);
        }
    }
    return differences;
}

TEST(SpectrumDecode, AgreesWithTheDecoderOnEveryFixture) {
    const std::vector<std::string> names = FixtureNames();
    // Fewer fixtures would make the coverage counts at the end meaningless.
    ASSERT_GE(names.size(), 20u);
    Layer3Repacker writer(RepackerRole::Writer);
    ASSERT_TRUE(writer.valid());
    // stderr is captured across every fixture so that a single no-table message anywhere fails the
    // test.
    testing::internal::CaptureStderr();
    int framesDecoded = 0, shortGranules = 0, lsfFrames = 0, monoFrames = 0;
    for (const std::string& name : names) {
        const std::vector<ExtractedFrame> frames = ExtractFrames(ReadFile(FixturePath(name)));
        EXPECT_GT(frames.size(), 10u) << name;
        int differences = 0;
        // A fixture stops at the first frame that shows any difference. Together with the
        // five-failure cap this limits the output of a broken fixture.
        for (size_t i = 0; i < frames.size() && differences == 0; ++i) {
            const ExtractedFrame& f = frames[i];
            // Tag frames and frames whose main data is not available are skipped; the oracle could
            // not decode them.
            if (f.isTag || !f.mainDataAvailable) continue;
            const std::vector<uint8_t> bytes = UnpackedFrame(f);
            const OracleFrame oracle = OracleFor(bytes);
            ASSERT_TRUE(oracle.ok) << name << " frame " << i;
            const int bits = DecodeBytes(writer, bytes);
            // The bit count the re-packer reports must equal the main-data length the extractor
            // measured for the frame.
            EXPECT_EQ(bits, f.mainDataBits) << name << " frame " << i;
            differences += CompareWithOracle(writer, oracle, name + " frame " + std::to_string(i));
            ++framesDecoded;
            // These counters prove below that MPEG-2/2.5, mono and short-block granules were all
            // actually exercised.
            lsfFrames += oracle.mpeg1 ? 0 : 1;
            monoFrames += oracle.channels == 1 ? 1 : 0;
            for (int gr = 0; gr < oracle.granules; ++gr)
                for (int ch = 0; ch < oracle.channels; ++ch) {
                    const Layer3GranuleInfo& gi = oracle.g[gr][ch].gi;
                    shortGranules += gi.window_switching_flag && gi.block_type == 2 ? 1 : 0;
                }
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(kNoTableMessage), std::string::npos);
    EXPECT_GT(framesDecoded, 3000);
    EXPECT_GT(shortGranules, 100) << "the fixtures exercise short blocks";
    EXPECT_GT(lsfFrames, 500);
    EXPECT_GT(monoFrames, 100);
}

// ---------------------------------------------------------------------------------------------------------
// Synthetic frames: the bitstream's edge cases.

// Scalefactor (value, bits) list of MPEG-1 long blocks: bands 0..10 with slen1 bits, 11..20 with slen2.
std::vector<std::pair<int, int>> Mpeg1Long(const std::vector<int>& values, int slen1, int slen2) {
    std::vector<std::pair<int, int>> out;
    // values needs at least 21 entries. Bands 0..10 take slen1 bits and 11..20 take slen2; e.g.
    // slen 4 and 3 give 44 + 30 = 74 bits.
    for (int b = 0; b < 21; ++b) out.emplace_back(values[b], b < 11 ? slen1 : slen2);
    return out;
}

// MPEG-1 short blocks: bands 0..5 with slen1 bits, 6..11 with slen2, three windows each; values[3b + w].
std::vector<std::pair<int, int>> Mpeg1Short(const std::vector<int>& values, int slen1, int slen2) {
    std::vector<std::pair<int, int>> out;
    for (int b = 0; b < 12; ++b)
        for (int w = 0; w < 3; ++w) out.emplace_back(values[3 * b + w], b < 6 ? slen1 : slen2);
    return out;
}

void SetLines(SynthChannel& c, int from, const std::vector<int>& values) {
    // Only the given lines are written; the others keep whatever they held.
    for (size_t i = 0; i < values.size(); ++i) c.ix[from + static_cast<int>(i)] = values[i];
}

double Dequantized(int ix, double exponent) {
    // |ix|^(4/3) × 2^exponent × 32768, carrying ix's sign. E.g. ix -8 with exponent -2 gives 16 ×
    // 0.25 × 32768 = 131072, returned as -131072.
    const double y = std::pow(std::abs(double(ix)), 4.0 / 3.0) * std::pow(2.0, exponent) * 32768.0;
    return ix < 0 ? -y : y;
}

class SpectrumFrames : public ::testing::Test {
protected:
    // A writer that failed to construct would make every comparison meaningless.
    void SetUp() override { ASSERT_TRUE(writer.valid()); }

    // Decodes the frame with the re-packer and with the decoder's steps and expects them to agree.
    int DecodeAndCompare(const SynthFrame& f, const std::string& what) {
        // The oracle is kept in the member so that the flag tests can inspect its stereo output
        // afterwards. The bit count is returned for tests that check lengths.
        const std::vector<uint8_t> bytes = BuildUnpackedFrame(f);
        oracle = OracleFor(bytes);
        EXPECT_TRUE(oracle.ok) << what;
        const int bits = DecodeBytes(writer, bytes);
        EXPECT_EQ(CompareWithOracle(writer, oracle, what), 0);
        return bits;
    }

    // One writer serves the whole test, so each decode overwrites the previous granule data.
    Layer3Repacker writer{RepackerRole::Writer};
    OracleFrame oracle;
};

TEST_F(SpectrumFrames, BigValuesZeroDecodesToSilence) {
    // part2_3_length holds the scalefactors and nothing else: 576 zeros, nonzero 0.
    SynthFrame f;
    // Stereo MPEG-1 (mode 0): two granules × two channels, all four carrying the same
    // scalefactors.
    f.mode = 0;
    std::vector<int> values(21);
    // Values are kept within their widths: at most 15 for the 4-bit bands 0..10 and at most 7 for
    // the 3-bit bands 11..20.
    for (int b = 0; b < 21; ++b) values[b] = b < 11 ? (3 * b + 1) % 16 : (5 * b) % 8;
    for (int gr = 0; gr < 2; ++gr)
        for (int ch = 0; ch < 2; ++ch) {
            SynthChannel& c = f.ch[gr][ch];
            c.scalefac_compress = 15;  // slen1 4, slen2 3
            c.scalefactors = Mpeg1Long(values, 4, 3);
            // The gain has no effect on zero lines; only the scalefactors carry bits.
            c.global_gain = 150;
        }
    const int bits = DecodeAndCompare(f, "big_values 0");
    // 11 × 4 + 10 × 3 = 74 bits per granule and channel, 296 for all four. Nothing else is in the
    // main data.
    EXPECT_EQ(bits, 4 * (11 * 4 + 10 * 3));
    const RepackGranuleData& d = writer.granuleData();
    for (int gr = 0; gr < 2; ++gr)
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(d.nonzero[gr][ch], 0);
            for (int k = 0; k < 576; ++k) {
                // ASSERT stops at the first bad line instead of printing 576 failures.
                ASSERT_EQ(d.ix[gr][ch][k], 0);
                ASSERT_EQ(d.xr[gr][ch][k], 0.0f);
            }
            for (int b = 0; b < 21; ++b) EXPECT_EQ(d.scalefacL[gr][ch][b], values[b]);
            EXPECT_EQ(d.scalefacL[gr][ch][21], 0);
        }
}

TEST_F(SpectrumFrames, LinbitsTablesAddEscapeBitsBeforeTheSign) {
    // Tables 16 to 31 are the pair tables with linbits. Each is tried on its own frame.
    for (int table = 16; table < 32; ++table) {
        const int linbits = kHuffPairTables[table].linbits;
        // The largest value the table can code, 15 plus all escape bits set; e.g. linbits 4 gives
        // 15 + 15 = 30.
        const int top = 15 + (1 << linbits) - 1;
        SynthFrame f;
        // Mono (mode 3): only ch[0][0] carries values.
        f.mode = 3;
        SynthChannel& c = f.ch[0][0];
        // Gain 200 gives the exponent (200 - 210) / 4 = -2.5 used in the checks below;
        // scalefactors are all zero.
        c.global_gain = 200;
        c.big_values = 6;
        c.table_select[0] = c.table_select[1] = c.table_select[2] = table;
        c.region0_count = 2;  // border 3 of 44.1 kHz: line 12
        c.regionEnd[0] = 12;
        // The values cover the edges of an escape table: the maximum, a middle escape value, 15
        // with all-zero escape bits, 14 with none, and negatives. Their sign bits must be read
        // after the escape bits.
        SetLines(c, 0, {top, -(15 + ((1 << linbits) >> 1)), 15, -15, 0, 14, -1, 16, 0, 0, 3, -top});
        DecodeAndCompare(f, "table " + std::to_string(table));
        const RepackGranuleData& d = writer.granuleData();
        for (int k = 0; k < 576; ++k) ASSERT_EQ(d.ix[0][0][k], c.ix[k]) << "table " << table << " line " << k;
        EXPECT_EQ(d.nonzero[0][0], 12);
        EXPECT_NEAR(d.xr[0][0][0], Dequantized(top, -10 / 4.0), 1e-6 * std::fabs(Dequantized(top, -2.5)));
        EXPECT_NEAR(d.xr[0][0][11], Dequantized(-top, -10 / 4.0), 1e-6 * std::fabs(Dequantized(top, -2.5)));
    }
}

TEST_F(SpectrumFrames, Count1QuadrupleCrossingTheEndOfTheGranulesBitsIsDroppedAndReadingStepsBack) {
    struct Case {
        int table;
        int cut;
    };  // cut: bits of the last quadruple beyond part2_3_length
    // Table A (0, 0, 1, -1): a 4-bit code and 2 sign bits, the last sign bit beyond the end; table A
    // (0, 0, 0, 1) with 2 code bits and its sign beyond; table B (1, -1, 0, 1): 4 bits, 3 signs, 1 beyond.
    const Case cases[] = {{0, 1}, {0, 3}, {1, 1}};
    for (const Case& cs : cases) {
        SynthFrame f;
        f.mode = 0;
        SynthChannel& a = f.ch[0][0];
        a.count1table_select = cs.table;
        // With big_values 0 all 16 lines fall in the count1 region, i.e. four quadruples.
        a.count1End = 16;
        const std::vector<int> last =
            cs.table == 1 ? std::vector<int>{1, -1, 0, 1}
                          : (cs.cut == 1 ? std::vector<int>{0, 0, 1, -1} : std::vector<int>{0, 0, 0, 1});
        // Three complete quadruples that fit within part2_3_length and must survive.
        SetLines(a, 0, {1, 0, -1, 0, 0, 0, 0, 0, -1, 1, 1, 1});
        // The fourth quadruple, whose bits will be cut short.
        SetLines(a, 12, last);
        // The next granules' data starts at the cut: they must decode from there.
        SynthChannel& b = f.ch[0][1];
        b.count1table_select = 1;
        b.count1End = 8;
        SetLines(b, 0, {1, 1, 1, 1, 0, -1, 0, 1});
        SynthChannel& c = f.ch[1][0];
        c.big_values = 2;
        c.table_select[0] = 1;
        c.regionEnd[0] = 576;
        SetLines(c, 0, {1, -1, 0, 1, 0, 1, -1, 0});
        c.count1End = 8;
        // Length of a's bits as written, less the cut.
        SynthFrame probe = f;
        probe.ch[0][1] = SynthChannel();
        probe.ch[1][0] = SynthChannel();
        const std::vector<uint8_t> probeBytes = BuildUnpackedFrame(probe);
        Layer3Repacker probeWriter(RepackerRole::Writer);
        WordBitBuffer pb(8192);
        Fill(pb, probeBytes);
        ASSERT_GE(probeWriter.decodeUnpackedFrame(pb), 0);
        a.part2_3_length = probeWriter.sideInfo().part2_3_length[0][0] - cs.cut;

        const std::string what = "table " + std::to_string(cs.table) + " cut " + std::to_string(cs.cut);
        const int bits = DecodeAndCompare(f, what);
        // The total follows the side info's lengths, not the bits consumed, so the overrunning
        // read does not shift the count.
        EXPECT_EQ(bits, a.part2_3_length + writer.sideInfo().part2_3_length[0][1] +
                            writer.sideInfo().part2_3_length[1][0] + writer.sideInfo().part2_3_length[1][1]);
        const RepackGranuleData& d = writer.granuleData();
        for (int k = 0; k < 12; ++k) EXPECT_EQ(d.ix[0][0][k], a.ix[k]) << what << " line " << k;
        // The cut quadruple is dropped entirely rather than partly kept.
        for (int k = 12; k < 576; ++k) EXPECT_EQ(d.ix[0][0][k], 0) << what << " line " << k;
        EXPECT_EQ(d.nonzero[0][0], 12) << what;
        // The next granules must decode intact, which shows reading stepped back to a's end before
        // continuing.
        for (int k = 0; k < 576; ++k) EXPECT_EQ(d.ix[0][1][k], b.ix[k]) << what << " line " << k;
        for (int k = 0; k < 576; ++k) EXPECT_EQ(d.ix[1][0][k], c.ix[k]) << what << " line " << k;
    }
}

TEST_F(SpectrumFrames, ScfsiCopiesGroupsFromGranuleZero) {
    // first fits the 3 bits granule 0 uses; second fits the 2 bits granule 1 uses.
    std::vector<int> first(21), second(21);
    for (int b = 0; b < 21; ++b) {
        first[b] = (b * 5 + 2) % 8;
        second[b] = (b + 1) % 4;
    }
    // One case copies all four groups; the other copies groups 0 and 2 and sends groups 1 and 3.
    const int scfsiCases[2][4] = {{1, 1, 1, 1}, {1, 0, 1, 0}};
    for (const auto& scfsi : scfsiCases) {
        SynthFrame f;
        f.mode = 3;
        std::copy(scfsi, scfsi + 4, f.scfsi[0]);
        SynthChannel& g0 = f.ch[0][0];
        g0.scalefac_compress = 13;  // slen1 3, slen2 3
        g0.scalefactors = Mpeg1Long(first, 3, 3);
        SynthChannel& g1 = f.ch[1][0];
        g1.scalefac_compress = 9;  // slen1 2, slen2 2
        // Band group borders for scfsi: 0-5, 6-10, 11-15 and 16-20.
        static const int kGroupStart[5] = {0, 6, 11, 16, 21};
        // Granule 1 carries only the groups it does not copy, each band in 2 bits.
        for (int group = 0; group < 4; ++group)
            if (!scfsi[group])
                for (int b = kGroupStart[group]; b < kGroupStart[group + 1]; ++b)
                    g1.scalefactors.emplace_back(second[b], 2);
        // Both granules carry the same 8 lines. Granule 1's spectrum then starts right after its
        // shortened scalefactor part, so a wrong scfsi length would corrupt it.
        for (SynthChannel* c : {&g0, &g1}) {
            c->big_values = 4;
            c->table_select[0] = c->table_select[1] = c->table_select[2] = 1;
            SetLines(*c, 0, {1, 0, -1, 1, 0, 1, 1, -1});
        }
        const std::string what = "scfsi " + std::to_string(scfsi[0]) + std::to_string(scfsi[1]) +
                                 std::to_string(scfsi[2]) + std::to_string(scfsi[3]);
        DecodeAndCompare(f, what);
        const RepackGranuleData& d = writer.granuleData();
        for (int b = 0; b < 21; ++b) {
            const int group = b < 6 ? 0 : (b < 11 ? 1 : (b < 16 ? 2 : 3));
            EXPECT_EQ(d.scalefacL[0][0][b], first[b]) << what << " band " << b;
            // Copied groups must show granule 0's values, the others granule 1's.
            EXPECT_EQ(d.scalefacL[1][0][b], scfsi[group] ? first[b] : second[b]) << what << " band " << b;
        }
        for (int k = 0; k < 8; ++k) EXPECT_EQ(d.ix[1][0][k], g1.ix[k]) << what;
    }
}

TEST_F(SpectrumFrames, ShortBlocksKeepBand12WithoutScalefactorAndNoPreEmphasis) {
    SynthFrame f;
    f.mode = 3;
    SynthChannel& c = f.ch[0][0];
    c.window_switching_flag = 1;
    c.block_type = 2;
    c.global_gain = 180;
    c.scalefac_scale = 1;
    c.preflag = 1;  // ISO/IEC 11172-3 applies pre-emphasis to long blocks only
    // Different subblock gains per window let the checks below tell the windows apart.
    c.subblock_gain[0] = 1;
    c.subblock_gain[1] = 0;
    c.subblock_gain[2] = 2;
    c.scalefac_compress = 15;  // slen1 4, slen2 3
    std::vector<int> sf(36);
    // Values fit their widths: the first 18 (bands 0..5) 4 bits, the rest 3 bits.
    for (int i = 0; i < 36; ++i) sf[i] = i < 18 ? (i * 7) % 16 : (i * 3) % 8;
    c.scalefactors = Mpeg1Short(sf, 4, 3);
    c.table_select[0] = 7;
    c.table_select[1] = 15;
    c.regionEnd[0] = 36;  // 3 x short border 3 at 44.1 kHz
    c.big_values = 232;   // lines 0 .. 463: band 12 window 0 is 408 .. 463
    // Region 0 holds -5..5, which table 7 can code. Above that, every fifth line gets -15..15 for
    // table 15, the rest are zero.
    for (int k = 0; k < 464; ++k) c.ix[k] = k < 36 ? (k * 7) % 11 - 5 : (k % 5 == 0 ? (k * 13) % 31 - 15 : 0);
    // A nonzero value on the last line pins nonzero at 464.
    c.ix[463] = 9;
    DecodeAndCompare(f, "short block");
    const RepackGranuleData& d = writer.granuleData();
    for (int w = 0; w < 3; ++w) EXPECT_EQ(d.scalefacS[0][0][36 + w], 0);
    for (int i = 0; i < 36; ++i) EXPECT_EQ(d.scalefacS[0][0][i], sf[i]);
    EXPECT_EQ(d.nonzero[0][0], 464);
    // Band 12 (lines 408 .. 463 of window 0): global gain and subblock gain only.
    int band12Values = 0;
    for (int k = 408; k < 464; ++k) {
        ASSERT_EQ(d.ix[0][0][k], c.ix[k]);
        // No scalefactor in band 12: (global_gain - 210 - 8 × subblock_gain[0]) / 4 = (180 - 210 -
        // 8) / 4 = -9.5.
        const double expected = Dequantized(c.ix[k], (180 - 210 - 8 * 1) / 4.0);
        EXPECT_NEAR(d.xr[0][0][k], expected, 1e-6 * std::fabs(expected)) << k;
        band12Values += c.ix[k] != 0 ? 1 : 0;
    }
    EXPECT_GT(band12Values, 5);
    // Band 11 (short border 106, width 30), window 2: scalefactor x 1, no pretab although preflag is set.
    for (int k = 3 * 106 + 2 * 30; k < 3 * 106 + 3 * 30; ++k) {
        // With scalefac_scale 1 each scalefactor step halves the value, and window 2's subblock
        // gain adds -16. E.g. sf[35] = 1 gives -1 + (180 - 210 - 16) / 4 = -12.5.
        const double expected = Dequantized(c.ix[k], -sf[3 * 11 + 2] + (180 - 210 - 8 * 2) / 4.0);
        EXPECT_NEAR(d.xr[0][0][k], expected, 1e-6 * std::fabs(expected)) << k;
    }
}

TEST_F(SpectrumFrames, RegionBordersPastTheTableAreClamped) {
    // region0_count 15 and region1_count 7 name border 24 of a 23-border table: region 1 runs to
    // 2 x big_values. A start block (window switching, block type 1) gets region1_count 20 - 7.
    struct Case {
        int windowSwitching;
        int blockType;
        int region0End;
    };
    const Case cases[] = {{0, 0, 162}, {1, 1, 36}};
    for (const Case& cs : cases) {
        SynthFrame f;
        f.mode = 3;
        SynthChannel& c = f.ch[0][0];
        c.window_switching_flag = cs.windowSwitching;
        c.block_type = cs.blockType;
        c.region0_count = 15;
        c.region1_count = 7;
        c.big_values = 100;
        c.table_select[0] = 7;
        c.table_select[1] = 13;
        c.table_select[2] = 2;
        c.regionEnd[0] = cs.region0End;
        c.regionEnd[1] = 576;
        // Region 0 lines hold -5..5 for table 7; region 1 lines hold -15..15 for table 13.
        for (int k = 0; k < 200; ++k) c.ix[k] = k < cs.region0End ? (k * 5) % 11 - 5 : (k * 7) % 31 - 15;
        const std::string what = "block type " + std::to_string(cs.blockType);
        DecodeAndCompare(f, what);
        for (int k = 0; k < 576; ++k) ASSERT_EQ(writer.granuleData().ix[0][0][k], c.ix[k]) << what << " line " << k;
        if (cs.windowSwitching) {
            // The re-packer keeps the side info's region1_count derived as 20 - 7 for the start
            // block.
            EXPECT_EQ(writer.sideInfo().region1_count[0][0], 13);
        }
    }
}

TEST_F(SpectrumFrames, BigValuesAbove288AreRefusedWithNothingDecodedAndTheFrameIntact) {
    SynthFrame f;
    f.mode = 0;
    // A valid frame is decoded first so that granule data holds known contents to compare against
    // after each refusal.
    f.ch[0][0].big_values = 4;
    f.ch[0][0].table_select[0] = 1;
    SetLines(f.ch[0][0], 0, {1, 1, -1, 0, 0, 1, 1, 0});
    ASSERT_GT(DecodeBytes(writer, BuildUnpackedFrame(f)), 0);
    const RepackGranuleData before = writer.granuleData();
    for (int gr = 0; gr < 2; ++gr) {
        for (int ch = 0; ch < 2; ++ch) {
            SynthFrame bad = f;
            // 289 pairs would be 578 lines, beyond a granule's 576. Each granule and channel is
            // tried alone.
            bad.ch[gr][ch].big_values = 289;
            bad.ch[gr][ch].part2_3_length = 40;
            WordBitBuffer frame(8192);
            Fill(frame, BuildUnpackedFrame(bad));
            const std::vector<uint32_t> bits = HeldWords(frame);
            const int readPos = frame.readPos();
            // A refusal must report -1 and leave the frame's bits, its read position and the
            // earlier granule data byte for byte unchanged.
            EXPECT_EQ(writer.decodeUnpackedFrame(frame), -1);
            EXPECT_EQ(HeldWords(frame), bits);
            EXPECT_EQ(frame.readPos(), readPos);
            EXPECT_EQ(std::memcmp(&before, &writer.granuleData(), sizeof(before)), 0) << "granule data changed";
        }
    }
}

TEST_F(SpectrumFrames, TruncatedMainDataReportsTheMissingCodeOnceAndReadsZeros) {
    SynthFrame f;
    f.mode = 3;
    SynthChannel& c = f.ch[0][0];
    c.big_values = 40;
    // Table 13 codes every value in -15..15 without escape bits.
    c.table_select[0] = c.table_select[1] = c.table_select[2] = 13;
    for (int k = 0; k < 80; ++k) c.ix[k] = (k * 7) % 31 - 15;
    std::vector<uint8_t> bytes = BuildUnpackedFrame(f);
    // 4 header bytes and 17 side-info bytes (MPEG-1 mono, no CRC), then only 6 main-data bytes.
    // The rest of the Huffman data is missing.
    bytes.resize(4 + 17 + 6);  // header, side info and the first 6 bytes of main data
    testing::internal::CaptureStderr();
    // Truncation is not a refusal; the decode still returns a length.
    EXPECT_GE(DecodeBytes(writer, bytes), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // Exactly one message: the missing code is reported once, not once per unreadable pair.
    EXPECT_EQ(err, std::string(kNoTableMessage) + " \n");
    // Whatever was read from the missing bits must not push the count past the 80 lines sent.
    EXPECT_LE(writer.granuleData().nonzero[0][0], 80);
}

// ---------------------------------------------------------------------------------------------------------
// Band flags of joint-stereo frames

TEST(SpectrumDecodeFlags, MidSideOnlyMarksEveryBandMidSideAndNoneIntensity) {
    Layer3Repacker writer(RepackerRole::Writer);
    int longGranules = 0, shortGranules = 0;
    // Fixtures without intensity stereo, in plain stereo and joint stereo, MPEG-1 and MPEG-2.
    for (const char* name : {"cbr128_js.mp3", "cbr128_stereo.mp3", "mpeg2_16000.mp3", "cbr192_js.mp3"}) {
        for (const ExtractedFrame& fr : ExtractFrames(ReadFile(FixturePath(name)))) {
            if (fr.isTag || !fr.mainDataAvailable) continue;
            ASSERT_GE(DecodeBytes(writer, UnpackedFrame(fr)), 0);
            // Mode sits in the top two bits of header byte 3 and mode_extension in the next two.
            // Extension bit 0 is intensity, bit 1 is mid/side.
            const int mode = fr.headerAndSideInfo[3] >> 6;
            const int extension = (fr.headerAndSideInfo[3] >> 4) & 3;
            ASSERT_NE(extension & 1, 1) << "no intensity in these fixtures";
            // MPEG-1 frames have two granules, MPEG-2/2.5 frames one.
            for (int gr = 0; gr < (fr.mpeg1 ? 2 : 1); ++gr) {
                // The block kind is taken from channel 0's side info.
                const bool shortKind =
                    writer.sideInfo().window_switching_flag[gr][0] == 1 && writer.sideInfo().block_type[gr][0] == 2;
                const bool midSide = mode == 1 && extension == 2;
                // 39 slots: 13 short bands × 3 windows. Long blocks use only the first 21, so
                // every mid/side slot is set for short granules but only slots below 21 for long
                // ones.
                for (int i = 0; i < 39; ++i) {
                    EXPECT_EQ(writer.isFlags()[gr][i], 0) << name;
                    EXPECT_EQ(writer.msFlags()[gr][i], midSide && (shortKind || i < 21) ? 1 : 0) << name << " " << i;
                }
                if (midSide) (shortKind ? shortGranules : longGranules) += 1;
            }
        }
    }
    EXPECT_GT(longGranules, 100);
    EXPECT_GT(shortGranules, 5);
}

// Checks the flags against what the decoder does with the frame: in a band marked intensity-coded the
// decoder rebuilds the right channel from the left one wherever the left one has a value; in a band above
// the right channel's last value that is not marked, the right channel stays silent (left/right) or equal
// to the left one (mid/side). lines(b, w): the lines of band b, window w.
template <typename Lines>
void ExpectDecoderAgreesWithFlags(const OracleFrame& o, const Layer3Repacker& writer, int bands, int windows,
                                  Lines lines, bool midSide, const std::string& what) {
    for (int w = 0; w < windows; ++w) {
        for (int b = 0; b < bands; ++b) {
            // Short blocks index 3 × band + window; long blocks index the band alone.
            const int flag = windows == 3 ? 3 * b + w : b;
            const bool intensity = writer.isFlags()[0][flag] == 1;
            // Mid/side is flagged only in bands that are not intensity-coded, and only when the
            // frame uses mid/side.
            EXPECT_EQ(writer.msFlags()[0][flag], midSide && !intensity ? 1 : 0) << what << " band " << b;
            int from = 0, to = 0;
            lines(b, w, &from, &to);
            for (int k = from; k < to; ++k) {
                const OracleChannel& left = o.g[0][0];
                const OracleChannel& right = o.g[0][1];
                // Only lines where the left has a value and the right's own spectrum is zero show
                // what the decoder's stereo step did.
                if (left.xr[k] == 0.0f || right.xr[k] != 0.0f) continue;
                if (intensity) {
                    // Intensity rebuilds the right from the left, so a nonzero left line gives a
                    // nonzero right line.
                    EXPECT_NE(right.stereo[k], 0.0f) << what << " band " << b << " window " << w << " line " << k;
                } else if (midSide) {
                    // Mid/side with a zero side line makes both outputs equal: (M + 0) and (M - 0)
                    // scaled alike.
                    EXPECT_EQ(right.stereo[k], left.stereo[k]) << what << " band " << b << " line " << k;
                } else {
                    EXPECT_EQ(right.stereo[k], 0.0f) << what << " band " << b << " window " << w << " line " << k;
                }
            }
        }
    }
}

TEST_F(SpectrumFrames, IntensityBandsOfLongBlocks) {
    // 44.1 kHz. Left: values up to line 61 (band 10, first zero band 11); right: up to line 19 (band 4,
    // first zero band 5); right band 7 holds the illegal position 7.
    for (int extension : {1, 3}) {
        SynthFrame f;
        f.mode = 1;
        f.modeExtension = extension;
        for (int gr = 0; gr < 2; ++gr) {
            SynthChannel& l = f.ch[gr][0];
            l.big_values = 31;
            l.table_select[0] = l.table_select[1] = l.table_select[2] = 7;
            l.region0_count = 7;  // border 8: line 36
            l.region1_count = 7;  // border 16: past 62
            l.regionEnd[0] = 36;
            l.regionEnd[1] = 162;
            for (int k = 0; k < 62; ++k) l.ix[k] = (k * 3) % 7 - 3;
            l.ix[61] = 2;
            SynthChannel& r = f.ch[gr][1];
            r.big_values = 10;
            r.table_select[0] = r.table_select[1] = 7;
            r.region0_count = 3;  // border 4: line 16
            r.region1_count = 0;  // border 5: line 20
            r.regionEnd[0] = 16;
            r.regionEnd[1] = 20;
            for (int k = 0; k < 20; ++k) r.ix[k] = (k * 5) % 7 - 3;
            r.ix[19] = -1;
            r.scalefac_compress = 13;  // slen1 3, slen2 3
            // Band 7's position 7 is the largest 3-bit value, the illegal one.
            r.scalefactors = Mpeg1Long({7, 0, 3, 7, 1, 2, 0, 7, 4, 1, 5, 3, 2, 1, 0, 3, 2, 1, 4, 5, 0}, 3, 3);
        }
        const std::string what = "mode extension " + std::to_string(extension);
        DecodeAndCompare(f, what);
        for (int gr = 0; gr < 2; ++gr)
            for (int b = 0; b < 39; ++b) {
                // Intensity from the right's first zero band 5 up to the left's last band 10,
                // skipping band 7. Bands 11 on, silent on the left too, stay unflagged.
                const bool expected = b == 5 || b == 6 || b == 8 || b == 9 || b == 10;
                EXPECT_EQ(writer.isFlags()[gr][b], expected ? 1 : 0) << what << " band " << b;
                // With extension 3, every other long band below 21 is mid/side.
                EXPECT_EQ(writer.msFlags()[gr][b], extension == 3 && !expected && b < 21 ? 1 : 0) << what << " " << b;
            }
        // The 44.1 kHz long-block band borders, 21 bands plus the end at 576.
        const int border[23] = {0,  4,  8,   12,  16,  20,  24,  30,  36,  44,  52, 62,
                                74, 90, 110, 134, 162, 196, 238, 288, 342, 418, 576};
        ExpectDecoderAgreesWithFlags(
            oracle, writer, 21, 1,
            [&](int b, int, int* from, int* to) {
                *from = border[b];
                *to = border[b + 1];
            },
            extension == 3, what);
    }
}

TEST_F(SpectrumFrames, IntensityBandsOfShortBlocks) {
    // 44.1 kHz short borders 0 4 8 12 16 22 30 40 52 66 ... Left: values in all windows up to band 8 (line
    // 197: first zero band 9). Right: window 0 up to band 3, window 1 up to band 5 (line 78: first zero
    // band 6), window 2 nothing (its first zero band is then 6 as well). Right (band 7, window 0) holds the
    // illegal position 7.
    const int sb[14] = {0, 4, 8, 12, 16, 22, 30, 40, 52, 66, 84, 106, 136, 192};
    SynthFrame f;
    f.mode = 1;
    f.modeExtension = 1;
    for (int gr = 0; gr < 2; ++gr) {
        for (int ch = 0; ch < 2; ++ch) {
            SynthChannel& c = f.ch[gr][ch];
            c.window_switching_flag = 1;
            c.block_type = 2;
            // Table 7 covers the values -3..3 used in both channels.
            c.table_select[0] = c.table_select[1] = 7;
            c.regionEnd[0] = 36;
        }
        SynthChannel& l = f.ch[gr][0];
        l.big_values = 99;
        for (int k = 0; k < 198; ++k) l.ix[k] = (k * 3) % 7 - 3;
        l.ix[197] = 1;
        SynthChannel& r = f.ch[gr][1];
        r.big_values = 40;
        auto setBand = [&](int band, int window, int value) {
            // The band's window w starts at 3 × sb[band] + w × width. Odd lines get the value,
            // even lines zero.
            const int width = sb[band + 1] - sb[band];
            for (int k = 0; k < width; ++k) r.ix[3 * sb[band] + window * width + k] = (k % 2) ? value : 0;
        };
        for (int b = 0; b <= 3; ++b) setBand(b, 0, 2);
        for (int b = 0; b <= 5; ++b) setBand(b, 1, -1);
        r.ix[3 * sb[5] + 8 + 4] = 3;  // line 78, band 5 window 1
        r.scalefac_compress = 13;     // slen1 3, slen2 3
        std::vector<int> sf(36);
        for (int i = 0; i < 36; ++i) sf[i] = i % 6;
        // sf index 3 × band + window: band 7, window 0 gets 7, the illegal 3-bit position.
        sf[3 * 7 + 0] = 7;
        r.scalefactors = Mpeg1Short(sf, 3, 3);
    }
    DecodeAndCompare(f, "short intensity");
    // Window 0 flags from its first zero band 4 and skips band 7. Windows 1 and 2 flag from band
    // 6. None reaches band 9, where the left is silent.
    const std::vector<int> expected[3] = {{4, 5, 6, 8}, {6, 7, 8}, {6, 7, 8}};
    for (int gr = 0; gr < 2; ++gr)
        for (int w = 0; w < 3; ++w)
            for (int b = 0; b < 13; ++b) {
                const bool on = std::find(expected[w].begin(), expected[w].end(), b) != expected[w].end();
                EXPECT_EQ(writer.isFlags()[gr][3 * b + w], on ? 1 : 0) << "band " << b << " window " << w;
            }
    ExpectDecoderAgreesWithFlags(
        oracle, writer, 13, 3,
        [&](int b, int w, int* from, int* to) {
            const int width = sb[b + 1] - sb[b];
            *from = 3 * sb[b] + w * width;
            *to = *from + width;
        },
        false, "short intensity");
}

TEST_F(SpectrumFrames, IntensityBandsOfMpeg2) {
    // 22.05 kHz long borders 0 6 12 18 24 30 36 44 54 66 80 ... Left: up to line 79 (first zero band 10);
    // right: up to line 23 (first zero band 4). The right channel's scalefac_compress 2 x 86 + 1: intensity
    // scale 1, lengths 2, 2, 2 (table 3: 7 + 7 + 7 bands), so position 3 is the illegal one (band 5).
    SynthFrame f;
    // Header version value 2 is MPEG-2, with one granule and the 22.05 kHz table.
    f.version = 2;
    f.mode = 1;
    f.modeExtension = 1;
    SynthChannel& l = f.ch[0][0];
    l.big_values = 40;
    l.table_select[0] = l.table_select[1] = l.table_select[2] = 7;
    l.region0_count = 5;  // border 6: line 36
    l.region1_count = 3;  // border 10: line 80
    l.regionEnd[0] = 36;
    l.regionEnd[1] = 80;
    for (int k = 0; k < 80; ++k) l.ix[k] = (k * 3) % 7 - 3;
    l.ix[79] = 4;
    SynthChannel& r = f.ch[0][1];
    r.big_values = 12;
    r.table_select[0] = r.table_select[1] = 7;
    r.region0_count = 1;  // border 2: line 12
    r.region1_count = 1;  // border 4: line 24
    r.regionEnd[0] = 12;
    r.regionEnd[1] = 24;
    for (int k = 0; k < 24; ++k) r.ix[k] = (k * 5) % 7 - 3;
    r.ix[23] = 1;
    r.scalefac_compress = 2 * 86 + 1;
    const std::vector<int> positions = {0, 1, 2, 3, 1, 3, 0, 2, 1, 2, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2};
    // All 21 bands are sent in 2 bits, so position 3 = 2^2 - 1 is illegal.
    r.scalefactors = LongScalefactors(positions, std::vector<int>(21, 2));
    DecodeAndCompare(f, "MPEG-2 intensity");
    const RepackGranuleData& d = writer.granuleData();
    EXPECT_EQ(d.intensityScale[0][1], 1);
    EXPECT_EQ(d.intensityScale[0][0], 0);
    for (int b = 0; b < 21; ++b) {
        // MPEG-2's illegal position for every band is 3, the maximum of its 2-bit length.
        EXPECT_EQ(d.illegalL[0][1][b], 3);
        EXPECT_EQ(d.scalefacL[0][1][b], positions[b]);
    }
    for (int b = 0; b < 39; ++b) {
        // From the right's first zero band 4 to the left's last band 9, skipping band 5 whose
        // position is 3.
        const bool expected = b == 4 || b == 6 || b == 7 || b == 8 || b == 9;
        EXPECT_EQ(writer.isFlags()[0][b], expected ? 1 : 0) << "band " << b;
        EXPECT_EQ(writer.msFlags()[0][b], 0);
    }
    const int border[23] = {0,   6,   12,  18,  24,  30,  36,  44,  54,  66,  80, 96,
                            116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576};
    ExpectDecoderAgreesWithFlags(
        oracle, writer, 21, 1,
        [&](int b, int, int* from, int* to) {
            *from = border[b];
            *to = border[b + 1];
        },
        false, "MPEG-2 intensity");
}

// ---------------------------------------------------------------------------------------------------------
// The frame is never consumed; nothing outside the arrays is touched.

TEST(SpectrumDecodeSafety, DecodingLeavesTheFrameAndThePackingAsTheyWere) {
    const std::vector<ExtractedFrame> frames = ExtractFrames(ReadFile(FixturePath("cbr128_js.mp3")));
    // One writer decodes before repacking and the other only repacks. Equal outputs show the
    // decode changes nothing the packing uses.
    Layer3Repacker decoded(RepackerRole::Writer), plain(RepackerRole::Writer);
    decoded.setBitrateMode(kMuxModeSmallestFitting);
    plain.setBitrateMode(kMuxModeSmallestFitting);
    // The output buffers are large enough for any repacked frame within the given bit limit.
    WordBitBuffer frameA(8192), frameB(8192), outA(65536), outB(65536), chunkA(64), chunkB(64);
    int checked = 0;
    for (const ExtractedFrame& fr : frames) {
        // Tags are still repacked but not decoded, since they are not audio frames.
        if (!fr.mainDataAvailable) continue;
        const std::vector<uint8_t> bytes = UnpackedFrame(fr);
        Fill(frameA, bytes);
        Fill(frameB, bytes);
        const std::vector<uint32_t> bits = HeldWords(frameA);
        const int readPos = frameA.readPos();
        if (!fr.isTag) {
            ASSERT_GE(decoded.decodeUnpackedFrame(frameA), 0);
            ++checked;
        }
        // The decode must neither move the read position nor alter the held bits.
        ASSERT_EQ(frameA.readPos(), readPos);
        ASSERT_EQ(HeldWords(frameA), bits);
        chunkA.reset();
        chunkB.reset();
        // Both chunks get identical contents, so any difference in output comes from the decode.
        for (int i = 0; i < 8; ++i) {
            chunkA.put(0xC0u + i, 8);
            chunkB.put(0xC0u + i, 8);
        }
        outA.reset();
        outB.reset();
        // The returned values and the packed bits must be identical.
        ASSERT_EQ(decoded.repackFrame(frameA, &chunkA, outA, 65536 * 8),
                  plain.repackFrame(frameB, &chunkB, outB, 65536 * 8));
        ASSERT_EQ(HeldWords(outA), HeldWords(outB));
    }
    EXPECT_GT(checked, 100);
}

TEST(SpectrumDecodeSafety, AFrameAcrossTheEndOfItsRingDecodesTheSame) {
    const std::vector<ExtractedFrame> frames = ExtractFrames(ReadFile(FixturePath("cbr192_stereo.mp3")));
    Layer3Repacker writer(RepackerRole::Writer);
    // The 2048-byte ring is small enough that an offset near its end makes the frame wrap.
    WordBitBuffer straight(8192), wrapped(2048);
    int checked = 0;
    // Every seventh frame, for a spread of frames at modest cost.
    for (size_t i = 0; i < frames.size(); i += 7) {
        if (frames[i].isTag || !frames[i].mainDataAvailable) continue;
        const std::vector<uint8_t> bytes = UnpackedFrame(frames[i]);
        Fill(straight, bytes);
        ASSERT_GT(writer.decodeUnpackedFrame(straight), 0);
        // A copy, since the next decodes overwrite the writer's granule data.
        const RepackGranuleData expected = writer.granuleData();
        // The frame starts a few bits before the end of the ring (header and side info wrap) or a few
        // hundred (main data wraps).
        for (int lead : {2048 * 8 - 45, 2048 * 8 - 700}) {
            wrapped.reset();
            // Putting and then getting zeros advances the read position to lead while leaving
            // nothing held, so the frame's bits start lead bits into the ring.
            for (int left = lead; left > 0; left -= 32) {
                wrapped.put(0, std::min(left, 32));
                wrapped.get(std::min(left, 32));
            }
            for (uint8_t v : bytes) wrapped.put(v, 8);
            const std::vector<uint32_t> bits = HeldWords(wrapped);
            ASSERT_EQ(writer.decodeUnpackedFrame(wrapped), frames[i].mainDataBits);
            EXPECT_EQ(HeldWords(wrapped), bits);
            // The decode reads from the wrapped position without consuming anything.
            EXPECT_EQ(wrapped.readPos(), lead);
            EXPECT_EQ(std::memcmp(&expected, &writer.granuleData(), sizeof(expected)), 0) << "frame " << i;
            ++checked;
        }
    }
    EXPECT_GT(checked, 30);
}

TEST(SpectrumDecodeSafety, RandomSideInfoAndMainDataStayInBounds) {
    // A fixed seed makes any failing iteration reproducible by its index.
    std::mt19937 rng(20240611);
    Layer3Repacker writer(RepackerRole::Writer);
    WordBitBuffer frame(8192);
    // Header version values: 3 for MPEG-1, 2 for MPEG-2, 0 for MPEG-2.5.
    const int versions[3] = {3, 2, 0};
    int refused = 0, decoded = 0, mixed = 0, shortBlocks = 0;
    testing::internal::CaptureStderr();
    for (int iter = 0; iter < 4000; ++iter) {
        const int version = versions[rng() % 3];
        const int mode = static_cast<int>(rng() % 4);
        const uint32_t crc = rng() % 4 == 0 ? 0u : 1u << 16;  // protection bit 0 now and then: a CRC is dropped
        const uint32_t rate = static_cast<uint32_t>(rng() % 3);
        const uint32_t extension = static_cast<uint32_t>(rng() % 4);
        // Sync bits, version, layer bits 01 (Layer III), protection, bitrate index 5, a valid
        // sample rate index 0..2, mode and extension. Every field is legal, so only the side info
        // and main data are random.
        const uint32_t header = (0x7FFu << 21) | (uint32_t(version) << 19) | (1u << 17) | crc | (5u << 12) |
                                (rate << 10) | (uint32_t(mode) << 6) | (extension << 4);
        std::vector<uint8_t> bytes = {uint8_t(header >> 24), uint8_t(header >> 16), uint8_t(header >> 8),
                                      uint8_t(header)};
        // Header, two bytes for a possible CRC, up to 32 bytes of side info, then up to 799 random
        // bytes.
        const size_t length = 4 + 2 + 32 + rng() % 800;
        while (bytes.size() < length) bytes.push_back(static_cast<uint8_t>(rng()));
        Fill(frame, bytes);
        const int held = frame.bitCount();
        const int result = writer.decodeUnpackedFrame(frame);
        // Even random input must leave the frame's bit count and read position as they were.
        ASSERT_EQ(frame.bitCount(), held);
        ASSERT_EQ(frame.readPos(), 0);
        const RepackSideInfo& si = writer.sideInfo();
        // MPEG-1 has two granules and mono has one channel. Only those side-info slots are
        // inspected.
        const int granules = version == 3 ? 2 : 1;
        const int channels = mode == 3 ? 1 : 2;
        bool tooMany = false;
        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < channels; ++ch) {
                tooMany = tooMany || si.big_values[gr][ch] > 288;
                mixed += si.mixed_block_flag[gr][ch];
                shortBlocks += si.block_type[gr][ch] == 2 ? 1 : 0;
            }
        // big_values above 288 is the only cause of refusal here; all other random side info must
        // decode.
        ASSERT_EQ(result == -1, tooMany) << iter;
        if (result < 0) {
            ++refused;
            continue;
        }
        ++decoded;
        const RepackGranuleData& d = writer.granuleData();
        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < channels; ++ch) {
                ASSERT_GE(d.nonzero[gr][ch], 0);
                ASSERT_LE(d.nonzero[gr][ch], 576);
                for (int k = 0; k < 576; ++k) {
                    // No value may exceed 15 plus the largest escape, 8191 for linbits 13.
                    ASSERT_LE(std::abs(d.ix[gr][ch][k]), 15 + 8191);
                    // No line at or above nonzero may hold a value.
                    if (k >= d.nonzero[gr][ch]) {
                        ASSERT_EQ(d.ix[gr][ch][k], 0);
                    }
                    // A non-finite xr is accepted only on a line with a nonzero value.
                    ASSERT_TRUE(std::isfinite(d.xr[gr][ch][k]) || std::abs(d.ix[gr][ch][k]) > 0);
                }
            }
        // Both granules' flags stay 0 or 1, including the second granule of MPEG-2 frames.
        for (int gr = 0; gr < 2; ++gr)
            for (int i = 0; i < 39; ++i) {
                ASSERT_TRUE(writer.isFlags()[gr][i] == 0 || writer.isFlags()[gr][i] == 1);
                ASSERT_TRUE(writer.msFlags()[gr][i] == 0 || writer.msFlags()[gr][i] == 1);
            }
    }
    // The captured messages from broken random data are discarded.
    testing::internal::GetCapturedStderr();
    // The counts prove that refusals, decodes, mixed blocks and short blocks were all reached.
    EXPECT_GT(refused, 100);
    EXPECT_GT(decoded, 800);
    EXPECT_GT(mixed, 100) << "mixed blocks are decoded without fault";
    EXPECT_GT(shortBlocks, 100);
}

}  // namespace
