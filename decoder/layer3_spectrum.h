#pragma once
// Layer III spectral steps (ISO/IEC 11172-3 2.4.3.4, ISO/IEC 13818-3 2.4.3.2): requantisation, joint
// stereo, short-block reordering and alias reduction. Spectral values are on a scale where 32768 is full
// scale; the synthesis divides by 32768 for float output.
#include <cstdint>

#include "decoder/layer3_types.h"

void Requantize(const int32_t* values, float* spectrum, const Layer3GranuleInfo& gi, const Layer3Scalefactors& sf,
                const Layer3FrameInfo& info);
// Sets channel 1's last band values, which the bitstream does not carry (intensity frames only).
void PrepareIntensity(const Layer3GranuleInfo& gi0, const Layer3GranuleInfo& gi1, const Layer3FrameInfo& info,
                      Layer3Scalefactors& sf1);
void ProcessStereo(float* spec0, float* spec1, Layer3GranuleInfo& gi0, Layer3GranuleInfo& gi1,
                   const Layer3Scalefactors& sf1, const Layer3FrameInfo& info, bool mono);
void ReorderShortBlocks(float* spectrum, const Layer3GranuleInfo& gi, const Layer3FrameInfo& info);
// Also sets gi.hybridSubbands.
void ReduceAliasing(float* spectrum, Layer3GranuleInfo& gi, const Layer3FrameInfo& info, int32_t downsampleShift);

// Gain table entry i = 32768 * 2^(-i/4), i = 0..127.
float Layer3Gain(int32_t index);
