// Most-significant-bit-first writer for one frame of side information at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

constexpr int kBitWriterBytes = 1024;

struct BitWriter {
    std::FILE* stream = nullptr;  // optional: every finished frame is also written here
    uint8_t currentByte = 0;
    uint8_t mask = 0x80;
    int32_t frameBits = 0;  // bits written since the last alignment
    int32_t position = 0;   // next byte of buffer to fill
    bool overflow = false;  // a write was refused (buffer full or bad width)
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kBitWriterBytes, 0);
};

// Forgets any bits of an unfinished frame, so a failed frame cannot leak into the next one.
void resetBitWriter(BitWriter& w);

// Appends bits n-1..0 of value, most significant first. n = 0 writes nothing; n above 31 or a
// write past the 1024-byte buffer is refused and marks the writer as overflowed.
void putBits(BitWriter& w, uint32_t value, int n);

// Pads the frame with zero bits to a whole byte and rewinds for the next frame. Returns the
// frame's bit count (a multiple of 8), or -1 when the optional stream write fell short or the
// frame overflowed. The frame's bytes stay at the start of the buffer until the next write.
int alignBitWriter(BitWriter& w);

// Copies the first `bytes` bytes of the buffer (the last aligned frame).
void copyOutBitWriter(const BitWriter& w, uint8_t* destination, int bytes);
