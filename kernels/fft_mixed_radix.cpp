// Mixed-radix complex FFT (Singleton's in-place algorithm) and the real FFT on top of it.
//
// The complex transform runs one decimation-in-frequency pass per factor of n: the current span is
// split into p sub-spans, each group of p elements gets a p-point DFT and the outputs are rotated by
// powers of e^(+-2 pi i j / span). After the last pass the spectrum sits in mixed-radix digit-
// reversed order; the factor list is arranged symmetrically (square factors, square-free factors,
// square factors again in reverse) so the reordering splits into pair swaps for the square part and
// one bounded cycle permutation of the square-free part.
//
// This is the reference every other path of the FFT is held to: the planned handle code reproduces
// its arithmetic bit for bit.
#include "kernels/fft.h"
#include "kernels/fft_internal.h"

#include "kernels/vector_kernels.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>

using namespace fft_detail;

namespace fft_detail {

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

}  // namespace fft_detail

namespace {

constexpr int kMaxFactors = 11;             // factor list length, appended square factors included
constexpr int kMaxOddFactor = 23;           // largest factor a pass can transform
constexpr int kMaxSquareFreeProduct = 210;  // largest square-free block the permutation can hold

constexpr double kSin60 = 0.8660254037844386;
constexpr double kSin72 = 0.9510565162951535;
constexpr double kCos72 = 0.3090169943749474;

// One transform of n points starting at re[0]/im[0], element i at index i * stride.
struct Line {
    float* re;
    float* im;
    ptrdiff_t stride;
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
