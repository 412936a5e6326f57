// Records of the Layer III re-quantiser (used inside mux/ only): one granule's coding choices for each of
// its channels, shared by the quantiser, the Huffman coder, the frame writer and the rate loop.
#pragma once

#include <cstdint>

constexpr int32_t kL3Lines = 576;
// Scalefactor entries of a channel: 22 long bands, or 13 short bands x 3 windows (entry 3 x band + window).
constexpr int32_t kL3MaxEntries = 39;
// Marks a band without a scalefactor; its quantised values are all zero.
constexpr int32_t kL3NoScalefactor = -9999;

// How one channel's 576 values are split into regions and coded (ISO/IEC 11172-3 2.4.2.7).
struct L3HuffmanInfo {
    int32_t zeroCount = 0;    // zero values at the end of the spectrum (even)
    int32_t count1 = 0;       // count1 quadruples
    int32_t count1Table = 0;  // 0 table A, 1 table B (count1table_select)
    int32_t count1Bits = 0;
    int32_t big_values = 0;   // big-values pairs
    int32_t regionCount = 0;  // 3 for block type 0, 2 with window switching
    int32_t bigValueBits = 0;
    int32_t region0_count = 0;  // bands (short blocks: entries) in region 0, minus one
    int32_t region1_count = 0;  // bands in region 1, minus one
    int32_t table_select[3] = {};
    int32_t regionBits[3] = {};
    int32_t regionPairs[3] = {};
    int32_t huffmanBits = 0;  // bigValueBits + count1Bits
};

// One channel of one granule as it will be written.
struct L3ChannelCoding {
    int32_t channelBits = 0;
    int32_t q[kL3Lines] = {};             // quantised values, signed, in bitstream order
    int32_t bandMax[kL3MaxEntries] = {};  // per band (entry) the largest |q|
    int32_t sf[kL3MaxEntries] = {};       // scalefactors; kL3NoScalefactor for a band without one
    int32_t gain = 0;                     // global_gain - 150
    int32_t subblockGain[3] = {};
    int32_t scalefacScale = 0;
    int32_t preflag = 0;
    int32_t scalefacCompress = 0;
    int32_t nrOfSfb[4] = {};  // scalefactors per partition (short blocks: entries)
    int32_t slen[4] = {};     // bits per scalefactor of each partition
    int32_t part2_3_length = 0;
    int32_t blockType = 0;
    L3HuffmanInfo huff;
};

struct GranuleCoding {
    int32_t granuleBits = 0;
    L3ChannelCoding ch[2];
};
