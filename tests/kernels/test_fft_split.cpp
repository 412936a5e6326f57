// The split-spectrum entry points against realFftApply on the same handle: every float of the spectrum and
// of the signal must carry the same bits, on the two-double and (where the processor has it) the
// four-double code, at every planned size and above, on ordinary signals and on signals with signed
// zeros, subnormals, infinities and NaNs (NaN matching any NaN).
#include "kernels/cpu_info.h"
#include "kernels/fft.h"
#include "kernels/fft_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Values in [-1, 1) from a 32-bit linear congruential generator; with specials, every seventh value is
// replaced by one of a list of special values: the first four only (finite) or all eight.
enum Specials { kNone, kFinite, kAll };
std::vector<float> Signal(size_t n, uint32_t seed, Specials specials) {
    static const float kSpecial[] = {0.0f,
                                     -0.0f,
                                     1e-40f,
                                     -3e-39f,
                                     std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(),
                                     std::nanf("0x123"),
                                     3e38f};
    std::vector<float> v(n);
    uint32_t s = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        v[i] = static_cast<float>(static_cast<int32_t>(s >> 8) - (1 << 23)) / static_cast<float>(1 << 23);
        if (specials != kNone && i % 7 == 3) v[i] = kSpecial[(s >> 3) % (specials == kAll ? 8 : 4)];
    }
    return v;
}

// Same bits, except that any NaN matches any NaN: which NaN an operation on two NaNs returns depends on
// the order the compiler gives the operands of a commutative operation, in the existing codes as much as
// here (the two-double code and realFft already differ in NaN signs).
bool SameBits(const float* a, const float* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(a[i]) && std::isnan(b[i])) continue;
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
    }
    return true;
}

struct Sizes {
    int N;
    Specials specials;
};

std::vector<Sizes> Cases() {
    std::vector<Sizes> c;
    for (int N = 4; N <= (1 << 17); N *= 2) {
        c.push_back({N, kNone});
        if (N <= 4096) c.push_back({N, kFinite});
        if (N <= 4096) c.push_back({N, kAll});
    }
    return c;
}

TEST(RealFftSplit, ForwardMatchesPackedSpectrum) {
    for (bool wide : {false, true}) {
        for (const Sizes& c : Cases()) {
            const int N = c.N;
            const int half = N / 2;
            RealFftHandle* h = nullptr;
            ASSERT_EQ(realFftCreate(&h, N, -1), 0);
            realFftUseWideCode(h, wide);
            const std::vector<float> in = Signal(static_cast<size_t>(N), static_cast<uint32_t>(N + wide), c.specials);
            std::vector<float> packed(static_cast<size_t>(N));
            ASSERT_EQ(realFftApply(h, in.data(), packed.data()), 0);
            std::vector<float> re(static_cast<size_t>(half + 1), 9.0f), im(static_cast<size_t>(half + 1), 9.0f);
            std::vector<float> work(static_cast<size_t>(N), 9.0f);
            ASSERT_EQ(realFftForwardSplit(h, in.data(), re.data(), im.data(), work.data()), 0);
            std::vector<float> wantRe(static_cast<size_t>(half + 1)), wantIm(static_cast<size_t>(half + 1));
            for (int k = 1; k < half; ++k) {
                wantRe[k] = packed[2 * k];
                wantIm[k] = packed[2 * k + 1];
            }
            wantRe[0] = packed[0];
            wantRe[half] = packed[1];
            wantIm[0] = wantIm[half] = 0.0f;
            EXPECT_TRUE(SameBits(re.data(), wantRe.data(), re.size())) << "N " << N << " wide " << wide;
            EXPECT_TRUE(SameBits(im.data(), wantIm.data(), im.size())) << "N " << N << " wide " << wide;
            realFftDestroy(&h);
        }
    }
}

TEST(RealFftSplit, InverseMatchesPackedSpectrum) {
    for (bool wide : {false, true}) {
        for (const Sizes& c : Cases()) {
            const int N = c.N;
            const int half = N / 2;
            RealFftHandle* h = nullptr;
            ASSERT_EQ(realFftCreate(&h, N, 1), 0);
            realFftUseWideCode(h, wide);
            const std::vector<float> re =
                Signal(static_cast<size_t>(half + 1), static_cast<uint32_t>(3 * N), c.specials);
            std::vector<float> im = Signal(static_cast<size_t>(half + 1), static_cast<uint32_t>(5 * N), c.specials);
            std::vector<float> packed(static_cast<size_t>(N));
            for (int k = 1; k < half; ++k) {
                packed[2 * k] = re[k];
                packed[2 * k + 1] = im[k];
            }
            packed[0] = re[0];
            packed[1] = re[half];
            std::vector<float> want(static_cast<size_t>(N));
            ASSERT_EQ(realFftApply(h, packed.data(), want.data()), 0);
            // The bins whose imaginary part is not read hold garbage.
            im[0] = std::nanf("0x55");
            im[half] = -7.0f;
            std::vector<float> out(static_cast<size_t>(N), 9.0f), work(static_cast<size_t>(N), 9.0f);
            ASSERT_EQ(realFftInverseSplit(h, re.data(), im.data(), out.data(), work.data()), 0);
            EXPECT_TRUE(SameBits(out.data(), want.data(), out.size())) << "N " << N << " wide " << wide;
            realFftDestroy(&h);
        }
    }
}

// Unaligned arrays (the upmixer's imaginaries start one float past a bin count) take the same path.
TEST(RealFftSplit, UnalignedArrays) {
    const int N = 512;
    RealFftHandle* fwd = nullptr;
    RealFftHandle* inv = nullptr;
    ASSERT_EQ(realFftCreate(&fwd, N, -1), 0);
    ASSERT_EQ(realFftCreate(&inv, N, 1), 0);
    const std::vector<float> in = Signal(N, 77, kNone);
    std::vector<float> spectrum(2 * (N / 2 + 1) + 3), work(N + 1), out(N + 3);
    float* re = spectrum.data() + 1;
    float* im = re + N / 2 + 1;
    ASSERT_EQ(realFftForwardSplit(fwd, in.data(), re, im, work.data() + 1), 0);
    std::vector<float> packed(N);
    ASSERT_EQ(realFftApply(fwd, in.data(), packed.data()), 0);
    EXPECT_EQ(std::memcmp(&re[1], &packed[2], sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(&im[N / 2 - 1], &packed[N - 1], sizeof(float)), 0);
    ASSERT_EQ(realFftInverseSplit(inv, re, im, out.data() + 3, work.data() + 1), 0);
    std::vector<float> back(N);
    packed[1] = re[N / 2];
    ASSERT_EQ(realFftApply(inv, packed.data(), back.data()), 0);
    EXPECT_TRUE(SameBits(out.data() + 3, back.data(), N));
    realFftDestroy(&fwd);
    realFftDestroy(&inv);
}

TEST(RealFftSplit, NullHandle) {
    float x[8] = {};
    EXPECT_EQ(realFftForwardSplit(nullptr, x, x, x, x), 1);
    EXPECT_EQ(realFftInverseSplit(nullptr, x, x, x, x), 1);
}

}  // namespace
