// installKernels re-points exactly the slots that each reported feature calls for, and nothing else.
#include "kernels/cpu_info.h"
#include "kernels/portable_kernels.h"
#include "kernels/sse_kernels.h"
#include "kernels/vector_kernels.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Slot order of the table.
// clang-format off
#define KV_KERNEL_SLOTS(X) \
    X(vecAdd) X(vecAddStrided) X(vecSub) X(vecSubStrided) X(vecMul) X(vecMulStrided) X(vecDiv) \
    X(vecDivStrided) X(vecCopy) X(vecCopyStrided) X(vecScale) X(vecScaleStrided) X(vecFill) X(vecFillStrided) \
    X(vecDot) X(vecDotStrided) X(vecSquaredDistance) X(vecSquaredDistanceStrided) X(vecEnergy) \
    X(vecComplexPower) X(vecAddInt) X(vecAddIntStrided) X(vecSubInt) X(vecSubIntStrided) X(vecMulInt) \
    X(vecMulIntStrided) X(vecDivInt) X(vecDivIntStrided) X(vecScaleInt) X(vecScaleIntStrided) X(vecScaleInPlace) \
    X(vecScaleIntInPlace) X(vecCopyInt) X(vecCopyIntStrided) X(vecFillInt) X(vecFillIntStrided) \
    X(vecCopyBytes) X(vecMin) X(vecMinStrided) X(vecMax) X(vecMaxStrided) X(vecAbs) X(vecAbsStrided) \
    X(vecClip) X(vecClipStrided) X(vecSign) X(vecSignStrided) X(vecMinInt) X(vecMinIntStrided) X(vecMaxInt) \
    X(vecMaxIntStrided) X(vecAbsInt) X(vecAbsIntStrided) X(vecClipInt) X(vecClipIntStrided) X(vecSignInt) \
    X(vecSignIntStrided) X(vecFloor) X(vecFloorStrided) X(vecCeil) X(vecCeilStrided) X(ceilLog2) X(vecRound) \
    X(vecRoundStrided) X(vecTrunc) X(vecTruncStrided) X(vecRoundSaturate16) X(vecSin) X(vecSinStrided) \
    X(vecCos) X(vecCosStrided) X(vecExp) X(vecExpStrided) X(vecPow) X(vecPowStrided) X(vecLn) X(vecLnStrided) \
    X(vecLog2) X(vecLog2Strided) X(vecLog10) X(vecLog10Strided) X(vecScaledLog) X(vecScaledLogStrided) \
    X(vecSqrt) X(vecSqrtStrided) X(vecRandom) X(vecRandomDouble) X(vecRandomSeed) X(vecRandomSave) \
    X(vecRandomRestore) X(vecToIntScaled)
// clang-format on

enum Slot {
// Each slot name becomes kSlot_<name>, so the enum values follow the slot order of the list. Slot
// 0 is vecAdd and slot 90 is vecToIntScaled, and kSlotCount closes the enum with the number of
// names.
#define KV_ENUM(name) kSlot_##name,
    KV_KERNEL_SLOTS(KV_ENUM)
#undef KV_ENUM
        kSlotCount
};
// Adding or removing a name in the slot list without changing this count stops the build, so the
// hard-coded indices in ExpectedAfterInstall cannot quietly drift.
static_assert(kSlotCount == 91, "slot list");
// The table must hold nothing but function pointers, one per slot, with no padding. That lets
// SlotsOf and FillWithMarkers treat it as an array in enum order.
static_assert(sizeof(KernelDispatchTable) == kSlotCount * sizeof(void (*)()), "one pointer per slot");

using Slots = std::array<std::uintptr_t, kSlotCount>;

// Copies the raw table bytes into integers, so two whole tables can be compared with == and a
// single slot can be read by its enum index.
Slots SlotsOf(const KernelDispatchTable& t) {
    Slots s;
    std::memcpy(s.data(), &t, sizeof t);
    return s;
}

// Turns a function pointer into the same integer form that SlotsOf produces, so one expected
// kernel can be compared with one copied slot.
template <typename F>
std::uintptr_t AddressOf(F f) {
    std::uintptr_t a;
    // The memcpy copies exactly sizeof a bytes, so a function pointer of another width would give
    // a wrong address; the build fails instead.
    static_assert(sizeof a == sizeof f, "function pointer size");
    std::memcpy(&a, &f, sizeof a);
    return a;
}

// A stand-in for every slot type, so untouched slots can be told from rewritten ones.
template <typename F>
struct Marker;
// One function per distinct slot signature that returns a value-initialised R. Slots of the same
// type share one address, but no such address is a real kernel, so any slot that installKernels
// writes shows up as a change.
template <typename R, typename... A>
struct Marker<R (*)(A...)> {
    static R fn(A...) { return R(); }
};

// After this, a slot still holding its marker was not written. Comparing against a table that
// already held the portable pointers could not show a slot being rewritten to the same portable
// pointer.
void FillWithMarkers(KernelDispatchTable& t) {
#define KV_MARK(name) t.name = &Marker<decltype(t.name)>::fn;
    KV_KERNEL_SLOTS(KV_MARK)
#undef KV_MARK
}

// What each feature stores, written out independently of installKernels.
Slots ExpectedAfterInstall(const Slots& before, bool x87, bool sse, bool sse2) {
    // The portable addresses that SSE writes back, taken from the reference table rather than from
    // installKernels.
    const Slots portableSlots = SlotsOf(portableKernelTable());
    Slots want = before;
    // With SSE, slots 0 to 84 are reset to portable, except vecDotStrided (15), vecCopyBytes (36)
    // and ceilLog2 (61). Those three, and slots 85 to 90, keep whatever they held. Fourteen slots
    // then get their SSE versions on top.
    if (sse) {
        for (int k = 0; k <= 84; ++k) {
            if (k == 15 || k == 36 || k == 61) continue;
            want[k] = portableSlots[k];
        }
        want[kSlot_vecAdd] = AddressOf(&sse::vecAdd);
        want[kSlot_vecSub] = AddressOf(&sse::vecSub);
        want[kSlot_vecMul] = AddressOf(&sse::vecMul);
        want[kSlot_vecCopy] = AddressOf(&sse::vecCopy);
        want[kSlot_vecScale] = AddressOf(&sse::vecScale);
        want[kSlot_vecFill] = AddressOf(&sse::vecFill);
        want[kSlot_vecDot] = AddressOf(&sse::vecDot);
        want[kSlot_vecSquaredDistance] = AddressOf(&sse::vecSquaredDistance);
        want[kSlot_vecCopyInt] = AddressOf(&sse::vecCopyInt);
        want[kSlot_vecMin] = AddressOf(&sse::vecMin);
        want[kSlot_vecMax] = AddressOf(&sse::vecMax);
        want[kSlot_vecAbs] = AddressOf(&sse::vecAbs);
        want[kSlot_vecClip] = AddressOf(&sse::vecClip);
        want[kSlot_vecRoundSaturate16] = AddressOf(&sse::vecRoundSaturate16);
    }
    // Applied after the SSE block, so with both features vecRoundSaturate16 ends up as the SSE2
    // version. With SSE2 alone, only these two slots change.
    if (sse2) {
        want[kSlot_vecRoundSaturate16] = AddressOf(&sse2::vecRoundSaturate16);
        want[kSlot_vecFillInt] = AddressOf(&sse2::vecFillInt);
    }
    // The x87 bit alone decides vecToIntScaled, independently of SSE and SSE2.
    if (x87) want[kSlot_vecToIntScaled] = AddressOf(&x87::vecToIntScaled);
    return want;
}

// Feature bits: bit 0 for x87, bit 25 for SSE, bit 26 for SSE2. Bit 23 is set in all eight
// combinations, so flags == 0 checks that this bit alone rewrites nothing.
CpuidSnapshot ProcessorWith(bool x87, bool sse, bool sse2) {
    CpuidSnapshot s{};
    std::memcpy(s.vendor, "GenuineIntel", 12);
    s.signature = 0x6D0;
    s.features = (x87 ? 1u : 0u) | (1u << 23) | (sse ? 1u << 25 : 0u) | (sse2 ? 1u << 26 : 0u);
    s.status = 1;
    return s;
}

// Both the CPUID state and the global table are reset before and after each test, so an injected
// snapshot or rewritten slot never carries into the next test.
class InstallKernels : public ::testing::Test {
protected:
    void SetUp() override {
        cpuidResetForTests();
        resetKernelDispatchTable();
    }
    void TearDown() override {
        cpuidResetForTests();
        resetKernelDispatchTable();
    }
};

TEST_F(InstallKernels, TableStartsPortable) {
    // After resetKernelDispatchTable, every slot equals the portable reference table; vecAdd is
    // also checked by address on its own.
    EXPECT_EQ(SlotsOf(gKernelDispatchTable), SlotsOf(portableKernelTable()));
    EXPECT_EQ(AddressOf(gKernelDispatchTable.vecAdd), AddressOf(&portable::vecAdd));
}

TEST_F(InstallKernels, EachFeatureRewritesExactlyItsSlots) {
    // flags runs through all eight combinations: bit 0 is x87, bit 1 SSE, bit 2 SSE2.
    for (int flags = 0; flags < 8; ++flags) {
        const bool x87 = flags & 1, sse = flags & 2, sse2 = flags & 4;
        cpuidInjectSnapshot(ProcessorWith(x87, sse, sse2));
        // Markers are written after the snapshot is injected and before install, so pointers left
        // by the previous combination cannot hide a slot that this run fails to write.
        FillWithMarkers(gKernelDispatchTable);
        const Slots before = SlotsOf(gKernelDispatchTable);
        const Slots want = ExpectedAfterInstall(before, x87, sse, sse2);
        // The return value is 1 exactly when x87 is reported, whatever SSE and SSE2 say.
        EXPECT_EQ(installKernels(), x87 ? 1 : 0) << flags;
        const Slots got = SlotsOf(gKernelDispatchTable);
        for (int k = 0; k < kSlotCount; ++k) {
            EXPECT_EQ(got[k], want[k]) << "slot " << k << " with x87=" << x87 << " sse=" << sse << " sse2=" << sse2;
        }
        // A second run stores the same pointers again.
        installKernels();
        EXPECT_EQ(SlotsOf(gKernelDispatchTable), want) << flags;
    }
}

TEST_F(InstallKernels, NoCpuidKeepsTheTablePortable) {
    // Without CPUID, installKernels returns 0 and every slot keeps its portable pointer.
    cpuidSetAvailable(false);
    EXPECT_EQ(installKernels(), 0);
    EXPECT_EQ(SlotsOf(gKernelDispatchTable), SlotsOf(portableKernelTable()));
}

// Relies on the host processor reporting all three features. The starting table is the portable
// one left by SetUp, so slots SSE skips stay portable.
TEST_F(InstallKernels, ThisProcessorGetsSseSse2AndX87Versions) {
    EXPECT_EQ(installKernels(), 1);
    const Slots want = ExpectedAfterInstall(SlotsOf(portableKernelTable()), true, true, true);
    EXPECT_EQ(SlotsOf(gKernelDispatchTable), want);
}

// Keeps the eight floats on a 16-byte boundary, as two whole four-float blocks.
struct alignas(16) Floats8 {
    float v[8];
};

TEST_F(InstallKernels, EntryPointsFollowTheTable) {
    // 1e8 + 1 - 1e8 keeps its 1 in the sequential double sum but loses it in the single-precision lanes.
    Floats8 a{{1e8f, 1.0f, 0.0f, -1e8f, 0.0f, 0.0f, 0.0f, 0.0f}};
    Floats8 ones{{1, 1, 1, 1, 1, 1, 1, 1}};
    // Before installKernels the fixture leaves the portable table in place, so the sum is the
    // exact 1.
    EXPECT_EQ(vecDot(a.v, ones.v, 8), 1.0);
    installKernels();
    EXPECT_EQ(vecDot(a.v, ones.v, 8), 0.0);
    // The entry point gives the same bits as calling sse::vecDot directly, so it goes through the
    // rewritten slot.
    EXPECT_EQ(vecDot(a.v, ones.v, 8), sse::vecDot(a.v, ones.v, 8));

    // The divide stays the IEEE single-precision divide.
    Floats8 num{{1, -1, 0, 7, 1, 2, 3, 1e30f}}, den{{0, 0, 0, 3, 3, 3, 3, 1e-30f}}, q{};
    // Under SSE the vecDiv slot is reset to the portable divide. Example: 1/0 gives +inf, -1/0
    // gives -inf, 0/0 gives NaN, and 1e30/1e-30 overflows float to +inf, which matches num/den.
    vecDiv(num.v, den.v, q.v, 8);
    EXPECT_EQ(q.v[0], std::numeric_limits<float>::infinity());
    EXPECT_EQ(q.v[1], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(q.v[2]));
    for (int i = 3; i < 8; ++i) EXPECT_EQ(q.v[i], num.v[i] / den.v[i]) << i;

    // Portable under every processor.
    EXPECT_EQ(ceilLog2(1025), 11);
    // vecDotStrided and vecCopyBytes are among the slots the SSE block skips, so after a full
    // install they still hold the portable kernels.
    EXPECT_EQ(AddressOf(gKernelDispatchTable.vecDotStrided), AddressOf(&portable::vecDotStrided));
    EXPECT_EQ(AddressOf(gKernelDispatchTable.vecCopyBytes), AddressOf(&portable::vecCopyBytes));
}

}  // namespace
