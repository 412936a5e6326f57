// Test-only CRCs, computed bit by bit from their definitions so that they check the program's table-driven ones
// instead of repeating them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvtest {

// CRC-16 of the first bitCount bits (most significant first): polynomial 0x8005, register preset 0xFFFF (or
// crc, to go on), as ISO/IEC 11172-3 2.4.3.1 defines the frame CRC.
uint16_t Crc16Mpeg(const uint8_t* bytes, int32_t bitCount, uint16_t crc = 0xFFFF);
// CRC-16, polynomial 0x8005 taken least significant bit first, register preset 0 (the tag CRC of an encoder's
// Xing/Info extension).
uint16_t Crc16Lsb(const uint8_t* data, size_t n);
// CRC-12 of a side-information chunk: generator 0x80F, register preset 0xFFF, most significant bit first.
uint32_t Crc12(const uint8_t* data, int n);

}  // namespace kvtest
