// Encodes a few seconds of six-channel programme material frame by frame and prints the frame rate,
// the multiple of real time, and the ratio to a reference measured in the same run: the six forward
// and two inverse 1024-point transforms per block that any implementation of the analysis needs.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "spatial/spatial_encoder.h"
#include "spatial/spatial_fft.h"

namespace {

constexpr int kRate = 44100;
constexpr int kFrame = 1152;
constexpr int kFrames = 1500;  // about 39 s of audio

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    std::mt19937 rng(1);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> input(static_cast<size_t>(kFrames) * kFrame * 6);
    for (size_t k = 0; k < input.size() / 6; ++k) {
        const float common = n(rng);
        const float tone =
            static_cast<float>(std::sin(2.0 * 3.14159265358979 * 330.0 * static_cast<double>(k) / kRate));
        for (int c = 0; c < 6; ++c)
            input[k * 6 + static_cast<size_t>(c)] = 3000.0f * (common + 0.5f * n(rng)) + 4000.0f * tone;
    }

    SpatialEncoderContext* ctx = nullptr;
    if (spatialEncoderCreate(&ctx) != 0 || spatialEncoderInit(ctx, kRate, 6, 2, 0, 0, 0, 2, -1.0) != 1) {
        std::fprintf(stderr, "encoder set-up failed\n");
        return 1;
    }
    std::vector<uint8_t> chunk(kSpatialChunkCapacity);
    std::vector<float> downmix(kFrame * 2);
    long bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int f = 0; f < kFrames; ++f) {
        int chunkBytes = 0, downmixValues = 0;
        spatialEncoderSetConfigFrame(ctx, 1);
        if (spatialEncoderEncodeFrame(ctx, &input[static_cast<size_t>(f) * kFrame * 6], kFrame * 6, kRate, 6, 2, 0, 0,
                                      0, 0, 0, chunk.data(), &chunkBytes, downmix.data(), &downmixValues) != 1) {
            std::fprintf(stderr, "frame %d failed\n", f);
            return 1;
        }
        bytes += chunkBytes;
    }
    const double encodeSeconds = secondsSince(t0);
    spatialEncoderDestroy(&ctx);

    // Reference: the transforms alone, 6 forward and 2 inverse per 576-sample block.
    SpatialRealFft fft;
    fft.init(1024);
    std::vector<float> frame(1024), re(513), im(513);
    float sink = 0.0f;
    t0 = std::chrono::steady_clock::now();
    for (int b = 0; b < kFrames * 2; ++b) {
        for (int c = 0; c < 6; ++c) {
            const float* src = &input[(static_cast<size_t>(b) * 576 % (input.size() - 1024 * 6))];
            for (int k = 0; k < 1024; ++k) frame[static_cast<size_t>(k)] = src[k * 6 % 1024];
            fft.forward(frame.data(), re.data(), im.data());
            sink += re[5];
        }
        for (int o = 0; o < 2; ++o) {
            fft.inverse(re.data(), im.data(), frame.data());
            sink += frame[7];
        }
    }
    const double fftSeconds = secondsSince(t0);

    const double audioSeconds = static_cast<double>(kFrames) * kFrame / kRate;
    std::printf("spatial encoder: %d frames in %.3f s = %.0f frames/s = %.1f x real time (44.1 kHz)\n", kFrames,
                encodeSeconds, kFrames / encodeSeconds, audioSeconds / encodeSeconds);
    std::printf("mean chunk %.1f bytes\n", static_cast<double>(bytes) / kFrames);
    std::printf("reference, transforms only: %.3f s = %.1f x real time\n", fftSeconds, audioSeconds / fftSeconds);
    std::printf("encoder / transforms-only time ratio: %.2f (checksum %g)\n", encodeSeconds / fftSeconds,
                static_cast<double>(sink));
    return 0;
}
