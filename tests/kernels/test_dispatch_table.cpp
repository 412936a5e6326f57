// The kernel table: slot order, load-time contents, forwarding of the entry points and the reset hook.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "kernels/portable_kernels.h"
#include "kernels/random.h"
#include "kernels/vector_kernels.h"

namespace {

using AnyFn = void (*)();

AnyFn slotAt(const KernelDispatchTable& t, int k) {
    AnyFn f;
    std::memcpy(&f, reinterpret_cast<const unsigned char*>(&t) + k * sizeof(AnyFn), sizeof f);
    return f;
}

}  // namespace

TEST(KernelDispatchTable, HoldsOnePointerPerSlot) {
    EXPECT_EQ(sizeof(KernelDispatchTable), 91 * sizeof(AnyFn));
    EXPECT_EQ(kKernelSlotCount, 91);
}

TEST(KernelDispatchTable, StartsWithEveryPortableVersion) {
    resetKernelDispatchTable();
    const KernelDispatchTable& portableTable = portableKernelTable();
    for (int k = 0; k < kKernelSlotCount; ++k) {
        EXPECT_EQ(slotAt(gKernelDispatchTable, k), slotAt(portableTable, k)) << "slot " << k;
        EXPECT_NE(slotAt(portableTable, k), nullptr) << "slot " << k;
    }
}

TEST(KernelDispatchTable, SlotsAreInTheDocumentedOrder) {
    const KernelDispatchTable& t = portableKernelTable();
    struct Case {
        int slot;
        AnyFn expected;
    };
    const Case cases[] = {
        {0, reinterpret_cast<AnyFn>(&portable::vecAdd)},
        {6, reinterpret_cast<AnyFn>(&portable::vecDiv)},
        {8, reinterpret_cast<AnyFn>(&portable::vecCopy)},
        {14, reinterpret_cast<AnyFn>(&portable::vecDot)},
        {18, reinterpret_cast<AnyFn>(&portable::vecEnergy)},
        {32, reinterpret_cast<AnyFn>(&portable::vecCopyInt)},
        {34, reinterpret_cast<AnyFn>(&portable::vecFillInt)},
        {36, reinterpret_cast<AnyFn>(&portable::vecCopyBytes)},
        {61, reinterpret_cast<AnyFn>(&portable::ceilLog2)},
        {66, reinterpret_cast<AnyFn>(&portable::vecRoundSaturate16)},
        {84, reinterpret_cast<AnyFn>(&portable::vecSqrtStrided)},
        {85, reinterpret_cast<AnyFn>(&portable::vecRandom)},
        {89, reinterpret_cast<AnyFn>(&portable::vecRandomRestore)},
        {90, reinterpret_cast<AnyFn>(&portable::vecToIntScaled)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(slotAt(t, c.slot), c.expected) << "slot " << c.slot;
    }
}

namespace {
int gFakeCalls = 0;
void fakeAdd(const float*, const float*, float* out, int n) {
    ++gFakeCalls;
    out[0] = static_cast<float>(n);
}
double fakeDot(const float*, const float*, int) { return 0.1; }
}  // namespace

TEST(KernelDispatchTable, EntriesCallThroughTheirSlotAndResetRestoresPortable) {
    resetKernelDispatchTable();
    gKernelDispatchTable.vecAdd = &fakeAdd;
    gKernelDispatchTable.vecDot = &fakeDot;
    const float a[3] = {1, 2, 3};
    const float b[3] = {10, 20, 30};
    float out[3] = {0, 0, 0};
    vecAdd(a, b, out, 3);
    EXPECT_EQ(gFakeCalls, 1);
    EXPECT_EQ(out[0], 3.0f);
    // The double comes back unrounded (0.1 is not a float value).
    EXPECT_EQ(vecDot(a, b, 3), 0.1);

    resetKernelDispatchTable();
    vecAdd(a, b, out, 3);
    EXPECT_EQ(gFakeCalls, 1);
    EXPECT_EQ(out[0], 11.0f);
    EXPECT_EQ(out[1], 22.0f);
    EXPECT_EQ(out[2], 33.0f);
    EXPECT_EQ(vecDot(a, b, 3), 140.0);
}
