#include "decoder/mpeg_frame_format.h"

#include "decoder/mpeg_tables.h"

const int32_t kMpegSampleRates[3][4] = {
    {44100, 48000, 32000, 0},
    {22050, 24000, 16000, 0},
    {11025, 12000, 8000, 0},
};

namespace {

// kbit/s by [row][bitrateIndex] for Layers I and II: MPEG-1 Layer I, II, then MPEG-2/2.5 Layer I, II.
// Layer III comes from the shared Layer III table.
const int32_t kLayer12Bitrates[4][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};

// Samples per frame by [versionIndex][layer - 1].
const int32_t kSamplesPerFrame[3][3] = {{384, 1152, 1152}, {384, 1152, 576}, {384, 1152, 576}};

// Slot size in bits by layer - 1.
const int32_t kSlotBits[3] = {32, 8, 8};

bool KnownVersion(int32_t versionIndex) { return versionIndex >= 0 && versionIndex <= 2; }
bool KnownLayer(int32_t layer) { return layer >= 1 && layer <= 3; }

}  // namespace

int32_t MpegSampleRate(int32_t versionIndex, int32_t sampleRateIndex) {
    if (!KnownVersion(versionIndex) || sampleRateIndex < 0 || sampleRateIndex > 3) return 0;
    return kMpegSampleRates[versionIndex][sampleRateIndex];
}

int32_t MpegBitrateKbps(int32_t versionIndex, int32_t layer, int32_t bitrateIndex) {
    if (!KnownVersion(versionIndex) || !KnownLayer(layer) || bitrateIndex < 0 || bitrateIndex >= 15) return -1;
    const int32_t lsf = versionIndex == 0 ? 0 : 1;
    if (layer == 3) return kBitrateKbps[lsf][bitrateIndex];
    return kLayer12Bitrates[2 * lsf + layer - 1][bitrateIndex];
}

int32_t MpegSamplesPerFrame(int32_t versionIndex, int32_t layer) {
    if (!KnownVersion(versionIndex) || !KnownLayer(layer)) return 0;
    return kSamplesPerFrame[versionIndex][layer - 1];
}

int32_t MpegSlotBits(int32_t layer) { return KnownLayer(layer) ? kSlotBits[layer - 1] : 0; }

int32_t MpegFrameBits(int32_t versionIndex, int32_t layer, int32_t bitrate, int32_t sampleRate, int32_t padding) {
    const int32_t slot = MpegSlotBits(layer);
    const int32_t samples = MpegSamplesPerFrame(versionIndex, layer);
    if (slot == 0 || samples == 0 || sampleRate <= 0) return 0;
    // 64-bit products: the result is that of 32-bit arithmetic wherever 32 bits do not overflow.
    const int64_t slots = static_cast<int64_t>(bitrate / slot) * samples / sampleRate + padding;
    return static_cast<int32_t>(slot * slots);
}
