#pragma once
// One parsed 32-bit MPEG audio frame header (ISO/IEC 11172-3 2.4.1.3, ISO/IEC 13818-3 2.4.2.3) with the
// values derived from it (fields, tables and frame-size rule from decoder/mpeg_frame_format.h). Only Layer III
// is accepted; free-format frames (bitrate index 0) are rejected.
#include <cstdint>

#include "decoder/mpeg_frame_format.h"

class MpegHeader {
public:
    MpegHeader() = default;
    virtual ~MpegHeader() = default;

    // 1 and every field set for a valid header; 0 and every field 0 otherwise.
    int32_t Parse(uint32_t word);
    // Computes the derived fields from the raw ones; does nothing unless valid.
    void DeriveValues();
    int32_t SamplesPerFrame() const;

    int32_t sync = 0;
    int32_t extensionBit = 0;
    int32_t idBit = 0;
    int32_t layer = 0;
    int32_t protection = 0;
    int32_t bitrateIndex = 0;
    int32_t sampleRateIndex = 0;
    int32_t padding = 0;
    int32_t privateBit = 0;
    int32_t mode = 0;
    int32_t modeExtension = 0;
    int32_t copyrightBit = 0;
    int32_t originalBit = 0;
    int32_t emphasis = 0;
    int32_t valid = 0;
    int32_t versionIndex = 0;
    int32_t channels = 0;
    int32_t sampleRate = 0;
    int32_t bitrate = 0;
    int32_t frameBits = 0;
    float frameMs = 0.0f;
};
