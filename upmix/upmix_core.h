// The upmixer's state and its hop (module upmix_core).  Upmixer (upmixer.h) forwards to this class; tests
// reach the state through it.
//
// One hop analyses the current 512-frame window (hop 256) with a 512-point real FFT, redistributes the
// frame of two hops back to L, C, R, ambience to Ls, Rs and a low-passed LFE, and hands out the block
// completed by the previous hop after a look-ahead limiter has acted on it.
#pragma once

#include <cstdint>

#include "upmix/upmix_data.h"

constexpr int kUpmixFrame = 512;                 // analysis window, frames
constexpr int kUpmixHop = 256;                   // frames per hop
constexpr int kUpmixBins = kUpmixFrame / 2 + 1;  // 257
constexpr int kUpmixSplit = 2 * kUpmixBins;      // 514: reals then imaginaries
constexpr int kUpmixChannels = 6;                // L, R, C, LFE, Ls, Rs
constexpr int kUpmixBlockFloats = kUpmixHop * kUpmixChannels;
constexpr int kUpmixRandomSize = 1000;
constexpr int kUpmixTukeySize = 1024;
constexpr int kUpmixLimiterSpan = 768;  // delay line (256) followed by accumulator (512)

// FIFO of per-hop input counts (floats).
struct HopCountRing {
    int32_t entries[11];
    int32_t size;
    int32_t readIndex;
    int32_t writeIndex;
    void reset();
    void push(int32_t value);
    int32_t pop();
};

// Per-channel onset detector: a smoothed, frequency-weighted magnitude sum and a ring of onset counts.
struct OnsetDetector {
    float smoothed;
    int32_t counts[5];
    int32_t writeIndex;
    int32_t readIndex;
};

// Ambience level tracker of one surround channel (per-bin arrays).
struct SurroundTracker {
    float* held;    // Sprev
    float* level;   // S
    float* spread;  // D
};

// Overlap-add accumulators and delay lines, in this channel order.
enum UpmixChannel { kChanL = 0, kChanR, kChanC, kChanLs, kChanRs, kChanLfe, kChanCount };

class UpmixCore {
public:
    UpmixCore();
    ~UpmixCore();
    UpmixCore(const UpmixCore&) = delete;
    UpmixCore& operator=(const UpmixCore&) = delete;

    int Init(int* blockFloats);
    int Process(const float* stereo, int nFloats, int* consumed, int* nextRequest, int* outFloats, int* finished);
    int GetOutput(float* dst, int* nFloats);

    // One hop over the current input buffers.  The output stage's count bookkeeping writes to
    // *outFloats and *finished.
    void hop(int* outFloats, int* finished);

    // Releases every buffer Init allocated (the window and the FFT handles stay).
    void releaseBuffers();

    float gainCentre;
    float gainFront;
    float gainSurround;
    float gainSpare;
    float gainBypass;
    float gainLfe;
    int32_t mode;  // 1 upmix, 0 pass-through (L and R only)

    RealFftPair fft;
    float* window;    // 512, sine window
    float* input[2];  // 512 each, L and R analysis frames

    // Analysis.
    float* framed[2];  // windowed frames, then spectra: 514 packed, then split
    int32_t firstHop;
    float* power[2];
    float* magnitude[2];
    float* unit[2];  // 514, split
    float* slowCrossRe;
    float* slowCrossIm;
    float* slowPower[2];
    float* fastCrossRe;
    float* fastCrossIm;
    float* fastPower[2];
    float* crossRe;
    float* crossIm;
    float* correlation;
    float* coherence;
    float* q;
    float* gate;
    float* levelGate;
    float* ambience;
    float* pan;

    // Histories: unit spectra, magnitudes, two pan stages, ambience and gate.
    SpectralHistory historyUnit[2];
    SpectralHistory historyMagnitude[2];
    SpectralHistory historyPan1;
    SpectralHistory historyPan2;
    SpectralHistory historyAmbience;
    SpectralHistory historyGate;

    // Redistribution of the delayed frame.
    float* dUnit[2];  // 514
    float* dMagnitude[2];
    float* dGate;
    float* dOneMinusGate;
    float* dAmbience;
    float* dPan;
    float* gainL;
    float* gainR;
    float* gainC;
    float* mag[kChanCount];          // per-bin magnitudes of the six outputs
    float* spectrum[kChanCount];     // 514 packed for the inverse FFT
    float* signal[kChanCount];       // 512 time signals
    float* accumulator[kChanCount];  // 512 overlap-add
    float* delay[kChanCount];        // 256

    float* outputBlock;  // 1536, interleaved L, R, C, LFE, Ls, Rs

    float aSlow;
    float aFast;

    int32_t ended;
    int32_t pendingFloats;
    HopCountRing hopCounts;
    int32_t blockRequest;
    int32_t writePos;
    int32_t blockFloats;
    int32_t outFloats;
    int32_t carry;

    int32_t skipCounter;
    float centreC, centreSR, centreSL;
    float centreC0, centreS0;
    float* tukey;  // 1024
    int32_t outFloatsNext;

    float* halfband;
    float* work[6];  // 514 each
    LfeLowpass lfe;

    // Pan tracker.
    float panAccumulator;
    float panPrevMean;
    int32_t panDirections[10];
    int32_t panDirectionIndex;
    int32_t panRises;
    int32_t panFalls;
    float panBalance;
    float panCentredness;  // v

    // Mono measure.
    float monoState;
    float mono;  // m of the current hop

    // Tables.
    float* panLeft;
    float* panRight;
    float* panCentre;
    float* attack;  // 16
    float* ramp;    // 257: 1, 2, ..
    float* shape1;
    float* shape2;
    float* randomTable;  // 1000
    float* ones;         // 1024
    float* randomRun;    // 257: the stretch of the random table used by one tracker
    int32_t randomIndex;

    OnsetDetector onset[2];
    SurroundTracker surround[2];

    // Test knob: when not negative, the buffer allocation with this index (counted from 0 within one
    // Init) fails as if the heap were exhausted.
    int32_t failAllocationAt = -1;

    // Steps of the hop, in order.
    void analyse();
    void redistribute();
    // Surround tracker of Ls (side 0) or Rs (side 1), applied to that channel's magnitudes.
    void trackSurround(int side, float* level);
    void synthesise();
    void limit();
    void writeOutput();
    void finishHop(int* outFloats, int* finished);

private:
    bool allocateBuffers();
    void resetCounters();
    float* allocArray(int n);

    float** owned_[128];
    int ownedCount_;
    bool allocFailed_;
    bool ready_;
};
