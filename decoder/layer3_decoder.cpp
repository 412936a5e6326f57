/*
 * Decodes one Layer III frame per call into integer PCM (optionally eight-bit) or float samples,
 * reading bits from a FrameReader whose header is already parsed. DecodeFrame reads the side
 * information and moves main data into a reservoir that persists across frames. Each granule then
 * runs through scalefactors, Huffman decoding, requantisation, stereo processing, reordering,
 * alias reduction, the hybrid stage and synthesis. When the main data is unavailable, a zeroed
 * spectrum takes the same hybrid and synthesis path.
 */
#include "decoder/layer3_decoder.h"

#include <algorithm>
#include <cstring>

#include "decoder/layer3_bitstream.h"
#include "decoder/layer3_spectrum.h"
#include "decoder/mpeg_frame_format.h"

Layer3Decoder::Layer3Decoder(FrameReader* frameReader, int32_t shift, bool eight, bool monoOut)
    : reader(frameReader),
      reservoir(reservoirMemory, kReservoirBytes, false),
      downsampleShift(shift),
      eightBit(eight),
      mono(monoOut) {
    std::memset(&side, 0, sizeof(side));
    std::memset(scalefactors, 0, sizeof(scalefactors));
    std::memset(reservoirMemory, 0, sizeof(reservoirMemory));
    // Init receives frameInfo's address; frameInfo is only filled by FillFrameInfo at the start of
    // each DecodeFrame.
    hybrid.Init(&frameInfo, downsampleShift);
    synthesis.Init(&frameInfo, downsampleShift, eightBit, mono);
    CreateExtras();
    Reset(true);
}

Layer3Decoder::~Layer3Decoder() = default;

// The reservoir is always emptied, so the next frame that reaches back finds nothing; only a full
// reset also clears filter state and both sample arrays.
OscStatus Layer3Decoder::Reset(bool full) {
    reservoir.Reset();
    ResetExtras(full);
    if (full) {
        hybrid.Reset();
        synthesis.Reset();
        std::memset(huffmanValues, 0, sizeof(huffmanValues));
        std::memset(spectrum, 0, sizeof(spectrum));
    }
    return OSC_OK;
}

// PCM uses samples << outChannels, two bytes per sample per channel: 1152 stereo samples give 4608
// bytes, halved for eight-bit and per downsampleShift step. Float stereo gives 1152 * 2 * 4 =
// 9216.
int32_t Layer3Decoder::NeededBytes(bool floatOutput) const {
    const MpegHeader& h = reader->header;
    const int32_t outChannels = mono ? 1 : h.channels;
    const int32_t samples = h.SamplesPerFrame();
    if (floatOutput) return (samples * outChannels * 4) >> downsampleShift;
    return (samples << outChannels) >> (downsampleShift + (eightBit ? 1 : 0));
}

void Layer3Decoder::FillFrameInfo() {
    const MpegHeader& h = reader->header;
    frameInfo.channels = h.channels;
    frameInfo.sampleRateIndex = h.sampleRateIndex;
    frameInfo.frameBits = h.frameBits;
    frameInfo.mode = h.mode;
    frameInfo.modeExtension = h.modeExtension;
    frameInfo.protection = h.protection;
    frameInfo.headerBits = kMpegHeaderBits + (h.protection ? kMpegCrcBits : 0);
    // Only versionIndex 0 counts as MPEG-1 (two granules, band table set 1); versionIndex 1
    // selects set 0 and anything else set 2.
    frameInfo.mpeg1 = h.versionIndex == 0 ? 1 : 0;
    frameInfo.bandTableSet = h.versionIndex == 0 ? 1 : (h.versionIndex == 1 ? 0 : 2);
    frameInfo.sampleRate = h.sampleRate;
    frameInfo.bands = Layer3BandTable(frameInfo.bandTableSet, h.sampleRate);
}

// The layer and capacity checks return before any bits are consumed.
OscStatus Layer3Decoder::DecodeFrame(void* samples, int32_t capacityBytes, int32_t* byteCount, bool floatOutput,
                                     uint8_t* ancillary, int32_t* ancillaryCount, int32_t markerScan,
                                     uint16_t* marker16, uint32_t* marker32) {
    if (reader->header.layer != 3) return OSC_ERR_WRONG_LAYER;
    const int32_t needed = NeededBytes(floatOutput);
    if (capacityBytes < needed) return OSC_ERR_BUFFER_TOO_SMALL;

    reader->Skip(kMpegHeaderBits + (reader->header.protection ? kMpegCrcBits : 0));
    FillFrameInfo();
    const bool crcOk = ReadSideInfo(*reader, side, frameInfo);

    const int32_t markBefore = reservoir.markBits;
    const bool haveMainData = FillReservoir(*reader, reservoir, side, frameInfo);

    // The bits the mark moved by are the previous frame's ancillary data. Right after a reset there is no
    // previous frame to speak of.
    int32_t ancillaryBytes = 0;
    if (reservoir.justReset) {
        // justReset survives frames without main data, so no ancillary bytes are reported until
        // one frame has found its main data again.
        if (haveMainData) reservoir.justReset = false;
    } else {
        ancillaryBytes = ExtractAncillary(ancillary, reservoir.markBits - markBefore);
    }
    if (ancillaryCount != nullptr) *ancillaryCount = ancillaryBytes;

    OscStatus result;
    void* out = samples;
    if (haveMainData) {
        const int32_t heldBefore = reservoir.heldBits;
        DecodeGranules(crcOk, out, floatOutput);
        ScanMarkers(markerScan, heldBefore, marker16, marker32);
        result = OSC_OK;
    } else {
        ConcealFrame(out, floatOutput);
        result = OSC_INFO_NO_MAIN_DATA;
    }

    // Realigns the reader to the frame end: surplus bits are skipped and an overrun is pushed
    // back, so the next header is read from the right place.
    const int32_t rest = frameInfo.frameBits - reader->markBits;
    if (rest > 0) reader->Skip(rest);
    if (rest < 0) reader->Unread(-rest);

    // byteCount is set even when out is null and nothing was written.
    if (OscIsUsable(result) && byteCount != nullptr) *byteCount = needed;
    if (!crcOk) {
        // The reservoir can no longer be trusted: the next frame that reaches back reports missing data.
        reservoir.Reset();
        ResetExtras(false);
        if (OscIsUsable(result)) result = OSC_INFO_CRC_ERROR;
    }
    return result;
}

// Channels are read in order because both steps consume the shared reservoir sequentially. Stereo
// processing needs both requantised spectra before either is reordered.
void Layer3Decoder::DecodeGranules(bool crcOk, void*& out, bool floatOutput) {
    const int32_t granules = frameInfo.mpeg1 ? 2 : 1;
    const int32_t channels = frameInfo.channels;
    const int32_t outChannels = mono ? 1 : channels;
    for (int32_t gr = 0; gr < granules; ++gr) {
        for (int32_t ch = 0; ch < channels; ++ch) {
            Layer3GranuleInfo& gi = side.ch[ch].gr[gr];
            // Must precede DecodeSpectrum: it zeroes markBits, which DecodeSpectrum uses to stop
            // exactly part2_3_length bits after the granule start.
            ReadScalefactors(reservoir, gi, scalefactors[ch], frameInfo, side.ch[ch].scfsi, gr, ch);
            DecodeSpectrum(reservoir, huffmanValues[ch], gi, frameInfo);
            Requantize(huffmanValues[ch], spectrum[ch], gi, scalefactors[ch], frameInfo);
        }
        if (channels == 2) {
            Layer3GranuleInfo& gi0 = side.ch[0].gr[gr];
            Layer3GranuleInfo& gi1 = side.ch[1].gr[gr];
            PrepareIntensity(gi0, gi1, frameInfo, scalefactors[1]);
            ProcessStereo(spectrum[0], spectrum[1], gi0, gi1, scalefactors[1], frameInfo, mono);
        }
        // With mono output only channel 0 continues; channel 1 serves solely as stereo input.
        for (int32_t ch = 0; ch < outChannels; ++ch) {
            Layer3GranuleInfo& gi = side.ch[ch].gr[gr];
            ReorderShortBlocks(spectrum[ch], gi, frameInfo);
            ReduceAliasing(spectrum[ch], gi, frameInfo, downsampleShift);
            ConcealTap(!crcOk, gr, ch);
            hybrid.Process(ch, side.ch[ch].gr[gr], spectrum[ch]);
        }
        Synthesize(out, floatOutput);
    }
}

// Used when main data is unavailable; zeroed granules keep the output length equal to a normal
// frame's.
void Layer3Decoder::ConcealFrame(void*& out, bool floatOutput) {
    const int32_t granules = frameInfo.mpeg1 ? 2 : 1;
    const int32_t outChannels = mono ? 1 : frameInfo.channels;
    for (int32_t gr = 0; gr < granules; ++gr) {
        std::memset(spectrum, 0, sizeof(spectrum));
        for (int32_t ch = 0; ch < outChannels; ++ch) {
            Layer3GranuleInfo& gi = side.ch[ch].gr[gr];
            // Clearing the block fields makes the hybrid stage treat the zeroed spectrum as long
            // blocks with no hybrid subbands.
            gi.window_switching_flag = 0;
            gi.block_type = 0;
            gi.mixed_block_flag = 0;
            gi.hybridSubbands = 0;
            ConcealTap(true, gr, ch);
            hybrid.Process(ch, side.ch[ch].gr[gr], spectrum[ch]);
        }
        Synthesize(out, floatOutput);
    }
}

// A null out decodes without writing. Otherwise out takes the position after the written samples,
// so the next granule follows on.
void Layer3Decoder::Synthesize(void*& out, bool floatOutput) {
    if (out == nullptr) return;
    if (floatOutput) {
        out = synthesis.SynthesizeFloatSubbands(&spectrum[0][0], static_cast<float*>(out));
    } else {
        out = synthesis.SynthesizePcmSubbands(&spectrum[0][0], out);
    }
}

void Layer3Decoder::TakeAncillary(uint8_t* out, int32_t* count) { TakeAncillaryBytes(out, count); }
