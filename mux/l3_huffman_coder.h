// Layer III Huffman coding for the re-quantiser (used inside mux/ only): splits a channel's 576 quantised
// values into big-values, count1 and zero regions, splits the big values into regions, picks each region's
// table and the count1 table, counts the bits, and writes the code words. Code words and lengths are those
// of ISO/IEC 11172-3 Annex B, Table B.7 (decoder/mpeg_tables.h).
#pragma once

#include <cstdint>

#include "mux/l3_granule_coding.h"

struct EncoderBitRing;

// Scratch of one coder; one per re-quantiser, reused for every granule.
struct alignas(16) HuffmanCoderState {
    int32_t absValues[kL3Lines];
};

// 0 and *out set, or 1 and *out null when memory runs out.
int32_t huffmanCoderCreate(HuffmanCoderState** out);
// Null is ignored.
void huffmanCoderFree(HuffmanCoderState* state);

// Chooses the coding of one granule's channel and returns its Huffman bits (out->huffmanBits).
// q: 576 signed values; no table codes more than 8206 (15 + 2^13 - 1): a region reaching beyond that is
// counted as 2^20 bits, more than any granule holds, and must not be written. bandMax: per coded entry the
// largest |q| of the entry (at least that). blockType: 0 long blocks, 1 and 3 window switching with long
// bands, 2 short blocks. bandCount/borders: the coded entries (22 long bands, or 39 short-block entries with
// entry 3b + w = band b of window w) and their bandCount + 1 borders, the last being 576.
int32_t l3CodeGranuleSpectrum(HuffmanCoderState* state, const int32_t* q, const int32_t* bandMax, int32_t blockType,
                              int32_t bandCount, const int32_t* borders, L3HuffmanInfo* out);

// Writes one big-values pair with table tableId (0 writes nothing): code word, then for each value its
// escape bits (tables 16 to 31, values of 15 and more) and its sign bit when it is not 0.
void huffEncodeBigValues(const int32_t* pair, int32_t tableId, EncoderBitRing* ring);
// Writes one count1 quadruple (values -1, 0, 1) with table A (0) or B (1), signs after the code word.
void huffEncodeCount1(const int32_t* quadruple, int32_t count1Table, EncoderBitRing* ring);

// Writes the Huffman-coded part of a channel as `info` describes it: regionPairs[r] pairs with
// table_select[r] for r = 0..2, then `count1` quadruples with count1Table starting at 2 x big_values.
// Returns the bits written. Encoding a stream's own choices reproduces its bits exactly.
int32_t l3EncodeSpectrum(const int32_t* q, const L3HuffmanInfo& info, EncoderBitRing* ring);
