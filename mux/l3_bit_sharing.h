// How the channels of a granule share its bits in the Layer III re-quantiser (used inside mux/ only): each
// channel's fraction of the granule from the perceptual entropy of the channels, and the bit limit each
// fraction gives.
#pragma once

#include <cstdint>

// fraction[ch] = v + (1 - channels x v) x pe[ch] / peTotal, with v = 60 / target kept within [0.1, 0.5]
// (a small target leans towards equal shares); 1 / channels each when peTotal is 0.  A fraction outside
// [0, 1] is brought back into it, and one that is not finite becomes 1 / channels.
void channelBitFractions(float target, const float pe[2], float peTotal, int32_t channels, float fraction[2]);

// limit[ch] = min(4093, floor(min(fraction[ch], 1) x room)), room being the bits left for the granule's
// channels; returns the sum of the limits.
int32_t channelBitLimits(const float fraction[2], int64_t room, int32_t channels, int32_t limit[2]);
