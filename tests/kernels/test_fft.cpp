// Complex and real FFT against independent double-precision references (naive DFT, a textbook
// radix-2 FFT), the packed real format, round trips, handles and every failure case.
#include "kernels/fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using cd = std::complex<double>;
constexpr double kTwoPi = 6.283185307179586476925286766559;

// Sums every term directly: X[k] = sum of x[j]·e^(sign·2πi·jk/n), with no 1/n scaling, so sign +1
// gives the unscaled inverse. It costs O(n²). Reducing j·k modulo n before the angle is formed
// keeps the angle below 2π, which keeps cos and sin accurate for large n. For example, with n = 4,
// j = k = 3 gives 9 % 4 = 1, so the angle is sign·π/2.
std::vector<cd> NaiveDft(const std::vector<cd>& x, int sign) {
    const size_t n = x.size();
    std::vector<cd> out(n);
    for (size_t k = 0; k < n; ++k) {
        cd acc = 0.0;
        for (size_t j = 0; j < n; ++j) {
            const double a = sign * kTwoPi * static_cast<double>((j * k) % n) / static_cast<double>(n);
            acc += x[j] * cd(std::cos(a), std::sin(a));
        }
        out[k] = acc;
    }
    return out;
}

// Iterative radix-2 in double, for sizes where the naive DFT is too slow.
std::vector<cd> Radix2Fft(std::vector<cd> x, int sign) {
    const size_t n = x.size();
    // Puts the input in bit-reversed order. j holds the reversal of i and is stepped by a carry
    // that runs from the top bit downward. For n = 8: i = 1 gives j = 4, i = 2 gives j = 2, and i
    // = 3 gives j = 6. Swapping only when i < j exchanges each pair once.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    // Each stage merges blocks of len/2 into blocks of len, using twiddles e^(sign·2πi·k/len)
    // computed fresh in double. This is correct only when n is a power of two, which ReferenceDft
    // ensures before it calls here.
    for (size_t len = 2; len <= n; len <<= 1) {
        for (size_t i = 0; i < n; i += len) {
            for (size_t k = 0; k < len / 2; ++k) {
                const double a = sign * kTwoPi * static_cast<double>(k) / static_cast<double>(len);
                const cd w(std::cos(a), std::sin(a));
                const cd u = x[i + k];
                const cd v = x[i + k + len / 2] * w;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
            }
        }
    }
    return x;
}

// Chooses the radix-2 path only for powers of two above 4096; in the size list these are 8192 and
// 65536. Every other size, including all non-powers of two, goes through the direct sum.
std::vector<cd> ReferenceDft(const std::vector<cd>& x, int sign) {
    const size_t n = x.size();
    if (n > 4096 && (n & (n - 1)) == 0) return Radix2Fft(x, sign);
    return NaiveDft(x, sign);
}

// Draws values as float and then widens them. The double reference and the float arrays built from
// it therefore see exactly the same inputs, and no rounding enters when the tests narrow them
// back. The real part is drawn before the imaginary part, and a fixed seed makes each size
// reproducible.
std::vector<cd> RandomSignal(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<cd> x(n);
    for (auto& v : x) {
        const float re = dist(rng);
        const float im = dist(rng);
        v = cd(re, im);
    }
    return x;
}

// Relative RMS error and largest error relative to the spectrum's RMS level.
void ExpectClose(const std::vector<cd>& got, const std::vector<cd>& want, const char* what, int n) {
    // Two bounds apply. The error energy relative to the reference energy must stay below 2e-6 in
    // RMS terms. The worst single bin must stay below 1e-5 of the reference's RMS magnitude, which
    // catches one bad bin that the averaged figure would hide. Only want.size() entries are read,
    // so got must be at least that long.
    double errSq = 0.0, refSq = 0.0, maxErr = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        const double e = std::abs(got[i] - want[i]);
        errSq += e * e;
        refSq += std::norm(want[i]);
        maxErr = std::max(maxErr, e);
    }
    const double rms = std::sqrt(refSq / static_cast<double>(want.size()));
    EXPECT_LT(std::sqrt(errSq / refSq), 2e-6) << what << " n=" << n;
    EXPECT_LT(maxErr, 1e-5 * rms) << what << " n=" << n;
}

// Sizes covering every butterfly (2, 3, 4, 5, general odd up to 23), square and square-free parts.
const int kComplexSizes[] = {2,   3,   4,   5,   6,   7,   8,    9,    10,   11,   12,   13,   14,   15,  16,
                             17,  18,  19,  20,  21,  22,  23,   24,   25,   27,   30,   32,   36,   45,  48,
                             49,  60,  64,  72,  81,  100, 105,  121,  125,  128,  144,  180,  210,  243, 256,
                             360, 420, 500, 512, 529, 900, 1000, 1024, 1260, 2048, 4096, 8192, 65536};

// Each size is seeded with its own value and transformed in both directions. The split form is
// checked against the reference, and the interleaved form must then reproduce the split result
// exactly.
TEST(ComplexFft, MatchesReferenceInBothDirectionsAndForms) {
    for (int n : kComplexSizes) {
        const auto x = RandomSignal(static_cast<size_t>(n), static_cast<unsigned>(n));
        for (int dir : {-1, 1}) {
            const auto want = ReferenceDft(x, dir);
            // Split arrays.
            std::vector<float> re(n), im(n);
            for (int i = 0; i < n; ++i) {
                re[i] = static_cast<float>(x[i].real());
                im[i] = static_cast<float>(x[i].imag());
            }
            // Success for complexFftSplit is 1, and the transform is done in place on re and im.
            ASSERT_EQ(complexFftSplit(re.data(), im.data(), n, dir), 1) << n;
            std::vector<cd> got(n);
            for (int i = 0; i < n; ++i) got[i] = cd(re[i], im[i]);
            ExpectClose(got, want, "split", n);

            // Interleaved pairs give the same arithmetic on stride 2: bit for bit the same.
            std::vector<float> il(2 * n);
            for (int i = 0; i < n; ++i) {
                il[2 * i] = static_cast<float>(x[i].real());
                il[2 * i + 1] = static_cast<float>(x[i].imag());
            }
            ASSERT_EQ(complexFftInterleaved(il.data(), n, dir), 1) << n;
            for (int i = 0; i < n; ++i) {
                // The float comparison is exact, not within a tolerance, so any change in
                // operation order between the two layouts fails here.
                ASSERT_EQ(il[2 * i], re[i]) << n << " " << i;
                ASSERT_EQ(il[2 * i + 1], im[i]) << n << " " << i;
            }
        }
    }
}

TEST(ComplexFft, StrideLeavesGapsAlone) {
    for (int stride : {2, 3, 5}) {
        for (int n : {12, 64, 210}) {
            const auto x = RandomSignal(static_cast<size_t>(n), 7u);
            // Gap elements are preset to 99 and -99 so that any write outside the stride positions
            // shows up in the check below.
            std::vector<float> re(static_cast<size_t>(n * stride), 99.0f), im(re.size(), -99.0f);
            for (int i = 0; i < n; ++i) {
                re[i * stride] = static_cast<float>(x[i].real());
                im[i * stride] = static_cast<float>(x[i].imag());
            }
            // The sign argument here is -stride. The result at every stride-th element is expected
            // to match the forward reference, so the magnitude sets the element spacing and the
            // negative sign selects the forward direction.
            ASSERT_EQ(complexFft(re.data(), im.data(), n, n, n, -stride), 1);
            std::vector<cd> got(n);
            for (int i = 0; i < n; ++i) got[i] = cd(re[i * stride], im[i * stride]);
            ExpectClose(got, NaiveDft(x, -1), "strided", n);
            for (size_t i = 0; i < re.size(); ++i) {
                if (i % stride == 0) continue;
                ASSERT_EQ(re[i], 99.0f);
                ASSERT_EQ(im[i], -99.0f);
            }
        }
    }
}

// The same data is transformed twice through complexFft's total, n and span arguments. Rows use n
// = span = 6 with contiguous elements. Columns use n = 4 with span 24, so each column's four
// elements lie span/n = 6 apart, and all six columns (starting at offsets 0 to 5) must come out
// transformed.
TEST(ComplexFft, TransformsOneDimensionOfAnArray) {
    // A 4 x 6 array stored row after row (6 contiguous columns per row).
    const int rows = 4, cols = 6, total = rows * cols;
    const auto x = RandomSignal(total, 3u);
    auto load = [&](std::vector<float>& re, std::vector<float>& im) {
        re.resize(total);
        im.resize(total);
        for (int i = 0; i < total; ++i) {
            re[i] = static_cast<float>(x[i].real());
            im[i] = static_cast<float>(x[i].imag());
        }
    };
    std::vector<float> re, im;
    // Along each row: n = span = 6.
    load(re, im);
    // Sign +1 here is checked against the unscaled inverse reference, row by row.
    ASSERT_EQ(complexFft(re.data(), im.data(), total, cols, cols, 1), 1);
    for (int r = 0; r < rows; ++r) {
        std::vector<cd> line(x.begin() + r * cols, x.begin() + (r + 1) * cols), got(cols);
        for (int c = 0; c < cols; ++c) got[c] = cd(re[r * cols + c], im[r * cols + c]);
        ExpectClose(got, NaiveDft(line, 1), "rows", cols);
    }
    // Down each column: n = 4 over a span of 24.
    load(re, im);
    // Sign -1 with n = rows and span = total is expected to transform every column independently,
    // in the forward direction.
    ASSERT_EQ(complexFft(re.data(), im.data(), total, rows, total, -1), 1);
    for (int c = 0; c < cols; ++c) {
        std::vector<cd> line(rows), got(rows);
        for (int r = 0; r < rows; ++r) {
            line[r] = x[r * cols + c];
            got[r] = cd(re[r * cols + c], im[r * cols + c]);
        }
        ExpectClose(got, NaiveDft(line, -1), "columns", rows);
    }
}

// An impulse at index 1 must produce the unit-magnitude spectrum X[i] = e^(-2πi·i/n). About 64
// bins are sampled per size, and every bin when n ≤ 64. The absolute tolerance of 1e-5 fits
// because every magnitude is 1. The largest buffer holds 2^21 floats.
TEST(ComplexFft, PowersOfTwoUpTo2To20NeverFail) {
    for (int k = 1; k <= 20; ++k) {
        const int n = 1 << k;
        std::vector<float> il(2 * static_cast<size_t>(n), 0.0f);
        il[2] = 1.0f;  // impulse at 1: spectrum e^(-2 pi i k / n)
        ASSERT_EQ(complexFftInterleaved(il.data(), n, -1), 1) << n;
        for (int i = 0; i < n; i += std::max(1, n / 64)) {
            const double a = -kTwoPi * i / n;
            ASSERT_NEAR(il[2 * i], std::cos(a), 1e-5) << n << " " << i;
            ASSERT_NEAR(il[2 * i + 1], std::sin(a), 1e-5) << n << " " << i;
        }
    }
}

struct FailureCase {
    const char* name;
    int n;
    int sign;
    int result;
    // The untouched flag is only checked when result is 0; a successful call must always change
    // the data.
    bool untouched;  // for a failure: data left as it was
};

// Several failures are expected to happen after writing. Sizes 58 and 2310 return 0 with data
// already changed, while 29, 961 and the invalid arguments must return 0 before touching anything.
// 2^22 must succeed while 2^23 and 3·2^21 fail, and 210 succeeds while 2310 fails.
TEST(ComplexFft, FailureTable) {
    const FailureCase cases[] = {
        {"n = 1", 1, -1, 0, true},
        {"n = 0", 0, -1, 0, true},
        {"negative n", -8, 1, 0, true},
        {"zero sign", 16, 0, 0, true},
        {"only pass has factor 29", 29, -1, 0, true},
        {"factor 2 pass runs before factor 29", 58, -1, 0, false},
        {"factor 31 squared", 961, 1, 0, true},
        {"2^23: thirteen factors", 1 << 23, -1, 0, true},
        {"2^21 x 3: twelve factors", 3 << 21, 1, 0, true},
        {"square-free product 2310", 2310, -1, 0, false},
        {"square-free product 210", 210, -1, 1, false},
        {"largest odd factor 23", 23, 1, 1, false},
        {"23 squared", 529, -1, 1, false},
        {"2^22", 1 << 22, -1, 1, false},
    };
    for (const auto& c : cases) {
        // Sizes of zero or below still get a 4-float buffer, so a valid pointer is passed and the
        // untouched comparison means something.
        const size_t len = c.n > 0 ? static_cast<size_t>(c.n) : 4;
        std::vector<float> re(len), im(len);
        for (size_t i = 0; i < len; ++i) {
            // These patterns are not constant and are exactly representable, so every size that is
            // expected to succeed gives data that visibly changes.
            re[i] = static_cast<float>(i % 7) - 3.0f;
            im[i] = static_cast<float>(i % 5) * 0.5f;
        }
        const auto re0 = re;
        const auto im0 = im;
        // Passing total = n = span = n with sign ±1 requests one contiguous transform of the whole
        // array.
        EXPECT_EQ(complexFft(re.data(), im.data(), c.n, c.n, c.n, c.sign), c.result) << c.name;
        const bool same = re == re0 && im == im0;
        if (c.result == 0) {
            EXPECT_EQ(same, c.untouched) << c.name;
        } else {
            EXPECT_FALSE(same) << c.name;
        }
    }
}

TEST(ComplexFft, FailedPermutationLeavesDigitReversedSpectrum) {
    // 2310 = 2 x 3 x 5 x 7 x 11 runs all five passes and then cannot reorder: element at position
    // d1 (n/2) + d2 (n/6) + ... holds frequency d1 + 2 d2 + 6 d3 + ...
    const int n = 2310;
    const int f[] = {2, 3, 5, 7, 11};
    const auto x = RandomSignal(n, 11u);
    std::vector<float> re(n), im(n);
    for (int i = 0; i < n; ++i) {
        re[i] = static_cast<float>(x[i].real());
        im[i] = static_cast<float>(x[i].imag());
    }
    ASSERT_EQ(complexFftSplit(re.data(), im.data(), n, -1), 0);
    const auto want = NaiveDft(x, -1);
    std::vector<cd> got(n), wantAtPos(n);
    for (int k = 0; k < n; ++k) {
        // Maps frequency k to the slot it occupies, with factor 2 as the least significant digit.
        // Position weights run 1155, 385, 77, 11, 1. For k = 7: the digit 1 for factor 2 leaves 3,
        // the digit 0 for factor 3 leaves 1, and the digit 1 for factor 5 gives a position of 1155
        // + 77 = 1232.
        int rest = k, pos = 0, posWeight = n;
        for (int p : f) {
            posWeight /= p;
            pos += (rest % p) * posWeight;
            rest /= p;
        }
        wantAtPos[pos] = want[k];
    }
    for (int i = 0; i < n; ++i) got[i] = cd(re[i], im[i]);
    ExpectClose(got, wantAtPos, "unpermuted", n);
}

// ---- Real FFT ----

std::vector<float> PackedReference(const std::vector<float>& x) {
    // Builds the N-float packed layout from a forward reference. The DC and Nyquist bins are
    // purely real for real input, so they share the first pair; bins 1 to N/2-1 follow as re/im
    // pairs. For N = 8 the layout is [X0, X4, ReX1, ImX1, ReX2, ImX2, ReX3, ImX3].
    const int N = static_cast<int>(x.size());
    std::vector<cd> c(x.begin(), x.end());
    const auto X = NaiveDft(c, -1);
    std::vector<float> packed(N);
    packed[0] = static_cast<float>(X[0].real());
    packed[1] = static_cast<float>(X[N / 2].real());
    for (int k = 1; k < N / 2; ++k) {
        packed[2 * k] = static_cast<float>(X[k].real());
        packed[2 * k + 1] = static_cast<float>(X[k].imag());
    }
    return packed;
}

struct TableDeleter {
    // Frees through realFftFreeTable, so each table is released when Table leaves scope, including
    // when an ASSERT returns early.
    void operator()(float* t) const { realFftFreeTable(t); }
};
using Table = std::unique_ptr<float, TableDeleter>;

TEST(RealFft, SineTable) {
    Table t(realFftSineTable(16));
    ASSERT_TRUE(t);
    // The first nine entries must equal the float rounding of sin(2πi/16) exactly, covering angles
    // from 0 to π.
    for (int i = 0; i <= 8; ++i) EXPECT_EQ(t.get()[i], static_cast<float>(std::sin(kTwoPi * i / 16))) << i;
}

TEST(RealFft, PackedFormatMatchesNaiveDftAndRoundTrips) {
    // The sizes are all multiples of 4, including ones that are not powers of two (12, 20, 60,
    // 1000), and each is seeded with its own value. The forward result is compared with the packed
    // reference, and then the in-place inverse must restore x within 2e-6.
    for (int N : {4, 8, 12, 16, 20, 24, 32, 40, 60, 64, 96, 128, 256, 512, 1000, 1024, 2048}) {
        std::mt19937 rng(static_cast<unsigned>(N));
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        std::vector<float> x(N);
        for (auto& v : x) v = dist(rng);
        Table t(realFftSineTable(N));
        auto data = x;
        ASSERT_EQ(realFft(data.data(), t.get(), N, -1), 1) << N;
        const auto want = PackedReference(x);
        double errSq = 0.0, refSq = 0.0;
        for (int i = 0; i < N; ++i) {
            // One factor is widened so that the square and the sum are formed in double.
            errSq += (data[i] - want[i]) * static_cast<double>(data[i] - want[i]);
            refSq += want[i] * static_cast<double>(want[i]);
        }
        EXPECT_LT(std::sqrt(errSq / refSq), 2e-6) << N;

        ASSERT_EQ(realFft(data.data(), t.get(), N, 1), 1) << N;
        for (int i = 0; i < N; ++i) ASSERT_NEAR(data[i], x[i], 2e-6) << N << " " << i;
    }
}

// Each signal puts its energy in a single packed element. Constant 1 gives DC = 512 at element 0.
// The alternating signal gives Nyquist = 512 at element 1. A cosine at bin 5 gives ReX5 = N/2 at
// element 2·5 = 10. A sine at bin 5 gives ImX5 = -N/2 at element 11, negative because the forward
// kernel is e^(-iθ).
TEST(RealFft, KnownSpectraOf512Points) {
    const int N = 512;
    Table t(realFftSineTable(N));
    struct Case {
        const char* name;
        // A plain function pointer is used so the captureless lambdas in the table convert to it.
        double (*signal)(int j);
        int element;
        float value;
    };
    const Case cases[] = {
        {"constant", [](int) { return 1.0; }, 0, 512.0f},
        {"alternating", [](int j) { return (j & 1) ? -1.0 : 1.0; }, 1, 512.0f},
        {"cosine bin 5", [](int j) { return std::cos(kTwoPi * 5 * j / 512); }, 10, 256.0f},
        {"sine bin 5", [](int j) { return std::sin(kTwoPi * 5 * j / 512); }, 11, -256.0f},
    };
    for (const auto& c : cases) {
        std::vector<float> data(N);
        for (int j = 0; j < N; ++j) data[j] = static_cast<float>(c.signal(j));
        ASSERT_EQ(realFft(data.data(), t.get(), N, -1), 1);
        for (int i = 0; i < N; ++i) {
            const float want = i == c.element ? c.value : 0.0f;
            ASSERT_NEAR(data[i], want, 2e-4) << c.name << " element " << i;
        }
    }
}

TEST(RealFft, InverseAloneScalesByOneOverN) {
    const int N = 64;
    Table t(realFftSineTable(N));
    // Packed spectrum with DC = N and nothing else: the inverse gives 1 everywhere.
    std::vector<float> data(N, 0.0f);
    // A DC value of N must invert to 1 everywhere, which shows that the inverse alone divides by
    // N.
    data[0] = static_cast<float>(N);
    ASSERT_EQ(realFft(data.data(), t.get(), N, 1), 1);
    for (int i = 0; i < N; ++i) EXPECT_NEAR(data[i], 1.0f, 1e-6) << i;
    // Bin 3 with real part N/2: a cosine of amplitude 1.
    std::fill(data.begin(), data.end(), 0.0f);
    // Element 6 is Re of bin 3. The inverse counts bin 3 and its mirror, so 2·(N/2)/N = 1 gives a
    // unit cosine.
    data[6] = N / 2.0f;
    ASSERT_EQ(realFft(data.data(), t.get(), N, 1), 1);
    for (int i = 0; i < N; ++i) EXPECT_NEAR(data[i], std::cos(kTwoPi * 3 * i / N), 1e-6) << i;
}

// The table marks one failure, N = 116 with inner size 58, as coming after data is already
// written, while every argument rejection must leave data unchanged.
TEST(RealFft, FailureTable) {
    struct Case {
        const char* name;
        int N;
        int dir;
        int result;
        bool untouched;
    };
    const Case cases[] = {
        {"odd N", 15, -1, 0, true},         {"N = 6 (not a multiple of 4)", 6, -1, 0, true},
        {"N = 10 inverse", 10, 1, 0, true}, {"N = 2", 2, -1, 0, true},
        {"N = 0", 0, -1, 0, true},          {"negative N", -8, 1, 0, true},
        {"direction 0", 16, 0, 0, true},    {"direction 2", 16, 2, 0, true},
        {"direction -2", 16, -2, 0, true},  {"inner size 58 fails after a pass", 116, -1, 0, false},
        {"N = 4", 4, -1, 1, false},
    };
    for (const auto& c : cases) {
        // Two spare floats past max(N, 4) detect writes past N. The table is built for at least 4,
        // so negative and zero N still pass a valid table.
        const int len = std::max(c.N, 4) + 2;
        Table t(realFftSineTable(std::max(c.N, 4)));
        std::vector<float> data(len);
        for (int i = 0; i < len; ++i) data[i] = 0.25f * static_cast<float>((i * 7) % 11) - 1.0f;
        const auto before = data;
        EXPECT_EQ(realFft(data.data(), t.get(), c.N, c.dir), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(data == before, c.untouched) << c.name;
        }
        // Nothing beyond N floats is ever written.
        const int n = std::max(c.N, 0);
        for (int i = n; i < len; ++i) EXPECT_EQ(data[i], before[i]) << c.name;
    }
}

// ---- Handles ----

TEST(RealFftHandle, CreateAcceptsPowersOfTwoFrom4To2To23) {
    // The expected halvings equal log2(N) - 1: 4 gives 1, 512 gives 8 and 2^23 gives 22. Only
    // powers of two from 4 to 2^23 with direction ±1 are accepted, so 12 is refused here even
    // though realFft accepts it.
    struct Case {
        int N;
        int dir;
        bool ok;
        int halvings;
    };
    const Case cases[] = {
        {2, -1, false, 0},  {6, -1, false, 0}, {10, 1, false, 0},       {12, -1, false, 0}, {0, -1, false, 0},
        {-4, -1, false, 0}, {3, 1, false, 0},  {1 << 24, -1, false, 0}, {512, 0, false, 0}, {512, 2, false, 0},
        {4, -1, true, 1},   {8, 1, true, 2},   {512, -1, true, 8},      {512, 1, true, 8},  {1 << 23, -1, true, 22},
    };
    for (const auto& c : cases) {
        // The handle is preset to a non-null value, its own address, so the test can see that a
        // failed create writes nullptr. Create returns 0 on success and 1 on failure, the reverse
        // of realFft.
        RealFftHandle* h = reinterpret_cast<RealFftHandle*>(&h);  // any non-null junk
        const int r = realFftCreate(&h, c.N, c.dir);
        if (!c.ok) {
            EXPECT_EQ(r, 1) << c.N;
            EXPECT_EQ(h, nullptr) << c.N;
            continue;
        }
        ASSERT_EQ(r, 0) << c.N;
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->size, c.N);
        EXPECT_EQ(h->direction, c.dir);
        EXPECT_EQ(h->halvings, c.halvings);
        ASSERT_NE(h->sineTable, nullptr);
        // Entry N/4 is sin(π/2), which must be exactly 1.
        EXPECT_EQ(h->sineTable[c.N / 4], 1.0f);
        // A successful destroy must also clear the caller's pointer.
        EXPECT_EQ(realFftDestroy(&h), 0);
        EXPECT_EQ(h, nullptr);
    }
}

TEST(RealFftHandle, ApplyRoundTripsThroughTwoHandles) {
    const int N = 512;
    RealFftHandle* fwd = nullptr;
    RealFftHandle* inv = nullptr;
    ASSERT_EQ(realFftCreate(&fwd, N, -1), 0);
    ASSERT_EQ(realFftCreate(&inv, N, 1), 0);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(N), spec(N, 0.0f);
    for (auto& v : x) v = dist(rng);
    // Out of place: the input stays as it was.
    const auto x0 = x;
    // Out of place, the input must stay bit-identical, and the output must equal a direct realFft
    // call using the handle's own table.
    ASSERT_EQ(realFftApply(fwd, x.data(), spec.data()), 0);
    EXPECT_EQ(x, x0);
    auto direct = x;
    ASSERT_EQ(realFft(direct.data(), fwd->sineTable, N, -1), 1);
    EXPECT_EQ(spec, direct);
    // In place.
    ASSERT_EQ(realFftApply(inv, spec.data(), spec.data()), 0);
    for (int i = 0; i < N; ++i) ASSERT_NEAR(spec[i], x[i], 2e-6) << i;
    EXPECT_EQ(realFftDestroy(&fwd), 0);
    EXPECT_EQ(realFftDestroy(&inv), 0);
}

TEST(RealFftHandle, NullHandles) {
    float buf[4] = {};
    // Applying a null handle reports 1, while destroying through a null pointer, or a pointer to
    // null, reports 0.
    EXPECT_EQ(realFftApply(nullptr, buf, buf), 1);
    RealFftHandle* h = nullptr;
    EXPECT_EQ(realFftDestroy(&h), 0);
    EXPECT_EQ(realFftDestroy(nullptr), 0);
    realFftFreeTable(nullptr);
}

TEST(ComplexFftHandle, CreateApplyDestroy) {
    ComplexFftHandle* sentinel = reinterpret_cast<ComplexFftHandle*>(&sentinel);
    ComplexFftHandle* h = sentinel;
    // A zero direction returns 1 and must leave h as it was. The real-handle create instead writes
    // nullptr on failure.
    EXPECT_EQ(complexFftCreate(&h, 16, 0), 1);
    EXPECT_EQ(h, sentinel);  // untouched on a bad direction

    struct Case {
        int n;
        int factorCount;
    };
    // Smallest k >= 1 with n >> k in {0, 2, 3, 5}.
    for (const Case c : {Case{1, 1}, Case{4, 1}, Case{16, 3}, Case{12, 2}, Case{29, 3}, Case{256, 7}}) {
        ASSERT_EQ(complexFftCreate(&h, c.n, -1), 0);
        EXPECT_EQ(h->size, c.n);
        EXPECT_EQ(h->direction, -1);
        EXPECT_EQ(h->factorCount, c.factorCount) << c.n;
        EXPECT_EQ(complexFftDestroy(&h), 0);
        EXPECT_EQ(h, nullptr);
    }

    const int n = 60;
    const auto x = RandomSignal(n, 9u);
    std::vector<float> sre(n), sim(n), dre(n), dim(n);
    for (int i = 0; i < n; ++i) {
        sre[i] = static_cast<float>(x[i].real());
        sim[i] = static_cast<float>(x[i].imag());
    }
    ASSERT_EQ(complexFftCreate(&h, n, 1), 0);
    // Source arrays feed destination arrays, and the result is compared with the unscaled inverse
    // reference.
    ASSERT_EQ(complexFftApply(h, sre.data(), sim.data(), dre.data(), dim.data()), 0);
    std::vector<cd> got(n);
    for (int i = 0; i < n; ++i) got[i] = cd(dre[i], dim[i]);
    ExpectClose(got, NaiveDft(x, 1), "handle", n);
    complexFftDestroy(&h);

    EXPECT_EQ(complexFftApply(nullptr, sre.data(), sim.data(), dre.data(), dim.data()), 1);
    ASSERT_EQ(complexFftCreate(&h, 29, -1), 0);
    std::vector<float> r29(29, 1.0f), i29(29, 0.0f), o29r(29), o29i(29);
    // Size 29 is refused at transform time, but the destination must already hold a copy of the
    // source.
    EXPECT_EQ(complexFftApply(h, r29.data(), i29.data(), o29r.data(), o29i.data()), 1);
    EXPECT_EQ(o29r, r29);  // copied, then the transform refused to start
    complexFftDestroy(&h);
    EXPECT_EQ(complexFftDestroy(nullptr), 0);
}

TEST(ComplexFft, CopyFormLeavesSourcesAlone) {
    const int n = 36;
    const auto x = RandomSignal(n, 13u);
    std::vector<float> sre(n), sim(n), dre(n), dim(n);
    for (int i = 0; i < n; ++i) {
        sre[i] = static_cast<float>(x[i].real());
        sim[i] = static_cast<float>(x[i].imag());
    }
    const auto sre0 = sre, sim0 = sim;
    // The copy form returns 1 on success. Its sources must stay unchanged, and its output must be
    // bit-identical to the in-place split transform of the same data.
    ASSERT_EQ(complexFftCopy(sre.data(), sim.data(), dre.data(), dim.data(), n, -1), 1);
    EXPECT_EQ(sre, sre0);
    EXPECT_EQ(sim, sim0);
    auto re = sre, im = sim;
    ASSERT_EQ(complexFftSplit(re.data(), im.data(), n, -1), 1);
    EXPECT_EQ(re, dre);
    EXPECT_EQ(im, dim);
}

TEST(ComplexFft, ZeroDirectionIsRefusedInEveryForm) {
    std::vector<float> a(32, 1.0f), b(32, 2.0f);
    const auto a0 = a, b0 = b;
    // A length of 16 complex numbers uses all 32 floats of a. Both forms must return 0 and leave
    // every element unchanged.
    EXPECT_EQ(complexFftInterleaved(a.data(), 16, 0), 0);
    EXPECT_EQ(complexFftSplit(a.data(), b.data(), 16, 0), 0);
    EXPECT_EQ(a, a0);
    EXPECT_EQ(b, b0);
}

}  // namespace
