// Uniform quantisers for level differences (dB) and coherences.
#pragma once

#include <cstdint>

// Nearest of `steps` levels spanning -range..+range dB (halves upward), clamped to 0..steps-1.
int quantiseLevelValue(float x, float range, int steps);

// quantiseLevelValue over x[from..to-1] into out[from..to-1].
void quantiseLevels(const float* x, float range, int steps, int from, int to, uint8_t* out);

// Nearest of `steps` levels spanning 0..range (steps - 1 is full coherence), clamped.
int quantiseCoherenceValue(float c, float range, int steps);
