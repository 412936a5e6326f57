// EncoderBitRing: the Layer III writer's first-in first-out ring of bits, written and read most significant
// bit first. Bits can be read back as soon as they are written, including those of a byte still being
// filled. Used inside mux/ only (frame writer and Huffman coder).
#pragma once

#include <cstdint>

struct EncoderBitRing;

// A ring for `bits` bits (rounded up to whole 16-bit words); null when bits < 1 or memory runs out.
EncoderBitRing* bitRingCreate(int32_t bits);
// Null is ignored.
void bitRingFree(EncoderBitRing* ring);
// Empties the ring and sets the written-bits total back to 0; the memory stays.
void bitRingReset(EncoderBitRing* ring);

// Appends the n (0..32) low bits of value, most significant first. Writing more than the ring can hold
// unread is the caller's error: the oldest unread bits are overwritten.
void bitRingPut(EncoderBitRing* ring, uint32_t value, int32_t n);
// Takes the next n (0..32) bits, the first bit taken most significant. Reading more than was written is
// the caller's error.
uint32_t bitRingGet(EncoderBitRing* ring, int32_t n);
// Takes the next n whole bytes into dst, in runs when the read position is on a byte boundary.
void bitRingReadBytes(EncoderBitRing* ring, uint8_t* dst, int32_t n);
// Bits written and not yet read.
int32_t bitRingBitCount(const EncoderBitRing* ring);
// Bits written since creation or the last reset (64 bits wide so that it never wraps).
int64_t bitRingTotalBits(const EncoderBitRing* ring);
