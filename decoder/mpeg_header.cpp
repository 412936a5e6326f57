#include "decoder/mpeg_header.h"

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

int32_t bitrateKbps(int32_t versionIndex, int32_t layer, int32_t bitrateIndex) {
    const int32_t lsf = versionIndex == 0 ? 0 : 1;
    if (layer == 3) return kBitrateKbps[lsf][bitrateIndex];
    return kLayer12Bitrates[2 * lsf + layer - 1][bitrateIndex];
}

// Samples per frame by [versionIndex][layer - 1].
const int32_t kSamplesPerFrame[3][3] = {{384, 1152, 1152}, {384, 1152, 576}, {384, 1152, 576}};

// Slot size in bits by layer - 1.
const int32_t kSlotBits[3] = {32, 8, 8};

}  // namespace

int32_t MpegHeader::Parse(uint32_t word) {
    sync = static_cast<int32_t>((word >> 21) & 0x7FF);
    extensionBit = static_cast<int32_t>((word >> 20) & 1);
    idBit = static_cast<int32_t>((word >> 19) & 1);
    layer = 4 - static_cast<int32_t>((word >> 17) & 3);
    protection = static_cast<int32_t>(((word >> 16) & 1) ^ 1);
    bitrateIndex = static_cast<int32_t>((word >> 12) & 0xF);
    sampleRateIndex = static_cast<int32_t>((word >> 10) & 3);
    padding = static_cast<int32_t>((word >> 9) & 1);
    privateBit = static_cast<int32_t>((word >> 8) & 1);
    mode = static_cast<int32_t>((word >> 6) & 3);
    modeExtension = static_cast<int32_t>((word >> 4) & 3);
    copyrightBit = static_cast<int32_t>((word >> 3) & 1);
    originalBit = static_cast<int32_t>((word >> 2) & 1);
    emphasis = static_cast<int32_t>(word & 3);

    const bool invalid = sync != 0x7FF || layer != 3 || bitrateIndex == 0 || bitrateIndex == 15 ||
                         sampleRateIndex == 3 || (extensionBit == 0 && idBit == 1);
    if (invalid) {
        *this = MpegHeader();
        return 0;
    }
    valid = 1;
    DeriveValues();
    return 1;
}

void MpegHeader::DeriveValues() {
    if (valid != 1) return;
    versionIndex = idBit == 1 ? 0 : (extensionBit == 1 ? 1 : 2);
    channels = mode == 3 ? 1 : 2;
    sampleRate = kMpegSampleRates[versionIndex][sampleRateIndex];
    bitrate = bitrateKbps(versionIndex, layer, bitrateIndex) * 1000;
    const int32_t slot = kSlotBits[layer - 1];
    const int32_t samples = SamplesPerFrame();
    frameBits = slot * (((bitrate / slot) * samples) / sampleRate + padding);
    frameMs = static_cast<float>(samples) * 1000.0f / static_cast<float>(sampleRate);
}

int32_t MpegHeader::SamplesPerFrame() const {
    if (layer < 1 || layer > 3 || versionIndex < 0 || versionIndex > 2) return 0;
    return kSamplesPerFrame[versionIndex][layer - 1];
}
