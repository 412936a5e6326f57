/*
 * Computes an n-point real FFT by packing even samples as real parts and odd samples as imaginary
 * parts into n/2 complex values, transforming those in place with an iterative radix-2 pass, and
 * splitting the result into n/2 + 1 bins. The inverse runs the same steps in reverse order. The
 * constructor builds both twiddle tables once, and every call reuses work_ as scratch, so calls on
 * one object must not overlap.
 */
#include "support_textbook_fft.h"

#include <cmath>
#include <utility>

TextbookRealFft::TextbookRealFft(int n) : n_(n), half_(n / 2), work_(static_cast<size_t>(n / 2)) {
    const double pi = 3.14159265358979323846;
    // Butterflies read index k * step with k < len / 2 and step = half_ / len, so no index reaches
    // half_ / 2; with half_ = 8 and len = 8 that is 0..3.
    for (int k = 0; k < half_ / 2; ++k) {
        const double a = -2.0 * pi * k / half_;
        halfTwiddle_.emplace_back(std::cos(a), std::sin(a));
    }
    for (int k = 0; k <= half_; ++k) {
        const double a = -2.0 * pi * k / n_;
        splitTwiddle_.emplace_back(std::cos(a), std::sin(a));
    }
}

void TextbookRealFft::complexFft(bool inverse) {
    // j is i with its bits reversed, advanced by clearing its high set bits and setting the next
    // one; for half_ = 8, i = 1 and 3 swap with 4 and 6, and swapping only when i < j moves each
    // pair once.
    for (int i = 1, j = 0; i < half_; ++i) {
        int bit = half_ >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(work_[static_cast<size_t>(i)], work_[static_cast<size_t>(j)]);
    }
    for (int len = 2; len <= half_; len <<= 1) {
        const int step = half_ / len;
        for (int start = 0; start < half_; start += len) {
            for (int k = 0; k < len / 2; ++k) {
                std::complex<double> t = halfTwiddle_[static_cast<size_t>(k * step)];
                if (inverse) t = std::conj(t);
                const size_t a = static_cast<size_t>(start + k);
                const size_t b = a + static_cast<size_t>(len / 2);
                // v must be taken before work_[b] is overwritten so that both outputs use the old
                // pair.
                const std::complex<double> v = work_[b] * t;
                work_[b] = work_[a] - v;
                work_[a] += v;
            }
        }
    }
}

void TextbookRealFft::forward(const float* x, float* re, float* im, const float* window) {
    for (int m = 0; m < half_; ++m) {
        float even = x[2 * m], odd = x[2 * m + 1];
        if (window != nullptr) {
            even = window[2 * m] * even;
            odd = window[2 * m + 1] * odd;
        }
        work_[static_cast<size_t>(m)] = {even, odd};
    }
    complexFft(false);
    // The modulo makes bin half_ reuse work_[0]. At k = 0, even is the real part and odd is the
    // imaginary part of work_[0], giving the DC sum of all samples. At k = half_ the twiddle is
    // -1, so their difference gives the Nyquist bin.
    for (int k = 0; k <= half_; ++k) {
        const std::complex<double> z = work_[static_cast<size_t>(k % half_)];
        const std::complex<double> zc = std::conj(work_[static_cast<size_t>((half_ - k) % half_)]);
        const std::complex<double> even = 0.5 * (z + zc);
        const std::complex<double> odd = std::complex<double>(0.0, -0.5) * (z - zc);
        const std::complex<double> bin = even + splitTwiddle_[static_cast<size_t>(k)] * odd;
        re[k] = static_cast<float>(bin.real());
        im[k] = static_cast<float>(bin.imag());
    }
}

void TextbookRealFft::inverse(const float* re, const float* im, float* x) {
    for (int k = 0; k < half_; ++k) {
        const std::complex<double> bin(re[k], im[k]);
        const std::complex<double> mirror(re[half_ - k], -static_cast<double>(im[half_ - k]));
        const std::complex<double> even = 0.5 * (bin + mirror);
        const std::complex<double> odd = 0.5 * (bin - mirror) * std::conj(splitTwiddle_[static_cast<size_t>(k)]);
        work_[static_cast<size_t>(k)] = even + std::complex<double>(0.0, 1.0) * odd;
    }
    complexFft(true);
    // 1/half_ cancels the gain of the half-size complex transform, so inverse after forward
    // returns the samples up to rounding.
    const double scale = 1.0 / half_;
    for (int m = 0; m < half_; ++m) {
        x[2 * m] = static_cast<float>(work_[static_cast<size_t>(m)].real() * scale);
        x[2 * m + 1] = static_cast<float>(work_[static_cast<size_t>(m)].imag() * scale);
    }
}
