// Processor-specific kernel versions that installKernels() puts into the dispatch table.
//
// The SSE versions take a 4-wide single-precision vector path only when every pointer they test is
// 16-byte aligned (the count is never tested); otherwise the whole call runs the portable scalar
// algorithm. Visible differences from the portable versions, all confined to vector blocks:
// - vecDot, vecSquaredDistance: single-precision partial sums in two accumulators, so the low-order
//   bits of the result differ;
// - vecMin, vecMax: equal operands give b (min(-0, +0) = +0, max(+0, -0) = -0);
// - vecClip: a NaN element gives lo; with lo > hi every element gives hi;
// - vecRoundSaturate16: ties round to even; the SSE2 version also keeps the sign of a zero result.
#pragma once

#include <cstdint>

namespace sse {

void vecAdd(const float* a, const float* b, float* out, int n);
void vecSub(const float* a, const float* b, float* out, int n);
void vecMul(const float* a, const float* b, float* out, int n);
void vecCopy(const float* src, float* dst, int n);
// The vecCopy algorithm on integer words (the vecCopyInt slot).
void vecCopyInt(const std::int32_t* src, std::int32_t* dst, int n);
void vecScale(float p, const float* src, float* dst, int n);
void vecFill(std::uint32_t value, float* dst, int n);
double vecDot(const float* a, const float* b, int n);
double vecSquaredDistance(const float* a, const float* b, int n);
void vecMin(const float* a, const float* b, float* out, int n);
void vecMax(const float* a, const float* b, float* out, int n);
void vecAbs(const float* src, float* dst, int n);
void vecClip(float lo, float hi, const float* src, float* dst, int n);
void vecRoundSaturate16(const float* src, float* dst, int n);

}  // namespace sse

namespace sse2 {

void vecRoundSaturate16(const float* src, float* dst, int n);
void vecFillInt(std::int32_t value, std::int32_t* dst, int n);

}  // namespace sse2

namespace x87 {

// c + d x in double precision truncated toward zero, converted with a truncating instruction in
// blocks of four after a head of one and two elements; equal to the portable result (out-of-range
// values give -2147483648 on both).
void vecToIntScaled(float c, float d, const float* src, std::int32_t* dst, int n);

}  // namespace x87
