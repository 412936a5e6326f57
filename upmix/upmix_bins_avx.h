// The upmixer's per-bin analysis steps eight bins at a time on AVX: private to the upmix library. Call only
// where cpuHasAvx() is true.
#pragma once

class UpmixCore;

// analyseBins and ambienceBins (upmix_bins.h) for the bins first .. end - 1: eight bins per register while
// eight remain, then four, then one at a time. Every bin gets the bits of the four-lane and scalar steps.
void analyseBinsAvx(UpmixCore& u, int first, int end);
void ambienceBinsAvx(UpmixCore& u, int first, int end);
