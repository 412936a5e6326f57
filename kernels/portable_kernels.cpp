// Portable kernels.  Each family (dense and strided, float and integer) is one loop template applied to
// one element operation; a dense array is a strided array of stride 1.
#include "kernels/portable_kernels.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace portable {
namespace {

using Index = std::ptrdiff_t;

// ---- Loop shapes ----

// Two inputs, one output.  An odd element 0 goes first, then pairs whose inputs are both read before
// either output is written, so in-place use (out == a or out == b) is safe.
template <class In, class Out, class Op>
inline void binaryLoop(const In* a, Index sa, const In* b, Index sb, Out* out, Index so, int n, Op op) {
    if (n <= 0) {
        return;
    }
    int i = 0;
    if (n & 1) {
        out[0] = op(a[0], b[0]);
        i = 1;
    }
    for (; i < n; i += 2) {
        const Index i0 = i;
        const Index i1 = i0 + 1;
        const In a0 = a[i0 * sa];
        const In a1 = a[i1 * sa];
        const In b0 = b[i0 * sb];
        const In b1 = b[i1 * sb];
        out[i0 * so] = op(a0, b0);
        out[i1 * so] = op(a1, b1);
    }
}

// One input, one output, same shape as binaryLoop.
template <class In, class Out, class Op>
inline void unaryLoop(const In* src, Index ss, Out* dst, Index ds, int n, Op op) {
    if (n <= 0) {
        return;
    }
    int i = 0;
    if (n & 1) {
        dst[0] = op(src[0]);
        i = 1;
    }
    for (; i < n; i += 2) {
        const Index i0 = i;
        const Index i1 = i0 + 1;
        const In x0 = src[i0 * ss];
        const In x1 = src[i1 * ss];
        dst[i0 * ds] = op(x0);
        dst[i1 * ds] = op(x1);
    }
}

// Sequential double-precision sum of term(a[i], b[i]) in element order, starting from the term of
// element 0; one addition per term, so the result does not depend on how the loop is unrolled.
template <class Term>
inline double reduceLoop(const float* a, Index sa, const float* b, Index sb, int n, Term term) {
    if (n <= 0) {
        return 0.0;
    }
    double acc = term(a[0], b[0]);
    for (int i = 1; i < n; ++i) {
        const Index k = i;
        acc += term(a[k * sa], b[k * sb]);
    }
    return acc;
}

// Forward copy of n words (or bytes) in increasing address order; a destination at or before the
// source may overlap it.  Copied through memcpy of one element so every bit pattern survives.
template <class T>
inline void forwardCopy(const T* src, T* dst, int n) {
    for (int i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, src + i, sizeof v);
        std::memcpy(dst + i, &v, sizeof v);
    }
}

template <class T, class Pattern>
inline void fillLoop(Pattern value, T* dst, Index stride, int n) {
    static_assert(sizeof(T) == sizeof(Pattern), "a fill stores one 32-bit pattern per element");
    for (int i = 0; i < n; ++i) {
        std::memcpy(dst + static_cast<Index>(i) * stride, &value, sizeof value);
    }
}

// ---- Element operations ----

// Integer results wrap modulo 2^32: the arithmetic is done on unsigned values.
inline std::int32_t wrap(std::uint32_t v) { return static_cast<std::int32_t>(v); }
inline std::uint32_t bitsOf(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// Float results are formed in double precision and rounded to float once.
inline float toFloat(double v) { return static_cast<float>(v); }

struct AddF {
    float operator()(float a, float b) const { return toFloat(double(a) + double(b)); }
};
struct SubF {
    float operator()(float a, float b) const { return toFloat(double(a) - double(b)); }
};
struct MulF {
    float operator()(float a, float b) const { return toFloat(double(a) * double(b)); }
};
struct DivF {
    float operator()(float a, float b) const { return toFloat(double(a) / double(b)); }
};
// A NaN in either operand makes the comparison false and yields b.
struct MinF {
    float operator()(float a, float b) const { return a <= b ? a : b; }
};
struct MaxF {
    float operator()(float a, float b) const { return a >= b ? a : b; }
};

struct AddI {
    std::int32_t operator()(std::int32_t a, std::int32_t b) const { return wrap(bitsOf(a) + bitsOf(b)); }
};
struct SubI {
    std::int32_t operator()(std::int32_t a, std::int32_t b) const { return wrap(bitsOf(a) - bitsOf(b)); }
};
struct MulI {
    std::int32_t operator()(std::int32_t a, std::int32_t b) const { return wrap(bitsOf(a) * bitsOf(b)); }
};
// Truncating division.  -2147483648 / -1 is not a valid request; it wraps to -2147483648 here
// (as a negation) instead of trapping.
struct DivI {
    std::int32_t operator()(std::int32_t a, std::int32_t b) const { return b == -1 ? wrap(0u - bitsOf(a)) : a / b; }
};
struct MinI {
    std::int32_t operator()(std::int32_t a, std::int32_t b) const { return a < b ? a : b; }
};
struct MaxI {
    std::int32_t operator()(std::int32_t a, std::int32_t b) const { return a > b ? a : b; }
};

struct Identity {
    template <class T>
    T operator()(T x) const {
        return x;
    }
};

// Bound scalar parameters.
template <class T, class Op>
struct WithLeft {  // op(p, x)
    T p;
    Op op;
    T operator()(T x) const { return op(p, x); }
};

template <class T>
struct Clip {
    T lo;
    T hi;
    T operator()(T x) const { return x < lo ? lo : (x > hi ? hi : x); }
};

struct AbsF {
    float operator()(float x) const {
        std::uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        bits &= 0x7FFFFFFFu;
        float r;
        std::memcpy(&r, &bits, sizeof r);
        return r;
    }
};
struct SignF {  // -0.0 gives +1, NaN gives -1
    float operator()(float x) const { return x >= 0.0f ? 1.0f : -1.0f; }
};
struct AbsI {
    std::int32_t operator()(std::int32_t x) const { return x < 0 ? wrap(0u - bitsOf(x)) : x; }
};
struct SignI {
    std::int32_t operator()(std::int32_t x) const { return x < 0 ? -1 : 1; }
};

struct FloorF {
    float operator()(float x) const { return toFloat(std::floor(double(x))); }
};
struct CeilF {
    float operator()(float x) const { return toFloat(std::ceil(double(x))); }
};
// Halves round toward +infinity; x + 0.5 is formed in double so 0.49999997 stays below 1.
struct RoundF {
    float operator()(float x) const { return toFloat(std::floor(double(x) + 0.5)); }
};
struct TruncF {
    float operator()(float x) const {
        const double v = x;
        return toFloat(v >= 0.0 ? std::floor(v) : -std::floor(-v));
    }
};
struct SinF {
    float operator()(float x) const { return toFloat(std::sin(double(x))); }
};
struct CosF {
    float operator()(float x) const { return toFloat(std::cos(double(x))); }
};
// e^x as 2^t with t = x log2(e) split into its nearest integer k and the fraction f = t - k.
// An infinite x gives NaN (f is infinity minus infinity).
struct ExpF {
    float operator()(float x) const {
        const double t = double(x) * 1.4426950408889634;  // log2(e)
        const double k = std::nearbyint(t);
        const double f = t - k;
        return toFloat(std::exp2(f) * std::exp2(k));
    }
};
struct PowF {
    double p;
    float operator()(float x) const { return toFloat(std::pow(double(x), p)); }
};
struct LnF {
    float operator()(float x) const { return toFloat(std::log(double(x))); }
};
// The factors are log2(e) and log10(e) rounded to single precision, as the results are defined.
struct Log2F {
    float operator()(float x) const { return toFloat(std::log(double(x)) * double(1.442695f)); }
};
struct Log10F {
    float operator()(float x) const { return toFloat(std::log(double(x)) * double(0.4342945f)); }
};
struct ScaledLogF {  // c ln(d x) with d x kept in double
    double c;
    double d;
    float operator()(float x) const { return toFloat(c * std::log(d * double(x))); }
};
struct SqrtF {
    float operator()(float x) const { return toFloat(std::sqrt(double(x))); }
};

// ---- Dense single-precision paths ----
//
// For +, -, x, / and the square root of floats, rounding the exact result to double and then to float
// gives the same float as rounding it once (a double carries more than twice a float's precision), so
// plain single-precision arithmetic computes exactly the portable results above.  Dense calls whose
// output is either the very array of an input or lies apart from it run in blocks of four elements,
// each block read before it is written, which the compiler turns into packed instructions.  Partly
// overlapping arrays keep the pair loop, whose element order defines what they compute.

inline bool sameOrApart(const float* in, const float* out, int n) {
    const auto x = reinterpret_cast<std::uintptr_t>(in);
    const auto y = reinterpret_cast<std::uintptr_t>(out);
    const std::uintptr_t bytes = static_cast<std::uintptr_t>(n) * sizeof(float);
    return x == y || x + bytes <= y || y + bytes <= x;
}

struct AddS {
    float operator()(float a, float b) const { return a + b; }
};
struct SubS {
    float operator()(float a, float b) const { return a - b; }
};
struct MulS {
    float operator()(float a, float b) const { return a * b; }
};
struct DivS {
    float operator()(float a, float b) const { return a / b; }
};
// The library's square root of a float, correctly rounded like the double one; only a negative
// argument reaches the library call that sets errno.
struct SqrtS {
    float operator()(float x) const { return std::sqrt(x); }
};
struct ScaleS {
    float p;
    float operator()(float x) const { return p * x; }
};

template <class Op>
inline bool denseBinary(const float* a, const float* b, float* out, int n, Op op) {
    if (n <= 0 || !sameOrApart(a, out, n) || !sameOrApart(b, out, n)) return false;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        float x[4], y[4], r[4];
        for (int j = 0; j < 4; ++j) {
            x[j] = a[i + j];
            y[j] = b[i + j];
        }
        for (int j = 0; j < 4; ++j) r[j] = op(x[j], y[j]);
        for (int j = 0; j < 4; ++j) out[i + j] = r[j];
    }
    for (; i < n; ++i) out[i] = op(a[i], b[i]);
    return true;
}

template <class Op>
inline bool denseUnary(const float* src, float* dst, int n, Op op) {
    if (n <= 0 || !sameOrApart(src, dst, n)) return false;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        float x[4], r[4];
        for (int j = 0; j < 4; ++j) x[j] = src[i + j];
        for (int j = 0; j < 4; ++j) r[j] = op(x[j]);
        for (int j = 0; j < 4; ++j) dst[i + j] = r[j];
    }
    for (; i < n; ++i) dst[i] = op(src[i]);
    return true;
}

template <class T, class Op>
WithLeft<T, Op> bindLeft(T p, Op op) {
    return WithLeft<T, Op>{p, op};
}

// c + d x in double, truncated toward zero.  Values outside the int range (and NaN) give
// -2147483648, the integer-indefinite value the processor's own truncating conversions produce.
inline std::int32_t truncateToInt(double v) {
    if (!(v > -2147483649.0 && v < 2147483648.0)) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(v);
}

}  // namespace

// ---- Float arithmetic ----
void vecAdd(const float* a, const float* b, float* out, int n) {
    if (!denseBinary(a, b, out, n, AddS{})) binaryLoop(a, 1, b, 1, out, 1, n, AddF{});
}
void vecAddStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n) {
    binaryLoop(a, sa, b, sb, out, so, n, AddF{});
}
void vecSub(const float* a, const float* b, float* out, int n) {
    if (!denseBinary(a, b, out, n, SubS{})) binaryLoop(a, 1, b, 1, out, 1, n, SubF{});
}
void vecSubStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n) {
    binaryLoop(a, sa, b, sb, out, so, n, SubF{});
}
void vecMul(const float* a, const float* b, float* out, int n) {
    if (!denseBinary(a, b, out, n, MulS{})) binaryLoop(a, 1, b, 1, out, 1, n, MulF{});
}
void vecMulStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n) {
    binaryLoop(a, sa, b, sb, out, so, n, MulF{});
}
void vecDiv(const float* a, const float* b, float* out, int n) {
    if (!denseBinary(a, b, out, n, DivS{})) binaryLoop(a, 1, b, 1, out, 1, n, DivF{});
}
void vecDivStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n) {
    binaryLoop(a, sa, b, sb, out, so, n, DivF{});
}

// ---- Copies and fills ----
void vecCopy(const float* src, float* dst, int n) { forwardCopy(src, dst, n); }
void vecCopyStrided(const float* src, int ss, float* dst, int ds, int n) { unaryLoop(src, ss, dst, ds, n, Identity{}); }

void vecScale(float p, const float* src, float* dst, int n) {
    if (!denseUnary(src, dst, n, ScaleS{p})) unaryLoop(src, 1, dst, 1, n, bindLeft(p, MulF{}));
}
void vecScaleStrided(float p, const float* src, int ss, float* dst, int ds, int n) {
    unaryLoop(src, ss, dst, ds, n, bindLeft(p, MulF{}));
}

void vecFill(std::uint32_t value, float* dst, int n) { fillLoop(value, dst, 1, n); }
void vecFillStrided(std::uint32_t value, float* dst, int stride, int n) { fillLoop(value, dst, stride, n); }

// ---- Reductions ----
namespace {
struct ProductTerm {
    double operator()(float a, float b) const { return double(a) * double(b); }
};
struct SquaredDifferenceTerm {
    double operator()(float a, float b) const {
        const double d = double(a) - double(b);
        return d * d;
    }
};
struct SquareTerm {  // b is a itself
    double operator()(float a, float) const { return double(a) * double(a); }
};
}  // namespace

double vecDot(const float* a, const float* b, int n) { return reduceLoop(a, 1, b, 1, n, ProductTerm{}); }
double vecDotStrided(const float* a, int sa, const float* b, int sb, int n) {
    return reduceLoop(a, sa, b, sb, n, ProductTerm{});
}
double vecSquaredDistance(const float* a, const float* b, int n) {
    return reduceLoop(a, 1, b, 1, n, SquaredDifferenceTerm{});
}
double vecSquaredDistanceStrided(const float* a, int sa, const float* b, int sb, int n) {
    return reduceLoop(a, sa, b, sb, n, SquaredDifferenceTerm{});
}
double vecEnergy(const float* a, int n) { return reduceLoop(a, 1, a, 1, n, SquareTerm{}); }

// dst[k] = re^2 + im^2 of the pair (src[2k], src[2k+1]).  Pair k is read before dst[k] is written and
// dst[k] never lies past src[2k], so src == dst works.
void vecComplexPower(const float* src, float* dst, int n) {
    for (int k = 0; k < n; ++k) {
        const double re = src[2 * static_cast<Index>(k)];
        const double im = src[2 * static_cast<Index>(k) + 1];
        dst[k] = toFloat(re * re + im * im);
    }
}

// ---- Integer arithmetic ----
void vecAddInt(const std::int32_t* a, const std::int32_t* b, std::int32_t* out, int n) {
    binaryLoop(a, 1, b, 1, out, 1, n, AddI{});
}
void vecAddIntStrided(const std::int32_t* a, int sa, const std::int32_t* b, int sb, std::int32_t* out, int so, int n) {
    binaryLoop(a, sa, b, sb, out, so, n, AddI{});
}
void vecSubInt(const std::int32_t* a, const std::int32_t* b, std::int32_t* out, int n) {
    binaryLoop(a, 1, b, 1, out, 1, n, SubI{});
}
void vecSubIntStrided(const std::int32_t* a, int sa, const std::int32_t* b, int sb, std::int32_t* out, int so, int n) {
    binaryLoop(a, sa, b, sb, out, so, n, SubI{});
}
void vecMulInt(const std::int32_t* a, const std::int32_t* b, std::int32_t* out, int n) {
    binaryLoop(a, 1, b, 1, out, 1, n, MulI{});
}
void vecMulIntStrided(const std::int32_t* a, int sa, const std::int32_t* b, int sb, std::int32_t* out, int so, int n) {
    binaryLoop(a, sa, b, sb, out, so, n, MulI{});
}
void vecDivInt(const std::int32_t* a, const std::int32_t* b, std::int32_t* out, int n) {
    binaryLoop(a, 1, b, 1, out, 1, n, DivI{});
}
void vecDivIntStrided(const std::int32_t* a, int sa, const std::int32_t* b, int sb, std::int32_t* out, int so, int n) {
    binaryLoop(a, sa, b, sb, out, so, n, DivI{});
}
void vecScaleInt(std::int32_t p, const std::int32_t* src, std::int32_t* dst, int n) {
    unaryLoop(src, 1, dst, 1, n, bindLeft(p, MulI{}));
}
void vecScaleIntStrided(std::int32_t p, const std::int32_t* src, int ss, std::int32_t* dst, int ds, int n) {
    unaryLoop(src, ss, dst, ds, n, bindLeft(p, MulI{}));
}

void vecScaleInPlace(float s, float* data, int n) { unaryLoop(data, 1, data, 1, n, bindLeft(s, MulF{})); }
void vecScaleIntInPlace(std::int32_t s, std::int32_t* data, int n) {
    unaryLoop(data, 1, data, 1, n, bindLeft(s, MulI{}));
}

void vecCopyInt(const std::int32_t* src, std::int32_t* dst, int n) { forwardCopy(src, dst, n); }
void vecCopyIntStrided(const std::int32_t* src, int ss, std::int32_t* dst, int ds, int n) {
    unaryLoop(src, ss, dst, ds, n, Identity{});
}
void vecFillInt(std::int32_t value, std::int32_t* dst, int n) { fillLoop(value, dst, 1, n); }
void vecFillIntStrided(std::int32_t value, std::int32_t* dst, int stride, int n) { fillLoop(value, dst, stride, n); }
void vecCopyBytes(const std::uint8_t* src, std::uint8_t* dst, int n) { forwardCopy(src, dst, n); }

// ---- Comparisons, magnitude, sign ----
void vecMin(const float* a, const float* b, float* out, int n) { binaryLoop(a, 1, b, 1, out, 1, n, MinF{}); }
void vecMinStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n) {
    binaryLoop(a, sa, b, sb, out, so, n, MinF{});
}
void vecMax(const float* a, const float* b, float* out, int n) { binaryLoop(a, 1, b, 1, out, 1, n, MaxF{}); }
void vecMaxStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n) {
    binaryLoop(a, sa, b, sb, out, so, n, MaxF{});
}
void vecAbs(const float* src, float* dst, int n) { unaryLoop(src, 1, dst, 1, n, AbsF{}); }
void vecAbsStrided(const float* src, int ss, float* dst, int ds, int n) { unaryLoop(src, ss, dst, ds, n, AbsF{}); }
void vecClip(float lo, float hi, const float* src, float* dst, int n) {
    unaryLoop(src, 1, dst, 1, n, Clip<float>{lo, hi});
}
void vecClipStrided(float lo, float hi, const float* src, int ss, float* dst, int ds, int n) {
    unaryLoop(src, ss, dst, ds, n, Clip<float>{lo, hi});
}
void vecSign(const float* src, float* dst, int n) { unaryLoop(src, 1, dst, 1, n, SignF{}); }
void vecSignStrided(const float* src, int ss, float* dst, int ds, int n) { unaryLoop(src, ss, dst, ds, n, SignF{}); }

void vecMinInt(const std::int32_t* a, const std::int32_t* b, std::int32_t* out, int n) {
    binaryLoop(a, 1, b, 1, out, 1, n, MinI{});
}
void vecMinIntStrided(const std::int32_t* a, int sa, const std::int32_t* b, int sb, std::int32_t* out, int so, int n) {
    binaryLoop(a, sa, b, sb, out, so, n, MinI{});
}
void vecMaxInt(const std::int32_t* a, const std::int32_t* b, std::int32_t* out, int n) {
    binaryLoop(a, 1, b, 1, out, 1, n, MaxI{});
}
void vecMaxIntStrided(const std::int32_t* a, int sa, const std::int32_t* b, int sb, std::int32_t* out, int so, int n) {
    binaryLoop(a, sa, b, sb, out, so, n, MaxI{});
}
void vecAbsInt(const std::int32_t* src, std::int32_t* dst, int n) { unaryLoop(src, 1, dst, 1, n, AbsI{}); }
void vecAbsIntStrided(const std::int32_t* src, int ss, std::int32_t* dst, int ds, int n) {
    unaryLoop(src, ss, dst, ds, n, AbsI{});
}
void vecClipInt(std::int32_t lo, std::int32_t hi, const std::int32_t* src, std::int32_t* dst, int n) {
    unaryLoop(src, 1, dst, 1, n, Clip<std::int32_t>{lo, hi});
}
void vecClipIntStrided(std::int32_t lo, std::int32_t hi, const std::int32_t* src, int ss, std::int32_t* dst, int ds,
                       int n) {
    unaryLoop(src, ss, dst, ds, n, Clip<std::int32_t>{lo, hi});
}
void vecSignInt(const std::int32_t* src, std::int32_t* dst, int n) { unaryLoop(src, 1, dst, 1, n, SignI{}); }
void vecSignIntStrided(const std::int32_t* src, int ss, std::int32_t* dst, int ds, int n) {
    unaryLoop(src, ss, dst, ds, n, SignI{});
}

// ---- Rounding ----
void vecFloor(const float* src, float* dst, int n) { unaryLoop(src, 1, dst, 1, n, FloorF{}); }
void vecFloorStrided(const float* src, int ss, float* dst, int ds, int n) { unaryLoop(src, ss, dst, ds, n, FloorF{}); }
void vecCeil(const float* src, float* dst, int n) { unaryLoop(src, 1, dst, 1, n, CeilF{}); }
void vecCeilStrided(const float* src, int ss, float* dst, int ds, int n) { unaryLoop(src, ss, dst, ds, n, CeilF{}); }

// Number of arithmetic right shifts that bring n - 1 to 0: the smallest k with 2^k >= n, and 0 for
// every n <= 1 (a negative n - 1 never shifts down to 0, so it counts nothing).
int ceilLog2(int n) {
    std::int64_t m = static_cast<std::int64_t>(n) - 1;
    int count = 0;
    while (m > 0) {
        m >>= 1;
        ++count;
    }
    return count;
}

void vecRound(const float* src, float* dst, int n) { unaryLoop(src, 1, dst, 1, n, RoundF{}); }
void vecRoundStrided(const float* src, int ss, float* dst, int ds, int n) { unaryLoop(src, ss, dst, ds, n, RoundF{}); }
void vecTrunc(const float* src, float* dst, int n) { unaryLoop(src, 1, dst, 1, n, TruncF{}); }
void vecTruncStrided(const float* src, int ss, float* dst, int ds, int n) { unaryLoop(src, ss, dst, ds, n, TruncF{}); }

// Round half away from zero and saturate to the 16-bit range.  The integer conversion truncates, so
// -0.3 becomes +0.0; a NaN passes none of the tests and leaves its destination as it was.
void vecRoundSaturate16(const float* src, float* dst, int n) {
    for (int i = 0; i < n; ++i) {
        const float x = src[i];
        if (x > 32767.0f) {
            dst[i] = 32767.0f;
        } else if (x < -32768.0f) {
            dst[i] = -32768.0f;
        } else if (x > 0.0f) {
            dst[i] = static_cast<float>(static_cast<std::int32_t>(double(x) + 0.5));
        } else if (x <= 0.0f) {
            dst[i] = static_cast<float>(static_cast<std::int32_t>(double(x) - 0.5));
        }
    }
}

// ---- Transcendental functions ----
void vecSin(const float* src, float* dst, int n) { unaryLoop(src, 1, dst, 1, n, SinF{}); }
void vecSinStrided(const float* src, int ss, float* dst, int ds, int n) { unaryLoop(src, ss, dst, ds, n, SinF{}); }
void vecCos(const float* src, float* dst, int n) { unaryLoop(src, 1, dst, 1, n, CosF{}); }
void vecCosStrided(const float* src, int ss, float* dst, int ds, int n) { unaryLoop(src, ss, dst, ds, n, CosF{}); }
void vecExp(const float* src, float* dst, int n) { unaryLoop(src, 1, dst, 1, n, ExpF{}); }
void vecExpStrided(const float* src, int ss, float* dst, int ds, int n) { unaryLoop(src, ss, dst, ds, n, ExpF{}); }
void vecPow(float p, const float* src, float* dst, int n) { unaryLoop(src, 1, dst, 1, n, PowF{p}); }
void vecPowStrided(float p, const float* src, int ss, float* dst, int ds, int n) {
    unaryLoop(src, ss, dst, ds, n, PowF{p});
}
void vecLn(const float* src, float* dst, int n) { unaryLoop(src, 1, dst, 1, n, LnF{}); }
void vecLnStrided(const float* src, int ss, float* dst, int ds, int n) { unaryLoop(src, ss, dst, ds, n, LnF{}); }
void vecLog2(const float* src, float* dst, int n) { unaryLoop(src, 1, dst, 1, n, Log2F{}); }
void vecLog2Strided(const float* src, int ss, float* dst, int ds, int n) { unaryLoop(src, ss, dst, ds, n, Log2F{}); }
void vecLog10(const float* src, float* dst, int n) { unaryLoop(src, 1, dst, 1, n, Log10F{}); }
void vecLog10Strided(const float* src, int ss, float* dst, int ds, int n) { unaryLoop(src, ss, dst, ds, n, Log10F{}); }
void vecScaledLog(float c, float d, const float* src, float* dst, int n) {
    unaryLoop(src, 1, dst, 1, n, ScaledLogF{c, d});
}
void vecScaledLogStrided(float c, float d, const float* src, int ss, float* dst, int ds, int n) {
    unaryLoop(src, ss, dst, ds, n, ScaledLogF{c, d});
}
void vecSqrt(const float* src, float* dst, int n) {
    if (!denseUnary(src, dst, n, SqrtS{})) unaryLoop(src, 1, dst, 1, n, SqrtF{});
}
void vecSqrtStrided(const float* src, int ss, float* dst, int ds, int n) { unaryLoop(src, ss, dst, ds, n, SqrtF{}); }

// ---- Conversion ----
void vecToIntScaled(float c, float d, const float* src, std::int32_t* dst, int n) {
    const double cc = c;
    const double dd = d;
    for (int i = 0; i < n; ++i) {
        dst[i] = truncateToInt(cc + dd * double(src[i]));
    }
}

}  // namespace portable
