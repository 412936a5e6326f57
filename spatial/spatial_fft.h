// Real FFT for the spatial analysis: forward without scaling, inverse scaled by 1/N, so a forward
// and an inverse transform return the input. Power-of-two sizes only.
#pragma once

#include <complex>
#include <vector>

class SpatialRealFft {
public:
    // Returns false when size is not a power of two of at least 4. The passes run two butterflies at a time
    // on AVX registers where the processor has them (allowWide false keeps them on SSE2: same bits).
    bool init(int size, bool allowWide = true);
    int size() const { return n_; }
    // x: n real samples -> re, im: n / 2 + 1 bins, X[k] = sum x[m] e^{-2 pi i k m / n}. With a window the
    // transform is that of the float products window[m] x[m].
    void forward(const float* x, float* re, float* im, const float* window = nullptr);
    // re, im: n / 2 + 1 bins -> x: n real samples, the inverse DFT scaled by 1/n.
    void inverse(const float* re, const float* im, float* x);

private:
    // Radix-2 passes over work_, which holds its input in bit-reversed order.
    void complexFft(bool inverse);
    int n_ = 0;
    int half_ = 0;
    std::vector<int> bitReverse_;
    // Per direction, the twiddles of every pass in the order the passes use them: for pass length len and
    // k < len / 2 the four values (tr, tr, -ti, ti) of e^{-+2 pi i k / len}, laid out for one SSE2 product.
    std::vector<double> passTwiddles_[2];
    // The same for two neighbouring k at a time: (tr, tr, tr', tr', -ti, ti, -ti', ti') at the same offsets.
    std::vector<double> wideTwiddles_[2];
    bool wide_ = false;
    std::vector<std::complex<double>> splitTwiddle_;  // e^{-2 pi i k / n}
    std::vector<double> splitPacked_;                 // the same as (tr, tr, -ti, ti) per k
    std::vector<double> splitWide_;                   // k and k + 1 side by side for odd k, at 4 (k - 1)
    std::vector<std::complex<double>> work_;
};
