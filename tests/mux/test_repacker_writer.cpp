// The writer's bitrate arithmetic: the fixed bitrate chosen at the first frame, the smallest bitrate that
// holds a number of bits, the largest bitrate of each version and frame sizes; and the writer's choices over
// short frame sequences: bitrate index, main_data_begin and re-quantisation of each frame, and its mode.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "mux/layer3_repacker.h"
#include "mux/word_bit_buffer.h"
#include "support_mux_runner.h"
#include "tests/support/files.h"
#include "tests/support/frame_builder.h"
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

TEST(RepackerWriter, FixedBitrateIsTheSmallestAtLeastTheMarginLarger) {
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
        int bitrate = 0, index = 0;
        writer.marginBitrate(&bitrate, &index);
        EXPECT_EQ(bitrate, row.fixedBitrate) << row.bitrateIndex;
        EXPECT_EQ(index, row.fixedIndex) << row.bitrateIndex;
        EXPECT_EQ(writer.fixedBitrate(), 0) << "chosen at the first frame repacked, not at a header";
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

// ---------------------------------------------------------------------------------------------------------
// Frame sequences through the writer. Every frame is unpacked MPEG-1 stereo at 44.1 kHz without padding, its
// header naming 128 kbit/s: 36 bytes of header and side info (288 bits), then its main data, its old
// ancillary bytes, and its chunk. Frame sizes in bits at bitrate index 1, 7 to 14: 832, 2504, 2920, 3336,
// 4176, 5008, 5848, 6680, 8352; the main-data area is 288 bits less. In mode 3 the first frame fixes 160
// kbit/s (index 10): the smallest frame at least 89 bytes larger than 3336 bits.
//
// A frame's need is 288 + its main data, old ancillary and chunk bits, less the reservoir r offered: the
// room the pending frames left, at most 4088 bits and at most the previous frame's area; main_data_begin is
// r / 8. The expected values below follow from those rules by hand; each row's comment gives the arithmetic.

constexpr int kTag = -1;  // mainBytes of a Xing/Info tag frame, whose ancillaryBytes are its tag area

struct Step {
    int mainBytes;       // main data (a silent spectrum padded with stuffing), or kTag
    int ancillaryBytes;  // the input frame's old ancillary bytes
    int chunkBits;
    // Expected:
    int bitrateIndex;
    int mainDataBegin;  // bytes
    bool requantized;
    MuxBitrateMode modeAfter;  // the writer's mode once it has taken the frame
};

struct SequenceCase {
    const char* name;
    MuxBitrateMode mode;
    std::vector<Step> steps;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

const SequenceCase kSequences[] = {
    // Mode 3 holds while every frame fits the fixed frame after its reservoir: data of 2880, 2880, 4480, 2400
    // bits; r = 0, 3888 - 2880 = 1008, 2 x 3888 - 2 x 2880 = 2016, 2 x 3888 - 1872 - 4480 = 1424; the third
    // frame's data is larger than a 160 kbit/s area and fits only with its reservoir (need 2752).
    {"mode 3 holds",
     kMuxModeFixed,
     {{340, 0, 160, 10, 0, false, kMuxModeFixed},
      {340, 0, 160, 10, 126, false, kMuxModeFixed},
      {540, 0, 160, 10, 252, false, kMuxModeFixed},
      {280, 0, 160, 10, 178, false, kMuxModeFixed}}},
    // Frame 0: need 2848, the fixed 160 kbit/s. Frame 1: r = 3888 - 2560 = 1328, need 288 + 5360 - 1328 =
    // 4320 > 4176: mode 0 for the rest of the stream, 192 kbit/s. Frame 2: r = 4720 + 3888 - 2560 - 5360 =
    // 688, need 2160: 96 kbit/s.
    {"a frame larger than the fixed bitrate moves mode 3 to 0",
     kMuxModeFixed,
     {{300, 0, 160, 10, 0, false, kMuxModeFixed},
      {650, 0, 160, 11, 166, false, kMuxModeSmallestFitting},
      {300, 0, 160, 7, 86, false, kMuxModeSmallestFitting}}},
    // A need of exactly 3336 bits is a 128 kbit/s frame. 3340 bits ask for 127859 bit/s, so 128 kbit/s
    // again, whose frame holds only 3336: mode 1 for this frame and the rest, without reservoir (MPEG-1).
    // Whole-byte data never falls between a frame's rounded and computed size; a chunk of 21.5 bytes does.
    {"a need between the rounded and the computed frame size moves mode 0 to 1",
     kMuxModeSmallestFitting,
     {{360, 0, 168, 9, 0, false, kMuxModeSmallestFitting},
      {360, 0, 172, 14, 0, false, kMuxModeLargest},
      {360, 0, 160, 14, 0, false, kMuxModeLargest}}},
    // Frame 0 (need 2848) is a 112 kbit/s frame with 72 bits of room. Frame 1 needs 288 + 8160 - 72 = 8376,
    // 24 more than the largest frame; even without its chunk it would not fit (8352 - 288 + 72 - 160 = 7976
    // bits for its 8000 of main data), so it would be re-quantised. Widening frame 0 to 128 kbit/s adds 416
    // bits (frame 0 goes out at index 9): r = 488, need 7960. Frame 2: r = 3048 + 8064 - 2560 - 8160 = 392, need 2456:
    // 96 kbit/s.
    {"widening the previous frame avoids a re-quantisation",
     kMuxModeSmallestFitting,
     {{300, 0, 160, 9, 0, false, kMuxModeSmallestFitting},
      {1000, 0, 160, 14, 61, false, kMuxModeSmallestFitting},
      {300, 0, 160, 7, 49, false, kMuxModeSmallestFitting}}},
    // The same frame after a full 320 kbit/s frame: no bitrate widens it by the 96 bits missing, so it is
    // re-quantised. Its silent spectrum codes in no bits, but the re-quantiser writes a 320 kbit/s frame, which
    // keeps no reservoir, so the 8064 - 160 bits left beside the chunk's room become stuffing: 4092 and 3300
    // '1' bits in the first granule's channels (header, side info and granules at most 7680 bits), then 512
    // zero bits that its length leaves out. Main data 7392 bits, need 288 + 7392 + 160 = 7840: 320 kbit/s.
    // Frame 2: r = 8064 - 7552 = 512, need 2336: 96 kbit/s.
    {"without a frame to widen the frame is re-quantised",
     kMuxModeSmallestFitting,
     {{988, 0, 160, 14, 0, false, kMuxModeSmallestFitting},
      {1000, 0, 160, 14, 0, true, kMuxModeSmallestFitting},
      {300, 0, 160, 7, 64, false, kMuxModeSmallestFitting}}},
    // The tag frame (381 bytes of tag, need 3496) is a 160 kbit/s frame. The frame after it gets no
    // reservoir (the tag frame's 680 bits of room become stuffing) and needs 288 + 8960 = 9248; the tag frame is not
    // widened for it (decoders skip the tag
    // frame's bytes), so its old ancillary bytes are cut to what the largest frame holds beside its main data
    // and chunk (88 of 200). Frame 2: r = 0, need 2848: 112 kbit/s.
    {"the tag frame is neither widened nor lends reservoir",
     kMuxModeSmallestFitting,
     {{kTag, 381, 160, 10, 0, false, kMuxModeSmallestFitting},
      {900, 200, 160, 14, 0, false, kMuxModeSmallestFitting},
      {300, 0, 160, 8, 0, false, kMuxModeSmallestFitting}}},
};

// The unpacked frame of a step, and (for an audio frame) its main data as the frame builder wrote it.
std::vector<uint8_t> UnpackedStep(const Step& step, std::vector<uint8_t>* mainData) {
    std::vector<uint8_t> bytes;
    if (step.mainBytes == kTag) {
        // Header: MPEG-1 Layer III, no CRC, 128 kbit/s, 44.1 kHz, stereo; an all-zero side info; the tag.
        bytes = {0xFF, 0xFB, 0x90, 0x00};
        bytes.resize(36, 0);
        bytes.resize(36 + static_cast<size_t>(step.ancillaryBytes), 0);
        std::memcpy(bytes.data() + 36, "Info", 4);
        mainData->clear();
        return bytes;
    }
    BuilderFrame f;
    f.bitrateIndex = 14;  // room for the main data; the header is set to 128 kbit/s below
    f.mode = 0;
    for (auto& granule : f.gr)
        for (BuilderGranule& g : granule) g.part2_3_length = 2 * step.mainBytes;  // 8 x mainBytes in all
    const std::vector<ExtractedFrame> built = ExtractFrames(BuildStream({f}));
    EXPECT_EQ(built.size(), 1u);
    if (built.size() != 1) return bytes;
    bytes = built[0].headerAndSideInfo;
    EXPECT_EQ(bytes.size(), 36u);
    bytes[2] = static_cast<uint8_t>((bytes[2] & 0x0F) | (9 << 4));
    *mainData = built[0].mainData;
    EXPECT_EQ(mainData->size(), static_cast<size_t>(step.mainBytes));
    bytes.insert(bytes.end(), mainData->begin(), mainData->end());
    bytes.insert(bytes.end(), static_cast<size_t>(step.ancillaryBytes), 0xA5);
    return bytes;
}

class WriterSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(WriterSequence, BitrateReservoirAndRequantisationPerFrame) {
    const SequenceCase& c = GetParam();
    Layer3Repacker writer(RepackerRole::Writer);
    ASSERT_TRUE(writer.valid());
    writer.setBitrateMode(c.mode);
    writer.setMargin(89);
    WordBitBuffer frame(4096), chunk(64), out(16384);
    std::vector<std::vector<uint8_t>> inputMainData;
    int requantized = 0;
    for (size_t k = 0; k < c.steps.size(); ++k) {
        const Step& step = c.steps[k];
        inputMainData.emplace_back();
        const std::vector<uint8_t> bytes = UnpackedStep(step, &inputMainData.back());
        ASSERT_FALSE(bytes.empty());
        frame.reset();
        frame.putBytes(bytes.data(), static_cast<int>(bytes.size()));
        chunk.reset();
        for (int bits = step.chunkBits; bits > 0; bits -= 8)
            chunk.put(0xC3u >> (bits < 8 ? 8 - bits : 0), bits < 8 ? bits : 8);
        ASSERT_GE(writer.repackFrame(frame, &chunk, out, out.capacityBits() - out.bitCount()), 0) << "frame " << k;
        EXPECT_EQ(writer.bitrateMode(), step.modeAfter) << "mode after frame " << k;
        requantized += step.requantized ? 1 : 0;
    }
    writer.drainRepacked(out, out.capacityBits() - out.bitCount());
    EXPECT_EQ(writer.requantizedFrames(), requantized);
    std::vector<uint8_t> stream;
    while (out.bitCount() >= 8) stream.push_back(static_cast<uint8_t>(out.get(8)));
    const std::vector<ExtractedFrame> written = ExtractFrames(stream);
    ASSERT_EQ(written.size(), c.steps.size());
    for (size_t k = 0; k < c.steps.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const Step& step = c.steps[k];
        const ExtractedFrame& o = written[k];
        EXPECT_EQ(o.bitrateIndex, step.bitrateIndex);
        EXPECT_EQ(o.mainDataBegin, step.mainDataBegin);
        ASSERT_TRUE(o.mainDataAvailable);
        EXPECT_EQ(o.isTag, step.mainBytes == kTag);
        // A frame left alone keeps its main data bit for bit; a re-quantised one has new main data.
        if (step.mainBytes != kTag) {
            EXPECT_EQ(o.mainData != inputMainData[k], step.requantized);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, WriterSequence, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<SequenceCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

}  // namespace
