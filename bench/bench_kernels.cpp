// Prints, for the 512-point real FFT round trip used by the upmixer, its time against a textbook
// radix-2 complex FFT of the same 512 samples (forward and inverse, precomputed twiddles), with the
// split-spectrum transforms, the handles' two-double code and the unplanned realFft measured alongside, and for
// every SIMD kernel its time against the portable version on 16-byte aligned buffers of the
// upmixer's sizes. Ratios above 1 mean ours is faster. Not a test: nothing is asserted.
#include "kernels/fft.h"
#include "kernels/fft_internal.h"
#include "kernels/portable_kernels.h"
#include "kernels/sse_kernels.h"

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Every timed call adds into this volatile so its work has an observable effect and is not
// removed; main reads it on return.
volatile double gSink = 0.0;

// Best of five runs of enough iterations to take about 20 ms; nanoseconds per call.
double TimeCall(const std::function<void()>& fn) {
    using clock = std::chrono::steady_clock;
    // Calibration: the batch doubles until one pass takes over 2e7 ns; a 10 us call stops at 2048
    // iterations (20.48 ms), because 1024 take only 10.24 ms.
    long iterations = 1;
    for (;;) {
        const auto t0 = clock::now();
        for (long i = 0; i < iterations; ++i) fn();
        const double ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count();
        if (ns > 2e7) break;
        iterations *= 2;
    }
    // Five passes of the calibrated count, and the least time per call among them is the result.
    double best = 1e300;
    for (int run = 0; run < 5; ++run) {
        const auto t0 = clock::now();
        for (long i = 0; i < iterations; ++i) fn();
        const double ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count();
        best = std::min(best, ns / static_cast<double>(iterations));
    }
    return best;
}

// Textbook iterative radix-2 complex FFT in float with a precomputed twiddle table.
class Radix2Reference {
public:
    // n must be a power of two; tw_[k] = exp(-2 pi i k / n) for k below n / 2.
    explicit Radix2Reference(int n) : n_(n), tw_(static_cast<size_t>(n / 2)) {
        for (int k = 0; k < n / 2; ++k) tw_[k] = std::polar(1.0f, static_cast<float>(-2.0 * M_PI * k / n));
    }
    void run(std::complex<float>* x, bool inverse) const {
        // Bit-reversal permutation: j follows i's bit-reversed index by a reversed increment that
        // clears set high bits and then sets the next one; for n = 8 this swaps 1 with 4 and 3
        // with 6, and i < j keeps each pair from being swapped twice.
        for (int i = 1, j = 0; i < n_; ++i) {
            int bit = n_ >> 1;
            for (; j & bit; bit >>= 1) j ^= bit;
            j ^= bit;
            if (i < j) std::swap(x[i], x[j]);
        }
        // Butterfly stages of growing length; step = n / len picks every step-th twiddle, so a
        // stage of length len uses exp(-2 pi i k / len).
        for (int len = 2; len <= n_; len <<= 1) {
            const int step = n_ / len;
            for (int i = 0; i < n_; i += len) {
                for (int k = 0; k < len / 2; ++k) {
                    // The inverse uses the conjugate twiddles, which turns the forward transform
                    // into the unscaled inverse.
                    const std::complex<float> w = inverse ? std::conj(tw_[k * step]) : tw_[k * step];
                    const std::complex<float> u = x[i + k];
                    const std::complex<float> v = x[i + k + len / 2] * w;
                    x[i + k] = u + v;
                    x[i + k + len / 2] = u - v;
                }
            }
        }
        // Scaling by 1 / n (1/512 here) makes forward then inverse return the input.
        if (inverse) {
            const float s = 1.0f / static_cast<float>(n_);
            for (int i = 0; i < n_; ++i) x[i] *= s;
        }
    }

private:
    int n_;
    std::vector<std::complex<float>> tw_;
};

struct alignas(16) Buf {
    // 1024 floats for the larger size timed below, plus 8 more.
    float v[1024 + 8];
};

void Report(const char* name, double oursNs, double refNs) {
    // The ratio is reference time over ours, so above 1 ours is faster.
    std::printf("%-34s %10.1f ns  reference %10.1f ns  ratio %5.2f\n", name, oursNs, refNs, refNs / oursNs);
}

}  // namespace

int main() {
    // ---- 512-point real FFT round trip ----
    {
        const int N = 512;
        RealFftHandle* fwd = nullptr;
        RealFftHandle* inv = nullptr;
        // The forward handle is made with -1 and the inverse with 1; failing to make either ends
        // the benchmark with 1.
        if (realFftCreate(&fwd, N, -1) != 0 || realFftCreate(&inv, N, 1) != 0) return 1;
        std::vector<float> x(N), y(N);
        for (int i = 0; i < N; ++i) x[i] = static_cast<float>(std::sin(0.1 * i) + 0.3 * std::cos(0.37 * i));
        const double ours = TimeCall([&] {
            realFftApply(fwd, x.data(), y.data());
            // The inverse runs in place, with y as both input and output.
            realFftApply(inv, y.data(), y.data());
            gSink = gSink + y[7];
        });
        Radix2Reference ref(N);
        std::vector<std::complex<float>> c(N);
        const double reference = TimeCall([&] {
            // run transforms in place, so the real input is copied into c on each call and that
            // copy is timed too.
            for (int i = 0; i < N; ++i) c[i] = x[i];
            ref.run(c.data(), false);
            ref.run(c.data(), true);
            gSink = gSink + c[7].real();
        });
        // The round trip with split spectra (reals and imaginaries apart), as the upmixer runs it.
        std::vector<float> re(N / 2 + 1), im(N / 2 + 1), work(N);
        const double split = TimeCall([&] {
            // re and im hold the N / 2 + 1 bins; work is scratch of N floats shared by both calls.
            realFftForwardSplit(fwd, x.data(), re.data(), im.data(), work.data());
            realFftInverseSplit(inv, re.data(), im.data(), y.data(), work.data());
            gSink = gSink + y[7];
        });
        // The same round trip on the handles' two-double code and through realFft itself, which
        // runs the transform without a plan (the handles' code before planning).
        realFftUseWideCode(fwd, false);
        realFftUseWideCode(inv, false);
        const double twoDouble = TimeCall([&] {
            realFftApply(fwd, x.data(), y.data());
            realFftApply(inv, y.data(), y.data());
            gSink = gSink + y[7];
        });
        const double unplanned = TimeCall([&] {
            // realFft works in place on y, so x is copied in first, the same copy cost as in the
            // reference.
            for (int i = 0; i < N; ++i) y[i] = x[i];
            realFft(y.data(), fwd->sineTable, N, -1);
            realFft(y.data(), inv->sineTable, N, 1);
            gSink = gSink + y[7];
        });
        std::printf("512-point real FFT, forward + inverse, against a radix-2 complex FFT of the same samples\n");
        Report("realFftApply round trip", ours, reference);
        Report("  split spectra", split, reference);
        Report("  two-double code only", twoDouble, reference);
        Report("  realFft without a plan", unplanned, reference);
        // Unplanned time over planned time: how many times faster the planned handles are.
        std::printf("  planned handles against realFft without a plan: %.2f x faster\n", unplanned / ours);
        realFftDestroy(&fwd);
        realFftDestroy(&inv);
    }

    // ---- SIMD kernels against their portable versions ----
    static Buf a, b, out;
    // 16-byte aligned like Buf, for the integer outputs of the fill and conversion kernels.
    static std::int32_t ints[1024 + 8] __attribute__((aligned(16)));
    for (int i = 0; i < 1024 + 8; ++i) {
        // a swings to +/-40000, beyond the 16-bit range, so the saturating kernels clip; b stays
        // within +/-1.
        a.v[i] = static_cast<float>(std::sin(0.01 * i) * 40000.0);
        b.v[i] = static_cast<float>(std::cos(0.013 * i));
    }
    std::printf("\nSIMD kernels on aligned buffers (ratio = portable time / SIMD time)\n");
    // Both sizes fit the 1032-element buffers.
    for (int n : {256, 1024}) {
        std::printf("n = %d\n", n);
        // Times the SIMD call, then the portable one; Report then prints portable time over SIMD
        // time.
        auto pair = [&](const char* name, const std::function<void()>& simd, const std::function<void()>& port) {
            const double s = TimeCall(simd);
            const double p = TimeCall(port);
            Report(name, s, p);
        };
        pair(
            "vecAdd", [&] { sse::vecAdd(a.v, b.v, out.v, n); }, [&] { portable::vecAdd(a.v, b.v, out.v, n); });
        pair(
            "vecSub", [&] { sse::vecSub(a.v, b.v, out.v, n); }, [&] { portable::vecSub(a.v, b.v, out.v, n); });
        pair(
            "vecMul", [&] { sse::vecMul(a.v, b.v, out.v, n); }, [&] { portable::vecMul(a.v, b.v, out.v, n); });
        pair(
            "vecCopy", [&] { sse::vecCopy(a.v, out.v, n); }, [&] { portable::vecCopy(a.v, out.v, n); });
        pair(
            "vecScale", [&] { sse::vecScale(0.5f, a.v, out.v, n); }, [&] { portable::vecScale(0.5f, a.v, out.v, n); });
        pair(
            "vecFill", [&] { sse::vecFill(0x3F800000u, out.v, n); }, [&] { portable::vecFill(0x3F800000u, out.v, n); });
        pair(
            "vecFillInt (SSE2)", [&] { sse2::vecFillInt(7, ints, n); }, [&] { portable::vecFillInt(7, ints, n); });
        // Reductions return a value, which goes into gSink so the call is not removed.
        pair(
            "vecDot", [&] { gSink = gSink + sse::vecDot(a.v, b.v, n); },
            [&] { gSink = gSink + portable::vecDot(a.v, b.v, n); });
        pair(
            "vecSquaredDistance", [&] { gSink = gSink + sse::vecSquaredDistance(a.v, b.v, n); },
            [&] { gSink = gSink + portable::vecSquaredDistance(a.v, b.v, n); });
        pair(
            "vecMin", [&] { sse::vecMin(a.v, b.v, out.v, n); }, [&] { portable::vecMin(a.v, b.v, out.v, n); });
        pair(
            "vecMax", [&] { sse::vecMax(a.v, b.v, out.v, n); }, [&] { portable::vecMax(a.v, b.v, out.v, n); });
        pair(
            "vecAbs", [&] { sse::vecAbs(a.v, out.v, n); }, [&] { portable::vecAbs(a.v, out.v, n); });
        pair(
            "vecClip", [&] { sse::vecClip(-1.0f, 1.0f, a.v, out.v, n); },
            [&] { portable::vecClip(-1.0f, 1.0f, a.v, out.v, n); });
        pair(
            "vecRoundSaturate16 (SSE)", [&] { sse::vecRoundSaturate16(a.v, out.v, n); },
            [&] { portable::vecRoundSaturate16(a.v, out.v, n); });
        pair(
            "vecRoundSaturate16 (SSE2)", [&] { sse2::vecRoundSaturate16(a.v, out.v, n); },
            [&] { portable::vecRoundSaturate16(a.v, out.v, n); });
        pair(
            "vecToIntScaled (x87 slot)", [&] { x87::vecToIntScaled(0.5f, 2.0f, b.v, ints, n); },
            [&] { portable::vecToIntScaled(0.5f, 2.0f, b.v, ints, n); });
    }
    // Reading gSink here keeps every sum above in use; the exit code is 1 only if it equals
    // 12345.0 exactly.
    return gSink == 12345.0 ? 1 : 0;
}
