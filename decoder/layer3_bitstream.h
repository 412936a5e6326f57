#pragma once
// Layer III bitstream steps (ISO/IEC 11172-3 2.4.1.7 and 2.4.2.7, ISO/IEC 13818-3 2.4.3.2): side
// information with its CRC, the main-data reservoir, scalefactors and Huffman decoding.
#include <cstdint>

#include "decoder/bit_buffer.h"
#include "decoder/layer3_types.h"

// Reads the side information after the header (and CRC word). False when the CRC does not match; the side
// information is then zeroed except every global_gain, and the reader is past it.
bool ReadSideInfo(BitBuffer& reader, Layer3SideInfo& side, const Layer3FrameInfo& info);
bool CheckCrc(const Layer3FrameInfo& info, BitBuffer& reader);
// CRC-16 of ISO/IEC 11172-3 (polynomial 0x8005, most significant bit first) over the next bitCount bits.
uint16_t Mp3Crc16(BitBuffer& buffer, int32_t bitCount, uint16_t initial);
// Side-information bytes: 17/32 (MPEG-1 one/two channels), 9/17 (MPEG-2 and 2.5).
int32_t SideInfoBytes(const Layer3FrameInfo& info);

// Moves the frame's main data into the reservoir and positions the reservoir main_data_begin bytes before
// it. False when the data reaches back before what the reservoir holds.
bool FillReservoir(BitBuffer& reader, BitBuffer& reservoir, const Layer3SideInfo& side, const Layer3FrameInfo& info);

// Zeroes the reservoir's markBits, then reads the granule's scalefactors; markBits then counts the granule's
// part2_3_length bits.
void ReadScalefactors(BitBuffer& reservoir, Layer3GranuleInfo& gi, Layer3Scalefactors& sf, const Layer3FrameInfo& info,
                      const int32_t* scfsi, int32_t granule, int32_t channel);
// Huffman-decodes the 576 quantised values and leaves the reservoir exactly part2_3_length bits after the
// granule's start. Fills nonzeroCount, longOnly, longSfbCount, shortSfbCount and shortSfbCountWindow.
void DecodeSpectrum(BitBuffer& reservoir, int32_t* values, Layer3GranuleInfo& gi, const Layer3FrameInfo& info);
