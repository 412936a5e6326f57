#include "upmix/upmix_data.h"
#include "upmix/lfe_run.h"
#include "upmix/upmix_bins.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <immintrin.h>

#include "kernels/aligned_array.h"
#include "kernels/cpu_info.h"
#include "kernels/fft.h"
#include "kernels/simd_lanes.h"
#include "kernels/sse_kernels.h"
#include "kernels/vector_kernels.h"

namespace {

const char kSite[] = "upmix_data";

// Bit pattern of 0.0f for vecFill.
constexpr std::uint32_t kZeroBits = 0u;

}  // namespace

// ---- Pan tables -------------------------------------------------------------------------------------

namespace {

constexpr int kPanTableSize = 600;

}  // namespace

int panTableSize() { return kPanTableSize; }

void buildPanGainTables(float* left, float* right, float* centre) {
    AlignedArray<float> grid;
    if (!grid.allocateUninitialised(kPanTableSize, kSite, __LINE__)) return;
    for (int j = 0; j < kPanTableSize; ++j) grid[j] = (static_cast<float>(j) + 0.5f) / 300.0f - 1.0f;

    // Loudspeakers at -30, 0 and +30 degrees; each pair of neighbours shares a source by the sine law
    // with a half-aperture of 15 degrees.
    const long double alpha = 0.2617993950843811;
    const long double sin2Alpha = std::sin(2.0L * alpha);
    const long double quarterPi = 0.7853982f;
    const long double tan30 = 0.5774f;
    const long double edge = 0.2618f;
    for (int j = 0; j < kPanTableSize; ++j) {
        const long double a = (static_cast<long double>(grid[j]) + 1.0L) * quarterPi;
        const long double sa = std::sin(a);
        const long double ca = std::cos(a);
        const float b = static_cast<float>(sa + ca);
        const long double theta = std::atan(tan30 * (sa - ca) / (sa + ca));
        long double gainLeft = 0.0L, gainRight = 0.0L, shareLeft = 0.0L, shareRight = 0.0L;
        if (theta <= 0.0L) {
            const long double phi = -edge - theta;
            const long double e = std::sin(phi + alpha) / sin2Alpha;
            const long double f = std::sin(alpha - phi) / sin2Alpha;
            const long double r = std::sqrt(e * e + f * f);
            gainLeft = e / r;
            shareLeft = f / r;
        }
        if (theta >= 0.0L) {
            const long double phi = edge - theta;
            const long double jj = std::sin(alpha - phi) / sin2Alpha;
            const long double k = std::sin(alpha + phi) / sin2Alpha;
            const long double r = std::sqrt(jj * jj + k * k);
            gainRight = jj / r;
            shareRight = k / r;
        }
        left[j] = static_cast<float>(gainLeft / b);
        right[j] = static_cast<float>(gainRight / b);
        centre[j] = static_cast<float>((shareLeft + shareRight) / b);
    }
}

int panToIndex(float p) {
    const float i = (p + 1.0f) * 300.0f - 0.5f;
    // Clamp before converting: NaN and values far outside the int range must not reach the cast.
    if (!(i >= 0.0f)) return 0;
    if (i >= static_cast<float>(kPanTableSize)) return kPanTableSize - 1;
    return static_cast<int>(i);
}

void panToIndices(const float* pan, int32_t* index, int n) {
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 scale = _mm_set1_ps(300.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 size = _mm_set1_ps(static_cast<float>(kPanTableSize));
    const __m128i last = _mm_set1_epi32(kPanTableSize - 1);
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m128 x = _mm_sub_ps(_mm_mul_ps(_mm_add_ps(_mm_loadu_ps(pan + k), one), scale), half);
        const __m128 inRange = _mm_cmpge_ps(x, _mm_setzero_ps());
        const __m128i beyond = _mm_castps_si128(_mm_cmpge_ps(x, size));
        // Lanes below 0, NaN or beyond the table become 0 before the conversion, so it never overflows.
        const __m128 safe = _mm_and_ps(_mm_andnot_ps(_mm_castsi128_ps(beyond), inRange), x);
        const __m128i truncated = _mm_cvttps_epi32(safe);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(index + k),
                         _mm_or_si128(_mm_andnot_si128(beyond, truncated), _mm_and_si128(beyond, last)));
    }
    for (; k < n; ++k) index[k] = panToIndex(pan[k]);
}

// ---- Exact sums (the spectral history's box sums, the mono measure) ---------------------------------

namespace {

// A sum of floats whose nonzero magnitudes lie close enough together is exact in double precision, in
// every order: all of them are multiples of the unit in the last place u of the smallest, so every
// partial sum of n of them is a multiple of u below n x 2^(E + 1), E the exponent of the largest, and
// the 53-bit significand holds every multiple of u below 2^53 u.  With exponent fields top and bottom
// (a subnormal counts as field 1) that is top - bottom <= 29 - ceil(log2 n).  An exact sum is also what
// an extended-precision running sum of the same floats holds, so rounding it to float gives the same
// float.

// Exponent fields of the largest and the smallest nonzero magnitude of x, their difference in *span
// (below zero when every element is zero); false when x holds a NaN or an infinity.
bool magnitudeSpan(const float* x, int n, int* span) {
    const __m128 inf = _mm_castsi128_ps(_mm_set1_epi32(0x7F800000));
    const __m128 zero = _mm_setzero_ps();
    __m128 largest = zero;
    __m128 smallest = inf;
    __m128 unordered = zero;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 v = absPacked(_mm_loadu_ps(x + i));
        unordered = _mm_or_ps(unordered, _mm_cmpunord_ps(v, v));
        largest = _mm_max_ps(v, largest);
        const __m128 nonzero = _mm_cmpneq_ps(v, zero);
        smallest = _mm_min_ps(_mm_or_ps(_mm_and_ps(nonzero, v), _mm_andnot_ps(nonzero, inf)), smallest);
    }
    float big[4], small[4], bad[4];
    _mm_storeu_ps(big, largest);
    _mm_storeu_ps(small, smallest);
    _mm_storeu_ps(bad, unordered);
    std::uint32_t top = 0, bottom = 0x7F800000u, nan = 0;
    auto take = [&](float value, float low, float flag) {
        std::uint32_t b, l, f;
        std::memcpy(&b, &value, 4);
        std::memcpy(&l, &low, 4);
        std::memcpy(&f, &flag, 4);
        b &= 0x7FFFFFFFu;
        l &= 0x7FFFFFFFu;
        if (b > top) top = b;
        if (l != 0 && l < bottom) bottom = l;
        nan |= f;
    };
    for (int j = 0; j < 4; ++j) take(big[j], small[j], bad[j]);
    for (; i < n; ++i) {
        std::uint32_t b;
        std::memcpy(&b, x + i, 4);
        b &= 0x7FFFFFFFu;
        if (b > 0x7F800000u) nan = 1;
        if (b > top) top = b;
        if (b != 0 && b < bottom) bottom = b;
    }
    if (nan != 0 || top >= 0x7F800000u) return false;
    if (top == 0) {
        *span = -1;
        return true;
    }
    const int topField = static_cast<int>(top >> 23);
    const int bottomField = static_cast<int>(bottom >> 23) < 1 ? 1 : static_cast<int>(bottom >> 23);
    *span = topField - bottomField;
    return true;
}

// Widest row whose box sums take the exact path.
constexpr int kMaxBoxWidth = 1024;

// Smallest c with 2^c >= n (n >= 1).
int bitsFor(int n) {
    int c = 0;
    while ((1 << c) < n) ++c;
    return c;
}

}  // namespace

// ---- Spectral history -------------------------------------------------------------------------------

bool SpectralHistory::create(int newDepth, int newWidth) {
    clear();
    depth = newDepth;
    width = newWidth;
    wideLanes = cpuHasAvx();
    bool ok = rows.allocateUninitialised(depth * width, kSite, __LINE__);
    ok = weights.allocate(depth * depth, kSite, __LINE__) && ok;
    if (weights.allocated()) {
        // Binomial coefficients C(depth - 1, i): 1 2 1 for depth 3, 1 4 6 4 1 for depth 5.
        long double b[16] = {};
        long double sum = 0.0L;
        b[0] = 1.0L;
        for (int i = 1; i < depth && i < 16; ++i) b[i] = (depth - i) * b[i - 1] / i;
        for (int i = 0; i < depth && i < 16; ++i) sum += b[i];
        for (int j = 0; j < depth && j < 16; ++j)
            for (int i = 0; i < depth && i < 16; ++i) weights[i + depth * j] = static_cast<float>(b[j] * b[i]);
        weightNorm = static_cast<float>(1.0L / (sum * sum));
        vecScale(weightNorm, weights.data(), weights.data(), depth * depth);
    }
    ok = scratch.allocate(width, kSite, __LINE__) && ok;
    ok = accum.allocate(width, kSite, __LINE__) && ok;
    ok = rowSums.allocate(depth * width, kSite, __LINE__) && ok;
    ok = runningSum.allocate(depth * width, kSite, __LINE__) && ok;
    return ok;
}

namespace {

// The interior of readBinomial 32 bins at a time: bin k's sum is norm first[k], then every term's
// weight[t] source[t][k] added in term order, in float, as the four-float loop forms it. Returns the first
// bin not done.
KV_TARGET_AVX int binomialBlocksAvx(const float* first, const float* const* source, const float* weight, int terms,
                                    float weightNorm, float* accum, int d) {
    int k = 0;
    const __m256 norm = _mm256_set1_ps(weightNorm);
    for (; k + 32 <= d; k += 32) {
        __m256 acc0 = _mm256_mul_ps(norm, _mm256_loadu_ps(first + k));
        __m256 acc1 = _mm256_mul_ps(norm, _mm256_loadu_ps(first + k + 8));
        __m256 acc2 = _mm256_mul_ps(norm, _mm256_loadu_ps(first + k + 16));
        __m256 acc3 = _mm256_mul_ps(norm, _mm256_loadu_ps(first + k + 24));
        for (int t = 0; t < terms; ++t) {
            const __m256 w = _mm256_set1_ps(weight[t]);
            const float* x = source[t] + k;
            acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(w, _mm256_loadu_ps(x)));
            acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(w, _mm256_loadu_ps(x + 8)));
            acc2 = _mm256_add_ps(acc2, _mm256_mul_ps(w, _mm256_loadu_ps(x + 16)));
            acc3 = _mm256_add_ps(acc3, _mm256_mul_ps(w, _mm256_loadu_ps(x + 24)));
        }
        _mm256_storeu_ps(accum + k, acc0);
        _mm256_storeu_ps(accum + k + 8, acc1);
        _mm256_storeu_ps(accum + k + 16, acc2);
        _mm256_storeu_ps(accum + k + 24, acc3);
    }
    _mm256_zeroupper();
    return k;
}

// Box windows k, k + 1, ... four at a time while the fourth one's last element is inside the row: each
// window's terms added in element order in double precision from its first element, as the two-window
// loop does. Returns the first window not done.
KV_TARGET_AVX int boxWindowsAvx(const double* wide, float* sums, int k, int width, int h) {
    for (; k + 3 + h < width; k += 4) {
        __m256d sum = _mm256_loadu_pd(wide + k - h);
        for (int m = k - h + 1; m <= k + h; ++m) sum = _mm256_add_pd(sum, _mm256_loadu_pd(wide + m));
        _mm_storeu_ps(sums + k, _mm256_cvtpd_ps(sum));
    }
    _mm256_zeroupper();
    return k;
}

}  // namespace

void SpectralHistory::push(const float* row) {
    vecCopy(row, rows.data() + writeIndex * width, width);
    if (writeIndex == depth - 1) full = 1;
    ++fillCount;
    writeIndex = (writeIndex + 1) % depth;
}

void SpectralHistory::advanceRead() {
    --fillCount;
    readIndex = (readIndex + 1) % depth;
}

void SpectralHistory::readDelayed(float* out) {
    target = out;
    vecCopy(rows.data() + readIndex * width, out, width);
    advanceRead();
}

const float* SpectralHistory::takeDelayed() {
    const float* row = rows.data() + readIndex * width;
    advanceRead();
    return row;
}

void SpectralHistory::readBinomial(float* out) {
    if (!full) {
        readDelayed(out);
        return;
    }
    target = out;
    const int h = depth / 2;
    const int d = width - depth + 1;
    const int e = rotation;
    // The edge bins lack neighbours on one side and keep the row being read.
    const float* current = rows.data() + readIndex * width;
    vecCopy(current, out, h);
    vecCopy(current + width - h, out + width - h, h);
    // The terms of the interior sum in the order they are added: the row at the rotation, unshifted,
    // with the norm as its weight, then every other (row, shift) pair with a weight, rows in storage
    // order and shifts upwards.
    constexpr int kMaxTerms = 16 * 16;
    const float* source[kMaxTerms];
    float weight[kMaxTerms];
    int terms = 0;
    for (int i = 0; i < depth; ++i) {
        const int age = ((i - e) % depth + depth) % depth;
        for (int f = 0; f < depth; ++f) {
            if (i == e && f == 0) continue;
            const float w = weights[age + depth * f];
            if (w == 0.0f) continue;
            source[terms] = rows.data() + i * width + f;
            weight[terms] = w;
            ++terms;
        }
    }
    // Each bin's sum is built term by term in that order, in float, with sixteen (then four) bins at a
    // time held in registers so the additions of different bins overlap (packed and scalar
    // single-precision products and sums round alike); the interior goes to accum and is copied once
    // at the end.
    const float* first = rows.data() + e * width;
    int k = wideLanes ? binomialBlocksAvx(first, source, weight, terms, weightNorm, accum.data(), d) : 0;
    for (; k + 16 <= d; k += 16) {
        const __m128 norm = _mm_set1_ps(weightNorm);
        __m128 acc0 = _mm_mul_ps(norm, _mm_loadu_ps(first + k));
        __m128 acc1 = _mm_mul_ps(norm, _mm_loadu_ps(first + k + 4));
        __m128 acc2 = _mm_mul_ps(norm, _mm_loadu_ps(first + k + 8));
        __m128 acc3 = _mm_mul_ps(norm, _mm_loadu_ps(first + k + 12));
        for (int t = 0; t < terms; ++t) {
            const __m128 w = _mm_set1_ps(weight[t]);
            const float* x = source[t] + k;
            acc0 = _mm_add_ps(acc0, _mm_mul_ps(w, _mm_loadu_ps(x)));
            acc1 = _mm_add_ps(acc1, _mm_mul_ps(w, _mm_loadu_ps(x + 4)));
            acc2 = _mm_add_ps(acc2, _mm_mul_ps(w, _mm_loadu_ps(x + 8)));
            acc3 = _mm_add_ps(acc3, _mm_mul_ps(w, _mm_loadu_ps(x + 12)));
        }
        _mm_storeu_ps(accum.data() + k, acc0);
        _mm_storeu_ps(accum.data() + k + 4, acc1);
        _mm_storeu_ps(accum.data() + k + 8, acc2);
        _mm_storeu_ps(accum.data() + k + 12, acc3);
    }
    for (; k + 4 <= d; k += 4) {
        float acc[4];
        for (int j = 0; j < 4; ++j) acc[j] = weightNorm * first[k + j];
        for (int t = 0; t < terms; ++t) {
            const float w = weight[t];
            const float* x = source[t] + k;
            float p[4];
            for (int j = 0; j < 4; ++j) p[j] = w * x[j];
            for (int j = 0; j < 4; ++j) acc[j] = acc[j] + p[j];
        }
        for (int j = 0; j < 4; ++j) accum[k + j] = acc[j];
    }
    for (; k < d; ++k) {
        float acc = weightNorm * first[k];
        for (int t = 0; t < terms; ++t) acc = acc + weight[t] * source[t][k];
        accum[k] = acc;
    }
    vecCopy(accum.data(), out + h, d);
    rotation = (e + 1) % depth;
    advanceRead();
}

void SpectralHistory::boxSums(const float* row, float* sums) const {
    const int h = depth / 2;
    int span = 0;
    if (width > 0 && width <= kMaxBoxWidth && magnitudeSpan(row, width, &span) && span <= 29 - bitsFor(depth + 1)) {
        // The running sum below never holds more than depth + 1 terms and is then exact at every step,
        // so each window can be summed on its own in double precision, two windows at a time.
        double wide[kMaxBoxWidth];
        for (int m = 0; m < width; ++m) wide[m] = row[m];
        auto window = [&](int k) {
            const int first = k - h < 0 ? 0 : k - h;
            const int last = k + h < width ? k + h : width - 1;
            double sum = 0.0;
            for (int m = first; m <= last; ++m) sum += wide[m];
            return sum;
        };
        int k = 0;
        for (; k < h && k < width; ++k) sums[k] = static_cast<float>(window(k));
        if (wideLanes) k = boxWindowsAvx(wide, sums, k, width, h);
        for (; k + 1 + h < width; k += 2) {
            __m128d sum = _mm_loadu_pd(wide + k - h);
            for (int m = k - h + 1; m <= k + h; ++m) sum = _mm_add_pd(sum, _mm_loadu_pd(wide + m));
            const __m128 pair = _mm_cvtpd_ps(sum);
            _mm_store_ss(sums + k, pair);
            _mm_store_ss(sums + k + 1, _mm_shuffle_ps(pair, pair, 1));
        }
        for (; k < width; ++k) sums[k] = static_cast<float>(window(k));
        return;
    }
    long double s = 0.0L;
    for (int m = 0; m <= h && m < width; ++m) s += row[m];
    sums[0] = static_cast<float>(s);
    for (int k = 1; k < width; ++k) {
        if (k + h < width) s += row[k + h];
        if (k - h - 1 >= 0) s -= row[k - h - 1];
        sums[k] = static_cast<float>(s);
    }
}

void SpectralHistory::readAverage(float* out) {
    if (!full) {
        readDelayed(out);
        return;
    }
    target = out;
    if (!averageStarted) {
        readIndex = depth - 1;
        vecFill(kZeroBits, runningSum.data(), width);
        for (int r = 0; r < depth; ++r) {
            boxSums(rows.data() + r * width, rowSums.data() + r * width);
            vecAdd(runningSum.data(), rowSums.data() + r * width, runningSum.data(), width);
        }
        averageStarted = 1;
    } else {
        // Only the row replaced by the latest push changes; the running sum is adjusted, never rebuilt.
        float* sums = rowSums.data() + readIndex * width;
        vecSub(runningSum.data(), sums, runningSum.data(), width);
        boxSums(rows.data() + readIndex * width, sums);
        vecAdd(runningSum.data(), sums, runningSum.data(), width);
    }
    vecScale(1.0f / static_cast<float>(depth * depth), runningSum.data(), out, width);
    advanceRead();
}

// ---- LFE low-pass -----------------------------------------------------------------------------------

namespace {

// The filter's dot products have at most four terms, far too few to pay for a call through the kernel
// table; they are computed here exactly as the installed vecDot computes them, so the filter's output
// does not depend on which way it is reached.

// The portable reduction: a double-precision sum in element order, starting from the first product.
double dotSequential(const float* a, const float* b, int n) {
    if (n <= 0) return 0.0;
    double acc = static_cast<double>(a[0]) * b[0];
    for (int i = 1; i < n; ++i) acc += static_cast<double>(a[i]) * b[i];
    return acc;
}

// The SSE reduction for n < 8 (no 8-block): with both pointers aligned, a 4-block of single-precision
// products added to zeroed accumulators, the lanes folded as (l1 + l3) + (l0 + l2), the remaining
// terms added in double precision; misaligned, the portable reduction.  Adding the zeros is kept
// because it turns a -0 product into +0 exactly as the vector path does.
double dotSseShort(const float* a, const float* b, int n) {
    if (!(isAligned16(a) && isAligned16(b))) return dotSequential(a, b, n);
    float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int i = 0;
    if (n >= 4) {
        for (int k = 0; k < 4; ++k) lane[k] = (0.0f + a[k] * b[k]) + 0.0f;
        i = 4;
    } else {
        for (int k = 0; k < 4; ++k) lane[k] = 0.0f + 0.0f;
    }
    const float s = (lane[1] + lane[3]) + (lane[0] + lane[2]);
    double sum = s;
    for (; i < n; ++i) sum += static_cast<double>(a[i]) * b[i];
    return sum;
}

enum class DotKind { kSse, kPortable, kTable };

DotKind installedDot() {
    if (gKernelDispatchTable.vecDot == &sse::vecDot) return DotKind::kSse;
    if (gKernelDispatchTable.vecDot == portableKernelTable().vecDot) return DotKind::kPortable;
    return DotKind::kTable;
}

double dotAs(DotKind kind, const float* a, const float* b, int n) {
    switch (kind) {
    case DotKind::kSse: return dotSseShort(a, b, n);
    case DotKind::kPortable: return dotSequential(a, b, n);
    case DotKind::kTable: break;
    }
    return vecDot(a, b, n);
}

}  // namespace

LfeLowpass::LfeLowpass() {
    feedback.allocate(4, kSite, __LINE__);
    feedForward.allocate(4, kSite, __LINE__);
    inputHistory.allocate(4, kSite, __LINE__);
    outputHistory.allocate(4, kSite, __LINE__);
    static const float kFeedback[3] = {0.9663834f, -2.9321945f, 2.9658062f};
    static const float kFeedForward[4] = {6.1416358e-7f, 1.8424907e-6f, 1.8424907e-6f, 6.1416358e-7f};
    long double sum = 0.0L;
    for (float c : kFeedback) sum += c;
    for (float c : kFeedForward) sum += c;
    norm = static_cast<float>(1.0L / sum);
    if (feedback.allocated()) std::memcpy(feedback.data(), kFeedback, sizeof kFeedback);
    if (feedForward.allocated()) std::memcpy(feedForward.data(), kFeedForward, sizeof kFeedForward);
}

bool LfeLowpass::valid() const {
    return feedback.allocated() && feedForward.allocated() && inputHistory.allocated() && outputHistory.allocated();
}

void LfeLowpass::reset() {
    if (inputHistory.allocated()) vecFill(kZeroBits, inputHistory.data(), 4);
    if (outputHistory.allocated()) vecFill(kZeroBits, outputHistory.data(), 4);
    inputIndex = 0;
    outputIndex = 0;
}

float LfeLowpass::step(float x, int kind) {
    const DotKind k = static_cast<DotKind>(kind);
    inputHistory[inputIndex] = x;
    inputIndex = (inputIndex + 1) % 4;
    // Both histories are rings; the oldest entry sits at the index, so each dot product is taken in two
    // pieces, oldest first.
    // An empty second piece adds exactly 0 and is skipped.
    const int ii = inputIndex;
    float y = static_cast<float>(dotAs(k, feedForward.data(), inputHistory.data() + ii, 4 - ii));
    if (ii != 0) y = static_cast<float>(y + dotAs(k, feedForward.data() + 4 - ii, inputHistory.data(), ii));
    const int oi = outputIndex;
    float z = static_cast<float>(dotAs(k, feedback.data(), outputHistory.data() + oi, 3 - oi));
    if (oi != 0) z = static_cast<float>(z + dotAs(k, feedback.data() + 3 - oi, outputHistory.data(), oi));
    y = y + z;
    outputHistory[oi] = norm * y;
    outputIndex = (oi + 1) % 3;
    return y;
}

float LfeLowpass::sample(float x) { return step(x, static_cast<int>(installedDot())); }

LfeLowpass::RunMode LfeLowpass::runMode(int* kind) const {
    const DotKind k = installedDot();
    *kind = static_cast<int>(k);
    const bool ringsAligned = isAligned16(feedForward.data()) && isAligned16(inputHistory.data()) &&
                              isAligned16(feedback.data()) && isAligned16(outputHistory.data());
    if (k == DotKind::kTable || !ringsAligned) return kStepped;
    return k == DotKind::kSse ? kSseDot : kPortableDot;
}

void LfeLowpass::block(float* data, int n) {
    run(data, n, [data](int i, float y) { data[i] = y; });
}

// ---- FFT pair ---------------------------------------------------------------------------------------

bool RealFftPair::create(int n) {
    if (!forwardCreated) {
        realFftCreate(&forwardHandle, n, -1);
        forwardCreated = 1;
    }
    if (!inverseCreated) {
        realFftCreate(&inverseHandle, n, +1);
        inverseCreated = 1;
    }
    return forwardHandle != nullptr && inverseHandle != nullptr;
}

void RealFftPair::forward(const float* in, float* out, int n) {
    if (!forwardCreated) {
        realFftCreate(&forwardHandle, n, -1);
        forwardCreated = 1;
    }
    if (forwardHandle == nullptr) return;
    realFftApply(forwardHandle, in, out);
    out[n] = out[1];
    out[n + 1] = 0.0f;
    out[1] = 0.0f;
}

void RealFftPair::inverse(float* in, float* out, int n) {
    if (!inverseCreated) {
        realFftCreate(&inverseHandle, n, +1);
        inverseCreated = 1;
    }
    if (inverseHandle == nullptr) return;
    in[1] = in[n];
    realFftApply(inverseHandle, in, out);
}

void RealFftPair::forwardSplit(const float* in, float* split, float* work, int n) {
    if (!forwardCreated) {
        realFftCreate(&forwardHandle, n, -1);
        forwardCreated = 1;
    }
    if (forwardHandle == nullptr) return;
    realFftForwardSplit(forwardHandle, in, split, split + n / 2 + 1, work);
}

void RealFftPair::inverseSplit(const float* split, float* out, float* work, int n) {
    if (!inverseCreated) {
        realFftCreate(&inverseHandle, n, +1);
        inverseCreated = 1;
    }
    if (inverseHandle == nullptr) return;
    realFftInverseSplit(inverseHandle, split, split + n / 2 + 1, out, work);
}

void RealFftPair::destroy() {
    if (forwardCreated) realFftDestroy(&forwardHandle);
    if (inverseCreated) realFftDestroy(&inverseHandle);
    forwardHandle = nullptr;
    inverseHandle = nullptr;
    forwardCreated = 0;
    inverseCreated = 0;
}

// ---- Windows and weights ----------------------------------------------------------------------------

void tukeyWindow(float* w, int n, float alpha) {
    const double pi = 3.141592653589793;
    const double l = n - 1;
    const double al = static_cast<double>(alpha) * l;
    const int t = static_cast<int>(static_cast<double>(alpha) * l / 2.0 + 1.0);
    for (int i = 0; i < n; ++i) w[i] = 1.0f;
    for (int i = 0; i < t && i < n; ++i) w[i] = static_cast<float>((1.0 + std::cos(2.0 * pi * i / al - pi)) / 2.0);
    for (int i = n - t; i < n; ++i) {
        if (i < 0) continue;
        w[i] = static_cast<float>((1.0 + std::cos(2.0 * pi / alpha - pi - 2.0 * pi * (i - n / 2 - 1) / al)) / 2.0);
    }
}

void halfbandWeights(float* out, int n) {
    static const float kTaps[21] = {-0.0f,   -0.0001f, 0.0f,     0.0006f,  -0.0001f, -0.0017f, 0.0002f,
                                    0.004f,  -0.0003f, -0.0083f, 0.0005f,  0.0156f,  -0.0007f, -0.028f,
                                    0.0009f, 0.0499f,  -0.0011f, -0.0973f, 0.0012f,  0.3153f,  0.4988f};
    constexpr int kSize = 512;
    constexpr int kBins = kSize / 2 + 1;
    AlignedArray<float> frame, scratch, power;
    bool ok = frame.allocate(kSize + 2, kSite, __LINE__);
    ok = scratch.allocate(kSize + 2, kSite, __LINE__) && ok;
    ok = power.allocate(kBins, kSite, __LINE__) && ok;
    if (!ok) return;
    // Symmetric about tap 20.
    for (int i = 0; i <= 20; ++i) {
        frame[i] = kTaps[i];
        frame[40 - i] = kTaps[i];
    }
    float* f = frame.data();
    float* s = scratch.data();
    float* p = power.data();
    RealFftPair fft;
    fft.forward(f, f, kSize);
    splitSpectrum(f, f, s, kBins);
    const int m = n < kBins ? n : kBins;
    vecMul(f, f, p, kBins);
    vecMul(f + kBins, f + kBins, s, kBins);
    vecAdd(p, s, p, kBins);
    vecSqrt(p, out, m);
}

// ---- Curves -----------------------------------------------------------------------------------------

// The curves and the clamp are written without branches so the compiler can vectorise them; NaN fails
// every ordered comparison and so takes the "below" value.
void gateCurve(const float* in, float* out, int n) {
    mapLanes(in, out, n, [](auto lanes, auto q) { return gateOf<decltype(lanes)>(q); });
}

void ambienceCurve(const float* in, float* out, int n) {
    mapLanes(in, out, n, [](auto lanes, auto q) { return ambienceOf<decltype(lanes)>(q); });
}

void attackCurve(float* out) {
    static const float kAttack[16] = {0.0f,    0.0044f, 0.0178f, 0.04f,   0.0711f, 0.1111f, 0.16f,   0.2178f,
                                      0.2844f, 0.36f,   0.4444f, 0.5378f, 0.64f,   0.7511f, 0.8711f, 1.0f};
    std::memcpy(out, kAttack, sizeof kAttack);
}

void shapingCurves(float* shape1, float* shape2, const float* ones, int n) {
    float largest = 0.01f;
    for (int k = 0; k < n; ++k) {
        shape2[k] = static_cast<float>(1.0 + std::tanh(static_cast<double>(0.18849556f) * (k - 14)));
        if (shape2[k] > largest) largest = shape2[k];
    }
    for (int k = 0; k < n; ++k) shape2[k] = shape2[k] / largest;
    vecSub(ones, shape2, shape1, n);
}

void buildRandomTable(float* out, int n) {
    if (n > 1000) n = 1000;
    // The base values are a fixed list of uniform numbers given to six decimals: the first outputs of
    // the 15-bit linear congruential generator x <- 214013 x + 2531011 (mod 2^32) started from 1,
    // over 32767.  Each is printed to six decimals and read back, as a literal list would be.
    std::uint32_t x = 1;
    char text[32];
    for (int i = 0; i < n; ++i) {
        x = x * 214013u + 2531011u;
        const int r = static_cast<int>((x >> 16) & 0x7FFFu);
        std::snprintf(text, sizeof text, "%.6f", r / 32767.0);
        const float base = std::strtof(text, nullptr);
        out[i] = 6.0f * base - 2.0f;
    }
}

void clampNotAbove(float* data, float limit, float value, int n) {
    mapLanes(data, data, n, [limit, value](auto lanes, auto x) {
        using L = decltype(lanes);
        return notAbove<L>(x, L::set(limit), L::set(value));
    });
}

// ---- Mono measure and centre gains ------------------------------------------------------------------

float monoDetect(const float* L, const float* R, int n, float* scratch, float* state) {
    vecSub(L, R, scratch, n);
    vecAbs(scratch, scratch, n);
    long double sum = 0.0L;
    int span = 0;
    if (n > 0 && magnitudeSpan(scratch, n, &span) && span <= 29 - bitsFor(n)) {
        // The sum is exact, so eight running double sums give the same value as one.
        __m128d part0 = _mm_setzero_pd(), part1 = _mm_setzero_pd();
        __m128d part2 = _mm_setzero_pd(), part3 = _mm_setzero_pd();
        int i = 0;
        for (; i + 8 <= n; i += 8) {
            const __m128 a = _mm_loadu_ps(scratch + i);
            const __m128 b = _mm_loadu_ps(scratch + i + 4);
            part0 = _mm_add_pd(part0, _mm_cvtps_pd(a));
            part1 = _mm_add_pd(part1, _mm_cvtps_pd(_mm_movehl_ps(a, a)));
            part2 = _mm_add_pd(part2, _mm_cvtps_pd(b));
            part3 = _mm_add_pd(part3, _mm_cvtps_pd(_mm_movehl_ps(b, b)));
        }
        double lane[2];
        _mm_storeu_pd(lane, _mm_add_pd(_mm_add_pd(part0, part1), _mm_add_pd(part2, part3)));
        double exact = lane[0] + lane[1];
        for (; i < n; ++i) exact += scratch[i];
        sum = exact;
    } else {
        for (int i = 0; i < n; ++i) sum += scratch[i];
    }
    const float total = static_cast<float>(sum);
    *state = 0.95f * *state + 0.05f * total / static_cast<float>(n);
    return *state < 0.02f ? 1.0f - 50.0f * *state : 0.0f;
}

void centreGainsDefault(float* c, float* s1, float* s2) {
    const double c0 = static_cast<float>(std::pow(10.0, static_cast<double>(-0.03f)));
    const float s0 = static_cast<float>(std::sqrt((1.0 - c0 * c0) * 0.5));
    *c = static_cast<float>(c0);
    *s1 = s0;
    *s2 = s0;
}

void centreGainsFromDb(float x, float* c, float* s1, float* s2) {
    const float y = -std::fabs(x);
    if (y == 0.0f) {
        *c = 1.0f;
        *s1 = 0.0f;
        *s2 = 0.0f;
        return;
    }
    const double cg = static_cast<float>(std::pow(10.0, 0.05 * y));
    const float s = static_cast<float>(std::sqrt((1.0 - cg * cg) * 0.5));
    *c = static_cast<float>(cg);
    *s1 = s;
    *s2 = s;
}

// ---- Spectrum split and join ------------------------------------------------------------------------

// Both conversions move four bins at a time, which the compiler turns into shuffles.  When source and
// destination are the same array the result is built in scratch and copied back.
void splitSpectrum(const float* packed, float* split, float* scratch, int bins) {
    float* target = packed == split ? scratch : split;
    int k = 0;
    for (; k + 4 <= bins; k += 4) {
        float re[4], im[4];
        for (int j = 0; j < 4; ++j) {
            re[j] = packed[2 * (k + j)];
            im[j] = packed[2 * (k + j) + 1];
        }
        for (int j = 0; j < 4; ++j) {
            target[k + j] = re[j];
            target[bins + k + j] = im[j];
        }
    }
    for (; k < bins; ++k) {
        target[k] = packed[2 * k];
        target[bins + k] = packed[2 * k + 1];
    }
    if (target != split) vecCopy(scratch, split, 2 * bins);
}

void joinSpectrum(const float* split, float* packed, float* scratch, int bins) {
    int k = 0;
    for (; k + 4 <= bins; k += 4) {
        float re[4], im[4];
        for (int j = 0; j < 4; ++j) {
            re[j] = split[k + j];
            im[j] = split[bins + k + j];
        }
        for (int j = 0; j < 4; ++j) {
            scratch[2 * (k + j)] = re[j];
            scratch[2 * (k + j) + 1] = im[j];
        }
    }
    for (; k < bins; ++k) {
        scratch[2 * k] = split[k];
        scratch[2 * k + 1] = split[bins + k];
    }
    vecCopy(scratch, packed, 2 * bins);
}
