// Entropy coding of the quantised spatial parameters of one frame (two blocks): grouped PCM of
// absolute indices, or frequency-/time-differential sets sent as Huffman-coded value pairs.
#pragma once

#include <cstdint>

#include "spatial/bit_writer.h"
#include "spatial/encoder_context.h"

// Maps the pair (x, y), |x|, |y| <= lav, to the table cell (row, col); the sign bits, in the
// order found, go to the low bits of *signs. Returns the number of sign bits (0..2).
int foldPair(int lav, int x, int y, int* row, int* col, uint32_t* signs);

// Size and writing of 2 x count values (P[0], Q[0], P[1], Q[1], ...) in grouped PCM with
// `levels` levels per value.
int groupedPcmBits(int count, int levels);
void writeGroupedPcm(BitWriter& w, const int* P, const int* Q, int count, int levels);

// One run of `count` pairs (x[k * stride], y[k * stride]) with the table for (lav, tableSet):
// codewords, sign bits of non-escaped pairs, then the escape list in grouped PCM.
int countPairBits(int lav, int tableSet, const int* x, const int* y, int stride, int count);
void writePairs(BitWriter& w, int lav, int tableSet, const int* x, const int* y, int stride, int count);

// Largest absolute value of two differential sets, made even for levels and odd for coherence.
int chooseLav(int n, const int* X, const int* Y, int kind);

// Cost of writeDifferentialSets with the cheaper pairing (0 frequency pairs, 1 time pairs; ties
// go to time pairs) and that pairing. tableA/tableB: 0 frequency-, 1 time-differential set.
int choosePairing(int n, const int* A, const int* B, int tableA, int tableB, int lav, int* pairing);
void writeDifferentialSets(int n, BitWriter& w, const int* A, const int* B, int tableA, int tableB, int lav,
                           int pairing);

// Turns fine level indices (0..16, centre `centre`) into coarse ones in place and appends one extra
// bit per non-centre value to bits. Returns the number of extra bits.
int splitFineIndices(int centre, uint8_t* bits, int* values, int n);

// Writes the frame's level (kind 1) or coherence (kind 4) parameter sets from ctx.blocks and
// updates the coding history. Returns 1.
int encodeParameterSets(BitWriter& w, SpatialEncoderContext& ctx, int kind);
