#include "kernels/random.h"

#include <algorithm>

#include "kernels/vector_kernels.h"

LaggedFibonacciRandom gLaggedFibonacciRandom;

namespace {

constexpr int kLong = kLaggedFibonacciLongLag;    // 607
constexpr int kShort = kLaggedFibonacciShortLag;  // 273
constexpr int kGap = kLong - kShort;              // 334

// Both operands lie in [0, 1), so the sum lies in [0, 2) and its fraction is exact.
inline double frac(double y) { return y >= 1.0 ? y - 1.0 : y; }

// Next block of the stream computed from the previous one (prev[0..606], oldest first) into
// next[0..606].  next may be prev itself: each value then replaces its own lag-607 predecessor, and the
// lag-273 values it reads are either old ones not yet replaced or new ones already computed.
void nextBlock(const double* prev, double* next) {
    for (int m = 0; m < kShort; ++m) {
        next[m] = frac(prev[m] + prev[m + kGap]);
    }
    for (int m = kShort; m < kLong; ++m) {
        next[m] = frac(prev[m] + next[m - kShort]);
    }
}

double* blockOf(LaggedFibonacciRandom& g) { return g.buffer.data() + 1; }

void refillInPlace(LaggedFibonacciRandom& g) { nextBlock(blockOf(g), blockOf(g)); }

void copyBuffered(LaggedFibonacciRandom& g, int count, double* out) {
    std::copy_n(g.buffer.data() + g.position + 1, count, out);
    g.position += count;
}

}  // namespace

void rngSeed(int seed) {
    LaggedFibonacciRandom& g = gLaggedFibonacciRandom;
    if (seed != 0) {
        g.seed1 = seed;
    }
    // Initialisation of the Marsaglia-Zaman universal generator: four small congruential sequences
    // give one bit each per step, 24 steps per value.  Division truncates toward zero, so a negative
    // seed gives negative i and j and the same steps still run.
    int i = (g.seed1 / 177) % 177 + 2;
    int j = g.seed1 % 177 + 2;
    int k = (g.seed2 / 169) % 178 + 1;
    int l = g.seed2 % 169;
    for (int r = 1; r <= kLong; ++r) {
        double s = 0.0;
        double t = 0.5;
        for (int step = 0; step < 24; ++step) {
            const int m = (((i * j) % 179) * k) % 179;
            i = j;
            j = k;
            k = m;
            l = (53 * l + 1) % 169;
            if ((l * m) % 64 >= 32) {
                s += t;
            }
            t *= 0.5;
        }
        g.buffer[r] = s;
    }
}

void rngFill(int n, double* out) {
    LaggedFibonacciRandom& g = gLaggedFibonacciRandom;
    int remaining = n;
    while (remaining > 0) {
        const int left = kLong - g.position;
        if (remaining < left) {
            copyBuffered(g, remaining, out);
            return;
        }
        const int blocks = (remaining - 1) / kLong;
        copyBuffered(g, left, out);
        out += left;
        remaining -= left;
        g.position = 0;
        if (blocks >= 2) {
            // Large request: whole blocks go straight into the caller's array, the first from the
            // buffered block, the rest from the values already written, and the block after the last
            // one written becomes the buffer (position stays 0, so it is delivered next).
            nextBlock(blockOf(g), out);
            for (int idx = kLong; idx < (blocks - 1) * kLong; ++idx) {
                out[idx] = frac(out[idx - kLong] + out[idx - kShort]);
            }
            const int written = (blocks - 1) * kLong;
            nextBlock(out + written - kLong, blockOf(g));
            out += written;
            remaining -= written;
        } else {
            refillInPlace(g);
        }
    }
}

void rngSave(double* state) {
    const LaggedFibonacciRandom& g = gLaggedFibonacciRandom;
    state[0] = static_cast<double>(g.position);
    std::copy_n(g.buffer.data() + 1, kLong, state + 1);
}

void rngRestore(const double* state) {
    LaggedFibonacciRandom& g = gLaggedFibonacciRandom;
    // A record from rngSave holds 0..607; anything else is clamped rather than converted blindly.
    const double p = state[0];
    g.position = p >= 0.0 && p <= kLong ? static_cast<int>(p) : 0;
    std::copy_n(state + 1, kLong, g.buffer.data() + 1);
}

void rngResetForTests() { gLaggedFibonacciRandom = LaggedFibonacciRandom{}; }

namespace portable {

void vecRandom(float* dst, int n) {
    // Drawn through a small local buffer; the stream values are multiples of 2^-24 below 1, so the
    // conversion to float is exact.
    constexpr int kChunk = 10;
    double local[kChunk];
    while (n > 0) {
        const int count = std::min(n, kChunk);
        rngFill(count, local);
        for (int i = 0; i < count; ++i) {
            dst[i] = static_cast<float>(local[i]);
        }
        dst += count;
        n -= count;
    }
}

void vecRandomDouble(double* dst, int n) { rngFill(n, dst); }

// The remainder keeps the seed's sign, so 0 and multiples of 31328 re-seed with the stored seed.
void vecRandomSeed(int seed) { rngSeed(seed % 31328); }

void vecRandomSave(double* state) { rngSave(state); }

void vecRandomRestore(const double* state) { rngRestore(state); }

}  // namespace portable

static_assert(kRandomStateSize == kLaggedFibonacciLongLag + 1, "saved state is position plus one block");
