// Internal to the Layer III Huffman coder (mux/l3_huffman_coder.cpp and its tests): the table-selection rows
// and the code lengths with sign bits derived from the code tables of decoder/mpeg_tables.h.
#pragma once

#include <cstdint>

// Bits of each of a row's tables (bits[0..tableCount-1]) for `pairs` pairs of absolute values, sign bits and
// escape bits included.
using HuffBitCounter = void (*)(const int32_t* absValues, int32_t pairs, int32_t* bits);

struct HuffTableSelectRow {
    int32_t largest;     // largest absolute value the row's tables can code
    int32_t tableCount;  // 1 to 3
    int32_t tables[3];   // table ids, in the order ties are broken
    HuffBitCounter counter;
};

constexpr int32_t kHuffTableSelectRows = 19;
// Tried in order: a region takes the first row whose `largest` is at least the region's largest value.
extern const HuffTableSelectRow HuffTableSelectTable[kHuffTableSelectRows];

// Code length plus one sign bit per non-zero value of count1 index 8v + 4w + 2x + y, table A (0) or B (1).
int32_t huffCount1Length(int32_t count1Table, int32_t index);
// Code length plus sign bits of big-values pair (x, y), both 0..15, of table tableId (escape bits excluded).
int32_t huffPairLength(int32_t tableId, int32_t x, int32_t y);
