#pragma once
// The hybrid filterbank of ISO/IEC 11172-3 2.4.3.4.10: IMDCT per subband (36-point, or three 12-point
// transforms for short blocks), windowing, overlap-add and frequency inversion.
#include <cstdint>

#include "decoder/layer3_types.h"

class HybridFilterbank {
public:
    HybridFilterbank();
    void Init(const Layer3FrameInfo* info, int32_t downsampleShift) {
        info_ = info;
        downsampleShift_ = downsampleShift;
    }
    // Clears both overlap buffers.
    void Reset();
    // The transforms run eight subbands at a time where the processor has AVX (the default), or four at a
    // time with false; both give the same bits.
    void AllowAvx(bool allow);
    // Transforms one channel's 576 spectral values in place into 32 subbands x 18 samples (subband-major).
    void Process(int32_t channel, const Layer3GranuleInfo& gi, float* spectrum);

    float overlap[2][32][18];

private:
    const Layer3FrameInfo* info_ = nullptr;
    int32_t downsampleShift_ = 0;
    bool wide_ = false;
};
