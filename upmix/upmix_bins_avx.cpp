// The per-bin analysis steps on eight floats per AVX register. The same IEEE operations run in every lane
// (packed and scalar add, subtract, multiply, divide and square root round alike; a comparison is false for
// NaN in both; a selection and a sign clear are bit operations), so each bin gets the bits of the four-lane
// code. Everything below the target switch is compiled for AVX and has internal linkage, apart from the two
// entry points.
#include "upmix/upmix_bins_avx.h"

#include <immintrin.h>

#include <cmath>

#include "kernels/simd_lanes.h"
#include "upmix/upmix_core.h"
#include "upmix/upmix_data.h"

#pragma GCC push_options
#pragma GCC target("avx")

namespace {

struct Float8 {
    __m256 v;
};

// The lane policy of kernels/simd_lanes.h on eight floats.
struct EightLanes {
    using V = Float8;
    static constexpr int kWidth = 8;
    static V load(const float* p) { return {_mm256_loadu_ps(p)}; }
    static void store(float* p, V v) { _mm256_storeu_ps(p, v.v); }
    static V set(float x) { return {_mm256_set1_ps(x)}; }
    static V add(V a, V b) { return {_mm256_add_ps(a.v, b.v)}; }
    static V sub(V a, V b) { return {_mm256_sub_ps(a.v, b.v)}; }
    static V mul(V a, V b) { return {_mm256_mul_ps(a.v, b.v)}; }
    static V div(V a, V b) { return {_mm256_div_ps(a.v, b.v)}; }
    static V sqrt(V a) { return {_mm256_sqrt_ps(a.v)}; }
    static V abs(V a) { return {_mm256_and_ps(a.v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)))}; }
    static V ifGreater(V a, V b, V x, V y) { return pick(_mm256_cmp_ps(a.v, b.v, _CMP_GT_OS), x, y); }
    static V ifGreaterEqual(V a, V b, V x, V y) { return pick(_mm256_cmp_ps(a.v, b.v, _CMP_GE_OS), x, y); }
    static V ifLessEqual(V a, V b, V x, V y) { return pick(_mm256_cmp_ps(a.v, b.v, _CMP_LE_OS), x, y); }

private:
    static V pick(__m256 mask, V x, V y) {
        return {_mm256_or_ps(_mm256_and_ps(mask, x.v), _mm256_andnot_ps(mask, y.v))};
    }
};

}  // namespace

#include "upmix/upmix_bins.h"

namespace {

template <class Step>
void forEachLane8(int first, int end, Step step) {
    int i = first;
    for (; i + 8 <= end; i += 8) step(EightLanes{}, i);
    for (; i + 4 <= end; i += 4) step(PackedLanes{}, i);
    for (; i < end; ++i) step(ScalarLanes{}, i);
}

}  // namespace

void analyseBinsAvx(UpmixCore& u, int first, int end) {
    forEachLane8(first, end, [&u](auto lanes, int bin) { analyseBins<decltype(lanes)>(u, bin); });
}

void ambienceBinsAvx(UpmixCore& u, int first, int end) {
    forEachLane8(first, end, [&u](auto lanes, int bin) { ambienceBins<decltype(lanes)>(u, bin); });
}

void redistributeBinsAvx(UpmixCore& u, int first, int end) {
    forEachLane8(first, end, [&u](auto lanes, int bin) { redistributeBins<decltype(lanes)>(u, bin, false); });
}

void meanUnitAvx(UpmixCore& u, int first, int end) {
    forEachLane8(first, end, [&u](auto lanes, int at) { meanUnit<decltype(lanes)>(u, at); });
}

void scaleUnitAvx(const float* phase, const float* m, float* split, int first, int end) {
    forEachLane8(first, end, [=](auto lanes, int bin) { scaleUnit<decltype(lanes)>(phase, m, split, bin); });
}

void followBinsAvx(SurroundTracker& s, const float* level, int first, int end) {
    forEachLane8(first, end, [&](auto lanes, int bin) { followBins<decltype(lanes)>(s, level, bin); });
}

void onsetBinsAvx(UpmixCore& c, SurroundTracker& s, float* level, float t, int first, int end) {
    forEachLane8(first, end, [&](auto lanes, int bin) { onsetBins<decltype(lanes)>(c, s, level, t, bin); });
}

#pragma GCC pop_options
