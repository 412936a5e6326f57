// Encodes about 39 s of six-channel programme material frame by frame, as the conversion calls the encoder (no
// stereo downmix) and with the downmix, and prints frames per second and the multiple of real time. Measured in
// the same run: the transforms each call makes (twelve windowed 1024-point forward transforms per frame, four
// inverse ones more with the downmix) as a share of the encoder's time, and the same transforms written the
// textbook way (radix-2 in std::complex<double>, the same bits) against ours. Best of five runs each.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "spatial/spatial_encoder.h"
#include "spatial/spatial_fft.h"
#include "support_textbook_fft.h"

namespace {

constexpr int kRate = 44100;
constexpr int kFrame = 1152;
constexpr int kHop = 576;
constexpr int kFftSize = 1024;
constexpr int kFrames = 1500;
constexpr int kRuns = 5;

double BestSeconds(const std::function<void()>& run) {
    double best = 1e300;
    for (int r = 0; r < kRuns; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// Every frame of the input through a fresh encoder; false when a frame fails.
bool EncodeAll(const std::vector<float>& input, bool downmix, long* bytes) {
    SpatialEncoderContext* ctx = nullptr;
    if (spatialEncoderCreate(&ctx) != 0 || spatialEncoderInit(ctx, kRate, 6, 2, 0, 0, 0, 2, -1.0) != 1) return false;
    std::vector<uint8_t> chunk(kSpatialChunkCapacity);
    std::vector<float> mix(kFrame * 2);
    bool ok = true;
    *bytes = 0;
    for (int f = 0; f < kFrames && ok; ++f) {
        int chunkBytes = 0, mixValues = 0;
        spatialEncoderSetConfigFrame(ctx, 1);
        ok = spatialEncoderEncodeFrame(ctx, &input[static_cast<size_t>(f) * kFrame * 6], kFrame * 6, kRate, 6, 2, 0, 0,
                                       0, 0, 0, chunk.data(), &chunkBytes, downmix ? mix.data() : nullptr,
                                       &mixValues) == 1;
        *bytes += chunkBytes;
    }
    spatialEncoderDestroy(&ctx);
    return ok;
}

// The transforms of every frame: per block and channel a windowed forward transform of the channel's last 1024
// samples, and with inverses two inverse transforms per block. Returns a checksum of the outputs.
template <class Fft>
float TransformAll(Fft& fft, const std::vector<float>& input, const std::vector<float>& window, bool inverses) {
    std::vector<float> frame(kFftSize), re(kFftSize / 2 + 1), im(re.size()), back(kFftSize);
    float sum = 0.0f;
    for (int b = 0; b < kFrames * 2; ++b) {
        const size_t first = static_cast<size_t>(std::max(0, (b + 1) * kHop - kFftSize));
        for (int c = 0; c < 6; ++c) {
            for (int k = 0; k < kFftSize; ++k) frame[static_cast<size_t>(k)] = input[(first + k) * 6 + c];
            fft.forward(frame.data(), re.data(), im.data(), window.data());
            sum += re[5];
        }
        for (int o = 0; inverses && o < 2; ++o) {
            fft.inverse(re.data(), im.data(), back.data());
            sum += back[7];
        }
    }
    return sum;
}

// Time of the loads alone (the copies transformAll makes before each forward transform).
double CopySeconds(const std::vector<float>& input) {
    std::vector<float> frame(kFftSize);
    volatile float sink = 0.0f;
    return BestSeconds([&] {
        for (int b = 0; b < kFrames * 2; ++b) {
            const size_t first = static_cast<size_t>(std::max(0, (b + 1) * kHop - kFftSize));
            for (int c = 0; c < 6; ++c) {
                for (int k = 0; k < kFftSize; ++k) frame[static_cast<size_t>(k)] = input[(first + k) * 6 + c];
                sink = sink + frame[5];
            }
        }
    });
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
    std::vector<float> window(kFftSize);
    for (int k = 0; k < kFftSize; ++k)
        window[static_cast<size_t>(k)] = static_cast<float>(std::sin(3.14159265358979323846 * k / kFftSize));

    const double audioSeconds = static_cast<double>(kFrames) * kFrame / kRate;
    long bytes = 0;
    bool ok = true;
    const double encode = BestSeconds([&] { ok = EncodeAll(input, false, &bytes) && ok; });
    const double encodeMix = BestSeconds([&] { ok = EncodeAll(input, true, &bytes) && ok; });
    if (!ok) {
        std::fprintf(stderr, "encoding failed\n");
        return 1;
    }

    SpatialRealFft fft;
    fft.init(kFftSize);
    TextbookRealFft textbook(kFftSize);
    float ours = 0.0f, plain = 0.0f;
    const double copies = CopySeconds(input);
    const double fftForward = BestSeconds([&] { ours = TransformAll(fft, input, window, false); }) - copies;
    const double textbookForward = BestSeconds([&] { plain = TransformAll(textbook, input, window, false); }) - copies;
    const double fftBoth = BestSeconds([&] { ours += TransformAll(fft, input, window, true); }) - copies;
    const double textbookBoth = BestSeconds([&] { plain += TransformAll(textbook, input, window, true); }) - copies;

    std::printf("spatial encoder, %d frames (%.1f s at 44.1 kHz), best of %d runs\n", kFrames, audioSeconds, kRuns);
    std::printf("as the conversion calls it: %.3f s = %.0f frames/s = %.1f x real time; mean chunk %.1f bytes\n",
                encode, kFrames / encode, audioSeconds / encode, static_cast<double>(bytes) / kFrames);
    std::printf("with its stereo downmix:    %.3f s = %.0f frames/s = %.1f x real time\n", encodeMix,
                kFrames / encodeMix, audioSeconds / encodeMix);
    std::printf("its transforms (12 forward per frame): %.3f s = %.2f us each, %.0f %% of the encoder's time\n",
                fftForward, fftForward * 1e6 / (kFrames * 12), 100.0 * fftForward / encode);
    std::printf("  textbook radix-2 transforms: %.3f s = %.2f us each; textbook / ours %.2f\n", textbookForward,
                textbookForward * 1e6 / (kFrames * 12), textbookForward / fftForward);
    std::printf("with the downmix (+4 inverse per frame): %.3f s, %.0f %% of the encoder's time\n", fftBoth,
                100.0 * fftBoth / encodeMix);
    std::printf("  textbook radix-2 transforms: %.3f s; textbook / ours %.2f\n", textbookBoth, textbookBoth / fftBoth);
    std::printf("same bits as the textbook transforms: %s\n", ours == plain ? "yes" : "NO");
    return ours == plain ? 0 : 1;
}
