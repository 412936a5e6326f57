#pragma once
// The Layer III core: turns the frame at a FrameReader's read position into interleaved output samples.
// Internal to the decoder library (callers use Mp3Decoder).
#include <cstdint>
#include <memory>

#include "decoder/bit_buffer.h"
#include "decoder/frame_reader.h"
#include "decoder/hybrid_filterbank.h"
#include "decoder/layer3_types.h"
#include "decoder/osc_status.h"
#include "decoder/synthesis_filterbank.h"

// Concealment and ancillary-data state, defined with the hooks in layer3_extras.cpp.
struct Layer3Extras;
struct Layer3ExtrasDeleter {
    void operator()(Layer3Extras* extras) const;
};

class Layer3Decoder {
public:
    static constexpr int32_t kReservoirBytes = 2048;

    Layer3Decoder(FrameReader* reader, int32_t downsampleShift, bool eightBit, bool mono);
    ~Layer3Decoder();
    Layer3Decoder(const Layer3Decoder&) = delete;
    Layer3Decoder& operator=(const Layer3Decoder&) = delete;

    // Empties the reservoir and resets the ancillary reader; the full form also clears the filterbanks'
    // memory, the concealment history and the work arrays. OSC_OK.
    OscStatus Reset(bool full);

    // Decodes the frame at the reader's read position (NextFrame returned OSC_OK) and moves the reader to
    // the frame's end. samples receives float, 16-bit or 8-bit samples as floatOutput and eightBit say.
    OscStatus DecodeFrame(void* samples, int32_t capacityBytes, int32_t* byteCount, bool floatOutput,
                          uint8_t* ancillary, int32_t* ancillaryCount, int32_t markerScan, uint16_t* marker16,
                          uint32_t* marker32);

    // Bytes needed for one frame of the current header in the given format.
    int32_t NeededBytes(bool floatOutput) const;

    // Hands out the reservoir's remaining whole bytes as ancillary data (on sync loss).
    void TakeAncillary(uint8_t* out, int32_t* count);

    FrameReader* reader;
    Layer3FrameInfo frameInfo;
    Layer3SideInfo side;
    Layer3Scalefactors scalefactors[2];
    int32_t huffmanValues[2][576];
    float spectrum[2][576];
    uint8_t reservoirMemory[kReservoirBytes];
    BitBuffer reservoir;
    HybridFilterbank hybrid;
    SynthesisFilterbank synthesis;
    int32_t downsampleShift;
    bool eightBit;
    bool mono;

private:
    void FillFrameInfo();
    void DecodeGranules(bool crcOk, void*& out, bool floatOutput);
    void ConcealFrame(void*& out, bool floatOutput);
    void Synthesize(void*& out, bool floatOutput);

    // Hooks for concealment and ancillary data (layer3_extras.cpp).
    void CreateExtras();
    // Called on every reset: full also resets the concealment history.
    void ResetExtras(bool full);
    // Concealment tap, once per granule and output channel after alias reduction: store the granule's
    // spectrum (conceal false) or replace it (conceal true). Works on spectrum[channel] and
    // side.ch[channel].gr[granule].
    void ConcealTap(bool conceal, int32_t granule, int32_t channel);
    // The previous frame's ancillary bytes: the `bits` that lie before the reservoir's read position.
    int32_t ExtractAncillary(uint8_t* out, int32_t bits);
    void ScanMarkers(int32_t markerScan, int32_t heldBitsBefore, uint16_t* marker16, uint32_t* marker32);
    void TakeAncillaryBytes(uint8_t* out, int32_t* count);

    std::unique_ptr<Layer3Extras, Layer3ExtrasDeleter> extras_;
};
