/*
 * Splits a granule's bits between its channels: channelBitFractions weights each channel by its
 * entropy share above a floor v, and channelBitLimits turns those fractions into whole bit limits.
 */
#include "mux/l3_bit_sharing.h"

#include <algorithm>
#include <cmath>

void channelBitFractions(float target, const float pe[2], float peTotal, int32_t channels, float fraction[2]) {
    const float h = 60.0f / target;
    const float v = h <= 0.1f ? 0.1f : (h >= 0.5f ? 0.5f : h);
    for (int ch = 0; ch < channels; ++ch) {
        float share = 1.0f / static_cast<float>(channels);
        // Example: target 300 gives v 0.2, so two channels with equal entropy each get 0.2 + 0.6 x
        // 0.5 = 0.5.
        if (peTotal > 0) share = v + (1.0f - static_cast<float>(channels) * v) * pe[ch] / peTotal;
        // A share outside [0, 1] must not turn into a bit limit beyond what the granule has.
        fraction[ch] =
            std::isfinite(share) ? std::min(std::max(share, 0.0f), 1.0f) : 1.0f / static_cast<float>(channels);
    }
}

int32_t channelBitLimits(const float fraction[2], int64_t room, int32_t channels, int32_t limit[2]) {
    int32_t sum = 0;
    for (int ch = 0; ch < channels; ++ch) {
        const double share = std::floor(static_cast<double>(std::min(fraction[ch], 1.0f)) * static_cast<double>(room));
        // Clamping before the cast keeps a negative room inside int32 range; fraction 0.5 of room
        // 9000 gives 4093.
        limit[ch] = static_cast<int32_t>(std::min(4093.0, std::max(-1.0e9, share)));
        sum += limit[ch];
    }
    return sum;
}
