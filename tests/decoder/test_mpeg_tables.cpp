// The generated ISO tables: every Huffman table a complete prefix code over all its symbols, every band
// table rising to the end of the granule.
#include "decoder/mpeg_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

// One code word as its value in the low bits plus its bit length, the form CheckPrefixCode works
// on.
struct Code {
    uint32_t bits;
    int length;
};

std::string AsString(const Code& c) {
    std::string s;
    // Writes the low length bits most significant first, so code 0b101 of length 4 reads 0101, and
    // two codes of equal length give equal strings only when their bits match.
    for (int i = c.length - 1; i >= 0; --i) s += ((c.bits >> i) & 1) ? '1' : '0';
    return s;
}

// Kraft sum in units of 2^-32 and whether no code is a prefix of another.
void CheckPrefixCode(const std::vector<Code>& codes, const std::string& what) {
    uint64_t kraft = 0;
    for (const Code& c : codes) {
        ASSERT_GE(c.length, 1) << what;
        ASSERT_LE(c.length, 32) << what;
        // Each code of length L takes 2^(32-L) of 2^32; the sum reaches exactly 2^32 only when no
        // leaf of the code tree is unused, e.g. lengths 1, 2, 2 give 2^31 + 2^30 + 2^30.
        kraft += uint64_t{1} << (32 - c.length);
    }
    EXPECT_EQ(kraft, uint64_t{1} << 32) << what << ": Kraft sum is not 1";
    for (size_t i = 0; i < codes.size(); ++i)
        for (size_t j = 0; j < codes.size(); ++j) {
            if (i == j) continue;
            std::string a = AsString(codes[i]), b = AsString(codes[j]);
            EXPECT_FALSE(b.compare(0, a.size(), a) == 0 && a.size() <= b.size())
                << what << ": " << a << " is a prefix of " << b;
        }
}

TEST(MpegTables, PairTablesArePrefixFreeCompleteAndCoverEverySymbol) {
    // Tables 0, 4 and 14 carry no codes; the test requires them to be null with count 0 rather
    // than just skipping them.
    const std::set<int> missing = {0, 4, 14};
    for (int t = 0; t < 32; ++t) {
        const HuffPairTable& tab = kHuffPairTables[t];
        if (missing.count(t)) {
            EXPECT_EQ(tab.codes, nullptr) << t;
            EXPECT_EQ(tab.count, 0) << t;
            continue;
        }
        ASSERT_NE(tab.codes, nullptr) << t;
        // A table of size n must list every (x, y) pair, n * n codes; mapping each pair to x * n +
        // y and counting distinct values catches a pair listed twice.
        ASSERT_EQ(tab.count, tab.size * tab.size) << t;
        std::vector<Code> codes;
        std::set<int> symbols;
        for (int i = 0; i < tab.count; ++i) {
            const HuffPairCode& c = tab.codes[i];
            ASSERT_LT(c.x, tab.size);
            ASSERT_LT(c.y, tab.size);
            symbols.insert(c.x * tab.size + c.y);
            codes.push_back({c.code, c.length});
        }
        EXPECT_EQ(symbols.size(), size_t(tab.count)) << "table " << t;
        CheckPrefixCode(codes, "pair table " + std::to_string(t));
    }
}

TEST(MpegTables, SharedCodesAndLinbits) {
    const int linbits[32] = {0, 0, 0, 0, 0, 0, 0,  0,  0, 0, 0, 0, 0, 0, 0,  0,
                             1, 2, 3, 4, 6, 8, 10, 13, 4, 5, 6, 7, 8, 9, 11, 13};
    for (int t = 0; t < 32; ++t) EXPECT_EQ(kHuffPairTables[t].linbits, linbits[t]) << t;
    // Tables 17 to 23 reuse table 16's code array and 25 to 31 reuse table 24's, so within each
    // group only linbits differs.
    for (int t = 17; t < 24; ++t) EXPECT_EQ(kHuffPairTables[t].codes, kHuffPairTables[16].codes) << t;
    for (int t = 25; t < 32; ++t) EXPECT_EQ(kHuffPairTables[t].codes, kHuffPairTables[24].codes) << t;
}

TEST(MpegTables, QuadTables) {
    for (const HuffQuadCode* tab : {kHuffQuadTableA, kHuffQuadTableB}) {
        std::vector<Code> codes;
        for (int i = 0; i < 16; ++i) {
            const HuffQuadCode& c = tab[i];
            // Entry i holds the quadruple whose bits v, w, x, y spell i from high to low, e.g. i =
            // 6 is v 0, w 1, x 1, y 0.
            EXPECT_EQ(8 * c.v + 4 * c.w + 2 * c.x + c.y, i);
            codes.push_back({c.code, c.length});
        }
        CheckPrefixCode(codes, tab == kHuffQuadTableA ? "quad A" : "quad B");
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(kHuffQuadTableB[i].length, 4);
        // Table B is a fixed four-bit code that sends each value as its bitwise complement: i = 0
        // is 1111 and i = 15 is 0000.
        EXPECT_EQ(kHuffQuadTableB[i].code, uint32_t(15 - i));
    }
}

TEST(MpegTables, BandTablesRiseToTheGranuleEnd) {
    for (const SfbBandTable& t : kSfbBandTables) {
        EXPECT_EQ(t.longBorders[0], 0);
        // 23 long borders span 22 bands over the 576 lines of a granule; 14 short borders span 13
        // bands over 192 lines, one of the three short windows.
        EXPECT_EQ(t.longBorders[22], 576) << t.sampleRate;
        EXPECT_EQ(t.shortBorders[0], 0);
        EXPECT_EQ(t.shortBorders[13], 192) << t.sampleRate;
        for (int i = 1; i < 23; ++i) EXPECT_LT(t.longBorders[i - 1], t.longBorders[i]) << t.sampleRate;
        for (int i = 1; i < 14; ++i) EXPECT_LT(t.shortBorders[i - 1], t.shortBorders[i]) << t.sampleRate;
        // Lookup by rate must return that very entry, and rates without a table, here 11025 and 0,
        // must give null.
        EXPECT_EQ(SfbBandTableForRate(t.sampleRate), &t);
    }
    EXPECT_EQ(SfbBandTableForRate(11025), nullptr);
    EXPECT_EQ(SfbBandTableForRate(0), nullptr);
}

TEST(MpegTables, SmallTablesSpotChecks) {
    EXPECT_EQ(kBitrateKbps[0][9], 128);
    EXPECT_EQ(kBitrateKbps[0][14], 320);
    EXPECT_EQ(kBitrateKbps[1][14], 160);
    EXPECT_EQ(kSlen[0][15], 4);
    EXPECT_EQ(kSlen[1][15], 3);
    const uint8_t isoPretab[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};
    for (int i = 0; i < 22; ++i) EXPECT_EQ(kPretab[i], isoPretab[i]) << "pretab band " << i;
    EXPECT_DOUBLE_EQ(kAliasCi[0], -0.6);
    EXPECT_EQ(kNrOfSfb[2][2][1], 18);
    // The synthesis window peaks at D[256] = 1.144989 (75038 / 65536).
    EXPECT_EQ(kSynthesisWindow[0], 0);
    EXPECT_EQ(kSynthesisWindow[1], -1);
    EXPECT_EQ(kSynthesisWindow[256], 75038);
    int32_t peak = 0;
    for (int32_t d : kSynthesisWindow) peak = std::max(peak, d < 0 ? -d : d);
    EXPECT_EQ(peak, 75038);
}

}  // namespace
