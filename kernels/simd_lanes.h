// Single-precision lanes: arithmetic written once and run on one float or on four floats in one SSE
// register, with the same IEEE operations in the same order, so every lane gets exactly the bits a scalar
// run gives (packed and scalar add, subtract, multiply, divide and square root round alike; a sign flip
// or a sign clear is a bit operation either way).  Two forms serve two styles of code:
// - Float4, a value type with the arithmetic operators, for transforms written as templates over a value
//   type T and run on float or on Float4 (the decoder's filterbanks);
// - the policies ScalarLanes and PackedLanes, whose V is float or Float4, for per-element steps that also
//   compare and select (the upmixer's per-bin steps): a selection takes its "else" value when the
//   comparison fails, NaN included, exactly as the scalar conditional does.
#pragma once

#include <cmath>
#include <cstdint>

#include <emmintrin.h>
#include <xmmintrin.h>

// True when p sits on a 16-byte boundary (where the SSE kernels take their vector path).
inline bool isAligned16(const void* p) { return (reinterpret_cast<std::uintptr_t>(p) & 15u) == 0; }

// |x|: the sign bit cleared, nothing else changed (IEEE abs, so NaN payloads are kept).
inline float absScalar(float x) { return std::fabs(x); }
inline __m128 absPacked(__m128 x) { return _mm_and_ps(x, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF))); }

// ---- Float4: four independent floats as one value --------------------------------------------------------

struct Float4 {
    __m128 v;
};

inline Float4 loadFloat4(const float* p) { return {_mm_loadu_ps(p)}; }
inline void storeFloat4(float* p, Float4 a) { _mm_storeu_ps(p, a.v); }
inline Float4 splatFloat4(float x) { return {_mm_set1_ps(x)}; }

inline Float4 operator+(Float4 a, Float4 b) { return {_mm_add_ps(a.v, b.v)}; }
inline Float4 operator-(Float4 a, Float4 b) { return {_mm_sub_ps(a.v, b.v)}; }
inline Float4 operator*(Float4 a, Float4 b) { return {_mm_mul_ps(a.v, b.v)}; }
inline Float4 operator/(Float4 a, Float4 b) { return {_mm_div_ps(a.v, b.v)}; }
// The exact negation: only the sign bit changes, as in the scalar -x.
inline Float4 operator-(Float4 a) { return {_mm_xor_ps(a.v, _mm_set1_ps(-0.0f))}; }
inline Float4 operator*(Float4 a, float f) { return {_mm_mul_ps(a.v, _mm_set1_ps(f))}; }
inline Float4& operator+=(Float4& a, Float4 b) { return a = a + b; }

// Stores count results (a multiple of 4) of four lanes as four rows: lane j of v[i] goes to rows[j][i].
template <int kRowLength>
inline void storeLanesAsRows(const Float4* v, int count, float (*rows)[kRowLength]) {
    for (int i = 0; i < count; i += 4) {
        __m128 r0 = v[i].v;
        __m128 r1 = v[i + 1].v;
        __m128 r2 = v[i + 2].v;
        __m128 r3 = v[i + 3].v;
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(rows[0] + i, r0);
        _mm_storeu_ps(rows[1] + i, r1);
        _mm_storeu_ps(rows[2] + i, r2);
        _mm_storeu_ps(rows[3] + i, r3);
    }
}

// ---- Lane policies: one step written once over L = ScalarLanes or PackedLanes ---------------------------

struct ScalarLanes {
    using V = float;
    static constexpr int kWidth = 1;
    static V load(const float* p) { return *p; }
    static void store(float* p, V v) { *p = v; }
    static V set(float x) { return x; }
    static V add(V a, V b) { return a + b; }
    static V sub(V a, V b) { return a - b; }
    static V mul(V a, V b) { return a * b; }
    static V div(V a, V b) { return a / b; }
    static V sqrt(V a) { return std::sqrt(a); }
    static V abs(V a) { return absScalar(a); }
    static V ifGreater(V a, V b, V x, V y) { return a > b ? x : y; }
    static V ifGreaterEqual(V a, V b, V x, V y) { return a >= b ? x : y; }
    static V ifLessEqual(V a, V b, V x, V y) { return a <= b ? x : y; }
};

struct PackedLanes {
    using V = Float4;
    static constexpr int kWidth = 4;
    static V load(const float* p) { return loadFloat4(p); }
    static void store(float* p, V v) { storeFloat4(p, v); }
    static V set(float x) { return splatFloat4(x); }
    static V add(V a, V b) { return a + b; }
    static V sub(V a, V b) { return a - b; }
    static V mul(V a, V b) { return a * b; }
    static V div(V a, V b) { return a / b; }
    static V sqrt(V a) { return {_mm_sqrt_ps(a.v)}; }
    static V abs(V a) { return {absPacked(a.v)}; }
    static V ifGreater(V a, V b, V x, V y) { return pick(_mm_cmpgt_ps(a.v, b.v), x, y); }
    static V ifGreaterEqual(V a, V b, V x, V y) { return pick(_mm_cmpge_ps(a.v, b.v), x, y); }
    static V ifLessEqual(V a, V b, V x, V y) { return pick(_mm_cmple_ps(a.v, b.v), x, y); }

private:
    static V pick(__m128 mask, V x, V y) { return {_mm_or_ps(_mm_and_ps(mask, x.v), _mm_andnot_ps(mask, y.v))}; }
};

// x when it is greater than limit, else value (NaN included).
template <class L>
typename L::V notAbove(typename L::V x, typename L::V limit, typename L::V value) {
    return L::ifGreater(x, limit, x, value);
}

// step(lanes, i) for i = first, first + 4, ... on PackedLanes while four elements remain before end, then
// on ScalarLanes for the rest.
template <class Step>
void forEachLane(int first, int end, Step step) {
    int i = first;
    for (; i + 4 <= end; i += 4) step(PackedLanes{}, i);
    for (; i < end; ++i) step(ScalarLanes{}, i);
}

// out[i] = step(lanes, in[i]) for i < n (in may be out).
template <class Step>
void mapLanes(const float* in, float* out, int n, Step step) {
    forEachLane(0, n, [&](auto lanes, int i) {
        using L = decltype(lanes);
        L::store(out + i, step(lanes, L::load(in + i)));
    });
}
