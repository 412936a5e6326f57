// Single-precision lane operations on one float or on four packed floats, for the upmixer's per-bin
// steps. One template body per step serves the packed blocks and the last, odd bins, so every bin gets the
// same IEEE operations in the same order (packed and scalar add, subtract, multiply, divide and square root
// round alike). A selection takes its "else" value when the comparison fails, NaN included.
#pragma once

#include <cmath>

#include <emmintrin.h>

struct ScalarLanes {
    using V = float;
    static V load(const float* p) { return *p; }
    static void store(float* p, V v) { *p = v; }
    static V set(float x) { return x; }
    static V add(V a, V b) { return a + b; }
    static V sub(V a, V b) { return a - b; }
    static V mul(V a, V b) { return a * b; }
    static V div(V a, V b) { return a / b; }
    static V sqrt(V a) { return std::sqrt(a); }
    static V abs(V a) { return std::fabs(a); }
    static V ifGreater(V a, V b, V x, V y) { return a > b ? x : y; }
    static V ifGreaterEqual(V a, V b, V x, V y) { return a >= b ? x : y; }
    static V ifLessEqual(V a, V b, V x, V y) { return a <= b ? x : y; }
};

struct PackedLanes {
    using V = __m128;
    static V load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    static V set(float x) { return _mm_set1_ps(x); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V sub(V a, V b) { return _mm_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    static V div(V a, V b) { return _mm_div_ps(a, b); }
    static V sqrt(V a) { return _mm_sqrt_ps(a); }
    static V abs(V a) { return _mm_and_ps(a, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF))); }
    static V pick(V mask, V x, V y) { return _mm_or_ps(_mm_and_ps(mask, x), _mm_andnot_ps(mask, y)); }
    static V ifGreater(V a, V b, V x, V y) { return pick(_mm_cmpgt_ps(a, b), x, y); }
    static V ifGreaterEqual(V a, V b, V x, V y) { return pick(_mm_cmpge_ps(a, b), x, y); }
    static V ifLessEqual(V a, V b, V x, V y) { return pick(_mm_cmple_ps(a, b), x, y); }
};

// x when it is greater than limit, else value (NaN included).
template <class L>
typename L::V notAbove(typename L::V x, typename L::V limit, typename L::V value) {
    return L::ifGreater(x, limit, x, value);
}

// Coherence gate: 0.9 below 0.75, 0 above 0.95, linear between.
template <class L>
typename L::V gateOf(typename L::V q) {
    const typename L::V mid = L::sub(L::set(4.275f), L::mul(L::set(4.5f), q));
    const typename L::V upper = L::ifGreater(q, L::set(0.95f), L::set(0.0f), mid);
    return L::ifGreaterEqual(q, L::set(0.75f), upper, L::set(0.9f));
}

// Ambience gain: 1 below 0.5, 0 above 0.7, linear between.
template <class L>
typename L::V ambienceOf(typename L::V q) {
    const typename L::V mid = L::sub(L::set(3.5f), L::mul(L::set(5.0f), q));
    const typename L::V upper = L::ifGreater(q, L::set(0.7f), L::set(0.0f), mid);
    return L::ifGreaterEqual(q, L::set(0.5f), upper, L::set(1.0f));
}

// out[i] = f(in[i]) for a lane step f, four elements at a time and the rest one by one (in may be out).
template <class Step>
void mapLanes(const float* in, float* out, int n, Step step) {
    int i = 0;
    for (; i + 4 <= n; i += 4) PackedLanes::store(out + i, step(PackedLanes{}, PackedLanes::load(in + i)));
    for (; i < n; ++i) out[i] = step(ScalarLanes{}, in[i]);
}
