// Private to the kernels library and its tests: what the three parts of the FFT share.
//
// The reference mixed-radix transforms (fft_mixed_radix.cpp) run any size. A real FFT handle of a
// power-of-two size up to kMaxPlannedSize runs a plan instead (fft_planned_sse2.cpp, and where the
// processor has AVX fft_planned_avx.cpp): the same arithmetic as realFft, element for element and in the
// same order per element, with everything that does not depend on the data computed once at creation,
// so every output float carries the reference's bits.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kernels/fft.h"

namespace fft_detail {

constexpr double kPi = 3.141592653589793;

inline bool isValidDirection(int dir) { return dir == -1 || dir == 1; }

// ---- Factor order and rotation factors (shared by the reference passes and the plans) ----

struct FactorList {
    int factor[64];  // room for any int n before the length check
    int count = 0;   // all factors, appended square factors included
    int squareCount = 0;
};

// Factor order of the algorithm: 4 for every 16, odd j for every j^2, then a 2 for a remaining 4,
// then the square-free part, then the square factors again in reverse order.
void factorize(int n, FactorList& f);

// Twiddle factor e^(i theta j) for j = 0, 1, 2, ... by the rotation recurrence with a truncation
// correction that pulls the magnitude back to 1 after every step.
struct Rotor {
    double cd;  // 2 sin^2(theta / 2)
    double sd;  // sin theta
    double c = 1.0;
    double s = 0.0;

    explicit Rotor(double theta) {
        const double h = std::sin(theta * 0.5);
        cd = 2.0 * h * h;
        sd = std::sin(theta);
    }
    void advance() {
        const double cn = c - (cd * c + sd * s);
        const double sn = (sd * c - cd * s) + s;
        const double f = 2.0 - (cn * cn + sn * sn);
        s = f * sn;
        c = f * cn;
    }
};

// Powers 1 to 3 of the twiddle factor, formed exactly as the general pass forms them.
struct Twiddle3 {
    double r1, i1, r2, i2, r3, i3;
    explicit Twiddle3(const Rotor& rot) {
        r1 = 1.0 * rot.c - 0.0 * rot.s;
        i1 = 1.0 * rot.s + 0.0 * rot.c;
        r2 = r1 * rot.c - i1 * rot.s;
        i2 = r1 * rot.s + i1 * rot.c;
        r3 = r2 * rot.c - i2 * rot.s;
        i3 = r2 * rot.s + i2 * rot.c;
    }
};

// Square-factor reordering: the digits of the leading square factors trade places with their mirror
// digits at the end of the list. That exchange is its own inverse, so it is done by pair swaps; visit(pos,
// partner) is called for each pair, in the order the swaps are made.
template <class Visit>
void forEachSquareSwap(int n, const FactorList& f, Visit visit) {
    const int m = f.count;
    const int kt = f.squareCount;
    int64_t posWeight[64];   // weight of digit i in the pass-order position
    int64_t swapWeight[64];  // weight of digit i after the exchange
    int64_t prefix = 1;      // product of the factors before digit i
    for (int i = 0; i < m; ++i) {
        posWeight[i] = 0;
        swapWeight[i] = prefix;
        prefix *= f.factor[i];
    }
    int64_t suffix = 1;
    for (int i = m - 1; i >= 0; --i) {
        posWeight[i] = suffix;
        suffix *= f.factor[i];
    }
    for (int i = kt; i < m - kt; ++i) swapWeight[i] = posWeight[i];

    int digit[64] = {};
    int64_t partner = 0;
    for (int64_t pos = 0; pos < n; ++pos) {
        if (pos < partner) visit(pos, partner);
        int i = m - 1;
        while (i >= 0) {
            ++digit[i];
            partner += swapWeight[i];
            if (digit[i] < f.factor[i]) break;
            partner -= static_cast<int64_t>(f.factor[i]) * swapWeight[i];
            digit[i] = 0;
            --i;
        }
    }
}

// ---- Plans of real FFT handles ----

// Larger sizes would need megabytes of twiddles; they run the plain code.
constexpr int kMaxPlannedSize = 1 << 16;

struct PlannedPass {
    int p;  // 2 or 4
    int spanLen;
    size_t twiddle;       // offset of this pass's twiddles, used from j = 1 on
    size_t pairTwiddle;   // offset of its twiddles for the four-double code
    size_t splitTwiddle;  // offset of its twiddles for the split-layout code
};

}  // namespace fft_detail

struct RealFftPlan {
    int n = 0;           // complex points, N / 2
    double sigma = 0.0;  // sign of the complex transform's exponent
    std::vector<fft_detail::PlannedPass> passes;
    // Per pass and per j >= 1, per rotated output r (r = 1..3 for factor 4, 0..1 for factor 2), the
    // pairs (wr, wi) and (wi, wr).
    std::vector<double> twiddles;
    std::vector<uint32_t> swaps;  // element pairs of the square-factor permutation, in its order
    // Per k = 1 .. N/4: forward (S, S), (C, C); inverse (C, S), (S, C).
    std::vector<double> trig;
    // The same values regrouped for the four-double code (see buildAvxTables).
    std::vector<double> pairTwiddles;
    std::vector<double> pairTrig;
    bool wide = false;  // run the four-double code
    // The split-layout form of the four-double code (fft_planned_avx.cpp), built where n is a power of four
    // from 16 on and the square-factor permutation is the base-4 digit reversal; empty otherwise.
    // Per pass but the last, per group of four j, per rotated output r = 1..3: four wr, then four wi.
    std::vector<double> splitTwiddles;
    // Per group of four k from k = 1: four S, then four C.
    std::vector<double> splitTrig;
    // Per group g of the last pass (its butterflies 4 (g + t n / 16), t = 0..3): the position of the
    // first output of t = 0 in the digit-reversed order.
    std::vector<uint32_t> splitBases;
};

namespace fft_detail {

// The plan of a power-of-two N (4 .. kMaxPlannedSize) for direction dir, with the handle's sine table;
// its AVX tables are built and the AVX code chosen where the processor has it. Throws std::bad_alloc.
std::unique_ptr<RealFftPlan> buildRealFftPlan(int N, int dir, const float* table);

// realFft of the plan's size and direction from in to out (in == out allowed), on two doubles per
// register (SSE2) or on four (AVX; only when avxPlanUsable).
void plannedRealFftSse2(const RealFftPlan& plan, int dir, const float* in, float* out);
void plannedRealFftAvx(const RealFftPlan& plan, int dir, const float* in, float* out);

// The square-factor permutation as the plan's recorded pair swaps of whole (re, im) values.
void swapSquareFactors(const RealFftPlan& plan, float* data);

// True when the processor has AVX and the plan has at least 16 complex points, so that every pass and
// the untangling pair up.
bool avxPlanUsable(const RealFftPlan& plan);
// The plan's tables regrouped for the four-double code, and the split-layout tables where they apply.
void buildAvxTables(RealFftPlan& plan);

// True when the handle's plan runs the four-double code and has the split-layout tables.
bool splitLayoutUsable(const RealFftPlan& plan);
// realFftForwardSplit and realFftInverseSplit (fft.h) on the split-layout code: every pass holds four
// butterflies' reals in one register and their imaginaries in another, the passes between the first and
// the last keep work as N/2 reals followed by N/2 imaginaries, and the last pass writes its outputs
// straight to their digit-reversed places. Lane for lane the operations are those of the two-double code.
void splitRealFftForwardAvx(const RealFftPlan& plan, const float* in, float* re, float* im, float* work);
void splitRealFftInverseAvx(const RealFftPlan& plan, const float* re, const float* im, float* out, float* work);

}  // namespace fft_detail

// A planned real FFT handle runs either the two-double or, where the processor has AVX, the
// four-double code; both give the same bits. Selects the four-double code when wide is true and it
// is available, the two-double code otherwise; returns whether the four-double code is now used.
// False, with nothing changed, for a null handle or one without a plan (sizes above 2^16).
bool realFftUseWideCode(RealFftHandle* h, bool wide);
