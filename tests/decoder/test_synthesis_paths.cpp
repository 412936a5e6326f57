// The synthesis from subband-major input (four slots per SSE transform at full rate) against the time-major
// path (one slot at a time): random granules with zeros of both signs, subnormals and large values, every
// output format, rate and channel layout, must give identical output bytes, V rings and ring offsets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "decoder/synthesis_filterbank.h"
#include "kernels/cpu_info.h"

namespace {

struct Case {
    int32_t channels;
    int32_t shift;
    bool mono;
    int format;  // 0 float, 1 16-bit, 2 8-bit
};

const Case kCases[] = {
    {2, 0, false, 0}, {1, 0, false, 0}, {2, 0, true, 0}, {2, 1, false, 0}, {2, 2, false, 0}, {2, 0, false, 1},
    {1, 0, false, 1}, {2, 0, true, 1},  {2, 1, true, 1}, {2, 0, false, 2}, {1, 0, false, 2}, {2, 2, false, 2},
};

float RandomValue(std::mt19937& rng) {
    switch (rng() % 8) {
    case 0: return 0.0f;
    case 1: return -0.0f;
    case 2: return (rng() & 1 ? 1.0f : -1.0f) * 1.0e-41f * static_cast<float>(rng() % 1000);  // subnormal
    case 3: return static_cast<float>(static_cast<int32_t>(rng() % 2000001) - 1000000);       // beyond full scale
    default: return static_cast<float>(static_cast<int32_t>(rng() % 65536) - 32768) * 0.731f;
    }
}

TEST(SynthesisPaths, SubbandMajorInputGivesTheTimeMajorBits) {
    std::mt19937 rng(1214u);
    for (const Case& c : kCases) {
        Layer3FrameInfo info;
        info.channels = c.channels;
        info.sampleRate = 44100;
        SynthesisFilterbank timeMajor;
        SynthesisFilterbank subbands;
        timeMajor.Init(&info, c.shift, c.format == 2, c.mono);
        subbands.Init(&info, c.shift, c.format == 2, c.mono);
        std::vector<float> spectrum(2 * 576);
        std::vector<float> slots(2 * 576);
        std::vector<uint8_t> outA(2 * 576 * 4 + 64, 0xAB);
        std::vector<uint8_t> outB(2 * 576 * 4 + 64, 0xAB);
        for (int32_t granule = 0; granule < 6; ++granule) {
            for (float& x : spectrum) x = RandomValue(rng);
            for (int32_t ch = 0; ch < 2; ++ch)
                for (int32_t sb = 0; sb < 32; ++sb)
                    for (int32_t slot = 0; slot < 18; ++slot)
                        slots[static_cast<size_t>(ch * 576 + slot * 32 + sb)] =
                            spectrum[static_cast<size_t>(ch * 576 + sb * 18 + slot)];
            size_t bytesA;
            size_t bytesB;
            if (c.format == 0) {
                float* a = reinterpret_cast<float*>(outA.data());
                float* b = reinterpret_cast<float*>(outB.data());
                bytesA = static_cast<size_t>(timeMajor.SynthesizeFloat(slots.data(), a) - a) * sizeof(float);
                bytesB = static_cast<size_t>(subbands.SynthesizeFloatSubbands(spectrum.data(), b) - b) * sizeof(float);
            } else {
                bytesA = static_cast<size_t>(static_cast<uint8_t*>(timeMajor.SynthesizePcm(slots.data(), outA.data())) -
                                             outA.data());
                bytesB = static_cast<size_t>(
                    static_cast<uint8_t*>(subbands.SynthesizePcmSubbands(spectrum.data(), outB.data())) - outB.data());
            }
            const int32_t outChannels = (c.mono || c.channels == 1) ? 1 : 2;
            const size_t sampleBytes = c.format == 0 ? 4 : (c.format == 1 ? 2 : 1);
            EXPECT_EQ(bytesA, static_cast<size_t>(18 * (32 >> c.shift) * outChannels) * sampleBytes);
            ASSERT_EQ(bytesA, bytesB) << granule;
            EXPECT_EQ(0, std::memcmp(outA.data(), outB.data(), outA.size()))
                << "channels " << c.channels << " shift " << c.shift << " mono " << c.mono << " format " << c.format
                << " granule " << granule;
            EXPECT_EQ(timeMajor.offset, subbands.offset);
            EXPECT_EQ(0, std::memcmp(timeMajor.v, subbands.v, sizeof(timeMajor.v)));
        }
    }
}

// The full-rate path with the AVX DCTs and windowing (where the processor has them) against the SSE2 forms:
// the same random granules give the same bytes, V rings and offsets in every format and channel layout.
TEST(SynthesisPaths, AvxFormsGiveTheSseBits) {
    if (!cpuHasAvx()) std::printf("no AVX here: both filterbanks run the SSE2 forms\n");
    std::mt19937 rng(2612u);
    for (const Case& c : kCases) {
        if (c.shift != 0) continue;  // the reduced rates window one slot at a time on either setting
        Layer3FrameInfo info;
        info.channels = c.channels;
        info.sampleRate = 44100;
        SynthesisFilterbank wide;
        SynthesisFilterbank narrow;
        wide.Init(&info, 0, c.format == 2, c.mono);
        narrow.Init(&info, 0, c.format == 2, c.mono);
        narrow.AllowAvx(false);
        std::vector<float> spectrum(2 * 576);
        std::vector<uint8_t> outA(2 * 576 * 4 + 64, 0xAB);
        std::vector<uint8_t> outB(2 * 576 * 4 + 64, 0xAB);
        for (int32_t granule = 0; granule < 6; ++granule) {
            for (float& x : spectrum) x = RandomValue(rng);
            if (c.format == 0) {
                wide.SynthesizeFloatSubbands(spectrum.data(), reinterpret_cast<float*>(outA.data()));
                narrow.SynthesizeFloatSubbands(spectrum.data(), reinterpret_cast<float*>(outB.data()));
            } else {
                wide.SynthesizePcmSubbands(spectrum.data(), outA.data());
                narrow.SynthesizePcmSubbands(spectrum.data(), outB.data());
            }
            EXPECT_EQ(0, std::memcmp(outA.data(), outB.data(), outA.size()))
                << "channels " << c.channels << " mono " << c.mono << " format " << c.format << " granule " << granule;
            EXPECT_EQ(wide.offset, narrow.offset);
            EXPECT_EQ(0, std::memcmp(wide.v, narrow.v, sizeof(wide.v)));
        }
    }
}

}  // namespace
