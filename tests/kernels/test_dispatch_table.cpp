// The kernel table: slot order, load-time contents, forwarding of the entry points and the reset hook.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include "kernels/portable_kernels.h"
#include "kernels/random.h"
#include "kernels/vector_kernels.h"

namespace {

using AnyFn = void (*)();

// Reads the k-th pointer-sized word of the table through memcpy, treating it as a flat array of
// function pointers; this holds only because the size test shows the table is exactly 91 pointers,
// and the result is compared, never called.
AnyFn SlotAt(const KernelDispatchTable& t, int k) {
    AnyFn f;
    std::memcpy(&f, reinterpret_cast<const unsigned char*>(&t) + k * sizeof(AnyFn), sizeof f);
    return f;
}

}  // namespace

// 91 pointers with no other members or padding, which SlotAt and InstallFake need in order to
// address slots by index.
TEST(KernelDispatchTable, HoldsOnePointerPerSlot) {
    EXPECT_EQ(sizeof(KernelDispatchTable), 91 * sizeof(AnyFn));
    EXPECT_EQ(kKernelSlotCount, 91);
}

// After reset each live slot equals the portable table's slot, and none of the portable entries is
// null.
TEST(KernelDispatchTable, StartsWithEveryPortableVersion) {
    resetKernelDispatchTable();
    const KernelDispatchTable& portableTable = portableKernelTable();
    for (int k = 0; k < kKernelSlotCount; ++k) {
        EXPECT_EQ(SlotAt(gKernelDispatchTable, k), SlotAt(portableTable, k)) << "slot " << k;
        EXPECT_NE(SlotAt(portableTable, k), nullptr) << "slot " << k;
    }
}

// Spot-checks slot indices against named portable functions; the same indices are what InstallFake
// writes into below.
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
        EXPECT_EQ(SlotAt(t, c.slot), c.expected) << "slot " << c.slot;
    }
}

namespace {
// Counts calls into FakeAdd, so an unchanged count after reset shows vecAdd no longer reaches the
// fake.
int gFakeCalls = 0;
void FakeAdd(const float*, const float*, float* out, int n) {
    ++gFakeCalls;
    // Storing n instead of a sum makes out[0] equal 3 only when the fake ran.
    out[0] = static_cast<float>(n);
}
double FakeDot(const float*, const float*, int) { return 0.1; }
}  // namespace

// Shows both that each entry calls whatever its slot holds and that reset puts the portable
// versions back.
TEST(KernelDispatchTable, EntriesCallThroughTheirSlotAndResetRestoresPortable) {
    resetKernelDispatchTable();
    gKernelDispatchTable.vecAdd = &FakeAdd;
    gKernelDispatchTable.vecDot = &FakeDot;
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
    // The portable add gives 1 + 10 = 11, 2 + 20 = 22 and 3 + 30 = 33, and the portable dot
    // product gives 10 + 40 + 90 = 140.
    EXPECT_EQ(out[0], 11.0f);
    EXPECT_EQ(out[1], 22.0f);
    EXPECT_EQ(out[2], 33.0f);
    EXPECT_EQ(vecDot(a, b, 3), 140.0);
}

// ---- Every entry forwards its arguments unchanged to its own slot ----
namespace {

// The arguments a fake last saw: up to three pointers, four integers and two floating scalars;
// calls adds up, so an entry that reached its slot twice would show 2.
struct Recorded {
    int calls = 0;
    const void* ptr[3] = {nullptr, nullptr, nullptr};
    long long ints[4] = {0, 0, 0, 0};
    double scalars[2] = {0, 0};
};
Recorded gRec;

// Distinct made-up addresses that the fakes only record and never dereference, so a swapped or
// altered pointer shows; the integer pointers reuse the same values since each call passes one
// kind.
const float* const kA = reinterpret_cast<const float*>(std::uintptr_t{0x1000});
const float* const kB = reinterpret_cast<const float*>(std::uintptr_t{0x2000});
float* const kOut = reinterpret_cast<float*>(std::uintptr_t{0x3000});
const std::int32_t* const kIA = reinterpret_cast<const std::int32_t*>(std::uintptr_t{0x1000});
const std::int32_t* const kIB = reinterpret_cast<const std::int32_t*>(std::uintptr_t{0x2000});
std::int32_t* const kIOut = reinterpret_cast<std::int32_t*>(std::uintptr_t{0x3000});

// Copies the lists into the fixed arrays in order, so callers pass at most four integers and two
// scalars; trailing entries keep the zeros InstallFake set.
void Rec(int slotCalls, const void* p0, const void* p1, const void* p2, std::initializer_list<long long> ints,
         std::initializer_list<double> scalars) {
    gRec.calls += slotCalls;
    gRec.ptr[0] = p0;
    gRec.ptr[1] = p1;
    gRec.ptr[2] = p2;
    int k = 0;
    for (long long v : ints) gRec.ints[k++] = v;
    k = 0;
    for (double v : scalars) gRec.scalars[k++] = v;
}

// One recording fake per shape.
void FakeB(const float* a, const float* b, float* o, int n) { Rec(1, a, b, o, {n}, {}); }
// Strides are recorded before the count, in parameter order, so the expected list mirrors the
// call.
void FakeBS(const float* a, int sa, const float* b, int sb, float* o, int so, int n) {
    Rec(1, a, b, o, {sa, sb, so, n}, {});
}
void FakeBI(const std::int32_t* a, const std::int32_t* b, std::int32_t* o, int n) { Rec(1, a, b, o, {n}, {}); }
void FakeBSI(const std::int32_t* a, int sa, const std::int32_t* b, int sb, std::int32_t* o, int so, int n) {
    Rec(1, a, b, o, {sa, sb, so, n}, {});
}
void FakeU(const float* s, float* d, int n) { Rec(1, s, nullptr, d, {n}, {}); }
void FakeUS(const float* s, int ss, float* d, int ds, int n) { Rec(1, s, nullptr, d, {ss, ds, n}, {}); }
void FakeUI(const std::int32_t* s, std::int32_t* d, int n) { Rec(1, s, nullptr, d, {n}, {}); }
void FakeUSI(const std::int32_t* s, int ss, std::int32_t* d, int ds, int n) { Rec(1, s, nullptr, d, {ss, ds, n}, {}); }
void FakeBytes(const std::uint8_t* s, std::uint8_t* d, int n) { Rec(1, s, nullptr, d, {n}, {}); }
void FakeP1(float p, const float* s, float* d, int n) { Rec(1, s, nullptr, d, {n}, {p}); }
void FakeP1S(float p, const float* s, int ss, float* d, int ds, int n) { Rec(1, s, nullptr, d, {ss, ds, n}, {p}); }
// Integer scalars go into the double array, and every int32 value converts to double exactly.
void FakeP1I(std::int32_t p, const std::int32_t* s, std::int32_t* d, int n) { Rec(1, s, nullptr, d, {n}, {double(p)}); }
void FakeP1SI(std::int32_t p, const std::int32_t* s, int ss, std::int32_t* d, int ds, int n) {
    Rec(1, s, nullptr, d, {ss, ds, n}, {double(p)});
}
void FakeP2(float p, float q, const float* s, float* d, int n) { Rec(1, s, nullptr, d, {n}, {p, q}); }
void FakeP2S(float p, float q, const float* s, int ss, float* d, int ds, int n) {
    Rec(1, s, nullptr, d, {ss, ds, n}, {p, q});
}
void FakeP2I(std::int32_t p, std::int32_t q, const std::int32_t* s, std::int32_t* d, int n) {
    Rec(1, s, nullptr, d, {n}, {double(p), double(q)});
}
void FakeP2SI(std::int32_t p, std::int32_t q, const std::int32_t* s, int ss, std::int32_t* d, int ds, int n) {
    Rec(1, s, nullptr, d, {ss, ds, n}, {double(p), double(q)});
}
// Fill fakes record the count first, then the raw value, then any stride, which sets the order of
// the expected lists.
void FakeF(std::uint32_t v, float* d, int n) { Rec(1, nullptr, nullptr, d, {n, v}, {}); }
void FakeFS(std::uint32_t v, float* d, int st, int n) { Rec(1, nullptr, nullptr, d, {n, v, st}, {}); }
void FakeFI(std::int32_t v, std::int32_t* d, int n) { Rec(1, nullptr, nullptr, d, {n, v}, {}); }
void FakeFSI(std::int32_t v, std::int32_t* d, int st, int n) { Rec(1, nullptr, nullptr, d, {n, v, st}, {}); }
void FakeIP(float s, float* d, int n) { Rec(1, nullptr, nullptr, d, {n}, {s}); }
void FakeIPI(std::int32_t s, std::int32_t* d, int n) { Rec(1, nullptr, nullptr, d, {n}, {double(s)}); }
// Returns 1/3 as a double, which no float can hold, so an entry that rounded the result through
// float would fail the equality check.
double FakeR(const float* a, const float* b, int n) {
    Rec(1, a, b, nullptr, {n}, {});
    return 1.0 / 3.0;
}
double FakeRS(const float* a, int sa, const float* b, int sb, int n) {
    Rec(1, a, b, nullptr, {sa, sb, n}, {});
    return 1.0 / 3.0;
}
double FakeE(const float* a, int n) {
    Rec(1, a, nullptr, nullptr, {n}, {});
    return 1.0 / 3.0;
}
// Returns -77 so the test can see the entry passes the slot's result back unchanged.
int FakeLog(int n) {
    Rec(1, nullptr, nullptr, nullptr, {n}, {});
    return -77;
}
void FakeRandF(float* d, int n) { Rec(1, nullptr, nullptr, d, {n}, {}); }
void FakeRandD(double* d, int n) { Rec(1, nullptr, nullptr, d, {n}, {}); }
void FakeSeed(int s) { Rec(1, nullptr, nullptr, nullptr, {s}, {}); }
void FakeSave(double* s) { Rec(1, nullptr, nullptr, s, {}, {}); }
void FakeRestore(const double* s) { Rec(1, s, nullptr, nullptr, {}, {}); }
void FakeToInt(float c, float d, const float* s, std::int32_t* o, int n) { Rec(1, s, nullptr, o, {n}, {c, d}); }

// Installs fake into one slot (given by its index) and checks that calling the entry reaches it, that
// the arguments arrive unchanged and that no other slot changed.
template <class Fn>
void InstallFake(int slot, Fn fake) {
    // Resetting first makes this slot the only one that differs from the portable table.
    resetKernelDispatchTable();
    // Writes the fake's pointer bytes at offset slot times pointer size; the fake must match the
    // signature of the entry that calls that slot, since the call goes through the slot's declared
    // type.
    std::memcpy(reinterpret_cast<unsigned char*>(&gKernelDispatchTable) + slot * sizeof(AnyFn), &fake, sizeof fake);
    // Cleared after the write so calls counts only the entry call that follows.
    gRec = Recorded{};
}

// Checks one call, the three pointers and the leading integers and scalars, then that every other
// slot still matches the portable table, which confirms InstallFake touched only the chosen slot.
void ExpectRecorded(int slot, const void* p0, const void* p1, const void* p2, std::vector<long long> ints,
                    std::vector<double> scalars) {
    EXPECT_EQ(1, gRec.calls) << "slot " << slot;
    EXPECT_EQ(p0, gRec.ptr[0]) << "slot " << slot;
    EXPECT_EQ(p1, gRec.ptr[1]) << "slot " << slot;
    EXPECT_EQ(p2, gRec.ptr[2]) << "slot " << slot;
    // Only as many integers and scalars as the case lists are compared; the rest of gRec is not
    // checked.
    for (std::size_t k = 0; k < ints.size(); ++k) {
        EXPECT_EQ(ints[k], gRec.ints[k]) << "slot " << slot << " int " << k;
    }
    for (std::size_t k = 0; k < scalars.size(); ++k) {
        EXPECT_EQ(scalars[k], gRec.scalars[k]) << "slot " << slot << " scalar " << k;
    }
    const KernelDispatchTable& portableTable = portableKernelTable();
    for (int k = 0; k < kKernelSlotCount; ++k) {
        if (k != slot) {
            EXPECT_EQ(SlotAt(portableTable, k), SlotAt(gKernelDispatchTable, k)) << "slot " << k;
        }
    }
}

}  // namespace

// Groups entries by signature and pairs each with its slot index; the argument values within a
// call all differ, including negative and zero strides, so a dropped, swapped or changed argument
// fails.
TEST(KernelEntries, EveryEntryForwardsUnchangedToItsSlot) {
    using FB = void (*)(const float*, const float*, float*, int);
    using FBS = void (*)(const float*, int, const float*, int, float*, int, int);
    using FBI = void (*)(const std::int32_t*, const std::int32_t*, std::int32_t*, int);
    using FBSI = void (*)(const std::int32_t*, int, const std::int32_t*, int, std::int32_t*, int, int);
    for (auto [slot, entry] : std::vector<std::pair<int, FB>>{
             {0, vecAdd}, {2, vecSub}, {4, vecMul}, {6, vecDiv}, {37, vecMin}, {39, vecMax}}) {
        InstallFake(slot, &FakeB);
        entry(kA, kB, kOut, 13);
        ExpectRecorded(slot, kA, kB, kOut, {13}, {});
    }
    for (auto [slot, entry] : std::vector<std::pair<int, FBS>>{{1, vecAddStrided},
                                                               {3, vecSubStrided},
                                                               {5, vecMulStrided},
                                                               {7, vecDivStrided},
                                                               {38, vecMinStrided},
                                                               {40, vecMaxStrided}}) {
        InstallFake(slot, &FakeBS);
        entry(kA, -3, kB, 0, kOut, 7, 9);
        ExpectRecorded(slot, kA, kB, kOut, {-3, 0, 7, 9}, {});
    }
    for (auto [slot, entry] : std::vector<std::pair<int, FBI>>{
             {20, vecAddInt}, {22, vecSubInt}, {24, vecMulInt}, {26, vecDivInt}, {47, vecMinInt}, {49, vecMaxInt}}) {
        InstallFake(slot, &FakeBI);
        entry(kIA, kIB, kIOut, 5);
        ExpectRecorded(slot, kIA, kIB, kIOut, {5}, {});
    }
    for (auto [slot, entry] : std::vector<std::pair<int, FBSI>>{{21, vecAddIntStrided},
                                                                {23, vecSubIntStrided},
                                                                {25, vecMulIntStrided},
                                                                {27, vecDivIntStrided},
                                                                {48, vecMinIntStrided},
                                                                {50, vecMaxIntStrided}}) {
        InstallFake(slot, &FakeBSI);
        entry(kIA, 2, kIB, -1, kIOut, 0, 4);
        ExpectRecorded(slot, kIA, kIB, kIOut, {2, -1, 0, 4}, {});
    }
    using FU = void (*)(const float*, float*, int);
    // Sixteen unary entries share one signature, so one fake and one argument set cover all their
    // slots.
    for (auto [slot, entry] : std::vector<std::pair<int, FU>>{{8, vecCopy},
                                                              {19, vecComplexPower},
                                                              {41, vecAbs},
                                                              {45, vecSign},
                                                              {57, vecFloor},
                                                              {59, vecCeil},
                                                              {62, vecRound},
                                                              {64, vecTrunc},
                                                              {66, vecRoundSaturate16},
                                                              {67, vecSin},
                                                              {69, vecCos},
                                                              {71, vecExp},
                                                              {75, vecLn},
                                                              {77, vecLog2},
                                                              {79, vecLog10},
                                                              {83, vecSqrt}}) {
        InstallFake(slot, &FakeU);
        entry(kA, kOut, 11);
        ExpectRecorded(slot, kA, nullptr, kOut, {11}, {});
    }
    using FUS = void (*)(const float*, int, float*, int, int);
    // The strided forms take the source stride before the destination stride; -2 and 3 differ in
    // sign and size so a swap shows.
    for (auto [slot, entry] : std::vector<std::pair<int, FUS>>{{9, vecCopyStrided},
                                                               {42, vecAbsStrided},
                                                               {46, vecSignStrided},
                                                               {58, vecFloorStrided},
                                                               {60, vecCeilStrided},
                                                               {63, vecRoundStrided},
                                                               {65, vecTruncStrided},
                                                               {68, vecSinStrided},
                                                               {70, vecCosStrided},
                                                               {72, vecExpStrided},
                                                               {76, vecLnStrided},
                                                               {78, vecLog2Strided},
                                                               {80, vecLog10Strided},
                                                               {84, vecSqrtStrided}}) {
        InstallFake(slot, &FakeUS);
        entry(kA, -2, kOut, 3, 6);
        ExpectRecorded(slot, kA, nullptr, kOut, {-2, 3, 6}, {});
    }
    using FUI = void (*)(const std::int32_t*, std::int32_t*, int);
    for (auto [slot, entry] : std::vector<std::pair<int, FUI>>{{32, vecCopyInt}, {51, vecAbsInt}, {55, vecSignInt}}) {
        InstallFake(slot, &FakeUI);
        entry(kIA, kIOut, 3);
        ExpectRecorded(slot, kIA, nullptr, kIOut, {3}, {});
    }
    using FUSI = void (*)(const std::int32_t*, int, std::int32_t*, int, int);
    for (auto [slot, entry] :
         std::vector<std::pair<int, FUSI>>{{33, vecCopyIntStrided}, {52, vecAbsIntStrided}, {56, vecSignIntStrided}}) {
        InstallFake(slot, &FakeUSI);
        entry(kIA, 0, kIOut, -4, 2);
        ExpectRecorded(slot, kIA, nullptr, kIOut, {0, -4, 2}, {});
    }
    // Odd byte addresses show the byte entry passes its pointers on exactly, with no rounding to
    // an alignment.
    const auto* bytesIn = reinterpret_cast<const std::uint8_t*>(std::uintptr_t{0x1001});
    auto* bytesOut = reinterpret_cast<std::uint8_t*>(std::uintptr_t{0x3003});
    InstallFake(36, &FakeBytes);
    vecCopyBytes(bytesIn, bytesOut, 17);
    ExpectRecorded(36, bytesIn, nullptr, bytesOut, {17}, {});

    using FP1 = void (*)(float, const float*, float*, int);
    for (auto [slot, entry] : std::vector<std::pair<int, FP1>>{{10, vecScale}, {73, vecPow}}) {
        InstallFake(slot, &FakeP1);
        // 0.375 converts exactly from float to double, so the recorded scalar equals the double
        // literal; the same holds for -2.5, -1.5, 4.25, 0.5, 0.75 and 1.25 below.
        entry(0.375f, kA, kOut, 8);
        ExpectRecorded(slot, kA, nullptr, kOut, {8}, {0.375});
    }
    using FP1S = void (*)(float, const float*, int, float*, int, int);
    for (auto [slot, entry] : std::vector<std::pair<int, FP1S>>{{11, vecScaleStrided}, {74, vecPowStrided}}) {
        InstallFake(slot, &FakeP1S);
        entry(-2.5f, kA, 5, kOut, -5, 2);
        ExpectRecorded(slot, kA, nullptr, kOut, {5, -5, 2}, {-2.5});
    }
    InstallFake(28, &FakeP1I);
    // The negative int scale -9 is recorded as the double -9.0.
    vecScaleInt(-9, kIA, kIOut, 4);
    ExpectRecorded(28, kIA, nullptr, kIOut, {4}, {-9});
    InstallFake(29, &FakeP1SI);
    vecScaleIntStrided(6, kIA, 3, kIOut, 1, 2);
    ExpectRecorded(29, kIA, nullptr, kIOut, {3, 1, 2}, {6});

    using FP2 = void (*)(float, float, const float*, float*, int);
    for (auto [slot, entry] : std::vector<std::pair<int, FP2>>{{43, vecClip}, {81, vecScaledLog}}) {
        InstallFake(slot, &FakeP2);
        entry(-1.5f, 4.25f, kA, kOut, 10);
        ExpectRecorded(slot, kA, nullptr, kOut, {10}, {-1.5, 4.25});
    }
    using FP2S = void (*)(float, float, const float*, int, float*, int, int);
    for (auto [slot, entry] : std::vector<std::pair<int, FP2S>>{{44, vecClipStrided}, {82, vecScaledLogStrided}}) {
        InstallFake(slot, &FakeP2S);
        entry(0.5f, 0.75f, kA, 2, kOut, 0, 3);
        ExpectRecorded(slot, kA, nullptr, kOut, {2, 0, 3}, {0.5, 0.75});
    }
    InstallFake(53, &FakeP2I);
    vecClipInt(-3, 3, kIA, kIOut, 7);
    ExpectRecorded(53, kIA, nullptr, kIOut, {7}, {-3, 3});
    InstallFake(54, &FakeP2SI);
    vecClipIntStrided(-8, 8, kIA, -1, kIOut, 2, 5);
    ExpectRecorded(54, kIA, nullptr, kIOut, {-1, 2, 5}, {-8, 8});

    InstallFake(12, &FakeF);
    // The fill value is a raw 32-bit pattern recorded as an integer, so the expected list compares
    // its bits, not a float value.
    vecFill(0x3F800000u, kOut, 9);
    ExpectRecorded(12, nullptr, nullptr, kOut, {9, 0x3F800000}, {});
    InstallFake(13, &FakeFS);
    // 0xDEADBEEF stays positive when widened from uint32 to long long, matching the unsigned
    // literal in the expected list.
    vecFillStrided(0xDEADBEEFu, kOut, -6, 4);
    ExpectRecorded(13, nullptr, nullptr, kOut, {4, 0xDEADBEEF, -6}, {});
    InstallFake(34, &FakeFI);
    vecFillInt(-12, kIOut, 3);
    ExpectRecorded(34, nullptr, nullptr, kIOut, {3, -12}, {});
    InstallFake(35, &FakeFSI);
    vecFillIntStrided(99, kIOut, 0, 2);
    ExpectRecorded(35, nullptr, nullptr, kIOut, {2, 99, 0}, {});
    InstallFake(30, &FakeIP);
    vecScaleInPlace(1.25f, kOut, 6);
    ExpectRecorded(30, nullptr, nullptr, kOut, {6}, {1.25});
    InstallFake(31, &FakeIPI);
    vecScaleIntInPlace(-4, kIOut, 6);
    ExpectRecorded(31, nullptr, nullptr, kIOut, {6}, {-4});

    // The reductions hand back the slot's double without rounding it to float.
    using FR = double (*)(const float*, const float*, int);
    for (auto [slot, entry] : std::vector<std::pair<int, FR>>{{14, vecDot}, {16, vecSquaredDistance}}) {
        InstallFake(slot, &FakeR);
        // The entry must return the slot's double unchanged, so the result equals 1.0 / 3.0
        // exactly.
        EXPECT_EQ(1.0 / 3.0, entry(kA, kB, 21));
        ExpectRecorded(slot, kA, kB, nullptr, {21}, {});
    }
    using FRS = double (*)(const float*, int, const float*, int, int);
    for (auto [slot, entry] : std::vector<std::pair<int, FRS>>{{15, vecDotStrided}, {17, vecSquaredDistanceStrided}}) {
        InstallFake(slot, &FakeRS);
        EXPECT_EQ(1.0 / 3.0, entry(kA, 4, kB, -4, 2));
        ExpectRecorded(slot, kA, kB, nullptr, {4, -4, 2}, {});
    }
    InstallFake(18, &FakeE);
    EXPECT_EQ(1.0 / 3.0, vecEnergy(kA, 12));
    ExpectRecorded(18, kA, nullptr, nullptr, {12}, {});
    InstallFake(61, &FakeLog);
    // -77 coming back shows ceilLog2 returns whatever its slot returns.
    EXPECT_EQ(-77, ceilLog2(1234));
    ExpectRecorded(61, nullptr, nullptr, nullptr, {1234}, {});

    float* randomOut = kOut;
    auto* randomDoubles = reinterpret_cast<double*>(std::uintptr_t{0x4000});
    // The random-number entries occupy slots 85 through 89; the save buffer is recorded as an
    // output and the restore buffer as an input.
    InstallFake(85, &FakeRandF);
    vecRandom(randomOut, 30);
    ExpectRecorded(85, nullptr, nullptr, randomOut, {30}, {});
    InstallFake(86, &FakeRandD);
    vecRandomDouble(randomDoubles, 31);
    ExpectRecorded(86, nullptr, nullptr, randomDoubles, {31}, {});
    InstallFake(87, &FakeSeed);
    vecRandomSeed(-31328);
    ExpectRecorded(87, nullptr, nullptr, nullptr, {-31328}, {});
    InstallFake(88, &FakeSave);
    vecRandomSave(randomDoubles);
    ExpectRecorded(88, nullptr, nullptr, randomDoubles, {}, {});
    InstallFake(89, &FakeRestore);
    vecRandomRestore(randomDoubles);
    ExpectRecorded(89, randomDoubles, nullptr, nullptr, {}, {});
    InstallFake(90, &FakeToInt);
    vecToIntScaled(0.5f, -3.0f, kA, kIOut, 7);
    ExpectRecorded(90, kA, nullptr, kIOut, {7}, {0.5, -3.0});

    // Leaves the portable table in place for the tests that follow.
    resetKernelDispatchTable();
}

// installKernels may re-point slots, but the listed ones stay portable, a second run writes
// identical pointers, and no slot ends up null.
TEST(KernelDispatchTable, InstallingLeavesTheAlwaysPortableSlotsAlone) {
    resetKernelDispatchTable();
    installKernels();
    const KernelDispatchTable& p = portableKernelTable();
    // Slot 6 (the divide) keeps the IEEE divide; 15, 36, 61 and the random slots are never re-pointed.
    for (int slot : {6, 15, 36, 61, 85, 86, 87, 88, 89}) {
        EXPECT_EQ(SlotAt(p, slot), SlotAt(gKernelDispatchTable, slot)) << "slot " << slot;
    }
    // A second run stores the same pointers again.
    const KernelDispatchTable once = gKernelDispatchTable;
    installKernels();
    for (int k = 0; k < kKernelSlotCount; ++k) {
        EXPECT_EQ(SlotAt(once, k), SlotAt(gKernelDispatchTable, k)) << "slot " << k;
    }
    // Every slot still holds a callable function.
    for (int k = 0; k < kKernelSlotCount; ++k) {
        EXPECT_NE(nullptr, SlotAt(gKernelDispatchTable, k)) << "slot " << k;
    }
    const float a[2] = {1.0f, 3.0f};
    const float b[2] = {3.0f, 0.0f};
    float q[2] = {0, 0};
    // Through the installed table vecDiv gives 1 / 3 equal to the float quotient 1.0f / 3.0f and 3
    // / 0 as positive infinity.
    vecDiv(a, b, q, 2);
    EXPECT_EQ(1.0f / 3.0f, q[0]);
    EXPECT_EQ(std::numeric_limits<float>::infinity(), q[1]);
    // Restores the portable table so later tests start from the load-time state.
    resetKernelDispatchTable();
}
