// The process-wide kernel table, its load-time contents and the entry points that forward to it.
#include "kernels/vector_kernels.h"

#include <cstddef>

#include "kernels/portable_kernels.h"
#include "kernels/random.h"

namespace {

// Slot k holds the portable version of operation k; the addresses are constants, so the table below
// is filled at load time without running any code.
constexpr KernelDispatchTable kPortableKernelTable = {
    &portable::vecAdd,
    &portable::vecAddStrided,
    &portable::vecSub,
    &portable::vecSubStrided,
    &portable::vecMul,
    &portable::vecMulStrided,
    &portable::vecDiv,
    &portable::vecDivStrided,
    &portable::vecCopy,
    &portable::vecCopyStrided,
    &portable::vecScale,
    &portable::vecScaleStrided,
    &portable::vecFill,
    &portable::vecFillStrided,
    &portable::vecDot,
    &portable::vecDotStrided,
    &portable::vecSquaredDistance,
    &portable::vecSquaredDistanceStrided,
    &portable::vecEnergy,
    &portable::vecComplexPower,
    &portable::vecAddInt,
    &portable::vecAddIntStrided,
    &portable::vecSubInt,
    &portable::vecSubIntStrided,
    &portable::vecMulInt,
    &portable::vecMulIntStrided,
    &portable::vecDivInt,
    &portable::vecDivIntStrided,
    &portable::vecScaleInt,
    &portable::vecScaleIntStrided,
    &portable::vecScaleInPlace,
    &portable::vecScaleIntInPlace,
    &portable::vecCopyInt,
    &portable::vecCopyIntStrided,
    &portable::vecFillInt,
    &portable::vecFillIntStrided,
    &portable::vecCopyBytes,
    &portable::vecMin,
    &portable::vecMinStrided,
    &portable::vecMax,
    &portable::vecMaxStrided,
    &portable::vecAbs,
    &portable::vecAbsStrided,
    &portable::vecClip,
    &portable::vecClipStrided,
    &portable::vecSign,
    &portable::vecSignStrided,
    &portable::vecMinInt,
    &portable::vecMinIntStrided,
    &portable::vecMaxInt,
    &portable::vecMaxIntStrided,
    &portable::vecAbsInt,
    &portable::vecAbsIntStrided,
    &portable::vecClipInt,
    &portable::vecClipIntStrided,
    &portable::vecSignInt,
    &portable::vecSignIntStrided,
    &portable::vecFloor,
    &portable::vecFloorStrided,
    &portable::vecCeil,
    &portable::vecCeilStrided,
    &portable::ceilLog2,
    &portable::vecRound,
    &portable::vecRoundStrided,
    &portable::vecTrunc,
    &portable::vecTruncStrided,
    &portable::vecRoundSaturate16,
    &portable::vecSin,
    &portable::vecSinStrided,
    &portable::vecCos,
    &portable::vecCosStrided,
    &portable::vecExp,
    &portable::vecExpStrided,
    &portable::vecPow,
    &portable::vecPowStrided,
    &portable::vecLn,
    &portable::vecLnStrided,
    &portable::vecLog2,
    &portable::vecLog2Strided,
    &portable::vecLog10,
    &portable::vecLog10Strided,
    &portable::vecScaledLog,
    &portable::vecScaledLogStrided,
    &portable::vecSqrt,
    &portable::vecSqrtStrided,
    &portable::vecRandom,
    &portable::vecRandomDouble,
    &portable::vecRandomSeed,
    &portable::vecRandomSave,
    &portable::vecRandomRestore,
    &portable::vecToIntScaled,
};

}  // namespace

// The initializer above fills slots purely by position, so these checks pin the layout. The size
// check fails to compile if a member is added or dropped without changing kKernelSlotCount. Each
// offset check fails if an entry before that landmark shifts. Two kernels with the same signature,
// such as vecAdd and vecSub, could otherwise trade slots without any type error.
static_assert(sizeof(KernelDispatchTable) == kKernelSlotCount * sizeof(void (*)()),
              "the table holds exactly one function pointer per slot");
// Offsets count whole pointers: with 8-byte function pointers, vecDiv, the seventh entry, must
// start at byte 6 * 8 = 48. The later landmarks cover the rounding and random groups and the last
// entry.
static_assert(offsetof(KernelDispatchTable, vecDiv) == 6 * sizeof(void (*)()), "slot order");
static_assert(offsetof(KernelDispatchTable, ceilLog2) == 61 * sizeof(void (*)()), "slot order");
static_assert(offsetof(KernelDispatchTable, vecRoundSaturate16) == 66 * sizeof(void (*)()), "slot order");
static_assert(offsetof(KernelDispatchTable, vecRandom) == 85 * sizeof(void (*)()), "slot order");
static_assert(offsetof(KernelDispatchTable, vecToIntScaled) == 90 * sizeof(void (*)()), "slot order");

// Initialised from a constant expression, so the copy is in place before any dynamic initialiser
// runs, and entry points called from other static constructors already reach the portable kernels.
// Every entry point below reads this one writable table on each call, so a slot replaced here
// changes every later call.
KernelDispatchTable gKernelDispatchTable = kPortableKernelTable;

// Returns the constant original, which no write to gKernelDispatchTable alters, so single slots
// can still be copied back from it after replacements.
const KernelDispatchTable& portableKernelTable() { return kPortableKernelTable; }

// Overwrites every slot at once, discarding all replacements made so far.
void resetKernelDispatchTable() { gKernelDispatchTable = kPortableKernelTable; }

// Entry points: each passes its arguments on unchanged.  The reductions return the slot's double as it
// is; callers narrow it where they store it (one adds a float first, so no rounding may happen here).
void vecAdd(const float* a, const float* b, float* out, int n) { gKernelDispatchTable.vecAdd(a, b, out, n); }
// Strides count elements, not bytes: sa = 2 reads a[0], a[2], a[4]. The portable slot multiplies
// the index by the stride in ptrdiff_t, so a negative stride walks downward from the given
// pointer.
void vecAddStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n) {
    gKernelDispatchTable.vecAddStrided(a, sa, b, sb, out, so, n);
}
void vecSub(const float* a, const float* b, float* out, int n) { gKernelDispatchTable.vecSub(a, b, out, n); }
void vecSubStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n) {
    gKernelDispatchTable.vecSubStrided(a, sa, b, sb, out, so, n);
}
void vecMul(const float* a, const float* b, float* out, int n) { gKernelDispatchTable.vecMul(a, b, out, n); }
void vecMulStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n) {
    gKernelDispatchTable.vecMulStrided(a, sa, b, sb, out, so, n);
}
// With the portable slot, division follows IEEE rules: 1 / 0 gives +infinity and 0 / 0 gives NaN,
// and nothing traps.
void vecDiv(const float* a, const float* b, float* out, int n) { gKernelDispatchTable.vecDiv(a, b, out, n); }
void vecDivStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n) {
    gKernelDispatchTable.vecDivStrided(a, sa, b, sb, out, so, n);
}
// The portable dense copy runs forward one element at a time, while the strided one uses the
// paired loop. Their results can differ for overlapping arrays with dst after src.
void vecCopy(const float* src, float* dst, int n) { gKernelDispatchTable.vecCopy(src, dst, n); }
void vecCopyStrided(const float* src, int ss, float* dst, int ds, int n) {
    gKernelDispatchTable.vecCopyStrided(src, ss, dst, ds, n);
}
// p multiplies every element, and dst may equal src.
void vecScale(float p, const float* src, float* dst, int n) { gKernelDispatchTable.vecScale(p, src, dst, n); }
void vecScaleStrided(float p, const float* src, int ss, float* dst, int ds, int n) {
    gKernelDispatchTable.vecScaleStrided(p, src, ss, dst, ds, n);
}
// value is a 32-bit pattern stored unchanged into every float, so a caller passes the float's
// bits, for example copied out with memcpy, rather than a number to be converted.
void vecFill(std::uint32_t value, float* dst, int n) { gKernelDispatchTable.vecFill(value, dst, n); }
void vecFillStrided(std::uint32_t value, float* dst, int stride, int n) {
    gKernelDispatchTable.vecFillStrided(value, dst, stride, n);
}
// Example: a = {1, 2} and b = {3, 4} give 1*3 + 2*4 = 11.0. With the portable slot, n <= 0 gives
// 0.0.
double vecDot(const float* a, const float* b, int n) { return gKernelDispatchTable.vecDot(a, b, n); }
double vecDotStrided(const float* a, int sa, const float* b, int sb, int n) {
    return gKernelDispatchTable.vecDotStrided(a, sa, b, sb, n);
}
// Example: a = {1, 2} and b = {4, 6} give 3^2 + 4^2 = 25.0.
double vecSquaredDistance(const float* a, const float* b, int n) {
    return gKernelDispatchTable.vecSquaredDistance(a, b, n);
}
double vecSquaredDistanceStrided(const float* a, int sa, const float* b, int sb, int n) {
    return gKernelDispatchTable.vecSquaredDistanceStrided(a, sa, b, sb, n);
}
// Sum of squares of one array: {1, 2, 3} gives 14.0.
double vecEnergy(const float* a, int n) { return gKernelDispatchTable.vecEnergy(a, n); }
// n counts pairs, so src holds 2n floats and dst holds n. The pair (3, 4) gives 25.
void vecComplexPower(const float* src, float* dst, int n) { gKernelDispatchTable.vecComplexPower(src, dst, n); }
// With the portable slot the integer kernels wrap: 2147483647 + 1 gives -2147483648.
void vecAddInt(const std::int32_t* a, const std::int32_t* b, std::int32_t* out, int n) {
    gKernelDispatchTable.vecAddInt(a, b, out, n);
}
void vecAddIntStrided(const std::int32_t* a, int sa, const std::int32_t* b, int sb, std::int32_t* out, int so, int n) {
    gKernelDispatchTable.vecAddIntStrided(a, sa, b, sb, out, so, n);
}
void vecSubInt(const std::int32_t* a, const std::int32_t* b, std::int32_t* out, int n) {
    gKernelDispatchTable.vecSubInt(a, b, out, n);
}
void vecSubIntStrided(const std::int32_t* a, int sa, const std::int32_t* b, int sb, std::int32_t* out, int so, int n) {
    gKernelDispatchTable.vecSubIntStrided(a, sa, b, sb, out, so, n);
}
void vecMulInt(const std::int32_t* a, const std::int32_t* b, std::int32_t* out, int n) {
    gKernelDispatchTable.vecMulInt(a, b, out, n);
}
void vecMulIntStrided(const std::int32_t* a, int sa, const std::int32_t* b, int sb, std::int32_t* out, int so, int n) {
    gKernelDispatchTable.vecMulIntStrided(a, sa, b, sb, out, so, n);
}
// The portable slot truncates toward zero: -7 / 2 gives -3, and 7 / -2 also gives -3.
void vecDivInt(const std::int32_t* a, const std::int32_t* b, std::int32_t* out, int n) {
    gKernelDispatchTable.vecDivInt(a, b, out, n);
}
void vecDivIntStrided(const std::int32_t* a, int sa, const std::int32_t* b, int sb, std::int32_t* out, int so, int n) {
    gKernelDispatchTable.vecDivIntStrided(a, sa, b, sb, out, so, n);
}
// The integer product wraps too: p = 65536 times 65536 gives 0.
void vecScaleInt(std::int32_t p, const std::int32_t* src, std::int32_t* dst, int n) {
    gKernelDispatchTable.vecScaleInt(p, src, dst, n);
}
void vecScaleIntStrided(std::int32_t p, const std::int32_t* src, int ss, std::int32_t* dst, int ds, int n) {
    gKernelDispatchTable.vecScaleIntStrided(p, src, ss, dst, ds, n);
}
// data is both source and destination. The result is the same scaling as vecScale with src == dst.
void vecScaleInPlace(float s, float* data, int n) { gKernelDispatchTable.vecScaleInPlace(s, data, n); }
void vecScaleIntInPlace(std::int32_t s, std::int32_t* data, int n) {
    gKernelDispatchTable.vecScaleIntInPlace(s, data, n);
}
// n counts 32-bit words, copied forward like vecCopy.
void vecCopyInt(const std::int32_t* src, std::int32_t* dst, int n) { gKernelDispatchTable.vecCopyInt(src, dst, n); }
void vecCopyIntStrided(const std::int32_t* src, int ss, std::int32_t* dst, int ds, int n) {
    gKernelDispatchTable.vecCopyIntStrided(src, ss, dst, ds, n);
}
void vecFillInt(std::int32_t value, std::int32_t* dst, int n) { gKernelDispatchTable.vecFillInt(value, dst, n); }
void vecFillIntStrided(std::int32_t value, std::int32_t* dst, int stride, int n) {
    gKernelDispatchTable.vecFillIntStrided(value, dst, stride, n);
}
// n counts bytes. The copy runs forward, so a destination at or before the source may overlap it.
void vecCopyBytes(const std::uint8_t* src, std::uint8_t* dst, int n) { gKernelDispatchTable.vecCopyBytes(src, dst, n); }
// Operand order matters for NaN in the portable slot: min(NaN, 3) gives 3 but min(3, NaN) gives
// NaN, because the failed comparison returns b.
void vecMin(const float* a, const float* b, float* out, int n) { gKernelDispatchTable.vecMin(a, b, out, n); }
void vecMinStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n) {
    gKernelDispatchTable.vecMinStrided(a, sa, b, sb, out, so, n);
}
void vecMax(const float* a, const float* b, float* out, int n) { gKernelDispatchTable.vecMax(a, b, out, n); }
void vecMaxStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n) {
    gKernelDispatchTable.vecMaxStrided(a, sa, b, sb, out, so, n);
}
// The portable slot clears only the sign bit, so -0.0 gives +0.0 and a NaN keeps its other bits.
void vecAbs(const float* src, float* dst, int n) { gKernelDispatchTable.vecAbs(src, dst, n); }
void vecAbsStrided(const float* src, int ss, float* dst, int ds, int n) {
    gKernelDispatchTable.vecAbsStrided(src, ss, dst, ds, n);
}
// The portable slot tests lo before hi. With lo = 0 and hi = 1, 1.5 gives 1 and -2 gives 0. If lo
// > hi, anything below lo still gives lo.
void vecClip(float lo, float hi, const float* src, float* dst, int n) {
    gKernelDispatchTable.vecClip(lo, hi, src, dst, n);
}
void vecClipStrided(float lo, float hi, const float* src, int ss, float* dst, int ds, int n) {
    gKernelDispatchTable.vecClipStrided(lo, hi, src, ss, dst, ds, n);
}
// Output is only +1 or -1, never 0; 0.0 gives +1.
void vecSign(const float* src, float* dst, int n) { gKernelDispatchTable.vecSign(src, dst, n); }
void vecSignStrided(const float* src, int ss, float* dst, int ds, int n) {
    gKernelDispatchTable.vecSignStrided(src, ss, dst, ds, n);
}
// Signed comparison: min(-1, 1) gives -1.
void vecMinInt(const std::int32_t* a, const std::int32_t* b, std::int32_t* out, int n) {
    gKernelDispatchTable.vecMinInt(a, b, out, n);
}
void vecMinIntStrided(const std::int32_t* a, int sa, const std::int32_t* b, int sb, std::int32_t* out, int so, int n) {
    gKernelDispatchTable.vecMinIntStrided(a, sa, b, sb, out, so, n);
}
void vecMaxInt(const std::int32_t* a, const std::int32_t* b, std::int32_t* out, int n) {
    gKernelDispatchTable.vecMaxInt(a, b, out, n);
}
void vecMaxIntStrided(const std::int32_t* a, int sa, const std::int32_t* b, int sb, std::int32_t* out, int so, int n) {
    gKernelDispatchTable.vecMaxIntStrided(a, sa, b, sb, out, so, n);
}
// -2147483648 has no positive counterpart, so the portable slot returns it unchanged.
void vecAbsInt(const std::int32_t* src, std::int32_t* dst, int n) { gKernelDispatchTable.vecAbsInt(src, dst, n); }
void vecAbsIntStrided(const std::int32_t* src, int ss, std::int32_t* dst, int ds, int n) {
    gKernelDispatchTable.vecAbsIntStrided(src, ss, dst, ds, n);
}
// Same order of tests as vecClip: lo = -5 and hi = 5 map 9 to 5.
void vecClipInt(std::int32_t lo, std::int32_t hi, const std::int32_t* src, std::int32_t* dst, int n) {
    gKernelDispatchTable.vecClipInt(lo, hi, src, dst, n);
}
void vecClipIntStrided(std::int32_t lo, std::int32_t hi, const std::int32_t* src, int ss, std::int32_t* dst, int ds,
                       int n) {
    gKernelDispatchTable.vecClipIntStrided(lo, hi, src, ss, dst, ds, n);
}
// Zero gives +1, as in vecSign.
void vecSignInt(const std::int32_t* src, std::int32_t* dst, int n) { gKernelDispatchTable.vecSignInt(src, dst, n); }
void vecSignIntStrided(const std::int32_t* src, int ss, std::int32_t* dst, int ds, int n) {
    gKernelDispatchTable.vecSignIntStrided(src, ss, dst, ds, n);
}
// Example: -1.5 gives -2 here and -1 from vecCeil.
void vecFloor(const float* src, float* dst, int n) { gKernelDispatchTable.vecFloor(src, dst, n); }
void vecFloorStrided(const float* src, int ss, float* dst, int ds, int n) {
    gKernelDispatchTable.vecFloorStrided(src, ss, dst, ds, n);
}
void vecCeil(const float* src, float* dst, int n) { gKernelDispatchTable.vecCeil(src, dst, n); }
void vecCeilStrided(const float* src, int ss, float* dst, int ds, int n) {
    gKernelDispatchTable.vecCeilStrided(src, ss, dst, ds, n);
}
// Portable slot example: n = 5 gives m = 4, shifted 4→2→1→0 in three steps, so the result is 3,
// and 2^3 = 8 >= 5. n = 8 also gives 3, and n = 9 gives 4.
int ceilLog2(int n) { return gKernelDispatchTable.ceilLog2(n); }
// Halves go up: 2.5 gives 3 and -2.5 gives -2, unlike vecRoundSaturate16.
void vecRound(const float* src, float* dst, int n) { gKernelDispatchTable.vecRound(src, dst, n); }
void vecRoundStrided(const float* src, int ss, float* dst, int ds, int n) {
    gKernelDispatchTable.vecRoundStrided(src, ss, dst, ds, n);
}
// Toward zero: -1.7 gives -1 and 1.7 gives 1.
void vecTrunc(const float* src, float* dst, int n) { gKernelDispatchTable.vecTrunc(src, dst, n); }
void vecTruncStrided(const float* src, int ss, float* dst, int ds, int n) {
    gKernelDispatchTable.vecTruncStrided(src, ss, dst, ds, n);
}
// Halves go away from zero here: 2.5 gives 3 and -2.5 gives -3. Out-of-range values saturate:
// 40000 gives 32767 and -40000 gives -32768. The results stay floats.
void vecRoundSaturate16(const float* src, float* dst, int n) { gKernelDispatchTable.vecRoundSaturate16(src, dst, n); }
void vecSin(const float* src, float* dst, int n) { gKernelDispatchTable.vecSin(src, dst, n); }
void vecSinStrided(const float* src, int ss, float* dst, int ds, int n) {
    gKernelDispatchTable.vecSinStrided(src, ss, dst, ds, n);
}
void vecCos(const float* src, float* dst, int n) { gKernelDispatchTable.vecCos(src, dst, n); }
void vecCosStrided(const float* src, int ss, float* dst, int ds, int n) {
    gKernelDispatchTable.vecCosStrided(src, ss, dst, ds, n);
}
// Portable slot example: x = 1 gives t ≈ 1.4427, k = 1 and f ≈ 0.4427, and 2^f * 2^1 ≈ 2.71828.
void vecExp(const float* src, float* dst, int n) { gKernelDispatchTable.vecExp(src, dst, n); }
void vecExpStrided(const float* src, int ss, float* dst, int ds, int n) {
    gKernelDispatchTable.vecExpStrided(src, ss, dst, ds, n);
}
// p is the exponent: p = 2 maps 3 to 9, and p = 0.5 maps 4 to 2.
void vecPow(float p, const float* src, float* dst, int n) { gKernelDispatchTable.vecPow(p, src, dst, n); }
void vecPowStrided(float p, const float* src, int ss, float* dst, int ds, int n) {
    gKernelDispatchTable.vecPowStrided(p, src, ss, dst, ds, n);
}
// Natural log taken in double and rounded to float: 0 gives -infinity and a negative input gives
// NaN.
void vecLn(const float* src, float* dst, int n) { gKernelDispatchTable.vecLn(src, dst, n); }
void vecLnStrided(const float* src, int ss, float* dst, int ds, int n) {
    gKernelDispatchTable.vecLnStrided(src, ss, dst, ds, n);
}
void vecLog2(const float* src, float* dst, int n) { gKernelDispatchTable.vecLog2(src, dst, n); }
void vecLog2Strided(const float* src, int ss, float* dst, int ds, int n) {
    gKernelDispatchTable.vecLog2Strided(src, ss, dst, ds, n);
}
void vecLog10(const float* src, float* dst, int n) { gKernelDispatchTable.vecLog10(src, dst, n); }
void vecLog10Strided(const float* src, int ss, float* dst, int ds, int n) {
    gKernelDispatchTable.vecLog10Strided(src, ss, dst, ds, n);
}
// c scales outside the logarithm and d inside it: c = 2 and d = 0.5 map x = 2 to 2 ln 1 = 0.
void vecScaledLog(float c, float d, const float* src, float* dst, int n) {
    gKernelDispatchTable.vecScaledLog(c, d, src, dst, n);
}
void vecScaledLogStrided(float c, float d, const float* src, int ss, float* dst, int ds, int n) {
    gKernelDispatchTable.vecScaledLogStrided(c, d, src, ss, dst, ds, n);
}
// The portable slot uses single-precision square roots when the arrays coincide or lie apart, and
// the double path otherwise. Both give the same float.
void vecSqrt(const float* src, float* dst, int n) { gKernelDispatchTable.vecSqrt(src, dst, n); }
void vecSqrtStrided(const float* src, int ss, float* dst, int ds, int n) {
    gKernelDispatchTable.vecSqrtStrided(src, ss, dst, ds, n);
}
// The random entry points share whatever generator state their slots keep. The state buffers below
// are passed through untouched; their size and layout are set by the slots.
void vecRandom(float* dst, int n) { gKernelDispatchTable.vecRandom(dst, n); }
void vecRandomDouble(double* dst, int n) { gKernelDispatchTable.vecRandomDouble(dst, n); }
void vecRandomSeed(int seed) { gKernelDispatchTable.vecRandomSeed(seed); }
void vecRandomSave(double* state) { gKernelDispatchTable.vecRandomSave(state); }
void vecRandomRestore(const double* state) { gKernelDispatchTable.vecRandomRestore(state); }
// Here c is added, not a factor. With c = 1 and d = 2, 1.7 maps to 1 + 3.4 = 4.4, truncated to 4.
// With c = 0 and d = 1, -1.7 gives -1. A NaN or out-of-range value gives -2147483648.
void vecToIntScaled(float c, float d, const float* src, std::int32_t* dst, int n) {
    gKernelDispatchTable.vecToIntScaled(c, d, src, dst, n);
}
