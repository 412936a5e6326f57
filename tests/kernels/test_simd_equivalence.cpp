// Equivalence harness: every installed SIMD kernel against its portable twin over n = 0..64 and
// larger sizes, at aligned and misaligned offsets, in place and out of place, with guard words
// around every output. Results must match bit for bit, except in the vector blocks of the kernels
// whose vector arithmetic is allowed to differ; there the element must match a model of the
// vector operation instead (min/max on equal operands, clip with NaN, ties to even, the
// single-precision partial sums of the reductions).
#include "kernels/cpu_info.h"
#include "kernels/portable_kernels.h"
#include "kernels/simd_lanes.h"
#include "kernels/sse_kernels.h"
#include "kernels/vector_kernels.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "tests/support/float_bits.h"

using kvtest::FloatBits;
using kvtest::FloatFromBits;

namespace {

constexpr int kGuard = 8;  // words checked on either side of every output

// Every count from 0 to 64 covers each remainder modulo 4 and 8 with zero, one and several vector
// blocks. The larger sizes add longer arrays around 256.
std::vector<int> TestSizes() {
    std::vector<int> sizes;
    for (int n = 0; n <= 64; ++n) sizes.push_back(n);
    for (int n : {65, 100, 255, 256, 257, 1000, 1027}) sizes.push_back(n);
    return sizes;
}

// Offset 0 is 16-byte aligned because Buffer aligns its base. Offsets 1 to 3 lie 4, 8 and 12 bytes
// past it, so those pointers are misaligned.
const int kOffsets[] = {0, 1, 2, 3};  // in words from a 16-byte boundary

// Identical bits; for arithmetic results any NaN matches any NaN (the payload of a computed NaN is
// not part of any kernel's contract).
bool SameFloat(float got, float want, bool anyNan) {
    // Comparing bit patterns tells −0 from +0. With anyNan false, the NaN sign and payload must
    // match as well.
    if (FloatBits(got) == FloatBits(want)) return true;
    return anyNan && std::isnan(got) && std::isnan(want);
}

bool SameDouble(double got, double want) {
    std::uint64_t g, w;
    std::memcpy(&g, &got, sizeof g);
    std::memcpy(&w, &want, sizeof w);
    // The bits are copied out with memcpy to compare them without aliasing casts. Unlike in
    // SameFloat, any NaN always matches here.
    return g == w || (std::isnan(got) && std::isnan(want));
}

// Word buffer with a 16-byte aligned base and room for offsets and guards.
class Buffer {
public:
    // The storage holds the n words plus 2 × kGuard in front and kGuard behind. It also covers up
    // to 3 words of offset and up to 3 words of alignment padding, since uint32 data is at least
    // 4-byte aligned.
    explicit Buffer(int n) : storage_(static_cast<size_t>(n) + 4 * kGuard + 8) {
        auto addr = reinterpret_cast<std::uintptr_t>(storage_.data());
        // This is the number of bytes to the next 16-byte boundary. The outer % 16 turns a pad of
        // 16 into 0 when the address is already aligned.
        const std::uintptr_t pad = (16 - addr % 16) % 16;
        // 2 × kGuard words are 64 bytes, so the front reserve keeps the 16-byte alignment.
        base_ = reinterpret_cast<std::uint32_t*>(addr + pad) + 2 * kGuard;  // still 16-byte aligned
    }
    // All three views alias the same words. A test can therefore write floats and compare raw
    // bits, or reuse one buffer for float and int kernels.
    float* Floats(int offset) { return reinterpret_cast<float*>(base_ + offset); }
    std::int32_t* Ints(int offset) { return reinterpret_cast<std::int32_t*>(base_ + offset); }
    std::uint32_t* Words(int offset) { return base_ + offset; }
    // The fill also covers the guards and the padding, so comparisons of All() catch a write
    // anywhere in the storage.
    void FillAll(std::uint32_t pattern) { std::fill(storage_.begin(), storage_.end(), pattern); }
    const std::vector<std::uint32_t>& All() const { return storage_; }

private:
    std::vector<std::uint32_t> storage_;
    std::uint32_t* base_;
};

bool Aligned16(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 16 == 0; }

// Inputs: ordinary values, large values, signed zeros, halves, infinities, NaNs and denormals.
class Values {
public:
    explicit Values(unsigned seed) : rng_(seed) {}
    float Any() {
        // Pick(100) splits the inputs into about 55% ordinary values in [−4, 4), 8% magnitudes
        // from 10^3 to 10^30 of either sign, 5% signed zeros, 10% half-integers from −99.5 to
        // 100.5, 4% infinities, 4% quiet NaNs, 4% denormals and 10% values up to ±40000.
        const int kind = Pick(100);
        if (kind < 55) return Uniform(-4.0f, 4.0f);
        if (kind < 63) return Uniform(-1.0f, 1.0f) * std::pow(10.0f, Uniform(3.0f, 30.0f));
        if (kind < 68) return Pick(2) ? 0.0f : -0.0f;
        if (kind < 78) return static_cast<float>(Pick(201) - 100) + 0.5f;
        if (kind < 82)
            return Pick(2) ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        if (kind < 86)
            return FloatFromBits(0x7FC00000u | static_cast<std::uint32_t>(Pick(1000)) | (Pick(2) ? 0x80000000u : 0u));
        if (kind < 90)
            return FloatFromBits(static_cast<std::uint32_t>(1 + Pick(0x7FFFFF)) | (Pick(2) ? 0x80000000u : 0u));
        return Uniform(-40000.0f, 40000.0f);
    }
    // Bounded inputs for the reductions' tolerance check, where specials and large magnitudes
    // would make the error bound meaningless.
    float Finite() { return Uniform(-2.0f, 2.0f); }
    std::uint32_t Word() { return static_cast<std::uint32_t>(rng_()); }
    // Returns 0..n−1; n must be positive.
    int Pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    float Uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }

private:
    std::mt19937 rng_;
};

class SimdEquivalence : public ::testing::Test {
protected:
    // The cpuid results and the dispatch table are reset first, so an earlier test's state cannot
    // decide which kernels installKernels puts in place.
    void SetUp() override {
        cpuidResetForTests();
        resetKernelDispatchTable();
        // These ASSERTs end the test before anything is installed when the processor lacks a
        // feature the messages name.
        ASSERT_EQ(cpuHasFeature(2), 1) << "this harness needs a processor with SSE";
        ASSERT_EQ(cpuHasFeature(3), 1) << "this harness needs a processor with SSE2";
        installKernels();
    }
    // Resetting the table and the cached cpuid after each test keeps the installed kernels from
    // leaking into later tests.
    void TearDown() override {
        resetKernelDispatchTable();
        cpuidResetForTests();
    }
};

using BinaryFn = std::function<void(const float*, const float*, float*, int)>;
using UnaryFn = std::function<void(const float*, float*, int)>;
using BinaryModel = std::function<float(float, float)>;  // one vector-block element
using UnaryModel = std::function<float(float)>;

// The guard words are read relative to the offset output, so the negative indices stay inside
// Buffer's 2 × kGuard front reserve.
void CheckGuards(Buffer& out, int off, int n, std::uint32_t pattern, const char* name) {
    const std::uint32_t* w = out.Words(off);
    for (int i = -kGuard; i < 0; ++i) ASSERT_EQ(w[i], pattern) << name << ": wrote before the output, n=" << n;
    for (int i = n; i < n + kGuard; ++i) ASSERT_EQ(w[i], pattern) << name << ": wrote past the output, n=" << n;
}

// Out of place (a, b, out at every offset combination) and in place (out = a).
void RunBinary(const char* name, const BinaryFn& simd, const BinaryFn& portableFn, const BinaryModel& vectorModel,
               bool anyNan, unsigned seed) {
    Values v(seed);
    // Inputs, fill patterns and in-place data all come from one seeded Values, so a failure
    // reproduces with the same seed.
    for (int n : TestSizes()) {
        Buffer a(n), b(n), out(n), want(n);
        for (int oa : kOffsets) {
            for (int ob : kOffsets) {
                for (int oo : kOffsets) {
                    for (int i = 0; i < n; ++i) {
                        a.Floats(oa)[i] = v.Any();
                        b.Floats(ob)[i] = v.Any();
                    }
                    // A new random pattern for each case makes it unlikely that a stray write
                    // happens to store the guard value.
                    const std::uint32_t pattern = v.Word();
                    out.FillAll(pattern);
                    want.FillAll(pattern);
                    portableFn(a.Floats(oa), b.Floats(ob), want.Floats(oo), n);
                    // The harness expects vector arithmetic only when a, b and out are all 16-byte
                    // aligned. Otherwise every element must equal the portable result.
                    const bool vec = Aligned16(a.Floats(oa)) && Aligned16(b.Floats(ob)) && Aligned16(out.Floats(oo));
                    if (vec && vectorModel) {
                        // n & ~3 is the number of elements covered by whole blocks of four. For n
                        // = 13, elements 0 to 11 follow the model and element 12 keeps the
                        // portable result.
                        for (int i = 0; i < (n & ~3); ++i)
                            want.Floats(oo)[i] = vectorModel(a.Floats(oa)[i], b.Floats(ob)[i]);
                    }
                    // out and want started from the same pattern, so the guards of out can be
                    // checked against it afterwards.
                    simd(a.Floats(oa), b.Floats(ob), out.Floats(oo), n);
                    for (int i = 0; i < n; ++i) {
                        ASSERT_TRUE(SameFloat(out.Floats(oo)[i], want.Floats(oo)[i], anyNan))
                            << name << " n=" << n << " offsets " << oa << ob << oo << " i=" << i
                            << " a=" << a.Floats(oa)[i] << " b=" << b.Floats(ob)[i] << " got " << out.Floats(oo)[i]
                            << " want " << want.Floats(oo)[i];
                    }
                    CheckGuards(out, oo, n, pattern, name);
                }
                // In place: the output is the first input.
                Buffer inPlace(n);
                for (int i = 0; i < n; ++i) inPlace.Floats(oa)[i] = v.Any();
                std::vector<float> a0(inPlace.Floats(oa), inPlace.Floats(oa) + n);
                std::vector<float> expect(static_cast<size_t>(n));
                portableFn(a0.data(), b.Floats(ob), expect.data(), n);
                // Only two pointers matter here, because the output is the first input.
                const bool vec = Aligned16(inPlace.Floats(oa)) && Aligned16(b.Floats(ob));
                if (vec && vectorModel) {
                    for (int i = 0; i < (n & ~3); ++i) expect[i] = vectorModel(a0[i], b.Floats(ob)[i]);
                }
                // The output pointer aliases the first input.
                simd(inPlace.Floats(oa), b.Floats(ob), inPlace.Floats(oa), n);
                for (int i = 0; i < n; ++i) {
                    ASSERT_TRUE(SameFloat(inPlace.Floats(oa)[i], expect[i], anyNan))
                        << name << " in place n=" << n << " i=" << i;
                }
            }
        }
    }
}

void RunUnary(const char* name, const UnaryFn& simd, const UnaryFn& portableFn, const UnaryModel& vectorModel,
              bool anyNan, unsigned seed, const std::function<float(Values&)>& gen = nullptr) {
    Values v(seed);
    auto draw = [&]() { return gen ? gen(v) : v.Any(); };
    for (int n : TestSizes()) {
        Buffer src(n), out(n), want(n);
        for (int os : kOffsets) {
            for (int od : kOffsets) {
                for (int i = 0; i < n; ++i) src.Floats(os)[i] = draw();
                const std::uint32_t pattern = v.Word();
                out.FillAll(pattern);
                want.FillAll(pattern);
                portableFn(src.Floats(os), want.Floats(od), n);
                // The same rule as RunBinary: the vector model applies only when the source and
                // the output are both aligned.
                const bool vec = Aligned16(src.Floats(os)) && Aligned16(out.Floats(od));
                if (vec && vectorModel) {
                    for (int i = 0; i < (n & ~3); ++i) want.Floats(od)[i] = vectorModel(src.Floats(os)[i]);
                }
                simd(src.Floats(os), out.Floats(od), n);
                for (int i = 0; i < n; ++i) {
                    ASSERT_TRUE(SameFloat(out.Floats(od)[i], want.Floats(od)[i], anyNan))
                        << name << " n=" << n << " offsets " << os << od << " i=" << i << " x=" << src.Floats(os)[i]
                        << " got " << out.Floats(od)[i] << " want " << want.Floats(od)[i];
                }
                CheckGuards(out, od, n, pattern, name);
            }
            // In place.
            Buffer inPlace(n);
            for (int i = 0; i < n; ++i) inPlace.Floats(os)[i] = draw();
            std::vector<float> x0(inPlace.Floats(os), inPlace.Floats(os) + n);
            std::vector<float> expect(static_cast<size_t>(n));
            portableFn(x0.data(), expect.data(), n);
            // In place, the single pointer decides whether the vector blocks apply.
            if (Aligned16(inPlace.Floats(os)) && vectorModel) {
                for (int i = 0; i < (n & ~3); ++i) expect[i] = vectorModel(x0[i]);
            }
            simd(inPlace.Floats(os), inPlace.Floats(os), n);
            for (int i = 0; i < n; ++i) {
                ASSERT_TRUE(SameFloat(inPlace.Floats(os)[i], expect[i], anyNan))
                    << name << " in place n=" << n << " i=" << i;
            }
        }
    }
}

TEST_F(SimdEquivalence, AddSubMulMatchPortableExactly) {
    // Plain arithmetic has no vector-specific behaviour, so no model is passed and the full result
    // must match the portable one. Computed NaNs are compared loosely.
    RunBinary("vecAdd", vecAdd, portable::vecAdd, nullptr, true, 1);
    RunBinary("vecSub", vecSub, portable::vecSub, nullptr, true, 2);
    RunBinary("vecMul", vecMul, portable::vecMul, nullptr, true, 3);
}

TEST_F(SimdEquivalence, MinMaxGiveBForEqualOperandsInVectorBlocks) {
    // The model returns b whenever a < b fails, that is for equal operands such as −0 and +0 and
    // whenever either operand is NaN. anyNan is false, so the exact bits chosen must match.
    RunBinary(
        "vecMin", vecMin, portable::vecMin, [](float a, float b) { return a < b ? a : b; }, false, 4);
    RunBinary(
        "vecMax", vecMax, portable::vecMax, [](float a, float b) { return a > b ? a : b; }, false, 5);
}

TEST_F(SimdEquivalence, AbsMatchesPortableExactly) { RunUnary("vecAbs", vecAbs, portable::vecAbs, nullptr, false, 6); }

TEST_F(SimdEquivalence, ScaleMatchesPortableExactly) {
    // The factors include 0 and infinity. Products such as 0 × inf yield NaN, so computed NaNs are
    // compared loosely.
    for (float p : {0.5f, -3.25f, 1e-30f, 0.0f, 1e30f, std::numeric_limits<float>::infinity()}) {
        RunUnary(
            "vecScale", [p](const float* s, float* d, int n) { vecScale(p, s, d, n); },
            [p](const float* s, float* d, int n) { portable::vecScale(p, s, d, n); }, nullptr, true, 7);
    }
}

TEST_F(SimdEquivalence, ClipGivesLoForNanAndHiForCrossedBoundsInVectorBlocks) {
    // Besides ordinary ranges, the bounds include a zero-width interval and crossed bounds with lo
    // > hi. The model raises the value to lo and then lowers it to hi, so crossed bounds give hi
    // for every input. A NaN fails x > lo and becomes lo before the upper check.
    const std::pair<float, float> bounds[] = {{-1.0f, 1.0f}, {-32768.0f, 32767.0f}, {0.0f, 0.0f}, {2.0f, -2.0f}};
    for (const auto& [lo, hi] : bounds) {
        RunUnary(
            "vecClip", [lo = lo, hi = hi](const float* s, float* d, int n) { vecClip(lo, hi, s, d, n); },
            [lo = lo, hi = hi](const float* s, float* d, int n) { portable::vecClip(lo, hi, s, d, n); },
            [lo = lo, hi = hi](float x) {
                const float y = x > lo ? x : lo;
                return y < hi ? y : hi;
            },
            false, 8);
    }
}

// clamp(round-half-even(x), -32768, 32767); the SSE2 version keeps the sign of x on a zero result.
float RoundSaturateModel(float x, bool signedZero) {
    // nearbyint rounds in the current mode, which here is to nearest with ties to even. For
    // example 2.5 → 2 and −2.5 → −2, while 32767.5 → 32768 is clamped back to 32767.
    double r = std::nearbyint(static_cast<double>(x));
    if (r > 32767.0) r = 32767.0;
    if (r < -32768.0) r = -32768.0;
    // r == 0.0 holds for both signs of zero, so the sign of a zero result is set here rather than
    // taken from nearbyint. −0.3 gives −0 with signedZero and +0 without it.
    if (r == 0.0) return signedZero && std::signbit(x) ? -0.0f : 0.0f;
    return static_cast<float>(r);
}

float RoundingInput(Values& v) {
    // NaN elements are left out: what a vector block makes of them is not specified.
    for (;;) {
        // About 30% of the draws are halves and integers within ±20000, 10% are values in (−1, 1),
        // 10% are ±3e9, and the rest come from Any.
        const int kind = v.Pick(10);
        float x;
        if (kind < 3) {
            x = static_cast<float>(v.Pick(80001) - 40000) * 0.5f;  // halves and integers around the limits
        } else if (kind < 4) {
            x = v.Uniform(-1.0f, 1.0f);  // zeros of both signs
        } else if (kind < 5) {
            x = v.Pick(2) ? 3e9f : -3e9f;  // beyond the int range
        } else {
            x = v.Any();
        }
        // Any can yield a NaN, so the loop draws again until it gets a number.
        if (!std::isnan(x)) return x;
    }
}

// The SSE version is called directly because on a processor with SSE2 the entry point dispatches
// to the SSE2 one. The two models differ only in the sign of a zero result.
TEST_F(SimdEquivalence, RoundSaturate16RoundsTiesToEvenInVectorBlocks) {
    // The installed version on this processor (SSE2) through the entry point.
    RunUnary(
        "vecRoundSaturate16 (SSE2)", vecRoundSaturate16, portable::vecRoundSaturate16,
        [](float x) { return RoundSaturateModel(x, true); }, false, 9, RoundingInput);
    // The SSE version, installed on processors without SSE2.
    RunUnary(
        "vecRoundSaturate16 (SSE)", sse::vecRoundSaturate16, portable::vecRoundSaturate16,
        [](float x) { return RoundSaturateModel(x, false); }, false, 10, RoundingInput);
}

template <typename Word, typename Fn, typename Ref>
void RunCopy(const char* name, Fn simd, Ref ref, unsigned seed) {
    Values v(seed);
    for (int n : TestSizes()) {
        Buffer src(n), out(n), want(n);
        for (int os : kOffsets) {
            for (int od : kOffsets) {
                // Random words, so the copies are checked on arbitrary bit patterns, NaN encodings
                // included.
                for (int i = 0; i < n; ++i) src.Words(os)[i] = v.Word();
                const std::uint32_t pattern = v.Word();
                out.FillAll(pattern);
                want.FillAll(pattern);
                ref(reinterpret_cast<const Word*>(src.Words(os)), reinterpret_cast<Word*>(want.Words(od)), n);
                simd(reinterpret_cast<const Word*>(src.Words(os)), reinterpret_cast<Word*>(out.Words(od)), n);
                // Comparing All() covers the guards, the alignment padding and the output. Both
                // implementations must therefore leave every other word untouched.
                ASSERT_EQ(out.All(), want.All()) << name << " n=" << n << " offsets " << os << od;
            }
        }
    }
}

TEST_F(SimdEquivalence, CopiesMatchPortableExactly) {
    RunCopy<float>("vecCopy", vecCopy, portable::vecCopy, 11);
    RunCopy<std::int32_t>("vecCopyInt", vecCopyInt, portable::vecCopyInt, 12);
}

TEST_F(SimdEquivalence, CopyShiftsOverlappingBlocksDown) {
    // Shifts 1 to 3 move data across the lanes of a block, while 4 and 8 move it by whole blocks.
    // Source and destination overlap in every case, because 100 exceeds each shift.
    for (int shift : {1, 2, 3, 4, 8}) {
        for (int start : {0, 1, 2, 3}) {
            std::vector<std::uint32_t> want(200);
            Buffer buf(200);
            for (int i = 0; i < 200; ++i) buf.Words(0)[i] = want[i] = 1000u + static_cast<std::uint32_t>(i);
            // dst = src - shift words, n = 100: a forward copy moves the block down intact.
            float* src = buf.Floats(start + shift);
            vecCopy(src, src - shift, 100);
            for (int i = 0; i < 100; ++i) want[start + i] = 1000u + static_cast<std::uint32_t>(start + shift + i);
            for (int i = 0; i < 200; ++i) ASSERT_EQ(buf.Words(0)[i], want[i]) << shift << " " << start << " " << i;

            // A new pattern tells the int pass apart from what the float pass left behind. Only
            // the moved words are checked in this pass.
            for (int i = 0; i < 200; ++i) buf.Words(0)[i] = 7u * static_cast<std::uint32_t>(i);
            std::int32_t* isrc = buf.Ints(start + shift);
            vecCopyInt(isrc, isrc - shift, 100);
            for (int i = 0; i < 100; ++i)
                ASSERT_EQ(buf.Words(0)[start + i], 7u * static_cast<std::uint32_t>(start + shift + i));
        }
    }
}

TEST_F(SimdEquivalence, FillsMatchPortableExactly) {
    Values v(13);
    for (int n : TestSizes()) {
        Buffer out(n), want(n);
        for (int od : kOffsets) {
            // A quarter of the fill values are a NaN bit pattern, so the fill must store the bits
            // exactly as the portable version does.
            const std::uint32_t value = v.Pick(4) == 0 ? 0x7FC01234u : v.Word();
            const std::uint32_t pattern = v.Word();
            out.FillAll(pattern);
            want.FillAll(pattern);
            portable::vecFill(value, want.Floats(od), n);
            vecFill(value, out.Floats(od), n);
            ASSERT_EQ(out.All(), want.All()) << "vecFill n=" << n << " offset " << od;

            out.FillAll(pattern);
            want.FillAll(pattern);
            portable::vecFillInt(static_cast<std::int32_t>(value), want.Ints(od), n);
            vecFillInt(static_cast<std::int32_t>(value), out.Ints(od), n);
            ASSERT_EQ(out.All(), want.All()) << "vecFillInt n=" << n << " offset " << od;
        }
    }
}

// The reduction order of the vector path: two accumulators of four single-precision lanes,
// folded (l1 + l3) + (l0 + l2), then the 0 to 3 remaining terms in double precision.
double VectorReductionModel(const float* a, const float* b, int n, bool squaredDistance) {
    // Each addition into a lane rounds to float. That is why an aligned result is compared with
    // this model and not with the portable result.
    float acc0[4] = {0, 0, 0, 0}, acc1[4] = {0, 0, 0, 0};
    auto term = [&](int i) {
        if (squaredDistance) {
            const float d = a[i] - b[i];
            return d * d;
        }
        return a[i] * b[i];
    };
    int i = 0;
    // Blocks of eight go lane by lane into acc0 and acc1, and one remaining block of four goes
    // into acc0 only. For n = 13, elements 0 to 7 fill both accumulators, 8 to 11 add to acc0, and
    // element 12 is added in double after the fold.
    for (; i + 8 <= n; i += 8) {
        for (int l = 0; l < 4; ++l) {
            acc0[l] = acc0[l] + term(i + l);
            acc1[l] = acc1[l] + term(i + 4 + l);
        }
    }
    if (i + 4 <= n) {
        for (int l = 0; l < 4; ++l) acc0[l] = acc0[l] + term(i + l);
        i += 4;
    }
    float lane[4];
    for (int l = 0; l < 4; ++l) lane[l] = acc0[l] + acc1[l];
    // The order matters because float addition is not associative; the aligned kernel result must
    // match this order bit for bit.
    const float s = (lane[1] + lane[3]) + (lane[0] + lane[2]);
    double sum = s;
    for (; i < n; ++i) {
        if (squaredDistance) {
            // The tail terms are formed in double, unlike the float terms of the blocks.
            const double d = static_cast<double>(a[i]) - b[i];
            sum += d * d;
        } else {
            sum += static_cast<double>(a[i]) * b[i];
        }
    }
    return sum;
}

TEST_F(SimdEquivalence, ReductionsFollowTheVectorOrderAndAgreeToSinglePrecision) {
    using ReduceFn = double (*)(const float*, const float*, int);
    const struct {
        const char* name;
        ReduceFn simd;
        ReduceFn portableFn;
        bool squared;
    } kernels[] = {{"vecDot", vecDot, portable::vecDot, false},
                   {"vecSquaredDistance", vecSquaredDistance, portable::vecSquaredDistance, true}};
    Values v(14);
    for (const auto& k : kernels) {
        for (int n : TestSizes()) {
            Buffer a(n), b(n);
            for (int oa : kOffsets) {
                for (int ob : kOffsets) {
                    // About a third of the cases use special values. The rest stay in [−2, 2), so
                    // that the tolerance check below applies to them.
                    const bool special = v.Pick(3) == 0;
                    for (int i = 0; i < n; ++i) {
                        a.Floats(oa)[i] = special ? v.Any() : v.Finite();
                        b.Floats(ob)[i] = special ? v.Any() : v.Finite();
                    }
                    const float* pa = a.Floats(oa);
                    const float* pb = b.Floats(ob);
                    const double got = k.simd(pa, pb, n);
                    const double ref = k.portableFn(pa, pb, n);
                    // With misaligned pointers the kernel must reproduce the portable result
                    // exactly. Only aligned pointers follow the vector model.
                    if (!(Aligned16(pa) && Aligned16(pb))) {
                        ASSERT_TRUE(SameDouble(got, ref)) << k.name << " misaligned n=" << n;
                        continue;
                    }
                    ASSERT_TRUE(SameDouble(got, VectorReductionModel(pa, pb, n, k.squared)))
                        << k.name << " n=" << n << " got " << got;
                    if (!special) {
                        // The bound is relative to the sum of |terms|, not to the result, because
                        // cancellation can leave the result near zero. The 1e-30 keeps the bound
                        // positive when every term is zero.
                        double magnitude = 0.0;
                        for (int i = 0; i < n; ++i) {
                            const double t =
                                k.squared ? (double(pa[i]) - pb[i]) * (double(pa[i]) - pb[i]) : double(pa[i]) * pb[i];
                            magnitude += std::fabs(t);
                        }
                        ASSERT_LE(std::fabs(got - ref), 2e-5 * magnitude + 1e-30) << k.name << " n=" << n;
                    }
                }
            }
        }
    }
}

TEST_F(SimdEquivalence, ToIntScaledMatchesPortableExactly) {
    Values v(15);
    for (int n : TestSizes()) {
        Buffer src(n), out(n), want(n);
        for (int os : kOffsets) {
            const float c = v.Uniform(-2.0f, 2.0f);
            // A quarter of the cases use d = 1e6 for large scaled values, and a tenth of the
            // elements come from Any, so NaNs and infinities are included.
            const float d = v.Pick(4) == 0 ? 1e6f : v.Uniform(-100.0f, 100.0f);
            for (int i = 0; i < n; ++i) src.Floats(os)[i] = v.Pick(10) == 0 ? v.Any() : v.Uniform(-1000.0f, 1000.0f);
            const std::uint32_t pattern = v.Word();
            out.FillAll(pattern);
            want.FillAll(pattern);
            // Source and output share the offset, so only matching alignments are tried. The int
            // output is compared word for word, guards included.
            portable::vecToIntScaled(c, d, src.Floats(os), want.Ints(os), n);
            vecToIntScaled(c, d, src.Floats(os), out.Ints(os), n);
            ASSERT_EQ(out.All(), want.All()) << "vecToIntScaled n=" << n;
        }
    }
}

// ---- The cases the vector paths are known by ----

struct alignas(16) Block16 {
    // The struct's 16-byte alignment puts v on a boundary: v is the aligned case and v + 1 the
    // misaligned one.
    float v[16];
};

TEST_F(SimdEquivalence, RoundSaturate16KnownValues) {
    const float in[8] = {0.5f, 1.5f, 2.5f, -2.5f, 32767.5f, -32768.5f, 1e10f, -1e10f};
    // The vector blocks round ties to even, so 0.5 → 0, 2.5 → 2 and −2.5 → −2. The halves beyond
    // the limits and ±1e10 saturate.
    const float vectorWant[8] = {0, 2, 2, -2, 32767, -32768, 32767, -32768};
    // The portable path rounds ties away from zero, so 0.5 → 1, 2.5 → 3 and −2.5 → −3.
    const float scalarWant[8] = {1, 2, 3, -3, 32767, -32768, 32767, -32768};
    for (auto fn : {&sse::vecRoundSaturate16, &sse2::vecRoundSaturate16}) {
        Block16 src{}, dst{};
        std::memcpy(src.v, in, sizeof in);
        fn(src.v, dst.v, 8);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(dst.v[i], vectorWant[i]) << i;
        // Misaligned: the whole call runs the portable algorithm.
        std::memcpy(src.v + 1, in, sizeof in);
        fn(src.v + 1, dst.v + 1, 8);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(dst.v[i + 1], scalarWant[i]) << i;
    }
    // Within one aligned call: blocks round ties to even, the tail away from zero.
    Block16 src{}, dst{};
    // Ten elements give two blocks of four, rounded to even, and then two tail elements, rounded
    // away from zero.
    for (int i = 0; i < 10; ++i) src.v[i] = 2.5f;
    vecRoundSaturate16(src.v, dst.v, 10);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(dst.v[i], 2.0f) << i;
    EXPECT_EQ(dst.v[8], 3.0f);
    EXPECT_EQ(dst.v[9], 3.0f);
}

TEST_F(SimdEquivalence, RoundSaturate16SignOfZero) {
    Block16 src{}, dst{};
    // The first four elements form one vector block.
    for (int i = 0; i < 4; ++i) src.v[i] = -0.3f;
    src.v[4] = -0.3f;  // scalar tail
    sse2::vecRoundSaturate16(src.v, dst.v, 5);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(FloatBits(dst.v[i]), 0x80000000u) << i;  // -0.0
    EXPECT_EQ(FloatBits(dst.v[4]), 0u);
    sse::vecRoundSaturate16(src.v, dst.v, 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(FloatBits(dst.v[i]), 0u) << i;  // +0.0
}

TEST_F(SimdEquivalence, Sse2RoundSaturate16SaturatesEveryNegativeBlock) {
    const int n = 1024 + 4;
    Buffer src(n), dst(n);
    // The values run from −32768.5 down to −36768.5 in steps of 1000, all below −32768. The 1028
    // elements fill 257 blocks of four, so every block must saturate.
    for (int i = 0; i < n; ++i) src.Floats(0)[i] = -32768.5f - static_cast<float>(i % 5) * 1000.0f;
    sse2::vecRoundSaturate16(src.Floats(0), dst.Floats(0), n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(dst.Floats(0)[i], -32768.0f) << i;
}

TEST_F(SimdEquivalence, ClipMinAndReductionExamples) {
    Block16 src{}, dst{};
    // The inputs lie below, inside and above the range, plus a NaN, which the vector clip maps to
    // lo.
    const float in[4] = {-2.0f, 0.5f, 2.0f, std::numeric_limits<float>::quiet_NaN()};
    std::memcpy(src.v, in, sizeof in);
    vecClip(-1.0f, 1.0f, src.v, dst.v, 4);
    EXPECT_EQ(dst.v[0], -1.0f);
    EXPECT_EQ(dst.v[1], 0.5f);
    EXPECT_EQ(dst.v[2], 1.0f);
    EXPECT_EQ(dst.v[3], -1.0f);

    Block16 a{}, b{}, out{};
    for (int i = 0; i < 4; ++i) {
        a.v[i] = -0.0f;
        b.v[i] = 0.0f;
    }
    // vecMin of −0 (a) and +0 (b) in an aligned block returns b, which is +0, while the portable
    // version returns −0. vecMax with the operands swapped again returns its second operand, −0.
    vecMin(a.v, b.v, out.v, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(FloatBits(out.v[i]), 0u) << i;
    portable::vecMin(a.v, b.v, out.v, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(FloatBits(out.v[i]), 0x80000000u) << i;
    vecMax(b.v, a.v, out.v, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(FloatBits(out.v[i]), 0x80000000u) << i;

    // Two arrays of 16 that differ only in element 13.
    for (int i = 0; i < 16; ++i) a.v[i] = b.v[i] = 0.1f * static_cast<float>(i + 1);
    // Only element 13 differs, so every other term is zero and the sum is that single float term,
    // accumulated in the second block of eight.
    b.v[13] = a.v[13] + 0.75f;
    const double d = static_cast<double>(a.v[13]) - b.v[13];
    EXPECT_DOUBLE_EQ(vecSquaredDistance(a.v, b.v, 16), static_cast<float>(d) * static_cast<float>(d));
    // Zero-length reductions must return 0 for both aligned and misaligned pointers.
    EXPECT_EQ(vecDot(a.v, b.v, 0), 0.0);
    EXPECT_EQ(vecDot(a.v + 1, b.v + 1, 0), 0.0);
}

TEST_F(SimdEquivalence, ToIntScaledOfSevenLeavesTheRoundingModeAlone) {
    // 1 + 2 + 4 elements: the odd head, the pair, one block of four.
    const float src[7] = {-1.0f, 1.0f, 2.6f, -2.6f, 0.49f, -0.51f, 1e9f};
    std::int32_t got[7], want[7];
    for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        // fesetround returns 0 on success, and a failure stops the test.
        ASSERT_EQ(std::fesetround(mode), 0);
        vecToIntScaled(0.5f, 1.0f, src, got, 7);
        // The kernel must leave the caller's rounding mode as it found it.
        EXPECT_EQ(std::fegetround(), mode);
        // The reference is computed under round-to-nearest. Equal results in all four modes show
        // that the kernel's conversion does not follow the current mode.
        ASSERT_EQ(std::fesetround(FE_TONEAREST), 0);
        portable::vecToIntScaled(0.5f, 1.0f, src, want, 7);
        for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i], want[i]) << i;
    }
    const std::int32_t expected[7] = {0, 1, 3, -2, 0, 0, 1000000000};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i], expected[i]) << i;
}

TEST_F(SimdEquivalence, AddOf13AlignedElements) {
    Block16 a{}, b{}, out{}, want{};
    for (int i = 0; i < 13; ++i) {
        a.v[i] = 1.0f / static_cast<float>(i + 3);
        b.v[i] = static_cast<float>(i) * 1.7f;
    }
    vecAdd(a.v, b.v, out.v, 13);
    portable::vecAdd(a.v, b.v, want.v, 13);
    // All 16 elements are compared. Elements 13 to 15 are zero in both, so a block write past the
    // 13th element would show up.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(FloatBits(out.v[i]), FloatBits(want.v[i])) << i;
}

// ---- Lane helpers (kernels/simd_lanes.h) ----------------------------------------------------------------
//
// Every PackedLanes and Float4 operation against its ScalarLanes and float twin, lane by lane, on the
// harness's values (infinities, NaNs, denormals and signed zeros included) with equal operands in about a
// quarter of the lanes. Arithmetic must match bit for bit (any NaN for any NaN); selections, sign flips and
// magnitudes move bits and must keep them, NaN payloads included.

constexpr int kLaneRounds = 4000;

struct LaneInputs {
    float a[4], b[4], c[4], d[4];
};

LaneInputs RandomLaneInputs(Values& v) {
    LaneInputs in;
    for (int i = 0; i < 4; ++i) {
        in.a[i] = v.Any();
        // About a quarter of the b lanes copy a, so comparisons and selections meet equal
        // operands, including equal NaNs and signed zeros.
        in.b[i] = v.Pick(4) == 0 ? in.a[i] : v.Any();
        in.c[i] = v.Any();
        in.d[i] = v.Any();
    }
    return in;
}

// op(lanes, a, b, c, d) on L = PackedLanes against L = ScalarLanes per lane.
template <class Op>
void CheckLanePolicies(const char* name, bool anyNan, unsigned seed, Op op) {
    Values v(seed);
    for (int round = 0; round < kLaneRounds; ++round) {
        const LaneInputs in = RandomLaneInputs(v);
        float packed[4];
        // PackedLanes computes all four lanes in one call. Each lane must equal ScalarLanes
        // applied to that lane's operands.
        PackedLanes::store(packed, op(PackedLanes{}, PackedLanes::load(in.a), PackedLanes::load(in.b),
                                      PackedLanes::load(in.c), PackedLanes::load(in.d)));
        for (int i = 0; i < 4; ++i) {
            const float scalar = op(ScalarLanes{}, in.a[i], in.b[i], in.c[i], in.d[i]);
            ASSERT_TRUE(SameFloat(packed[i], scalar, anyNan))
                << name << " lane " << i << ": a " << in.a[i] << " b " << in.b[i] << " c " << in.c[i] << " d "
                << in.d[i] << " packed " << packed[i] << " scalar " << scalar;
        }
    }
}

TEST(SimdLanes, PolicyArithmeticMatchesScalarExactly) {
    // L::V, the policy's value type, is float or Float4; every lambda below is generic over it.
    CheckLanePolicies("add", true, 101, [](auto l, auto a, auto b, auto, auto) { return decltype(l)::add(a, b); });
    CheckLanePolicies("sub", true, 102, [](auto l, auto a, auto b, auto, auto) { return decltype(l)::sub(a, b); });
    CheckLanePolicies("mul", true, 103, [](auto l, auto a, auto b, auto, auto) { return decltype(l)::mul(a, b); });
    CheckLanePolicies("div", true, 104, [](auto l, auto a, auto b, auto, auto) { return decltype(l)::div(a, b); });
    CheckLanePolicies("sqrt", true, 105, [](auto l, auto a, auto, auto, auto) { return decltype(l)::sqrt(a); });
    // set ignores its inputs, and the constant −0.375 must appear in every lane.
    CheckLanePolicies("set", false, 106, [](auto l, auto, auto, auto, auto) { return decltype(l)::set(-0.375f); });
}

TEST(SimdLanes, PolicySelectionsAndMagnitudesKeepTheBits) {
    CheckLanePolicies("abs", false, 111, [](auto l, auto a, auto, auto, auto) { return decltype(l)::abs(a); });
    CheckLanePolicies("ifGreater", false, 112,
                      [](auto l, auto a, auto b, auto c, auto d) { return decltype(l)::ifGreater(a, b, c, d); });
    CheckLanePolicies("ifGreaterEqual", false, 113,
                      [](auto l, auto a, auto b, auto c, auto d) { return decltype(l)::ifGreaterEqual(a, b, c, d); });
    CheckLanePolicies("ifLessEqual", false, 114,
                      [](auto l, auto a, auto b, auto c, auto d) { return decltype(l)::ifLessEqual(a, b, c, d); });
    CheckLanePolicies("notAbove", false, 115,
                      [](auto l, auto a, auto b, auto c, auto) { return notAbove<decltype(l)>(a, b, c); });
}

// A NaN compared with anything fails, so every selection takes its "else" value.
TEST(SimdLanes, SelectionsTakeTheElseValueForNan) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The lanes cover a NaN on the left, a NaN on the right, NaNs on both sides and a negated NaN.
    const float a[4] = {nan, 1.0f, nan, -nan};
    const float b[4] = {0.0f, nan, nan, 1.0f};
    const float x[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    const float y[4] = {2.0f, 2.0f, 2.0f, 2.0f};
    using P = PackedLanes;
    float out[4];
    for (int which = 0; which < 3; ++which) {
        const P::V pa = P::load(a), pb = P::load(b), px = P::load(x), py = P::load(y);
        P::store(out, which == 0   ? P::ifGreater(pa, pb, px, py)
                      : which == 1 ? P::ifGreaterEqual(pa, pb, px, py)
                                   : P::ifLessEqual(pa, pb, px, py));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], 2.0f) << which << " lane " << i;
    }
}

// Float4's operators against the same expression on float, for transforms written over a value type.
template <class Op>
void CheckFloat4(const char* name, bool anyNan, unsigned seed, Op op) {
    Values v(seed);
    for (int round = 0; round < kLaneRounds; ++round) {
        const LaneInputs in = RandomLaneInputs(v);
        // One scalar, taken from c[0], serves every lane.
        const float f = in.c[0];
        float packed[4];
        storeFloat4(packed, op(loadFloat4(in.a), loadFloat4(in.b), f));
        for (int i = 0; i < 4; ++i) {
            const float scalar = op(in.a[i], in.b[i], f);
            ASSERT_TRUE(SameFloat(packed[i], scalar, anyNan))
                << name << " lane " << i << ": a " << in.a[i] << " b " << in.b[i] << " f " << f;
        }
    }
}

TEST(SimdLanes, Float4OperatorsMatchFloatExactly) {
    CheckFloat4("a + b", true, 121, [](auto a, auto b, float) { return a + b; });
    CheckFloat4("a - b", true, 122, [](auto a, auto b, float) { return a - b; });
    CheckFloat4("a * b", true, 123, [](auto a, auto b, float) { return a * b; });
    CheckFloat4("a / b", true, 124, [](auto a, auto b, float) { return a / b; });
    CheckFloat4("a * f", true, 125, [](auto a, auto, float f) { return a * f; });
    CheckFloat4("a += b", true, 126, [](auto a, auto b, float) { return a += b; });
    CheckFloat4("-a", false, 127, [](auto a, auto, float) { return -a; });
    CheckFloat4("splat", false, 128, [](auto a, auto, float f) {
        // if constexpr picks splatFloat4 only in the Float4 instantiation; the float instantiation
        // returns f directly.
        if constexpr (std::is_same<decltype(a), Float4>::value) {
            return splatFloat4(f);
        } else {
            return f;
        }
    });
}

TEST(SimdLanes, StoreLanesAsRowsTransposes) {
    Values v(131);
    Float4 in[36];
    float lanes[36][4];
    for (int i = 0; i < 36; ++i) {
        for (float& x : lanes[i]) x = v.Any();
        in[i] = loadFloat4(lanes[i]);
    }
    float rows36[4][36];
    // Lane j of in[i] must land in rows[j][i]. The check is run for counts of 36 and 32.
    storeLanesAsRows(in, 36, rows36);
    float rows32[4][32];
    storeLanesAsRows(in, 32, rows32);
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 36; ++i) ASSERT_EQ(FloatBits(rows36[j][i]), FloatBits(lanes[i][j])) << j << " " << i;
        for (int i = 0; i < 32; ++i) ASSERT_EQ(FloatBits(rows32[j][i]), FloatBits(lanes[i][j])) << j << " " << i;
    }
}

// forEachLane visits every index from first to end once: blocks of four on PackedLanes while four remain,
// then single indices on ScalarLanes.
TEST(SimdLanes, ForEachLaneCoversTheRangeOnce) {
    for (int first = 0; first < 4; ++first) {
        for (int end = first; end <= first + 21; ++end) {
            // Four extra counters catch a packed block that runs past end.
            std::vector<int> visits(static_cast<std::size_t>(end) + 4, 0);
            // lastPacked starts at first − 4, so the first packed block must begin at first.
            // firstScalar stays at end when no scalar step runs. For example, first = 1 and end =
            // 11 give packed blocks at 1 and 5 and scalar indices 9 and 10.
            int lastPacked = first - 4;
            int firstScalar = end;
            forEachLane(first, end, [&](auto lanes, int i) {
                constexpr int width = decltype(lanes)::kWidth;
                for (int k = 0; k < width; ++k) ++visits[static_cast<std::size_t>(i + k)];
                if (width == 4) {
                    EXPECT_EQ(i, lastPacked + 4);
                    lastPacked = i;
                } else if (i < firstScalar) {
                    firstScalar = i;
                }
            });
            for (int i = 0; i < static_cast<int>(visits.size()); ++i) {
                ASSERT_EQ(visits[static_cast<std::size_t>(i)], i >= first && i < end ? 1 : 0)
                    << first << ".." << end << " at " << i;
            }
            // The scalar steps must begin exactly where the packed blocks stop, and fewer than
            // four indices may remain for them.
            EXPECT_EQ(firstScalar, lastPacked + 4) << first << ".." << end;
            EXPECT_LT(end - firstScalar, 4) << first << ".." << end;
        }
    }
}

// mapLanes over every size and alignment, out of place and in place, against the scalar step element by
// element, with the guard words around the output untouched.
TEST(SimdLanes, MapLanesMatchesTheScalarStep) {
    // One generic step serves both policies: |x| × 1.5 is passed to notAbove with 0.25 and −1,
    // once on PackedLanes and once on ScalarLanes.
    auto step = [](auto lanes, auto x) {
        using L = decltype(lanes);
        return notAbove<L>(L::mul(L::abs(x), L::set(1.5f)), L::set(0.25f), L::set(-1.0f));
    };
    Values v(141);
    for (int n : TestSizes()) {
        Buffer in(n), out(n);
        for (int oi : kOffsets) {
            for (int oo : kOffsets) {
                for (int i = 0; i < n; ++i) in.Floats(oi)[i] = v.Any();
                const std::uint32_t pattern = v.Word();
                out.FillAll(pattern);
                mapLanes(in.Floats(oi), out.Floats(oo), n, step);
                CheckGuards(out, oo, n, pattern, "mapLanes");
                for (int i = 0; i < n; ++i) {
                    const float want = step(ScalarLanes{}, in.Floats(oi)[i]);
                    ASSERT_TRUE(SameFloat(out.Floats(oo)[i], want, true)) << "n=" << n << " i=" << i;
                }
                std::vector<float> copy(in.Floats(oi), in.Floats(oi) + n);
                // In place, the input and the output are the same array. copy keeps the original
                // values for the expected results.
                mapLanes(in.Floats(oi), in.Floats(oi), n, step);
                for (int i = 0; i < n; ++i) {
                    ASSERT_TRUE(
                        SameFloat(in.Floats(oi)[i], step(ScalarLanes{}, copy[static_cast<std::size_t>(i)]), true))
                        << "in place, n=" << n << " i=" << i;
                }
            }
        }
    }
}

TEST(SimdLanes, Aligned16FollowsTheAddress) {
    alignas(16) unsigned char bytes[64];
    // Offsets 0 to 47 include the aligned addresses 0, 16 and 32 and every misalignment in
    // between.
    for (int offset = 0; offset < 48; ++offset) {
        const void* p = bytes + offset;
        EXPECT_EQ(isAligned16(p), reinterpret_cast<std::uintptr_t>(p) % 16 == 0) << offset;
    }
}

}  // namespace
