// Re-encoding real granules: every granule of the lame fixtures, decoded with the project decoder, coded
// again with the granule's own region boundaries, table_select values and count1 table, gives exactly the
// Huffman-coded bits the stream carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "decoder/mpeg_tables.h"
#include "mux/l3_bit_ring.h"
#include "mux/l3_huffman_coder.h"
#include "mux/l3_huffman_tables.h"
#include "support_layer3_granules.h"
#include "tests/support/bits.h"
#include "tests/support/files.h"

using namespace kvtest;

namespace {

// Lets a unique_ptr release rings through bitRingFree, so rings are freed when an ASSERT returns
// early.
struct RingDeleter {
    void operator()(EncoderBitRing* r) const { bitRingFree(r); }
};
using RingPtr = std::unique_ptr<EncoderBitRing, RingDeleter>;

// The stream's own choices in the coder's terms: pairs per region from the region boundaries a decoder
// derives (ISO/IEC 11172-3 2.4.2.7; short blocks: region 1 starts after three short bands of all windows),
// and the count1 quadruples a decoder reads before part2_3_length runs out.
L3HuffmanInfo StreamChoices(const l3test::DecodedChannel& d, const SfbBandTable& bands) {
    const Layer3GranuleInfo& gi = d.gi;
    const int16_t* longB = bands.longBorders;
    int32_t region1;
    int32_t region2;
    // For short blocks, (region0_count + 1) / 3 short bands of all three windows make region 0.
    // For example, region0_count 8 gives 3 bands, so region 1 starts at 3 * shortBorders[3].
    // Region 2 then starts at 576, which leaves it empty.
    if (gi.window_switching_flag && gi.block_type == 2) {
        region1 = 3 * bands.shortBorders[std::min((gi.region0_count + 1) / 3, 13)];
        region2 = 576;
    } else {
        // Indexes are capped at 22 so large region counts stay inside the long band table.
        region1 = longB[std::min(gi.region0_count + 1, 22)];
        region2 = longB[std::min(gi.region0_count + gi.region1_count + 2, 22)];
    }
    L3HuffmanInfo h;
    h.big_values = gi.big_values;
    const int32_t bigEnd = 2 * gi.big_values;
    // Region ends past the big values are cut to bigEnd, so later regions get zero pairs.
    const int32_t ends[3] = {std::min(region1, bigEnd), std::min(region2, bigEnd), bigEnd};
    int32_t at = 0;
    for (int32_t r = 0; r < 3; ++r) {
        // Taking the max with at keeps a region from going negative when a boundary lies before
        // the previous end.
        const int32_t end = std::max(ends[r], at);
        h.regionPairs[r] = (end - at) / 2;
        h.table_select[r] = gi.table_select[r];
        at = end;
    }
    h.count1Table = gi.count1table_select;
    return h;
}

// Encodes a copy with count1 set to 0, so l3EncodeSpectrum writes only the big-value pairs and
// returns their bits.
int32_t BigValueBits(const int32_t* q, const L3HuffmanInfo& h) {
    RingPtr ring(bitRingCreate(8 * 4096));
    L3HuffmanInfo bigOnly = h;
    bigOnly.count1 = 0;
    return l3EncodeSpectrum(q, bigOnly, ring.get());
}

// Counts what the fixtures exercise, so a coverage test can check that the hard cases actually
// occur.
struct Tally {
    int granules = 0;
    int shortBlocks = 0;
    int switchedLong = 0;
    int escapeRegions = 0;
    int count1B = 0;
};

void ReencodeFile(const std::string& name, Tally* tally) {
    const std::vector<l3test::DecodedFrame> frames = l3test::DecodeLayer3File(FixturePath(name));
    // A file must decode to more than 20 frames to count as a real fixture.
    ASSERT_GT(frames.size(), 20u) << name;
    for (size_t f = 0; f < frames.size(); ++f) {
        const l3test::DecodedFrame& frame = frames[f];
        for (int32_t gr = 0; gr < frame.granules; ++gr) {
            for (int32_t ch = 0; ch < frame.info.channels; ++ch) {
                const l3test::DecodedChannel& d = frame.gr[gr][ch];
                // StreamChoices only handles plain long or plain short blocks, so a mixed block
                // fails the test here.
                ASSERT_FALSE(d.gi.window_switching_flag && d.gi.mixed_block_flag) << "mixed blocks are not re-coded";
                L3HuffmanInfo h = StreamChoices(d, *frame.info.bands);
                // Count1 quadruples: as many as fit in the Huffman bits after the big values.
                int32_t bits = BigValueBits(d.q, h);
                // Quadruples start right after the big values. i stops at 572 so that i + 3 stays
                // within the 576 lines.
                int32_t i = 2 * h.big_values;
                while (i <= 572) {
                    const int32_t index =
                        (d.q[i] != 0) * 8 + (d.q[i + 1] != 0) * 4 + (d.q[i + 2] != 0) * 2 + (d.q[i + 3] != 0);
                    const int32_t length = huffCount1Length(h.count1Table, index);
                    // A decoder reads quadruples until part2_3_length runs out. Adding them while
                    // they still fit gives the same count the stream implies.
                    if (bits + length > d.part3Bits) break;
                    bits += length;
                    ++h.count1;
                    i += 4;
                }
                RingPtr ring(bitRingCreate(8 * 4096));
                const int32_t written = l3EncodeSpectrum(d.q, h, ring.get());
                // The total must match first, then every bit is compared in order with the
                // stream's own Huffman bits.
                ASSERT_EQ(written, d.part3Bits) << name << " frame " << f << " granule " << gr << " channel " << ch;
                for (int32_t b = 0; b < written; ++b)
                    ASSERT_EQ(bitRingGet(ring.get(), 1), ReadBits(d.part3, static_cast<size_t>(b), 1))
                        << name << " frame " << f << " granule " << gr << " channel " << ch << " bit " << b;
                ++tally->granules;
                if (d.gi.window_switching_flag && d.gi.block_type == 2) ++tally->shortBlocks;
                if (d.gi.window_switching_flag && d.gi.block_type != 2) ++tally->switchedLong;
                // An escape region is one that holds pairs and uses a table from 16 up.
                for (int32_t r = 0; r < 3; ++r) tally->escapeRegions += h.regionPairs[r] > 0 && h.table_select[r] >= 16;
                tally->count1B += h.count1 > 0 && h.count1Table == 1;
            }
        }
    }
}

class L3HuffmanReencode : public ::testing::TestWithParam<const char*> {};

TEST_P(L3HuffmanReencode, EveryGranuleGivesBackItsOwnBits) {
    Tally tally;
    ReencodeFile(GetParam(), &tally);
    // Each fixture must supply more than 80 re-coded granules.
    EXPECT_GT(tally.granules, 80);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, L3HuffmanReencode,
                         ::testing::Values("cbr128_js.mp3", "cbr128_stereo.mp3", "cbr160_js.mp3", "cbr160_stereo.mp3",
                                           "cbr192_js.mp3", "cbr192_stereo.mp3", "vbr_v2.mp3", "cbr128_crc.mp3",
                                           "mpeg2_22050.mp3", "mpeg2_24000.mp3", "mpeg2_16000.mp3", "mpeg25_11025.mp3",
                                           "mpeg25_12000.mp3", "mpeg25_8000.mp3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Test names are the file names without extension, for example
                             // cbr128_js.
                             std::string s = info.param;
                             s = s.substr(0, s.find('.'));
                             return s;
                         });

// Checks across three fixtures that re-encoding covered short blocks, switched long blocks, escape
// tables and count1 table B often enough to matter.
TEST(L3HuffmanReencodeCoverage, TheFixturesUseShortBlocksEscapeTablesAndCount1TableB) {
    Tally tally;
    for (const char* name : {"cbr192_stereo.mp3", "cbr128_js.mp3", "mpeg2_16000.mp3"}) ReencodeFile(name, &tally);
    EXPECT_GT(tally.shortBlocks, 10);
    EXPECT_GT(tally.switchedLong, 10);
    EXPECT_GT(tally.escapeRegions, 100);
    EXPECT_GT(tally.count1B, 10);
}

}  // namespace
