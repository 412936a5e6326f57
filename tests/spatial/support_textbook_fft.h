// The spatial analysis' real transform written the textbook way, for tests and benchmarks: a half-size
// complex radix-2 transform in std::complex<double> (bit-reversal swaps, one pass per butterfly length)
// and the split of its output into the real transform's bins. Slow and plain on purpose: for finite
// input it performs, value for value, the IEEE operations the analysis' transform must perform, so the
// two agree bit for bit.
#pragma once

#include <complex>
#include <vector>

class TextbookRealFft {
public:
    explicit TextbookRealFft(int n);
    // x: n samples (times window[m] in float when a window is given) -> n / 2 + 1 bins.
    void forward(const float* x, float* re, float* im, const float* window = nullptr);
    // n / 2 + 1 bins -> n samples, scaled by 1/n.
    void inverse(const float* re, const float* im, float* x);

private:
    void complexFft(bool inverse);
    int n_;
    int half_;
    std::vector<std::complex<double>> halfTwiddle_;   // e^{-2 pi i k / (n / 2)}, k < n / 4
    std::vector<std::complex<double>> splitTwiddle_;  // e^{-2 pi i k / n}, k <= n / 2
    std::vector<std::complex<double>> work_;
};
