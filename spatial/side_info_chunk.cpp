/*
 * Builds the 4-byte header that carries a spatial side-information payload and the table-driven
 * CRC-12 that protects the payload. wrapSideInfoChunk computes the CRC with crc12, then writes the
 * header and the payload into the output buffer.
 */
#include "spatial/side_info_chunk.h"

#include <array>
#include <cstring>

namespace {

constexpr uint32_t kCrc12Poly = 0x80F;

// Entry i: the register after placing i in bits 11..4 of a zero register and clocking it 8 times.
constexpr std::array<uint16_t, 256> makeCrc12Table() {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        // Shifting left by 4 puts the byte in the top 8 bits of the 12-bit register.
        uint32_t r = i << 4;
        for (int k = 0; k < 8; ++k) {
            const bool top = (r & 0x800) != 0;
            // The mask keeps the register at 12 bits once the top bit has been shifted out.
            r = (r << 1) & 0xFFF;
            if (top) r ^= kCrc12Poly;
        }
        t[i] = static_cast<uint16_t>(r & 0xFFF);
    }
    return t;
}

constexpr std::array<uint16_t, 256> kCrc12Table = makeCrc12Table();

}  // namespace

uint32_t crc12(const uint8_t* data, int n) {
    uint32_t crc = 0xFFF;
    // A null pointer gives the preset 0xFFF, the same result as empty input.
    if (data == nullptr) return crc;
    for (int i = 0; i < n; ++i) {
        // The byte is combined with the register's top 8 bits to pick a table entry. The remaining
        // low 4 bits move up by 8, and the mask drops everything above bit 11.
        crc = (kCrc12Table[((crc >> 4) ^ data[i]) & 0xFF] ^ (crc << 8)) & 0xFFF;
    }
    return crc;
}

int wrapSideInfoChunk(const uint8_t* payload, uint8_t* out, int payloadBytes, int* chunkBytesOut) {
    if (out == nullptr || chunkBytesOut == nullptr) return 0;
    if (payloadBytes < 0 || payloadBytes > kSideInfoMaxPayloadBytes) return 0;
    if (payloadBytes > 0 && payload == nullptr) return 0;
    // The length counts the header. For a 92-byte payload, len is 96 (0x60), so out[1] is 0x36 and
    // the high nibble of out[2] is 0.
    const uint32_t len = static_cast<uint32_t>(payloadBytes + kSideInfoChunkHeaderBytes);
    // The CRC is taken before any byte of out is written.
    const uint32_t crc = crc12(payload, payloadBytes);
    out[0] = 0xCF;
    out[1] = static_cast<uint8_t>(0x30 | ((len >> 4) & 0xF));
    out[2] = static_cast<uint8_t>(((len << 4) & 0xF0) | ((crc >> 8) & 0xF));
    out[3] = static_cast<uint8_t>(crc & 0xFF);
    if (payloadBytes > 0) std::memmove(out + kSideInfoChunkHeaderBytes, payload, static_cast<size_t>(payloadBytes));
    *chunkBytesOut = static_cast<int>(len);
    return 1;
}
