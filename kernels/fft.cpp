// The FFT handles: a real FFT handle runs its plan where it has one (power-of-two sizes up to
// kMaxPlannedSize), the reference realFft otherwise; a complex FFT handle runs the reference complexFft.
#include "kernels/fft.h"
#include "kernels/fft_internal.h"

#include "kernels/vector_kernels.h"

#include <cstdlib>
#include <new>

using namespace fft_detail;

int realFftCreate(RealFftHandle** out, int N, int dir) {
    if (!out) return 1;
    *out = nullptr;
    // 2^23 real points are 2^22 complex ones, the largest power of two whose factor list fits.
    constexpr int kMaxRealSize = 1 << 23;
    if (!isValidDirection(dir) || N < 4 || N > kMaxRealSize || (N & (N - 1)) != 0) return 1;
    auto* h = static_cast<RealFftHandle*>(std::calloc(1, sizeof(RealFftHandle)));
    if (!h) return 1;
    h->sineTable = realFftSineTable(N);
    if (!h->sineTable) {
        std::free(h);
        return 1;
    }
    if (N <= kMaxPlannedSize) {
        try {
            h->plan = buildRealFftPlan(N, dir, h->sineTable).release();
        } catch (const std::bad_alloc&) {
            realFftFreeTable(h->sineTable);
            std::free(h);
            return 1;
        }
    }
    h->direction = dir;
    h->size = N;
    int halvings = 0;
    for (int v = N; v != 2; v >>= 1) ++halvings;
    h->halvings = halvings;
    *out = h;
    return 0;
}

int realFftApply(RealFftHandle* h, const float* in, float* out) {
    if (!h) return 1;
    if (const RealFftPlan* plan = h->plan) {
        // The first step reads the input, so the copy into out comes with it.
        if (plan->wide) {
            plannedRealFftAvx(*plan, h->direction, in, out);
        } else {
            plannedRealFftSse2(*plan, h->direction, in, out);
        }
        return 0;
    }
    if (in != out) vecCopy(in, out, h->size);
    realFft(out, h->sineTable, h->size, h->direction);
    return 0;
}

int realFftDestroy(RealFftHandle** ph) {
    if (!ph || !*ph) return 0;
    realFftFreeTable((*ph)->sineTable);
    delete (*ph)->plan;
    std::free(*ph);
    *ph = nullptr;
    return 0;
}

int realFftForwardSplit(RealFftHandle* h, const float* in, float* re, float* im, float* work) {
    if (!h || h->direction != -1) return 1;
    if (h->plan && splitLayoutUsable(*h->plan)) {
        splitRealFftForwardAvx(*h->plan, in, re, im, work);
        return 0;
    }
    // The packed spectrum in work, then its pairs taken apart; [1] is the Nyquist value.
    realFftApply(h, in, work);
    const int half = h->size / 2;
    re[0] = work[0];
    im[0] = 0.0f;
    for (int k = 1; k < half; ++k) {
        re[k] = work[2 * k];
        im[k] = work[2 * k + 1];
    }
    re[half] = work[1];
    im[half] = 0.0f;
    return 0;
}

int realFftInverseSplit(RealFftHandle* h, const float* re, const float* im, float* out, float* work) {
    if (!h || h->direction != 1) return 1;
    if (h->plan && splitLayoutUsable(*h->plan)) {
        splitRealFftInverseAvx(*h->plan, re, im, out, work);
        return 0;
    }
    const int half = h->size / 2;
    work[0] = re[0];
    work[1] = re[half];
    for (int k = 1; k < half; ++k) {
        work[2 * k] = re[k];
        work[2 * k + 1] = im[k];
    }
    realFftApply(h, work, out);
    return 0;
}

int complexFftCreate(ComplexFftHandle** out, int n, int dir) {
    if (!out || !isValidDirection(dir)) return 1;
    auto* h = static_cast<ComplexFftHandle*>(std::calloc(1, sizeof(ComplexFftHandle)));
    if (!h) {
        *out = nullptr;
        return 1;
    }
    h->direction = dir;
    h->size = n;
    int k = 1;
    for (; k < 31; ++k) {  // a negative n never shifts down to 0: stop at the word size
        const int v = n >> k;
        if (v == 0 || v == 2 || v == 3 || v == 5) break;
    }
    h->factorCount = k;
    *out = h;
    return 0;
}

int complexFftApply(ComplexFftHandle* h, const float* srcRe, const float* srcIm, float* dstRe, float* dstIm) {
    if (!h) return 1;
    return complexFftCopy(srcRe, srcIm, dstRe, dstIm, h->size, h->direction) ? 0 : 1;
}

int complexFftDestroy(ComplexFftHandle** ph) {
    if (ph) {
        std::free(*ph);
        *ph = nullptr;
    }
    return 0;
}

bool realFftUseWideCode(RealFftHandle* h, bool wide) {
    if (!h || !h->plan) return false;
    h->plan->wide = wide && avxPlanUsable(*h->plan);
    return h->plan->wide;
}
