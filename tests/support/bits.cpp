/*
 * Packs and unpacks bit strings most significant bit first. BitWriter appends bits and grows its
 * byte vector as needed, while ReadBits and WriteBits address any bit position inside an existing
 * vector.
 */
#include "bits.h"

namespace kvtest {

void BitWriter::Put(uint32_t value, int32_t count) {
    for (int32_t i = count - 1; i >= 0; --i) {
        // A zero byte is added only at a byte boundary, so the unused low bits of the last byte
        // stay zero. Example: Put(5, 3) on an empty writer gives the byte 0xA0 with bits = 3.
        if (bits % 8 == 0) bytes.push_back(0);
        if ((value >> i) & 1u) bytes.back() |= static_cast<uint8_t>(0x80u >> (bits % 8));
        ++bits;
    }
}

void BitWriter::PadToByte() {
    while (bits % 8 != 0) Put(0, 1);
}

uint32_t ReadBits(const std::vector<uint8_t>& bytes, size_t pos, int n) {
    uint32_t v = 0;
    // Bit pos lies in byte pos/8 at shift 7 - pos%8, and callers must keep pos + n within
    // bytes.size() * 8.
    for (int i = 0; i < n; ++i, ++pos) v = (v << 1) | ((bytes[pos / 8] >> (7 - pos % 8)) & 1u);
    return v;
}

void WriteBits(std::vector<uint8_t>& bytes, size_t pos, int n, uint32_t value) {
    for (int i = n - 1; i >= 0; --i, ++pos) {
        const uint8_t mask = static_cast<uint8_t>(0x80u >> (pos % 8));
        // Each bit is set or cleared on its own, so the neighbouring bits in the same byte keep
        // their values.
        bytes[pos / 8] = static_cast<uint8_t>(((value >> i) & 1u) ? (bytes[pos / 8] | mask) : (bytes[pos / 8] & ~mask));
    }
}

}  // namespace kvtest
