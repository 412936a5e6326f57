// The planned real FFT four doubles wide (AVX), two complex values per register.
//
// Butterflies j and j + 1 of a pass (or, in the last pass, two neighbouring groups) share one
// register pair; lane for lane the operations are those of the two-double code (fft_planned_sse2.cpp),
// so the bits are the same. Used when the processor and the system support AVX and the size is at least
// 32.
#include "kernels/cpu_info.h"
#include "kernels/fft_internal.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace fft_detail;

namespace {

KV_TARGET_AVX inline __m256d loadPair(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }

KV_TARGET_AVX inline __m256d loadPair(const float* lo, const float* hi) {
    const __m128 v = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(lo));
    return _mm256_cvtps_pd(_mm_loadh_pi(v, reinterpret_cast<const __m64*>(hi)));
}

KV_TARGET_AVX inline void storePair(float* p, __m256d v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }

KV_TARGET_AVX inline void storePair(float* lo, float* hi, __m256d v) {
    const __m128 f = _mm256_cvtpd_ps(v);
    _mm_storel_pi(reinterpret_cast<__m64*>(lo), f);
    _mm_storeh_pi(reinterpret_cast<__m64*>(hi), f);
}

// rotate() on both complex values: w = (wr, wi, wr', wi'), w + 4 = (wi, wr, wi', wr').
KV_TARGET_AVX inline __m256d rotatePair(__m256d y, const double* w) {
    const __m256d a = _mm256_mul_pd(_mm256_unpacklo_pd(y, y), _mm256_loadu_pd(w));
    const __m256d b = _mm256_mul_pd(_mm256_unpackhi_pd(y, y), _mm256_loadu_pd(w + 4));
    return _mm256_blend_pd(_mm256_add_pd(a, b), _mm256_sub_pd(a, b), 0x5);
}

// A pair of radix-4 butterflies: inputs x0..x3 at lo/hi + r q (lo + r q holding both when
// kAdjacent), outputs likewise. kRotate: outputs 1..3 rotated by w; kKeepFirst: the first of the two
// is j = 0 and keeps its unrotated values.
template <bool kAdjacent, bool kRotate, bool kKeepFirst>
KV_TARGET_AVX inline void butterfly4Pair(const float* slo, const float* shi, float* dlo, float* dhi, ptrdiff_t q,
                                         __m256d sig, const double* w) {
    const __m256d x0 = kAdjacent ? loadPair(slo) : loadPair(slo, shi);
    const __m256d x1 = kAdjacent ? loadPair(slo + q) : loadPair(slo + q, shi + q);
    const __m256d x2 = kAdjacent ? loadPair(slo + 2 * q) : loadPair(slo + 2 * q, shi + 2 * q);
    const __m256d x3 = kAdjacent ? loadPair(slo + 3 * q) : loadPair(slo + 3 * q, shi + 3 * q);
    const __m256d sm = _mm256_add_pd(x0, x2);
    const __m256d mm = _mm256_sub_pd(x0, x2);
    const __m256d qm = _mm256_add_pd(x1, x3);
    const __m256d dm = _mm256_sub_pd(x1, x3);
    const __m256d jm = _mm256_mul_pd(_mm256_shuffle_pd(dm, dm, 0x5), sig);
    const __m256d y0 = _mm256_add_pd(sm, qm);
    __m256d y2 = _mm256_sub_pd(sm, qm);
    __m256d y1 = _mm256_add_pd(mm, jm);
    __m256d y3 = _mm256_sub_pd(mm, jm);
    if (kRotate) {
        const __m256d t1 = rotatePair(y1, w);
        const __m256d t2 = rotatePair(y2, w + 8);
        const __m256d t3 = rotatePair(y3, w + 16);
        y1 = kKeepFirst ? _mm256_blend_pd(t1, y1, 0x3) : t1;
        y2 = kKeepFirst ? _mm256_blend_pd(t2, y2, 0x3) : t2;
        y3 = kKeepFirst ? _mm256_blend_pd(t3, y3, 0x3) : t3;
    }
    if (kAdjacent) {
        storePair(dlo, y0);
        storePair(dlo + q, y1);
        storePair(dlo + 2 * q, y2);
        storePair(dlo + 3 * q, y3);
    } else {
        storePair(dlo, dhi, y0);
        storePair(dlo + q, dhi + q, y1);
        storePair(dlo + 2 * q, dhi + 2 * q, y2);
        storePair(dlo + 3 * q, dhi + 3 * q, y3);
    }
}

template <bool kAdjacent, bool kRotate, bool kKeepFirst>
KV_TARGET_AVX inline void butterfly2Pair(const float* slo, const float* shi, float* dlo, float* dhi, ptrdiff_t q,
                                         const double* w) {
    const __m256d x0 = kAdjacent ? loadPair(slo) : loadPair(slo, shi);
    const __m256d x1 = kAdjacent ? loadPair(slo + q) : loadPair(slo + q, shi + q);
    __m256d y0 = _mm256_add_pd(x0, x1);
    __m256d y1 = _mm256_sub_pd(x0, x1);
    if (kRotate) {
        const __m256d t0 = rotatePair(y0, w);
        const __m256d t1 = rotatePair(y1, w + 8);
        y0 = kKeepFirst ? _mm256_blend_pd(t0, y0, 0x3) : t0;
        y1 = kKeepFirst ? _mm256_blend_pd(t1, y1, 0x3) : t1;
    }
    if (kAdjacent) {
        storePair(dlo, y0);
        storePair(dlo + q, y1);
    } else {
        storePair(dlo, dhi, y0);
        storePair(dlo + q, dhi + q, y1);
    }
}

KV_TARGET_AVX void widePass(const RealFftPlan& plan, const PlannedPass& pass, const float* src, float* dst) {
    const int n = plan.n;
    const int p = pass.p;
    const int spanLen = pass.spanLen;
    const int sub = spanLen / p;
    const ptrdiff_t q = 2 * static_cast<ptrdiff_t>(sub);
    const __m256d sig = _mm256_set_pd(plan.sigma, -plan.sigma, plan.sigma, -plan.sigma);
    if (sub == 1) {
        // Only j = 0: groups b and b + p together, nothing rotated.
        for (int b = 0; b < n; b += 2 * p) {
            const float* s0 = src + 2 * static_cast<ptrdiff_t>(b);
            float* d0 = dst + 2 * static_cast<ptrdiff_t>(b);
            if (p == 4)
                butterfly4Pair<false, false, false>(s0, s0 + 2 * p, d0, d0 + 2 * p, q, sig, nullptr);
            else
                butterfly2Pair<false, false, false>(s0, s0 + 2 * p, d0, d0 + 2 * p, q, nullptr);
        }
        return;
    }
    const double* tw = plan.pairTwiddles.data() + pass.pairTwiddle;
    const ptrdiff_t perPair = p == 4 ? 24 : 16;
    for (int j = 0; j < sub; j += 2) {
        const double* w = tw + perPair * (j / 2);
        for (int b = j; b < n; b += spanLen) {
            const float* s = src + 2 * static_cast<ptrdiff_t>(b);
            float* d = dst + 2 * static_cast<ptrdiff_t>(b);
            if (p == 4) {
                if (j == 0)
                    butterfly4Pair<true, true, true>(s, nullptr, d, nullptr, q, sig, w);
                else
                    butterfly4Pair<true, true, false>(s, nullptr, d, nullptr, q, sig, w);
            } else {
                if (j == 0)
                    butterfly2Pair<true, true, true>(s, nullptr, d, nullptr, q, w);
                else
                    butterfly2Pair<true, true, false>(s, nullptr, d, nullptr, q, w);
            }
        }
    }
}

KV_TARGET_AVX void wideComplex(const RealFftPlan& plan, const float* src, float* data) {
    for (const PlannedPass& pass : plan.passes) {
        widePass(plan, pass, src, data);
        src = data;
    }
    // The compiler leaves the upper register halves dirty before this tail call; two-double code
    // run afterwards would pay for the mixed state on every instruction.
    _mm256_zeroupper();
    swapSquareFactors(plan, data);
}

// Bins k, k + 1 against m, m - 1; the pair holding bin N/4 twice stores its m half last, as the
// one-bin loop does.
KV_TARGET_AVX void wideForwardUntangle(const RealFftPlan& plan, float* data) {
    const int half = plan.n;
    const int quarter = half / 2;
    const double a = data[0];
    const double b = data[1];
    data[0] = static_cast<float>(a + b);
    data[1] = static_cast<float>(a - b);
    const __m256d halfv = _mm256_set1_pd(0.5);
    const __m256d negIm = _mm256_set_pd(-0.0, 0.0, -0.0, 0.0);
    const double* trig = plan.pairTrig.data();
    for (int k = 1; k < quarter; k += 2) {
        const int m = half - k;
        const double* t = trig + 16 * static_cast<ptrdiff_t>(k / 2);
        const __m256d zk = loadPair(data + 2 * k);
        const __m256d zm = loadPair(data + 2 * m, data + 2 * (m - 1));
        const __m256d sum = _mm256_add_pd(zk, zm);
        const __m256d diff = _mm256_sub_pd(zk, zm);
        const __m256d dv = _mm256_blend_pd(sum, diff, 0x5);
        const __m256d ue = _mm256_blend_pd(diff, sum, 0x5);
        const __m256d pa = _mm256_mul_pd(dv, _mm256_loadu_pd(t));
        const __m256d pb = _mm256_mul_pd(_mm256_shuffle_pd(dv, dv, 0x5), _mm256_loadu_pd(t + 4));
        const __m256d ww = _mm256_blend_pd(_mm256_add_pd(pa, pb), _mm256_sub_pd(pa, pb), 0x5);
        storePair(data + 2 * k, _mm256_mul_pd(_mm256_sub_pd(ue, ww), halfv));
        storePair(data + 2 * m, data + 2 * (m - 1), _mm256_mul_pd(_mm256_xor_pd(_mm256_add_pd(ue, ww), negIm), halfv));
    }
}

KV_TARGET_AVX void wideInverseUntangle(const RealFftPlan& plan, const float* src, float* data) {
    const int half = plan.n;
    const int quarter = half / 2;
    const double h = static_cast<float>(1.0 / (2 * half));
    const double a = src[0];
    const double b = src[1];
    data[0] = static_cast<float>((a + b) * h);
    data[1] = static_cast<float>((a - b) * h);
    const __m256d hh = _mm256_set1_pd(h);
    const __m256d hn = _mm256_set_pd(-h, h, -h, h);
    const double* trig = plan.pairTrig.data();
    for (int k = 1; k < quarter; k += 2) {
        const int m = half - k;
        const double* t = trig + 16 * static_cast<ptrdiff_t>(k / 2) + 8;
        const __m256d zk = loadPair(src + 2 * k);
        const __m256d zm = loadPair(src + 2 * m, src + 2 * (m - 1));
        const __m256d sum = _mm256_add_pd(zk, zm);
        const __m256d diff = _mm256_sub_pd(zk, zm);
        const __m256d ue = _mm256_blend_pd(diff, sum, 0x5);
        const __m256d pa = _mm256_mul_pd(_mm256_unpackhi_pd(sum, sum), _mm256_loadu_pd(t));
        const __m256d pb = _mm256_mul_pd(_mm256_unpacklo_pd(diff, diff), _mm256_loadu_pd(t + 4));
        const __m256d ab = _mm256_blend_pd(_mm256_sub_pd(pa, pb), _mm256_add_pd(pa, pb), 0x5);
        storePair(data + 2 * k, _mm256_mul_pd(hh, _mm256_sub_pd(ue, ab)));
        storePair(data + 2 * m, data + 2 * (m - 1), _mm256_mul_pd(hn, _mm256_add_pd(ue, ab)));
    }
}

}  // namespace

namespace fft_detail {

bool avxPlanUsable(const RealFftPlan& plan) { return plan.n >= 16 && cpuHasAvx(); }

// Tables of the wide code, regrouped from the two-double ones: per pair of j (or k) the two
// entries side by side.
void buildAvxTables(RealFftPlan& plan) {
    const double identity[4] = {1.0, 0.0, 0.0, 1.0};  // j = 0: computed, then replaced by the blend
    for (PlannedPass& pass : plan.passes) {
        pass.pairTwiddle = plan.pairTwiddles.size();
        const int sub = pass.spanLen / pass.p;
        if (sub < 2) continue;
        const int outputs = pass.p == 4 ? 3 : 2;
        const int perJ = 4 * outputs;
        for (int j = 0; j < sub; j += 2) {
            for (int r = 0; r < outputs; ++r) {
                const double* e0 = j == 0 ? identity : plan.twiddles.data() + pass.twiddle + perJ * (j - 1) + 4 * r;
                const double* e1 = plan.twiddles.data() + pass.twiddle + perJ * j + 4 * r;
                const double entry[8] = {e0[0], e0[1], e1[0], e1[1], e0[2], e0[3], e1[2], e1[3]};
                plan.pairTwiddles.insert(plan.pairTwiddles.end(), entry, entry + 8);
            }
        }
    }
    const int quarter = plan.n / 2;
    for (int k = 1; k + 1 <= quarter; k += 2) {
        const double* e0 = plan.trig.data() + 8 * (k - 1);
        const double* e1 = e0 + 8;
        const double entry[16] = {e0[0], e0[1], e1[0], e1[1], e0[2], e0[3], e1[2], e1[3],
                                  e0[4], e0[5], e1[4], e1[5], e0[6], e0[7], e1[6], e1[7]};
        plan.pairTrig.insert(plan.pairTrig.end(), entry, entry + 16);
    }
}

void plannedRealFftAvx(const RealFftPlan& plan, int dir, const float* in, float* out) {
    if (dir < 0) {
        wideComplex(plan, in, out);
        wideForwardUntangle(plan, out);
    } else {
        wideInverseUntangle(plan, in, out);
        wideComplex(plan, out, out);
    }
}

}  // namespace fft_detail
