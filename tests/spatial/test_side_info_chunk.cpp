/*
 * Pins the 12-bit CRC and the wrapper that frames a side-info payload. crc12 is checked against
 * fixed check values, against the bit-serial kvtest::Crc12 on random data, and for detection of
 * every single-bit flip. wrapSideInfoChunk is then checked byte for byte: a first byte 0xCF, a
 * 4-bit field of 3, an 8-bit total length, the 12-bit CRC of the payload alone, and the payload
 * copied after these four bytes.
 */
#include "spatial/side_info_chunk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/crc.h"

namespace {

std::vector<uint8_t> BytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct CrcCase {
    std::vector<uint8_t> data;
    uint32_t crc;
};

// Each value is checked on both implementations, so a table error and a register error cannot
// cancel out; an empty buffer, a zero length and a negative length all give the preset 0xFFF.
TEST(Crc12, CheckValues) {
    const std::vector<CrcCase> cases = {
        {BytesOf("123456789"), 0x37C},
        {BytesOf("abc"), 0xB52},
        {{0x00}, 0x906},
        {{}, 0xFFF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crc12(c.data.data(), static_cast<int>(c.data.size())), c.crc);
        EXPECT_EQ(kvtest::Crc12(c.data.data(), static_cast<int>(c.data.size())), c.crc);  // the bit-serial register
    }
    const uint8_t one = 0x55;
    EXPECT_EQ(crc12(&one, 0), 0xFFFu);
    EXPECT_EQ(crc12(&one, -3), 0xFFFu);
}

TEST(Crc12, TableFirstEntriesViaSingleBytes) {
    // With the register preset to 0xFFF, crc12 of the byte b is table[0xFF ^ b] ^ 0xF00; a byte
    // b = 0xFF ^ i therefore exposes table entry i.
    const uint32_t first[8] = {0x000, 0x80F, 0x811, 0x01E, 0x82D, 0x022, 0x03C, 0x833};
    for (int i = 0; i < 8; ++i) {
        const uint8_t b = static_cast<uint8_t>(0xFF ^ i);
        EXPECT_EQ(crc12(&b, 1), (first[i] ^ 0xF00u) & 0xFFFu) << i;
    }
}

TEST(Crc12, TableDrivenEqualsBitSerialOnRandomData) {
    std::mt19937 rng(12345);
    for (int iter = 0; iter < 500; ++iter) {
        std::vector<uint8_t> d(rng() % 300);
        for (auto& b : d) b = static_cast<uint8_t>(rng());
        ASSERT_EQ(crc12(d.data(), static_cast<int>(d.size())), kvtest::Crc12(d.data(), static_cast<int>(d.size())));
    }
}

// Bit 0 of each byte is its 0x80 bit, and every flip is undone before the next, so each check
// differs from the base in exactly one bit; 251 is the longest payload the wrapper accepts.
TEST(Crc12, EverySingleBitFlipDetected) {
    std::mt19937 rng(7);
    for (int len : {1, 2, 17, 87, 92, 251}) {
        std::vector<uint8_t> d(static_cast<size_t>(len));
        for (auto& b : d) b = static_cast<uint8_t>(rng());
        const uint32_t base = crc12(d.data(), len);
        for (int bit = 0; bit < len * 8; ++bit) {
            d[static_cast<size_t>(bit / 8)] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
            ASSERT_NE(crc12(d.data(), len), base) << "len " << len << " bit " << bit;
            d[static_cast<size_t>(bit / 8)] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
    }
}

TEST(WrapSideInfoChunk, KnownChunks) {
    struct Case {
        std::vector<uint8_t> payload;
        std::vector<uint8_t> chunk;
    };
    // For "abc" the bytes 0x30 0x7B 0x52 split into field 3, length 0x07 = 3 + 4 and CRC 0xB52;
    // the empty payload gives length 4 and the preset CRC 0xFFF.
    const std::vector<Case> cases = {
        {{}, {0xCF, 0x30, 0x4F, 0xFF}},
        {{0x00}, {0xCF, 0x30, 0x59, 0x06, 0x00}},
        {BytesOf("abc"), {0xCF, 0x30, 0x7B, 0x52, 'a', 'b', 'c'}},
    };
    for (const auto& c : cases) {
        // The buffer is exactly payload + 4 bytes and filled with 0xEE, so any byte the wrapper
        // leaves unwritten fails the comparison.
        std::vector<uint8_t> out(c.payload.size() + 4, 0xEE);
        int n = -1;
        ASSERT_EQ(wrapSideInfoChunk(c.payload.data(), out.data(), static_cast<int>(c.payload.size()), &n), 1);
        EXPECT_EQ(n, static_cast<int>(c.payload.size() + 4));
        EXPECT_EQ(out, c.chunk);
    }
}

TEST(WrapSideInfoChunk, LengthFieldAndCrcOfLongPayloads) {
    std::mt19937 rng(99);
    for (int len : {87, 92, 200, 251}) {
        std::vector<uint8_t> p(static_cast<size_t>(len));
        for (auto& b : p) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> out(p.size() + 4);
        int n = 0;
        ASSERT_EQ(wrapSideInfoChunk(p.data(), out.data(), len, &n), 1);
        ASSERT_EQ(n, len + 4);
        const uint32_t crc = crc12(p.data(), len);
        EXPECT_EQ(out[0], 0xCF);
        EXPECT_EQ(out[1] >> 4, 3);
        EXPECT_EQ(((out[1] & 0xF) << 4) | (out[2] >> 4), len + 4);
        EXPECT_EQ(static_cast<uint32_t>(((out[2] & 0xF) << 8) | out[3]), crc);
        EXPECT_EQ(0, std::memcmp(out.data() + 4, p.data(), p.size()));
        // 92 + 4 = 96 = 0x60, whose high nibble 6 shares out[1] with the field 3 and whose low
        // nibble 0 leaves only the top CRC bits in out[2].
        if (len == 92) {
            EXPECT_EQ(out[1], 0x36);
            EXPECT_EQ(out[2], static_cast<uint8_t>(crc >> 8));
        }
    }
}

// The 8-bit length field holds at most 255, so 252 + 4 = 256 no longer fits; a refused call writes
// neither the output buffer nor the byte count.
TEST(WrapSideInfoChunk, PayloadTooLongForLengthFieldFails) {
    std::vector<uint8_t> p(300, 0x11);
    for (int len : {252, 253, 300}) {
        std::vector<uint8_t> out(static_cast<size_t>(len) + 4, 0xEE);
        int n = 1234;
        EXPECT_EQ(wrapSideInfoChunk(p.data(), out.data(), len, &n), 0) << len;
        EXPECT_EQ(n, 1234);
        EXPECT_EQ(out[0], 0xEE);
    }
    std::vector<uint8_t> out(8);
    int n = 0;
    EXPECT_EQ(wrapSideInfoChunk(p.data(), out.data(), -1, &n), 0);
    EXPECT_EQ(wrapSideInfoChunk(p.data(), nullptr, 1, &n), 0);
    EXPECT_EQ(wrapSideInfoChunk(p.data(), out.data(), 1, nullptr), 0);
}

// The CRC covers only the payload: flipping header bits leaves both the stored CRC and the
// recomputed one at the "123456789" check value.
TEST(WrapSideInfoChunk, HeaderChangeLeavesPayloadCrcUnchanged) {
    const std::vector<uint8_t> p = BytesOf("123456789");
    std::vector<uint8_t> out(p.size() + 4);
    int n = 0;
    ASSERT_EQ(wrapSideInfoChunk(p.data(), out.data(), static_cast<int>(p.size()), &n), 1);
    out[0] ^= 0x01;
    out[1] ^= 0x10;
    EXPECT_EQ(crc12(out.data() + 4, n - 4), 0x37Cu);
    EXPECT_EQ(((out[2] & 0xF) << 8) | out[3], 0x37C);
}

}  // namespace
