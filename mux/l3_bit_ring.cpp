#include "mux/l3_bit_ring.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

// The bits live in a byte array that every put writes through to, so a read never has to care whether the
// byte it needs is complete.
struct EncoderBitRing {
    std::unique_ptr<uint8_t[]> bytes;
    int32_t capacityBits = 0;  // a multiple of 16
    int32_t readPos = 0;       // bit positions in [0, capacityBits)
    int32_t writePos = 0;
    int32_t bitCount = 0;
    int64_t totalBits = 0;
};

EncoderBitRing* bitRingCreate(int32_t bits) {
    if (bits < 1 || bits > (INT32_MAX - 15)) return nullptr;
    auto ring = std::unique_ptr<EncoderBitRing>(new (std::nothrow) EncoderBitRing);
    if (!ring) return nullptr;
    const int32_t words = (bits + 15) / 16;
    ring->bytes.reset(new (std::nothrow) uint8_t[static_cast<size_t>(words) * 2]());
    if (!ring->bytes) return nullptr;
    ring->capacityBits = words * 16;
    return ring.release();
}

void bitRingFree(EncoderBitRing* ring) { std::unique_ptr<EncoderBitRing> owned(ring); }

void bitRingReset(EncoderBitRing* ring) {
    ring->readPos = 0;
    ring->writePos = 0;
    ring->bitCount = 0;
    ring->totalBits = 0;
}

void bitRingPut(EncoderBitRing* ring, uint32_t value, int32_t n) {
    if (n <= 0) return;
    uint8_t* bytes = ring->bytes.get();
    int32_t pos = ring->writePos;
    int32_t left = n;
    while (left > 0) {
        const int32_t used = pos & 7;
        const int32_t take = std::min(8 - used, left);
        const uint32_t mask = ((1u << take) - 1u) << (8 - used - take);
        const uint32_t bits = (value >> (left - take)) << (8 - used - take);
        // Only the bits written change: an earlier lap of the ring may have left others there, and the
        // reader may still be on this byte.
        uint8_t& b = bytes[pos >> 3];
        b = static_cast<uint8_t>((b & ~mask) | (bits & mask));
        left -= take;
        pos += take;
        if (pos == ring->capacityBits) pos = 0;
    }
    ring->writePos = pos;
    ring->bitCount += n;
    ring->totalBits += n;
}

uint32_t bitRingGet(EncoderBitRing* ring, int32_t n) {
    if (n <= 0) return 0;
    const uint8_t* bytes = ring->bytes.get();
    int32_t pos = ring->readPos;
    int32_t left = n;
    uint64_t value = 0;
    while (left > 0) {
        const int32_t used = pos & 7;
        const int32_t take = std::min(8 - used, left);
        const uint32_t bits = (static_cast<uint32_t>(bytes[pos >> 3]) >> (8 - used - take)) & ((1u << take) - 1u);
        value = (value << take) | bits;
        left -= take;
        pos += take;
        if (pos == ring->capacityBits) pos = 0;
    }
    ring->readPos = pos;
    ring->bitCount -= n;
    return static_cast<uint32_t>(value);
}

void bitRingReadBytes(EncoderBitRing* ring, uint8_t* dst, int32_t n) {
    if (n <= 0) return;
    if (ring->readPos & 7) {
        for (int32_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(bitRingGet(ring, 8));
        return;
    }
    // Byte-aligned: at most two runs, split where the ring wraps.
    const int32_t capacityBytes = ring->capacityBits / 8;
    int32_t at = ring->readPos / 8;
    int32_t done = 0;
    while (done < n) {
        const int32_t run = std::min(n - done, capacityBytes - at);
        std::memcpy(dst + done, ring->bytes.get() + at, static_cast<size_t>(run));
        done += run;
        at += run;
        if (at == capacityBytes) at = 0;
    }
    ring->readPos = at * 8;
    ring->bitCount -= n * 8;
}

int32_t bitRingBitCount(const EncoderBitRing* ring) { return ring->bitCount; }

int64_t bitRingTotalBits(const EncoderBitRing* ring) { return ring->totalBits; }
