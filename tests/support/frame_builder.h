#pragma once
// Test-only writer of MPEG-1 Layer III frames: header, optional CRC, side information, scalefactors and
// count-1 quadruples coded with table B (four inverted bits per quadruple, so no Huffman encoder is needed).
// It is written from ISO/IEC 11172-3 independently of the decoder and shares none of its code.
#include <cstdint>
#include <vector>

namespace kvtest {

struct BuilderGranule {
    // Side-information fields as sent (big_values etc. may be set to anything, also invalid values).
    int32_t part2_3_length = -1;  // -1: the length of what the builder writes
    int32_t big_values = 0;
    int32_t global_gain = 210;
    int32_t scalefac_compress = 0;
    int32_t window_switching_flag = 0;
    int32_t block_type = 0;
    int32_t mixed_block_flag = 0;
    int32_t table_select[3] = {0, 0, 0};
    int32_t subblock_gain[3] = {0, 0, 0};
    int32_t region0_count = 0;
    int32_t region1_count = 0;
    int32_t preflag = 0;
    int32_t scalefac_scale = 0;
    int32_t count1table_select = 1;  // table B
    // Scalefactors written with the slen of scalefac_compress (long: bands 0..20; short: [window][band]).
    int32_t longSf[22] = {};
    int32_t shortSf[3][13] = {};
    // Quantised values, each -1, 0 or 1, at spectral lines (in the bitstream's order: for short blocks
    // window-major within each band); coded as count-1 quadruples from line 0 up to the last non-zero one.
    int32_t lines[576] = {};
    // Extra quadruple codes appended after the values (each 0..15, signs of its ones all positive).
    std::vector<int32_t> extraQuads;
};

struct BuilderFrame {
    int32_t bitrateIndex = 9;     // 128 kbit/s
    int32_t sampleRateIndex = 0;  // 44100 Hz
    int32_t padding = 0;
    int32_t mode = 3;  // 3 single channel, 1 joint stereo, 0 stereo
    int32_t modeExtension = 0;
    bool crc = false;
    int32_t main_data_begin = 0;
    int32_t scfsi[2][4] = {};
    BuilderGranule gr[2][2];  // [granule][channel]
    // Flips this bit of the side information after the CRC was computed (-1: none).
    int32_t flipSideInfoBit = -1;
    // Overrides the main-data bytes (else the granules' bits); used to hand-place data.
    bool rawMainData = false;
    std::vector<uint8_t> mainData;
};

int32_t BuilderChannels(const BuilderFrame& f);
int32_t BuilderFrameBytes(const BuilderFrame& f);
// The granules' bits (the scalefactor bits and Huffman-coded values of every granule and channel in order),
// filling in part2_3_length.
std::vector<uint8_t> BuildMainData(BuilderFrame& f);
// Frames laid out with their main data placed main_data_begin bytes before each frame's own main-data
// area (bytes not claimed by any granule are zero). Fails (returns empty) when data would not fit.
std::vector<uint8_t> BuildStream(std::vector<BuilderFrame> frames);

}  // namespace kvtest
