// Layer III Huffman coder: the bits it counts are the bits it writes, for every table of every selection
// row and for the count1 tables, and what it writes decodes back to the values with the project decoder's
// Huffman decoding (DecodeSpectrum), using the region split and tables the coder chose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "decoder/bit_buffer.h"
#include "decoder/layer3_bitstream.h"
#include "decoder/mpeg_tables.h"
#include "mux/l3_bit_ring.h"
#include "mux/l3_huffman_coder.h"
#include "mux/l3_huffman_tables.h"
#include "support_layer3_granules.h"

namespace {

// Lets a unique_ptr release a ring through bitRingFree, so a ring is still freed when an ASSERT
// leaves a test early.
struct RingDeleter {
    void operator()(EncoderBitRing* r) const { bitRingFree(r); }
};
using RingPtr = std::unique_ptr<EncoderBitRing, RingDeleter>;
// The same for the coder state, released through huffmanCoderFree.
struct CoderDeleter {
    void operator()(HuffmanCoderState* s) const { huffmanCoderFree(s); }
};
using CoderPtr = std::unique_ptr<HuffmanCoderState, CoderDeleter>;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions returning
// void. A create that does not return 0 is recorded as a failure, and the pointer that create left
// in s is handed back.
CoderPtr MakeCoder() {
    HuffmanCoderState* s = nullptr;
    EXPECT_EQ(huffmanCoderCreate(&s), 0);
    return CoderPtr(s);
}

// Every encoding gets its own fresh ring, so bitRingBitCount on it is exactly the bits of that one
// encoding.
RingPtr MakeRing() { return RingPtr(bitRingCreate(16 * 8192)); }

// Everything the ring holds, padded with zero bits to whole bytes (and a few zero bytes of slack for the
// decoder's look-ahead).
std::vector<uint8_t> Drain(EncoderBitRing* ring) {
    // The count is taken before padding, so the pad only completes the last byte.
    const int32_t bits = bitRingBitCount(ring);
    // Pads to a byte boundary. For example, 13 bits get 3 zero bits, making 16; 16 bits get none,
    // because the outer % 8 turns 8 into 0.
    bitRingPut(ring, 0, (8 - bits % 8) % 8);
    // The 8 extra bytes past the data stay zero, so the decoder's look-ahead reads zeros and not
    // memory outside the vector.
    std::vector<uint8_t> bytes(static_cast<size_t>(bitRingBitCount(ring) / 8) + 8, 0);
    bitRingReadBytes(ring, bytes.data(), bitRingBitCount(ring) / 8);
    return bytes;
}

// Maps a rate to the band table set passed to Layer3BandTable. Rates of 32000 and up give 1 (the
// rates ProjectDecode marks as mpeg1), 16000 to 31999 give 0, and lower rates give 2. For example,
// 22050 gives 0 and 11025 gives 2.
int32_t VersionSet(int32_t sampleRate) { return sampleRate >= 32000 ? 1 : (sampleRate >= 16000 ? 0 : 2); }

// Decodes `bits` Huffman-coded bits with the project decoder, the region split and tables given by h.
std::vector<int32_t> ProjectDecode(const std::vector<uint8_t>& bytes, int32_t bits, const L3HuffmanInfo& h,
                                   int32_t blockType, int32_t sampleRate) {
    BitBuffer reservoir(8192);
    reservoir.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    reservoir.markBits = 0;
    Layer3GranuleInfo gi{};
    // part2_3_length is only the Huffman bit count, because no scale factor bits precede the coded
    // spectrum here.
    gi.part2_3_length = bits;
    gi.big_values = h.big_values;
    // Block types 1, 2 and 3 all set window switching; only type 0 is a plain long block.
    gi.window_switching_flag = blockType != 0 ? 1 : 0;
    gi.block_type = blockType;
    // The decoder gets exactly the tables, region counts and count1 table the coder chose, so a
    // wrong split or table shows up as a mismatch with q.
    for (int32_t r = 0; r < 3; ++r) gi.table_select[r] = h.table_select[r];
    gi.region0_count = h.region0_count;
    gi.region1_count = h.region1_count;
    gi.count1table_select = h.count1Table;
    Layer3FrameInfo info{};
    info.channels = 1;
    info.mpeg1 = sampleRate >= 32000 ? 1 : 0;
    info.bandTableSet = VersionSet(sampleRate);
    info.sampleRate = sampleRate;
    info.bands = Layer3BandTable(info.bandTableSet, sampleRate);
    // All 576 lines start at zero, so comparing with q also checks the zero tail.
    std::vector<int32_t> values(576, 0);
    DecodeSpectrum(reservoir, values.data(), gi, info);
    return values;
}

// Gives the largest magnitude a pair table can code. A table without linbits reaches size - 1. An
// escape table reaches 15 plus the largest linbits value, for example 15 + 1 = 16 for 1 linbit and
// 15 + 8191 = 8206 for 13. A table with no codes gives 0.
int32_t TableLargest(int32_t t) {
    const HuffPairTable& table = kHuffPairTables[t];
    if (table.codes == nullptr) return 0;
    return table.linbits > 0 ? 15 + (1 << table.linbits) - 1 : table.size - 1;
}

// A random magnitude up to `largest`, often one of the values where codes change: 0, 1, 14, 15, 16 and the
// largest itself.
int32_t PickMagnitude(std::mt19937& rng, int32_t largest) {
    // largest - 1 and largest can be 0, and 14, 15 and 16 can exceed a small row's largest. Such
    // picks are rejected by the range check and fall through to the uniform draw.
    const int32_t specials[] = {0, 1, 14, 15, 16, largest, largest - 1};
    // About one draw in three tries a special value.
    if (rng() % 3 == 0) {
        const int32_t v = specials[rng() % 7];
        if (v >= 0 && v <= largest) return v;
    }
    // Otherwise the magnitude is uniform over 0..largest.
    return static_cast<int32_t>(rng() % static_cast<uint32_t>(largest + 1));
}

// Checks the selection table's shape: the rows' largest values rise strictly; each row has one to
// three tables in rising order; and every table exists and can code the row's largest value.
TEST(L3HuffmanCoder, SelectionRowsAreOrderedAndTheirTablesReachTheRowsLargestValue) {
    int32_t previous = -1;
    for (int32_t r = 0; r < kHuffTableSelectRows; ++r) {
        const HuffTableSelectRow& row = HuffTableSelectTable[r];
        EXPECT_GT(row.largest, previous) << "row " << r;
        previous = row.largest;
        ASSERT_GE(row.tableCount, 1);
        ASSERT_LE(row.tableCount, 3);
        for (int32_t k = 0; k < row.tableCount; ++k) {
            const int32_t t = row.tables[k];
            // Table 0 is allowed without codes. In that case TableLargest gives 0, so the next
            // check lets it appear only in a row whose largest is 0.
            EXPECT_TRUE(t == 0 || kHuffPairTables[t].codes != nullptr) << "row " << r;
            EXPECT_GE(TableLargest(t), row.largest) << "row " << r << " table " << t;
            if (k > 0) {
                EXPECT_GT(t, row.tables[k - 1]) << "row " << r;
            }
        }
    }
    // 8206 is TableLargest for 13 linbits, the top value the coder can handle.
    EXPECT_EQ(HuffTableSelectTable[kHuffTableSelectRows - 1].largest, 8206);
    // Every escape table is the exact fit of some row, so the rows' largest values reach every table's.
    for (int32_t t = 16; t < 32; ++t) {
        bool found = false;
        for (int32_t r = 0; r < kHuffTableSelectRows; ++r) {
            const HuffTableSelectRow& row = HuffTableSelectTable[r];
            for (int32_t k = 0; k < row.tableCount; ++k)
                found = found || (row.tables[k] == t && row.largest == TableLargest(t));
        }
        EXPECT_TRUE(found) << "table " << t;
    }
}

// For each row, the row's counter must report for each of its tables exactly the bits
// huffEncodeBigValues writes, and the project decoder must read those bits back to the original
// values.
TEST(L3HuffmanCoder, RowCountersEqualTheWrittenBitsOfEveryTableAndDecodeBack) {
    std::mt19937 rng(1234);
    for (int32_t r = 0; r < kHuffTableSelectRows; ++r) {
        const HuffTableSelectRow& row = HuffTableSelectTable[r];
        for (int32_t trial = 0; trial < 6; ++trial) {
            // The first trial always fills all 288 pairs (576 lines); the others use 1 to 288
            // pairs.
            const int32_t pairs = trial == 0 ? 288 : 1 + static_cast<int32_t>(rng() % 288);
            std::vector<int32_t> q(576, 0);
            for (int32_t i = 0; i < 2 * pairs; ++i) {
                const int32_t m = PickMagnitude(rng, row.largest);
                q[static_cast<size_t>(i)] = (rng() & 1) ? -m : m;
            }
            q[0] = row.largest;  // the row's extreme is always present
            q[1] = -std::min(row.largest, 15);
            std::vector<int32_t> a(576);
            // Counters see magnitudes only, so matching the written bits means they must add the
            // sign bits themselves.
            for (size_t i = 0; i < a.size(); ++i) a[i] = std::abs(q[i]);
            // -1 can never equal a bit count, so a slot the counter leaves unset fails the
            // comparison.
            int32_t counted[3] = {-1, -1, -1};
            row.counter(a.data(), pairs, counted);
            for (int32_t k = 0; k < row.tableCount; ++k) {
                const int32_t t = row.tables[k];
                RingPtr ring = MakeRing();
                for (int32_t p = 0; p < pairs; ++p) huffEncodeBigValues(&q[static_cast<size_t>(2 * p)], t, ring.get());
                const int32_t written = bitRingBitCount(ring.get());
                ASSERT_EQ(counted[k], written) << "row " << r << " table " << t << " pairs " << pairs;
                L3HuffmanInfo h;
                h.big_values = pairs;
                // With one table in all three regions, the decoder's region split cannot change
                // the result, so these region counts are arbitrary.
                h.table_select[0] = h.table_select[1] = h.table_select[2] = t;
                h.region0_count = 15;
                h.region1_count = 7;
                const std::vector<int32_t> back = ProjectDecode(Drain(ring.get()), written, h, 0, 44100);
                // The check here only asks that table 0 writes nothing; its decode is not
                // compared.
                if (t == 0) {
                    EXPECT_EQ(written, 0);
                    continue;
                }
                ASSERT_EQ(back, q) << "row " << r << " table " << t;
            }
        }
    }
}

// Lengths include sign bits: one for each non-zero line. Table B is a fixed 4 bits plus signs, so
// index 7 (three ones) costs 4 + 3 = 7. In table A, index 15 costs 10, four of which are signs.
TEST(L3HuffmanCoder, Count1LengthsWithSignBitsAreThoseOfTheStandard) {
    const int32_t a[16] = {1, 5, 5, 7, 5, 8, 7, 9, 5, 7, 7, 9, 7, 9, 9, 10};
    const int32_t b[16] = {4, 5, 5, 6, 5, 6, 6, 7, 5, 6, 6, 7, 6, 7, 7, 8};
    for (int32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(huffCount1Length(0, i), a[i]) << i;
        EXPECT_EQ(huffCount1Length(1, i), b[i]) << i;
        // And they are what the encoder writes.
        const int32_t quad[4] = {(i >> 3) & 1 ? -1 : 0, (i >> 2) & 1, (i >> 1) & 1 ? -1 : 0, i & 1};
        for (int32_t t = 0; t < 2; ++t) {
            RingPtr ring = MakeRing();
            huffEncodeCount1(quad, t, ring.get());
            EXPECT_EQ(bitRingBitCount(ring.get()), t == 0 ? a[i] : b[i]) << "table " << t << " index " << i;
        }
    }
}

// A spectrum for l3CodeGranuleSpectrum: big values up to `largest` over the first `bigLines` lines, then
// `count1Lines` lines of -1, 0, 1 with the given density of non-zero values, then zeros.
std::vector<int32_t> MakeSpectrum(std::mt19937& rng, int32_t largest, int32_t bigLines, int32_t count1Lines,
                                  int32_t onePercent) {
    std::vector<int32_t> q(576, 0);
    for (int32_t i = 0; i < bigLines; ++i) {
        const int32_t m = PickMagnitude(rng, largest);
        q[static_cast<size_t>(i)] = (rng() & 1) ? -m : m;
    }
    // One random big-value line gets ±largest, so the spectrum reaches the row's top value and the
    // coder must pick that row's tables.
    if (bigLines > 0)
        q[static_cast<size_t>(rng() % static_cast<uint32_t>(bigLines))] = (rng() & 1) ? -largest : largest;
    // Clamped at 576 as a guard, although the caller already keeps bigLines + count1Lines within
    // 576.
    for (int32_t i = bigLines; i < std::min(576, bigLines + count1Lines); ++i) {
        // onePercent is the chance in 100 that a count1 line is non-zero.
        if (static_cast<int32_t>(rng() % 100) < onePercent) q[static_cast<size_t>(i)] = (rng() & 1) ? -1 : 1;
    }
    return q;
}

// Holds the coder's choices, the bits l3EncodeSpectrum returned for them, and the project
// decoder's output.
struct Coded {
    L3HuffmanInfo info;
    int32_t written = 0;
    std::vector<int32_t> decoded;
};

Coded CodeWriteDecode(HuffmanCoderState* coder, const std::vector<int32_t>& q, int32_t blockType, int32_t sampleRate) {
    int32_t borders[40];
    const SfbBandTable& bands = *Layer3BandTable(VersionSet(sampleRate), sampleRate);
    // EntryBorders returns the band count and fills count + 1 borders, which the loops below use
    // as half-open ranges.
    const int32_t bandCount = l3test::EntryBorders(bands, blockType, borders);
    // The per-band largest magnitudes the coder takes as input; bands past bandCount stay zero.
    int32_t bandMax[39] = {};
    for (int32_t b = 0; b < bandCount; ++b)
        for (int32_t i = borders[b]; i < borders[b + 1]; ++i)
            bandMax[b] = std::max(bandMax[b], std::abs(q[static_cast<size_t>(i)]));
    Coded c;
    // The returned cost must match the huffmanBits the coder stores in info.
    const int32_t bits = l3CodeGranuleSpectrum(coder, q.data(), bandMax, blockType, bandCount, borders, &c.info);
    EXPECT_EQ(bits, c.info.huffmanBits);
    RingPtr ring = MakeRing();
    // Writes with exactly the choices in info, then checks that the returned count matches what
    // the ring holds.
    c.written = l3EncodeSpectrum(q.data(), c.info, ring.get());
    EXPECT_EQ(c.written, bitRingBitCount(ring.get()));
    c.decoded = ProjectDecode(Drain(ring.get()), c.written, c.info, blockType, sampleRate);
    return c;
}

TEST(L3HuffmanCoder, GranulesOfEveryRowBlockTypeAndRateCountWhatTheyWriteAndDecodeBack) {
    CoderPtr coder = MakeCoder();
    std::mt19937 rng(99);
    const int32_t rates[] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};
    const int32_t blockTypes[] = {0, 1, 2, 3};
    int32_t chosenTables[32] = {};
    int32_t count1Tables[2] = {};
    for (int32_t rate : rates) {
        for (int32_t blockType : blockTypes) {
            for (int32_t r = 0; r < kHuffTableSelectRows; ++r) {
                const int32_t largest = HuffTableSelectTable[r].largest;
                // bigLines is even and runs from 0 to 576.
                const int32_t bigLines = 2 * static_cast<int32_t>(rng() % 289);
                // count1Lines is chosen so that big and count1 lines together never pass 576.
                const int32_t count1Lines = static_cast<int32_t>(rng() % (577 - bigLines));
                // Higher rows get denser count1 regions: 5 percent for row 0, 10 for row 1, and so
                // on.
                const std::vector<int32_t> q = MakeSpectrum(rng, largest, bigLines, count1Lines, 5 + r * 5);
                const Coded c = CodeWriteDecode(coder.get(), q, blockType, rate);
                ASSERT_EQ(c.written, c.info.huffmanBits) << "rate " << rate << " block " << blockType << " row " << r;
                ASSERT_EQ(c.info.huffmanBits, c.info.bigValueBits + c.info.count1Bits);
                ASSERT_EQ(c.decoded, q) << "rate " << rate << " block " << blockType << " row " << r;
                EXPECT_EQ(c.info.regionCount, blockType == 0 ? 3 : 2);
                // Every line is accounted for exactly once: 2 per pair, 4 per quadruple, and the
                // rest in the zero region.
                EXPECT_EQ(2 * c.info.big_values + 4 * c.info.count1 + c.info.zeroCount, 576);
                EXPECT_EQ(c.info.regionPairs[0] + c.info.regionPairs[1] + c.info.regionPairs[2], c.info.big_values);
                // Tallies all three table_select entries, including those of empty regions.
                for (int32_t k = 0; k < 3; ++k) ++chosenTables[c.info.table_select[k]];
                // A count1 table counts only when quadruples are actually coded with it.
                if (c.info.count1 > 0) ++count1Tables[c.info.count1Table];
            }
        }
    }
    // The spectra reach every table that the rows offer and both count1 tables.
    for (int32_t r = 1; r < kHuffTableSelectRows; ++r) {
        int32_t uses = 0;
        const HuffTableSelectRow& row = HuffTableSelectTable[r];
        for (int32_t k = 0; k < row.tableCount; ++k) uses += chosenTables[row.tables[k]];
        EXPECT_GT(uses, 0) << "row " << r;
    }
    EXPECT_GT(count1Tables[0], 0);
    EXPECT_GT(count1Tables[1], 0);
}

TEST(L3HuffmanCoder, AllZeroSpectrumCostsNothing) {
    CoderPtr coder = MakeCoder();
    // Checks both a long block and short blocks.
    for (int32_t blockType : {0, 2}) {
        const Coded c = CodeWriteDecode(coder.get(), std::vector<int32_t>(576, 0), blockType, 44100);
        EXPECT_EQ(c.info.zeroCount, 576);
        EXPECT_EQ(c.info.count1, 0);
        EXPECT_EQ(c.info.big_values, 0);
        EXPECT_EQ(c.info.huffmanBits, 0);
        EXPECT_EQ(c.written, 0);
        for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(c.info.table_select[k], 0);
    }
}

TEST(L3HuffmanCoder, TrailingOnesBecomeCount1QuadruplesUpToTheFirstLargerValue) {
    CoderPtr coder = MakeCoder();
    std::vector<int32_t> q(576, 0);
    for (int32_t i = 0; i < 10; ++i) q[static_cast<size_t>(i)] = i % 2 ? -2 : 3;
    const int32_t tail[20] = {1, 0, -1, 1, 0, 0, 0, 0, 1, 1, 1, -1, 0, 0, 0, 1, 0, -1, 0, 1};
    for (int32_t i = 0; i < 20; ++i) q[static_cast<size_t>(10 + i)] = tail[i];
    const Coded c = CodeWriteDecode(coder.get(), q, 0, 44100);
    // Zeros from 30 on; quadruples 26..29, 22..25, 18..21, 14..17, 10..13; 6..9 holds a 3.
    EXPECT_EQ(c.info.zeroCount, 546);
    EXPECT_EQ(c.info.count1, 5);
    EXPECT_EQ(c.info.big_values, 5);
    EXPECT_EQ(c.written, c.info.huffmanBits);
    EXPECT_EQ(c.decoded, q);

    // A 2 right before the zeros leaves no quadruple.
    q[29] = 2;
    const Coded d = CodeWriteDecode(coder.get(), q, 0, 44100);
    EXPECT_EQ(d.info.count1, 0);
    EXPECT_EQ(d.info.big_values, 15);
    EXPECT_EQ(d.decoded, q);
}

TEST(L3HuffmanCoder, Count1TableIsTheCheaperOneAndATieGoesToTableA) {
    CoderPtr coder = MakeCoder();
    struct Case {
        int32_t quad[4];  // repeated 10 times after a big value
        int32_t table;
        int32_t bitsPerQuad;
    };
    // Indexes 1 and 2 cost 5 bits in both tables; 15 costs 10 in A and 8 in B; 13 costs 9 and 7. Each
    // quadruple ends in a non-zero pair so that the zero region starts right after the tenth.
    const Case cases[] = {{{0, 0, 0, 1}, 0, 5}, {{1, -1, 1, 1}, 1, 8}, {{0, 0, -1, 0}, 0, 5}, {{1, 1, 0, 1}, 1, 7}};
    for (const Case& k : cases) {
        std::vector<int32_t> q(576, 0);
        q[0] = 5;
        q[1] = 0;
        for (int32_t n = 0; n < 10; ++n)
            for (int32_t j = 0; j < 4; ++j) q[static_cast<size_t>(2 + 4 * n + j)] = k.quad[j];
        const Coded c = CodeWriteDecode(coder.get(), q, 0, 44100);
        EXPECT_EQ(c.info.count1, 10);
        EXPECT_EQ(c.info.count1Table, k.table);
        // bitsPerQuad includes signs. For example, {1, -1, 1, 1} is index 15: 8 bits in B against
        // 10 in A, so B wins with 80 bits.
        EXPECT_EQ(c.info.count1Bits, 10 * k.bitsPerQuad);
        EXPECT_EQ(c.decoded, q);
    }
}

TEST(L3HuffmanCoder, EachRegionTakesItsRowsCheapestTableAndTheLowerOnATie) {
    CoderPtr coder = MakeCoder();
    // Three long bands of 4 lines (44.1 kHz): d = 3 bands gives one band per region. Lengths with signs in
    // tables 2 and 3: (2,0) 6 and 6, (0,0) 1 and 2, (1,1) 5 and 4.
    std::vector<int32_t> q(576, 0);
    const int32_t head[12] = {2, 0, 0, 0, -2, 0, 1, -1, 2, 0, -2, 0};
    for (int32_t i = 0; i < 12; ++i) q[static_cast<size_t>(i)] = head[i];
    const Coded c = CodeWriteDecode(coder.get(), q, 0, 44100);
    EXPECT_EQ(c.info.big_values, 6);
    EXPECT_EQ(c.info.region0_count, 0);
    EXPECT_EQ(c.info.region1_count, 0);
    // Traced from the lengths above. Region 0, (2,0)(0,0), costs 6+1 = 7 in table 2 against 8 in
    // table 3. Region 1, (-2,0)(1,-1), costs 6+5 = 11 against 6+4 = 10, so table 3 wins. Region 2,
    // (2,0)(-2,0), costs 12 in both, and the tie goes to the lower table, 2.
    const int32_t tables[3] = {2, 3, 2};
    const int32_t bits[3] = {7, 10, 12};
    for (int32_t r = 0; r < 3; ++r) {
        EXPECT_EQ(c.info.table_select[r], tables[r]) << r;
        EXPECT_EQ(c.info.regionBits[r], bits[r]) << r;
        EXPECT_EQ(c.info.regionPairs[r], 2) << r;
    }
    EXPECT_EQ(c.decoded, q);
}

TEST(L3HuffmanCoder, FifteenUsesRowSixAndSixteenTheEscapeTables) {
    CoderPtr coder = MakeCoder();
    struct Case {
        int32_t value;
        int32_t tableA, tableB;  // the row's tables
    };
    const Case cases[] = {{15, 13, 15}, {16, 16, 24}, {8191, 23, 31}, {8206, 23, 31}};
    for (const Case& k : cases) {
        std::vector<int32_t> q(576, 0);
        q[0] = k.value;
        // A negative second value puts a sign bit in the pair, next to the escaped first value.
        q[1] = -3;
        const Coded c = CodeWriteDecode(coder.get(), q, 0, 44100);
        EXPECT_TRUE(c.info.table_select[0] == k.tableA || c.info.table_select[0] == k.tableB)
            << k.value << " -> table " << c.info.table_select[0];
        // A loose bound: it only shows the coder found a real code, not the too-expensive result
        // of the next test.
        EXPECT_LT(c.info.huffmanBits, 100);
        EXPECT_EQ(c.written, c.info.huffmanBits);
        EXPECT_EQ(c.decoded, q);
    }
}

TEST(L3HuffmanCoder, AValueBeyondTheLastEscapeTableMakesTheGranuleTooExpensive) {
    CoderPtr coder = MakeCoder();
    std::vector<int32_t> q(576, 0);
    // One more than 8206, the largest value any row covers.
    q[0] = 8207;
    int32_t borders[40];
    const int32_t n = l3test::EntryBorders(*Layer3BandTable(1, 44100), 0, borders);
    // Only the first band holds a value; the other bands' maxima are zero.
    int32_t bandMax[39] = {8207};
    L3HuffmanInfo info;
    // No table can code the value, so the coder reports a cost above 8 * 1440 bits.
    EXPECT_GT(l3CodeGranuleSpectrum(coder.get(), q.data(), bandMax, 0, n, borders, &info), 8 * 1440);
}

TEST(L3HuffmanCoder, LongBlockRegionsSplitTheBandsThatHoldBigValues) {
    CoderPtr coder = MakeCoder();
    struct Case {
        int32_t d;       // bands holding big values
        int32_t r0, r1;  // bands of regions 0 and 1 (region 2: the rest of d)
    };
    // For example, d = 4 gives regions of 1, 2 and 1 bands. d = 22 gives 7, 8 and 7. For d of 1 or
    // 2, the later regions get no bands.
    const Case cases[] = {{1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 2}, {5, 2, 2}, {8, 3, 3}, {21, 7, 7}, {22, 7, 8}};
    int32_t borders[40];
    l3test::EntryBorders(*Layer3BandTable(1, 44100), 0, borders);
    for (const Case& k : cases) {
        std::vector<int32_t> q(576, 0);
        q[static_cast<size_t>(borders[k.d] - 1)] = 2;  // big values end exactly with band d - 1
        q[0] = 2;
        const Coded c = CodeWriteDecode(coder.get(), q, 0, 44100);
        EXPECT_EQ(c.info.big_values, borders[k.d] / 2) << k.d;
        EXPECT_EQ(c.info.region0_count, k.r0 - 1) << k.d;
        EXPECT_EQ(c.info.region1_count, k.r1 - 1) << k.d;
        // Region ends are clamped to the end of the big values, so regions past band d - 1 get
        // zero pairs.
        const int32_t end1 = std::min(borders[k.r0 + k.r1], borders[k.d]);
        EXPECT_EQ(c.info.regionPairs[0], std::min(borders[k.r0], borders[k.d]) / 2) << k.d;
        EXPECT_EQ(c.info.regionPairs[1], (end1 - std::min(borders[k.r0], borders[k.d])) / 2) << k.d;
        EXPECT_EQ(c.info.regionPairs[2], (borders[k.d] - end1) / 2) << k.d;
        EXPECT_EQ(c.decoded, q) << k.d;
    }
}

TEST(L3HuffmanCoder, WindowSwitchingRegionZeroIsNineShortEntriesOrEightLongBands) {
    CoderPtr coder = MakeCoder();
    for (int32_t blockType : {1, 2, 3}) {
        std::vector<int32_t> q(576, 0);
        for (int32_t i = 0; i < 300; ++i) q[static_cast<size_t>(i)] = (i % 7) - 3;
        const Coded c = CodeWriteDecode(coder.get(), q, blockType, 44100);
        int32_t borders[40];
        l3test::EntryBorders(*Layer3BandTable(1, 44100), blockType, borders);
        // Region 0 covers nine entries for short blocks and eight bands otherwise. region0_count
        // is that number minus one.
        const int32_t region0Lines = borders[blockType == 2 ? 9 : 8];
        EXPECT_EQ(c.info.region0_count, blockType == 2 ? 8 : 7);
        EXPECT_EQ(c.info.regionPairs[0], region0Lines / 2);
        EXPECT_EQ(c.info.regionPairs[1], c.info.big_values - region0Lines / 2);
        // With window switching, the big values are split into two regions only, so region 2 is
        // empty and its table is 0.
        EXPECT_EQ(c.info.regionPairs[2], 0);
        EXPECT_EQ(c.info.table_select[2], 0);
        EXPECT_EQ(c.decoded, q);
    }
}

}  // namespace
