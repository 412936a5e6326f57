#include "decoder/hybrid_filterbank.h"

#include <emmintrin.h>
#include <immintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "kernels/cpu_info.h"
#include "kernels/simd_lanes.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct ImdctTables {
    float evenCos[9][12];   // cos(pi r (2m + 1) / 18), [r][m], padded to whole vectors
    float oddCos[9][12];    // cos(pi (2r + 1)(2m + 1) / 36), [r][m]
    float postScale[18];    // 1 / (2 cos(pi (2m + 1) / 72))
    float window[4][36];    // block types 0, 1, 2 (unused), 3
    float shortCos[12][6];  // cos(pi/24 (2i + 7)(2k + 1))
    float shortWindow[12];
    ImdctTables() {
        for (int r = 0; r < 9; ++r) {
            for (int m = 0; m < 12; ++m) {
                evenCos[r][m] = m < 9 ? static_cast<float>(std::cos(kPi * r * (2 * m + 1) / 18.0)) : 0.0f;
                oddCos[r][m] = m < 9 ? static_cast<float>(std::cos(kPi * (2 * r + 1) * (2 * m + 1) / 36.0)) : 0.0f;
            }
        }
        for (int m = 0; m < 18; ++m)
            postScale[m] = static_cast<float>(1.0 / (2.0 * std::cos(kPi * (2 * m + 1) / 72.0)));
        for (int i = 0; i < 36; ++i) {
            const double sine = std::sin(kPi / 36.0 * (i + 0.5));
            window[0][i] = static_cast<float>(sine);
            double w1;
            if (i < 18)
                w1 = sine;
            else if (i < 24)
                w1 = 1.0;
            else if (i < 30)
                w1 = std::sin(kPi / 12.0 * (i - 17.5));
            else
                w1 = 0.0;
            window[1][i] = static_cast<float>(w1);
            window[3][35 - i] = static_cast<float>(w1);
            window[2][i] = 0.0f;
        }
        for (int i = 0; i < 12; ++i) {
            shortWindow[i] = static_cast<float>(std::sin(kPi / 12.0 * (i + 0.5)));
            for (int k = 0; k < 6; ++k)
                shortCos[i][k] = static_cast<float>(std::cos(kPi / 24.0 * (2 * i + 7) * (2 * k + 1)));
        }
    }
};

const ImdctTables& Tables() {
    static const ImdctTables t;
    return t;
}

// 36-point IMDCT of 18 values, windowed: z[i] = w[i] * sum X[k] cos(pi/72 (2i + 19)(2k + 1)). Computed as an
// 18-point DCT-IV d[m] = sum X[k] cos(pi/18 (m + 0.5)(k + 0.5)) folded into the 36 outputs. The DCT-IV is
// 2 cos(pi (2m + 1)/72) d[m] = sum u[j] cos(pi j (2m + 1)/36) with u[j] = X[j] + X[j - 1], a DCT-III whose
// even inputs form a 9-point DCT-III (symmetric in m <-> 17 - m) and whose odd inputs a 9-point DCT-IV
// (antisymmetric), so only 2 x 9 x 9 products are needed.
template <typename T>
void ImdctLong(const T* x, const float* window, T* z, const ImdctTables& t) {
    // The scalar form also runs the three padding columns, which keeps its loops whole vectors.
    constexpr int kColumns = std::is_same<T, float>::value ? 12 : 9;
    T ue[9];
    T uo[9];
    ue[0] = x[0];
    for (int r = 1; r < 9; ++r) ue[r] = x[2 * r] + x[2 * r - 1];
    for (int r = 0; r < 9; ++r) uo[r] = x[2 * r + 1] + x[2 * r];
    T e[12];
    T o[12];
    // Each column's sum runs over r = 0..8 in order; taking one column at a time keeps it in a register.
    for (int m = 0; m < kColumns; ++m) {
        T se = ue[0] * t.evenCos[0][m];
        T so = uo[0] * t.oddCos[0][m];
#pragma GCC unroll 8
        for (int r = 1; r < 9; ++r) {
            se += ue[r] * t.evenCos[r][m];
            so += uo[r] * t.oddCos[r][m];
        }
        e[m] = se;
        o[m] = so;
    }
    T d[18];
    for (int m = 0; m < 9; ++m) {
        d[m] = (e[m] + o[m]) * t.postScale[m];
        d[17 - m] = (e[m] - o[m]) * t.postScale[17 - m];
    }
    for (int i = 0; i < 9; ++i) z[i] = d[i + 9] * window[i];
    for (int i = 9; i < 27; ++i) z[i] = -d[26 - i] * window[i];
    for (int i = 27; i < 36; ++i) z[i] = -d[i - 27] * window[i];
}

inline float Zero(float) { return 0.0f; }
inline Float4 Zero(Float4) { return {_mm_setzero_ps()}; }

// The three 12-point IMDCTs of a short block, windowed and overlapped within the 36 outputs.
template <typename T>
void ImdctShort(const T* x, T* z, const ImdctTables& t) {
    const T zero = Zero(T{});
    for (int i = 0; i < 36; ++i) z[i] = zero;
    for (int w = 0; w < 3; ++w) {
        for (int i = 0; i < 12; ++i) {
            T s = zero;
            for (int k = 0; k < 6; ++k) s += x[3 * k + w] * t.shortCos[i][k];
            z[6 + 6 * w + i] += s * t.shortWindow[i];
        }
    }
}

// Four neighbouring subbands (18 values each, from x) through the same transform, one per lane; z receives
// the four 36-value results one after another.
template <typename Transform>
void FourSubbands(const float* x, float (*z)[36], Transform transform) {
    Float4 in[18];
    for (int k = 0; k < 16; k += 4) {
        __m128 r0 = _mm_loadu_ps(x + k);
        __m128 r1 = _mm_loadu_ps(x + 18 + k);
        __m128 r2 = _mm_loadu_ps(x + 36 + k);
        __m128 r3 = _mm_loadu_ps(x + 54 + k);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        in[k].v = r0;
        in[k + 1].v = r1;
        in[k + 2].v = r2;
        in[k + 3].v = r3;
    }
    for (int k = 16; k < 18; ++k) in[k].v = _mm_set_ps(x[54 + k], x[36 + k], x[18 + k], x[k]);
    Float4 out[36];
    transform(in, out);
    storeLanesAsRows(out, 36, z);
}

// ImdctLong and ImdctShort on eight lanes of AVX registers, one subband per lane: the same operations in the
// same order as the templates above (a negation is the sign-bit flip), so every lane gets their bits.
KV_TARGET_AVX inline __m256 Splat8(float f) { return _mm256_set1_ps(f); }

KV_TARGET_AVX inline void ImdctLongAvx(const __m256* x, const float* window, __m256* z, const ImdctTables& t) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 ue[9];
    __m256 uo[9];
    ue[0] = x[0];
    for (int r = 1; r < 9; ++r) ue[r] = _mm256_add_ps(x[2 * r], x[2 * r - 1]);
    for (int r = 0; r < 9; ++r) uo[r] = _mm256_add_ps(x[2 * r + 1], x[2 * r]);
    __m256 e[9];
    __m256 o[9];
    for (int m = 0; m < 9; ++m) {
        __m256 se = _mm256_mul_ps(ue[0], Splat8(t.evenCos[0][m]));
        __m256 so = _mm256_mul_ps(uo[0], Splat8(t.oddCos[0][m]));
#pragma GCC unroll 8
        for (int r = 1; r < 9; ++r) {
            se = _mm256_add_ps(se, _mm256_mul_ps(ue[r], Splat8(t.evenCos[r][m])));
            so = _mm256_add_ps(so, _mm256_mul_ps(uo[r], Splat8(t.oddCos[r][m])));
        }
        e[m] = se;
        o[m] = so;
    }
    __m256 d[18];
    for (int m = 0; m < 9; ++m) {
        d[m] = _mm256_mul_ps(_mm256_add_ps(e[m], o[m]), Splat8(t.postScale[m]));
        d[17 - m] = _mm256_mul_ps(_mm256_sub_ps(e[m], o[m]), Splat8(t.postScale[17 - m]));
    }
    for (int i = 0; i < 9; ++i) z[i] = _mm256_mul_ps(d[i + 9], Splat8(window[i]));
    for (int i = 9; i < 27; ++i) z[i] = _mm256_mul_ps(_mm256_xor_ps(d[26 - i], sign), Splat8(window[i]));
    for (int i = 27; i < 36; ++i) z[i] = _mm256_mul_ps(_mm256_xor_ps(d[i - 27], sign), Splat8(window[i]));
}

KV_TARGET_AVX inline void ImdctShortAvx(const __m256* x, __m256* z, const ImdctTables& t) {
    const __m256 zero = _mm256_setzero_ps();
    for (int i = 0; i < 36; ++i) z[i] = zero;
    for (int w = 0; w < 3; ++w) {
        for (int i = 0; i < 12; ++i) {
            __m256 s = zero;
            for (int k = 0; k < 6; ++k) s = _mm256_add_ps(s, _mm256_mul_ps(x[3 * k + w], Splat8(t.shortCos[i][k])));
            z[6 + 6 * w + i] = _mm256_add_ps(z[6 + 6 * w + i], _mm256_mul_ps(s, Splat8(t.shortWindow[i])));
        }
    }
}

// FourSubbands for eight neighbouring subbands on AVX: lanes 0-3 are the subbands FourSubbands(x) would
// take, lanes 4-7 those of FourSubbands(x + 72).
KV_TARGET_AVX void EightSubbands(const float* x, int type, float (*z)[36], const ImdctTables& t) {
    __m256 in[18];
    for (int k = 0; k < 16; k += 4) {
        __m128 r0 = _mm_loadu_ps(x + k);
        __m128 r1 = _mm_loadu_ps(x + 18 + k);
        __m128 r2 = _mm_loadu_ps(x + 36 + k);
        __m128 r3 = _mm_loadu_ps(x + 54 + k);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        __m128 h0 = _mm_loadu_ps(x + 72 + k);
        __m128 h1 = _mm_loadu_ps(x + 90 + k);
        __m128 h2 = _mm_loadu_ps(x + 108 + k);
        __m128 h3 = _mm_loadu_ps(x + 126 + k);
        _MM_TRANSPOSE4_PS(h0, h1, h2, h3);
        in[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(r0), h0, 1);
        in[k + 1] = _mm256_insertf128_ps(_mm256_castps128_ps256(r1), h1, 1);
        in[k + 2] = _mm256_insertf128_ps(_mm256_castps128_ps256(r2), h2, 1);
        in[k + 3] = _mm256_insertf128_ps(_mm256_castps128_ps256(r3), h3, 1);
    }
    for (int k = 16; k < 18; ++k)
        in[k] = _mm256_set_ps(x[126 + k], x[108 + k], x[90 + k], x[72 + k], x[54 + k], x[36 + k], x[18 + k], x[k]);
    __m256 out[36];
    if (type == 2) {
        ImdctShortAvx(in, out, t);
    } else {
        ImdctLongAvx(in, t.window[type], out, t);
    }
    for (int i = 0; i < 36; i += 4) {
        __m128 r0 = _mm256_castps256_ps128(out[i]);
        __m128 r1 = _mm256_castps256_ps128(out[i + 1]);
        __m128 r2 = _mm256_castps256_ps128(out[i + 2]);
        __m128 r3 = _mm256_castps256_ps128(out[i + 3]);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(z[0] + i, r0);
        _mm_storeu_ps(z[1] + i, r1);
        _mm_storeu_ps(z[2] + i, r2);
        _mm_storeu_ps(z[3] + i, r3);
        __m128 h0 = _mm256_extractf128_ps(out[i], 1);
        __m128 h1 = _mm256_extractf128_ps(out[i + 1], 1);
        __m128 h2 = _mm256_extractf128_ps(out[i + 2], 1);
        __m128 h3 = _mm256_extractf128_ps(out[i + 3], 1);
        _MM_TRANSPOSE4_PS(h0, h1, h2, h3);
        _mm_storeu_ps(z[4] + i, h0);
        _mm_storeu_ps(z[5] + i, h1);
        _mm_storeu_ps(z[6] + i, h2);
        _mm_storeu_ps(z[7] + i, h3);
    }
}

}  // namespace

HybridFilterbank::HybridFilterbank() : wide_(cpuHasAvx()) { Reset(); }

void HybridFilterbank::AllowAvx(bool allow) { wide_ = allow && cpuHasAvx(); }

void HybridFilterbank::Reset() { std::memset(overlap, 0, sizeof(overlap)); }

void HybridFilterbank::Process(int32_t channel, const Layer3GranuleInfo& gi, float* spectrum) {
    const ImdctTables& t = Tables();
    float(*ov)[18] = overlap[channel & 1];
    const int32_t handled = 32 >> downsampleShift_;
    const int32_t transformed = std::min(handled, std::max(gi.hybridSubbands, 0) + 1);
    const bool eightK = info_ != nullptr && info_->bandTableSet == 2 && info_->sampleRate == 8000;
    const int32_t longSubbands = (gi.window_switching_flag && gi.mixed_block_flag) ? (eightK ? 4 : 2) : 0;
    const int32_t granuleType = gi.window_switching_flag ? (gi.block_type & 3) : 0;
    auto typeOf = [&](int32_t sb) { return sb < longSubbands ? 0 : granuleType; };
    // Overlap-add with the previous granule's second half, then frequency inversion of odd subbands.
    // The inversion flips the sign bit of the odd samples (exact, like the negation it stands for).
    auto finish = [&](int32_t sb, const float* z) {
        float* x = spectrum + 18 * sb;
        float* o = ov[sb];
        const __m128 flip = (sb & 1) ? _mm_set_ps(-0.0f, 0.0f, -0.0f, 0.0f) : _mm_setzero_ps();
        for (int32_t i = 0; i < 16; i += 4) {
            const __m128 sum = _mm_add_ps(_mm_loadu_ps(z + i), _mm_loadu_ps(o + i));
            _mm_storeu_ps(o + i, _mm_loadu_ps(z + 18 + i));
            _mm_storeu_ps(x + i, _mm_xor_ps(sum, flip));
        }
        x[16] = z[16] + o[16];
        x[17] = z[17] + o[17];
        o[16] = z[34];
        o[17] = z[35];
        if (sb & 1) x[17] = -x[17];
    };
    float z[8][36];
    int32_t sb = 0;
    while (sb < handled) {
        float* x = spectrum + 18 * sb;
        if (wide_ && sb + 8 <= transformed && typeOf(sb) == typeOf(sb + 7)) {
            EightSubbands(x, typeOf(sb), z, t);
            for (int32_t l = 0; l < 8; ++l) finish(sb + l, z[l]);
            sb += 8;
            continue;
        }
        if (sb + 4 <= transformed && typeOf(sb) == typeOf(sb + 3)) {
            const int32_t type = typeOf(sb);
            if (type == 2) {
                FourSubbands(x, z, [&](const Float4* in, Float4* out) { ImdctShort(in, out, t); });
            } else {
                FourSubbands(x, z, [&](const Float4* in, Float4* out) { ImdctLong(in, t.window[type], out, t); });
            }
            for (int32_t l = 0; l < 4; ++l) finish(sb + l, z[l]);
            sb += 4;
            continue;
        }
        if (sb < transformed) {
            const int32_t type = typeOf(sb);
            if (type == 2) {
                ImdctShort(x, z[0], t);
            } else {
                ImdctLong(x, t.window[type], z[0], t);
            }
            finish(sb, z[0]);
        } else {
            for (int32_t i = 0; i < 18; ++i) {
                x[i] = ov[sb][i];
                ov[sb][i] = 0.0f;
            }
            if (sb & 1) {
                for (int32_t i = 1; i < 18; i += 2) x[i] = -x[i];
            }
        }
        ++sb;
    }
}
