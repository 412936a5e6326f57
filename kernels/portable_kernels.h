// Processor-independent versions of the vector kernels (every slot but the five random-number ones,
// which live in random.h).  They define what each operation computes: float results are formed in
// double precision and rounded to float once, on store; reductions accumulate in double precision;
// integer arithmetic wraps modulo 2^32.  The processor-specific versions are compared against these.
#pragma once

#include <cstdint>

namespace portable {

// The SSE version takes its vector path only when a, b and out all sit on 16-byte boundaries and
// calls this function otherwise. On the vector path it finishes the last 0 to 3 elements in double
// precision, as this function does. vecSub and vecMul work the same way.
void vecAdd(const float* a, const float* b, float* out, int n);
void vecAddStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n);
void vecSub(const float* a, const float* b, float* out, int n);
void vecSubStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n);
void vecMul(const float* a, const float* b, float* out, int n);
void vecMulStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n);
void vecDiv(const float* a, const float* b, float* out, int n);
void vecDivStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n);
// The SSE version, also used for vecCopyInt, copies 32-bit words forward and reads each word
// before any later word is written. A destination at or before the source therefore works. It has
// no alignment fallback; alignment only picks between 8-word blocks and groups of four words.
void vecCopy(const float* src, float* dst, int n);
void vecCopyStrided(const float* src, int ss, float* dst, int ds, int n);
// The SSE version calls this function unless src and dst are both 16-byte aligned. Its scalar tail
// forms p * x in double precision before rounding to float.
void vecScale(float p, const float* src, float* dst, int n);
void vecScaleStrided(float p, const float* src, int ss, float* dst, int ds, int n);
// value is a raw 32-bit pattern. The SSE version copies its bits into every float word: in 4-word
// blocks when dst is aligned, otherwise one word at a time. vecFillInt's SSE2 version reuses the
// same fill.
void vecFill(std::uint32_t value, float* dst, int n);
void vecFillStrided(std::uint32_t value, float* dst, int stride, int n);
// The SSE versions of vecDot and vecSquaredDistance call these functions unless a and b are both
// 16-byte aligned.
double vecDot(const float* a, const float* b, int n);
double vecDotStrided(const float* a, int sa, const float* b, int sb, int n);
double vecSquaredDistance(const float* a, const float* b, int n);
double vecSquaredDistanceStrided(const float* a, int sa, const float* b, int sb, int n);
double vecEnergy(const float* a, int n);
void vecComplexPower(const float* src, float* dst, int n);
void vecAddInt(const std::int32_t* a, const std::int32_t* b, std::int32_t* out, int n);
void vecAddIntStrided(const std::int32_t* a, int sa, const std::int32_t* b, int sb, std::int32_t* out, int so, int n);
void vecSubInt(const std::int32_t* a, const std::int32_t* b, std::int32_t* out, int n);
void vecSubIntStrided(const std::int32_t* a, int sa, const std::int32_t* b, int sb, std::int32_t* out, int so, int n);
void vecMulInt(const std::int32_t* a, const std::int32_t* b, std::int32_t* out, int n);
void vecMulIntStrided(const std::int32_t* a, int sa, const std::int32_t* b, int sb, std::int32_t* out, int so, int n);
void vecDivInt(const std::int32_t* a, const std::int32_t* b, std::int32_t* out, int n);
void vecDivIntStrided(const std::int32_t* a, int sa, const std::int32_t* b, int sb, std::int32_t* out, int so, int n);
void vecScaleInt(std::int32_t p, const std::int32_t* src, std::int32_t* dst, int n);
void vecScaleIntStrided(std::int32_t p, const std::int32_t* src, int ss, std::int32_t* dst, int ds, int n);
void vecScaleInPlace(float s, float* data, int n);
void vecScaleIntInPlace(std::int32_t s, std::int32_t* data, int n);
void vecCopyInt(const std::int32_t* src, std::int32_t* dst, int n);
void vecCopyIntStrided(const std::int32_t* src, int ss, std::int32_t* dst, int ds, int n);
void vecFillInt(std::int32_t value, std::int32_t* dst, int n);
void vecFillIntStrided(std::int32_t value, std::int32_t* dst, int stride, int n);
void vecCopyBytes(const std::uint8_t* src, std::uint8_t* dst, int n);
void vecMin(const float* a, const float* b, float* out, int n);
void vecMinStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n);
void vecMax(const float* a, const float* b, float* out, int n);
void vecMaxStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n);
void vecAbs(const float* src, float* dst, int n);
void vecAbsStrided(const float* src, int ss, float* dst, int ds, int n);
// The SSE version first takes the larger of each element and lo, then the smaller of that and hi,
// four elements at a time. It passes the last 0 to 3 elements, and any misaligned call, to this
// function.
void vecClip(float lo, float hi, const float* src, float* dst, int n);
void vecClipStrided(float lo, float hi, const float* src, int ss, float* dst, int ds, int n);
void vecSign(const float* src, float* dst, int n);
void vecSignStrided(const float* src, int ss, float* dst, int ds, int n);
void vecMinInt(const std::int32_t* a, const std::int32_t* b, std::int32_t* out, int n);
void vecMinIntStrided(const std::int32_t* a, int sa, const std::int32_t* b, int sb, std::int32_t* out, int so, int n);
void vecMaxInt(const std::int32_t* a, const std::int32_t* b, std::int32_t* out, int n);
void vecMaxIntStrided(const std::int32_t* a, int sa, const std::int32_t* b, int sb, std::int32_t* out, int so, int n);
void vecAbsInt(const std::int32_t* src, std::int32_t* dst, int n);
void vecAbsIntStrided(const std::int32_t* src, int ss, std::int32_t* dst, int ds, int n);
void vecClipInt(std::int32_t lo, std::int32_t hi, const std::int32_t* src, std::int32_t* dst, int n);
void vecClipIntStrided(std::int32_t lo, std::int32_t hi, const std::int32_t* src, int ss, std::int32_t* dst, int ds,
                       int n);
void vecSignInt(const std::int32_t* src, std::int32_t* dst, int n);
void vecSignIntStrided(const std::int32_t* src, int ss, std::int32_t* dst, int ds, int n);
void vecFloor(const float* src, float* dst, int n);
void vecFloorStrided(const float* src, int ss, float* dst, int ds, int n);
void vecCeil(const float* src, float* dst, int n);
void vecCeilStrided(const float* src, int ss, float* dst, int ds, int n);
int ceilLog2(int n);
void vecRound(const float* src, float* dst, int n);
void vecRoundStrided(const float* src, int ss, float* dst, int ds, int n);
void vecTrunc(const float* src, float* dst, int n);
void vecTruncStrided(const float* src, int ss, float* dst, int ds, int n);
// The SSE versions round to nearest, ties to even, and saturate to the 16-bit range. For example,
// 2.5 gives 2, 3.5 gives 4, 40000 gives 32767 and -40000 gives -32768. The SSE2 version also puts
// the input's sign back, so -0.3 gives -0. Both versions send misaligned calls and the last 0 to 3
// elements here.
void vecRoundSaturate16(const float* src, float* dst, int n);
void vecSin(const float* src, float* dst, int n);
void vecSinStrided(const float* src, int ss, float* dst, int ds, int n);
void vecCos(const float* src, float* dst, int n);
void vecCosStrided(const float* src, int ss, float* dst, int ds, int n);
void vecExp(const float* src, float* dst, int n);
void vecExpStrided(const float* src, int ss, float* dst, int ds, int n);
void vecPow(float p, const float* src, float* dst, int n);
void vecPowStrided(float p, const float* src, int ss, float* dst, int ds, int n);
void vecLn(const float* src, float* dst, int n);
void vecLnStrided(const float* src, int ss, float* dst, int ds, int n);
void vecLog2(const float* src, float* dst, int n);
void vecLog2Strided(const float* src, int ss, float* dst, int ds, int n);
void vecLog10(const float* src, float* dst, int n);
void vecLog10Strided(const float* src, int ss, float* dst, int ds, int n);
void vecScaledLog(float c, float d, const float* src, float* dst, int n);
void vecScaledLogStrided(float c, float d, const float* src, int ss, float* dst, int ds, int n);
void vecSqrt(const float* src, float* dst, int n);
void vecSqrtStrided(const float* src, int ss, float* dst, int ds, int n);
// The x87 version forms c + d * src[i] in double precision and truncates toward zero. For example,
// c = 0.5, d = 2 and src = -1 give -1.5, which truncates to -1. It handles one odd element, then a
// pair, then groups of four. An n of 0 or less writes nothing.
void vecToIntScaled(float c, float d, const float* src, std::int32_t* dst, int n);

}  // namespace portable
