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

std::vector<int> testSizes() {
    std::vector<int> sizes;
    for (int n = 0; n <= 64; ++n) sizes.push_back(n);
    for (int n : {65, 100, 255, 256, 257, 1000, 1027}) sizes.push_back(n);
    return sizes;
}

const int kOffsets[] = {0, 1, 2, 3};  // in words from a 16-byte boundary

// Identical bits; for arithmetic results any NaN matches any NaN (the payload of a computed NaN is
// not part of any kernel's contract).
bool sameFloat(float got, float want, bool anyNan) {
    if (FloatBits(got) == FloatBits(want)) return true;
    return anyNan && std::isnan(got) && std::isnan(want);
}

bool sameDouble(double got, double want) {
    std::uint64_t g, w;
    std::memcpy(&g, &got, sizeof g);
    std::memcpy(&w, &want, sizeof w);
    return g == w || (std::isnan(got) && std::isnan(want));
}

// Word buffer with a 16-byte aligned base and room for offsets and guards.
class Buffer {
public:
    explicit Buffer(int n) : storage_(static_cast<size_t>(n) + 4 * kGuard + 8) {
        auto addr = reinterpret_cast<std::uintptr_t>(storage_.data());
        const std::uintptr_t pad = (16 - addr % 16) % 16;
        base_ = reinterpret_cast<std::uint32_t*>(addr + pad) + 2 * kGuard;  // still 16-byte aligned
    }
    float* floats(int offset) { return reinterpret_cast<float*>(base_ + offset); }
    std::int32_t* ints(int offset) { return reinterpret_cast<std::int32_t*>(base_ + offset); }
    std::uint32_t* words(int offset) { return base_ + offset; }
    void fillAll(std::uint32_t pattern) { std::fill(storage_.begin(), storage_.end(), pattern); }
    const std::vector<std::uint32_t>& all() const { return storage_; }

private:
    std::vector<std::uint32_t> storage_;
    std::uint32_t* base_;
};

bool aligned16(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 16 == 0; }

// Inputs: ordinary values, large values, signed zeros, halves, infinities, NaNs and denormals.
class Values {
public:
    explicit Values(unsigned seed) : rng_(seed) {}
    float any() {
        const int kind = pick(100);
        if (kind < 55) return uniform(-4.0f, 4.0f);
        if (kind < 63) return uniform(-1.0f, 1.0f) * std::pow(10.0f, uniform(3.0f, 30.0f));
        if (kind < 68) return pick(2) ? 0.0f : -0.0f;
        if (kind < 78) return static_cast<float>(pick(201) - 100) + 0.5f;
        if (kind < 82)
            return pick(2) ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        if (kind < 86)
            return FloatFromBits(0x7FC00000u | static_cast<std::uint32_t>(pick(1000)) | (pick(2) ? 0x80000000u : 0u));
        if (kind < 90)
            return FloatFromBits(static_cast<std::uint32_t>(1 + pick(0x7FFFFF)) | (pick(2) ? 0x80000000u : 0u));
        return uniform(-40000.0f, 40000.0f);
    }
    float finite() { return uniform(-2.0f, 2.0f); }
    std::uint32_t word() { return static_cast<std::uint32_t>(rng_()); }
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }

private:
    std::mt19937 rng_;
};

class SimdEquivalence : public ::testing::Test {
protected:
    void SetUp() override {
        cpuidResetForTests();
        resetKernelDispatchTable();
        ASSERT_EQ(cpuHasFeature(2), 1) << "this harness needs a processor with SSE";
        ASSERT_EQ(cpuHasFeature(3), 1) << "this harness needs a processor with SSE2";
        installKernels();
    }
    void TearDown() override {
        resetKernelDispatchTable();
        cpuidResetForTests();
    }
};

using BinaryFn = std::function<void(const float*, const float*, float*, int)>;
using UnaryFn = std::function<void(const float*, float*, int)>;
using BinaryModel = std::function<float(float, float)>;  // one vector-block element
using UnaryModel = std::function<float(float)>;

void checkGuards(Buffer& out, int off, int n, std::uint32_t pattern, const char* name) {
    const std::uint32_t* w = out.words(off);
    for (int i = -kGuard; i < 0; ++i) ASSERT_EQ(w[i], pattern) << name << ": wrote before the output, n=" << n;
    for (int i = n; i < n + kGuard; ++i) ASSERT_EQ(w[i], pattern) << name << ": wrote past the output, n=" << n;
}

// Out of place (a, b, out at every offset combination) and in place (out = a).
void runBinary(const char* name, const BinaryFn& simd, const BinaryFn& portableFn, const BinaryModel& vectorModel,
               bool anyNan, unsigned seed) {
    Values v(seed);
    for (int n : testSizes()) {
        Buffer a(n), b(n), out(n), want(n);
        for (int oa : kOffsets) {
            for (int ob : kOffsets) {
                for (int oo : kOffsets) {
                    for (int i = 0; i < n; ++i) {
                        a.floats(oa)[i] = v.any();
                        b.floats(ob)[i] = v.any();
                    }
                    const std::uint32_t pattern = v.word();
                    out.fillAll(pattern);
                    want.fillAll(pattern);
                    portableFn(a.floats(oa), b.floats(ob), want.floats(oo), n);
                    const bool vec = aligned16(a.floats(oa)) && aligned16(b.floats(ob)) && aligned16(out.floats(oo));
                    if (vec && vectorModel) {
                        for (int i = 0; i < (n & ~3); ++i)
                            want.floats(oo)[i] = vectorModel(a.floats(oa)[i], b.floats(ob)[i]);
                    }
                    simd(a.floats(oa), b.floats(ob), out.floats(oo), n);
                    for (int i = 0; i < n; ++i) {
                        ASSERT_TRUE(sameFloat(out.floats(oo)[i], want.floats(oo)[i], anyNan))
                            << name << " n=" << n << " offsets " << oa << ob << oo << " i=" << i
                            << " a=" << a.floats(oa)[i] << " b=" << b.floats(ob)[i] << " got " << out.floats(oo)[i]
                            << " want " << want.floats(oo)[i];
                    }
                    checkGuards(out, oo, n, pattern, name);
                }
                // In place: the output is the first input.
                Buffer inPlace(n);
                for (int i = 0; i < n; ++i) inPlace.floats(oa)[i] = v.any();
                std::vector<float> a0(inPlace.floats(oa), inPlace.floats(oa) + n);
                std::vector<float> expect(static_cast<size_t>(n));
                portableFn(a0.data(), b.floats(ob), expect.data(), n);
                const bool vec = aligned16(inPlace.floats(oa)) && aligned16(b.floats(ob));
                if (vec && vectorModel) {
                    for (int i = 0; i < (n & ~3); ++i) expect[i] = vectorModel(a0[i], b.floats(ob)[i]);
                }
                simd(inPlace.floats(oa), b.floats(ob), inPlace.floats(oa), n);
                for (int i = 0; i < n; ++i) {
                    ASSERT_TRUE(sameFloat(inPlace.floats(oa)[i], expect[i], anyNan))
                        << name << " in place n=" << n << " i=" << i;
                }
            }
        }
    }
}

void runUnary(const char* name, const UnaryFn& simd, const UnaryFn& portableFn, const UnaryModel& vectorModel,
              bool anyNan, unsigned seed, const std::function<float(Values&)>& gen = nullptr) {
    Values v(seed);
    auto draw = [&]() { return gen ? gen(v) : v.any(); };
    for (int n : testSizes()) {
        Buffer src(n), out(n), want(n);
        for (int os : kOffsets) {
            for (int od : kOffsets) {
                for (int i = 0; i < n; ++i) src.floats(os)[i] = draw();
                const std::uint32_t pattern = v.word();
                out.fillAll(pattern);
                want.fillAll(pattern);
                portableFn(src.floats(os), want.floats(od), n);
                const bool vec = aligned16(src.floats(os)) && aligned16(out.floats(od));
                if (vec && vectorModel) {
                    for (int i = 0; i < (n & ~3); ++i) want.floats(od)[i] = vectorModel(src.floats(os)[i]);
                }
                simd(src.floats(os), out.floats(od), n);
                for (int i = 0; i < n; ++i) {
                    ASSERT_TRUE(sameFloat(out.floats(od)[i], want.floats(od)[i], anyNan))
                        << name << " n=" << n << " offsets " << os << od << " i=" << i << " x=" << src.floats(os)[i]
                        << " got " << out.floats(od)[i] << " want " << want.floats(od)[i];
                }
                checkGuards(out, od, n, pattern, name);
            }
            // In place.
            Buffer inPlace(n);
            for (int i = 0; i < n; ++i) inPlace.floats(os)[i] = draw();
            std::vector<float> x0(inPlace.floats(os), inPlace.floats(os) + n);
            std::vector<float> expect(static_cast<size_t>(n));
            portableFn(x0.data(), expect.data(), n);
            if (aligned16(inPlace.floats(os)) && vectorModel) {
                for (int i = 0; i < (n & ~3); ++i) expect[i] = vectorModel(x0[i]);
            }
            simd(inPlace.floats(os), inPlace.floats(os), n);
            for (int i = 0; i < n; ++i) {
                ASSERT_TRUE(sameFloat(inPlace.floats(os)[i], expect[i], anyNan))
                    << name << " in place n=" << n << " i=" << i;
            }
        }
    }
}

TEST_F(SimdEquivalence, AddSubMulMatchPortableExactly) {
    runBinary("vecAdd", vecAdd, portable::vecAdd, nullptr, true, 1);
    runBinary("vecSub", vecSub, portable::vecSub, nullptr, true, 2);
    runBinary("vecMul", vecMul, portable::vecMul, nullptr, true, 3);
}

TEST_F(SimdEquivalence, MinMaxGiveBForEqualOperandsInVectorBlocks) {
    runBinary(
        "vecMin", vecMin, portable::vecMin, [](float a, float b) { return a < b ? a : b; }, false, 4);
    runBinary(
        "vecMax", vecMax, portable::vecMax, [](float a, float b) { return a > b ? a : b; }, false, 5);
}

TEST_F(SimdEquivalence, AbsMatchesPortableExactly) { runUnary("vecAbs", vecAbs, portable::vecAbs, nullptr, false, 6); }

TEST_F(SimdEquivalence, ScaleMatchesPortableExactly) {
    for (float p : {0.5f, -3.25f, 1e-30f, 0.0f, 1e30f, std::numeric_limits<float>::infinity()}) {
        runUnary(
            "vecScale", [p](const float* s, float* d, int n) { vecScale(p, s, d, n); },
            [p](const float* s, float* d, int n) { portable::vecScale(p, s, d, n); }, nullptr, true, 7);
    }
}

TEST_F(SimdEquivalence, ClipGivesLoForNanAndHiForCrossedBoundsInVectorBlocks) {
    const std::pair<float, float> bounds[] = {{-1.0f, 1.0f}, {-32768.0f, 32767.0f}, {0.0f, 0.0f}, {2.0f, -2.0f}};
    for (const auto& [lo, hi] : bounds) {
        runUnary(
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
float roundSaturateModel(float x, bool signedZero) {
    double r = std::nearbyint(static_cast<double>(x));
    if (r > 32767.0) r = 32767.0;
    if (r < -32768.0) r = -32768.0;
    if (r == 0.0) return signedZero && std::signbit(x) ? -0.0f : 0.0f;
    return static_cast<float>(r);
}

float roundingInput(Values& v) {
    // NaN elements are left out: what a vector block makes of them is not specified.
    for (;;) {
        const int kind = v.pick(10);
        float x;
        if (kind < 3) {
            x = static_cast<float>(v.pick(80001) - 40000) * 0.5f;  // halves and integers around the limits
        } else if (kind < 4) {
            x = v.uniform(-1.0f, 1.0f);  // zeros of both signs
        } else if (kind < 5) {
            x = v.pick(2) ? 3e9f : -3e9f;  // beyond the int range
        } else {
            x = v.any();
        }
        if (!std::isnan(x)) return x;
    }
}

TEST_F(SimdEquivalence, RoundSaturate16RoundsTiesToEvenInVectorBlocks) {
    // The installed version on this processor (SSE2) through the entry point.
    runUnary(
        "vecRoundSaturate16 (SSE2)", vecRoundSaturate16, portable::vecRoundSaturate16,
        [](float x) { return roundSaturateModel(x, true); }, false, 9, roundingInput);
    // The SSE version, installed on processors without SSE2.
    runUnary(
        "vecRoundSaturate16 (SSE)", sse::vecRoundSaturate16, portable::vecRoundSaturate16,
        [](float x) { return roundSaturateModel(x, false); }, false, 10, roundingInput);
}

template <typename Word, typename Fn, typename Ref>
void runCopy(const char* name, Fn simd, Ref ref, unsigned seed) {
    Values v(seed);
    for (int n : testSizes()) {
        Buffer src(n), out(n), want(n);
        for (int os : kOffsets) {
            for (int od : kOffsets) {
                for (int i = 0; i < n; ++i) src.words(os)[i] = v.word();
                const std::uint32_t pattern = v.word();
                out.fillAll(pattern);
                want.fillAll(pattern);
                ref(reinterpret_cast<const Word*>(src.words(os)), reinterpret_cast<Word*>(want.words(od)), n);
                simd(reinterpret_cast<const Word*>(src.words(os)), reinterpret_cast<Word*>(out.words(od)), n);
                ASSERT_EQ(out.all(), want.all()) << name << " n=" << n << " offsets " << os << od;
            }
        }
    }
}

TEST_F(SimdEquivalence, CopiesMatchPortableExactly) {
    runCopy<float>("vecCopy", vecCopy, portable::vecCopy, 11);
    runCopy<std::int32_t>("vecCopyInt", vecCopyInt, portable::vecCopyInt, 12);
}

TEST_F(SimdEquivalence, CopyShiftsOverlappingBlocksDown) {
    for (int shift : {1, 2, 3, 4, 8}) {
        for (int start : {0, 1, 2, 3}) {
            std::vector<std::uint32_t> want(200);
            Buffer buf(200);
            for (int i = 0; i < 200; ++i) buf.words(0)[i] = want[i] = 1000u + static_cast<std::uint32_t>(i);
            // dst = src - shift words, n = 100: a forward copy moves the block down intact.
            float* src = buf.floats(start + shift);
            vecCopy(src, src - shift, 100);
            for (int i = 0; i < 100; ++i) want[start + i] = 1000u + static_cast<std::uint32_t>(start + shift + i);
            for (int i = 0; i < 200; ++i) ASSERT_EQ(buf.words(0)[i], want[i]) << shift << " " << start << " " << i;

            for (int i = 0; i < 200; ++i) buf.words(0)[i] = 7u * static_cast<std::uint32_t>(i);
            std::int32_t* isrc = buf.ints(start + shift);
            vecCopyInt(isrc, isrc - shift, 100);
            for (int i = 0; i < 100; ++i)
                ASSERT_EQ(buf.words(0)[start + i], 7u * static_cast<std::uint32_t>(start + shift + i));
        }
    }
}

TEST_F(SimdEquivalence, FillsMatchPortableExactly) {
    Values v(13);
    for (int n : testSizes()) {
        Buffer out(n), want(n);
        for (int od : kOffsets) {
            const std::uint32_t value = v.pick(4) == 0 ? 0x7FC01234u : v.word();
            const std::uint32_t pattern = v.word();
            out.fillAll(pattern);
            want.fillAll(pattern);
            portable::vecFill(value, want.floats(od), n);
            vecFill(value, out.floats(od), n);
            ASSERT_EQ(out.all(), want.all()) << "vecFill n=" << n << " offset " << od;

            out.fillAll(pattern);
            want.fillAll(pattern);
            portable::vecFillInt(static_cast<std::int32_t>(value), want.ints(od), n);
            vecFillInt(static_cast<std::int32_t>(value), out.ints(od), n);
            ASSERT_EQ(out.all(), want.all()) << "vecFillInt n=" << n << " offset " << od;
        }
    }
}

// The reduction order of the vector path: two accumulators of four single-precision lanes,
// folded (l1 + l3) + (l0 + l2), then the 0 to 3 remaining terms in double precision.
double vectorReductionModel(const float* a, const float* b, int n, bool squaredDistance) {
    float acc0[4] = {0, 0, 0, 0}, acc1[4] = {0, 0, 0, 0};
    auto term = [&](int i) {
        if (squaredDistance) {
            const float d = a[i] - b[i];
            return d * d;
        }
        return a[i] * b[i];
    };
    int i = 0;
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
    const float s = (lane[1] + lane[3]) + (lane[0] + lane[2]);
    double sum = s;
    for (; i < n; ++i) {
        if (squaredDistance) {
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
        for (int n : testSizes()) {
            Buffer a(n), b(n);
            for (int oa : kOffsets) {
                for (int ob : kOffsets) {
                    const bool special = v.pick(3) == 0;
                    for (int i = 0; i < n; ++i) {
                        a.floats(oa)[i] = special ? v.any() : v.finite();
                        b.floats(ob)[i] = special ? v.any() : v.finite();
                    }
                    const float* pa = a.floats(oa);
                    const float* pb = b.floats(ob);
                    const double got = k.simd(pa, pb, n);
                    const double ref = k.portableFn(pa, pb, n);
                    if (!(aligned16(pa) && aligned16(pb))) {
                        ASSERT_TRUE(sameDouble(got, ref)) << k.name << " misaligned n=" << n;
                        continue;
                    }
                    ASSERT_TRUE(sameDouble(got, vectorReductionModel(pa, pb, n, k.squared)))
                        << k.name << " n=" << n << " got " << got;
                    if (!special) {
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
    for (int n : testSizes()) {
        Buffer src(n), out(n), want(n);
        for (int os : kOffsets) {
            const float c = v.uniform(-2.0f, 2.0f);
            const float d = v.pick(4) == 0 ? 1e6f : v.uniform(-100.0f, 100.0f);
            for (int i = 0; i < n; ++i) src.floats(os)[i] = v.pick(10) == 0 ? v.any() : v.uniform(-1000.0f, 1000.0f);
            const std::uint32_t pattern = v.word();
            out.fillAll(pattern);
            want.fillAll(pattern);
            portable::vecToIntScaled(c, d, src.floats(os), want.ints(os), n);
            vecToIntScaled(c, d, src.floats(os), out.ints(os), n);
            ASSERT_EQ(out.all(), want.all()) << "vecToIntScaled n=" << n;
        }
    }
}

// ---- The cases the vector paths are known by ----

struct alignas(16) Block16 {
    float v[16];
};

TEST_F(SimdEquivalence, RoundSaturate16KnownValues) {
    const float in[8] = {0.5f, 1.5f, 2.5f, -2.5f, 32767.5f, -32768.5f, 1e10f, -1e10f};
    const float vectorWant[8] = {0, 2, 2, -2, 32767, -32768, 32767, -32768};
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
    for (int i = 0; i < 10; ++i) src.v[i] = 2.5f;
    vecRoundSaturate16(src.v, dst.v, 10);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(dst.v[i], 2.0f) << i;
    EXPECT_EQ(dst.v[8], 3.0f);
    EXPECT_EQ(dst.v[9], 3.0f);
}

TEST_F(SimdEquivalence, RoundSaturate16SignOfZero) {
    Block16 src{}, dst{};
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
    for (int i = 0; i < n; ++i) src.floats(0)[i] = -32768.5f - static_cast<float>(i % 5) * 1000.0f;
    sse2::vecRoundSaturate16(src.floats(0), dst.floats(0), n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(dst.floats(0)[i], -32768.0f) << i;
}

TEST_F(SimdEquivalence, ClipMinAndReductionExamples) {
    Block16 src{}, dst{};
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
    vecMin(a.v, b.v, out.v, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(FloatBits(out.v[i]), 0u) << i;
    portable::vecMin(a.v, b.v, out.v, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(FloatBits(out.v[i]), 0x80000000u) << i;
    vecMax(b.v, a.v, out.v, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(FloatBits(out.v[i]), 0x80000000u) << i;

    // Two arrays of 16 that differ only in element 13.
    for (int i = 0; i < 16; ++i) a.v[i] = b.v[i] = 0.1f * static_cast<float>(i + 1);
    b.v[13] = a.v[13] + 0.75f;
    const double d = static_cast<double>(a.v[13]) - b.v[13];
    EXPECT_DOUBLE_EQ(vecSquaredDistance(a.v, b.v, 16), static_cast<float>(d) * static_cast<float>(d));
    EXPECT_EQ(vecDot(a.v, b.v, 0), 0.0);
    EXPECT_EQ(vecDot(a.v + 1, b.v + 1, 0), 0.0);
}

TEST_F(SimdEquivalence, ToIntScaledOfSevenLeavesTheRoundingModeAlone) {
    // 1 + 2 + 4 elements: the odd head, the pair, one block of four.
    const float src[7] = {-1.0f, 1.0f, 2.6f, -2.6f, 0.49f, -0.51f, 1e9f};
    std::int32_t got[7], want[7];
    for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        ASSERT_EQ(std::fesetround(mode), 0);
        vecToIntScaled(0.5f, 1.0f, src, got, 7);
        EXPECT_EQ(std::fegetround(), mode);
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

LaneInputs laneInputs(Values& v) {
    LaneInputs in;
    for (int i = 0; i < 4; ++i) {
        in.a[i] = v.any();
        in.b[i] = v.pick(4) == 0 ? in.a[i] : v.any();
        in.c[i] = v.any();
        in.d[i] = v.any();
    }
    return in;
}

// op(lanes, a, b, c, d) on L = PackedLanes against L = ScalarLanes per lane.
template <class Op>
void checkLanePolicies(const char* name, bool anyNan, unsigned seed, Op op) {
    Values v(seed);
    for (int round = 0; round < kLaneRounds; ++round) {
        const LaneInputs in = laneInputs(v);
        float packed[4];
        PackedLanes::store(packed, op(PackedLanes{}, PackedLanes::load(in.a), PackedLanes::load(in.b),
                                      PackedLanes::load(in.c), PackedLanes::load(in.d)));
        for (int i = 0; i < 4; ++i) {
            const float scalar = op(ScalarLanes{}, in.a[i], in.b[i], in.c[i], in.d[i]);
            ASSERT_TRUE(sameFloat(packed[i], scalar, anyNan))
                << name << " lane " << i << ": a " << in.a[i] << " b " << in.b[i] << " c " << in.c[i] << " d "
                << in.d[i] << " packed " << packed[i] << " scalar " << scalar;
        }
    }
}

TEST(SimdLanes, PolicyArithmeticMatchesScalarExactly) {
    // L::V, the policy's value type, is float or Float4; every lambda below is generic over it.
    checkLanePolicies("add", true, 101, [](auto l, auto a, auto b, auto, auto) { return decltype(l)::add(a, b); });
    checkLanePolicies("sub", true, 102, [](auto l, auto a, auto b, auto, auto) { return decltype(l)::sub(a, b); });
    checkLanePolicies("mul", true, 103, [](auto l, auto a, auto b, auto, auto) { return decltype(l)::mul(a, b); });
    checkLanePolicies("div", true, 104, [](auto l, auto a, auto b, auto, auto) { return decltype(l)::div(a, b); });
    checkLanePolicies("sqrt", true, 105, [](auto l, auto a, auto, auto, auto) { return decltype(l)::sqrt(a); });
    checkLanePolicies("set", false, 106, [](auto l, auto, auto, auto, auto) { return decltype(l)::set(-0.375f); });
}

TEST(SimdLanes, PolicySelectionsAndMagnitudesKeepTheBits) {
    checkLanePolicies("abs", false, 111, [](auto l, auto a, auto, auto, auto) { return decltype(l)::abs(a); });
    checkLanePolicies("ifGreater", false, 112,
                      [](auto l, auto a, auto b, auto c, auto d) { return decltype(l)::ifGreater(a, b, c, d); });
    checkLanePolicies("ifGreaterEqual", false, 113,
                      [](auto l, auto a, auto b, auto c, auto d) { return decltype(l)::ifGreaterEqual(a, b, c, d); });
    checkLanePolicies("ifLessEqual", false, 114,
                      [](auto l, auto a, auto b, auto c, auto d) { return decltype(l)::ifLessEqual(a, b, c, d); });
    checkLanePolicies("notAbove", false, 115,
                      [](auto l, auto a, auto b, auto c, auto) { return notAbove<decltype(l)>(a, b, c); });
}

// A NaN compared with anything fails, so every selection takes its "else" value.
TEST(SimdLanes, SelectionsTakeTheElseValueForNan) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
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
void checkFloat4(const char* name, bool anyNan, unsigned seed, Op op) {
    Values v(seed);
    for (int round = 0; round < kLaneRounds; ++round) {
        const LaneInputs in = laneInputs(v);
        const float f = in.c[0];
        float packed[4];
        storeFloat4(packed, op(loadFloat4(in.a), loadFloat4(in.b), f));
        for (int i = 0; i < 4; ++i) {
            const float scalar = op(in.a[i], in.b[i], f);
            ASSERT_TRUE(sameFloat(packed[i], scalar, anyNan))
                << name << " lane " << i << ": a " << in.a[i] << " b " << in.b[i] << " f " << f;
        }
    }
}

TEST(SimdLanes, Float4OperatorsMatchFloatExactly) {
    checkFloat4("a + b", true, 121, [](auto a, auto b, float) { return a + b; });
    checkFloat4("a - b", true, 122, [](auto a, auto b, float) { return a - b; });
    checkFloat4("a * b", true, 123, [](auto a, auto b, float) { return a * b; });
    checkFloat4("a / b", true, 124, [](auto a, auto b, float) { return a / b; });
    checkFloat4("a * f", true, 125, [](auto a, auto, float f) { return a * f; });
    checkFloat4("a += b", true, 126, [](auto a, auto b, float) { return a += b; });
    checkFloat4("-a", false, 127, [](auto a, auto, float) { return -a; });
    checkFloat4("splat", false, 128, [](auto a, auto, float f) {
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
        for (float& x : lanes[i]) x = v.any();
        in[i] = loadFloat4(lanes[i]);
    }
    float rows36[4][36];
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
            std::vector<int> visits(static_cast<std::size_t>(end) + 4, 0);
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
            EXPECT_EQ(firstScalar, lastPacked + 4) << first << ".." << end;
            EXPECT_LT(end - firstScalar, 4) << first << ".." << end;
        }
    }
}

// mapLanes over every size and alignment, out of place and in place, against the scalar step element by
// element, with the guard words around the output untouched.
TEST(SimdLanes, MapLanesMatchesTheScalarStep) {
    auto step = [](auto lanes, auto x) {
        using L = decltype(lanes);
        return notAbove<L>(L::mul(L::abs(x), L::set(1.5f)), L::set(0.25f), L::set(-1.0f));
    };
    Values v(141);
    for (int n : testSizes()) {
        Buffer in(n), out(n);
        for (int oi : kOffsets) {
            for (int oo : kOffsets) {
                for (int i = 0; i < n; ++i) in.floats(oi)[i] = v.any();
                const std::uint32_t pattern = v.word();
                out.fillAll(pattern);
                mapLanes(in.floats(oi), out.floats(oo), n, step);
                checkGuards(out, oo, n, pattern, "mapLanes");
                for (int i = 0; i < n; ++i) {
                    const float want = step(ScalarLanes{}, in.floats(oi)[i]);
                    ASSERT_TRUE(sameFloat(out.floats(oo)[i], want, true)) << "n=" << n << " i=" << i;
                }
                std::vector<float> copy(in.floats(oi), in.floats(oi) + n);
                mapLanes(in.floats(oi), in.floats(oi), n, step);
                for (int i = 0; i < n; ++i) {
                    ASSERT_TRUE(
                        sameFloat(in.floats(oi)[i], step(ScalarLanes{}, copy[static_cast<std::size_t>(i)]), true))
                        << "in place, n=" << n << " i=" << i;
                }
            }
        }
    }
}

TEST(SimdLanes, Aligned16FollowsTheAddress) {
    alignas(16) unsigned char bytes[64];
    for (int offset = 0; offset < 48; ++offset) {
        const void* p = bytes + offset;
        EXPECT_EQ(isAligned16(p), reinterpret_cast<std::uintptr_t>(p) % 16 == 0) << offset;
    }
}

}  // namespace
