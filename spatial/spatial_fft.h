// Real FFT for the spatial analysis: forward without scaling, inverse scaled by 1/N, so a forward
// and an inverse transform return the input. Power-of-two sizes only.
#pragma once

#include <cstddef>
#include <vector>

// The widest registers a transform may run on (it takes narrower ones where the processor or the size asks).
enum class SpatialFftLanes { kSse2, kAvx, kAvx512 };

class SpatialRealFft {
public:
    // Returns false when size is not a power of two of at least 4. The transform runs eight values to an
    // AVX-512 register or four to an AVX one where the processor has them (allowWide false keeps it on
    // two-value SSE2 registers); every width gives the same bits.
    bool init(int size, bool allowWide = true);
    bool init(int size, SpatialFftLanes widest);
    int size() const { return n_; }
    // Values per register the transform runs on: 1, 2, 4 or 8.
    int lanes() const { return lanes_; }
    // x: n real samples -> re, im: n / 2 + 1 bins, X[k] = sum x[m] e^{-2 pi i k m / n}. With a window the
    // transform is that of the float products window[m] x[m].
    void forward(const float* x, float* re, float* im, const float* window = nullptr);
    // re, im: n / 2 + 1 bins -> x: n real samples, the inverse DFT scaled by 1/n.
    void inverse(const float* re, const float* im, float* x);

private:
    int n_ = 0;
    int half_ = 0;
    int lanes_ = 1;  // 1 (sizes below 16), 2 (SSE2), 4 (AVX) or 8 (AVX-512, sizes from 64)
    // Every table and work array lives in storage_, at the offsets below, each placed so that the packed loads
    // and stores its steps make fall on whole 32-byte units (for the block as allocated; a copy of the
    // object keeps the offsets, and so the same values, in whatever alignment its block has).
    std::vector<double> storage_;
    // Twiddles of the half-size complex transform: for the pass with butterflies h apart, butterfly k < h
    // finds the real and imaginary parts of e^{-+2 pi i k / 2h} at h - 1 + k, per direction (0 forward,
    // 1 inverse).
    size_t passRe_[2] = {}, passIm_[2] = {};
    // e^{-2 pi i k / n}, k <= n / 2, for the split into the real transform's bins.
    size_t splitRe_ = 0, splitIm_ = 0;
    // The complex values the passes run on, real and imaginary parts apart; the inverse's untangled bins.
    size_t workRe_ = 0, workIm_ = 0, stageRe_ = 0, stageIm_ = 0;
    // Start of each four-value block of the first two passes in natural order, indexed by the bit-reversed
    // block number (the blocks whose inputs lie side by side).
    std::vector<int> blockStart_;
};
