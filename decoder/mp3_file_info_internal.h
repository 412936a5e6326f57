// Internals of the stream information probe, shared with its tests.
#pragma once

#include <cstdint>
#include <memory>

#include "decoder/mp3_file_info.h"

// Running statistics of one header field over the analysed frames.
struct FieldStats {
    int32_t count = 0;
    int32_t sum = 0;
    int32_t first = 0;
    int32_t min = 0;
    int32_t max = 0;
    bool constant = true;  // true until a value differs from the first

    void Add(int32_t v);
    int32_t Mean() const { return count > 0 ? sum / count : 0; }
};

// Finds the smallest period (1..kCapacity) with which a sequence of values repeats.
struct PeriodDetector {
    static constexpr int32_t kCapacity = 4;
    int32_t capacity = kCapacity;
    int32_t count = 0;
    bool broken[kCapacity] = {false, false, false, false};
    int32_t history[kCapacity] = {-1, -1, -1, -1};

    void Add(int32_t v);               // negative values are ignored
    int32_t SmallestPeriod() const;    // 0 when no period up to kCapacity fits
    int32_t SumOfFirstPeriod() const;  // sum of the first SmallestPeriod() values, or 0
};

class Mp3FileInfoImpl : public Mp3FileInfo {
public:
    Mp3FileInfoImpl();
    ~Mp3FileInfoImpl() override = default;

    bool Probe(const uint8_t* bytes, uint32_t length, uint32_t streamSize) override;
    const Mp3FileInfoRecord* GetInfo() const override { return &record; }
    uint32_t ByteOffsetForPercent(float percent) override;
    uint32_t ByteOffsetForTime(uint32_t ms) override;

    bool ParseVbri(const uint8_t* frame, int64_t length);
    bool ParseXing(const uint8_t* frame, int64_t length);

    bool vbriFound = false;
    bool xingFound = false;
    Mp3FileInfoRecord record{};
    Mp3WaveFormat format{};
    uint32_t streamBytes = 0;
    int32_t firstFrameBitOffset = -1;
    uint32_t vbriVersion = 0;
    uint32_t vbriDelay = 0;
    uint32_t vbriQuality = 0;
    uint32_t vbriBytes = 0;
    uint32_t vbriFrames = 0;
    uint32_t vbriTocEntries = 0;
    uint32_t vbriTocScale = 0;
    uint32_t vbriTocEntrySize = 0;
    uint32_t vbriFramesPerEntry = 0;
    std::unique_ptr<uint32_t[]> vbriToc;  // vbriTocEntries + 1 cumulative byte offsets
    uint32_t xingFlags = 0;
    uint32_t xingFrames = 0;
    uint32_t xingBytes = 0;
    uint8_t xingToc[100] = {};
    uint32_t xingQuality = 0;

private:
    void ClearVbri();
    float FrameMs() const;
};

// Xing header flags.
constexpr uint32_t kXingFrames = 0x1;
constexpr uint32_t kXingBytes = 0x2;
constexpr uint32_t kXingToc = 0x4;
constexpr uint32_t kXingQuality = 0x8;

// Conversions that give a defined result for NaN and out-of-range values (truncating toward zero):
// NaN and negatives become 0, values beyond the type's range its maximum.
uint32_t SaturateToUint32(double v);
int32_t SaturateToInt32(double v);
