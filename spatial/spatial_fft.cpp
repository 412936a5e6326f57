#include "spatial/spatial_fft.h"

#include <emmintrin.h>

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

// Each butterfly's complex product is (br tr - bi ti, br ti + bi tr): the operations a std::complex product
// performs for finite values, done here on one SSE2 register per complex value. The real lane's difference
// is taken as a sum with the negated product and the imaginary lane's sum in the other order; both are exact
// IEEE identities, so every result is bit for bit the scalar one.
void SpatialRealFft::complexFft(bool inverse) {
  std::complex<double>* w = work_.data();
  for (int i = 0; i < half_; ++i) {
    const int r = bitReverse_[static_cast<size_t>(i)];
    if (r > i) std::swap(w[i], w[r]);
  }
  double* d = reinterpret_cast<double*>(w);
  const double* tw = reinterpret_cast<const double*>(halfTwiddle_.data());
  const __m128d negLow = _mm_set_pd(0.0, -0.0);
  const double conjSign = inverse ? -1.0 : 1.0;
  for (int len = 2; len <= half_; len <<= 1) {
    const int step = half_ / len;
    const int halfLen = len / 2;
    for (int start = 0; start < half_; start += len) {
      for (int k = 0; k < halfLen; ++k) {
        const double tr = tw[2 * (k * step)];
        const double ti = conjSign * tw[2 * (k * step) + 1];
        const int a = start + k;
        const int b = a + halfLen;
        const __m128d vb = _mm_loadu_pd(d + 2 * b);
        const __m128d p1 = _mm_mul_pd(vb, _mm_set1_pd(tr));                             // br tr, bi tr
        const __m128d p2 = _mm_mul_pd(_mm_shuffle_pd(vb, vb, 1), _mm_set1_pd(ti));      // bi ti, br ti
        const __m128d v = _mm_add_pd(p1, _mm_xor_pd(p2, negLow));
        const __m128d va = _mm_loadu_pd(d + 2 * a);
        _mm_storeu_pd(d + 2 * b, _mm_sub_pd(va, v));
        _mm_storeu_pd(d + 2 * a, _mm_add_pd(va, v));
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
    const std::complex<double> z = work_[static_cast<size_t>(k == half_ ? 0 : k)];
    const std::complex<double> y = work_[static_cast<size_t>(k == 0 ? 0 : half_ - k)];
    const double zcr = y.real(), zci = -y.imag();
    const double evenR = 0.5 * (z.real() + zcr), evenI = 0.5 * (z.imag() + zci);
    // (0 - 0.5i) * (z - zc)
    const double dr = z.real() - zcr, di = z.imag() - zci;
    const double oddR = 0.0 * dr - (-0.5) * di;
    const double oddI = 0.0 * di + (-0.5) * dr;
    const std::complex<double> t = splitTwiddle_[static_cast<size_t>(k)];
    re[k] = static_cast<float>(evenR + (t.real() * oddR - t.imag() * oddI));
    im[k] = static_cast<float>(evenI + (t.real() * oddI + t.imag() * oddR));
  }
}

void SpatialRealFft::inverse(const float* re, const float* im, float* x) {
  for (int k = 0; k < half_; ++k) {
    const double xr = re[k], xi = im[k];
    const double cr = re[half_ - k], ci = -static_cast<double>(im[half_ - k]);
    const double evenR = 0.5 * (xr + cr), evenI = 0.5 * (xi + ci);
    const double hr = 0.5 * (xr - cr), hi = 0.5 * (xi - ci);
    const std::complex<double> t = splitTwiddle_[static_cast<size_t>(k)];
    const double tr = t.real(), ti = -t.imag();
    const double oddR = hr * tr - hi * ti;
    const double oddI = hr * ti + hi * tr;
    // even + i * odd, with i * odd = (0 * oddR - 1 * oddI, 0 * oddI + 1 * oddR)
    work_[static_cast<size_t>(k)] = {evenR + (0.0 * oddR - 1.0 * oddI), evenI + (0.0 * oddI + 1.0 * oddR)};
  }
  complexFft(true);
  const double scale = 1.0 / half_;
  for (int m = 0; m < half_; ++m) {
    x[2 * m] = static_cast<float>(work_[static_cast<size_t>(m)].real() * scale);
    x[2 * m + 1] = static_cast<float>(work_[static_cast<size_t>(m)].imag() * scale);
  }
}
