// SSE and SSE2 kernel versions. Vector paths work on blocks of eight floats as two independent
// 4-wide operations (all loads of a block before its stores, so in-place calls work), then one
// 4-wide block, then a scalar tail of at most three elements computed like the portable kernels.
#include "kernels/sse_kernels.h"

#include "kernels/portable_kernels.h"
#include "kernels/simd_lanes.h"

#if !defined(__SSE2__)
#error "the SSE kernels need an x86 target with SSE2"
#endif

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstdint>
#include <cstring>

namespace {

// Blocks of eight, then one block of four, then the scalar tail; vec works on four lanes at i.
template <typename Vec4, typename Scalar>
void eightFourTail(int n, Vec4 vec, Scalar scalar) {
    int i = 0;
    const int m = n & ~7;
    for (; i < m; i += 8) vec(i, true);
    if (i + 4 <= n) {
        vec(i, false);
        i += 4;
    }
    for (; i < n; ++i) scalar(i);
}

template <typename VecOp, typename ScalarOp>
void binaryFloat(const float* a, const float* b, float* out, int n, VecOp vop, ScalarOp sop) {
    eightFourTail(
        n,
        [&](int i, bool eight) {
            if (eight) {
                const __m128 a0 = _mm_load_ps(a + i);
                const __m128 a1 = _mm_load_ps(a + i + 4);
                const __m128 b0 = _mm_load_ps(b + i);
                const __m128 b1 = _mm_load_ps(b + i + 4);
                _mm_store_ps(out + i, vop(a0, b0));
                _mm_store_ps(out + i + 4, vop(a1, b1));
            } else {
                _mm_store_ps(out + i, vop(_mm_load_ps(a + i), _mm_load_ps(b + i)));
            }
        },
        [&](int i) { out[i] = sop(a[i], b[i]); });
}

template <typename VecOp, typename ScalarOp>
void unaryFloat(const float* src, float* dst, int n, VecOp vop, ScalarOp sop) {
    eightFourTail(
        n,
        [&](int i, bool eight) {
            if (eight) {
                const __m128 x0 = _mm_load_ps(src + i);
                const __m128 x1 = _mm_load_ps(src + i + 4);
                _mm_store_ps(dst + i, vop(x0));
                _mm_store_ps(dst + i + 4, vop(x1));
            } else {
                _mm_store_ps(dst + i, vop(_mm_load_ps(src + i)));
            }
        },
        [&](int i) { dst[i] = sop(src[i]); });
}

// Forward word copy. Aligned: blocks of eight words (both loads before both stores), then single
// words. Otherwise groups of four words, each group read before it is written, then single words.
// Either way every word is read before any later word is written, so a destination at or before
// the source is safe.
template <typename T>
void copyWords(const T* src, T* dst, int n) {
    static_assert(sizeof(T) == 4, "word copy");
    int i = 0;
    if (isAligned16(src) && isAligned16(dst)) {
        const int m = n & ~7;
        for (; i < m; i += 8) {
            const __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(src + i));
            const __m128i x1 = _mm_load_si128(reinterpret_cast<const __m128i*>(src + i + 4));
            _mm_store_si128(reinterpret_cast<__m128i*>(dst + i), x0);
            _mm_store_si128(reinterpret_cast<__m128i*>(dst + i + 4), x1);
        }
    } else {
        const int m = n & ~3;
        for (; i < m; i += 4) {
            std::uint32_t w[4];
            std::memcpy(w, src + i, sizeof w);
            std::memcpy(dst + i, w, sizeof w);
        }
    }
    for (; i < n; ++i) {
        std::uint32_t w;
        std::memcpy(&w, src + i, sizeof w);
        std::memcpy(dst + i, &w, sizeof w);
    }
}

// Aligned: 4-word blocks of the broadcast pattern, then single words. Otherwise single words.
template <typename T>
void fillWords(std::uint32_t value, T* dst, int n) {
    static_assert(sizeof(T) == 4, "word fill");
    int i = 0;
    if (isAligned16(dst)) {
        const __m128i v = _mm_set1_epi32(static_cast<int>(value));
        const int m = n & ~3;
        for (; i < m; i += 4) _mm_store_si128(reinterpret_cast<__m128i*>(dst + i), v);
    }
    for (; i < n; ++i) std::memcpy(dst + i, &value, sizeof value);
}

// Vector reduction: two single-precision accumulators over 8-blocks, one more 4-block into the
// first, lanes folded as (l1 + l3) + (l0 + l2) in single precision, then the 0 to 3 remaining terms
// added in double precision.
template <typename VecTerm, typename ScalarTerm>
double reduceVector(const float* a, const float* b, int n, VecTerm vterm, ScalarTerm sterm) {
    __m128 acc0 = _mm_setzero_ps();
    __m128 acc1 = _mm_setzero_ps();
    int i = 0;
    const int m = n & ~7;
    for (; i < m; i += 8) {
        acc0 = _mm_add_ps(acc0, vterm(_mm_load_ps(a + i), _mm_load_ps(b + i)));
        acc1 = _mm_add_ps(acc1, vterm(_mm_load_ps(a + i + 4), _mm_load_ps(b + i + 4)));
    }
    if (i + 4 <= n) {
        acc0 = _mm_add_ps(acc0, vterm(_mm_load_ps(a + i), _mm_load_ps(b + i)));
        i += 4;
    }
    float lane[4];
    _mm_storeu_ps(lane, _mm_add_ps(acc0, acc1));
    const float s = (lane[1] + lane[3]) + (lane[0] + lane[2]);
    double sum = s;
    for (; i < n; ++i) sum += sterm(a[i], b[i]);
    return sum;
}

float minScalar(float a, float b) { return a <= b ? a : b; }
float maxScalar(float a, float b) { return a >= b ? a : b; }

// Four floats rounded to integers with the processor's rounding (nearest, ties to even),
// saturated to 16 bits and converted back. Lanes of 2^31 or more come out of the conversion as
// the integer-indefinite value; they are forced to 32767 so they saturate like other large values.
__m128 roundSaturatePacked(__m128 x) {
    const __m128i r = _mm_cvtps_epi32(x);
    const __m128i packed = _mm_packs_epi32(r, r);
    const __m128i widened = _mm_srai_epi32(_mm_unpacklo_epi16(packed, packed), 16);
    const __m128i huge = _mm_castps_si128(_mm_cmpge_ps(x, _mm_set1_ps(2147483648.0f)));
    const __m128i fixed = _mm_or_si128(_mm_andnot_si128(huge, widened), _mm_and_si128(huge, _mm_set1_epi32(32767)));
    return _mm_cvtepi32_ps(fixed);
}

struct MagnitudeConstants {
    __m128i magnitudeMask = _mm_set1_epi32(0x7FFFFFFF);
    __m128i signMask = _mm_set1_epi32(static_cast<int>(0x80000000u));
    __m128i limit = _mm_set1_epi32(0x7FFF);
    __m128 twoTo31 = _mm_set1_ps(2147483648.0f);
};

// Rounds the magnitude (ties to even), saturates it to 32767, or 32768 for negative lanes, and puts
// the sign of x back, so a zero result keeps the sign of its input.
__m128 roundSaturateMagnitude(__m128 x, const MagnitudeConstants& k) {
    const __m128i bits = _mm_castps_si128(x);
    const __m128 absX = _mm_castsi128_ps(_mm_and_si128(bits, k.magnitudeMask));
    const __m128i m = _mm_cvtps_epi32(absX);
    const __m128i over = _mm_or_si128(_mm_cmpgt_epi32(m, k.limit), _mm_castps_si128(_mm_cmpge_ps(absX, k.twoTo31)));
    const __m128i t = _mm_and_si128(_mm_or_si128(over, m), k.limit);
    const __m128i u = _mm_and_si128(over, _mm_srli_epi32(bits, 31));
    const __m128 magnitude = _mm_cvtepi32_ps(_mm_add_epi32(t, u));
    return _mm_or_ps(magnitude, _mm_castsi128_ps(_mm_and_si128(bits, k.signMask)));
}

template <typename Group>
void roundSaturateBlocks(const float* src, float* dst, int n, Group group) {
    int i = 0;
    const int m = n & ~7;
    for (; i < m; i += 8) {
        const __m128 x0 = _mm_load_ps(src + i);
        const __m128 x1 = _mm_load_ps(src + i + 4);
        _mm_store_ps(dst + i, group(x0));
        _mm_store_ps(dst + i + 4, group(x1));
    }
    if (i + 4 <= n) {
        _mm_store_ps(dst + i, group(_mm_load_ps(src + i)));
        i += 4;
    }
    if (i < n) portable::vecRoundSaturate16(src + i, dst + i, n - i);
}

std::int32_t truncatingConvert(double v) { return _mm_cvttsd_si32(_mm_set_sd(v)); }

}  // namespace

namespace sse {

void vecAdd(const float* a, const float* b, float* out, int n) {
    if (!(isAligned16(a) && isAligned16(b) && isAligned16(out))) {
        portable::vecAdd(a, b, out, n);
        return;
    }
    binaryFloat(
        a, b, out, n, [](__m128 x, __m128 y) { return _mm_add_ps(x, y); },
        [](float x, float y) { return static_cast<float>(static_cast<double>(x) + y); });
}

void vecSub(const float* a, const float* b, float* out, int n) {
    if (!(isAligned16(a) && isAligned16(b) && isAligned16(out))) {
        portable::vecSub(a, b, out, n);
        return;
    }
    binaryFloat(
        a, b, out, n, [](__m128 x, __m128 y) { return _mm_sub_ps(x, y); },
        [](float x, float y) { return static_cast<float>(static_cast<double>(x) - y); });
}

void vecMul(const float* a, const float* b, float* out, int n) {
    if (!(isAligned16(a) && isAligned16(b) && isAligned16(out))) {
        portable::vecMul(a, b, out, n);
        return;
    }
    binaryFloat(
        a, b, out, n, [](__m128 x, __m128 y) { return _mm_mul_ps(x, y); },
        [](float x, float y) { return static_cast<float>(static_cast<double>(x) * y); });
}

void vecCopy(const float* src, float* dst, int n) { copyWords(src, dst, n); }

void vecCopyInt(const std::int32_t* src, std::int32_t* dst, int n) { copyWords(src, dst, n); }

void vecScale(float p, const float* src, float* dst, int n) {
    if (!(isAligned16(src) && isAligned16(dst))) {
        portable::vecScale(p, src, dst, n);
        return;
    }
    const __m128 vp = _mm_set1_ps(p);
    unaryFloat(
        src, dst, n, [vp](__m128 x) { return _mm_mul_ps(vp, x); },
        [p](float x) { return static_cast<float>(static_cast<double>(p) * x); });
}

void vecFill(std::uint32_t value, float* dst, int n) { fillWords(value, dst, n); }

double vecDot(const float* a, const float* b, int n) {
    if (!(isAligned16(a) && isAligned16(b))) return portable::vecDot(a, b, n);
    return reduceVector(
        a, b, n, [](__m128 x, __m128 y) { return _mm_mul_ps(x, y); },
        [](float x, float y) { return static_cast<double>(x) * y; });
}

double vecSquaredDistance(const float* a, const float* b, int n) {
    if (!(isAligned16(a) && isAligned16(b))) return portable::vecSquaredDistance(a, b, n);
    return reduceVector(
        a, b, n,
        [](__m128 x, __m128 y) {
            const __m128 d = _mm_sub_ps(x, y);
            return _mm_mul_ps(d, d);
        },
        [](float x, float y) {
            const double d = static_cast<double>(x) - y;
            return d * d;
        });
}

void vecMin(const float* a, const float* b, float* out, int n) {
    if (!(isAligned16(a) && isAligned16(b) && isAligned16(out))) {
        portable::vecMin(a, b, out, n);
        return;
    }
    // minps gives its second operand unless the first is smaller: b for equal operands and NaN.
    binaryFloat(
        a, b, out, n, [](__m128 x, __m128 y) { return _mm_min_ps(x, y); }, minScalar);
}

void vecMax(const float* a, const float* b, float* out, int n) {
    if (!(isAligned16(a) && isAligned16(b) && isAligned16(out))) {
        portable::vecMax(a, b, out, n);
        return;
    }
    binaryFloat(
        a, b, out, n, [](__m128 x, __m128 y) { return _mm_max_ps(x, y); }, maxScalar);
}

void vecAbs(const float* src, float* dst, int n) {
    if (!(isAligned16(src) && isAligned16(dst))) {
        portable::vecAbs(src, dst, n);
        return;
    }
    unaryFloat(
        src, dst, n, [](__m128 x) { return absPacked(x); }, [](float x) { return absScalar(x); });
}

void vecClip(float lo, float hi, const float* src, float* dst, int n) {
    if (!(isAligned16(src) && isAligned16(dst))) {
        portable::vecClip(lo, hi, src, dst, n);
        return;
    }
    const __m128 vlo = _mm_set1_ps(lo);
    const __m128 vhi = _mm_set1_ps(hi);
    int i = 0;
    const int m = n & ~3;
    for (; i < m; i += 4) {
        // (x if x > lo, else lo), then (y if y < hi, else hi): maxps and minps with x and y first.
        const __m128 y = _mm_max_ps(_mm_load_ps(src + i), vlo);
        _mm_store_ps(dst + i, _mm_min_ps(y, vhi));
    }
    if (i < n) portable::vecClip(lo, hi, src + i, dst + i, n - i);
}

void vecRoundSaturate16(const float* src, float* dst, int n) {
    if (!(isAligned16(src) && isAligned16(dst))) {
        portable::vecRoundSaturate16(src, dst, n);
        return;
    }
    roundSaturateBlocks(src, dst, n, roundSaturatePacked);
}

}  // namespace sse

namespace sse2 {

void vecRoundSaturate16(const float* src, float* dst, int n) {
    if (!(isAligned16(src) && isAligned16(dst))) {
        portable::vecRoundSaturate16(src, dst, n);
        return;
    }
    const MagnitudeConstants k;
    roundSaturateBlocks(src, dst, n, [&k](__m128 x) { return roundSaturateMagnitude(x, k); });
}

void vecFillInt(std::int32_t value, std::int32_t* dst, int n) { fillWords(static_cast<std::uint32_t>(value), dst, n); }

}  // namespace sse2

namespace x87 {

void vecToIntScaled(float c, float d, const float* src, std::int32_t* dst, int n) {
    if (n <= 0) return;
    const double cc = c;
    const double dd = d;
    int i = 0;
    if (n & 1) {
        dst[0] = truncatingConvert(cc + dd * src[0]);
        i = 1;
    }
    if (n & 2) {
        dst[i] = truncatingConvert(cc + dd * src[i]);
        dst[i + 1] = truncatingConvert(cc + dd * src[i + 1]);
        i += 2;
    }
    for (; i < n; i += 4) {
        const double v0 = cc + dd * src[i];
        const double v1 = cc + dd * src[i + 1];
        const double v2 = cc + dd * src[i + 2];
        const double v3 = cc + dd * src[i + 3];
        dst[i] = truncatingConvert(v0);
        dst[i + 1] = truncatingConvert(v1);
        dst[i + 2] = truncatingConvert(v2);
        dst[i + 3] = truncatingConvert(v3);
    }
}

}  // namespace x87
