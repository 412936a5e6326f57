// Vector kernels: 91 float and 32-bit integer array operations reached through one process-wide
// table of function pointers.  Every entry point forwards its arguments unchanged to its slot; the
// table holds the portable versions from load time until installKernels() re-points slots to
// processor-specific versions.
//
// Argument order: scalar parameters first, then input arrays, then output arrays, the element count
// last; a strided array is followed by its stride (in elements, any sign, zero allowed).  A count of 0
// touches nothing.  No entry checks its arguments.
#pragma once

#include <cstdint>

// Argument shapes of the slots.
using KernelBinaryFloatFn = void (*)(const float* a, const float* b, float* out, int n);
using KernelBinaryFloatStridedFn = void (*)(const float* a, int sa, const float* b, int sb, float* out, int so, int n);
using KernelBinaryIntFn = void (*)(const std::int32_t* a, const std::int32_t* b, std::int32_t* out, int n);
using KernelBinaryIntStridedFn = void (*)(const std::int32_t* a, int sa, const std::int32_t* b, int sb,
                                          std::int32_t* out, int so, int n);
using KernelUnaryFloatFn = void (*)(const float* src, float* dst, int n);
using KernelUnaryFloatStridedFn = void (*)(const float* src, int ss, float* dst, int ds, int n);
using KernelUnaryIntFn = void (*)(const std::int32_t* src, std::int32_t* dst, int n);
using KernelUnaryIntStridedFn = void (*)(const std::int32_t* src, int ss, std::int32_t* dst, int ds, int n);
using KernelCopyBytesFn = void (*)(const std::uint8_t* src, std::uint8_t* dst, int n);
using KernelParam1FloatFn = void (*)(float p, const float* src, float* dst, int n);
using KernelParam1FloatStridedFn = void (*)(float p, const float* src, int ss, float* dst, int ds, int n);
using KernelParam1IntFn = void (*)(std::int32_t p, const std::int32_t* src, std::int32_t* dst, int n);
using KernelParam1IntStridedFn = void (*)(std::int32_t p, const std::int32_t* src, int ss, std::int32_t* dst, int ds,
                                          int n);
using KernelParam2FloatFn = void (*)(float p, float q, const float* src, float* dst, int n);
using KernelParam2FloatStridedFn = void (*)(float p, float q, const float* src, int ss, float* dst, int ds, int n);
using KernelParam2IntFn = void (*)(std::int32_t p, std::int32_t q, const std::int32_t* src, std::int32_t* dst, int n);
using KernelParam2IntStridedFn = void (*)(std::int32_t p, std::int32_t q, const std::int32_t* src, int ss,
                                          std::int32_t* dst, int ds, int n);
// vecFill stores an arbitrary 32-bit pattern (callers pass the bits of a float constant).
using KernelFillFloatFn = void (*)(std::uint32_t value, float* dst, int n);
using KernelFillFloatStridedFn = void (*)(std::uint32_t value, float* dst, int stride, int n);
using KernelFillIntFn = void (*)(std::int32_t value, std::int32_t* dst, int n);
using KernelFillIntStridedFn = void (*)(std::int32_t value, std::int32_t* dst, int stride, int n);
using KernelInPlaceFloatFn = void (*)(float s, float* data, int n);
using KernelInPlaceIntFn = void (*)(std::int32_t s, std::int32_t* data, int n);
using KernelReduceFn = double (*)(const float* a, const float* b, int n);
using KernelReduceStridedFn = double (*)(const float* a, int sa, const float* b, int sb, int n);
using KernelEnergyFn = double (*)(const float* a, int n);
using KernelCeilLog2Fn = int (*)(int n);
using KernelRandomFloatFn = void (*)(float* dst, int n);
using KernelRandomDoubleFn = void (*)(double* dst, int n);
using KernelRandomSeedFn = void (*)(int seed);
using KernelRandomSaveFn = void (*)(double* state);
using KernelRandomRestoreFn = void (*)(const double* state);
using KernelToIntScaledFn = void (*)(float c, float d, const float* src, std::int32_t* dst, int n);

// Number of doubles in a saved random-generator state (position, then 607 buffered values).
constexpr int kRandomStateSize = 608;

// The 91 slots, in slot order (slot k is the k-th member).
struct KernelDispatchTable {
    // Slots with processor-specific versions in sse_kernels.h are vecAdd, vecSub, vecMul, vecCopy,
    // vecScale, vecFill, vecDot, vecSquaredDistance, vecMin, vecMax, vecAbs, vecClip and
    // vecCopyInt (sse), vecRoundSaturate16 (sse and sse2), vecFillInt (sse2) and vecToIntScaled
    // (x87). The table is process-wide, so when installKernels() writes one of these slots, every
    // later call through the matching entry point runs the new version.
    KernelBinaryFloatFn vecAdd;                       // 0
    // Each strided slot sits directly after its contiguous twin. Slots 18, 19, 30, 31, 36, 61, 66
    // and 85 to 90 have no twin: 13 slots, which together with 39 pairs make the 91.
    KernelBinaryFloatStridedFn vecAddStrided;         // 1
    KernelBinaryFloatFn vecSub;                       // 2
    KernelBinaryFloatStridedFn vecSubStrided;         // 3
    KernelBinaryFloatFn vecMul;                       // 4
    KernelBinaryFloatStridedFn vecMulStrided;         // 5
    KernelBinaryFloatFn vecDiv;                       // 6
    KernelBinaryFloatStridedFn vecDivStrided;         // 7
    // n counts floats, not bytes; the byte-counted copy is vecCopyBytes in slot 36.
    KernelUnaryFloatFn vecCopy;                       // 8
    KernelUnaryFloatStridedFn vecCopyStrided;         // 9
    KernelParam1FloatFn vecScale;                     // 10
    KernelParam1FloatStridedFn vecScaleStrided;       // 11
    KernelFillFloatFn vecFill;                        // 12
    KernelFillFloatStridedFn vecFillStrided;          // 13
    // The sse version differs from the portable one only inside vector blocks. So the same inputs
    // can give results that differ in the low bits before and after installKernels(), and between
    // aligned and unaligned pointers. A test that needs portable results can call
    // resetKernelDispatchTable() first.
    KernelReduceFn vecDot;                            // 14
    KernelReduceStridedFn vecDotStrided;              // 15
    // Has the same KernelReduceFn shape as vecDot, so storing one function in the other's slot
    // compiles without complaint; only the member name tells them apart.
    KernelReduceFn vecSquaredDistance;                // 16
    KernelReduceStridedFn vecSquaredDistanceStrided;  // 17
    // The only reduction over a single array: its KernelEnergyFn shape has no second pointer, and
    // the slot has no strided twin.
    KernelEnergyFn vecEnergy;                         // 18
    KernelUnaryFloatFn vecComplexPower;               // 19
    KernelBinaryIntFn vecAddInt;                      // 20
    KernelBinaryIntStridedFn vecAddIntStrided;        // 21
    KernelBinaryIntFn vecSubInt;                      // 22
    KernelBinaryIntStridedFn vecSubIntStrided;        // 23
    KernelBinaryIntFn vecMulInt;                      // 24
    KernelBinaryIntStridedFn vecMulIntStrided;        // 25
    KernelBinaryIntFn vecDivInt;                      // 26
    KernelBinaryIntStridedFn vecDivIntStrided;        // 27
    KernelParam1IntFn vecScaleInt;                    // 28
    KernelParam1IntStridedFn vecScaleIntStrided;      // 29
    // The one float array is both read and written, and the scalar still comes first under the
    // argument-order rule; slot 31 is the int32_t counterpart.
    KernelInPlaceFloatFn vecScaleInPlace;             // 30
    KernelInPlaceIntFn vecScaleIntInPlace;            // 31
    KernelUnaryIntFn vecCopyInt;                      // 32
    KernelUnaryIntStridedFn vecCopyIntStrided;        // 33
    // Takes the fill value as a signed 32-bit number rather than as a bit pattern, unlike vecFill
    // in slot 12; installKernels() may put sse2::vecFillInt here.
    KernelFillIntFn vecFillInt;                       // 34
    KernelFillIntStridedFn vecFillIntStrided;         // 35
    // The only slot on bytes: n counts bytes, so copying ten floats through it needs n = 40.
    KernelCopyBytesFn vecCopyBytes;                   // 36
    // In its vector blocks sse::vecMin returns b for equal operands. So the sign of a zero result
    // can depend on whether installKernels() has run and on pointer alignment; a caller that cares
    // about the sign of zero cannot rely on it here.
    KernelBinaryFloatFn vecMin;                       // 37
    KernelBinaryFloatStridedFn vecMinStrided;         // 38
    // The same zero-sign dependence as vecMin applies, with the roles of the operands mirrored.
    KernelBinaryFloatFn vecMax;                       // 39
    KernelBinaryFloatStridedFn vecMaxStrided;         // 40
    KernelUnaryFloatFn vecAbs;                        // 41
    KernelUnaryFloatStridedFn vecAbsStrided;          // 42
    // With lo > hi or with NaN input, the result depends on which version runs and on alignment.
    // For example, with lo = 2 and hi = 1, every element in an SSE vector block becomes 1. Input
    // with lo <= hi and no NaNs gives results that do not depend on this.
    KernelParam2FloatFn vecClip;                      // 43
    KernelParam2FloatStridedFn vecClipStrided;        // 44
    KernelUnaryFloatFn vecSign;                       // 45
    KernelUnaryFloatStridedFn vecSignStrided;         // 46
    KernelBinaryIntFn vecMinInt;                      // 47
    KernelBinaryIntStridedFn vecMinIntStrided;        // 48
    KernelBinaryIntFn vecMaxInt;                      // 49
    KernelBinaryIntStridedFn vecMaxIntStrided;        // 50
    KernelUnaryIntFn vecAbsInt;                       // 51
    KernelUnaryIntStridedFn vecAbsIntStrided;         // 52
    KernelParam2IntFn vecClipInt;                     // 53
    KernelParam2IntStridedFn vecClipIntStrided;       // 54
    KernelUnaryIntFn vecSignInt;                      // 55
    KernelUnaryIntStridedFn vecSignIntStrided;        // 56
    KernelUnaryFloatFn vecFloor;                      // 57
    KernelUnaryFloatStridedFn vecFloorStrided;        // 58
    KernelUnaryFloatFn vecCeil;                       // 59
    KernelUnaryFloatStridedFn vecCeilStrided;         // 60
    // The only slot that takes no pointer at all: one int goes in and one int comes out, so the
    // element-count rules of this header do not describe its argument.
    KernelCeilLog2Fn ceilLog2;                        // 61
    KernelUnaryFloatFn vecRound;                      // 62
    KernelUnaryFloatStridedFn vecRoundStrided;        // 63
    KernelUnaryFloatFn vecTrunc;                      // 64
    KernelUnaryFloatStridedFn vecTruncStrided;        // 65
    // Has two processor-specific versions, sse and sse2, and no strided twin. In their vector
    // blocks a tie rounds to even, so 2.5 gives 2 and 3.5 gives 4.
    KernelUnaryFloatFn vecRoundSaturate16;            // 66
    KernelUnaryFloatFn vecSin;                        // 67
    KernelUnaryFloatStridedFn vecSinStrided;          // 68
    KernelUnaryFloatFn vecCos;                        // 69
    KernelUnaryFloatStridedFn vecCosStrided;          // 70
    KernelUnaryFloatFn vecExp;                        // 71
    KernelUnaryFloatStridedFn vecExpStrided;          // 72
    KernelParam1FloatFn vecPow;                       // 73
    KernelParam1FloatStridedFn vecPowStrided;         // 74
    KernelUnaryFloatFn vecLn;                         // 75
    KernelUnaryFloatStridedFn vecLnStrided;           // 76
    KernelUnaryFloatFn vecLog2;                       // 77
    KernelUnaryFloatStridedFn vecLog2Strided;         // 78
    KernelUnaryFloatFn vecLog10;                      // 79
    KernelUnaryFloatStridedFn vecLog10Strided;        // 80
    KernelParam2FloatFn vecScaledLog;                 // 81
    KernelParam2FloatStridedFn vecScaledLogStrided;   // 82
    KernelUnaryFloatFn vecSqrt;                       // 83
    KernelUnaryFloatStridedFn vecSqrtStrided;         // 84
    // Slots 85 to 89 take no input array. The three slots after vecRandomDouble take a seed or a
    // state buffer rather than an element count.
    KernelRandomFloatFn vecRandom;                    // 85
    // The only slot whose output array holds double elements.
    KernelRandomDoubleFn vecRandomDouble;             // 86
    KernelRandomSeedFn vecRandomSeed;                 // 87
    KernelRandomSaveFn vecRandomSave;                 // 88
    KernelRandomRestoreFn vecRandomRestore;           // 89
    // The only slot with float input and int32_t output. As the x87 declaration notes, dst[i] is c
    // + d * src[i] computed in double precision and truncated toward zero. For example, with c =
    // 0.5 and d = 2, an input of 1.2 gives 2.9, stored as 2, and an input of -1.2 gives -1.9,
    // stored as -1.
    KernelToIntScaledFn vecToIntScaled;               // 90
};

// Equals the number of KernelDispatchTable members: the last member, vecToIntScaled, is slot 90,
// so the count is 90 + 1 = 91. Adding a slot means raising this constant.
constexpr int kKernelSlotCount = 91;

// The process-wide table behind the entry points.  Statically initialised to the portable versions;
// only installKernels() (and the test hook below) write it afterwards.  Callers use the entry points.
extern KernelDispatchTable gKernelDispatchTable;

// The load-time contents of the table (every slot portable).
const KernelDispatchTable& portableKernelTable();

// Test hook: puts every slot back to its portable version, as at load time.
void resetKernelDispatchTable();

// Re-points slots to the processor-specific versions the processor supports.  Returns the x87 flag
// (1 when an x87 unit is reported, else 0); callers may ignore it.  Never restores portable contents.
int installKernels();

// ---- Entry points, in slot order ----
void vecAdd(const float* a, const float* b, float* out, int n);
void vecAddStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n);
void vecSub(const float* a, const float* b, float* out, int n);
void vecSubStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n);
void vecMul(const float* a, const float* b, float* out, int n);
void vecMulStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n);
void vecDiv(const float* a, const float* b, float* out, int n);
void vecDivStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n);
void vecCopy(const float* src, float* dst, int n);
void vecCopyStrided(const float* src, int ss, float* dst, int ds, int n);
void vecScale(float p, const float* src, float* dst, int n);
void vecScaleStrided(float p, const float* src, int ss, float* dst, int ds, int n);
// value is a std::uint32_t while dst is float*. A float argument such as 1.0f therefore converts
// numerically to the integer 1 and stores that word, a subnormal float, rather than the bits of
// 1.0f.
void vecFill(std::uint32_t value, float* dst, int n);
void vecFillStrided(std::uint32_t value, float* dst, int stride, int n);
// Returns double although every input is float. In vector blocks the installed sse version keeps
// single-precision partial sums, so the wider return type does not imply double-precision
// accumulation.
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
// There is no separate destination, so the input values are overwritten by the call; vecScale with
// a different dst keeps them.
void vecScaleInPlace(float s, float* data, int n);
void vecScaleIntInPlace(std::int32_t s, std::int32_t* data, int n);
void vecCopyInt(const std::int32_t* src, std::int32_t* dst, int n);
void vecCopyIntStrided(const std::int32_t* src, int ss, std::int32_t* dst, int ds, int n);
// Takes the value as a number, so vecFillInt(-1, dst, n) stores -1 in each of the n words;
// vecFill, by contrast, takes a raw pattern.
void vecFillInt(std::int32_t value, std::int32_t* dst, int n);
void vecFillIntStrided(std::int32_t value, std::int32_t* dst, int stride, int n);
void vecCopyBytes(const std::uint8_t* src, std::uint8_t* dst, int n);
void vecMin(const float* a, const float* b, float* out, int n);
void vecMinStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n);
void vecMax(const float* a, const float* b, float* out, int n);
void vecMaxStrided(const float* a, int sa, const float* b, int sb, float* out, int so, int n);
void vecAbs(const float* src, float* dst, int n);
void vecAbsStrided(const float* src, int ss, float* dst, int ds, int n);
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
void vecRandom(float* dst, int n);
void vecRandomDouble(double* dst, int n);
void vecRandomSeed(int seed);
// state must have room for kRandomStateSize (608) doubles. vecRandomRestore takes a buffer with
// the same layout.
void vecRandomSave(double* state);
void vecRandomRestore(const double* state);
// An out-of-range sum such as c = 3e9 with d = 0 gives -2147483648 in both the portable and the
// x87 versions, not a saturated 2147483647.
void vecToIntScaled(float c, float d, const float* src, std::int32_t* dst, int n);
