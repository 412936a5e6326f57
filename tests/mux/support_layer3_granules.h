// Test-only driver of the project decoder's Layer III steps (ReadSideInfo, FillReservoir, ReadScalefactors,
// DecodeSpectrum, in the order Layer3Decoder runs them) that keeps, per granule and channel, what the
// re-quantiser's back end codes from: side information, scalefactors, quantised values, and the granule's
// Huffman-coded bits exactly as the stream carries them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decoder/layer3_types.h"
#include "decoder/mpeg_header.h"
#include "mux/l3_granule_coding.h"

namespace l3test {

struct DecodedChannel {
    Layer3GranuleInfo gi{};  // as read, with the fields DecodeSpectrum derives
    Layer3Scalefactors sf{};
    int32_t q[576] = {};
    int32_t part2Bits = 0;       // scalefactor bits
    int32_t part3Bits = 0;       // Huffman bits: part2_3_length - part2Bits
    std::vector<uint8_t> part3;  // those bits, most significant first, zero-padded to whole bytes
};

struct DecodedFrame {
    MpegHeader header;
    Layer3FrameInfo info{};
    int32_t granules = 0;
    int32_t mainDataBegin = 0;
    DecodedChannel gr[2][2];  // [granule][channel]
};

// Every Layer III frame of the stream (after an ID3v2 tag, until the first position that is no frame header)
// whose main data is available, decoded step by step.
std::vector<DecodedFrame> DecodeLayer3Stream(const std::vector<uint8_t>& bytes);
std::vector<DecodedFrame> DecodeLayer3File(const std::string& path);

// Entry borders of a channel as the re-quantiser codes it: 22 long bands, or 39 short-block entries (entry
// 3b + w = band b of window w). Fills borders (bandCount + 1 values) and returns bandCount.
int32_t EntryBorders(const SfbBandTable& bands, int32_t blockType, int32_t* borders);

// The GranuleCoding channel record of a decoded channel: values, block type, gains, scalefactors (entry
// order), and the scalefac_compress of the stream with its partition sizes and widths (ISO/IEC 11172-3 and
// 13818-3). bandMax over the given borders. The Huffman fields and part2_3_length are left for the coder.
// intensityChannel: MPEG-2/2.5 right channel with intensity stereo.
void ChannelRecordFromDecoded(const DecodedChannel& d, bool mpeg1, bool intensityChannel, int32_t bandCount,
                              const int32_t* borders, L3ChannelCoding* out);

}  // namespace l3test
