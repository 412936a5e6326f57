// Error concealment for Layer III granules that cannot be decoded (CRC failure, main data missing from
// the reservoir). The spectrum of such a granule is rebuilt from the recent past: it takes over the side
// information of the last good granule, the lowest band gets the averaged magnitudes of the last good
// granules with random signs, and every other band random values scaled to the band energy of that
// average. Called once per granule and output channel, after alias reduction, before the hybrid
// filterbank.
#pragma once

#include <cstdint>

#include "decoder/layer3_types.h"

// Knuth's subtractive random-number generator (The Art of Computer Programming, vol. 2, 3.6), modulus
// 10^9: uniform values in [0, 1). The table is used at indices 1..55.
struct SubtractiveRandom {
    static constexpr int32_t kTableSize = 56;  // index 0 unused
    int32_t table[kTableSize] = {};
    int32_t inext = 0;
    int32_t inextp = 0;
    bool initialised = false;
    int32_t idum = 42;

    void Reset();
    float Next();
};

struct ConcealmentSlot {
    Layer3GranuleInfo info;
    float spectrum[576];
    float bandEnergy[22];
    int32_t spare;
    int32_t energiesValid;  // in the average slot: the average is up to date
};

class ErrorConcealment {
public:
    static constexpr int32_t kHistory = 4;
    static constexpr uint32_t kSignRegisterSeed = 1044180;

    ErrorConcealment() { Reset(); }

    // Empty history in both channels, generators back to their seeds. Concealment right after a reset
    // yields silence.
    void Reset();

    // Conceal when conceal is true, else Store.
    void Tap(bool conceal, const Layer3FrameInfo& info, Layer3SideInfo& side, float* spectrum, int32_t granule,
             int32_t channel);
    // Keeps a correctly decoded long-block granule (short-block granules are not kept).
    void Store(const Layer3FrameInfo& info, const Layer3SideInfo& side, const float* spectrum, int32_t granule,
               int32_t channel);
    // Replaces the granule's spectrum and side information by the concealed ones.
    void Conceal(const Layer3FrameInfo& info, Layer3SideInfo& side, float* spectrum, int32_t granule, int32_t channel);

    struct Channel {
        int32_t nextSlot;
        ConcealmentSlot slots[kHistory];
        ConcealmentSlot average;
    };
    Channel channels[2];
    SubtractiveRandom random;
    uint32_t signRegister = kSignRegisterSeed;

private:
    void UpdateAverage(Channel& ch, const Layer3FrameInfo& info);
    float NextSign();
};
