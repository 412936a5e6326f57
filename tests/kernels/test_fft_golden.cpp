// Pins the exact output bits of the FFT: a 64-bit hash of every output float (and of the result
// code) for the real FFT through handles and directly, and for the complex FFT over a set of
// mixed-radix sizes in both layouts and directions, on inputs from a fixed integer generator. The
// hashes were recorded from the plain implementation; any rewrite for speed must reproduce them.
#include "kernels/cpu_info.h"
#include "kernels/fft.h"
#include "kernels/fft_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/support/hash.h"

namespace {

// Values in [-1, 1) from a 32-bit linear congruential generator: no libm, same on every machine.
std::vector<float> Signal(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    uint32_t s = seed * 2654435761u + 12345u;
    for (auto& x : v) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>(static_cast<int32_t>(s >> 8) - (1 << 23)) / static_cast<float>(1 << 23);
    }
    return v;
}

struct RealCase {
    int N;
    uint64_t forward;
    uint64_t inverse;
};

// realFftApply on a handle: forward of a signal, inverse of an unrelated packed spectrum.
const RealCase kRealHandle[] = {
    {4, 0x9092d92e16a60dc5ull, 0xa9d6a6b6c3f541d4ull},    {8, 0x5e8db216a8465082ull, 0x90d7f4039ec8518cull},
    {16, 0xea3185f2d3f44bd2ull, 0x84bd111b0d2b83f3ull},   {32, 0xb0d7a34d91c99726ull, 0xd099235135d88675ull},
    {64, 0x445a0161f40bf567ull, 0x4485b6d4952c525eull},   {128, 0x2038454e4aa57480ull, 0xe26c31f46f4a3cb9ull},
    {256, 0x9b1ddef6f004f349ull, 0x4a2a62f0ba3c8985ull},  {512, 0xa534ba18d9b69c9full, 0xae88ac615533dc75ull},
    {1024, 0xb769aec9c10ea99dull, 0x9488c3d5026f2fe1ull}, {2048, 0x01a3b09f73a4432full, 0x930b487826083988ull},
    {4096, 0x47db1080ca297949ull, 0x796c381cf93eecabull}, {8192, 0x2498b6251f5aa118ull, 0x15e6b72d3675152cull},
};

// realFft called directly with its sine table, including sizes that are not powers of two.
const RealCase kRealDirect[] = {
    {4, 0x85226f92214c21f7ull, 0x6e6bb70aedf2e5dcull},    {12, 0x08ff957a8b634cfcull, 0x7a5275be31c74ec0ull},
    {20, 0x66500090f777d262ull, 0x2d009ebbb5189a91ull},   {24, 0x0b6f6acd2d94d04dull, 0x4a51b2ad7efae30aull},
    {60, 0x454ff23ea9774aefull, 0xedfcd2700951a94dull},   {100, 0x673593e480c57f64ull, 0x93415f67ba437727ull},
    {120, 0xee9cd32a1d1be027ull, 0x6994786638892f4cull},  {512, 0xb1dc1adbb4557e53ull, 0x837026fdd219ad94ull},
    {756, 0x05f9291740995761ull, 0xf268b15ec3a1ea04ull},  {840, 0x94303cf313e8b6afull, 0xcb50c3d85cdea44dull},
    {2048, 0x4cf0d0a52cab22d3ull, 0xf496409424595b50ull}, {4620, 0x0b91703912dde5e0ull, 0x639a34073e5c29a5ull},
};

struct ComplexCase {
    int n;
    uint64_t hash;  // result codes and outputs of split and interleaved, both directions
};

// Successes over every butterfly and permutation kind, plus sizes that fail part-way (their
// partially transformed data is pinned too).
const ComplexCase kComplex[] = {
    {2, 0x541885ce37c702c1ull},    {3, 0xea8f7bb71368defdull},    {4, 0xab12bb25eab8a741ull},
    {5, 0xd0b707a93c45893dull},    {6, 0x26624ee27d56a831ull},    {7, 0x41e1b6ab8dee3739ull},
    {8, 0x2a673e13d9962f3dull},    {9, 0x90586d0c8f32a211ull},    {10, 0x109dbd923396b875ull},
    {12, 0x265912c03a4f61edull},   {15, 0xf4176f76c60a4875ull},   {16, 0xc4aa0873fa033791ull},
    {18, 0x12a0a1ebb99c7c6dull},   {20, 0x28ad45043e041655ull},   {25, 0x6d9490940c766561ull},
    {27, 0xb97f67790aea7511ull},   {30, 0x6bf8f411595a817dull},   {32, 0x4de8065c01fc4931ull},
    {36, 0xe1c54f21b4343e29ull},   {45, 0x868060ba14e483ddull},   {49, 0xbd815550d2620a61ull},
    {58, 0xbe9390dfaa00947dull},   {60, 0x2d6389785ceebdedull},   {64, 0xcd4e51026e87c179ull},
    {77, 0x28bab6eafa1becc1ull},   {100, 0x8dbb9e0ecddad319ull},  {121, 0x62d8bb3627eed185ull},
    {128, 0xab57cf6fb8a16f05ull},  {143, 0xbb2d91f958a1868dull},  {210, 0xdf1c371f1fed9545ull},
    {243, 0xbff6b18742cdb7f1ull},  {256, 0xb2006a7977b2e9bdull},  {360, 0x33773ff3065ae4d9ull},
    {529, 0x33451e82141b01e9ull},  {1000, 0xcc6a36b4e83e5961ull}, {1024, 0x021d58c3178b9711ull},
    {2310, 0xc5063449c87417d5ull}, {4096, 0x91d12cae563adab5ull}, {6561, 0xd350e239e2874ee9ull},
};

uint64_t RealHandleHash(int N, int dir, bool wide) {
    RealFftHandle* h = nullptr;
    EXPECT_EQ(realFftCreate(&h, N, dir), 0);
    if (!h) return 0;
    realFftUseWideCode(h, wide);
    const std::vector<float> in = Signal(static_cast<size_t>(N), static_cast<uint32_t>(N * 2 + (dir > 0)));
    kvtest::Fnv1a64 hash;
    // Out of place, then in place on the same input: both must give the same bits.
    std::vector<float> out(static_cast<size_t>(N), 7.0f);
    hash.AddWord(static_cast<uint32_t>(realFftApply(h, in.data(), out.data())));
    hash.AddFloats(out.data(), out.size());
    std::vector<float> inPlace = in;
    EXPECT_EQ(realFftApply(h, inPlace.data(), inPlace.data()), 0);
    EXPECT_EQ(0, std::memcmp(inPlace.data(), out.data(), out.size() * sizeof(float))) << "N " << N;
    // The same handle again on its own output: state carried between calls would show here.
    hash.AddWord(static_cast<uint32_t>(realFftApply(h, out.data(), out.data())));
    hash.AddFloats(out.data(), out.size());
    realFftDestroy(&h);
    return hash.Value();
}

uint64_t RealDirectHash(int N, int dir) {
    float* table = realFftSineTable(N);
    EXPECT_NE(table, nullptr);
    if (!table) return 0;
    std::vector<float> data = Signal(static_cast<size_t>(N), static_cast<uint32_t>(N * 3 + (dir > 0)));
    kvtest::Fnv1a64 hash;
    hash.AddWord(static_cast<uint32_t>(realFft(data.data(), table, N, dir)));
    hash.AddFloats(data.data(), data.size());
    realFftFreeTable(table);
    return hash.Value();
}

uint64_t ComplexHash(int n) {
    kvtest::Fnv1a64 hash;
    for (int dir : {-1, 1}) {
        std::vector<float> re = Signal(static_cast<size_t>(n), static_cast<uint32_t>(n * 5 + (dir > 0)));
        std::vector<float> im = Signal(static_cast<size_t>(n), static_cast<uint32_t>(n * 7 + (dir > 0)));
        std::vector<float> inter(2 * static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            inter[2 * static_cast<size_t>(i)] = re[static_cast<size_t>(i)];
            inter[2 * static_cast<size_t>(i) + 1] = im[static_cast<size_t>(i)];
        }
        hash.AddWord(static_cast<uint32_t>(complexFftSplit(re.data(), im.data(), n, dir)));
        hash.AddFloats(re.data(), re.size());
        hash.AddFloats(im.data(), im.size());
        hash.AddWord(static_cast<uint32_t>(complexFftInterleaved(inter.data(), n, dir)));
        hash.AddFloats(inter.data(), inter.size());
    }
    return hash.Value();
}

// Both the two-double and (where the processor has it) the four-double code of the handles.
TEST(FftGolden, RealHandleOutputsKeepTheirBits) {
    for (bool wide : {false, true}) {
        for (const RealCase& c : kRealHandle) {
            EXPECT_EQ(RealHandleHash(c.N, -1, wide), c.forward) << "forward N " << c.N << " wide " << wide;
            EXPECT_EQ(RealHandleHash(c.N, 1, wide), c.inverse) << "inverse N " << c.N << " wide " << wide;
        }
    }
}

TEST(FftGolden, RealDirectOutputsKeepTheirBits) {
    for (const RealCase& c : kRealDirect) {
        EXPECT_EQ(RealDirectHash(c.N, -1), c.forward) << "forward N " << c.N;
        EXPECT_EQ(RealDirectHash(c.N, 1), c.inverse) << "inverse N " << c.N;
    }
}

TEST(FftGolden, ComplexOutputsKeepTheirBits) {
    for (const ComplexCase& c : kComplex) EXPECT_EQ(ComplexHash(c.n), c.hash) << "n " << c.n;
}

// The handle and the plain call with the same table must agree bit for bit at every size.
TEST(FftGolden, HandleMatchesDirectCall) {
    for (int N = 4; N <= (1 << 17); N *= 2) {
        for (int dir : {-1, 1}) {
            for (bool wide : {false, true}) {
                RealFftHandle* h = nullptr;
                ASSERT_EQ(realFftCreate(&h, N, dir), 0);
                realFftUseWideCode(h, wide);
                const std::vector<float> in = Signal(static_cast<size_t>(N), static_cast<uint32_t>(N + 11 * dir));
                std::vector<float> viaHandle(static_cast<size_t>(N));
                ASSERT_EQ(realFftApply(h, in.data(), viaHandle.data()), 0);
                std::vector<float> direct = in;
                float* table = realFftSineTable(N);
                ASSERT_NE(table, nullptr);
                ASSERT_EQ(realFft(direct.data(), table, N, dir), 1);
                realFftFreeTable(table);
                EXPECT_EQ(0, std::memcmp(direct.data(), viaHandle.data(), direct.size() * sizeof(float)))
                    << "N " << N << " dir " << dir << " wide " << wide;
                realFftDestroy(&h);
            }
        }
    }
}

// The four-double code is chosen for sizes from 32 up to 2^16 where the processor has AVX, never
// below or above; a null handle selects nothing.
TEST(FftGolden, WideCodeSelection) {
    EXPECT_FALSE(realFftUseWideCode(nullptr, true));
    const bool avx = cpuHasAvx();
    for (int N : {4, 16, 32, 512, 1 << 16, 1 << 17}) {
        RealFftHandle* h = nullptr;
        ASSERT_EQ(realFftCreate(&h, N, -1), 0);
        EXPECT_EQ(realFftUseWideCode(h, true), avx && N >= 32 && N <= (1 << 16)) << N;
        EXPECT_FALSE(realFftUseWideCode(h, false)) << N;
        realFftDestroy(&h);
    }
}

}  // namespace
