/*
 * Mp3DecoderImpl pairs a FrameReader, which holds the compressed input, with a Layer3Decoder core.
 * The input-side calls (SetSource, Feed, GetFreeSpace, SetEndOfInput) go straight to the reader.
 * DecodeFloat and DecodePcm take the same parameters except the sample type, and the private
 * Decode takes those plus a floatOutput flag. The downsampleShift, eightBit and mono settings come
 * from the constructor and are kept as fields.
 */
#pragma once
// The library's single implementation of Mp3Decoder. Internal: callers use the factories.
#include <cstdint>

#include "decoder/frame_reader.h"
#include "decoder/layer3_decoder.h"
#include "decoder/mp3_decoder.h"

class Mp3DecoderImpl : public Mp3Decoder {
public:
    static constexpr int32_t kInputRingBytes = 8192;

    Mp3DecoderImpl(int32_t downsampleShift, bool eightBit, bool mono);
    ~Mp3DecoderImpl() override = default;

    OscStatus Reset() override;
    OscStatus DecodeFloat(float* samples, int32_t capacityBytes, int32_t* byteCount, uint8_t* ancillary,
                          int32_t* ancillaryCount, int32_t markerScan, uint16_t* marker16, uint32_t* marker32) override;
    OscStatus DecodePcm(void* samples, int32_t capacityBytes, int32_t* byteCount, uint8_t* ancillary,
                        int32_t* ancillaryCount, int32_t markerScan, uint16_t* marker16, uint32_t* marker32) override;
    const Mp3FrameInfo* GetFrameInfo() const override { return &frameInfo; }
    void SetSource(ByteSource* source) override { reader.SetSource(source); }
    int32_t Feed(const uint8_t* bytes, int32_t count) override { return reader.Write(bytes, count); }
    int32_t GetFreeSpace() const override { return reader.FreeBytes(); }
    // heldBits counts bits, so a partial byte is dropped: 13 held bits report as 1 byte.
    int32_t GetBufferedBytes() const override { return reader.heldBits / 8; }
    void SetEndOfInput() override { reader.SetEndOfInput(); }
    bool IsFinished() const override { return finished; }

    Mp3FrameInfo frameInfo;
    FrameReader reader;
    Layer3Decoder core;
    int32_t downsampleShift;
    bool eightBit;
    bool mono;
    // Starts false; IsFinished only reports it.
    bool finished = false;

private:
    OscStatus Decode(void* samples, int32_t capacityBytes, int32_t* byteCount, bool floatOutput, uint8_t* ancillary,
                     int32_t* ancillaryCount, int32_t markerScan, uint16_t* marker16, uint32_t* marker32);
    void RefreshFrameInfo(OscStatus status);
};
