/*
 * Checks BitWriter, which packs values MSB first into a fixed frame buffer. alignBitWriter pads
 * the frame with zeros to a whole byte and returns its bit length, 0 for an empty frame or -1
 * after overflow. It then starts the next frame, and copyOutBitWriter copies the bytes out.
 * FrameBytes combines the two steps.
 */
#include "spatial/bit_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

std::vector<uint8_t> FrameBytes(BitWriter& w, int* bits) {
    *bits = alignBitWriter(w);
    // On a -1 or 0 return the vector is empty, so copyOutBitWriter is asked for nothing.
    std::vector<uint8_t> out(static_cast<size_t>(*bits > 0 ? *bits / 8 : 0));
    copyOutBitWriter(w, out.data(), static_cast<int>(out.size()));
    return out;
}

TEST(BitWriter, WritesMostSignificantBitFirst) {
    BitWriter w;
    putBits(w, 13, 7);  // 0001101
    // A zero width writes nothing, even with bits set in the value.
    putBits(w, 0xFFFF, 0);
    EXPECT_EQ(w.frameBits, 7);
    putBits(w, 1, 1);
    putBits(w, 0x2A5, 10);
    int bits = 0;
    const std::vector<uint8_t> bytes = FrameBytes(w, &bits);
    // 7 + 1 + 10 = 18 bits are padded up to three bytes.
    EXPECT_EQ(bits, 24);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x1B, 0xA9, 0x40}));  // 0001101 1 1010100101 + 6 zero bits
}

TEST(BitWriter, WholeBytesGetNoPaddingAndNextFrameStartsAtBitSeven) {
    BitWriter w;
    putBits(w, 0xABCD, 16);
    int bits = 0;
    EXPECT_EQ(FrameBytes(w, &bits), (std::vector<uint8_t>{0xAB, 0xCD}));
    EXPECT_EQ(bits, 16);
    putBits(w, 1, 1);
    EXPECT_EQ(FrameBytes(w, &bits), (std::vector<uint8_t>{0x80}));
    EXPECT_EQ(bits, 8);
    // After each align the next frame starts at the top bit of a fresh byte, and aligning the
    // empty frame returns 0.
    EXPECT_EQ(alignBitWriter(w), 0);
}

TEST(BitWriter, WideValues) {
    BitWriter w;
    putBits(w, 0x7FFFFFFFu, 31);
    putBits(w, 0, 1);
    int bits = 0;
    EXPECT_EQ(FrameBytes(w, &bits), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFE}));
}

TEST(BitWriter, WritesAreBoundedAndResetStartsClean) {
    BitWriter w;
    for (int k = 0; k < kBitWriterBytes; ++k) putBits(w, 0x5A, 8);
    EXPECT_FALSE(w.overflow);
    // Overflow is latched, and the frame keeps its full length.
    putBits(w, 1, 1);  // one bit past the buffer is refused
    EXPECT_TRUE(w.overflow);
    EXPECT_EQ(w.frameBits, kBitWriterBytes * 8);
    EXPECT_EQ(alignBitWriter(w), -1);
    putBits(w, 3, 40);  // a width above 31 is refused
    // By this point frameBits reads 0, while overflow stays set until resetBitWriter.
    EXPECT_EQ(w.frameBits, 0);
    EXPECT_TRUE(w.overflow);
    resetBitWriter(w);
    putBits(w, 1, 3);  // half-written frame, then abandoned
    // Reset drops the three half-written bits, so only the 4-bit value reaches the output.
    resetBitWriter(w);
    putBits(w, 0xC, 4);
    int bits = 0;
    EXPECT_EQ(FrameBytes(w, &bits), (std::vector<uint8_t>{0xC0}));
}

TEST(BitWriter, OptionalStreamGetsEachFrame) {
    BitWriter w;
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    w.stream = f;
    putBits(w, 0x123, 12);
    // 12 bits pad to 16 and go to the stream as 0x12 0x30.
    EXPECT_EQ(alignBitWriter(w), 16);
    EXPECT_EQ(alignBitWriter(w), 0);  // an empty frame writes nothing
    putBits(w, 0xFF, 8);
    EXPECT_EQ(alignBitWriter(w), 8);
    std::rewind(f);
    uint8_t buf[8] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof(buf), f), 3u);
    EXPECT_EQ(buf[0], 0x12);
    EXPECT_EQ(buf[1], 0x30);
    EXPECT_EQ(buf[2], 0xFF);
    std::fclose(f);
}

}  // namespace
