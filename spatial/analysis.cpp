#include <algorithm>
#include <cmath>
#include <cstring>

#include <emmintrin.h>
#include <immintrin.h>
#include <xmmintrin.h>

#include "kernels/cpu_info.h"
#include "spatial/encoder_context.h"
#include "spatial/param_quantiser.h"

namespace {

constexpr float kPowerGuard = 1e-20f;
constexpr float kStatisticFloor = 1e-29f;
constexpr double kPi = 3.14159265358979323846;

bool makeWindow(SpatialAnalysis& a) {
    const int n = a.fftSize;
    a.window.assign(static_cast<size_t>(n), 0.0f);
    if (n < 2 * a.hop) {
        // Flat top with power-complementary sine slopes over the overlap of consecutive hops.
        const int overlap = a.windowLength - a.hop;
        if (overlap <= 0 || a.windowLength != n) return false;
        for (int k = 0; k < overlap; ++k) {
            a.window[static_cast<size_t>(k)] = static_cast<float>(std::sin(kPi * k / (2.0 * overlap)));
            a.window[static_cast<size_t>(a.hop + k)] =
                static_cast<float>(std::sin(kPi * (overlap + k) / (2.0 * overlap)));
        }
        for (int k = overlap; k < a.hop; ++k) a.window[static_cast<size_t>(k)] = 1.0f;
    } else {
        const double gain = std::sqrt(2.0 * a.hop / a.windowLength);
        for (int k = a.windowOffset; k < a.windowOffset + a.windowLength && k < n; ++k) {
            a.window[static_cast<size_t>(k)] =
                static_cast<float>(gain * std::sin(kPi * (k - a.windowOffset) / a.windowLength));
        }
    }
    return true;
}

bool makePartition(BandPartition& p, int sampleRate, int fftSize, float widthErb, float startHz, int minBins) {
    const int weightCount = buildBandPartition(sampleRate, fftSize, widthErb, 1, &p.bandCount, p.edges, p.records,
                                               nullptr, startHz, minBins);
    if (weightCount <= 0) return false;
    p.weights.assign(static_cast<size_t>(weightCount), 0.0f);
    return buildBandPartition(sampleRate, fftSize, widthErb, 1, &p.bandCount, p.edges, p.records, p.weights.data(),
                              startHz, minBins) == weightCount;
}

// binPowers for eight bins to an AVX register, while eight remain; returns the first bin left.
KV_TARGET_AVX int binPowersAvx(const float* re, const float* im, float* power, int n) {
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 r = _mm256_loadu_ps(re + k), i = _mm256_loadu_ps(im + k);
        _mm256_storeu_ps(power + k, _mm256_add_ps(_mm256_mul_ps(r, r), _mm256_mul_ps(i, i)));
    }
    _mm256_zeroupper();
    return k;
}

// Power re^2 + im^2 of each of the first n bins, four bins to an SSE register, or eight to an AVX one when wide
// (the same float operations).
void binPowers(const float* re, const float* im, float* power, int n, bool wide) {
    int k = wide ? binPowersAvx(re, im, power, n) : 0;
    for (; k + 4 <= n; k += 4) {
        const __m128 r = _mm_loadu_ps(re + k), i = _mm_loadu_ps(im + k);
        _mm_storeu_ps(power + k, _mm_add_ps(_mm_mul_ps(r, r), _mm_mul_ps(i, i)));
    }
    for (; k < n; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
}

// Mean power per band over rectangular bands, from the bins' powers added in order.
void bandPowers(const BandPartition& p, const float* binPower, float* power) {
    int start = 0;
    for (int b = 0; b < p.bandCount; ++b) {
        const int end = p.edges[b];
        float sum = 0.0f;
        for (int k = start; k < end; ++k) sum += binPower[k];
        power[b] = end > start ? sum / static_cast<float>(end - start) : 0.0f;
        start = end;
    }
}

// bandPowers for six channels at once: the six sums of a band are independent, so running them side by side
// hides the latency of each addition; every sum still adds its bins in order.
void bandPowersOfSixChannels(const BandPartition& p, const float* const* binPower, float* const* power) {
    int start = 0;
    for (int b = 0; b < p.bandCount; ++b) {
        const int end = p.edges[b];
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f, s4 = 0.0f, s5 = 0.0f;
        for (int k = start; k < end; ++k) {
            s0 += binPower[0][k];
            s1 += binPower[1][k];
            s2 += binPower[2][k];
            s3 += binPower[3][k];
            s4 += binPower[4][k];
            s5 += binPower[5][k];
        }
        const float sums[6] = {s0, s1, s2, s3, s4, s5};
        for (int c = 0; c < 6; ++c) power[c][b] = end > start ? sums[c] / static_cast<float>(end - start) : 0.0f;
        start = end;
    }
}

// The coherence statistics of four bins from k, on SSE registers: every operation is the correctly rounded
// IEEE one of the scalar formula in coherenceBins, so the values are the same.
struct BoxBins {
    const float *aRe, *aIm, *bRe, *bIm, *aPower, *bPower;
    float *saa, *sbb, *sre, *sim, *energy, *weighted;
    float alpha, keep;
};

inline void coherenceBinsSse(const BoxBins& p, int k) {
    const __m128 vKeep = _mm_set1_ps(p.keep), vAlpha = _mm_set1_ps(p.alpha);
    const __m128 vFloor = _mm_set1_ps(kStatisticFloor), vGuard = _mm_set1_ps(kPowerGuard);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 ar = _mm_loadu_ps(p.aRe + k), ai = _mm_loadu_ps(p.aIm + k);
    const __m128 br = _mm_loadu_ps(p.bRe + k), bi = _mm_loadu_ps(p.bIm + k);
    const __m128 pa = _mm_loadu_ps(p.aPower + k);
    const __m128 pb = _mm_loadu_ps(p.bPower + k);
    const __m128 cr = _mm_add_ps(_mm_mul_ps(ar, br), _mm_mul_ps(ai, bi));
    const __m128 ci = _mm_sub_ps(_mm_mul_ps(ai, br), _mm_mul_ps(ar, bi));
    __m128 vaa = _mm_add_ps(_mm_mul_ps(vKeep, _mm_loadu_ps(p.saa + k)), _mm_mul_ps(vAlpha, pa));
    __m128 vbb = _mm_add_ps(_mm_mul_ps(vKeep, _mm_loadu_ps(p.sbb + k)), _mm_mul_ps(vAlpha, pb));
    __m128 vre = _mm_add_ps(_mm_mul_ps(vKeep, _mm_loadu_ps(p.sre + k)), _mm_mul_ps(vAlpha, cr));
    __m128 vim = _mm_add_ps(_mm_mul_ps(vKeep, _mm_loadu_ps(p.sim + k)), _mm_mul_ps(vAlpha, ci));
    vaa = _mm_andnot_ps(_mm_cmplt_ps(vaa, vFloor), vaa);
    vbb = _mm_andnot_ps(_mm_cmplt_ps(vbb, vFloor), vbb);
    vre = _mm_andnot_ps(_mm_cmplt_ps(_mm_and_ps(vre, absMask), vFloor), vre);
    vim = _mm_andnot_ps(_mm_cmplt_ps(_mm_and_ps(vim, absMask), vFloor), vim);
    _mm_storeu_ps(p.saa + k, vaa);
    _mm_storeu_ps(p.sbb + k, vbb);
    _mm_storeu_ps(p.sre + k, vre);
    _mm_storeu_ps(p.sim + k, vim);
    const __m128 e = _mm_add_ps(pa, pb);
    const __m128 cross = _mm_add_ps(_mm_add_ps(_mm_mul_ps(vre, vre), _mm_mul_ps(vim, vim)), vGuard);
    const __m128 auto_ = _mm_add_ps(_mm_mul_ps(vaa, vbb), vGuard);
    _mm_storeu_ps(p.energy + k, e);
    _mm_storeu_ps(p.weighted + k, _mm_mul_ps(e, _mm_sqrt_ps(_mm_div_ps(cross, auto_))));
}

// The same for eight bins on AVX registers (the same operations lane by lane; the comparisons are the ordered
// ones cmpltps makes). Returns the first bin left.
KV_TARGET_AVX int coherenceBinsAvx(const BoxBins& p, int bins) {
    const __m256 vKeep = _mm256_set1_ps(p.keep), vAlpha = _mm256_set1_ps(p.alpha);
    const __m256 vFloor = _mm256_set1_ps(kStatisticFloor), vGuard = _mm256_set1_ps(kPowerGuard);
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    int k = 0;
    for (; k + 8 <= bins; k += 8) {
        const __m256 ar = _mm256_loadu_ps(p.aRe + k), ai = _mm256_loadu_ps(p.aIm + k);
        const __m256 br = _mm256_loadu_ps(p.bRe + k), bi = _mm256_loadu_ps(p.bIm + k);
        const __m256 pa = _mm256_loadu_ps(p.aPower + k);
        const __m256 pb = _mm256_loadu_ps(p.bPower + k);
        const __m256 cr = _mm256_add_ps(_mm256_mul_ps(ar, br), _mm256_mul_ps(ai, bi));
        const __m256 ci = _mm256_sub_ps(_mm256_mul_ps(ai, br), _mm256_mul_ps(ar, bi));
        __m256 vaa = _mm256_add_ps(_mm256_mul_ps(vKeep, _mm256_loadu_ps(p.saa + k)), _mm256_mul_ps(vAlpha, pa));
        __m256 vbb = _mm256_add_ps(_mm256_mul_ps(vKeep, _mm256_loadu_ps(p.sbb + k)), _mm256_mul_ps(vAlpha, pb));
        __m256 vre = _mm256_add_ps(_mm256_mul_ps(vKeep, _mm256_loadu_ps(p.sre + k)), _mm256_mul_ps(vAlpha, cr));
        __m256 vim = _mm256_add_ps(_mm256_mul_ps(vKeep, _mm256_loadu_ps(p.sim + k)), _mm256_mul_ps(vAlpha, ci));
        vaa = _mm256_andnot_ps(_mm256_cmp_ps(vaa, vFloor, _CMP_LT_OS), vaa);
        vbb = _mm256_andnot_ps(_mm256_cmp_ps(vbb, vFloor, _CMP_LT_OS), vbb);
        vre = _mm256_andnot_ps(_mm256_cmp_ps(_mm256_and_ps(vre, absMask), vFloor, _CMP_LT_OS), vre);
        vim = _mm256_andnot_ps(_mm256_cmp_ps(_mm256_and_ps(vim, absMask), vFloor, _CMP_LT_OS), vim);
        _mm256_storeu_ps(p.saa + k, vaa);
        _mm256_storeu_ps(p.sbb + k, vbb);
        _mm256_storeu_ps(p.sre + k, vre);
        _mm256_storeu_ps(p.sim + k, vim);
        const __m256 e = _mm256_add_ps(pa, pb);
        const __m256 cross = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(vre, vre), _mm256_mul_ps(vim, vim)), vGuard);
        const __m256 auto_ = _mm256_add_ps(_mm256_mul_ps(vaa, vbb), vGuard);
        _mm256_storeu_ps(p.energy + k, e);
        _mm256_storeu_ps(p.weighted + k, _mm256_mul_ps(e, _mm256_sqrt_ps(_mm256_div_ps(cross, auto_))));
    }
    _mm256_zeroupper();
    return k;
}

// Per-bin statistics of one channel box, smoothed over blocks, and each bin's terms of the box's coherence
// sums: its energy and its energy weighted by the bin's coherence.
void coherenceBins(SpatialAnalysis& a, int box, int bins) {
    const int chA = a.boxes[box][0], chB = a.boxes[box][1];
    const BoxBins p{a.re[static_cast<size_t>(chA)].data(),
                    a.im[static_cast<size_t>(chA)].data(),
                    a.re[static_cast<size_t>(chB)].data(),
                    a.im[static_cast<size_t>(chB)].data(),
                    a.power[static_cast<size_t>(chA)].data(),
                    a.power[static_cast<size_t>(chB)].data(),
                    a.saa[box].data(),
                    a.sbb[box].data(),
                    a.sre[box].data(),
                    a.sim[box].data(),
                    a.binEnergy[box].data(),
                    a.binWeighted[box].data(),
                    a.alpha,
                    1.0f - a.alpha};
    int k = a.wideBins ? coherenceBinsAvx(p, bins) : 0;
    for (; k + 4 <= bins; k += 4) coherenceBinsSse(p, k);
    for (; k < bins; ++k) {
        const float ar = p.aRe[k], ai = p.aIm[k];
        const float br = p.bRe[k], bi = p.bIm[k];
        const float pa = p.aPower[k];
        const float pb = p.bPower[k];
        // A * conj(B)
        const float cr = ar * br + ai * bi;
        const float ci = ai * br - ar * bi;
        float& saa = p.saa[k];
        float& sbb = p.sbb[k];
        float& sre = p.sre[k];
        float& sim = p.sim[k];
        saa = p.keep * saa + p.alpha * pa;
        sbb = p.keep * sbb + p.alpha * pb;
        sre = p.keep * sre + p.alpha * cr;
        sim = p.keep * sim + p.alpha * ci;
        if (saa < kStatisticFloor) saa = 0.0f;
        if (sbb < kStatisticFloor) sbb = 0.0f;
        if (std::fabs(sre) < kStatisticFloor) sre = 0.0f;
        if (std::fabs(sim) < kStatisticFloor) sim = 0.0f;
        const float e = pa + pb;
        p.energy[k] = e;
        p.weighted[k] = e * std::sqrt((sre * sre + sim * sim + kPowerGuard) / (saa * sbb + kPowerGuard));
    }
}

// Coherence of both channel boxes per parameter band from their bins' terms, the bins of a band added in
// order; the four sums of a band run side by side (independent, so the latency of one addition hides
// behind the others). The bias the smoothing leaves on uncorrelated signals is removed.
void boxCoherences(SpatialAnalysis& a, float* coherenceA, float* coherenceB) {
    const float* energyA = a.binEnergy[0].data();
    const float* weightedA = a.binWeighted[0].data();
    const float* energyB = a.binEnergy[1].data();
    const float* weightedB = a.binWeighted[1].data();
    const float alpha = a.alpha;
    int start = 0;
    for (int j = 0; j < a.paramBands.bandCount; ++j) {
        const int end = a.paramBands.edges[j];
        float numA = 0.0f, denA = 0.0f, numB = 0.0f, denB = 0.0f;
        for (int i = start; i < end; ++i) {
            numA += weightedA[i];
            denA += energyA[i];
            numB += weightedB[i];
            denB += energyB[i];
        }
        const float cA = ((numA + kPowerGuard) / (denA + kPowerGuard) - alpha) / (1.0f - alpha);
        const float cB = ((numB + kPowerGuard) / (denB + kPowerGuard) - alpha) / (1.0f - alpha);
        coherenceA[j] = cA < 0.0f ? 0.0f : cA;
        coherenceB[j] = cB < 0.0f ? 0.0f : cB;
        start = end;
    }
}

}  // namespace

int lfeParameterIndex(const SpatialAnalysis& a) {
    if (a.lfeChannel == a.referenceChannel || a.lfeChannel < 0 || a.lfeChannel >= a.inChannels) return -1;
    return a.lfeChannel > a.referenceChannel ? a.lfeChannel - 1 : a.lfeChannel;
}

bool setupAnalysis(SpatialAnalysis& a, int sampleRate, int inChannels, int outChannels, int hop, int fftSize,
                   int windowLength, int downmixMode, int paramFlags) {
    if (sampleRate <= 0 || inChannels < 1 || inChannels > kMaxSpatialChannels || outChannels < 0 ||
        outChannels > kMaxSpatialChannels || hop <= 0 || hop > fftSize) {
        return false;
    }
    a.sampleRate = sampleRate;
    a.hop = hop;
    a.fftSize = fftSize;
    a.windowLength = windowLength;
    a.windowType = 1;
    a.windowOffset = (fftSize - windowLength) / 2;
    a.bins = fftSize / 2 + 1;
    a.inChannels = inChannels;
    a.outChannels = outChannels;
    a.downmixMode = downmixMode;
    a.paramFlags = paramFlags;
    a.levelParams = std::min(inChannels - 1, kMaxParamsPerKind);
    a.referenceChannel = 0;
    a.lfeChannel = 3;
    a.levelRange = 24.0f;
    a.secondRange = static_cast<int>(sampleRate * 400 * 1e-6);
    a.levelSteps = 17;
    a.coherenceSteps = 8;
    a.bandWidthErb = 2.0f;
    a.alpha = static_cast<float>(hop / (0.05 * sampleRate));
    a.lowBandLimit = 0;  // cut-off of 0 Hz: every band is quantised and equalised

    if (!a.fft.init(fftSize) || !makeWindow(a)) return false;
    if (!makePartition(a.paramBands, sampleRate, fftSize, 2.0f, 200.0f, 1)) return false;
    if (!makePartition(a.mixBands, sampleRate, fftSize, 0.5f, 1.0f, 5)) return false;

    const size_t n = static_cast<size_t>(fftSize);
    const size_t bins = static_cast<size_t>(a.bins);
    const size_t channels = static_cast<size_t>(inChannels);
    a.input.assign(channels, std::vector<float>(n, 0.0f));
    a.re.assign(channels, std::vector<float>(bins, 0.0f));
    a.im.assign(channels, std::vector<float>(bins, 0.0f));
    a.paramPower.assign(channels, std::vector<float>(kMaxPartitionBands, 0.0f));
    a.mixPower.assign(channels, std::vector<float>(kMaxPartitionBands, 0.0f));
    for (int box = 0; box < 2; ++box) {
        a.saa[box].assign(bins, 0.0f);
        a.sbb[box].assign(bins, 0.0f);
        a.sre[box].assign(bins, 0.0f);
        a.sim[box].assign(bins, 0.0f);
    }
    a.power.assign(channels, std::vector<float>(bins, 0.0f));
    for (int box = 0; box < 2; ++box) {
        a.binEnergy[box].assign(bins, 0.0f);
        a.binWeighted[box].assign(bins, 0.0f);
    }
    a.wideBins = cpuHasAvx();
    a.overlap.assign(static_cast<size_t>(outChannels), std::vector<float>(n, 0.0f));
    a.downmixStale = false;
    a.frame.assign(n, 0.0f);
    a.mixRe.assign(bins, 0.0f);
    a.mixIm.assign(bins, 0.0f);
    a.mixBinPower.assign(bins, 0.0f);
    a.binGain.assign(bins, 0.0f);
    a.bandGain.assign(kMaxPartitionBands, 0.0f);

    // Before the first analysis the slots hold 0 dB, full coherence and active channels, which is
    // what the first block of a stream carries.
    std::memset(a.level, 0, sizeof(a.level));
    for (int s = 0; s < 2; ++s) {
        for (int j = 0; j < kMaxPartitionBands; ++j) {
            a.coherence[s][j] = 1.0f;
            a.boxCoherence[s][j] = 1.0f;
        }
    }
    for (int c = 0; c < kMaxSpatialChannels; ++c) {
        a.activity[c] = 1;
        a.previousActivity[c] = 1;
    }
    return true;
}

namespace {

// Which channels (L, R, C, LFE, Ls, Rs) make each downmix output channel, and with what gain.
constexpr int kMixChannels[2][4] = {{0, 2, 3, 4}, {1, 2, 3, 5}};
constexpr float kMixGains[4] = {0.63f, 0.44f, 0.44f, 0.63f};

// The values of the last block move to the slot the quantiser reads: parameters reach the bitstream one
// block after their analysis.
void moveParametersToQuantiserSlot(SpatialAnalysis& a) {
    std::memcpy(a.level[0], a.level[1], sizeof(a.level[0]));
    std::memcpy(a.coherence[0], a.coherence[1], sizeof(a.coherence[0]));
}

// Each channel's input window moves on by one hop of new samples; the channel counts as active when a
// sample in the window exceeds 16 in magnitude; the window is transformed.
void transformHop(SpatialAnalysis& a, const float* samples) {
    const int n = a.fftSize;
    const int hop = a.hop;
    const int channels = a.inChannels;
    float* tails[kMaxSpatialChannels] = {};
    for (int c = 0; c < channels; ++c) {
        std::vector<float>& buf = a.input[static_cast<size_t>(c)];
        std::memmove(buf.data(), buf.data() + hop, static_cast<size_t>(n - hop) * sizeof(float));
        tails[c] = buf.data() + (n - hop);
    }
    int k = 0;
    if (channels == 6) {
        // Four instants of six channels at a time: six loads, shuffled into one register per channel.
        for (; k + 4 <= hop; k += 4) {
            const float* s = samples + k * 6;
            const __m128 v0 = _mm_loadu_ps(s), v1 = _mm_loadu_ps(s + 4), v2 = _mm_loadu_ps(s + 8);
            const __m128 v3 = _mm_loadu_ps(s + 12), v4 = _mm_loadu_ps(s + 16), v5 = _mm_loadu_ps(s + 20);
            __m128 r0 = v0;                                               // instant 0, channels 0-3
            __m128 r1 = _mm_shuffle_ps(v1, v2, _MM_SHUFFLE(1, 0, 3, 2));  // instant 1, channels 0-3
            __m128 r2 = v3;                                               // instant 2, channels 0-3
            __m128 r3 = _mm_shuffle_ps(v4, v5, _MM_SHUFFLE(1, 0, 3, 2));  // instant 3, channels 0-3
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            const __m128 c4c5a = _mm_shuffle_ps(v1, v2, _MM_SHUFFLE(3, 2, 1, 0));  // instants 0, 1: channels 4, 5
            const __m128 c4c5b = _mm_shuffle_ps(v4, v5, _MM_SHUFFLE(3, 2, 1, 0));  // instants 2, 3: channels 4, 5
            _mm_storeu_ps(tails[0] + k, r0);
            _mm_storeu_ps(tails[1] + k, r1);
            _mm_storeu_ps(tails[2] + k, r2);
            _mm_storeu_ps(tails[3] + k, r3);
            _mm_storeu_ps(tails[4] + k, _mm_shuffle_ps(c4c5a, c4c5b, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_storeu_ps(tails[5] + k, _mm_shuffle_ps(c4c5a, c4c5b, _MM_SHUFFLE(3, 1, 3, 1)));
        }
    }
    for (; k < hop; ++k) {
        for (int c = 0; c < channels; ++c) tails[c][k] = samples[k * channels + c];
    }
    for (int c = 0; c < channels; ++c) {
        std::vector<float>& buf = a.input[static_cast<size_t>(c)];
        a.previousActivity[c] = a.activity[c];
        uint8_t active = 0;
        for (int m = 0; m < n; ++m) {
            if (std::fabs(buf[static_cast<size_t>(m)]) > 16.0f) {
                active = 1;
                break;
            }
        }
        a.activity[c] = active;

        a.fft.forward(buf.data(), a.re[static_cast<size_t>(c)].data(), a.im[static_cast<size_t>(c)].data(),
                      a.window.data());
    }
}

// The LFE keeps only the first parameter band.
void limitLfeToFirstBand(SpatialAnalysis& a) {
    const bool hasLfe = a.inChannels > 2 && a.lfeChannel >= 0 && a.lfeChannel < a.inChannels;
    if (!hasLfe) return;
    for (int k = a.paramBands.edges[0]; k < a.bins; ++k) {
        a.re[static_cast<size_t>(a.lfeChannel)][static_cast<size_t>(k)] = 0.0f;
        a.im[static_cast<size_t>(a.lfeChannel)][static_cast<size_t>(k)] = 0.0f;
    }
}

// Whether this hop makes the downmix. It is made only for a caller that takes it (making it costs two inverse
// transforms a hop). Hops without it leave the overlap-add buffers stale, so they are cleared when a caller
// starts taking it again: that downmix starts as at the beginning of a stream.
bool prepareDownmix(SpatialAnalysis& a, const float* downmixOut) {
    const bool makeDownmix = downmixOut != nullptr && a.downmixMode == 2 && a.inChannels >= 6 && a.outChannels >= 2;
    if (makeDownmix && a.downmixStale) {
        for (std::vector<float>& ola : a.overlap) std::fill(ola.begin(), ola.end(), 0.0f);
    }
    a.downmixStale = !makeDownmix;
    return makeDownmix;
}

// Bin powers of every channel and their means over the parameter bands (and the downmix bands when the
// downmix is made).
void measurePowers(SpatialAnalysis& a, bool makeDownmix) {
    const float* binPower[kMaxSpatialChannels] = {};
    float* paramPower[kMaxSpatialChannels] = {};
    float* mixPower[kMaxSpatialChannels] = {};
    for (int c = 0; c < a.inChannels; ++c) {
        float* power = a.power[static_cast<size_t>(c)].data();
        binPowers(a.re[static_cast<size_t>(c)].data(), a.im[static_cast<size_t>(c)].data(), power, a.bins, a.wideBins);
        binPower[c] = power;
        paramPower[c] = a.paramPower[static_cast<size_t>(c)].data();
        mixPower[c] = a.mixPower[static_cast<size_t>(c)].data();
    }
    if (a.inChannels == 6) {
        bandPowersOfSixChannels(a.paramBands, binPower, paramPower);
        if (makeDownmix) bandPowersOfSixChannels(a.mixBands, binPower, mixPower);
        return;
    }
    for (int c = 0; c < a.inChannels; ++c) {
        bandPowers(a.paramBands, binPower[c], paramPower[c]);
        if (makeDownmix) bandPowers(a.mixBands, binPower[c], mixPower[c]);
    }
}

// Level of every channel but the reference against the reference channel, per parameter band, in dB within
// the level range; band powers are floored 24 dB below the loudest channel of their band first. False for a
// six-channel layout whose LFE is not channel 3.
bool analyseLevels(SpatialAnalysis& a) {
    const int channels = a.inChannels;
    const int bands = a.paramBands.bandCount;
    if (channels == 6 && a.lfeChannel != 3) return false;
    bool weak[kMaxSpatialChannels] = {};
    const float floorFactor = static_cast<float>(std::pow(10.0, -24.0 * 0.1));
    for (int j = 0; j < bands; ++j) {
        float m = 0.0f;
        for (int c = 0; c < channels; ++c)
            m = std::max(m, a.paramPower[static_cast<size_t>(c)][static_cast<size_t>(j)]);
        const float powerFloor = std::max(m * floorFactor, kPowerGuard);
        const float weakLimit = m * 1e-4f;
        for (int c = 0; c < channels; ++c) {
            float& p = a.paramPower[static_cast<size_t>(c)][static_cast<size_t>(j)];
            if (c == a.lfeChannel && j > 0) {
                p = kPowerGuard;
                continue;
            }
            if (m != 0.0f && p < weakLimit) weak[c] = true;
            if (p < powerFloor) p = powerFloor;
        }
    }
    // A channel at least 40 dB below the loudest one in some band is active only when its samples exceed 16
    // (checked by transformHop); every other channel counts as active.
    for (int c = 0; c < channels; ++c) {
        if (!weak[c]) a.activity[c] = 1;
    }
    int param = 0;
    for (int c = 0; c < channels && param < kMaxParamsPerKind; ++c) {
        if (c == a.referenceChannel) continue;
        for (int j = 0; j < bands; ++j) {
            const float pc = std::max(a.paramPower[static_cast<size_t>(c)][static_cast<size_t>(j)], kPowerGuard);
            const float pr =
                std::max(a.paramPower[static_cast<size_t>(a.referenceChannel)][static_cast<size_t>(j)], kPowerGuard);
            float l = 10.0f * std::log10(pc / pr);
            l = std::min(std::max(l, -a.levelRange), a.levelRange);
            a.level[1][param][j] = l;
        }
        ++param;
    }
    return true;
}

// Coherence per parameter band: the two channel boxes' coherences weighted by the power of their sides.
void analyseCoherence(SpatialAnalysis& a) {
    const int bins = a.paramBands.bandCount > 0 ? a.paramBands.edges[a.paramBands.bandCount - 1] : 0;
    coherenceBins(a, 0, bins);
    coherenceBins(a, 1, bins);
    boxCoherences(a, a.boxCoherence[0], a.boxCoherence[1]);
    for (int j = 0; j < a.paramBands.bandCount; ++j) {
        const auto power = [&](int c) { return a.paramPower[static_cast<size_t>(c)][static_cast<size_t>(j)]; };
        const float left = power(0) + power(4);
        const float right = power(1) + power(5);
        a.coherence[1][j] = (right * a.boxCoherence[1][j] + left * a.boxCoherence[0][j]) / (left + right + kPowerGuard);
    }
}

// The spectrum of downmix channel o: its four input channels, each with its gain, summed bin by bin.
void mixSpectra(SpatialAnalysis& a, int o) {
    std::fill(a.mixRe.begin(), a.mixRe.end(), 0.0f);
    std::fill(a.mixIm.begin(), a.mixIm.end(), 0.0f);
    for (int t = 0; t < 4; ++t) {
        const int c = kMixChannels[o][t];
        const float g = kMixGains[t];
        for (int k = 0; k < a.bins; ++k) {
            a.mixRe[static_cast<size_t>(k)] += g * a.re[static_cast<size_t>(c)][static_cast<size_t>(k)];
            a.mixIm[static_cast<size_t>(k)] += g * a.im[static_cast<size_t>(c)][static_cast<size_t>(k)];
        }
    }
}

// Per-band energy correction of downmix channel o: the mix keeps the summed power of its inputs, with a gain
// of at most 3 dB; bands below the low-band limit keep gain 1. The band gains reach the bins through the
// downmix partition's weights.
void equaliseMix(SpatialAnalysis& a, int o) {
    const float maxGain = static_cast<float>(std::pow(10.0, 0.3));
    const BandPartition& mb = a.mixBands;
    float mixPower[kMaxPartitionBands];
    binPowers(a.mixRe.data(), a.mixIm.data(), a.mixBinPower.data(), a.bins, a.wideBins);
    bandPowers(mb, a.mixBinPower.data(), mixPower);
    const int lowLimitBin = a.lowBandLimit > 0 ? a.paramBands.edges[a.lowBandLimit - 1] : 0;
    for (int d = 0; d < mb.bandCount; ++d) {
        float target = 0.0f;
        for (int t = 0; t < 4; ++t) {
            target += kMixGains[t] * kMixGains[t] *
                      a.mixPower[static_cast<size_t>(kMixChannels[o][t])][static_cast<size_t>(d)];
        }
        float g = maxGain;
        if (mixPower[d] != 0.0f) g = std::min(std::sqrt(target / mixPower[d]), maxGain);
        if (mb.edges[d] <= lowLimitBin) g = 1.0f;
        a.bandGain[static_cast<size_t>(d)] = g;
    }
    std::fill(a.binGain.begin(), a.binGain.end(), 0.0f);
    for (int d = 0; d < mb.bandCount; ++d) {
        const BandRecord& r = mb.records[d];
        for (int k = 0; k < r.binCount; ++k) {
            a.binGain[static_cast<size_t>(r.firstBin + k)] +=
                mb.weights[static_cast<size_t>(r.weightOffset + k)] * a.bandGain[static_cast<size_t>(d)];
        }
    }
    for (int k = 0; k < a.bins; ++k) {
        a.mixRe[static_cast<size_t>(k)] *= a.binGain[static_cast<size_t>(k)];
        a.mixIm[static_cast<size_t>(k)] *= a.binGain[static_cast<size_t>(k)];
    }
}

// Overlap-add synthesis of downmix channel o into its interleaved slot of downmixOut: the downmix lags the
// input by fftSize - hop samples.
void synthesiseMix(SpatialAnalysis& a, int o, float* downmixOut) {
    const int n = a.fftSize;
    const int hop = a.hop;
    std::vector<float>& ola = a.overlap[static_cast<size_t>(o)];
    std::memmove(ola.data(), ola.data() + hop, static_cast<size_t>(n - hop) * sizeof(float));
    a.fft.inverse(a.mixRe.data(), a.mixIm.data(), a.frame.data());
    for (int k = 0; k < n - hop; ++k) {
        ola[static_cast<size_t>(k)] += a.frame[static_cast<size_t>(k)] * a.window[static_cast<size_t>(k)];
    }
    for (int k = n - hop; k < n; ++k) {
        ola[static_cast<size_t>(k)] = a.frame[static_cast<size_t>(k)] * a.window[static_cast<size_t>(k)];
    }
    for (int k = 0; k < hop; ++k) downmixOut[k * a.outChannels + o] = ola[static_cast<size_t>(k)];
}

}  // namespace

bool analyseBlock(SpatialAnalysis& a, const float* samples, float* downmixOut) {
    moveParametersToQuantiserSlot(a);
    transformHop(a, samples);
    limitLfeToFirstBand(a);
    const bool makeDownmix = prepareDownmix(a, downmixOut);
    measurePowers(a, makeDownmix);

    if ((a.paramFlags & kParamFlagLevels) && a.inChannels > 2 && !analyseLevels(a)) return false;
    if (a.paramFlags & kParamFlagSecondLevel) return false;
    if ((a.paramFlags & kParamFlagCoherence) && a.downmixMode == 2 && a.inChannels >= 6) analyseCoherence(a);

    if (makeDownmix) {
        for (int o = 0; o < 2; ++o) {
            mixSpectra(a, o);
            equaliseMix(a, o);
            synthesiseMix(a, o, downmixOut);
        }
    }
    return true;
}

bool quantiseBlock(SpatialEncoderContext& ctx, int block) {
    if (block < 0 || block >= kCoderBlocks) return false;
    SpatialAnalysis& a = ctx.analysis;
    QuantisedBlock& q = ctx.blocks[block];
    // The flags of the previous block, matching the one-block delay of the parameters.
    for (int c = 0; c < kMaxSpatialChannels; ++c) q.activity[c] = a.previousActivity[c];
    const int bands = std::min(a.paramBands.bandCount, kMaxSetValues);
    const int from = a.lowBandLimit;
    if (a.paramFlags & kParamFlagLevels) {
        const int lfe = lfeParameterIndex(a);
        const int coarseSteps = (a.levelSteps + 1) / 2;
        for (int i = 0; i < a.levelParams; ++i) {
            if (i == lfe) {
                if (a.lowBandLimit != 0) continue;
                quantiseLevels(a.level[0][i], a.levelRange, a.levelSteps, 0, 1, q.fine[i]);
                quantiseLevels(a.level[0][i], a.levelRange, coarseSteps, 0, 1, q.coarse[i]);
            } else {
                quantiseLevels(a.level[0][i], a.levelRange, a.levelSteps, from, bands, q.fine[i]);
                quantiseLevels(a.level[0][i], a.levelRange, coarseSteps, from, bands, q.coarse[i]);
            }
        }
    }
    if (a.paramFlags & kParamFlagSecondLevel) return false;
    if (a.paramFlags & kParamFlagCoherence) {
        for (int j = from; j < bands; ++j) {
            q.coherence[j] = static_cast<uint8_t>(quantiseCoherenceValue(a.coherence[0][j], 1.0f, a.coherenceSteps));
        }
    }
    return true;
}
