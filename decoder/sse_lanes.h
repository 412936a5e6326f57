// Four independent floats in the lanes of one SSE register, for transforms written once over a value type
// and run on float or on Lanes with the same operations in the same order: every lane gets exactly the bits
// a scalar run gives. Internal to the decoder's filterbanks.
#pragma once

#include <xmmintrin.h>

struct Lanes {
    __m128 v;
};
inline Lanes operator+(Lanes a, Lanes b) { return {_mm_add_ps(a.v, b.v)}; }
inline Lanes operator-(Lanes a, Lanes b) { return {_mm_sub_ps(a.v, b.v)}; }
inline Lanes operator-(Lanes a) { return {_mm_xor_ps(a.v, _mm_set1_ps(-0.0f))}; }
inline Lanes operator*(Lanes a, float f) { return {_mm_mul_ps(a.v, _mm_set1_ps(f))}; }
inline Lanes& operator+=(Lanes& a, Lanes b) { return a = a + b; }

// Stores count (a multiple of 4) results of four lanes as four rows: lane j of v[i] goes to rows[j][i].
inline void StoreLanesAsRows(const Lanes* v, int count, float (*rows)[36]) {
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
