#include "spatial/spatial_fft.h"

#include "kernels/cpu_info.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>

#include <cmath>

bool SpatialRealFft::init(int size, bool allowWide) {
    if (size < 4 || (size & (size - 1)) != 0) return false;
    wide_ = allowWide && size >= 16 && cpuHasAvx();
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
    // The twiddle of pass length len at k is e^{-2 pi i (k half / len) / half}, taken from one table of
    // half / 2 angles so every pass sees the same rounded values; the inverse negates the imaginary parts.
    std::vector<std::complex<double>> halfTwiddle(static_cast<size_t>(half_ / 2 > 0 ? half_ / 2 : 1));
    for (int k = 0; k < half_ / 2; ++k) {
        const double a = -2.0 * pi * k / half_;
        halfTwiddle[static_cast<size_t>(k)] = {std::cos(a), std::sin(a)};
    }
    for (int dir = 0; dir < 2; ++dir) {
        std::vector<double>& t = passTwiddles_[dir];
        t.clear();
        const double conjSign = dir == 1 ? -1.0 : 1.0;
        for (int len = 2; len <= half_; len <<= 1) {
            const int step = half_ / len;
            for (int k = 0; k < len / 2; ++k) {
                const std::complex<double> w = halfTwiddle[static_cast<size_t>(k * step)];
                const double ti = conjSign * w.imag();
                t.insert(t.end(), {w.real(), w.real(), -ti, ti});
            }
        }
        // Pairs of k side by side; a pass with a single butterfly per group (len 2) keeps its own layout.
        std::vector<double>& wt = wideTwiddles_[dir];
        wt = t;
        for (int halfLen = 2; halfLen < half_; halfLen *= 2) {
            double* pass = wt.data() + 4 * (halfLen - 1);
            const double* from = t.data() + 4 * (halfLen - 1);
            for (int k = 0; k < halfLen; k += 2) {
                const double* t0 = from + 4 * k;
                const double* t1 = t0 + 4;
                const double pair[8] = {t0[0], t0[1], t1[0], t1[1], t0[2], t0[3], t1[2], t1[3]};
                std::copy(pair, pair + 8, pass + 4 * k);
            }
        }
    }
    splitTwiddle_.resize(static_cast<size_t>(half_ + 1));
    for (int k = 0; k <= half_; ++k) {
        const double a = -2.0 * pi * k / n_;
        splitTwiddle_[static_cast<size_t>(k)] = {std::cos(a), std::sin(a)};
    }
    splitPacked_.clear();
    for (const std::complex<double>& t : splitTwiddle_)
        splitPacked_.insert(splitPacked_.end(), {t.real(), t.real(), -t.imag(), t.imag()});
    splitWide_.clear();
    for (int k = 1; k + 1 < half_; k += 2) {
        const double* t0 = splitPacked_.data() + 4 * k;
        const double* t1 = t0 + 4;
        splitWide_.insert(splitWide_.end(), {t0[0], t0[1], t1[0], t1[1], t0[2], t0[3], t1[2], t1[3]});
    }
    work_.assign(static_cast<size_t>(half_), {0.0, 0.0});
    return true;
}

namespace {

// One radix-2 butterfly on complex values held one per SSE2 register: v = b t, then a + v and a - v. The
// product is (br tr - bi ti, br ti + bi tr), the operations a std::complex product performs for finite
// values; bi (-ti) is the exact negation of bi ti, so every result is bit for bit the scalar one.
inline void butterfly(__m128d& a, __m128d& b, const double* t) {
    const __m128d p1 = _mm_mul_pd(b, _mm_loadu_pd(t));                            // br tr, bi tr
    const __m128d p2 = _mm_mul_pd(_mm_shuffle_pd(b, b, 1), _mm_loadu_pd(t + 2));  // -bi ti, br ti
    const __m128d v = _mm_add_pd(p1, p2);
    b = _mm_sub_pd(a, v);
    a = _mm_add_pd(a, v);
}

// The same butterfly for two neighbouring k at once, one complex value per 128-bit lane.
KV_TARGET_AVX inline void butterflyWide(__m256d& a, __m256d& b, const double* t) {
    const __m256d p1 = _mm256_mul_pd(b, _mm256_loadu_pd(t));
    const __m256d p2 = _mm256_mul_pd(_mm256_permute_pd(b, 5), _mm256_loadu_pd(t + 4));
    const __m256d v = _mm256_add_pd(p1, p2);
    b = _mm256_sub_pd(a, v);
    a = _mm256_add_pd(a, v);
}

// The passes from butterflies halfLen apart on (halfLen a power of four, at least 4), as in complexFft.
KV_TARGET_AVX void widePasses(double* d, const double* tw, int halfLen, int half) {
    for (; 4 * halfLen <= half; halfLen *= 4) {
        const double* ta = tw + 4 * (halfLen - 1);
        const double* tb = tw + 4 * (2 * halfLen - 1);
        for (int start = 0; start < half; start += 4 * halfLen) {
            for (int k = 0; k < halfLen; k += 2) {
                double* p0 = d + 2 * (start + k);
                double* p1 = p0 + 2 * halfLen;
                double* p2 = p1 + 2 * halfLen;
                double* p3 = p2 + 2 * halfLen;
                __m256d v0 = _mm256_loadu_pd(p0), v1 = _mm256_loadu_pd(p1);
                __m256d v2 = _mm256_loadu_pd(p2), v3 = _mm256_loadu_pd(p3);
                butterflyWide(v0, v1, ta + 4 * k);
                butterflyWide(v2, v3, ta + 4 * k);
                butterflyWide(v0, v2, tb + 4 * k);
                butterflyWide(v1, v3, tb + 4 * (k + halfLen));
                _mm256_storeu_pd(p0, v0);
                _mm256_storeu_pd(p1, v1);
                _mm256_storeu_pd(p2, v2);
                _mm256_storeu_pd(p3, v3);
            }
        }
    }
    if (2 * halfLen <= half) {
        const double* t = tw + 4 * (halfLen - 1);
        for (int k = 0; k < halfLen; k += 2) {
            double* pa = d + 2 * k;
            double* pb = pa + 2 * halfLen;
            __m256d va = _mm256_loadu_pd(pa), vb = _mm256_loadu_pd(pb);
            butterflyWide(va, vb, t + 4 * k);
            _mm256_storeu_pd(pa, va);
            _mm256_storeu_pd(pb, vb);
        }
    }
    _mm256_zeroupper();
}

// The split of SpatialRealFft::forward for bins k and k + 1 at once (odd k from 1 while k + 1 < half), one
// bin per 128-bit lane, the same operations per lane. Returns the first bin it left.
KV_TARGET_AVX int wideSplit(const double* w, const double* tw, int half, float* re, float* im) {
    const __m256d negImag = _mm256_set_pd(-0.0, 0.0, -0.0, 0.0);
    const __m256d negReal = _mm256_set_pd(0.0, -0.0, 0.0, -0.0);
    const __m256d halfV = _mm256_set1_pd(0.5), zero = _mm256_set1_pd(0.0), minusHalf = _mm256_set1_pd(-0.5);
    int k = 1;
    for (; k + 1 < half; k += 2) {
        const __m256d z = _mm256_loadu_pd(w + 2 * k);
        const __m256d y = _mm256_loadu_pd(w + 2 * (half - k - 1));  // X[half - k - 1], X[half - k]
        const __m256d zc = _mm256_xor_pd(_mm256_permute2f128_pd(y, y, 1), negImag);
        const __m256d even = _mm256_mul_pd(halfV, _mm256_add_pd(z, zc));
        const __m256d d = _mm256_sub_pd(z, zc);
        const __m256d odd = _mm256_add_pd(_mm256_mul_pd(zero, d),
                                          _mm256_xor_pd(_mm256_mul_pd(minusHalf, _mm256_permute_pd(d, 5)), negReal));
        const double* t = tw + 4 * (k - 1);
        const __m256d product = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(t), odd),
                                              _mm256_mul_pd(_mm256_loadu_pd(t + 4), _mm256_permute_pd(odd, 5)));
        const __m128 bins = _mm256_cvtpd_ps(_mm256_add_pd(even, product));  // re k, im k, re k+1, im k+1
        const __m128 split = _mm_shuffle_ps(bins, bins, _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storel_pi(reinterpret_cast<__m64*>(re + k), split);
        _mm_storeh_pi(reinterpret_cast<__m64*>(im + k), split);
    }
    _mm256_zeroupper();
    return k;
}

}  // namespace

// Every butterfly of a pass is independent of the others in that pass, so the passes are taken two at a
// time over groups of four values kept in registers; each value still goes through the same butterflies
// in the same order as in the plain pass-by-pass loop.
void SpatialRealFft::complexFft(bool inverse) {
    double* d = reinterpret_cast<double*>(work_.data());
    const double* tw = passTwiddles_[inverse ? 1 : 0].data();
    int halfLen = 1;
    // Twiddles of the pass with butterflies halfLen apart start at 4 (halfLen - 1).
    for (; 4 * halfLen <= half_; halfLen *= 4) {
        if (halfLen > 1 && wide_) {
            widePasses(d, wideTwiddles_[inverse ? 1 : 0].data(), halfLen, half_);
            return;
        }
        const double* ta = tw + 4 * (halfLen - 1);
        const double* tb = tw + 4 * (2 * halfLen - 1);
        for (int start = 0; start < half_; start += 4 * halfLen) {
            for (int k = 0; k < halfLen; ++k) {
                double* p0 = d + 2 * (start + k);
                double* p1 = p0 + 2 * halfLen;
                double* p2 = p1 + 2 * halfLen;
                double* p3 = p2 + 2 * halfLen;
                __m128d v0 = _mm_loadu_pd(p0), v1 = _mm_loadu_pd(p1), v2 = _mm_loadu_pd(p2), v3 = _mm_loadu_pd(p3);
                butterfly(v0, v1, ta + 4 * k);
                butterfly(v2, v3, ta + 4 * k);
                butterfly(v0, v2, tb + 4 * k);
                butterfly(v1, v3, tb + 4 * (k + halfLen));
                _mm_storeu_pd(p0, v0);
                _mm_storeu_pd(p1, v1);
                _mm_storeu_pd(p2, v2);
                _mm_storeu_pd(p3, v3);
            }
        }
    }
    if (2 * halfLen <= half_) {
        // An odd number of passes leaves the last one alone.
        const double* t = tw + 4 * (halfLen - 1);
        for (int k = 0; k < halfLen; ++k) {
            double* pa = d + 2 * k;
            double* pb = pa + 2 * halfLen;
            __m128d va = _mm_loadu_pd(pa), vb = _mm_loadu_pd(pb);
            butterfly(va, vb, t + 4 * k);
            _mm_storeu_pd(pa, va);
            _mm_storeu_pd(pb, vb);
        }
    }
}

void SpatialRealFft::forward(const float* x, float* re, float* im, const float* window) {
    // Even and odd samples as real and imaginary parts of a half-size complex transform (stored in
    // bit-reversed order for the passes), then split.
    if (window != nullptr) {
        for (int m = 0; m < half_; ++m) {
            const float even = window[2 * m] * x[2 * m], odd = window[2 * m + 1] * x[2 * m + 1];
            work_[static_cast<size_t>(bitReverse_[static_cast<size_t>(m)])] = {even, odd};
        }
    } else {
        for (int m = 0; m < half_; ++m) {
            work_[static_cast<size_t>(bitReverse_[static_cast<size_t>(m)])] = {x[2 * m], x[2 * m + 1]};
        }
    }
    complexFft(false);
    // Bin k from z = X[k] and y = X[half - k] (bins 0 and half both read X[0]), on one SSE2 register per
    // complex value:
    //   zc = conj(y), even = 0.5 (z + zc), odd = (0 - 0.5i) (z - zc), bin = even + t odd.
    // (0 - 0.5i) d is (0 dr - (-0.5) di, 0 di + (-0.5) dr); a difference is the sum with the negated
    // operand and products with a negated factor are the negated products, all exact, so every bin is bit
    // for bit what the scalar complex arithmetic gives.
    const double* w = reinterpret_cast<const double*>(work_.data());
    const __m128d negImag = _mm_set_pd(-0.0, 0.0);
    const __m128d negReal = _mm_set_pd(0.0, -0.0);
    const __m128d half = _mm_set1_pd(0.5), zero = _mm_set1_pd(0.0), minusHalf = _mm_set1_pd(-0.5);
    const auto split = [&](int k, int zi, int yi) {
        const __m128d z = _mm_loadu_pd(w + 2 * zi);
        const __m128d zc = _mm_xor_pd(_mm_loadu_pd(w + 2 * yi), negImag);
        const __m128d even = _mm_mul_pd(half, _mm_add_pd(z, zc));
        const __m128d d = _mm_sub_pd(z, zc);
        const __m128d odd =
            _mm_add_pd(_mm_mul_pd(zero, d), _mm_xor_pd(_mm_mul_pd(minusHalf, _mm_shuffle_pd(d, d, 1)), negReal));
        const double* t = splitPacked_.data() + 4 * k;
        const __m128d product =
            _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(t), odd), _mm_mul_pd(_mm_loadu_pd(t + 2), _mm_shuffle_pd(odd, odd, 1)));
        const __m128 bin = _mm_cvtpd_ps(_mm_add_pd(even, product));
        _mm_store_ss(re + k, bin);
        _mm_store_ss(im + k, _mm_shuffle_ps(bin, bin, 1));
    };
    split(0, 0, 0);
    int k = wide_ ? wideSplit(w, splitWide_.data(), half_, re, im) : 1;
    for (; k < half_; ++k) split(k, k, half_ - k);
    split(half_, 0, 0);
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
        work_[static_cast<size_t>(bitReverse_[static_cast<size_t>(k)])] = {evenR + (0.0 * oddR - 1.0 * oddI),
                                                                           evenI + (0.0 * oddI + 1.0 * oddR)};
    }
    complexFft(true);
    const double scale = 1.0 / half_;
    for (int m = 0; m < half_; ++m) {
        x[2 * m] = static_cast<float>(work_[static_cast<size_t>(m)].real() * scale);
        x[2 * m + 1] = static_cast<float>(work_[static_cast<size_t>(m)].imag() * scale);
    }
}
