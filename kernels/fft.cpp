// Mixed-radix complex FFT (Singleton's in-place algorithm) and the real FFT on top of it.
//
// The complex transform runs one decimation-in-frequency pass per factor of n: the current span is
// split into p sub-spans, each group of p elements gets a p-point DFT and the outputs are rotated by
// powers of e^(+-2 pi i j / span). After the last pass the spectrum sits in mixed-radix digit-
// reversed order; the factor list is arranged symmetrically (square factors, square-free factors,
// square factors again in reverse) so the reordering splits into pair swaps for the square part and
// one bounded cycle permutation of the square-free part.
#include "kernels/fft.h"
#include "kernels/fft_internal.h"

#include "kernels/vector_kernels.h"

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr int kMaxFactors = 11;             // factor list length, appended square factors included
constexpr int kMaxOddFactor = 23;           // largest factor a pass can transform
constexpr int kMaxSquareFreeProduct = 210;  // largest square-free block the permutation can hold

constexpr double kPi = 3.141592653589793;
constexpr double kSin60 = 0.8660254037844386;
constexpr double kSin72 = 0.9510565162951535;
constexpr double kCos72 = 0.3090169943749474;

struct FactorList {
    int factor[64];  // room for any int n before the length check
    int count = 0;   // all factors, appended square factors included
    int squareCount = 0;
};

// Factor order of the algorithm: 4 for every 16, odd j for every j^2, then a 2 for a remaining 4,
// then the square-free part, then the square factors again in reverse order.
void factorize(int n, FactorList& f) {
    int m = 0;
    int k = n;
    while (k % 16 == 0) {
        f.factor[m++] = 4;
        k /= 16;
    }
    int64_t j = 3;
    int64_t jj = 9;
    do {
        while (k % jj == 0) {
            f.factor[m++] = static_cast<int>(j);
            k = static_cast<int>(k / jj);
        }
        j += 2;
        jj = j * j;
    } while (jj <= k);

    int kt;
    if (k <= 4) {
        kt = m;
        if (k != 1) f.factor[m++] = k;
    } else {
        if (k % 4 == 0) {
            f.factor[m++] = 2;
            k /= 4;
        }
        kt = m;
        j = 2;
        while (j <= k) {
            if (k % j == 0) {
                f.factor[m++] = static_cast<int>(j);
                k = static_cast<int>(k / j);
            }
            j = ((j + 1) / 2) * 2 + 1;
            // Every prime below j is already divided out, so a remainder below j^2 is prime: record
            // it at once instead of counting j up to it.
            if (k > 1 && j * j > k && j <= k) {
                f.factor[m++] = k;
                k = 1;
            }
        }
    }
    for (int i = kt - 1; i >= 0; --i) f.factor[m++] = f.factor[i];
    f.count = m;
    f.squareCount = kt;
}

// One transform of n points starting at re[0]/im[0], element i at index i * stride.
struct Line {
    float* re;
    float* im;
    ptrdiff_t stride;
};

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

struct OddTables {
    double cosv[kMaxOddFactor];
    double sinv[kMaxOddFactor];  // already carries the direction's sign
};

// p-point DFT of (xr, xi) into (yr, yi); sigma is +1 or -1 (sign of the exponent).
void dftSmall(int p, double sigma, const OddTables& odd, const double* xr, const double* xi, double* yr, double* yi) {
    switch (p) {
    case 2:
        yr[0] = xr[0] + xr[1];
        yi[0] = xi[0] + xi[1];
        yr[1] = xr[0] - xr[1];
        yi[1] = xi[0] - xi[1];
        return;
    case 3: {
        const double s60 = sigma * kSin60;
        const double sr = xr[1] + xr[2];
        const double si = xi[1] + xi[2];
        const double tr = xr[0] - 0.5 * sr;
        const double ti = xi[0] - 0.5 * si;
        const double dr = s60 * (xr[1] - xr[2]);
        const double di = s60 * (xi[1] - xi[2]);
        yr[0] = xr[0] + sr;
        yi[0] = xi[0] + si;
        yr[1] = tr - di;
        yi[1] = ti + dr;
        yr[2] = tr + di;
        yi[2] = ti - dr;
        return;
    }
    case 4: {
        const double pr = xr[0] + xr[2];
        const double pi = xi[0] + xi[2];
        const double mr = xr[0] - xr[2];
        const double mi = xi[0] - xi[2];
        const double qr = xr[1] + xr[3];
        const double qi = xi[1] + xi[3];
        // sigma * i * (x1 - x3)
        const double jr = -sigma * (xi[1] - xi[3]);
        const double ji = sigma * (xr[1] - xr[3]);
        yr[0] = pr + qr;
        yi[0] = pi + qi;
        yr[2] = pr - qr;
        yi[2] = pi - qi;
        yr[1] = mr + jr;
        yi[1] = mi + ji;
        yr[3] = mr - jr;
        yi[3] = mi - ji;
        return;
    }
    case 5: {
        const double c1 = kCos72;
        const double s1 = sigma * kSin72;
        const double c2 = c1 * c1 - s1 * s1;  // cos 144
        const double s2 = 2.0 * c1 * s1;      // sin 144, signed
        const double ar = xr[1] + xr[4], ai = xi[1] + xi[4];
        const double br = xr[1] - xr[4], bi = xi[1] - xi[4];
        const double cr = xr[2] + xr[3], ci = xi[2] + xi[3];
        const double dr = xr[2] - xr[3], di = xi[2] - xi[3];
        yr[0] = xr[0] + ar + cr;
        yi[0] = xi[0] + ai + ci;
        const double r1 = xr[0] + c1 * ar + c2 * cr;
        const double i1 = xi[0] + c1 * ai + c2 * ci;
        const double u1 = s1 * br + s2 * dr;  // imaginary rotation parts
        const double v1 = s1 * bi + s2 * di;
        yr[1] = r1 - v1;
        yi[1] = i1 + u1;
        yr[4] = r1 + v1;
        yi[4] = i1 - u1;
        const double r2 = xr[0] + c2 * ar + c1 * cr;
        const double i2 = xi[0] + c2 * ai + c1 * ci;
        const double u2 = s2 * br - s1 * dr;
        const double v2 = s2 * bi - s1 * di;
        yr[2] = r2 - v2;
        yi[2] = i2 + u2;
        yr[3] = r2 + v2;
        yi[3] = i2 - u2;
        return;
    }
    default: {
        // General odd factor: pair r with p - r so each cosine and sine is used once per pair.
        const int half = (p - 1) / 2;
        double sr[kMaxOddFactor], si[kMaxOddFactor], dr[kMaxOddFactor], di[kMaxOddFactor];
        double y0r = xr[0];
        double y0i = xi[0];
        for (int r = 1; r <= half; ++r) {
            sr[r] = xr[r] + xr[p - r];
            si[r] = xi[r] + xi[p - r];
            dr[r] = xr[r] - xr[p - r];
            di[r] = xi[r] - xi[p - r];
            y0r += sr[r];
            y0i += si[r];
        }
        yr[0] = y0r;
        yi[0] = y0i;
        for (int k = 1; k <= half; ++k) {
            double ar = xr[0];
            double ai = xi[0];
            double br = 0.0;
            double bi = 0.0;
            int idx = 0;
            for (int r = 1; r <= half; ++r) {
                idx += k;
                if (idx >= p) idx -= p;
                ar += odd.cosv[idx] * sr[r];
                ai += odd.cosv[idx] * si[r];
                br += odd.sinv[idx] * dr[r];
                bi += odd.sinv[idx] * di[r];
            }
            yr[k] = ar - bi;
            yi[k] = ai + br;
            yr[p - k] = ar + bi;
            yi[p - k] = ai - br;
        }
        return;
    }
    }
}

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

// The factor-4 pass written out (the power-of-two sizes of the real FFT run only these); the
// arithmetic is that of the general pass, element for element.
void runPass4(const Line& line, int n, int spanLen, double sigma) {
    const int sub = spanLen / 4;
    const ptrdiff_t st = line.stride;
    const ptrdiff_t q = static_cast<ptrdiff_t>(sub) * st;
    float* const re = line.re;
    float* const im = line.im;
    Rotor rot(sigma * 2.0 * kPi / spanLen);
    for (int j = 0; j < sub; ++j) {
        if (j > 0) rot.advance();
        const Twiddle3 w(rot);
        for (int b = j; b < n; b += spanLen) {
            float* const pr = re + static_cast<ptrdiff_t>(b) * st;
            float* const pi = im + static_cast<ptrdiff_t>(b) * st;
            const double x0r = pr[0], x1r = pr[q], x2r = pr[2 * q], x3r = pr[3 * q];
            const double x0i = pi[0], x1i = pi[q], x2i = pi[2 * q], x3i = pi[3 * q];
            const double sr = x0r + x2r, si = x0i + x2i;
            const double mr = x0r - x2r, mi = x0i - x2i;
            const double qr = x1r + x3r, qi = x1i + x3i;
            const double jr = -sigma * (x1i - x3i);
            const double ji = sigma * (x1r - x3r);
            const double y0r = sr + qr, y0i = si + qi;
            const double y2r = sr - qr, y2i = si - qi;
            const double y1r = mr + jr, y1i = mi + ji;
            const double y3r = mr - jr, y3i = mi - ji;
            pr[0] = static_cast<float>(y0r);
            pi[0] = static_cast<float>(y0i);
            if (j == 0) {
                pr[q] = static_cast<float>(y1r);
                pi[q] = static_cast<float>(y1i);
                pr[2 * q] = static_cast<float>(y2r);
                pi[2 * q] = static_cast<float>(y2i);
                pr[3 * q] = static_cast<float>(y3r);
                pi[3 * q] = static_cast<float>(y3i);
            } else {
                pr[q] = static_cast<float>(y1r * w.r1 - y1i * w.i1);
                pi[q] = static_cast<float>(y1r * w.i1 + y1i * w.r1);
                pr[2 * q] = static_cast<float>(y2r * w.r2 - y2i * w.i2);
                pi[2 * q] = static_cast<float>(y2r * w.i2 + y2i * w.r2);
                pr[3 * q] = static_cast<float>(y3r * w.r3 - y3i * w.i3);
                pi[3 * q] = static_cast<float>(y3r * w.i3 + y3i * w.r3);
            }
        }
    }
}

// One decimation-in-frequency pass with factor p over spans of spanLen elements of an n-point line.
void runPass(const Line& line, int n, int spanLen, int p, double sigma) {
    if (p == 4) {
        runPass4(line, n, spanLen, sigma);
        return;
    }
    OddTables odd;
    if (p > 5) {
        for (int r = 0; r < p; ++r) {
            const double a = 2.0 * kPi * r / p;
            odd.cosv[r] = std::cos(a);
            odd.sinv[r] = sigma * std::sin(a);
        }
    }
    const int sub = spanLen / p;
    Rotor rot(sigma * 2.0 * kPi / spanLen);
    double xr[kMaxOddFactor], xi[kMaxOddFactor], yr[kMaxOddFactor], yi[kMaxOddFactor];
    double wr[kMaxOddFactor], wi[kMaxOddFactor];
    const ptrdiff_t st = line.stride;
    for (int j = 0; j < sub; ++j) {
        if (j > 0) rot.advance();
        wr[0] = 1.0;
        wi[0] = 0.0;
        for (int r = 1; r < p; ++r) {
            wr[r] = wr[r - 1] * rot.c - wi[r - 1] * rot.s;
            wi[r] = wr[r - 1] * rot.s + wi[r - 1] * rot.c;
        }
        for (int b = j; b < n; b += spanLen) {
            for (int r = 0; r < p; ++r) {
                const ptrdiff_t idx = static_cast<ptrdiff_t>(b + r * sub) * st;
                xr[r] = line.re[idx];
                xi[r] = line.im[idx];
            }
            dftSmall(p, sigma, odd, xr, xi, yr, yi);
            if (j == 0) {
                for (int r = 0; r < p; ++r) {
                    const ptrdiff_t idx = static_cast<ptrdiff_t>(b + r * sub) * st;
                    line.re[idx] = static_cast<float>(yr[r]);
                    line.im[idx] = static_cast<float>(yi[r]);
                }
            } else {
                for (int r = 0; r < p; ++r) {
                    const ptrdiff_t idx = static_cast<ptrdiff_t>(b + r * sub) * st;
                    line.re[idx] = static_cast<float>(yr[r] * wr[r] - yi[r] * wi[r]);
                    line.im[idx] = static_cast<float>(yr[r] * wi[r] + yi[r] * wr[r]);
                }
            }
        }
    }
}

void swapElements(const Line& line, ptrdiff_t a, ptrdiff_t b) {
    const ptrdiff_t ia = a * line.stride;
    const ptrdiff_t ib = b * line.stride;
    const float tr = line.re[ia];
    const float ti = line.im[ia];
    line.re[ia] = line.re[ib];
    line.im[ia] = line.im[ib];
    line.re[ib] = tr;
    line.im[ib] = ti;
}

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

void permuteSquareFactors(const Line& line, int n, const FactorList& f) {
    forEachSquareSwap(n, f, [&](int64_t pos, int64_t partner) { swapElements(line, pos, partner); });
}

// Square-free reordering: within every block of q = (product of the square-free factors) elements,
// spaced by the product s of the square factors, the middle digits are reversed. One cycle table of
// at most kMaxSquareFreeProduct entries serves every block.
struct SquareFreePermutation {
    int q = 0;
    int64_t spacing = 1;
    int source[kMaxSquareFreeProduct];  // element that lands at index t of the block
    int leader[kMaxSquareFreeProduct];  // smallest index of every cycle longer than one
    int leaderCount = 0;
};

bool planSquareFree(const FactorList& f, SquareFreePermutation& plan) {
    const int kt = f.squareCount;
    const int first = kt;
    const int last = f.count - kt;  // one past the square-free digits
    int64_t q = 1;
    for (int i = first; i < last; ++i) q *= f.factor[i];
    if (q > kMaxSquareFreeProduct) return false;
    plan.q = static_cast<int>(q);
    int64_t s = 1;
    for (int i = 0; i < kt; ++i) s *= f.factor[i];
    plan.spacing = s;

    // Digit i sits at position weight (product of the later square-free factors) and belongs at
    // frequency weight (product of the earlier ones).
    int digit[64] = {};
    for (int t = 0; t < plan.q; ++t) {
        int pos = 0;
        int target = 0;
        int64_t wPos = 1;
        for (int i = last - 1; i >= first; --i) {
            pos += static_cast<int>(digit[i] * wPos);
            wPos *= f.factor[i];
        }
        int64_t wTarget = 1;
        for (int i = first; i < last; ++i) {
            target += static_cast<int>(digit[i] * wTarget);
            wTarget *= f.factor[i];
        }
        plan.source[target] = pos;
        for (int i = last - 1; i >= first; --i) {
            if (++digit[i] < f.factor[i]) break;
            digit[i] = 0;
        }
    }
    bool seen[kMaxSquareFreeProduct] = {};
    plan.leaderCount = 0;
    for (int t = 0; t < plan.q; ++t) {
        if (seen[t]) continue;
        int len = 0;
        for (int u = t; !seen[u]; u = plan.source[u]) {
            seen[u] = true;
            ++len;
        }
        if (len > 1) plan.leader[plan.leaderCount++] = t;
    }
    return true;
}

void permuteSquareFree(const Line& line, int n, const SquareFreePermutation& plan) {
    const int64_t s = plan.spacing;
    const int64_t blockSpan = s * plan.q;
    for (int64_t outer = 0; outer < n; outer += blockSpan) {
        for (int64_t inner = 0; inner < s; ++inner) {
            const int64_t base = outer + inner;
            for (int c = 0; c < plan.leaderCount; ++c) {
                const int start = plan.leader[c];
                const ptrdiff_t i0 = (base + start * s) * line.stride;
                const float tr = line.re[i0];
                const float ti = line.im[i0];
                int at = start;
                for (;;) {
                    const int from = plan.source[at];
                    const ptrdiff_t iAt = (base + at * s) * line.stride;
                    if (from == start) {
                        line.re[iAt] = tr;
                        line.im[iAt] = ti;
                        break;
                    }
                    const ptrdiff_t iFrom = (base + from * s) * line.stride;
                    line.re[iAt] = line.re[iFrom];
                    line.im[iAt] = line.im[iFrom];
                    at = from;
                }
            }
        }
    }
}

// The lines of a (possibly multi-dimensional) call: every block of span elements holds span / n
// interleaved transforms of n points.
template <typename Fn>
void forEachLine(float* re, float* im, int64_t total, int n, int64_t span, int64_t inc, Fn fn) {
    const int64_t inner = span / n;
    for (int64_t block = 0; block < total; block += span) {
        for (int64_t o = 0; o < inner; ++o) {
            const ptrdiff_t base = (block + o) * inc;
            fn(Line{re + base, im + base, inner * inc});
        }
    }
}

bool isValidDirection(int dir) { return dir == -1 || dir == 1; }

// ---- Planned real FFT of a handle ----
//
// realFftApply runs the same arithmetic as realFft on a power-of-two size, element for element and
// in the same order per element, with everything that does not depend on the data computed once at
// creation: the factor list, the twiddle factors of every pass (by the very recurrence and
// expressions of the plain passes, so each butterfly multiplies by the same doubles), the pair swaps
// of the square-factor permutation and the sines and cosines of the untangling. A complex value sits
// in one SSE2 register as (re, im) in double (two of them in one AVX register in the wide code);
// only exact lane-wise IEEE operations are used, and the complex products take the subtraction from
// one lane and the addition from the other, so every output float carries the same bits as the plain
// code's. The first step reads the caller's input, which stands in for the copy into the output.

// Larger sizes would need megabytes of twiddles; they run the plain code.
constexpr int kMaxPlannedSize = 1 << 16;

struct PlannedPass {
    int p;  // 2 or 4
    int spanLen;
    size_t twiddle;      // offset of this pass's twiddles, used from j = 1 on
    size_t pairTwiddle;  // offset of its twiddles for the four-double code
};

}  // namespace

struct RealFftPlan {
    int n = 0;           // complex points, N / 2
    double sigma = 0.0;  // sign of the complex transform's exponent
    std::vector<PlannedPass> passes;
    // Per pass and per j >= 1, per rotated output r (r = 1..3 for factor 4, 0..1 for factor 2), the
    // pairs (wr, wi) and (wi, wr).
    std::vector<double> twiddles;
    std::vector<uint32_t> swaps;  // element pairs of the square-factor permutation, in its order
    // Per k = 1 .. N/4: forward (S, S), (C, C); inverse (C, S), (S, C).
    std::vector<double> trig;
    // The same values regrouped for the four-double code (see buildPairTables).
    std::vector<double> pairTwiddles;
    std::vector<double> pairTrig;
    bool wide = false;  // run the four-double code
};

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

// The factor-4 pass of runPass4 on interleaved data read from src and written to dst.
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

// ---- The same planned transform four doubles wide (AVX), two complex values per register ----
//
// Butterflies j and j + 1 of a pass (or, in the last pass, two neighbouring groups) share one
// register pair; lane for lane the operations are those of the two-double code above, so the bits
// are the same. Used when the processor and the system support AVX and the size is at least 32.

#define KV_AVX __attribute__((target("avx")))

KV_AVX inline __m256d loadPair(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }

KV_AVX inline __m256d loadPair(const float* lo, const float* hi) {
    const __m128 v = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(lo));
    return _mm256_cvtps_pd(_mm_loadh_pi(v, reinterpret_cast<const __m64*>(hi)));
}

KV_AVX inline void storePair(float* p, __m256d v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }

KV_AVX inline void storePair(float* lo, float* hi, __m256d v) {
    const __m128 f = _mm256_cvtpd_ps(v);
    _mm_storel_pi(reinterpret_cast<__m64*>(lo), f);
    _mm_storeh_pi(reinterpret_cast<__m64*>(hi), f);
}

// rotate() on both complex values: w = (wr, wi, wr', wi'), w + 4 = (wi, wr, wi', wr').
KV_AVX inline __m256d rotatePair(__m256d y, const double* w) {
    const __m256d a = _mm256_mul_pd(_mm256_unpacklo_pd(y, y), _mm256_loadu_pd(w));
    const __m256d b = _mm256_mul_pd(_mm256_unpackhi_pd(y, y), _mm256_loadu_pd(w + 4));
    return _mm256_blend_pd(_mm256_add_pd(a, b), _mm256_sub_pd(a, b), 0x5);
}

// A pair of radix-4 butterflies: inputs x0..x3 at lo/hi + r q (lo + r q holding both when
// kAdjacent), outputs likewise. kRotate: outputs 1..3 rotated by w; kKeepFirst: the first of the two
// is j = 0 and keeps its unrotated values.
template <bool kAdjacent, bool kRotate, bool kKeepFirst>
KV_AVX inline void butterfly4Pair(const float* slo, const float* shi, float* dlo, float* dhi, ptrdiff_t q, __m256d sig,
                                  const double* w) {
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
KV_AVX inline void butterfly2Pair(const float* slo, const float* shi, float* dlo, float* dhi, ptrdiff_t q,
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

KV_AVX void widePass(const RealFftPlan& plan, const PlannedPass& pass, const float* src, float* dst) {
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

KV_AVX void wideComplex(const RealFftPlan& plan, const float* src, float* data) {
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
KV_AVX void wideForwardUntangle(const RealFftPlan& plan, float* data) {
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

KV_AVX void wideInverseUntangle(const RealFftPlan& plan, const float* src, float* data) {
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

#undef KV_AVX

// The four-double code needs AVX from the processor and the system (checked by the compiler's
// run-time support) and at least 16 complex points, so that every pass and the untangling pair up.
bool wideSupported(const RealFftPlan& plan) { return plan.n >= 16 && __builtin_cpu_supports("avx"); }

// Tables of the wide code, regrouped from the two-double ones: per pair of j (or k) the two
// entries side by side.
void buildPairTables(RealFftPlan& plan) {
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

// The swaps permuteSquareFactors makes, recorded instead of made.
void recordSquareSwaps(int n, const FactorList& f, std::vector<uint32_t>& swaps) {
    forEachSquareSwap(n, f, [&](int64_t pos, int64_t partner) {
        swaps.push_back(static_cast<uint32_t>(pos));
        swaps.push_back(static_cast<uint32_t>(partner));
    });
}

// Plan of a power-of-two N for direction dir, with the handle's sine table. Throws on memory.
std::unique_ptr<RealFftPlan> buildPlan(int N, int dir, const float* table) {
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
            plan->passes.push_back(PlannedPass{p, spanLen, plan->twiddles.size(), 0});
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
    buildPairTables(*plan);
    plan->wide = wideSupported(*plan);
    return plan;
}

}  // namespace

int complexFft(float* re, float* im, int total, int n, int span, int sign) {
    if (n < 2 || sign == 0) return 0;
    if (span < n || span % n != 0 || total < span || total % span != 0) return 0;
    FactorList f;
    factorize(n, f);
    if (f.count > kMaxFactors) return 0;

    const int64_t inc = sign < 0 ? -static_cast<int64_t>(sign) : sign;
    const double sigma = sign < 0 ? -1.0 : 1.0;
    int spanLen = n;
    for (int i = 0; i < f.count; ++i) {
        const int p = f.factor[i];
        if (p > kMaxOddFactor) return 0;
        forEachLine(re, im, total, n, span, inc, [&](const Line& line) { runPass(line, n, spanLen, p, sigma); });
        spanLen /= p;
    }

    if (f.squareCount > 0) {
        forEachLine(re, im, total, n, span, inc, [&](const Line& line) { permuteSquareFactors(line, n, f); });
    }
    // With at most one square-free factor its digit is its own reversal.
    if (2 * f.squareCount + 1 >= f.count) return 1;
    SquareFreePermutation plan;
    if (!planSquareFree(f, plan)) return 0;
    forEachLine(re, im, total, n, span, inc, [&](const Line& line) { permuteSquareFree(line, n, plan); });
    return 1;
}

int complexFftInterleaved(float* data, int n, int dir) { return complexFft(data, data + 1, n, n, n, 2 * dir); }

int complexFftSplit(float* re, float* im, int n, int dir) { return complexFft(re, im, n, n, n, dir); }

int complexFftCopy(const float* srcRe, const float* srcIm, float* dstRe, float* dstIm, int n, int dir) {
    vecCopy(srcRe, dstRe, n);
    vecCopy(srcIm, dstIm, n);
    return complexFft(dstRe, dstIm, n, n, n, dir);
}

int realFft(float* data, const float* table, int N, int dir) {
    // The untangling pairs bin k with bin N/2 - k and reads cos(2 pi k / N) from the sine table a
    // quarter period on; both need N to be a multiple of 4.
    if (N <= 0 || N % 4 != 0 || !isValidDirection(dir)) return 0;
    const int half = N / 2;
    const int quarter = N / 4;

    if (dir == -1) {
        if (!complexFftInterleaved(data, half, -1)) return 0;
        const double a = data[0];
        const double b = data[1];
        data[0] = static_cast<float>(a + b);
        data[1] = static_cast<float>(a - b);
        for (int k = 1; k <= quarter; ++k) {
            const int m = half - k;
            const double sk = table[k];
            const double ck = table[quarter + k];
            const double rk = data[2 * k], ik = data[2 * k + 1];
            const double rm = data[2 * m], im = data[2 * m + 1];
            const double u = rk + rm;
            const double d = rk - rm;
            const double v = ik + im;
            const double e = ik - im;
            const double w = d * sk - v * ck;
            const double w2 = v * sk + d * ck;
            data[2 * k] = static_cast<float>((u - w) * 0.5);
            data[2 * k + 1] = static_cast<float>((e - w2) * 0.5);
            data[2 * m] = static_cast<float>((u + w) * 0.5);
            data[2 * m + 1] = static_cast<float>(-(e + w2) * 0.5);
        }
        return 1;
    }

    const double h = static_cast<float>(1.0 / N);
    const double a = data[0];
    const double b = data[1];
    data[0] = static_cast<float>((a + b) * h);
    data[1] = static_cast<float>((a - b) * h);
    for (int k = 1; k <= quarter; ++k) {
        const int m = half - k;
        const double sk = table[k];
        const double ck = table[quarter + k];
        const double rk = data[2 * k], ik = data[2 * k + 1];
        const double rm = data[2 * m], im = data[2 * m + 1];
        const double u = rk + rm;
        const double d = rk - rm;
        const double v = ik + im;
        const double e = ik - im;
        const double A = v * ck + d * sk;
        const double B = v * sk - d * ck;
        data[2 * k] = static_cast<float>(h * (u - A));
        data[2 * k + 1] = static_cast<float>(h * (e - B));
        data[2 * m] = static_cast<float>(h * (u + A));
        data[2 * m + 1] = static_cast<float>(-h * (e + B));
    }
    return complexFftInterleaved(data, half, 1);
}

float* realFftSineTable(int N) {
    if (N < 2) return nullptr;
    const int count = N / 2 + 1;
    float* table = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(count)));
    if (!table) return nullptr;
    for (int i = 0; i < count; ++i) table[i] = static_cast<float>(std::sin(2.0 * kPi * i / N));
    return table;
}

void realFftFreeTable(float* table) { std::free(table); }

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
            h->plan = buildPlan(N, dir, h->sineTable).release();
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
            if (h->direction < 0) {
                wideComplex(*plan, in, out);
                wideForwardUntangle(*plan, out);
            } else {
                wideInverseUntangle(*plan, in, out);
                wideComplex(*plan, out, out);
            }
        } else if (h->direction < 0) {
            plannedComplex(*plan, in, out);
            plannedForwardUntangle(*plan, out);
        } else {
            plannedInverseUntangle(*plan, in, out);
            plannedComplex(*plan, out, out);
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
    h->plan->wide = wide && wideSupported(*h->plan);
    return h->plan->wide;
}
