// The re-packer's reader on synthetic MPEG-1 Layer III streams built here bit by bit: chosen part2_3_length
// sums, main_data_begin values and gaps of ancillary bytes between main data. Every unpacked frame must be
// its header (protection bit set), its side info unchanged, its own main data padded to whole bytes, then
// exactly the bytes that lay between its main data and the next frame's.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "mux/layer3_repacker.h"
#include "mux/word_bit_buffer.h"
#include "tests/support/bits.h"
#include "tests/support/mp3_frames.h"

using kvtest::BitWriter;
using kvtest::LayerIIIFrameBytes;

namespace {

struct FramePlan {
    int bitrateIndex = 9;   // 128 kbit/s at 44.1 kHz
    int mainBits = 2000;    // part2_3_length sum, spread over the four granule/channel entries
    int mainDataBegin = 0;  // bytes; the bytes between the previous main data and this one are ancillary
    bool crc = false;
    int rateIndex = 0;  // 0 44.1 kHz, 1 48 kHz
};

struct Built {
    std::vector<std::vector<uint8_t>> frames;    // each input frame
    std::vector<std::vector<uint8_t>> unpacked;  // expected unpacked form (ancillary up to the next frame)
    std::vector<int> mainDataBegin;
};

// Lays out the frames' areas end to end and puts each frame's main data main_data_begin bytes before its
// area; everything else is random ancillary bytes. The layout must be one a real encoder could write.
Built BuildStream(const std::vector<FramePlan>& plans, uint32_t seed) {
    std::mt19937 rng(seed);
    Built built;
    const size_t count = plans.size();
    std::vector<int> areaBytes(count), areaStart(count), mainStart(count), mainEnd(count);
    int position = 0;
    for (size_t k = 0; k < count; ++k) {
        const int frameBytes = LayerIIIFrameBytes(3, plans[k].bitrateIndex, plans[k].rateIndex, 0);
        areaBytes[k] = frameBytes - 4 - (plans[k].crc ? 2 : 0) - 32;
        areaStart[k] = position;
        position += areaBytes[k];
    }
    std::vector<uint8_t> run(position);
    for (auto& b : run) b = static_cast<uint8_t>(rng());
    for (size_t k = 0; k < count; ++k) {
        mainStart[k] = areaStart[k] - plans[k].mainDataBegin;
        mainEnd[k] = mainStart[k] + (plans[k].mainBits + 7) / 8;
        built.mainDataBegin.push_back(plans[k].mainDataBegin);
        EXPECT_LE(plans[k].mainDataBegin, 511) << "frame " << k;
        EXPECT_LE(mainEnd[k], areaStart[k] + areaBytes[k]) << "frame " << k;
        if (k > 0) {
            EXPECT_GE(mainStart[k], mainEnd[k - 1]) << "frame " << k;
        }
    }
    for (size_t k = 0; k < count; ++k) {
        const FramePlan& s = plans[k];
        BitWriter header;
        header.Put(0x7FF, 11);
        header.Put(3, 2);  // MPEG-1
        header.Put(1, 2);  // Layer III
        header.Put(s.crc ? 0 : 1, 1);
        header.Put(static_cast<uint32_t>(s.bitrateIndex), 4);
        header.Put(static_cast<uint32_t>(s.rateIndex), 2);
        header.Put(0, 1);  // padding
        header.Put(0, 1);
        header.Put(1, 2);  // joint stereo
        header.Put(2, 2);
        header.Put(0, 1);
        header.Put(1, 1);
        header.Put(0, 2);
        BitWriter side;
        side.Put(static_cast<uint32_t>(s.mainDataBegin), 9);
        side.Put(rng() & 7, 3);
        side.Put(rng() & 0xFF, 8);
        const int quarter = s.mainBits / 4;
        for (int i = 0; i < 4; ++i) {
            side.Put(static_cast<uint32_t>(i < 3 ? quarter : s.mainBits - 3 * quarter), 12);
            side.Put(rng() & ((1u << 21) - 1), 21);
            side.Put(rng() & 1, 1);  // window_switching_flag: both forms take 22 more bits
            side.Put(rng() & ((1u << 25) - 1), 25);
        }
        std::vector<uint8_t> frame = header.bytes;
        if (s.crc) {
            frame.push_back(0x12);
            frame.push_back(0x34);
        }
        frame.insert(frame.end(), side.bytes.begin(), side.bytes.end());
        frame.insert(frame.end(), run.begin() + areaStart[k], run.begin() + areaStart[k] + areaBytes[k]);
        built.frames.push_back(frame);

        std::vector<uint8_t> unpacked = header.bytes;
        unpacked[1] |= 0x01;
        unpacked.insert(unpacked.end(), side.bytes.begin(), side.bytes.end());
        const int ancEnd = k + 1 < count ? mainStart[k + 1] : position;
        unpacked.insert(unpacked.end(), run.begin() + mainStart[k], run.begin() + ancEnd);
        built.unpacked.push_back(unpacked);
    }
    return built;
}

std::vector<uint8_t> DrainBytes(WordBitBuffer& out) {
    std::vector<uint8_t> bytes;
    while (out.bitCount() >= 8) bytes.push_back(static_cast<uint8_t>(out.get(8)));
    return bytes;
}

// Runs the frames through a reader; result[k] is what the call for frame k released.
std::vector<std::vector<uint8_t>> RunReader(Layer3Repacker& reader, const std::vector<std::vector<uint8_t>>& frames,
                                            bool drainAtEnd, bool endOfStream = false) {
    WordBitBuffer in(11520), out(11520);
    std::vector<std::vector<uint8_t>> released;
    for (const auto& frame : frames) {
        in.reset();
        for (uint8_t b : frame) in.put(b, 8);
        if (!reader.valid()) break;
        // The first header fixes the stream's sample rate and layer, as findFirstFrame does.
        {
            WordBitBuffer probe(40);
            for (int i = 0; i < 4; ++i) probe.put(frame[i], 8);
            reader.frameLength(probe);
        }
        out.reset();
        const int bits = reader.unpackFrame(in, nullptr, out);
        EXPECT_EQ(bits % 8, 0);
        released.push_back(DrainBytes(out));
    }
    if (drainAtEnd) {
        if (endOfStream) reader.setEndOfStream();
        WordBitBuffer empty(4);
        out.reset();
        reader.unpackFrame(empty, nullptr, out);
        released.push_back(DrainBytes(out));
    }
    return released;
}

TEST(RepackerReader, UnpacksReservoirLayouts) {
    struct Row {
        const char* name;
        std::vector<FramePlan> plans;
    };
    std::vector<Row> rows;
    // main_data_begin 0 and main data ending on a byte boundary: the rest of the area is ancillary.
    rows.push_back({"aligned", std::vector<FramePlan>(5, FramePlan{9, 1600, 0, false, 0})});
    // Odd part2_3 sums: the pad bits up to the byte go with the main data.
    rows.push_back({"odd bits", {{9, 1601, 0}, {9, 2999, 100}, {9, 3001, 50}, {9, 7, 55}, {9, 0, 0}}});
    // Heavy reservoir use: main data longer than the frame's own area, starting in earlier areas.
    rows.push_back(
        {"reservoir", {{9, 1000, 0}, {9, 1200, 250}, {9, 4000, 480}, {9, 4100, 361}, {9, 800, 200}, {9, 3000, 481}}});
    // 64 kbit/s frames (172-byte areas): main data 300 bytes back spans the areas of two earlier frames.
    rows.push_back(
        {"two areas back", {{5, 400, 0}, {5, 200, 0}, {5, 0, 147}, {5, 3000, 300}, {5, 500, 90}, {5, 100, 0}}});
    // Frames with CRC: the area is two bytes shorter and the CRC is not carried over.
    rows.push_back({"crc", {{9, 1600, 0, true}, {9, 3500, 170, true}, {9, 2000, 100, true}, {9, 100, 7, true}}});
    // Mixed bitrates and frames without main data.
    rows.push_back({"mixed", {{14, 8000, 0}, {1, 0, 8}, {11, 5000, 50}, {3, 0, 15}, {9, 3200, 135}}});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Built built = BuildStream(row.plans, 11);
        Layer3Repacker reader(RepackerRole::Reader);
        ASSERT_TRUE(reader.valid());
        const auto released = RunReader(reader, built.frames, true);
        ASSERT_EQ(released.size(), built.frames.size() + 1);
        EXPECT_TRUE(released[0].empty()) << "the newest frame is always held back";
        for (size_t k = 0; k + 1 < built.frames.size(); ++k)
            EXPECT_EQ(released[k + 1], built.unpacked[k]) << "frame " << k;
        // The last frame comes out only when drained; its ancillary bytes are not known (none were moved).
        const std::vector<uint8_t>& last = released.back();
        const std::vector<uint8_t>& expected = built.unpacked.back();
        ASSERT_LE(last.size(), expected.size());
        EXPECT_TRUE(std::equal(last.begin(), last.end(), expected.begin()));
        EXPECT_EQ(reader.framesLeftOut(), 0);
    }
}

TEST(RepackerReader, FirstFrameReachingBeforeTheStreamIsDropped) {
    std::vector<FramePlan> plans = {{9, 1000, 0}, {9, 1200, 250}, {9, 4000, 480}, {9, 4100, 361}, {9, 800, 200}};
    const Built built = BuildStream(plans, 3);
    // Start the stream at frame 2: its main data begins in frame 1's area, which the reader never saw.
    std::vector<std::vector<uint8_t>> cut(built.frames.begin() + 2, built.frames.end());
    Layer3Repacker reader(RepackerRole::Reader);
    const auto released = RunReader(reader, cut, true);
    ASSERT_EQ(released.size(), 4u);
    EXPECT_TRUE(released[0].empty());
    EXPECT_TRUE(released[1].empty()) << "frame 2 was dropped, nothing comes out for it";
    EXPECT_EQ(released[2], built.unpacked[3]);
    EXPECT_EQ(reader.framesLeftOut(), 1);
}

TEST(RepackerReader, TagFrameLendsNoReservoir) {
    // A Xing frame (no main data, "Xing" at the start of its area), then frames drawing on the reservoir.
    std::vector<FramePlan> plans = {{9, 0, 0}, {9, 800, 0}, {9, 1200, 200}, {9, 2000, 300}, {9, 1000, 100}};
    Built built = BuildStream(plans, 7);
    const uint8_t xing[4] = {'X', 'i', 'n', 'g'};
    std::copy(xing, xing + 4, built.frames[0].begin() + 36);
    std::copy(xing, xing + 4, built.unpacked[0].begin() + 36);
    // Frame 1 lost: frame 2's main data, 200 bytes back, now points into the tag frame's area.
    std::vector<std::vector<uint8_t>> cut = {built.frames[0], built.frames[2], built.frames[3], built.frames[4]};
    Layer3Repacker reader(RepackerRole::Reader);
    const auto released = RunReader(reader, cut, false);
    ASSERT_EQ(released.size(), 4u);
    EXPECT_TRUE(released[0].empty());
    EXPECT_EQ(released[1], built.unpacked[0]) << "frame 2 is dropped, the tag frame goes on with its whole area";
    EXPECT_TRUE(released[2].empty()) << "frame 3 is held, nothing is left before it";
    EXPECT_EQ(released[3], built.unpacked[3]) << "frame 3 draws on frame 2's area, which stays";
    EXPECT_EQ(reader.framesLeftOut(), 1);
}

TEST(RepackerReader, MainDataBeyondReservoirAndAreaDropsOnlyThatFrame) {
    std::vector<FramePlan> plans = {{9, 1000, 0}, {9, 1000, 0}, {9, 1000, 0}, {9, 1000, 0}};
    Built built = BuildStream(plans, 5);  // main data at the start of each area
    // Frame 2 announces more main data than its reservoir and area can hold: part2_3_length of its last
    // entry becomes 4095, which pushes the sum past (main_data_begin + area) x 8.
    std::vector<uint8_t>& bad = built.frames[2];
    // Side info starts at byte 4; the fourth part2_3_length is at bit 20 + 3 x 59.
    const int bitPos = 4 * 8 + 20 + 3 * 59;
    for (int i = 0; i < 12; ++i) {
        const int p = bitPos + i;
        bad[p / 8] |= static_cast<uint8_t>(0x80 >> (p % 8));
    }
    Layer3Repacker reader(RepackerRole::Reader);
    const auto released = RunReader(reader, built.frames, true);
    ASSERT_EQ(released.size(), 5u);
    // Frame 2 is refused on its own; frame 1 is then released by frame 3, frame 3 by the drain. The bytes
    // that frame 2's area held are gone, so frame 1 keeps only the ancillary bytes of its own area.
    EXPECT_EQ(released[1], built.unpacked[0]);
    EXPECT_TRUE(released[2].empty());
    ASSERT_FALSE(released[3].empty());
    EXPECT_TRUE(std::equal(released[3].begin(), released[3].begin() + 36 + 125, built.unpacked[1].begin()));
    EXPECT_EQ(reader.framesLeftOut(), 1);
}

TEST(RepackerReader, EndOfStreamDropsTheAncillaryBytes) {
    const Built built = BuildStream(std::vector<FramePlan>(3, FramePlan{9, 1600, 0, false, 0}), 9);
    Layer3Repacker reader(RepackerRole::Reader);
    WordBitBuffer in(11520), out(11520);
    auto feed = [&](const std::vector<uint8_t>& frame) {
        in.reset();
        for (uint8_t b : frame) in.put(b, 8);
        WordBitBuffer probe(40);
        for (int i = 0; i < 4; ++i) probe.put(frame[i], 8);
        reader.frameLength(probe);
        out.reset();
        reader.unpackFrame(in, nullptr, out);
        return DrainBytes(out);
    };
    feed(built.frames[0]);
    reader.setEndOfStream();
    const std::vector<uint8_t> first = feed(built.frames[1]);
    // Header, side info and main data (1600 bits = 200 bytes), no ancillary bytes.
    ASSERT_EQ(first.size(), 36u + 200u);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), built.unpacked[0].begin()));
}

TEST(RepackerReader, LaterHeaderWithAnotherSampleRateIsRefused) {
    std::vector<FramePlan> plans = {{9, 1000, 0}, {9, 1000, 0, false, 1}};
    const Built built = BuildStream(plans, 1);
    Layer3Repacker reader(RepackerRole::Reader);
    WordBitBuffer probe(40);
    for (int i = 0; i < 4; ++i) probe.put(built.frames[0][i], 8);
    EXPECT_EQ(reader.frameLength(probe), 417);
    probe.reset();
    for (int i = 0; i < 4; ++i) probe.put(built.frames[1][i], 8);
    EXPECT_EQ(reader.frameLength(probe), 0);
}

TEST(RepackerReader, ReservoirFurtherBackThanEightFramesDropsTheHeldFrames) {
    // Nine 32 kbit/s frames at 48 kHz (60-byte areas) without main data, each pointing 40 bytes into the
    // first area, so that every area stays in the reservoir; then one whose main data starts 500 bytes
    // back, in the first area again: nine frames back, further than the eight the reader looks at.
    std::vector<FramePlan> plans;
    for (int k = 0; k < 9; ++k) plans.push_back({1, 0, k == 0 ? 0 : 60 * k - 40, false, 1});
    plans.push_back({9, 8, 500, false, 1});
    // Then enough ordinary frames to come round the 128-slot ring onto the dropped frames' slots.
    std::mt19937 rng(4);
    for (int k = 0; k < 140; ++k) plans.push_back({9, 400 + static_cast<int>(rng() % 2000), k == 0 ? 0 : 20, false, 1});
    Built built = BuildStream(plans, 2);
    Layer3Repacker reader(RepackerRole::Reader);
    const auto released = RunReader(reader, built.frames, false);
    ASSERT_EQ(released.size(), built.frames.size());
    for (int k = 1; k < 9; ++k) EXPECT_FALSE(released[k].empty()) << k;
    EXPECT_TRUE(released[9].empty()) << "frame 8 was held and is dropped with frame 9";
    EXPECT_TRUE(released[10].empty()) << "frame 9 itself was dropped";
    EXPECT_EQ(reader.framesLeftOut(), 2);
    // Every later frame comes out exactly, also in the slots the dropped frames left behind.
    for (size_t k = 10; k + 1 < built.frames.size(); ++k) ASSERT_EQ(released[k + 1], built.unpacked[k]) << k;
}

}  // namespace
