#pragma once
// The polyphase synthesis filterbank of ISO/IEC 11172-3 2.4.3.2 / Annex A, with output conversion to
// 32-bit float, 16-bit signed or 8-bit unsigned samples, at full, half or quarter rate.
#include <cstdint>

#include "decoder/layer3_types.h"

class SynthesisFilterbank {
public:
    SynthesisFilterbank();
    void Init(const Layer3FrameInfo* info, int32_t downsampleShift, bool eightBit, bool mono);
    // Clears the V buffer and sets the offset to 32.
    void Reset();
    // At full rate the DCTs run eight slots and the windowing eight samples at a time where the processor
    // has AVX (the default), or four at a time with false; both give the same bits.
    void AllowAvx(bool allow);
    // One granule: input is 18 slots x 32 subbands per output channel (channel stride 576). Returns the
    // output pointer advanced past the granule's interleaved samples.
    float* SynthesizeFloat(const float* input, float* out);
    void* SynthesizePcm(const float* input, void* out);
    // The same from subband-major input (32 subbands x 18 slots per channel, channel stride 576), as the
    // hybrid filterbank leaves it. Gives exactly the bits of the time-major forms.
    float* SynthesizeFloatSubbands(const float* spectrum, float* out);
    void* SynthesizePcmSubbands(const float* spectrum, void* out);

    // Converts one synthesis value (16-bit scale) to the output formats.
    static float ToFloat(float v) { return v * (1.0f / 32768.0f); }
    static int16_t ToPcm16(float v);
    static uint8_t ToPcm8(float v);

    // Ring offset, 0..511, stepping back 32 per slot (one slot per time slot, 16 slots in the ring).
    int32_t offset = 32;
    // Per channel, 16 slots of the standard's 64 V values (slot at 2 * offset), so that the windowing
    // reads each slot's values contiguously.
    alignas(16) float v[2][1024];

private:
    int32_t OutputChannels() const;
    // One slot of one channel: N DCT values into the ring, then N output samples (16-bit scale) to dst
    // with the given stride.
    void Slot(int32_t channel, const float* subbands, float* dst);
    // Full rate: runs the granule's 18 slots of every output channel four DCTs at a time and hands each
    // slot's samples (16-bit scale, [channel][32]) to emit(samples, channels).
    template <typename Emit>
    void FullRateGranule(const float* spectrum, Emit emit);
    // Subband-major input rearranged into timeMajor_ (the reduced-rate paths read time-major slots).
    const float* TimeMajor(const float* spectrum);

    float timeMajor_[2 * 576];

    const Layer3FrameInfo* info_ = nullptr;
    int32_t downsampleShift_ = 0;
    bool eightBit_ = false;
    bool mono_ = false;
    bool wide_ = false;
};
