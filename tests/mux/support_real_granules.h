// Test-only source of real Layer III granules: frames cut by the test-only extractor
// (tests/support/main_data_extractor.h), each granule's scalefactors and quantised values read and dequantised
// by the project decoder's own steps (layer3_bitstream.h, layer3_spectrum.h), before any stereo processing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quanttest {

// One channel of one granule as the input frame coded it.
struct RealChannel {
    int32_t frame = 0;
    int32_t granule = 0;
    int32_t channel = 0;
    int32_t sampleRate = 0;
    int32_t mpeg1 = 1;
    int32_t mode = 0;
    int32_t modeExtension = 0;
    int32_t globalGain = 0;
    int32_t blockType = 0;
    int32_t mixedBlock = 0;
    int32_t subblockGain[3] = {};
    int32_t preflag = 0;
    int32_t scalefacScale = 0;
    int32_t sf[39] = {};         // long band b at b (band 21: 0), short band b of window w at 3b + w
    int32_t q[576] = {};         // quantised values, bitstream order
    float x[576] = {};           // dequantised, 32768 = full scale, bitstream order, before stereo processing
    int32_t silencedValues = 0;  // non-zero values the decoder left at 0 (gain outside its table)
};

// Every channel granule of the file's audio frames, frame by frame, channel 0 before channel 1.
std::vector<RealChannel> ReadRealChannels(const std::string& fixture, int32_t maxFrames = 0);

}  // namespace quanttest
