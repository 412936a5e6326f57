#include "decoder/synthesis_filterbank.h"

#include <cmath>
#include <cstring>

#include "decoder/mpeg_tables.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The standard's synthesis computes V[i] = sum_k cos((16 + i)(2k + 1) pi / 64) S[k] for i = 0..63. All 64
// values follow from the 32-point DCT-II A[m] = sum_k cos((2k + 1) m pi / 64) S[k] (A[32] = 0,
// A[64 - m] = -A[m], A[m + 64] = -A[m]), so the ring keeps only A per slot. The window tables below fold
// in which A entry, and which sign, each V value takes.
struct SynthesisTables {
    float dct[32][32];       // cos((2k + 1) m pi / 64), [m][k]
    int32_t evenIndex[32];   // V[j] = evenSign * A[evenIndex]
    int32_t oddIndex[32];    // V[32 + j] = oddSign * A[oddIndex]
    float evenWin[32][8];    // evenSign * D[j + 64q]
    float oddWin[32][8];     // oddSign * D[j + 64q + 32]
    SynthesisTables() {
        for (int m = 0; m < 32; ++m)
            for (int k = 0; k < 32; ++k) dct[m][k] = static_cast<float>(std::cos((2 * k + 1) * m * kPi / 64.0));
        for (int j = 0; j < 32; ++j) {
            float evenSign;
            if (j < 16) {
                evenIndex[j] = 16 + j;
                evenSign = 1.0f;
            } else if (j == 16) {
                evenIndex[j] = 0;
                evenSign = 0.0f;
            } else {
                evenIndex[j] = 48 - j;
                evenSign = -1.0f;
            }
            oddIndex[j] = j < 16 ? 16 - j : j - 16;
            for (int q = 0; q < 8; ++q) {
                evenWin[j][q] = evenSign * static_cast<float>(kSynthesisWindow[j + 64 * q] / 65536.0);
                oddWin[j][q] = -static_cast<float>(kSynthesisWindow[j + 64 * q + 32] / 65536.0);
            }
        }
    }
};

const SynthesisTables& Tables() {
    static const SynthesisTables t;
    return t;
}

}  // namespace

void SynthesisFilterbank::Init(const Layer3FrameInfo* info, int32_t downsampleShift, bool eightBit, bool mono) {
    info_ = info;
    downsampleShift_ = downsampleShift;
    eightBit_ = eightBit;
    mono_ = mono;
}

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

uint8_t SynthesisFilterbank::ToPcm8(float x) {
    return static_cast<uint8_t>((ToPcm16(x) >> 8) + 128);
}

void SynthesisFilterbank::Slot(int32_t channel, const float* subbands, float* dst) {
    const SynthesisTables& t = Tables();
    const int32_t shift = downsampleShift_;
    const int32_t n = 32 >> shift;
    const int32_t step = 1 << shift;
    float* ring = v[channel];
    float* a = ring + offset;
    // An N-point DCT of the N lowest subbands gives A at every 2^shift-th position, which is all that the
    // down-sampled windowing below reads.
    for (int32_t m = 0; m < n; ++m) {
        const float* c = t.dct[m * step];
        float s = 0.0f;
        for (int32_t k = 0; k < n; ++k) s += subbands[k] * c[k];
        a[m * step] = s;
    }
    for (int32_t jj = 0; jj < n; ++jj) {
        const int32_t j = jj * step;
        const int32_t ie = t.evenIndex[j];
        const int32_t io = t.oddIndex[j];
        float s = 0.0f;
        for (int32_t q = 0; q < 8; ++q) {
            const float* even = ring + ((offset + 64 * q) & 511);
            const float* odd = ring + ((offset + 64 * q + 32) & 511);
            s += t.evenWin[j][q] * even[ie];
            s += t.oddWin[j][q] * odd[io];
        }
        dst[jj] = s;
    }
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
