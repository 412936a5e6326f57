// The writer's bitrate arithmetic: the fixed bitrate chosen at the first frame, the smallest bitrate that
// holds a number of bits, the largest bitrate of each version and frame sizes.
#include <gtest/gtest.h>

#include "mux/layer3_repacker.h"
#include "mux/word_bit_buffer.h"
#include "support_mux_runner.h"
#include "tests/support/files.h"
#include "tests/support/main_data_extractor.h"

using namespace kvtest;

namespace {

// A header word: version bits (3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5), Layer III, no CRC, joint stereo.
uint32_t HeaderWord(int version, int bitrateIndex, int rateIndex, int padding) {
    return (0x7FFu << 21) | (uint32_t(version) << 19) | (1u << 17) | (1u << 16) | (uint32_t(bitrateIndex) << 12) |
           (uint32_t(rateIndex) << 10) | (uint32_t(padding) << 9) | (1u << 6);
}

void Parse(Layer3Repacker& r, uint32_t word) {
    WordBitBuffer b(8);
    b.put(word, 32);
    ASSERT_EQ(r.parseHeader(b), 0);
    EXPECT_EQ(b.bitCount(), 32) << "the header bits stay unread";
}

TEST(RepackerWriter, FixedBitrateIsChosenAtTheFirstFrame) {
    struct Row {
        int version, bitrateIndex, rateIndex, padding, fixedBitrate, fixedIndex;
    };
    const Row rows[] = {
        {3, 9, 0, 0, 160000, 10},                              // 128 -> 160 kbit/s at 44.1 kHz
        {3, 9, 0, 1, 160000, 10},  {3, 10, 0, 0, 192000, 11},  // 160 -> 192
        {3, 11, 0, 1, 224000, 12},                             // 192 -> 224
        {3, 12, 0, 0, 256000, 13},                             // 224 -> 256
        {3, 13, 0, 0, 320000, 14},                             // 256 -> 320
        {3, 14, 0, 0, 320000, 14},                             // 320 stays 320 (nothing is 89 bytes larger)
        {3, 9, 1, 0, 160000, 10},                              // 48 kHz
        {2, 8, 0, 0, 96000, 10},                               // MPEG-2 22.05 kHz 64 -> 96 kbit/s
    };
    for (const Row& row : rows) {
        Layer3Repacker writer(RepackerRole::Writer);
        writer.setBitrateMode(kMuxModeFixed);
        writer.setMargin(89);
        Parse(writer, HeaderWord(row.version, row.bitrateIndex, row.rateIndex, row.padding));
        EXPECT_EQ(writer.fixedBitrate(), row.fixedBitrate) << row.bitrateIndex;
        EXPECT_EQ(writer.fixedBitrateIndex(), row.fixedIndex) << row.bitrateIndex;
    }
}

TEST(RepackerWriter, SmallestBitrateForBits) {
    struct Row {
        int version, rateIndex, padding, bits, bitrate, index;
    };
    const Row rows[] = {
        {3, 0, 0, 417 * 8, 128000, 9},  // exactly a 128 kbit/s frame
        {3, 0, 0, 418 * 8, 160000, 10}, {3, 0, 0, 104 * 8, 32000, 1},
        {3, 0, 0, 4180, 192000, 11},    {3, 0, 0, 1045 * 8, 0, 0},  // more than a 320 kbit/s frame: none
        {3, 2, 0, 144 * 8, 32000, 1},                               // 32 kHz
        {2, 0, 0, 208 * 8, 64000, 8},                               // MPEG-2 22.05 kHz
        {0, 2, 0, 576 * 8, 64000, 8},                               // MPEG-2.5 8 kHz: 64 kbit/s is its largest
        {0, 2, 0, 577 * 8, 0, 0},
    };
    for (const Row& row : rows) {
        Layer3Repacker writer(RepackerRole::Writer);
        Parse(writer, HeaderWord(row.version, 1, row.rateIndex, row.padding));
        int bitrate = -1, index = -1;
        writer.bitrateForBits(row.bits, &bitrate, &index);
        EXPECT_EQ(bitrate, row.bitrate) << row.bits;
        EXPECT_EQ(index, row.index) << row.bits;
    }
}

TEST(RepackerWriter, LargestBitrateAndFrameSizes) {
    struct Row {
        int version, rateIndex, padding, largest, index, bitsAtLargest, bitsAt64k;
    };
    const Row rows[] = {
        {3, 0, 0, 320000, 14, 1044 * 8, 208 * 8}, {3, 0, 1, 320000, 14, 1045 * 8, 209 * 8},
        {3, 2, 0, 320000, 14, 1440 * 8, 288 * 8}, {2, 0, 0, 160000, 14, 522 * 8, 208 * 8},
        {0, 2, 0, 64000, 8, 576 * 8, 576 * 8},
    };
    for (const Row& row : rows) {
        Layer3Repacker writer(RepackerRole::Writer);
        Parse(writer, HeaderWord(row.version, 1, row.rateIndex, row.padding));
        int bitrate = 0, index = 0;
        writer.largestBitrate(&bitrate, &index);
        EXPECT_EQ(bitrate, row.largest);
        EXPECT_EQ(index, row.index);
        EXPECT_EQ(writer.frameBitsAt(bitrate), row.bitsAtLargest);
        EXPECT_EQ(writer.frameBitsAt(64000), row.bitsAt64k);
    }
}

TEST(RepackerWriter, HigherConstantBitratesMoveUpOneStep) {
    // Accepted-range inputs are tested end to end elsewhere; above it the same rule holds, and 320 kbit/s
    // input stays at 320.
    struct Row {
        const char* file;
        int kbps;
    };
    for (const Row row : {Row{"refused_cbr224.mp3", 256}, Row{"refused_cbr320.mp3", 320}}) {
        const muxtest::MuxRun run = muxtest::RunMuxOverFile(FixturePath(row.file), 1, 6, 87);
        ASSERT_TRUE(run.ok);
        const auto out = ExtractFrames(run.output);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0].bitrateKbps, row.kbps) << row.file;
    }
}

}  // namespace
