/*
 * Checks the pair code tables, one for each LAV from 1 to 8 in each of 4 sets. Each table holds
 * (LAV+1)² cells plus an optional escape codeword. BitString renders a codeword as text so that
 * tables can be compared with a committed text file and checked for being prefix-free and for
 * their Kraft sums. foldPair maps a signed pair onto a table cell plus sign bits.
 */
#include "spatial/pair_tables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "spatial/param_coding.h"
#include "tests/support/side_info_parser.h"

using namespace kvtest;

namespace {

std::string BitString(const PairCode& c) {
    std::string s;
    // Only the low length bits of code are part of the codeword, and they are printed most
    // significant first.
    for (int k = c.length - 1; k >= 0; --k) s.push_back(((c.code >> k) & 1u) ? '1' : '0');
    return s;
}

struct TableId {
    int lav, set;
};

// Builds all 32 (LAV, set) combinations the lookups must cover.
std::vector<TableId> AllTables() {
    std::vector<TableId> ids;
    for (int set = 0; set < 4; ++set) {
        for (int lav = 1; lav <= 8; ++lav) ids.push_back({lav, set});
    }
    return ids;
}

TEST(PairTables, EveryLavAndSetHasItsTable) {
    for (const TableId& id : AllTables()) {
        const PairTable* t = pairTableFor(id.lav, id.set);
        ASSERT_NE(t, nullptr) << id.lav << "/" << id.set;
        EXPECT_EQ(t->lav, id.lav);
    }
    // A LAV outside 1..8 or a set outside 0..3 gets a null table.
    EXPECT_EQ(pairTableFor(0, 0), nullptr);
    EXPECT_EQ(pairTableFor(9, 1), nullptr);
    EXPECT_EQ(pairTableFor(2, 4), nullptr);
}

TEST(PairTables, GeneratedTablesEqualTheDataFile) {
    const TextPairTables& text = CommittedPairTables();
    for (const TableId& id : AllTables()) {
        const PairTable* t = pairTableFor(id.lav, id.set);
        // The text tables are indexed by LAV parity first, then set, then LAV.
        const TextPairTable& x = text.table[id.lav & 1][id.set][id.lav];
        ASSERT_EQ(static_cast<int>(x.cells.size()), (id.lav + 1) * (id.lav + 1));
        // A table without an escape has escape length 0, which must match an empty escape string
        // in the text file.
        EXPECT_EQ(t->escape.length == 0 ? std::string() : BitString(t->escape), x.escape);
        for (size_t c = 0; c < x.cells.size(); ++c) {
            EXPECT_EQ(BitString(t->cells[c]), x.cells[c]) << id.lav << "/" << id.set << " cell " << c;
        }
    }
}

TEST(PairTables, PrefixFreeIncludingEscapeAndKraftSums) {
    for (const TableId& id : AllTables()) {
        const PairTable* t = pairTableFor(id.lav, id.set);
        // A set drops repeated codewords. An escape cell that carries the escape codeword, such as
        // cell 1 of odd set 1 LAV 1, therefore counts once in both the prefix and Kraft checks.
        std::set<std::string> words;
        const int cells = (id.lav + 1) * (id.lav + 1);
        for (int c = 0; c < cells; ++c) {
            ASSERT_GE(t->cells[c].length, 1);
            // The 15-bit cap keeps the Kraft shift below from going negative.
            ASSERT_LE(t->cells[c].length, 15);
            words.insert(BitString(t->cells[c]));
        }
        if (t->escape.length != 0) words.insert(BitString(t->escape));
        for (const std::string& a : words) {
            for (const std::string& b : words) {
                if (a == b) continue;
                // This fails if a is a prefix of b, which a decoder could not tell apart.
                EXPECT_NE(b.compare(0, a.size(), a), 0) << a << " prefixes " << b << " in " << id.lav << "/" << id.set;
            }
        }
        // Sum of 2^-length in units of 2^-15: every table is a complete code except the LAV-8 time-pair
        // tables, whose only codeword is the one-bit escape 0.
        long kraft = 0;
        // For example, a two-bit word adds 2^13, a quarter of the complete total 2^15.
        for (const std::string& w : words) kraft += 1L << (15 - w.size());
        const bool lav8TimePairs = id.lav == 8 && (id.set == 1 || id.set == 3);
        // The LAV-8 time-pair sets hold only the one-bit escape 0, so their sum is half of 2^15.
        EXPECT_EQ(kraft, lav8TimePairs ? (1L << 14) : (1L << 15)) << id.lav << "/" << id.set;
    }
}

TEST(PairTables, FoldPairReachesEveryCellOnce) {
    for (int lav = 1; lav <= 8; ++lav) {
        std::set<std::pair<int, int>> seen;
        for (int x = -lav; x <= lav; ++x) {
            for (int y = -lav; y <= lav; ++y) {
                int r = -1, c = -1;
                uint32_t signs = 0;
                // For each pair in [-lav, lav]², the cell indices must lie in 0..lav. The return
                // value is the number of sign bits, one for each non-zero sum or difference.
                const int n = foldPair(lav, x, y, &r, &c, &signs);
                ASSERT_GE(r, 0);
                ASSERT_GE(c, 0);
                ASSERT_LE(r, lav);
                ASSERT_LE(c, lav);
                EXPECT_EQ(n, (x + y != 0) + (x - y != 0));
                seen.insert({r, c});
            }
        }
        // All (lav+1)² cells must be hit by some pair.
        EXPECT_EQ(static_cast<int>(seen.size()), (lav + 1) * (lav + 1)) << lav;
    }
}

TEST(PairTables, SpotChecks) {
    int r = -1, c = -1;
    uint32_t signs = 0;
    // Even set 0, LAV 2: (0, 0) is cell (0, 0), codeword 10, no sign bits.
    EXPECT_EQ(foldPair(2, 0, 0, &r, &c, &signs), 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(BitString(pairTableFor(2, 0)->cells[0]), "10");
    // Even set 1, LAV 8: every cell is the one-bit escape 0.
    const PairTable* t8 = pairTableFor(8, 1);
    EXPECT_EQ(BitString(t8->escape), "0");
    for (int k = 0; k < 81; ++k) EXPECT_EQ(BitString(t8->cells[k]), "0");
    // Odd set 1, LAV 1: cell (0, 1) is the escape cell 111.
    const PairTable* t1 = pairTableFor(1, 1);
    EXPECT_EQ(BitString(t1->escape), "111");
    EXPECT_EQ(BitString(t1->cells[1]), "111");
    EXPECT_EQ(pairTableFor(1, 0)->escape.length, 0);
    EXPECT_EQ(BitString(pairTableFor(7, 3)->cells[7 * 8 + 7]), "10");
    EXPECT_EQ(BitString(pairTableFor(6, 0)->escape), "11111111111");
    // Sign bits come in the order found: sum first, then difference.
    EXPECT_EQ(foldPair(4, -1, 2, &r, &c, &signs), 2);  // s = 1, d = -3
    // The sum's sign bit is the more significant of the two, so the signs 0 then 1 pack to 1.
    EXPECT_EQ(signs, 1u);                              // s >= 0 -> 0, d < 0 -> 1
    EXPECT_EQ(r, 4);
    EXPECT_EQ(c, 3);
    EXPECT_EQ(foldPair(4, -2, -1, &r, &c, &signs), 2);  // s = -3 -> 3, d = -1 -> 1
    // Here 1 then 0 pack to 2.
    EXPECT_EQ(signs, 2u);                               // s < 0 -> 1, d > 0 -> 0
}

}  // namespace
