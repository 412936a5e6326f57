/*
 * Parse splits a header word into the fields of MpegHeader, checks them against the decoder's
 * acceptance rule and, on success, fills in the values derived from the shared tables in
 * decoder/mpeg_frame_format.h. A refused word resets the whole object, so nothing from that word
 * or an earlier parse remains.
 */
#include "decoder/mpeg_header.h"

#include "decoder/mpeg_frame_format.h"

int32_t MpegHeader::Parse(uint32_t word) {
    const MpegHeaderFields f = SplitMpegHeader(word);
    sync = f.sync;
    extensionBit = f.extensionBit;
    idBit = f.idBit;
    layer = MpegLayer(f.layerBits);
    // The stored flag is the inverse of the bit: bit 16 clear means a 16-bit CRC follows, so
    // protection is 1 exactly when a CRC is present.
    protection = f.protectionBit ^ 1;
    bitrateIndex = f.bitrateIndex;
    sampleRateIndex = f.sampleRateIndex;
    padding = f.padding;
    privateBit = f.privateBit;
    mode = f.mode;
    modeExtension = f.modeExtension;
    copyrightBit = f.copyright;
    originalBit = f.original;
    emphasis = f.emphasis;

    // The decoder's acceptance: Layer III only, no free format.
    const bool invalid = sync != kMpegSyncWord || layer != 3 || bitrateIndex == 0 || bitrateIndex == 15 ||
                         sampleRateIndex == 3 || MpegVersionReserved(f);
    if (invalid) {
        *this = MpegHeader();
        return 0;
    }
    // Must come before DeriveValues, which returns at once unless valid is 1.
    valid = 1;
    DeriveValues();
    return 1;
}

void MpegHeader::DeriveValues() {
    if (valid != 1) return;
    versionIndex = MpegVersionIndex(extensionBit, idBit);
    channels = mode == 3 ? 1 : 2;
    sampleRate = MpegSampleRate(versionIndex, sampleRateIndex);
    bitrate = MpegBitrateKbps(versionIndex, layer, bitrateIndex) * 1000;
    frameBits = MpegFrameBits(versionIndex, layer, bitrate, sampleRate, padding);
    const int32_t samples = SamplesPerFrame();
    // Example: 1152 samples at 44100 Hz gives about 26.12 ms.
    frameMs = sampleRate > 0 ? static_cast<float>(samples) * 1000.0f / static_cast<float>(sampleRate) : 0.0f;
}

int32_t MpegHeader::SamplesPerFrame() const { return MpegSamplesPerFrame(versionIndex, layer); }
