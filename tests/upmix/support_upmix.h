// Helpers shared by the upmixer tests: a driver that feeds a whole stereo signal the way the conversion
// engine does, signal generators and per-channel measurements.
#pragma once

#include <cstdint>
#include <vector>

class Upmixer;

struct UpmixRun {
    std::vector<float> six;  // interleaved L, R, C, LFE, Ls, Rs
    int blocks = 0;          // non-empty GetOutput calls
    int hops = 0;            // Process calls that ran a hop
    bool finished = false;
};

// Feeds stereo (interleaved) in the amounts asked for (at most chunk floats per call when chunk > 0),
// then empty calls until finished (at most maxDrain of them).
UpmixRun RunUpmixer(Upmixer& up, const std::vector<float>& stereo, int chunk = 0, int maxDrain = 16);
UpmixRun RunUpmixer(const std::vector<float>& stereo, int chunk = 0);

// Channel ch (0 L, 1 R, 2 C, 3 LFE, 4 Ls, 5 Rs) of an interleaved six-channel signal.
std::vector<float> Channel(const std::vector<float>& six, int ch);
// Sum of squares over [from, x.size() - tail).
double Energy(const std::vector<float>& x, std::size_t from = 0, std::size_t tail = 0);
std::size_t PeakIndex(const std::vector<float>& x);

// Deterministic white noise in [-amp, amp] (a small LCG, independent of the code under test).
std::vector<float> Noise(std::size_t n, float amp, std::uint32_t seed);
// Interleaves two mono signals.
std::vector<float> Interleave(const std::vector<float>& l, const std::vector<float>& r);
