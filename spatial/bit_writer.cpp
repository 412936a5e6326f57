#include "spatial/bit_writer.h"

#include <cstring>

void resetBitWriter(BitWriter& w) {
    w.currentByte = 0;
    w.mask = 0x80;
    w.frameBits = 0;
    w.position = 0;
    w.overflow = false;
}

void putBits(BitWriter& w, uint32_t value, int n) {
    if (n == 0) return;
    if (n < 0 || n > 31) {
        w.overflow = true;
        return;
    }
    // A frame never needs more than the buffer; refuse the whole write instead of a partial one.
    const int64_t bitsAfter = static_cast<int64_t>(w.frameBits) + n;
    if (bitsAfter > static_cast<int64_t>(kBitWriterBytes) * 8) {
        w.overflow = true;
        return;
    }
    // Whole runs of bits at a time: the free low bits of the current byte (mask is its highest free bit),
    // then whole bytes, then the rest into a fresh byte; the same bits as one bit at a time.
    uint32_t bits = value & ((1u << n) - 1u);
    int left = n;
    int free = 1;
    while ((w.mask >> free) != 0) ++free;
    while (left >= free) {
        left -= free;
        w.buffer[static_cast<size_t>(w.position)] = static_cast<uint8_t>(w.currentByte | (bits >> left));
        ++w.position;
        bits &= (1u << left) - 1u;
        w.currentByte = 0;
        w.mask = 0x80;
        free = 8;
    }
    if (left > 0) {
        w.currentByte = static_cast<uint8_t>(w.currentByte | (bits << (free - left)));
        w.mask = static_cast<uint8_t>(w.mask >> left);
    }
    w.frameBits += n;
}

int alignBitWriter(BitWriter& w) {
    const int rest = w.frameBits % 8;
    if (rest != 0) putBits(w, 0, 8 - rest);
    const int bits = w.frameBits;
    const bool failed = w.overflow;
    w.position = 0;
    w.frameBits = 0;
    w.currentByte = 0;
    w.mask = 0x80;
    w.overflow = false;
    if (failed) return -1;
    if (w.stream != nullptr && bits > 0) {
        const size_t bytes = static_cast<size_t>(bits / 8);
        if (std::fwrite(w.buffer.data(), 1, bytes, w.stream) < bytes) return -1;
    }
    return bits;
}

void copyOutBitWriter(const BitWriter& w, uint8_t* destination, int bytes) {
    if (destination == nullptr || bytes <= 0) return;
    if (bytes > kBitWriterBytes) bytes = kBitWriterBytes;
    std::memcpy(destination, w.buffer.data(), static_cast<size_t>(bytes));
}
