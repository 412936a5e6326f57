// Two-dimensional Huffman codes for pairs of differential spatial parameter values.
#pragma once

#include <cstdint>

struct PairCode {
    uint16_t code;   // right-aligned in `length` bits, first bit written = most significant
    uint8_t length;  // 0 only for the escape entry of a table without escape
};

struct PairTable {
    int32_t lav;            // 0 when the slot holds no table
    PairCode escape;        // a cell equal to this in code and length is an escape cell
    const PairCode* cells;  // (lav + 1) x (lav + 1), row r = first folded index
};

// [parity: 0 even LAV (levels), 1 odd LAV (coherence)][table set 0..3][lav 0..8]
// Set 0: frequency pairs of a frequency-differential set; 1: time pairs of two frequency-differential
// sets; 2: frequency pairs of a time-differential set; 3: time pairs with a time-differential set.
extern const PairTable kPairTables[2][4][9];

// The table for (lav, set), chosen by the LAV's parity; nullptr when none exists.
const PairTable* pairTableFor(int lav, int tableSet);
