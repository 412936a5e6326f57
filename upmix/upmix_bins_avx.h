// The upmixer's per-bin analysis steps eight bins at a time on AVX: private to the upmix library. Call only
// where cpuHasAvx() is true.
#pragma once

class UpmixCore;
struct SurroundTracker;

// The steps of upmix_bins.h for the bins (or split elements) first .. end - 1: eight bins per register while
// eight remain, then four, then one at a time. Every bin gets the bits of the four-lane and scalar steps.
void analyseBinsAvx(UpmixCore& u, int first, int end);
void ambienceBinsAvx(UpmixCore& u, int first, int end);
void redistributeBinsAvx(UpmixCore& u, int first, int end);  // bins that are steered
void meanUnitAvx(UpmixCore& u, int first, int end);
void scaleUnitAvx(const float* phase, const float* m, float* split, int first, int end);
void followBinsAvx(SurroundTracker& s, const float* level, int first, int end);
void onsetBinsAvx(UpmixCore& c, SurroundTracker& s, float* level, float t, int first, int end);
