// Perceptual-entropy reduction of the Layer III re-quantiser (used inside mux/ only). When a granule's PE
// is above what its bit target can carry, the masking thresholds of the analysis (mux/l3_psy.h) are raised
// until the recomputed PE comes close to the desired value. The thresholds are not used for quantisation;
// what changes is each channel's PE, which sets the channels' shares of the granule's bits.
#pragma once

#include <cstdint>

#include "mux/l3_psy.h"

// Minimum signal-to-mask ratios by the bitrate per channel, and the per-entry work of one reduction.
// Embedded in the rate loop's bit-sharing state; filled by peReductionTablesInit.
struct PeReductionTables {
    float minSnrLong[kL3LongBands] = {};
    float minSnrShort[kL3ShortEntries] = {};  // entry 3b + w
    // Work of one reduction, per channel and entry.
    float minSnr[2][kL3MaxEntries] = {};
    int32_t holeFlag[2][kL3MaxEntries] = {};  // 0 may be a hole, 1 active, 2 limited to energy x minSnr
    float thrQuarter[2][kL3MaxEntries] = {};  // threshold^(1/4) at the start of the reduction
};

void peReductionTablesInit(PeReductionTables& tables, int32_t bitratePerChannel);

// Raises the thresholds of channels 0 .. channels - 1 so that the PE comes close to desiredPe, and leaves
// the recomputed PE in the analysis summaries. A granule whose PE is already at or below desiredPe, or
// that has no active lines, is left as it is. Thresholds and PE stay finite.
void reducePe(PeReductionTables& tables, int32_t channels, float desiredPe, PsyState& psy);

// The steps of reducePe, exposed for the tests.
// holeFlag per entry: 1, or 0 where the entry is below its threshold or (long blocks) much quieter than the
// entries just below it.
void initHoleFlags(PeReductionTables& tables, int32_t channels, const PsyState& psy);
// One raising pass from the thrQuarter values: every entry above its threshold gets (thrQuarter + redVal)^4,
// limited for entries that are not holes to max(energy x minSnr, its threshold) (holeFlag 2).
void raiseThresholds(PeReductionTables& tables, int32_t channels, float redVal, PsyState& psy);
// Moves the thresholds towards a PE change of deltaPe, weighted by active lines over
// (redVal + thrQuarter); then recomputes the PE.
void correctThresholds(PeReductionTables& tables, int32_t channels, float deltaPe, float redVal, PsyState& psy);
// From the highest band down, sets minSnr 0.8 (threshold 0.8 x energy, PE 1.5 x the relevant lines) until
// the PE is at most 1.05 x desiredPe.
void reduceMinSnr(PeReductionTables& tables, int32_t channels, float desiredPe, PsyState& psy);
