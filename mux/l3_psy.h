// Psychoacoustic analysis of the Layer III re-quantiser (used inside mux/ only). Per granule it looks at
// each channel's dequantised spectrum in the frame's own scalefactor bands (MDCT domain, no filterbank):
// band energies, masking thresholds, relevant lines and the perceptual entropy (PE), which the rate loop
// uses only to divide a granule's bits between its channels. It also prepares each channel's working
// spectrum (the one that is quantised) and, for an intensity-stereo granule, the right channel's intensity
// positions.
//
// Entries are indexed as in mux/l3_quantizer.h: long band b at b, short band b of window w at 3b + w.
#pragma once

#include <cstdint>

#include "mux/l3_granule_coding.h"
#include "mux/l3_quantizer.h"

// Bands of one block type at one sample rate (per window for short blocks).
struct PsyBandLayout {
    int32_t lines = 0;       // 576, or 192 per window for block type 2
    int32_t bandCount = 0;   // 22 or 13
    int32_t start[23] = {};  // band borders within one window
    float bark[22] = {};     // band centre in Bark, at most 24
    int32_t bark100[22] = {};
    float upSlope[22] = {};    // spreading towards higher bands, 15 dB per Bark
    float downSlope[22] = {};  // spreading towards lower bands, 30 dB per Bark
    float quietThreshold[22] = {};
};

struct PsyChannel {
    int32_t blockType = 0;
    int32_t windows = 1;            // 3 for block type 2
    int32_t scalefactorSlots = 22;  // 39 for block type 2
    int32_t codedBands = 22;        // bands x windows
    int32_t borders[kL3MaxEntries + 1] = {};
    float spectrum[kL3Lines] = {};  // the working copy that is quantised
    float energy[kL3MaxEntries] = {};
    float threshold[kL3MaxEntries] = {};
    float formFactor[kL3MaxEntries] = {};  // sum of sqrt|x| over the entry's lines, plus 1e-10
};

// Intensity stereo of the right channel: the first intensity-coded band per window (22 long, 13 short when
// there is none) and the positions of the bands from there on.
struct PsyIntensity {
    int32_t intensityPresent = 0;
    int32_t intensityStart[3] = {kL3LongBands, kL3LongBands, kL3LongBands};
    int32_t intensityPosition[kL3MaxEntries] = {};
};

// PE of one channel: per entry (band, or band and window) and the channel's totals.
struct PsySummary {
    float log2Energy[kL3MaxEntries] = {};
    int32_t lines[kL3MaxEntries] = {};  // relevant lines nl
    float bandPe[kL3MaxEntries] = {};
    float bandPeConst[kL3MaxEntries] = {};
    int32_t bandActiveLines[kL3MaxEntries] = {};
    float pe = 0.0f;
    float peConst = 0.0f;
    int32_t activeLines = 0;
};

// The analysis state: created once by its owner, reset per granule.
struct PsyState {
    PsyChannel channel[2];
    PsyIntensity intensity;
    PsySummary summary[2];
    float peTotal = 0.0f;
    float peConstTotal = 0.0f;
    int32_t activeLinesTotal = 0;
    // Band layouts of layoutRate ([0] long blocks, [1] block type 2), kept between granules.
    int32_t layoutRate = 0;
    PsyBandLayout layout[2];
};

// Clears the per-granule records (the band layouts stay).
void psyReset(PsyState& state);

// Analyses one granule. blockTypes: one per channel; spectrum: channel ch's 576 values at 576 x ch;
// msFlags / isFlags: the granule's 39 flags (null: none); rightScalefactors: the right channel's input
// scalefactors (22 long or 39 short entries), read for its intensity positions (null: none). Returns 0,
// or 1 for a sample rate without bands (the state is then reset).
int32_t psyAnalyseGranule(PsyState& state, const int32_t* blockTypes, int32_t sampleRate, int32_t channels,
                          const int32_t* msFlags, const int32_t* isFlags, const float* spectrum,
                          const int32_t* rightScalefactors);

// Recomputes the PE of channels firstChannel .. endChannel - 1 from their current energies and thresholds,
// and the granule totals over them.
void psySumPe(PsyState& state, int32_t firstChannel, int32_t endChannel);
