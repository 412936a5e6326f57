// The hybrid filterbank with its AVX transforms (eight subbands at a time, where the processor has AVX)
// against the SSE2 transforms (four at a time): random granules with zeros of both signs, subnormals and
// large values, every block type, mixed blocks at 44.1 and 8 kHz, every count of transformed subbands and
// both channels must give identical outputs and overlap buffers, granule after granule.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "decoder/hybrid_filterbank.h"
#include "kernels/cpu_info.h"

namespace {

float RandomValue(std::mt19937& rng) {
    switch (rng() % 8) {
    case 0: return 0.0f;
    case 1: return -0.0f;
    case 2: return (rng() & 1 ? 1.0f : -1.0f) * 1.0e-41f * static_cast<float>(rng() % 1000);  // subnormal
    case 3: return static_cast<float>(static_cast<int32_t>(rng() % 2000001) - 1000000);
    default: return static_cast<float>(static_cast<int32_t>(rng() % 65536) - 32768) * 0.731f;
    }
}

TEST(HybridPaths, AvxTransformsGiveTheSseBits) {
    if (!cpuHasAvx()) std::printf("no AVX here: both filterbanks run the SSE2 transforms\n");
    std::mt19937 rng(7310u);
    for (int32_t rate : {44100, 8000}) {
        Layer3FrameInfo info;
        info.channels = 2;
        info.sampleRate = rate;
        info.bandTableSet = rate == 8000 ? 2 : 1;
        HybridFilterbank wide;
        HybridFilterbank narrow;
        wide.Init(&info, 0);
        narrow.Init(&info, 0);
        narrow.AllowAvx(false);
        for (int32_t granule = 0; granule < 400; ++granule) {
            Layer3GranuleInfo gi{};
            const int32_t type = static_cast<int32_t>(rng() % 4);
            gi.window_switching_flag = type != 0 || rng() % 4 == 0;
            gi.block_type = type;
            gi.mixed_block_flag = gi.window_switching_flag && rng() % 3 == 0;
            gi.hybridSubbands = static_cast<int32_t>(rng() % 33) - 1;  // -1 .. 31
            const int32_t channel = static_cast<int32_t>(rng() % 2);
            float a[576];
            float b[576];
            for (float& x : a) x = RandomValue(rng);
            std::memcpy(b, a, sizeof a);
            wide.Process(channel, gi, a);
            narrow.Process(channel, gi, b);
            ASSERT_EQ(0, std::memcmp(a, b, sizeof a))
                << "rate " << rate << " granule " << granule << " type " << type << " mixed " << gi.mixed_block_flag
                << " subbands " << gi.hybridSubbands;
            ASSERT_EQ(0, std::memcmp(wide.overlap, narrow.overlap, sizeof wide.overlap)) << granule;
        }
    }
}

}  // namespace
