#include "decoder/synthesis_filterbank.h"

#include <emmintrin.h>
#include <immintrin.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>

#include "decoder/mpeg_tables.h"
#include "kernels/cpu_info.h"
#include "kernels/simd_lanes.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The standard's synthesis computes V[i] = sum_k cos((16 + i)(2k + 1) pi / 64) S[k] for i = 0..63. All 64
// values follow from the 32-point DCT-II A[m] = sum_k cos((2k + 1) m pi / 64) S[k], because A[32] = 0,
// A[64 - m] = -A[m] and A[m + 64] = -A[m]:
//   V[i] = A[16 + i] (i < 16), 0 (i = 16), -A[48 - i] (17..47), -A[i - 48] (48..63).
// Output sample j of a slot is sum over q = 0..7 of D[j + 64q] V_2q[j] + D[j + 64q + 32] V_2q+1[32 + j],
// where V_s is the slot s time slots old (ISO/IEC 11172-3 Annex A, synthesis subband filter).
struct SynthesisTables {
    alignas(16) float win[8][2][32];  // [q][0]: D[j + 64q], [q][1]: D[j + 64q + 32]
    float lee32[16];                  // 1 / (2 cos((2k + 1) pi / 64))
    float lee16[8];                   // 1 / (2 cos((2k + 1) pi / 32))
    float lee8[4];
    float lee4[2];
    float lee2[1];
    SynthesisTables() {
        for (int q = 0; q < 8; ++q)
            for (int j = 0; j < 32; ++j) {
                win[q][0][j] = static_cast<float>(kSynthesisWindow[j + 64 * q] / 65536.0);
                win[q][1][j] = static_cast<float>(kSynthesisWindow[j + 64 * q + 32] / 65536.0);
            }
        Fill(lee32, 32);
        Fill(lee16, 16);
        Fill(lee8, 8);
        Fill(lee4, 4);
        Fill(lee2, 2);
    }
    static void Fill(float* f, int n) {
        for (int k = 0; k < n / 2; ++k)
            f[k] = static_cast<float>(1.0 / (2.0 * std::cos((2 * k + 1) * kPi / (2.0 * n))));
    }
    const float* Lee(int n) const {
        switch (n) {
        case 32: return lee32;
        case 16: return lee16;
        case 8: return lee8;
        case 4: return lee4;
        default: return lee2;
        }
    }
};

const SynthesisTables& Tables() {
    static const SynthesisTables t;
    return t;
}

// DCT-II out[m] = sum_k in[k] cos((2k + 1) m pi / (2N)) by the even/odd split (Lee): the even outputs are
// the half-size DCT of in[k] + in[N-1-k], the odd ones sums of neighbours of the half-size DCT of
// (in[k] - in[N-1-k]) / (2 cos((2k + 1) pi / (2N))).
template <int N, typename T>
struct FastDct {
    __attribute__((always_inline)) static inline void Run(const T* in, T* out, const SynthesisTables& t) {
        constexpr int H = N / 2;
        const float* f = t.Lee(N);
        T g[H];
        T h[H];
        for (int k = 0; k < H; ++k) {
            g[k] = in[k] + in[N - 1 - k];
            h[k] = (in[k] - in[N - 1 - k]) * f[k];
        }
        T ge[H];
        T ho[H];
        FastDct<H, T>::Run(g, ge, t);
        FastDct<H, T>::Run(h, ho, t);
        for (int m = 0; m < H - 1; ++m) {
            out[2 * m] = ge[m];
            out[2 * m + 1] = ho[m] + ho[m + 1];
        }
        out[N - 2] = ge[H - 1];
        out[N - 1] = ho[H - 1];
    }
};

template <typename T>
struct FastDct<1, T> {
    __attribute__((always_inline)) static inline void Run(const T* in, T* out, const SynthesisTables&) {
        out[0] = in[0];
    }
};

// A slot's 64 V values from its 32-point DCT (see the table comment above).
inline void StoreV(const float* d, float* vs) {
    for (int32_t i = 0; i < 16; ++i) vs[i] = d[16 + i];
    vs[16] = 0.0f;
    for (int32_t i = 17; i < 48; ++i) vs[i] = -d[48 - i];
    for (int32_t i = 48; i < 64; ++i) vs[i] = -d[i - 48];
}

// StoreV on SSE registers for a slot's DCT in d[0..31] with d[32] = 0 (read, but only to be replaced by
// the exact zero at V[16]): the same copies and sign flips.
inline void StoreVPadded(const float* d, float* vs) {
    const __m128 sign = _mm_set1_ps(-0.0f);
    for (int32_t i = 0; i < 16; i += 4) {
        _mm_storeu_ps(vs + i, _mm_loadu_ps(d + 16 + i));
        _mm_storeu_ps(vs + 48 + i, _mm_xor_ps(_mm_loadu_ps(d + i), sign));
    }
    // V[16 + j] = -d[32 - j] for j = 0..31, four at a time from reversed loads.
    for (int32_t j = 0; j < 32; j += 4) {
        const __m128 r = _mm_loadu_ps(d + 29 - j);
        _mm_storeu_ps(vs + 16 + j, _mm_xor_ps(_mm_shuffle_ps(r, r, _MM_SHUFFLE(0, 1, 2, 3)), sign));
    }
    vs[16] = 0.0f;
}

// The full-rate windowing of the slot whose V values start at pos: 32 output samples (16-bit scale). Each
// sample is summed over q in the standard's order; the four-sample vectors only run four sums side by side.
inline void Window32(const float* ring, int32_t pos, const SynthesisTables& t, float* dst) {
    // pos is a multiple of 64, so neither 32-value run wraps around the ring.
    const float* even[8];
    const float* odd[8];
    for (int32_t q = 0; q < 8; ++q) {
        even[q] = ring + ((pos + 128 * q) & 1023);
        odd[q] = ring + ((pos + 128 * q + 96) & 1023);
    }
    for (int32_t b = 0; b < 32; b += 4) {
        __m128 acc = _mm_setzero_ps();
#pragma GCC unroll 8
        for (int32_t q = 0; q < 8; ++q) {
            const __m128 e = _mm_mul_ps(_mm_load_ps(t.win[q][0] + b), _mm_loadu_ps(even[q] + b));
            const __m128 o = _mm_mul_ps(_mm_load_ps(t.win[q][1] + b), _mm_loadu_ps(odd[q] + b));
            acc = _mm_add_ps(acc, _mm_add_ps(e, o));
        }
        _mm_storeu_ps(dst + b, acc);
    }
}

// Window32 eight samples at a time on AVX: every lane adds the same products in the same order, so the
// output bits are those of the four-sample form.
KV_TARGET_AVX void Window32Avx(const float* ring, int32_t pos, const SynthesisTables& t, float* dst) {
    const float* even[8];
    const float* odd[8];
    for (int32_t q = 0; q < 8; ++q) {
        even[q] = ring + ((pos + 128 * q) & 1023);
        odd[q] = ring + ((pos + 128 * q + 96) & 1023);
    }
    for (int32_t b = 0; b < 32; b += 8) {
        __m256 acc = _mm256_setzero_ps();
#pragma GCC unroll 8
        for (int32_t q = 0; q < 8; ++q) {
            const __m256 e = _mm256_mul_ps(_mm256_loadu_ps(t.win[q][0] + b), _mm256_loadu_ps(even[q] + b));
            const __m256 o = _mm256_mul_ps(_mm256_loadu_ps(t.win[q][1] + b), _mm256_loadu_ps(odd[q] + b));
            acc = _mm256_add_ps(acc, _mm256_add_ps(e, o));
        }
        _mm256_storeu_ps(dst + b, acc);
    }
}

// FastDct on eight lanes of AVX registers: the same additions, subtractions and multiplications in the same
// order as the scalar and four-lane forms, so every lane gets their bits.
template <int N>
struct FastDctAvx {
    KV_TARGET_AVX __attribute__((always_inline)) static inline void Run(const __m256* in, __m256* out,
                                                                        const SynthesisTables& t) {
        constexpr int H = N / 2;
        const float* f = t.Lee(N);
        __m256 g[H];
        __m256 h[H];
        for (int k = 0; k < H; ++k) {
            g[k] = _mm256_add_ps(in[k], in[N - 1 - k]);
            h[k] = _mm256_mul_ps(_mm256_sub_ps(in[k], in[N - 1 - k]), _mm256_set1_ps(f[k]));
        }
        __m256 ge[H];
        __m256 ho[H];
        FastDctAvx<H>::Run(g, ge, t);
        FastDctAvx<H>::Run(h, ho, t);
        for (int m = 0; m < H - 1; ++m) {
            out[2 * m] = ge[m];
            out[2 * m + 1] = _mm256_add_ps(ho[m], ho[m + 1]);
        }
        out[N - 2] = ge[H - 1];
        out[N - 1] = ho[H - 1];
    }
};

template <>
struct FastDctAvx<1> {
    KV_TARGET_AVX __attribute__((always_inline)) static inline void Run(const __m256* in, __m256* out,
                                                                        const SynthesisTables&) {
        out[0] = in[0];
    }
};

// The 32-point DCTs of eight consecutive slots of one channel on AVX (see Dct32FourSlots): lane l holds
// slot first + l; d receives them slot-major.
KV_TARGET_AVX void Dct32EightSlots(const float* spectrum, int32_t first, const SynthesisTables& t, float (*d)[36]) {
    __m256 in[32];
    for (int32_t k = 0; k < 32; ++k) in[k] = _mm256_loadu_ps(spectrum + 18 * k + first);
    __m256 out[32];
    FastDctAvx<32>::Run(in, out, t);
    // Eight 8 x 8 transposes: lane l of out[i + r] goes to d[l][i + r].
    for (int32_t i = 0; i < 32; i += 8) {
        const __m256 a0 = _mm256_unpacklo_ps(out[i], out[i + 1]);
        const __m256 a1 = _mm256_unpackhi_ps(out[i], out[i + 1]);
        const __m256 a2 = _mm256_unpacklo_ps(out[i + 2], out[i + 3]);
        const __m256 a3 = _mm256_unpackhi_ps(out[i + 2], out[i + 3]);
        const __m256 a4 = _mm256_unpacklo_ps(out[i + 4], out[i + 5]);
        const __m256 a5 = _mm256_unpackhi_ps(out[i + 4], out[i + 5]);
        const __m256 a6 = _mm256_unpacklo_ps(out[i + 6], out[i + 7]);
        const __m256 a7 = _mm256_unpackhi_ps(out[i + 6], out[i + 7]);
        const __m256 b0 = _mm256_shuffle_ps(a0, a2, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 b1 = _mm256_shuffle_ps(a0, a2, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 b2 = _mm256_shuffle_ps(a1, a3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 b3 = _mm256_shuffle_ps(a1, a3, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 b4 = _mm256_shuffle_ps(a4, a6, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 b5 = _mm256_shuffle_ps(a4, a6, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 b6 = _mm256_shuffle_ps(a5, a7, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 b7 = _mm256_shuffle_ps(a5, a7, _MM_SHUFFLE(3, 2, 3, 2));
        _mm256_storeu_ps(d[0] + i, _mm256_permute2f128_ps(b0, b4, 0x20));
        _mm256_storeu_ps(d[1] + i, _mm256_permute2f128_ps(b1, b5, 0x20));
        _mm256_storeu_ps(d[2] + i, _mm256_permute2f128_ps(b2, b6, 0x20));
        _mm256_storeu_ps(d[3] + i, _mm256_permute2f128_ps(b3, b7, 0x20));
        _mm256_storeu_ps(d[4] + i, _mm256_permute2f128_ps(b0, b4, 0x31));
        _mm256_storeu_ps(d[5] + i, _mm256_permute2f128_ps(b1, b5, 0x31));
        _mm256_storeu_ps(d[6] + i, _mm256_permute2f128_ps(b2, b6, 0x31));
        _mm256_storeu_ps(d[7] + i, _mm256_permute2f128_ps(b3, b7, 0x31));
    }
}

// The 32-point DCTs of four consecutive slots of one channel read straight from subband-major input
// (subband k of slot s at 18 k + s): lane l holds slot first + l. d receives them slot-major.
void Dct32FourSlots(const float* spectrum, int32_t first, const SynthesisTables& t, float (*d)[36]) {
    Float4 in[32];
    for (int32_t k = 0; k < 32; ++k) in[k].v = _mm_loadu_ps(spectrum + 18 * k + first);
    Float4 out[32];
    FastDct<32, Float4>::Run(in, out, t);
    storeLanesAsRows(out, 32, d);
}

}  // namespace

void SynthesisFilterbank::Init(const Layer3FrameInfo* info, int32_t downsampleShift, bool eightBit, bool mono) {
    info_ = info;
    downsampleShift_ = downsampleShift;
    eightBit_ = eightBit;
    mono_ = mono;
}

SynthesisFilterbank::SynthesisFilterbank() : wide_(cpuHasAvx()) { Reset(); }

void SynthesisFilterbank::AllowAvx(bool allow) { wide_ = allow && cpuHasAvx(); }

void SynthesisFilterbank::Reset() {
    std::memset(v, 0, sizeof(v));
    offset = 32;
}

int32_t SynthesisFilterbank::OutputChannels() const {
    if (mono_ || info_ == nullptr || info_->channels == 1) return 1;
    return 2;
}

int16_t SynthesisFilterbank::ToPcm16(float x) {
    if (x >= 32767.0f) return 32767;
    if (x <= -32768.0f) return -32768;
    if (!(x == x)) return 0;
    return static_cast<int16_t>(x);  // truncation toward zero
}

uint8_t SynthesisFilterbank::ToPcm8(float x) { return static_cast<uint8_t>((ToPcm16(x) >> 8) + 128); }

void SynthesisFilterbank::Slot(int32_t channel, const float* subbands, float* dst) {
    const SynthesisTables& t = Tables();
    const int32_t shift = downsampleShift_;
    const int32_t n = 32 >> shift;
    const int32_t step = 1 << shift;
    float* ring = v[channel];
    const int32_t pos = 2 * offset;  // this slot's 64 values
    // An N-point DCT of the N lowest subbands gives A at every 2^shift-th position, which is all that the
    // down-sampled windowing reads (it computes every 2^shift-th output sample).
    float d[32];
    float* vs = ring + pos;
    if (shift == 0) {
        FastDct<32, float>::Run(subbands, d, t);
        StoreV(d, vs);
        Window32(ring, pos, t, dst);
        return;
    }
    if (n == 16) {
        FastDct<16, float>::Run(subbands, d, t);
    } else {
        FastDct<8, float>::Run(subbands, d, t);
    }
    float a[33];
    for (int32_t m = 0; m < 33; ++m) a[m] = 0.0f;
    for (int32_t m = 0; m < n; ++m) a[m * step] = d[m];
    StoreV(a, vs);
    for (int32_t jj = 0; jj < n; ++jj) {
        const int32_t j = jj * step;
        float s = 0.0f;
        for (int32_t q = 0; q < 8; ++q) {
            s += t.win[q][0][j] * ring[(pos + 128 * q + j) & 1023];
            s += t.win[q][1][j] * ring[(pos + 128 * q + 96 + j) & 1023];
        }
        dst[jj] = s;
    }
}

template <typename Emit>
void SynthesisFilterbank::FullRateGranule(const float* spectrum, Emit emit) {
    const SynthesisTables& t = Tables();
    const int32_t channels = OutputChannels();
    alignas(16) float d[2][8][36];
    for (auto& channel : d)
        for (auto& slot : channel) slot[32] = 0.0f;
    alignas(16) float samples[2][32];
    // One slot's V values into the ring and its windowed samples out, from the DCT of lane `lane`.
    auto slot = [&](int32_t lane) {
        offset = (offset - 32) & 511;
        const int32_t pos = 2 * offset;
        for (int32_t ch = 0; ch < channels; ++ch) {
            StoreVPadded(d[ch][lane], v[ch] + pos);
            if (wide_) {
                Window32Avx(v[ch], pos, t, samples[ch]);
            } else {
                Window32(v[ch], pos, t, samples[ch]);
            }
        }
        emit(samples, channels);
    };
    int32_t first = 0;
    if (wide_) {
        // Slot groups 0-7 and 8-15 eight DCTs at a time, then 14-17 for its slots 16 and 17.
        for (; first < 16; first += 8) {
            for (int32_t ch = 0; ch < channels; ++ch) Dct32EightSlots(spectrum + 576 * ch, first, t, d[ch]);
            for (int32_t lane = 0; lane < 8; ++lane) slot(lane);
        }
        first = 14;
    }
    // Slot groups 0-3, 4-7, 8-11, 12-15 and 14-17, the last one emitting only its slots 16 and 17.
    for (; first <= 14; first = first == 12 ? 14 : first + 4) {
        for (int32_t ch = 0; ch < channels; ++ch) Dct32FourSlots(spectrum + 576 * ch, first, t, d[ch]);
        for (int32_t lane = first == 14 ? 2 : 0; lane < 4; ++lane) slot(lane);
    }
}

float* SynthesisFilterbank::SynthesizeFloatSubbands(const float* spectrum, float* out) {
    if (downsampleShift_ != 0) return SynthesizeFloat(TimeMajor(spectrum), out);
    const __m128 scale = _mm_set1_ps(1.0f / 32768.0f);
    FullRateGranule(spectrum, [&](const float(*samples)[32], int32_t channels) {
        if (channels == 1) {
            for (int32_t j = 0; j < 32; j += 4) _mm_storeu_ps(out + j, _mm_mul_ps(_mm_load_ps(samples[0] + j), scale));
        } else {
            for (int32_t j = 0; j < 32; j += 4) {
                const __m128 l = _mm_mul_ps(_mm_load_ps(samples[0] + j), scale);
                const __m128 r = _mm_mul_ps(_mm_load_ps(samples[1] + j), scale);
                _mm_storeu_ps(out + 2 * j, _mm_unpacklo_ps(l, r));
                _mm_storeu_ps(out + 2 * j + 4, _mm_unpackhi_ps(l, r));
            }
        }
        out += 32 * channels;
    });
    return out;
}

void* SynthesisFilterbank::SynthesizePcmSubbands(const float* spectrum, void* out) {
    if (downsampleShift_ != 0) return SynthesizePcm(TimeMajor(spectrum), out);
    if (eightBit_) {
        uint8_t* o = static_cast<uint8_t*>(out);
        FullRateGranule(spectrum, [&](const float(*samples)[32], int32_t channels) {
            for (int32_t ch = 0; ch < channels; ++ch)
                for (int32_t j = 0; j < 32; ++j) o[j * channels + ch] = ToPcm8(samples[ch][j]);
            o += 32 * channels;
        });
        return o;
    }
    int16_t* o = static_cast<int16_t*>(out);
    FullRateGranule(spectrum, [&](const float(*samples)[32], int32_t channels) {
        for (int32_t ch = 0; ch < channels; ++ch)
            for (int32_t j = 0; j < 32; ++j) o[j * channels + ch] = ToPcm16(samples[ch][j]);
        o += 32 * channels;
    });
    return o;
}

const float* SynthesisFilterbank::TimeMajor(const float* spectrum) {
    const int32_t channels = OutputChannels();
    for (int32_t ch = 0; ch < channels; ++ch) {
        const float* src = spectrum + 576 * ch;
        float* dst = timeMajor_ + 576 * ch;
        for (int32_t sb = 0; sb < 32; ++sb)
            for (int32_t slot = 0; slot < 18; ++slot) dst[slot * 32 + sb] = src[sb * 18 + slot];
    }
    return timeMajor_;
}

float* SynthesisFilterbank::SynthesizeFloat(const float* input, float* out) {
    const int32_t channels = OutputChannels();
    const int32_t n = 32 >> downsampleShift_;
    float samples[32];
    for (int32_t slot = 0; slot < 18; ++slot) {
        offset = (offset - 32) & 511;
        for (int32_t ch = 0; ch < channels; ++ch) {
            Slot(ch, input + ch * 576 + slot * 32, samples);
            for (int32_t j = 0; j < n; ++j) out[j * channels + ch] = ToFloat(samples[j]);
        }
        out += n * channels;
    }
    return out;
}

void* SynthesisFilterbank::SynthesizePcm(const float* input, void* out) {
    const int32_t channels = OutputChannels();
    const int32_t n = 32 >> downsampleShift_;
    float samples[32];
    if (eightBit_) {
        uint8_t* o = static_cast<uint8_t*>(out);
        for (int32_t slot = 0; slot < 18; ++slot) {
            offset = (offset - 32) & 511;
            for (int32_t ch = 0; ch < channels; ++ch) {
                Slot(ch, input + ch * 576 + slot * 32, samples);
                for (int32_t j = 0; j < n; ++j) o[j * channels + ch] = ToPcm8(samples[j]);
            }
            o += n * channels;
        }
        return o;
    }
    int16_t* o = static_cast<int16_t*>(out);
    for (int32_t slot = 0; slot < 18; ++slot) {
        offset = (offset - 32) & 511;
        for (int32_t ch = 0; ch < channels; ++ch) {
            Slot(ch, input + ch * 576 + slot * 32, samples);
            for (int32_t j = 0; j < n; ++j) o[j * channels + ch] = ToPcm16(samples[j]);
        }
        o += n * channels;
    }
    return o;
}
