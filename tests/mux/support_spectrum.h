// Test-only helpers for the re-packer's spectrum decoding: an oracle that runs the MP3 decoder's own
// Layer III steps on an unpacked frame, unpacked frames of the fixtures, and a writer of synthetic unpacked
// frames whose side info, scalefactors and quantised values the test chooses (Huffman codes taken from the
// standard's tables; the region ends are given by the test, not derived).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "decoder/layer3_types.h"
#include "tests/support/main_data_extractor.h"

namespace muxtest {

struct OracleChannel {
    int32_t ix[576];
    float xr[576];      // requantised, before stereo processing and reordering
    float stereo[576];  // after the decoder's stereo processing (joint-stereo frames), before reordering
    Layer3GranuleInfo gi;
    Layer3Scalefactors sf;
};

struct OracleFrame {
    bool ok = false;
    bool mpeg1 = true;
    int granules = 0;
    int channels = 0;
    int sampleRate = 0;
    OracleChannel g[2][2];  // [granule][channel]
};

// Decodes an unpacked frame (header without CRC, side info, main data) with the decoder's steps, driven as
// the decoder drives them. bands: the band table to use, nullptr for the decoder's own choice.
OracleFrame DecodeWithDecoderSteps(const std::vector<uint8_t>& unpacked, const SfbBandTable* bands = nullptr);

// The unpacked form of an extracted frame: header (protection bit set), side info, main data, ancillary.
std::vector<uint8_t> UnpackedFrame(const kvtest::ExtractedFrame& f);

struct SynthChannel {
    int part2_3_length = -1;  // -1: the bits the writer writes for this granule and channel
    int big_values = 0;
    int global_gain = 170;
    int scalefac_compress = 0;
    int window_switching_flag = 0;
    int block_type = 0;
    int mixed_block_flag = 0;
    int table_select[3] = {0, 0, 0};
    int subblock_gain[3] = {0, 0, 0};
    int region0_count = 0;
    int region1_count = 0;
    int preflag = 0;
    int scalefac_scale = 0;
    int count1table_select = 0;
    // The scalefactor bits: (value, bits) in the order the standard reads them.
    std::vector<std::pair<int, int>> scalefactors;
    // The Huffman-coded values: pairs up to 2 x big_values (region 0 up to regionEnd[0], region 1 up to regionEnd[1],
    // the rest region 2), then quadruples of -1/0/1 up to count1End.
    int regionEnd[2] = {576, 576};
    int ix[576] = {};
    int count1End = 0;
};

struct SynthFrame {
    int version = 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    int rateIndex = 0;
    int mode = 0;  // 0 stereo, 1 joint stereo, 3 single channel
    int modeExtension = 0;
    int scfsi[2][4] = {};
    SynthChannel ch[2][2];  // [granule][channel]
    std::vector<uint8_t> ancillary = {0xA5, 0x5A, 0xC3};
};

// The unpacked frame. A part2_3_length shorter than what was written cuts the granule there (the next
// granule's bits follow at that point); a longer one is filled with zero bits.
std::vector<uint8_t> BuildUnpackedFrame(const SynthFrame& f);

// Scalefactor helpers: (value, bits) lists in reading order.
std::vector<std::pair<int, int>> LongScalefactors(const std::vector<int>& values, const std::vector<int>& bits);

}  // namespace muxtest
