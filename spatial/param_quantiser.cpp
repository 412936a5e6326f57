#include "spatial/param_quantiser.h"

namespace {

// The index of t = factor x + centre + 0.5, clamped before converting so an out-of-range value cannot overflow
// the integer conversion.
inline int levelIndex(float x, float factor, int centre, int steps) {
    const float t = factor * x + static_cast<float>(centre) + 0.5f;
    if (!(t >= 0.0f)) return 0;
    if (t >= static_cast<float>(steps)) return steps - 1;
    const int index = static_cast<int>(t);
    return index >= steps ? steps - 1 : index;
}

}  // namespace

int quantiseLevelValue(float x, float range, int steps) {
    return levelIndex(x, static_cast<float>(steps - 1) / (2.0f * range), (steps - 1) / 2, steps);
}

void quantiseLevels(const float* x, float range, int steps, int from, int to, uint8_t* out) {
    // The step factor once for the whole run: the same float value every value's own quantisation computes.
    const float factor = static_cast<float>(steps - 1) / (2.0f * range);
    const int centre = (steps - 1) / 2;
    for (int j = from; j < to; ++j) out[j] = static_cast<uint8_t>(levelIndex(x[j], factor, centre, steps));
}

int quantiseCoherenceValue(float c, float range, int steps) {
    const float t = static_cast<float>(steps - 1) / range * c + 0.5f;
    if (!(t >= 0.0f)) return 0;
    if (t >= static_cast<float>(steps)) return steps - 1;
    const int index = static_cast<int>(t);
    return index >= steps ? steps - 1 : index;
}
