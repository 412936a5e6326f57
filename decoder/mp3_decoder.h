#pragma once
// The decoder library's outward face: the abstract MPEG-1/2/2.5 Layer III decoder, its factories and the
// per-frame information record. Write MP3 bytes with Feed, then call DecodeFloat or DecodePcm once per
// frame; each call decodes at most one frame. The first frame comes back one call late (see FrameReader).
#include <cstdint>

#include "decoder/bit_buffer.h"
#include "decoder/osc_status.h"

// Refreshed by every decode call that found a frame, whatever that frame's own result.
struct Mp3FrameInfo {
    int32_t layer = 0;
    int32_t versionIndex = 0;  // 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5
    int32_t bitrate = 0;       // bit/s
    int32_t bitrateIndex = 0;
    int32_t channels = 0;          // in the stream
    int32_t sampleRate = 0;        // of the stream, Hz
    int32_t outputChannels = 0;    // 1 in mono mode, else channels
    int32_t outputSampleRate = 0;  // sampleRate >> downsampleShift
    int32_t bitsPerSample = 0;     // 8 in eight-bit mode, else 16 (also for float output)
    int32_t frameBits = 0;
    float frameMs = 0.0f;
    int32_t crcError = 0;         // 1 when the frame's result was OSC_INFO_CRC_ERROR
    int32_t missingMainData = 0;  // 1 when the frame's result was OSC_INFO_NO_MAIN_DATA
};

class Mp3Decoder {
public:
    virtual ~Mp3Decoder() = default;

    // Destroys this object. For a pointer that may be null use Mp3DecoderRelease.
    void Release() { delete this; }

    // Back to the state after creation (input ring emptied, core fully reset); OSC_OK.
    virtual OscStatus Reset() = 0;

    // Decodes one frame to interleaved 32-bit float samples at full scale 1.0. Every pointer may be null,
    // except that a non-null ancillaryCount needs an ancillary buffer of at least 2049 bytes (a null
    // buffer with a non-null count returns OSC_ERR_PARAMETER). With a null samples pointer the frame is
    // neither decoded nor consumed. Marker words are written only when markerScan is 1.
    virtual OscStatus DecodeFloat(float* samples, int32_t capacityBytes, int32_t* byteCount, uint8_t* ancillary,
                                  int32_t* ancillaryCount, int32_t markerScan, uint16_t* marker16,
                                  uint32_t* marker32) = 0;
    // The same to 16-bit signed (or, in eight-bit mode, 8-bit unsigned) samples.
    virtual OscStatus DecodePcm(void* samples, int32_t capacityBytes, int32_t* byteCount, uint8_t* ancillary,
                                int32_t* ancillaryCount, int32_t markerScan, uint16_t* marker16,
                                uint32_t* marker32) = 0;

    virtual const Mp3FrameInfo* GetFrameInfo() const = 0;
    virtual void SetSource(ByteSource* source) = 0;
    // Bytes accepted into the input ring, at most its free space.
    virtual int32_t Feed(const uint8_t* bytes, int32_t count) = 0;
    virtual int32_t GetFreeSpace() const = 0;
    virtual int32_t GetBufferedBytes() const = 0;
    virtual void SetEndOfInput() = 0;
    virtual bool IsFinished() const = 0;
};

// Null-safe destruction.
inline void Mp3DecoderRelease(Mp3Decoder* decoder) {
    if (decoder != nullptr) decoder->Release();
}

struct Mp3DecoderDeleter {
    void operator()(Mp3Decoder* d) const { Mp3DecoderRelease(d); }
};

// downsampleShift 0, 1 or 2 (full, half, quarter output rate); eightBit selects 8-bit unsigned PCM output;
// mono downmixes to one channel. OSC_ERR_PARAMETER for a null out pointer, OSC_ERR_MEMORY when the object
// cannot be allocated.
OscStatus Mp3DecoderCreate(int32_t downsampleShift, bool eightBit, bool mono, Mp3Decoder** out);
// Shift 0, 16-bit, stereo.
OscStatus Mp3DecoderCreateDefault(Mp3Decoder** out);
