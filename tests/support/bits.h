// Test-only bit strings, most significant bit first, as MPEG audio streams carry them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvtest {

struct BitWriter {
    std::vector<uint8_t> bytes;
    int64_t bits = 0;
    // The low `count` bits of value, most significant first.
    void Put(uint32_t value, int32_t count);
    void PadToByte();
};

// n bits (0..32) from bit pos (0 = most significant bit of byte 0).
uint32_t ReadBits(const std::vector<uint8_t>& bytes, size_t pos, int n);
// Overwrites n bits from bit pos with the low n bits of value.
void WriteBits(std::vector<uint8_t>& bytes, size_t pos, int n, uint32_t value);

}  // namespace kvtest
