/*
 * Computes three CRCs one input bit at a time: a 16-bit one, most significant bit first, over any
 * bit count; a reflected 16-bit one over whole bytes; and a 12-bit one, most significant bit
 * first, over whole bytes.
 */
#include "crc.h"

namespace kvtest {

uint16_t Crc16Mpeg(const uint8_t* bytes, int32_t bitCount, uint16_t crc) {
    for (int32_t i = 0; i < bitCount; ++i) {
        const uint32_t bit = (bytes[i / 8] >> (7 - i % 8)) & 1u;
        // The feedback bit is the register's top bit XOR the input bit, and the polynomial is
        // applied after the shift only when the two differ.
        const bool top = ((crc >> 15) & 1u) != bit;
        crc = static_cast<uint16_t>(crc << 1);
        if (top) crc ^= 0x8005;
    }
    return crc;
}

uint16_t Crc16Lsb(const uint8_t* data, size_t n) {
    uint16_t reg = 0;
    for (size_t i = 0; i < n; ++i) {
        for (int b = 0; b < 8; ++b) {
            // Bits enter least significant first, which matches the right-shifting register.
            const int in = (data[i] >> b) & 1;
            const int out = reg & 1;
            reg = static_cast<uint16_t>(reg >> 1);
            if (in ^ out) reg ^= 0xA001;  // 0x8005 bit-reversed
        }
    }
    return reg;
}

uint32_t Crc12(const uint8_t* data, int n) {
    uint32_t reg = 0xFFF;
    for (int i = 0; i < n; ++i) {
        for (int b = 7; b >= 0; --b) {
            const uint32_t in = (data[i] >> b) & 1u;
            const uint32_t out = (reg >> 11) & 1u;
            // The mask keeps the register at 12 bits after the left shift, and bit 11 is the
            // outgoing top bit.
            reg = (reg << 1) & 0xFFF;
            if (in != out) reg ^= 0x80F;
        }
    }
    return reg;
}

}  // namespace kvtest
