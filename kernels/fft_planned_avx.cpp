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
#include <utility>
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

// ---- Split layout ----
//
// Four butterflies side by side: their reals in one register, their imaginaries in another. The operations
// per lane, and the order of every operation's operands, are those of the two-double code above, so each
// float stored carries the same bits; only where the floats sit between the passes differs.

KV_TARGET_AVX inline __m256d load4(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }

KV_TARGET_AVX inline void store4(float* p, __m256d v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }

// Four (re, im) pairs at p as four reals and four imaginaries.
KV_TARGET_AVX inline void loadInterleaved4(const float* p, __m256d& re, __m256d& im) {
    const __m128 a = _mm_loadu_ps(p);
    const __m128 b = _mm_loadu_ps(p + 4);
    re = _mm256_cvtps_pd(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    im = _mm256_cvtps_pd(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

KV_TARGET_AVX inline void storeInterleaved4(float* p, __m256d re, __m256d im) {
    const __m128 r = _mm256_cvtpd_ps(re);
    const __m128 i = _mm256_cvtpd_ps(im);
    _mm_storeu_ps(p, _mm_unpacklo_ps(r, i));
    _mm_storeu_ps(p + 4, _mm_unpackhi_ps(r, i));
}

// Four floats in reverse order: lane i of the result is p[3 - i].
KV_TARGET_AVX inline __m128 loadReversed4(const float* p) {
    const __m128 v = _mm_loadu_ps(p);
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}

KV_TARGET_AVX inline void storeReversed4(float* p, __m256d v) {
    const __m128 f = _mm256_cvtpd_ps(v);
    _mm_storeu_ps(p, _mm_shuffle_ps(f, f, _MM_SHUFFLE(0, 1, 2, 3)));
}

// rotate(): (yr wr - yi wi, yr wi + yi wr) with w = four wr, then four wi.
KV_TARGET_AVX inline void rotate4(__m256d& re, __m256d& im, const double* w) {
    const __m256d wr = _mm256_loadu_pd(w);
    const __m256d wi = _mm256_loadu_pd(w + 4);
    const __m256d r = _mm256_sub_pd(_mm256_mul_pd(re, wr), _mm256_mul_pd(im, wi));
    const __m256d i = _mm256_add_pd(_mm256_mul_pd(re, wi), _mm256_mul_pd(im, wr));
    re = r;
    im = i;
}

// Four complex values per register pair: reals r, imaginaries i, of the butterfly's inputs or outputs
// 0..3.
struct Split4 {
    __m256d r0, i0, r1, i1, r2, i2, r3, i3;
};

// The radix-4 butterfly of plannedPass4 on four lanes, in place.
KV_TARGET_AVX inline void butterfly4Split(Split4& x, __m256d negSigma, __m256d sigma) {
    const __m256d smr = _mm256_add_pd(x.r0, x.r2);
    const __m256d smi = _mm256_add_pd(x.i0, x.i2);
    const __m256d mmr = _mm256_sub_pd(x.r0, x.r2);
    const __m256d mmi = _mm256_sub_pd(x.i0, x.i2);
    const __m256d qmr = _mm256_add_pd(x.r1, x.r3);
    const __m256d qmi = _mm256_add_pd(x.i1, x.i3);
    const __m256d dmr = _mm256_sub_pd(x.r1, x.r3);
    const __m256d dmi = _mm256_sub_pd(x.i1, x.i3);
    // (-sigma (x1i - x3i), sigma (x1r - x3r))
    const __m256d jmr = _mm256_mul_pd(dmi, negSigma);
    const __m256d jmi = _mm256_mul_pd(dmr, sigma);
    x.r0 = _mm256_add_pd(smr, qmr);
    x.i0 = _mm256_add_pd(smi, qmi);
    x.r2 = _mm256_sub_pd(smr, qmr);
    x.i2 = _mm256_sub_pd(smi, qmi);
    x.r1 = _mm256_add_pd(mmr, jmr);
    x.i1 = _mm256_add_pd(mmi, jmi);
    x.r3 = _mm256_sub_pd(mmr, jmr);
    x.i3 = _mm256_sub_pd(mmi, jmi);
}

// Rotates (re, im) by w; where kKeepFirst, lane 0 (j = 0) keeps its unrotated value.
template <bool kKeepFirst>
KV_TARGET_AVX inline void rotateOutput(__m256d& re, __m256d& im, const double* w) {
    __m256d r = re;
    __m256d i = im;
    rotate4(r, i, w);
    if (kKeepFirst) {
        r = _mm256_blend_pd(r, re, 0x1);
        i = _mm256_blend_pd(i, im, 0x1);
    }
    re = r;
    im = i;
}

// The four inputs of the butterflies at b, b + 1, b + 2, b + 3 with stride q: interleaved (re, im)
// pairs, or the split work arrays.
template <bool kInterleaved>
KV_TARGET_AVX inline Split4 loadButterflies(const float* src, const float* wr, const float* wi, ptrdiff_t b,
                                            ptrdiff_t q) {
    Split4 x;
    if (kInterleaved) {
        loadInterleaved4(src + 2 * b, x.r0, x.i0);
        loadInterleaved4(src + 2 * (b + q), x.r1, x.i1);
        loadInterleaved4(src + 2 * (b + 2 * q), x.r2, x.i2);
        loadInterleaved4(src + 2 * (b + 3 * q), x.r3, x.i3);
    } else {
        x.r0 = load4(wr + b);
        x.i0 = load4(wi + b);
        x.r1 = load4(wr + b + q);
        x.i1 = load4(wi + b + q);
        x.r2 = load4(wr + b + 2 * q);
        x.i2 = load4(wi + b + 2 * q);
        x.r3 = load4(wr + b + 3 * q);
        x.i3 = load4(wi + b + 3 * q);
    }
    return x;
}

template <bool kInterleaved, bool kFirstGroup>
KV_TARGET_AVX inline void splitGroup(const float* src, float* wr, float* wi, ptrdiff_t b, ptrdiff_t q, __m256d negSigma,
                                     __m256d sigma, const double* w) {
    Split4 x = loadButterflies<kInterleaved>(src, wr, wi, b, q);
    butterfly4Split(x, negSigma, sigma);
    rotateOutput<kFirstGroup>(x.r1, x.i1, w);
    rotateOutput<kFirstGroup>(x.r2, x.i2, w + 8);
    rotateOutput<kFirstGroup>(x.r3, x.i3, w + 16);
    store4(wr + b, x.r0);
    store4(wi + b, x.i0);
    store4(wr + b + q, x.r1);
    store4(wi + b + q, x.i1);
    store4(wr + b + 2 * q, x.r2);
    store4(wi + b + 2 * q, x.i2);
    store4(wr + b + 3 * q, x.r3);
    store4(wi + b + 3 * q, x.i3);
}

// One radix-4 pass but the last, four neighbouring j at a time, on split work arrays (wr, wi); the first
// pass of the forward transform reads the caller's interleaved input instead. In the group j = 0 .. 3
// the lane of j = 0 keeps its unrotated outputs.
template <bool kInterleavedSource>
KV_TARGET_AVX void splitPass4(const RealFftPlan& plan, const PlannedPass& pass, const float* src, float* wr,
                              float* wi) {
    const int n = plan.n;
    const int spanLen = pass.spanLen;
    const ptrdiff_t sub = spanLen / 4;
    const __m256d sigma = _mm256_set1_pd(plan.sigma);
    const __m256d negSigma = _mm256_set1_pd(-plan.sigma);
    const double* tw = plan.splitTwiddles.data() + pass.splitTwiddle;
    for (int b = 0; b < n; b += spanLen) splitGroup<kInterleavedSource, true>(src, wr, wi, b, sub, negSigma, sigma, tw);
    for (int j = 4; j < sub; j += 4) {
        const double* w = tw + 24 * static_cast<ptrdiff_t>(j / 4);
        for (int b = j; b < n; b += spanLen)
            splitGroup<kInterleavedSource, false>(src, wr, wi, b, sub, negSigma, sigma, w);
    }
}

// The last pass (single butterflies of four neighbouring elements, nothing rotated) on the split work
// arrays, with the digit-reversal permutation folded in: group g takes the butterflies at 4 (g + t n / 16),
// t = 0..3, one per lane, whose output r lands at r n / 4 + base + t. store(position, re, im) writes four
// consecutive outputs.
template <class Store>
KV_TARGET_AVX inline void splitLastPass(const RealFftPlan& plan, const float* wr, const float* wi, Store store) {
    const int n = plan.n;
    const ptrdiff_t quarter = n / 4;  // also the step from one lane's butterfly to the next
    const __m256d sigma = _mm256_set1_pd(plan.sigma);
    const __m256d negSigma = _mm256_set1_pd(-plan.sigma);
    const uint32_t* bases = plan.splitBases.data();
    const int groups = static_cast<int>(plan.splitBases.size());
    for (int g = 0; g < groups; ++g) {
        const float* pr = wr + 4 * static_cast<ptrdiff_t>(g);
        const float* pi = wi + 4 * static_cast<ptrdiff_t>(g);
        __m128 r0 = _mm_loadu_ps(pr);
        __m128 r1 = _mm_loadu_ps(pr + quarter);
        __m128 r2 = _mm_loadu_ps(pr + 2 * quarter);
        __m128 r3 = _mm_loadu_ps(pr + 3 * quarter);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        __m128 i0 = _mm_loadu_ps(pi);
        __m128 i1 = _mm_loadu_ps(pi + quarter);
        __m128 i2 = _mm_loadu_ps(pi + 2 * quarter);
        __m128 i3 = _mm_loadu_ps(pi + 3 * quarter);
        _MM_TRANSPOSE4_PS(i0, i1, i2, i3);
        Split4 x;
        x.r0 = _mm256_cvtps_pd(r0);
        x.r1 = _mm256_cvtps_pd(r1);
        x.r2 = _mm256_cvtps_pd(r2);
        x.r3 = _mm256_cvtps_pd(r3);
        x.i0 = _mm256_cvtps_pd(i0);
        x.i1 = _mm256_cvtps_pd(i1);
        x.i2 = _mm256_cvtps_pd(i2);
        x.i3 = _mm256_cvtps_pd(i3);
        butterfly4Split(x, negSigma, sigma);
        const ptrdiff_t base = bases[g];
        store(base, x.r0, x.i0);
        store(quarter + base, x.r1, x.i1);
        store(2 * quarter + base, x.r2, x.i2);
        store(3 * quarter + base, x.r3, x.i3);
    }
}

// The four bins k .. k + 3 of a split spectrum and their mirrors m + 3 .. m, as the untangling steps of both
// directions combine them: u = Zk + Zm and d = Zk - Zm on the real parts, v and e the same on the imaginary
// parts, with the group's sines s and cosines c.
struct UntanglePair {
    __m256d u, v, d, e, s, c;
};

KV_TARGET_AVX inline UntanglePair loadUntanglePair(const float* re, const float* im, int k, int m, const double* t) {
    const __m256d zkr = load4(re + k);
    const __m256d zki = load4(im + k);
    const __m256d zmr = _mm256_cvtps_pd(loadReversed4(re + m));
    const __m256d zmi = _mm256_cvtps_pd(loadReversed4(im + m));
    return {_mm256_add_pd(zkr, zmr), _mm256_add_pd(zki, zmi), _mm256_sub_pd(zkr, zmr),
            _mm256_sub_pd(zki, zmi), _mm256_loadu_pd(t),      _mm256_loadu_pd(t + 4)};
}

// wideForwardUntangle on the split spectrum Z (re, im): bins k .. k + 3 against m = N/2 - k .. m - 3.
// Bin N/4 sits in the last group as both k and m; its m value is stored last, as the one-bin loop does.
KV_TARGET_AVX void splitForwardUntangle(const RealFftPlan& plan, float* re, float* im) {
    const int half = plan.n;
    const int quarter = half / 2;
    const double a = re[0];
    const double b = im[0];
    re[0] = static_cast<float>(a + b);
    re[half] = static_cast<float>(a - b);
    im[0] = 0.0f;
    im[half] = 0.0f;
    const __m256d halfv = _mm256_set1_pd(0.5);
    const __m256d negZero = _mm256_set1_pd(-0.0);
    const double* trig = plan.splitTrig.data();
    for (int k = 1; k <= quarter; k += 4) {
        const int m = half - k - 3;  // the group's m run upwards from here
        const UntanglePair p = loadUntanglePair(re, im, k, m, trig + 8 * static_cast<ptrdiff_t>(k / 4));
        const __m256d u = p.u, v = p.v, d = p.d, e = p.e, s = p.s, c = p.c;
        // (w, w2) = (d S - v C, v S + d C)
        const __m256d w = _mm256_sub_pd(_mm256_mul_pd(d, s), _mm256_mul_pd(v, c));
        const __m256d w2 = _mm256_add_pd(_mm256_mul_pd(v, s), _mm256_mul_pd(d, c));
        store4(re + k, _mm256_mul_pd(_mm256_sub_pd(u, w), halfv));
        store4(im + k, _mm256_mul_pd(_mm256_sub_pd(e, w2), halfv));
        storeReversed4(re + m, _mm256_mul_pd(_mm256_add_pd(u, w), halfv));
        storeReversed4(im + m, _mm256_mul_pd(_mm256_xor_pd(_mm256_add_pd(e, w2), negZero), halfv));
    }
}

// wideInverseUntangle from the split spectrum (re, im; re[N/2] is the Nyquist value) to the split work
// arrays (wr, wi).
KV_TARGET_AVX void splitInverseUntangle(const RealFftPlan& plan, const float* re, const float* im, float* wr,
                                        float* wi) {
    const int half = plan.n;
    const int quarter = half / 2;
    const double h = static_cast<float>(1.0 / (2 * half));
    const double a = re[0];
    const double b = re[half];
    wr[0] = static_cast<float>((a + b) * h);
    wi[0] = static_cast<float>((a - b) * h);
    const __m256d hh = _mm256_set1_pd(h);
    const __m256d hn = _mm256_set1_pd(-h);
    const double* trig = plan.splitTrig.data();
    for (int k = 1; k <= quarter; k += 4) {
        const int m = half - k - 3;
        const UntanglePair p = loadUntanglePair(re, im, k, m, trig + 8 * static_cast<ptrdiff_t>(k / 4));
        const __m256d u = p.u, v = p.v, d = p.d, e = p.e, s = p.s, c = p.c;
        // (A, B) = (v C + d S, v S - d C)
        const __m256d ar = _mm256_add_pd(_mm256_mul_pd(v, c), _mm256_mul_pd(d, s));
        const __m256d bi = _mm256_sub_pd(_mm256_mul_pd(v, s), _mm256_mul_pd(d, c));
        store4(wr + k, _mm256_mul_pd(hh, _mm256_sub_pd(u, ar)));
        store4(wi + k, _mm256_mul_pd(hh, _mm256_sub_pd(e, bi)));
        storeReversed4(wr + m, _mm256_mul_pd(hh, _mm256_add_pd(u, ar)));
        storeReversed4(wi + m, _mm256_mul_pd(hn, _mm256_add_pd(e, bi)));
    }
}

KV_TARGET_AVX void splitForward(const RealFftPlan& plan, const float* in, float* re, float* im, float* work) {
    float* wr = work;
    float* wi = work + plan.n;
    const size_t last = plan.passes.size() - 1;
    splitPass4<true>(plan, plan.passes[0], in, wr, wi);
    for (size_t i = 1; i < last; ++i) splitPass4<false>(plan, plan.passes[i], nullptr, wr, wi);
    splitLastPass(plan, wr, wi, [re, im](ptrdiff_t at, __m256d r, __m256d i) KV_TARGET_AVX {
        store4(re + at, r);
        store4(im + at, i);
    });
    splitForwardUntangle(plan, re, im);
    _mm256_zeroupper();
}

KV_TARGET_AVX void splitInverse(const RealFftPlan& plan, const float* re, const float* im, float* out, float* work) {
    float* wr = work;
    float* wi = work + plan.n;
    const size_t last = plan.passes.size() - 1;
    splitInverseUntangle(plan, re, im, wr, wi);
    for (size_t i = 0; i < last; ++i) splitPass4<false>(plan, plan.passes[i], nullptr, wr, wi);
    splitLastPass(plan, wr, wi,
                  [out](ptrdiff_t at, __m256d r, __m256d i) KV_TARGET_AVX { storeInterleaved4(out + 2 * at, r, i); });
    _mm256_zeroupper();
}

// The split-layout tables of a plan whose size is a power of four from 16 on and whose permutation is the
// base-4 digit reversal (checked against the recorded swaps); nothing otherwise.
void buildSplitTables(RealFftPlan& plan) {
    const int n = plan.n;
    if (n < 16 || (n & (n - 1)) != 0 || plan.passes.empty()) return;
    for (const PlannedPass& pass : plan.passes)
        if (pass.p != 4) return;
    // perm[pos]: the element that the recorded swaps bring to pos.
    std::vector<uint32_t> perm(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) perm[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
    for (size_t i = 0; i < plan.swaps.size(); i += 2) std::swap(perm[plan.swaps[i]], perm[plan.swaps[i + 1]]);
    std::vector<uint32_t> where(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) where[perm[static_cast<size_t>(i)]] = static_cast<uint32_t>(i);
    const int groups = n / 16;
    const int quarter = n / 4;
    std::vector<uint32_t> bases;
    for (int g = 0; g < groups; ++g) {
        const uint32_t base = where[static_cast<size_t>(4 * g)];
        if (base % 4 != 0) return;
        for (int t = 0; t < 4; ++t)
            for (int r = 0; r < 4; ++r)
                if (perm[static_cast<size_t>(r * quarter) + base + t] !=
                    static_cast<uint32_t>(4 * (g + t * groups) + r))
                    return;
        bases.push_back(base);
    }
    std::vector<double> twiddles;
    for (size_t i = 0; i + 1 < plan.passes.size(); ++i) {
        PlannedPass& pass = plan.passes[i];
        pass.splitTwiddle = twiddles.size();
        const int sub = pass.spanLen / 4;
        for (int j = 0; j < sub; j += 4) {
            for (int r = 0; r < 3; ++r) {
                double wr[4];
                double wi[4];
                for (int lane = 0; lane < 4; ++lane) {
                    const int jj = j + lane;
                    // j = 0 is computed with (1, 0), then replaced by the blend.
                    const double* e = jj == 0 ? nullptr : plan.twiddles.data() + pass.twiddle + 12 * (jj - 1) + 4 * r;
                    wr[lane] = e ? e[0] : 1.0;
                    wi[lane] = e ? e[1] : 0.0;
                }
                twiddles.insert(twiddles.end(), wr, wr + 4);
                twiddles.insert(twiddles.end(), wi, wi + 4);
            }
        }
    }
    std::vector<double> trig;
    for (int k = 1; k <= n / 2; k += 4) {
        double s[4];
        double c[4];
        for (int lane = 0; lane < 4; ++lane) {
            const double* e = plan.trig.data() + 8 * (k + lane - 1);
            s[lane] = e[0];
            c[lane] = e[2];
        }
        trig.insert(trig.end(), s, s + 4);
        trig.insert(trig.end(), c, c + 4);
    }
    plan.splitTwiddles = std::move(twiddles);
    plan.splitTrig = std::move(trig);
    plan.splitBases = std::move(bases);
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
    buildSplitTables(plan);
}

bool splitLayoutUsable(const RealFftPlan& plan) { return plan.wide && !plan.splitBases.empty(); }

void splitRealFftForwardAvx(const RealFftPlan& plan, const float* in, float* re, float* im, float* work) {
    splitForward(plan, in, re, im, work);
}

void splitRealFftInverseAvx(const RealFftPlan& plan, const float* re, const float* im, float* out, float* work) {
    splitInverse(plan, re, im, out, work);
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
