// Stream information probe: bitrate, channels, sample rate, constant or variable bitrate and the
// Xing / VBRI header frame of an MP3 stream, from a block of bytes at its start; and byte offsets for
// a play position given in percent or milliseconds.
#pragma once

#include <cstdint>

#include "decoder/osc_status.h"

// What GetInfo returns.
struct Mp3FileInfoRecord {
    int32_t bitrate;       // average bitrate in bit/s
    int32_t channels;      // 1 or 2
    int32_t sampleRate;    // Hz
    int32_t durationMs;    // 0 when the stream size or the bitrate is 0
    int32_t isVbr;         // 1 for variable bitrate
    int32_t hasVbrHeader;  // 1 when a Xing or VBRI header frame was found
    int32_t isSeekable;    // 1 when byte offsets can be looked up precisely
};

// The MPEG Layer-3 wave format record, filled by the frame analysis.
struct Mp3WaveFormat {
    uint16_t formatTag;       // 0x0055
    uint16_t channels;        // mean channel count of the analysed frames
    uint32_t samplesPerSec;   // mean sample rate
    uint32_t avgBytesPerSec;  // average bitrate / 8
    uint16_t blockAlign;      // 1
    uint16_t bitsPerSample;   // 0
    uint16_t extraSize;       // 12
    uint16_t mpegId;          // 1
    uint32_t formatFlags;     // kMp3Flag* bits
    uint16_t blockSize;       // bytes in one repeating group of frames, or 1
    uint16_t framesPerBlock;  // frames in that group, or 1
    uint16_t codecDelay;      // 0
};

constexpr uint32_t kMp3FlagPaddingOn = 0x1;   // every analysed frame has the padding bit
constexpr uint32_t kMp3FlagPaddingOff = 0x2;  // no analysed frame has it
constexpr uint32_t kMp3FlagCrcOn = 0x10;      // every frame carries a CRC
constexpr uint32_t kMp3FlagCrcOff = 0x20;     // no frame carries a CRC
constexpr uint32_t kMp3FlagVariable = 0x100;  // variable bitrate

class Mp3FileInfo {
public:
    // Destroys this object. For a pointer that may be null use Mp3FileInfoRelease.
    void Release() { delete this; }

    // Analyses the frames in bytes[0..length) (length a power of two up to 65536), then looks for a
    // VBRI or Xing header in the first frame. streamSize is the size of the whole stream in bytes.
    virtual bool Probe(const uint8_t* bytes, uint32_t length, uint32_t streamSize) = 0;
    virtual const Mp3FileInfoRecord* GetInfo() const = 0;
    // Offsets count from the first byte that the stream size (or a VBR header's byte count) measures.
    // Both return 0 until a probe has succeeded.
    virtual uint32_t ByteOffsetForPercent(float percent) = 0;
    virtual uint32_t ByteOffsetForTime(uint32_t ms) = 0;

    virtual ~Mp3FileInfo() = default;
};

inline void Mp3FileInfoRelease(Mp3FileInfo* info) {
    if (info != nullptr) info->Release();
}

struct Mp3FileInfoDeleter {
    void operator()(Mp3FileInfo* p) const { Mp3FileInfoRelease(p); }
};

// OSC_ERR_PARAMETER for a null out pointer, OSC_ERR_MEMORY when allocation fails, else OSC_OK.
OscStatus Mp3FileInfoCreate(Mp3FileInfo** out);

// Frame statistics over bytes[0..length): returns the first frame's offset in bits, or -1 (length not a
// power of two up to 65536, no frame, or an error from the frame reader). averageBitrate may be null.
int32_t Mp3AnalyzeStream(const uint8_t* bytes, int32_t length, Mp3WaveFormat* format, bool fixBlockSize,
                         uint32_t* averageBitrate);

// Frame and byte counts of a VBRI / Xing header in the frame at `frame` (length bytes available);
// false when there is none.
bool Mp3PeekVbriCounts(const uint8_t* frame, int32_t length, uint32_t* frames, uint32_t* bytes);
bool Mp3PeekXingCounts(const uint8_t* frame, int32_t length, const Mp3WaveFormat& format, uint32_t* frames,
                       uint32_t* bytes);
