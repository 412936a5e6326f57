// The real transform of n samples as a complex transform of n / 2 values (even samples as real parts, odd ones
// as imaginary parts) followed by a split into the n / 2 + 1 bins. The complex transform is the radix-2 one:
// inputs in bit-reversed order, then passes with butterflies 1, 2, 4, ... apart, every butterfly
// (a, b) -> (a + b t, a - b t) with b t = (br tr - bi ti, br ti + bi tr), products and sums in double.
//
// The values are kept with their real and imaginary parts in separate arrays, so a register holds the same part
// of neighbouring butterflies and every operation of the scalar formula is one packed operation; the first two
// passes run four values per lane straight from the bit-reversed inputs, the later ones two passes per sweep.
// None of this changes the operations any value goes through or their order, so the bits are those of the plain
// transform (the textbook form in tests/spatial proves it), whatever the lane width.
#include "spatial/spatial_fft.h"

#include "kernels/cpu_info.h"

#include <emmintrin.h>
// GCC 12's AVX-512 intrinsics start many results from a deliberately undefined register (the instruction
// overwrites every lane) and then warn about it where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <cmath>
#include <cstdint>

namespace {

// One direction of the complex transform: its twiddles, the block order of the first two passes, and the
// values it runs on.
struct Passes {
    int half;
    const double* re;
    const double* im;
    const int* blockStart;
    double* workRe;
    double* workIm;
};

// The twiddles e^{-2 pi i k / n} of the split into bins.
struct Split {
    int half;
    const double* re;
    const double* im;
};

// Bin k from z = X[zi] and y = X[yi]:
//   zc = conj(y), even = 0.5 (z + zc), odd = (0 - 0.5i) (z - zc), bin = even + t odd,
// the complex product (0 - 0.5i) d written out as (0 dr - (-0.5) di, 0 di + (-0.5) dr).
void splitBin(const Split& s, const double* wr, const double* wi, int k, int zi, int yi, float* re, float* im) {
    const double zr = wr[zi], zim = wi[zi];
    const double cr = wr[yi], ci = -wi[yi];
    const double evenR = 0.5 * (zr + cr), evenI = 0.5 * (zim + ci);
    const double dr = zr - cr, di = zim - ci;
    const double oddR = 0.0 * dr + -(-0.5 * di);
    const double oddI = 0.0 * di + -0.5 * dr;
    re[k] = static_cast<float>(evenR + (s.re[k] * oddR + -s.im[k] * oddI));
    im[k] = static_cast<float>(evenI + (s.re[k] * oddI + s.im[k] * oddR));
}

// Bins 0 and half (both from X[0]) and the bins from..half - 1 the packed split left.
void splitEdgeBins(const Split& s, const double* wr, const double* wi, int from, float* re, float* im) {
    splitBin(s, wr, wi, 0, 0, 0, re, im);
    for (int k = from; k < s.half; ++k) splitBin(s, wr, wi, k, k, s.half - k, re, im);
    splitBin(s, wr, wi, s.half, 0, 0, re, im);
}

// ---- Lane policies ------------------------------------------------------------------------------------------

// Two doubles per SSE2 register.
struct Sse2Lanes {
    using V = __m128d;
    static constexpr int kWidth = 2;
    static V load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, V v) { _mm_storeu_pd(p, v); }
    static V splat(double x) { return _mm_set1_pd(x); }
    static V add(V a, V b) { return _mm_add_pd(a, b); }
    static V sub(V a, V b) { return _mm_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm_mul_pd(a, b); }
    static V negate(V a) { return _mm_xor_pd(a, _mm_set1_pd(-0.0)); }
    static V reverse(V a) { return _mm_shuffle_pd(a, a, 1); }
    // Samples x[0..3] (times window[0..3] in float): real parts x[0], x[2], imaginary parts x[1], x[3].
    static void loadSamplePairs(const float* x, const float* window, V& re, V& im) {
        __m128 f = _mm_loadu_ps(x);
        if (window != nullptr) f = _mm_mul_ps(_mm_loadu_ps(window), f);
        f = _mm_shuffle_ps(f, f, _MM_SHUFFLE(3, 1, 2, 0));
        re = _mm_cvtps_pd(f);
        im = _mm_cvtps_pd(_mm_movehl_ps(f, f));
    }
    // Lane l of e[0..3] to base + start[l] .. + 3.
    static void storeBlocks(double* base, const int* start, const V* e) {
        _mm_storeu_pd(base + start[0], _mm_unpacklo_pd(e[0], e[1]));
        _mm_storeu_pd(base + start[0] + 2, _mm_unpacklo_pd(e[2], e[3]));
        _mm_storeu_pd(base + start[1], _mm_unpackhi_pd(e[0], e[1]));
        _mm_storeu_pd(base + start[1] + 2, _mm_unpackhi_pd(e[2], e[3]));
    }
    static V loadFloats(const float* p) {
        return _mm_cvtps_pd(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p)));
    }
    static void storeFloats(float* p, V v) { _mm_storel_pi(reinterpret_cast<__m64*>(p), _mm_cvtpd_ps(v)); }
    // p[2 l] = re lane l, p[2 l + 1] = im lane l, as floats.
    static void storeSamplePairs(float* p, V re, V im) {
        _mm_storeu_ps(p, _mm_unpacklo_ps(_mm_cvtpd_ps(re), _mm_cvtpd_ps(im)));
    }
    static void finish() {}
};

// Four doubles per AVX register; every member runs only where cpuHasAvx() is true.
struct AvxLanes {
    using V = __m256d;
    static constexpr int kWidth = 4;
    KV_TARGET_AVX static V load(const double* p) { return _mm256_loadu_pd(p); }
    KV_TARGET_AVX static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    KV_TARGET_AVX static V splat(double x) { return _mm256_set1_pd(x); }
    KV_TARGET_AVX static V add(V a, V b) { return _mm256_add_pd(a, b); }
    KV_TARGET_AVX static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    KV_TARGET_AVX static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    KV_TARGET_AVX static V negate(V a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
    KV_TARGET_AVX static V reverse(V a) { return _mm256_permute_pd(_mm256_permute2f128_pd(a, a, 1), 5); }
    KV_TARGET_AVX static void loadSamplePairs(const float* x, const float* window, V& re, V& im) {
        __m256 f = _mm256_loadu_ps(x);
        if (window != nullptr) f = _mm256_mul_ps(_mm256_loadu_ps(window), f);
        const __m128 lo = _mm256_castps256_ps128(f), hi = _mm256_extractf128_ps(f, 1);
        re = _mm256_cvtps_pd(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
        im = _mm256_cvtps_pd(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    KV_TARGET_AVX static void storeBlocks(double* base, const int* start, const V* e) {
        const V t0 = _mm256_unpacklo_pd(e[0], e[1]), t1 = _mm256_unpackhi_pd(e[0], e[1]);
        const V t2 = _mm256_unpacklo_pd(e[2], e[3]), t3 = _mm256_unpackhi_pd(e[2], e[3]);
        _mm256_storeu_pd(base + start[0], _mm256_permute2f128_pd(t0, t2, 0x20));
        _mm256_storeu_pd(base + start[1], _mm256_permute2f128_pd(t1, t3, 0x20));
        _mm256_storeu_pd(base + start[2], _mm256_permute2f128_pd(t0, t2, 0x31));
        _mm256_storeu_pd(base + start[3], _mm256_permute2f128_pd(t1, t3, 0x31));
    }
    KV_TARGET_AVX static V loadFloats(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
    KV_TARGET_AVX static void storeFloats(float* p, V v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }
    KV_TARGET_AVX static void storeSamplePairs(float* p, V re, V im) {
        const __m128 r = _mm256_cvtpd_ps(re), i = _mm256_cvtpd_ps(im);
        _mm_storeu_ps(p, _mm_unpacklo_ps(r, i));
        _mm_storeu_ps(p + 4, _mm_unpackhi_ps(r, i));
    }
    KV_TARGET_AVX static void finish() { _mm256_zeroupper(); }
};

// Eight doubles per AVX-512 register; every member runs only where cpuHasAvx512() is true. Only AVX-512
// Foundation instructions (the sign flip through the integer XOR, the 256-bit halves through the double casts).
struct Avx512Lanes {
    using V = __m512d;
    static constexpr int kWidth = 8;
    KV_TARGET_AVX512 static V load(const double* p) { return _mm512_loadu_pd(p); }
    KV_TARGET_AVX512 static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
    KV_TARGET_AVX512 static V splat(double x) { return _mm512_set1_pd(x); }
    KV_TARGET_AVX512 static V add(V a, V b) { return _mm512_add_pd(a, b); }
    KV_TARGET_AVX512 static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
    KV_TARGET_AVX512 static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
    KV_TARGET_AVX512 static V negate(V a) {
        return _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(a), _mm512_castpd_si512(splat(-0.0))));
    }
    KV_TARGET_AVX512 static V reverse(V a) {
        return _mm512_permutexvar_pd(_mm512_set_epi64(0, 1, 2, 3, 4, 5, 6, 7), a);
    }
    // Four values from p and four from p + apart (the butterflies of two groups side by side).
    KV_TARGET_AVX512 static V loadSpread(const double* p, int apart) {
        return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(p)), _mm256_loadu_pd(p + apart), 1);
    }
    KV_TARGET_AVX512 static void storeSpread(double* p, int apart, V v) {
        _mm256_storeu_pd(p, _mm512_castpd512_pd256(v));
        _mm256_storeu_pd(p + apart, _mm512_extractf64x4_pd(v, 1));
    }
    // p[0..3] in both halves.
    KV_TARGET_AVX512 static V loadQuadTwice(const double* p) { return _mm512_broadcast_f64x4(_mm256_loadu_pd(p)); }
    KV_TARGET_AVX512 static void loadSamplePairs(const float* x, const float* window, V& re, V& im) {
        __m512 f = _mm512_loadu_ps(x);
        if (window != nullptr) f = _mm512_mul_ps(_mm512_loadu_ps(window), f);
        // Even samples to the low half, odd ones to the high half.
        const __m512d g = _mm512_castps_pd(
            _mm512_permutexvar_ps(_mm512_set_epi32(15, 13, 11, 9, 7, 5, 3, 1, 14, 12, 10, 8, 6, 4, 2, 0), f));
        re = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_castpd512_pd256(g)));
        im = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(g, 1)));
    }
    KV_TARGET_AVX512 static void storeBlocks(double* base, const int* start, const V* e) {
        const V t0 = _mm512_unpacklo_pd(e[0], e[1]), t1 = _mm512_unpackhi_pd(e[0], e[1]);
        const V t2 = _mm512_unpacklo_pd(e[2], e[3]), t3 = _mm512_unpackhi_pd(e[2], e[3]);
        // Lanes l and l + 2 of the four rows: even pairs from t0 / t1, odd pairs from t2 / t3.
        const __m512i low = _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0);
        const __m512i high = _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4);
        const V b02 = _mm512_permutex2var_pd(t0, low, t2), b13 = _mm512_permutex2var_pd(t1, low, t3);
        const V b46 = _mm512_permutex2var_pd(t0, high, t2), b57 = _mm512_permutex2var_pd(t1, high, t3);
        _mm256_storeu_pd(base + start[0], _mm512_castpd512_pd256(b02));
        _mm256_storeu_pd(base + start[1], _mm512_castpd512_pd256(b13));
        _mm256_storeu_pd(base + start[2], _mm512_extractf64x4_pd(b02, 1));
        _mm256_storeu_pd(base + start[3], _mm512_extractf64x4_pd(b13, 1));
        _mm256_storeu_pd(base + start[4], _mm512_castpd512_pd256(b46));
        _mm256_storeu_pd(base + start[5], _mm512_castpd512_pd256(b57));
        _mm256_storeu_pd(base + start[6], _mm512_extractf64x4_pd(b46, 1));
        _mm256_storeu_pd(base + start[7], _mm512_extractf64x4_pd(b57, 1));
    }
    KV_TARGET_AVX512 static V loadFloats(const float* p) { return _mm512_cvtps_pd(_mm256_loadu_ps(p)); }
    KV_TARGET_AVX512 static void storeFloats(float* p, V v) { _mm256_storeu_ps(p, _mm512_cvtpd_ps(v)); }
    KV_TARGET_AVX512 static void storeSamplePairs(float* p, V re, V im) {
        const __m256 r = _mm512_cvtpd_ps(re), i = _mm512_cvtpd_ps(im);
        const __m256 lo = _mm256_unpacklo_ps(r, i), hi = _mm256_unpackhi_ps(r, i);
        _mm256_storeu_ps(p, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
    KV_TARGET_AVX512 static void finish() { _mm256_zeroupper(); }
};

namespace sse2 {
using D = Sse2Lanes;
#define KV_LANES_TARGET
#include "spatial/spatial_fft_lanes.inc"
#undef KV_LANES_TARGET
}  // namespace sse2

namespace avx {
using D = AvxLanes;
#define KV_LANES_TARGET KV_TARGET_AVX
#include "spatial/spatial_fft_lanes.inc"
#undef KV_LANES_TARGET
}  // namespace avx

namespace avx512 {
using D = Avx512Lanes;
#define KV_LANES_TARGET KV_TARGET_AVX512
#include "spatial/spatial_fft_lanes.inc"
#undef KV_LANES_TARGET
}  // namespace avx512

// ---- Sizes below 16: one value at a time --------------------------------------------------------------------

void scalarButterfly(double& ar, double& ai, double& br, double& bi, const Passes& p, int t) {
    const double vr = br * p.re[t] + bi * -p.im[t];
    const double vi = bi * p.re[t] + br * p.im[t];
    br = ar - vr;
    bi = ai - vi;
    ar = ar + vr;
    ai = ai + vi;
}

int reverseBits(int i, int half) {
    int r = 0;
    for (int bit = 1; bit < half; bit <<= 1) r = (r << 1) | ((i & bit) != 0 ? 1 : 0);
    return r;
}

// Every pass over values already in bit-reversed order.
void scalarPasses(const Passes& p) {
    for (int h = 1; h < p.half; h *= 2) {
        for (int start = 0; start < p.half; start += 2 * h) {
            for (int k = 0; k < h; ++k) {
                const int a = start + k, b = a + h;
                scalarButterfly(p.workRe[a], p.workIm[a], p.workRe[b], p.workIm[b], p, h - 1 + k);
            }
        }
    }
}

void scalarForward(const Passes& p, const Split& s, const float* x, const float* window, float* re, float* im) {
    for (int m = 0; m < p.half; ++m) {
        const float even = window != nullptr ? window[2 * m] * x[2 * m] : x[2 * m];
        const float odd = window != nullptr ? window[2 * m + 1] * x[2 * m + 1] : x[2 * m + 1];
        const int to = reverseBits(m, p.half);
        p.workRe[to] = even;
        p.workIm[to] = odd;
    }
    scalarPasses(p);
    splitEdgeBins(s, p.workRe, p.workIm, 1, re, im);
}

void scalarInverse(const Passes& p, const Split& s, const float* re, const float* im, float* x) {
    for (int k = 0; k < p.half; ++k) {
        const double xr = re[k], xi = im[k];
        const double cr = re[p.half - k], ci = -static_cast<double>(im[p.half - k]);
        const double evenR = 0.5 * (xr + cr), evenI = 0.5 * (xi + ci);
        const double hr = 0.5 * (xr - cr), hi = 0.5 * (xi - ci);
        const double tr = s.re[k], ti = -s.im[k];
        const double oddR = hr * tr - hi * ti;
        const double oddI = hr * ti + hi * tr;
        const int to = reverseBits(k, p.half);
        p.workRe[to] = evenR + (0.0 * oddR - 1.0 * oddI);
        p.workIm[to] = evenI + (0.0 * oddI + 1.0 * oddR);
    }
    scalarPasses(p);
    const double scale = 1.0 / p.half;
    for (int m = 0; m < p.half; ++m) {
        x[2 * m] = static_cast<float>(p.workRe[m] * scale);
        x[2 * m + 1] = static_cast<float>(p.workIm[m] * scale);
    }
}

}  // namespace

bool SpatialRealFft::init(int size, bool allowWide) {
    return init(size, allowWide ? SpatialFftLanes::kAvx512 : SpatialFftLanes::kSse2);
}

bool SpatialRealFft::init(int size, SpatialFftLanes widest) {
    if (size < 4 || (size & (size - 1)) != 0) return false;
    n_ = size;
    half_ = size / 2;
    // Eight lanes need two eight-block rows in the first two passes (half >= 32), four lanes one row.
    if (half_ >= 32 && widest == SpatialFftLanes::kAvx512 && cpuHasAvx512()) {
        lanes_ = 8;
    } else if (half_ >= 16 && widest != SpatialFftLanes::kSse2 && cpuHasAvx()) {
        lanes_ = 4;
    } else {
        lanes_ = half_ >= 8 ? 2 : 1;
    }
    const double pi = 3.14159265358979323846;
    // The twiddle of the pass with butterflies h apart at k is e^{-2 pi i (k half / 2h) / half}, taken from one
    // table of half / 2 angles so every pass sees the same rounded values; the inverse negates the imaginary
    // parts.
    std::vector<double> cosine(static_cast<size_t>(half_ / 2)), sine(cosine.size());
    for (int k = 0; k < half_ / 2; ++k) {
        const double a = -2.0 * pi * k / half_;
        cosine[static_cast<size_t>(k)] = std::cos(a);
        sine[static_cast<size_t>(k)] = std::sin(a);
    }
    // Each array starts `lead` values after a 64-byte boundary of the block: the passes load twiddles from
    // h - 1 + k with h + k a multiple of four, the split from k = 1 + a multiple of four.
    // Ten arrays (eight of half values, two of half + 1), each at most seven values after the last.
    storage_.assign(static_cast<size_t>(10 * half_ + 2 + 10 * 7), 0.0);
    const uintptr_t base = reinterpret_cast<uintptr_t>(storage_.data());
    size_t next = 0;
    const auto place = [&](int count, int lead) {
        size_t at = next;
        while ((base + (at - static_cast<size_t>(lead)) * sizeof(double)) % 64 != 0) ++at;
        next = at + static_cast<size_t>(count);
        return at;
    };
    for (int dir = 0; dir < 2; ++dir) {
        passRe_[dir] = place(half_, 1);
        passIm_[dir] = place(half_, 1);
        double* re = storage_.data() + passRe_[dir];
        double* im = storage_.data() + passIm_[dir];
        for (int h = 1; h < half_; h *= 2) {
            for (int k = 0; k < h; ++k) {
                const size_t from = static_cast<size_t>(k * (half_ / (2 * h)));
                re[h - 1 + k] = cosine[from];
                im[h - 1 + k] = dir == 1 ? -sine[from] : sine[from];
            }
        }
    }
    splitRe_ = place(half_ + 1, 7);
    splitIm_ = place(half_ + 1, 7);
    for (int k = 0; k <= half_; ++k) {
        const double a = -2.0 * pi * k / n_;
        storage_[splitRe_ + static_cast<size_t>(k)] = std::cos(a);
        storage_[splitIm_ + static_cast<size_t>(k)] = std::sin(a);
    }
    const int quarter = half_ / 4;
    blockStart_.assign(static_cast<size_t>(quarter), 0);
    for (int i = 0; i < quarter; ++i) blockStart_[static_cast<size_t>(i)] = 4 * reverseBits(i, quarter);
    workRe_ = place(half_, 0);
    workIm_ = place(half_, 0);
    stageRe_ = place(half_, 0);
    stageIm_ = place(half_, 0);
    return true;
}

void SpatialRealFft::forward(const float* x, float* re, float* im, const float* window) {
    double* d = storage_.data();
    const Passes p{half_, d + passRe_[0], d + passIm_[0], blockStart_.data(), d + workRe_, d + workIm_};
    const Split s{half_, d + splitRe_, d + splitIm_};
    if (lanes_ == 8) {
        avx512::forwardTransform(p, s, x, window, re, im);
    } else if (lanes_ == 4) {
        avx::forwardTransform(p, s, x, window, re, im);
    } else if (lanes_ == 2) {
        sse2::forwardTransform(p, s, x, window, re, im);
    } else {
        scalarForward(p, s, x, window, re, im);
    }
}

void SpatialRealFft::inverse(const float* re, const float* im, float* x) {
    double* d = storage_.data();
    const Passes p{half_, d + passRe_[1], d + passIm_[1], blockStart_.data(), d + workRe_, d + workIm_};
    const Split s{half_, d + splitRe_, d + splitIm_};
    if (lanes_ == 8) {
        avx512::inverseTransform(p, s, re, im, d + stageRe_, d + stageIm_, x);
    } else if (lanes_ == 4) {
        avx::inverseTransform(p, s, re, im, d + stageRe_, d + stageIm_, x);
    } else if (lanes_ == 2) {
        sse2::inverseTransform(p, s, re, im, d + stageRe_, d + stageIm_, x);
    } else {
        scalarInverse(p, s, re, im, x);
    }
}
