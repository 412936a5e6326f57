#pragma once
// Records shared by the steps of the Layer III core: per-frame information, side information with the
// derived per-granule fields, and the scalefactors of one channel.
#include <cstdint>

#include "decoder/mpeg_tables.h"

struct Layer3FrameInfo {
    int32_t channels = 0;
    int32_t sampleRateIndex = 0;
    int32_t frameBits = 0;
    int32_t mode = 0;
    int32_t modeExtension = 0;
    int32_t headerBits = 32;   // 48 when a CRC follows the header
    int32_t bandTableSet = 1;  // 0 MPEG-2, 1 MPEG-1, 2 MPEG-2.5
    int32_t protection = 0;
    int32_t mpeg1 = 1;
    // Derived for the steps' convenience.
    int32_t sampleRate = 0;
    const SfbBandTable* bands = nullptr;  // long and short band borders of this frame
};

// 27 words: 18 read from the bitstream (names of ISO/IEC 11172-3), then 9 derived ones.
struct Layer3GranuleInfo {
    int32_t part2_3_length;
    int32_t big_values;
    int32_t global_gain;
    int32_t scalefac_compress;
    int32_t window_switching_flag;
    int32_t block_type;
    int32_t mixed_block_flag;
    int32_t table_select[3];
    int32_t subblock_gain[3];
    int32_t region0_count;
    int32_t region1_count;
    int32_t preflag;
    int32_t scalefac_scale;
    int32_t count1table_select;
    int32_t intensityScale;  // MPEG-2/2.5: low bit of scalefac_compress of the intensity channel
    int32_t nonzeroCount;    // index after the last non-zero quantised value (at least 1)
    int32_t longOnly;        // treated as long blocks for intensity stereo
    int32_t longSfbCount;    // long bands up to nonzeroCount (when longOnly)
    int32_t shortSfbCount;   // short bands up to nonzeroCount (when not longOnly)
    int32_t shortSfbCountWindow[3];
    int32_t hybridSubbands;  // subbands holding data after alias reduction
};
static_assert(sizeof(Layer3GranuleInfo) == 27 * sizeof(int32_t), "27 words");

struct Layer3ChannelSideInfo {
    int32_t scfsi[4];
    Layer3GranuleInfo gr[2];
};

struct Layer3SideInfo {
    int32_t main_data_begin;
    int32_t private_bits;
    Layer3ChannelSideInfo ch[2];
};

struct Layer3Scalefactors {
    int32_t longSf[23];       // 22 bands plus one spare entry (always 0)
    int32_t shortSf[3][13];   // window-major
    int32_t isLimitLong[23];  // per band, the intensity position that means "not intensity-coded"
    int32_t isLimitShort[13];
};

// The band-border table of a frame: MPEG-2.5 at 11025 and 12000 Hz uses the 22050 Hz borders.
const SfbBandTable* Layer3BandTable(int32_t bandTableSet, int32_t sampleRate);
