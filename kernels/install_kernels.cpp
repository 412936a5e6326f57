// installKernels: re-points dispatch slots to the processor-specific versions the processor reports.
#include "kernels/vector_kernels.h"

#include "kernels/cpu_info.h"
#include "kernels/sse_kernels.h"

namespace {

// Feature indices handed to cpuHasFeature; each of the three queries below tests one of them, and
// only a nonzero result counts as present.
constexpr int kFeatureX87 = 0;
constexpr int kFeatureSse = 2;
constexpr int kFeatureSse2 = 3;

}  // namespace

// Each step depends on its own flag only. Every store writes one complete version of the slot's own
// operation, so a slot is callable at every moment. Slots 15, 36, 61 and 85 to 89 are never
// written, and a later call never puts a slot back to its portable contents.
int installKernels() {
    // Slots are stored one at a time directly into the live global table, not into a copy swapped
    // in afterwards, so each single store must leave a complete function in its slot.
    KernelDispatchTable& t = gKernelDispatchTable;
    // The portable table is only read here. Its pointers fill the SSE-block slots that have no SSE
    // routine, so after that block every slot from 0 to 84 except 15, 36 and 61 holds either an
    // sse:: routine or the portable one.
    const KernelDispatchTable& p = portableKernelTable();

    // If SSE is not reported, none of these slots is written, and each keeps what it held before
    // this call, whether portable or installed earlier.
    if (cpuHasFeature(kFeatureSse) != 0) {
        // Slots without a vector path get the scalar algorithm, which is the portable function.
        t.vecAdd = &sse::vecAdd;                                    // 0
        // Every strided slot in this block takes its portable function.
        t.vecAddStrided = p.vecAddStrided;                          // 1
        t.vecSub = &sse::vecSub;                                    // 2
        t.vecSubStrided = p.vecSubStrided;                          // 3
        t.vecMul = &sse::vecMul;                                    // 4
        t.vecMulStrided = p.vecMulStrided;                          // 5
        t.vecDiv = p.vecDiv;                                        // 6: the IEEE divide on every processor
        t.vecDivStrided = p.vecDivStrided;                          // 7
        t.vecCopy = &sse::vecCopy;                                  // 8
        t.vecCopyStrided = p.vecCopyStrided;                        // 9
        t.vecScale = &sse::vecScale;                                // 10
        t.vecScaleStrided = p.vecScaleStrided;                      // 11
        t.vecFill = &sse::vecFill;                                  // 12
        t.vecFillStrided = p.vecFillStrided;                        // 13
        t.vecDot = &sse::vecDot;                                    // 14
        t.vecSquaredDistance = &sse::vecSquaredDistance;            // 16
        t.vecSquaredDistanceStrided = p.vecSquaredDistanceStrided;  // 17
        t.vecEnergy = p.vecEnergy;                                  // 18
        t.vecComplexPower = p.vecComplexPower;                      // 19
        t.vecAddInt = p.vecAddInt;                                  // 20
        t.vecAddIntStrided = p.vecAddIntStrided;                    // 21
        t.vecSubInt = p.vecSubInt;                                  // 22
        t.vecSubIntStrided = p.vecSubIntStrided;                    // 23
        t.vecMulInt = p.vecMulInt;                                  // 24
        t.vecMulIntStrided = p.vecMulIntStrided;                    // 25
        t.vecDivInt = p.vecDivInt;                                  // 26
        t.vecDivIntStrided = p.vecDivIntStrided;                    // 27
        t.vecScaleInt = p.vecScaleInt;                              // 28
        t.vecScaleIntStrided = p.vecScaleIntStrided;                // 29
        t.vecScaleInPlace = p.vecScaleInPlace;                      // 30
        t.vecScaleIntInPlace = p.vecScaleIntInPlace;                // 31
        // This is the only integer slot given an sse:: routine here. Every other integer slot gets
        // its portable function, apart from vecFillInt, which the SSE2 step may replace.
        t.vecCopyInt = &sse::vecCopyInt;                            // 32
        t.vecCopyIntStrided = p.vecCopyIntStrided;                  // 33
        // This store is portable; when SSE2 is reported, the SSE2 step below replaces it.
        t.vecFillInt = p.vecFillInt;                                // 34
        t.vecFillIntStrided = p.vecFillIntStrided;                  // 35
        t.vecMin = &sse::vecMin;                                    // 37
        t.vecMinStrided = p.vecMinStrided;                          // 38
        t.vecMax = &sse::vecMax;                                    // 39
        t.vecMaxStrided = p.vecMaxStrided;                          // 40
        t.vecAbs = &sse::vecAbs;                                    // 41
        t.vecAbsStrided = p.vecAbsStrided;                          // 42
        t.vecClip = &sse::vecClip;                                  // 43
        t.vecClipStrided = p.vecClipStrided;                        // 44
        t.vecSign = p.vecSign;                                      // 45
        t.vecSignStrided = p.vecSignStrided;                        // 46
        t.vecMinInt = p.vecMinInt;                                  // 47
        t.vecMinIntStrided = p.vecMinIntStrided;                    // 48
        t.vecMaxInt = p.vecMaxInt;                                  // 49
        t.vecMaxIntStrided = p.vecMaxIntStrided;                    // 50
        t.vecAbsInt = p.vecAbsInt;                                  // 51
        t.vecAbsIntStrided = p.vecAbsIntStrided;                    // 52
        t.vecClipInt = p.vecClipInt;                                // 53
        t.vecClipIntStrided = p.vecClipIntStrided;                  // 54
        t.vecSignInt = p.vecSignInt;                                // 55
        t.vecSignIntStrided = p.vecSignIntStrided;                  // 56
        t.vecFloor = p.vecFloor;                                    // 57
        t.vecFloorStrided = p.vecFloorStrided;                      // 58
        t.vecCeil = p.vecCeil;                                      // 59
        t.vecCeilStrided = p.vecCeilStrided;                        // 60
        t.vecRound = p.vecRound;                                    // 62
        t.vecRoundStrided = p.vecRoundStrided;                      // 63
        t.vecTrunc = p.vecTrunc;                                    // 64
        t.vecTruncStrided = p.vecTruncStrided;                      // 65
        // The SSE version is stored first and the SSE2 step overwrites it, so with both flags the
        // sse2 routine ends up in this slot. If the two blocks were swapped, the SSE version would
        // win.
        t.vecRoundSaturate16 = &sse::vecRoundSaturate16;            // 66
        t.vecSin = p.vecSin;                                        // 67
        t.vecSinStrided = p.vecSinStrided;                          // 68
        t.vecCos = p.vecCos;                                        // 69
        t.vecCosStrided = p.vecCosStrided;                          // 70
        t.vecExp = p.vecExp;                                        // 71
        t.vecExpStrided = p.vecExpStrided;                          // 72
        t.vecPow = p.vecPow;                                        // 73
        t.vecPowStrided = p.vecPowStrided;                          // 74
        t.vecLn = p.vecLn;                                          // 75
        t.vecLnStrided = p.vecLnStrided;                            // 76
        t.vecLog2 = p.vecLog2;                                      // 77
        t.vecLog2Strided = p.vecLog2Strided;                        // 78
        t.vecLog10 = p.vecLog10;                                    // 79
        t.vecLog10Strided = p.vecLog10Strided;                      // 80
        t.vecScaledLog = p.vecScaledLog;                            // 81
        t.vecScaledLogStrided = p.vecScaledLogStrided;              // 82
        t.vecSqrt = p.vecSqrt;                                      // 83
        t.vecSqrtStrided = p.vecSqrtStrided;                        // 84
    }
    // This runs whether or not SSE was reported. A processor reporting SSE2 without SSE gets only
    // these two slots changed, and the rest keep their earlier contents.
    if (cpuHasFeature(kFeatureSse2) != 0) {
        t.vecRoundSaturate16 = &sse2::vecRoundSaturate16;  // 66
        t.vecFillInt = &sse2::vecFillInt;                  // 34
    }
    // The x87 query comes last and its raw value is kept, because it is both the condition for
    // slot 90 and the function's return value.
    const int hasX87 = cpuHasFeature(kFeatureX87);
    if (hasX87 != 0) t.vecToIntScaled = &x87::vecToIntScaled;  // 90
    // The x87 result is returned unchanged, not normalised to 0 or 1, so a caller learns only
    // whether slot 90 was written; the SSE and SSE2 results are not reported.
    return hasX87;
}
