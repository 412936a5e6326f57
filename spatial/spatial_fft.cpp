#include "spatial/spatial_fft.h"

#include <cmath>

bool SpatialRealFft::init(int size) {
  if (size < 4 || (size & (size - 1)) != 0) return false;
  n_ = size;
  half_ = size / 2;
  const double pi = 3.14159265358979323846;
  bitReverse_.assign(static_cast<size_t>(half_), 0);
  int bits = 0;
  while ((1 << bits) < half_) ++bits;
  for (int i = 0; i < half_; ++i) {
    int r = 0;
    for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
    bitReverse_[static_cast<size_t>(i)] = r;
  }
  halfTwiddle_.resize(static_cast<size_t>(half_ / 2 > 0 ? half_ / 2 : 1));
  for (int k = 0; k < half_ / 2; ++k) {
    const double a = -2.0 * pi * k / half_;
    halfTwiddle_[static_cast<size_t>(k)] = {std::cos(a), std::sin(a)};
  }
  splitTwiddle_.resize(static_cast<size_t>(half_ + 1));
  for (int k = 0; k <= half_; ++k) {
    const double a = -2.0 * pi * k / n_;
    splitTwiddle_[static_cast<size_t>(k)] = {std::cos(a), std::sin(a)};
  }
  work_.assign(static_cast<size_t>(half_), {0.0, 0.0});
  return true;
}

void SpatialRealFft::complexFft(bool inverse) {
  for (int i = 0; i < half_; ++i) {
    const int r = bitReverse_[static_cast<size_t>(i)];
    if (r > i) std::swap(work_[static_cast<size_t>(i)], work_[static_cast<size_t>(r)]);
  }
  for (int len = 2; len <= half_; len <<= 1) {
    const int step = half_ / len;
    for (int start = 0; start < half_; start += len) {
      for (int k = 0; k < len / 2; ++k) {
        std::complex<double> t = halfTwiddle_[static_cast<size_t>(k * step)];
        if (inverse) t = std::conj(t);
        const size_t a = static_cast<size_t>(start + k);
        const size_t b = a + static_cast<size_t>(len / 2);
        const std::complex<double> v = work_[b] * t;
        work_[b] = work_[a] - v;
        work_[a] += v;
      }
    }
  }
}

void SpatialRealFft::forward(const float* x, float* re, float* im) {
  // Even and odd samples as real and imaginary parts of a half-size complex transform, then split.
  for (int m = 0; m < half_; ++m) {
    work_[static_cast<size_t>(m)] = {x[2 * m], x[2 * m + 1]};
  }
  complexFft(false);
  for (int k = 0; k <= half_; ++k) {
    const std::complex<double> z = work_[static_cast<size_t>(k % half_)];
    const std::complex<double> zc = std::conj(work_[static_cast<size_t>((half_ - k) % half_)]);
    const std::complex<double> even = 0.5 * (z + zc);
    const std::complex<double> odd = std::complex<double>(0.0, -0.5) * (z - zc);
    const std::complex<double> X = even + splitTwiddle_[static_cast<size_t>(k)] * odd;
    re[k] = static_cast<float>(X.real());
    im[k] = static_cast<float>(X.imag());
  }
}

void SpatialRealFft::inverse(const float* re, const float* im, float* x) {
  for (int k = 0; k < half_; ++k) {
    const std::complex<double> X(re[k], im[k]);
    const std::complex<double> Xc(re[half_ - k], -im[half_ - k]);
    const std::complex<double> even = 0.5 * (X + Xc);
    const std::complex<double> odd = 0.5 * (X - Xc) * std::conj(splitTwiddle_[static_cast<size_t>(k)]);
    work_[static_cast<size_t>(k)] = even + std::complex<double>(0.0, 1.0) * odd;
  }
  complexFft(true);
  const double scale = 1.0 / half_;
  for (int m = 0; m < half_; ++m) {
    x[2 * m] = static_cast<float>(work_[static_cast<size_t>(m)].real() * scale);
    x[2 * m + 1] = static_cast<float>(work_[static_cast<size_t>(m)].imag() * scale);
  }
}
