// The process-wide uniform random generator behind the five random-number kernel slots: an additive
// lagged-Fibonacci generator with lags 607 and 273 on values in [0, 1),
//   x(j) = frac(x(j - 607) + x(j - 273)),
// whose 607 starting values come from the two-seed initialisation of the Marsaglia-Zaman universal
// generator.  Every seeded value is a multiple of 2^-24, so all arithmetic is exact in double
// precision and the stream is identical on every processor.  Not thread-safe (one global state).
#pragma once

#include <array>

constexpr int kLaggedFibonacciLongLag = 607;
constexpr int kLaggedFibonacciShortLag = 273;

struct LaggedFibonacciRandom {
    // buffer[1..607] is the current block of the stream, oldest first; buffer[0] is unused.
    std::array<double, kLaggedFibonacciLongLag + 1> buffer{};
    // How many values of the current block have been delivered; the next is buffer[position + 1].
    int position = 0;
    int seed1 = 1802;
    int seed2 = 9373;
};

// The generator's state (zero buffer, position 0, seeds 1802 and 9373 at load time).
extern LaggedFibonacciRandom gLaggedFibonacciRandom;

// Writes the next n values of the stream into out (n <= 0 writes nothing).
void rngFill(int n, double* out);
// A non-zero seed replaces seed1; then the buffer is refilled from seed1 and seed2.  position is kept.
void rngSeed(int seed);
// Saved state: element 0 is position, elements 1..607 the buffer (kRandomStateSize doubles).
void rngSave(double* state);
void rngRestore(const double* state);

// Test hook: puts the generator back to its load-time state.
void rngResetForTests();

// Versions of the five random-number slots (they have no processor-specific versions).
namespace portable {
void vecRandom(float* dst, int n);
void vecRandomDouble(double* dst, int n);
void vecRandomSeed(int seed);
void vecRandomSave(double* state);
void vecRandomRestore(const double* state);
}  // namespace portable
