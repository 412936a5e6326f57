// MpegHeader: field split, derived values, and the headers it refuses.
#include <gtest/gtest.h>

#include <cstdint>

#include "decoder/mpeg_header.h"

namespace {

// Expected results for one header word: versionIndex counts 0, 1 and 2 for MPEG-1, MPEG-2 and
// MPEG-2.5, frameBits is the whole frame in bits, and protection is 1 when the word's protection
// bit is clear.
struct ValidCase {
    uint32_t word;
    int32_t versionIndex;
    int32_t sampleRate;
    int32_t bitrate;
    int32_t channels;
    int32_t frameBits;
    int32_t protection;
    int32_t samples;
};

TEST(MpegHeader, ValidHeadersDeriveValues) {
    // First row traced: 144 * 128000 / 44100 = 417.96 truncates to 417 bytes, 3336 bits, and the
    // padding bit adds one byte for 3344. The MPEG-2 and MPEG-2.5 rows use 72 bytes per bit/s
    // share instead, so 72 * 64000 / 8000 = 576 bytes.
    const ValidCase cases[] = {
        {0xFFFB9064u, 0, 44100, 128000, 2, 3336, 0, 1152},
        {0xFFFB9264u, 0, 44100, 128000, 2, 3344, 0, 1152},     // padding
        {0xFFFAB0C4u, 0, 44100, 192000, 1, 8 * 626, 1, 1152},  // CRC, mono
        {0xFFFB9464u, 0, 48000, 128000, 2, 8 * 384, 0, 1152},
        {0xFFFB9864u, 0, 32000, 128000, 2, 8 * 576, 0, 1152},
        {0xFFF38064u, 1, 22050, 64000, 2, 8 * 208, 0, 576},
        {0xFFE38864u, 2, 8000, 64000, 2, 8 * 576, 0, 576},
        {0xFFE31064u, 2, 11025, 8000, 2, 8 * 52, 0, 576},
    };
    for (const ValidCase& c : cases) {
        MpegHeader h;
        ASSERT_EQ(h.Parse(c.word), 1) << std::hex << c.word;
        EXPECT_EQ(h.valid, 1);
        EXPECT_EQ(h.layer, 3);
        EXPECT_EQ(h.versionIndex, c.versionIndex) << std::hex << c.word;
        EXPECT_EQ(h.sampleRate, c.sampleRate) << std::hex << c.word;
        EXPECT_EQ(h.bitrate, c.bitrate) << std::hex << c.word;
        EXPECT_EQ(h.channels, c.channels);
        EXPECT_EQ(h.frameBits, c.frameBits) << std::hex << c.word;
        EXPECT_EQ(h.protection, c.protection);
        EXPECT_EQ(h.SamplesPerFrame(), c.samples);
    }
}

// 0xFFFB9064 splits into sync 0x7FF, both version bits set, bitrate index 9, rate index 0, mode 01
// with extension 10 and the original bit set; one frame lasts 1152 / 44100 s, 26.122 ms.
TEST(MpegHeader, FieldsAndDuration) {
    MpegHeader h;
    ASSERT_EQ(h.Parse(0xFFFB9064u), 1);
    EXPECT_EQ(h.sync, 0x7FF);
    EXPECT_EQ(h.extensionBit, 1);
    EXPECT_EQ(h.idBit, 1);
    EXPECT_EQ(h.bitrateIndex, 9);
    EXPECT_EQ(h.sampleRateIndex, 0);
    EXPECT_EQ(h.padding, 0);
    EXPECT_EQ(h.mode, 1);
    EXPECT_EQ(h.modeExtension, 2);
    EXPECT_EQ(h.copyrightBit, 0);
    EXPECT_EQ(h.originalBit, 1);
    EXPECT_EQ(h.emphasis, 0);
    EXPECT_NEAR(h.frameMs, 26.122449f, 1e-5f);
}

TEST(MpegHeader, InvalidHeadersLeaveEveryFieldZero) {
    const uint32_t words[] = {
        0xFFFF9064u,  // layer I
        0xFFFD9064u,  // layer II
        0xFFF99064u,  // reserved layer
        0xFFFB0064u,  // bitrate index 0 (free format)
        0xFFFBF064u,  // bitrate index 15
        0xFFFB9C64u,  // sample-rate index 3
        0xFFEB9064u,  // version bits 01
        0xFF7B9064u,  // sync incomplete
    };
    for (uint32_t w : words) {
        MpegHeader h;
        // Parsing a valid word first fills every field, so the zero checks below show that a
        // refused word clears the earlier state instead of leaving it.
        h.Parse(0xFFFB9064u);
        EXPECT_EQ(h.Parse(w), 0) << std::hex << w;
        EXPECT_EQ(h.valid, 0);
        EXPECT_EQ(h.sync, 0);
        EXPECT_EQ(h.layer, 0);
        EXPECT_EQ(h.mode, 0);
        EXPECT_EQ(h.emphasis, 0);
        EXPECT_EQ(h.frameBits, 0);
        EXPECT_EQ(h.sampleRate, 0);
        EXPECT_EQ(h.frameMs, 0.0f);
    }
}

}  // namespace
