// The planned real FFT on two doubles per SSE2 register: one complex value as (re, im) in double.
// Only exact lane-wise IEEE operations are used, and the complex products take the subtraction from
// one lane and the addition from the other, so every output float carries the same bits as realFft's.
// The first step reads the caller's input, which stands in for realFftApply's copy into the output.
#include "kernels/fft_internal.h"

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using namespace fft_detail;

namespace {

inline __m128d loadComplex(const float* p) {
    return _mm_cvtps_pd(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p)));
}

inline void storeComplex(float* p, __m128d v) { _mm_storel_pi(reinterpret_cast<__m64*>(p), _mm_cvtpd_ps(v)); }

// (yr wr - yi wi, yr wi + yi wr) from w = (wr, wi) and ws = (wi, wr).
inline __m128d rotate(__m128d y, const double* w) {
    const __m128d a = _mm_mul_pd(_mm_unpacklo_pd(y, y), _mm_loadu_pd(w));
    const __m128d b = _mm_mul_pd(_mm_unpackhi_pd(y, y), _mm_loadu_pd(w + 2));
    return _mm_move_sd(_mm_add_pd(a, b), _mm_sub_pd(a, b));
}

// The factor-4 pass of the reference's runPass4 (fft_mixed_radix.cpp) on interleaved data read from src
// and written to dst.
void plannedPass4(const RealFftPlan& plan, const PlannedPass& pass, const float* src, float* dst) {
    const int n = plan.n;
    const int spanLen = pass.spanLen;
    const int sub = spanLen / 4;
    const ptrdiff_t q = 2 * static_cast<ptrdiff_t>(sub);
    const __m128d sig = _mm_set_pd(plan.sigma, -plan.sigma);  // (-sigma, sigma)
    const double* tw = plan.twiddles.data() + pass.twiddle;
    for (int j = 0; j < sub; ++j) {
        const double* w = j > 0 ? tw + 12 * static_cast<ptrdiff_t>(j - 1) : tw;
        for (int b = j; b < n; b += spanLen) {
            const float* s = src + 2 * static_cast<ptrdiff_t>(b);
            float* d = dst + 2 * static_cast<ptrdiff_t>(b);
            const __m128d x0 = loadComplex(s);
            const __m128d x1 = loadComplex(s + q);
            const __m128d x2 = loadComplex(s + 2 * q);
            const __m128d x3 = loadComplex(s + 3 * q);
            const __m128d sm = _mm_add_pd(x0, x2);
            const __m128d mm = _mm_sub_pd(x0, x2);
            const __m128d qm = _mm_add_pd(x1, x3);
            const __m128d dm = _mm_sub_pd(x1, x3);
            // (-sigma (x1i - x3i), sigma (x1r - x3r))
            const __m128d jm = _mm_mul_pd(_mm_shuffle_pd(dm, dm, 1), sig);
            const __m128d y0 = _mm_add_pd(sm, qm);
            const __m128d y2 = _mm_sub_pd(sm, qm);
            const __m128d y1 = _mm_add_pd(mm, jm);
            const __m128d y3 = _mm_sub_pd(mm, jm);
            storeComplex(d, y0);
            if (j == 0) {
                storeComplex(d + q, y1);
                storeComplex(d + 2 * q, y2);
                storeComplex(d + 3 * q, y3);
            } else {
                storeComplex(d + q, rotate(y1, w));
                storeComplex(d + 2 * q, rotate(y2, w + 4));
                storeComplex(d + 3 * q, rotate(y3, w + 8));
            }
        }
    }
}

// The factor-2 pass of runPass: from j = 1 on both outputs are rotated, the first by (1, 0).
void plannedPass2(const RealFftPlan& plan, const PlannedPass& pass, const float* src, float* dst) {
    const int n = plan.n;
    const int spanLen = pass.spanLen;
    const int sub = spanLen / 2;
    const ptrdiff_t q = 2 * static_cast<ptrdiff_t>(sub);
    const double* tw = plan.twiddles.data() + pass.twiddle;
    for (int j = 0; j < sub; ++j) {
        const double* w = j > 0 ? tw + 8 * static_cast<ptrdiff_t>(j - 1) : tw;
        for (int b = j; b < n; b += spanLen) {
            const float* s = src + 2 * static_cast<ptrdiff_t>(b);
            float* d = dst + 2 * static_cast<ptrdiff_t>(b);
            const __m128d x0 = loadComplex(s);
            const __m128d x1 = loadComplex(s + q);
            const __m128d y0 = _mm_add_pd(x0, x1);
            const __m128d y1 = _mm_sub_pd(x0, x1);
            if (j == 0) {
                storeComplex(d, y0);
                storeComplex(d + q, y1);
            } else {
                storeComplex(d, rotate(y0, w));
                storeComplex(d + q, rotate(y1, w + 4));
            }
        }
    }
}

}  // namespace

namespace fft_detail {

// The square-factor permutation as its recorded pair swaps of whole (re, im) values.
void swapSquareFactors(const RealFftPlan& plan, float* data) {
    const uint32_t* sw = plan.swaps.data();
    const size_t count = plan.swaps.size();
    for (size_t i = 0; i < count; i += 2) {
        float* a = data + 2 * static_cast<size_t>(sw[i]);
        float* b = data + 2 * static_cast<size_t>(sw[i + 1]);
        uint64_t ta;
        uint64_t tb;
        std::memcpy(&ta, a, sizeof ta);
        std::memcpy(&tb, b, sizeof tb);
        std::memcpy(a, &tb, sizeof tb);
        std::memcpy(b, &ta, sizeof ta);
    }
}

}  // namespace fft_detail

namespace {

// The complex transform of realFft's interleaved data: passes, then the square-factor swaps (a
// power of two has at most one square-free factor, which needs no reordering).
void plannedComplex(const RealFftPlan& plan, const float* src, float* data) {
    for (const PlannedPass& pass : plan.passes) {
        if (pass.p == 4)
            plannedPass4(plan, pass, src, data);
        else
            plannedPass2(plan, pass, src, data);
        src = data;
    }
    swapSquareFactors(plan, data);
}

// Forward untangling of realFft: bin k with bin m = N/2 - k as (re, im) registers.
void plannedForwardUntangle(const RealFftPlan& plan, float* data) {
    const int half = plan.n;
    const int quarter = half / 2;
    const double a = data[0];
    const double b = data[1];
    data[0] = static_cast<float>(a + b);
    data[1] = static_cast<float>(a - b);
    const __m128d halfv = _mm_set1_pd(0.5);
    const __m128d negIm = _mm_set_pd(-0.0, 0.0);
    const double* trig = plan.trig.data();
    for (int k = 1; k <= quarter; ++k) {
        const int m = half - k;
        const double* t = trig + 8 * static_cast<ptrdiff_t>(k - 1);
        const __m128d zk = loadComplex(data + 2 * k);
        const __m128d zm = loadComplex(data + 2 * m);
        const __m128d sum = _mm_add_pd(zk, zm);     // (u, v)
        const __m128d diff = _mm_sub_pd(zk, zm);    // (d, e)
        const __m128d dv = _mm_move_sd(sum, diff);  // (d, v)
        const __m128d ue = _mm_move_sd(diff, sum);  // (u, e)
        // (w, w2) = (d S - v C, v S + d C)
        const __m128d pa = _mm_mul_pd(dv, _mm_loadu_pd(t));
        const __m128d pb = _mm_mul_pd(_mm_shuffle_pd(dv, dv, 1), _mm_loadu_pd(t + 2));
        const __m128d ww = _mm_move_sd(_mm_add_pd(pa, pb), _mm_sub_pd(pa, pb));
        storeComplex(data + 2 * k, _mm_mul_pd(_mm_sub_pd(ue, ww), halfv));
        storeComplex(data + 2 * m, _mm_mul_pd(_mm_xor_pd(_mm_add_pd(ue, ww), negIm), halfv));
    }
}

// Inverse untangling of realFft (with its 1/N), reading src and writing data.
void plannedInverseUntangle(const RealFftPlan& plan, const float* src, float* data) {
    const int half = plan.n;
    const int quarter = half / 2;
    const double h = static_cast<float>(1.0 / (2 * half));
    const double a = src[0];
    const double b = src[1];
    data[0] = static_cast<float>((a + b) * h);
    data[1] = static_cast<float>((a - b) * h);
    const __m128d hh = _mm_set1_pd(h);
    const __m128d hn = _mm_set_pd(-h, h);
    const double* trig = plan.trig.data();
    for (int k = 1; k <= quarter; ++k) {
        const int m = half - k;
        const double* t = trig + 8 * static_cast<ptrdiff_t>(k - 1) + 4;
        const __m128d zk = loadComplex(src + 2 * k);
        const __m128d zm = loadComplex(src + 2 * m);
        const __m128d sum = _mm_add_pd(zk, zm);     // (u, v)
        const __m128d diff = _mm_sub_pd(zk, zm);    // (d, e)
        const __m128d ue = _mm_move_sd(diff, sum);  // (u, e)
        // (A, B) = (v C + d S, v S - d C)
        const __m128d pa = _mm_mul_pd(_mm_unpackhi_pd(sum, sum), _mm_loadu_pd(t));
        const __m128d pb = _mm_mul_pd(_mm_unpacklo_pd(diff, diff), _mm_loadu_pd(t + 2));
        const __m128d ab = _mm_move_sd(_mm_sub_pd(pa, pb), _mm_add_pd(pa, pb));
        storeComplex(data + 2 * k, _mm_mul_pd(hh, _mm_sub_pd(ue, ab)));
        storeComplex(data + 2 * m, _mm_mul_pd(hn, _mm_add_pd(ue, ab)));
    }
}

// The swaps permuteSquareFactors makes, recorded instead of made.
void recordSquareSwaps(int n, const FactorList& f, std::vector<uint32_t>& swaps) {
    forEachSquareSwap(n, f, [&](int64_t pos, int64_t partner) {
        swaps.push_back(static_cast<uint32_t>(pos));
        swaps.push_back(static_cast<uint32_t>(partner));
    });
}

}  // namespace

namespace fft_detail {

// Plan of a power-of-two N for direction dir, with the handle's sine table. Throws on memory.
std::unique_ptr<RealFftPlan> buildRealFftPlan(int N, int dir, const float* table) {
    auto plan = std::make_unique<RealFftPlan>();
    const int n = N / 2;
    plan->n = n;
    plan->sigma = dir < 0 ? -1.0 : 1.0;  // realFft runs the complex transform with sign 2 dir
    if (n >= 2) {
        FactorList f;
        factorize(n, f);
        int spanLen = n;
        for (int i = 0; i < f.count; ++i) {
            const int p = f.factor[i];
            const int sub = spanLen / p;
            plan->passes.push_back(PlannedPass{p, spanLen, plan->twiddles.size(), 0, 0});
            // Same rotor and the same products as runPass4 and runPass.
            Rotor rot(plan->sigma * 2.0 * kPi / spanLen);
            for (int j = 1; j < sub; ++j) {
                rot.advance();
                double wr[4];
                double wi[4];
                if (p == 4) {
                    const Twiddle3 w(rot);
                    wr[0] = w.r1, wi[0] = w.i1;
                    wr[1] = w.r2, wi[1] = w.i2;
                    wr[2] = w.r3, wi[2] = w.i3;
                } else {
                    wr[0] = 1.0;
                    wi[0] = 0.0;
                    wr[1] = wr[0] * rot.c - wi[0] * rot.s;
                    wi[1] = wr[0] * rot.s + wi[0] * rot.c;
                }
                const int outputs = p == 4 ? 3 : 2;
                for (int r = 0; r < outputs; ++r) {
                    plan->twiddles.push_back(wr[r]);
                    plan->twiddles.push_back(wi[r]);
                    plan->twiddles.push_back(wi[r]);
                    plan->twiddles.push_back(wr[r]);
                }
            }
            spanLen /= p;
        }
        if (f.squareCount > 0) recordSquareSwaps(n, f, plan->swaps);
    }
    const int quarter = N / 4;
    for (int k = 1; k <= quarter; ++k) {
        const double s = table[k];
        const double c = table[quarter + k];
        const double entry[8] = {s, s, c, c, c, s, s, c};
        plan->trig.insert(plan->trig.end(), entry, entry + 8);
    }
    buildAvxTables(*plan);
    plan->wide = avxPlanUsable(*plan);
    return plan;
}

void plannedRealFftSse2(const RealFftPlan& plan, int dir, const float* in, float* out) {
    if (dir < 0) {
        plannedComplex(plan, in, out);
        plannedForwardUntangle(plan, out);
    } else {
        plannedInverseUntangle(plan, in, out);
        plannedComplex(plan, out, out);
    }
}

}  // namespace fft_detail
