// The upmixer's state and its hop (module upmix_core).  Upmixer (upmixer.h) forwards to this class; tests
// reach the state through it.
//
// One hop analyses the current 512-frame window (hop 256) with a 512-point real FFT, redistributes the
// frame of two hops back to L, C, R, ambience to Ls, Rs and a low-passed LFE, and hands out the block
// completed by the previous hop after a look-ahead limiter has acted on it.
#pragma once

#include <cstdint>

#include "kernels/aligned_array.h"
#include "upmix/upmix_data.h"

// ---- Sizes ------------------------------------------------------------------------------------------

constexpr int kUpmixFrame = 512;                 // analysis window, frames
constexpr int kUpmixHop = 256;                   // frames per hop
constexpr int kUpmixBins = kUpmixFrame / 2 + 1;  // 257
constexpr int kUpmixSplit = 2 * kUpmixBins;      // 514: reals then imaginaries
constexpr int kUpmixChannels = 6;                // per output frame
constexpr int kUpmixBlockFloats = kUpmixHop * kUpmixChannels;
constexpr int kUpmixFirstRequest = 1024;  // floats of the first block, which fills the whole window
constexpr int kUpmixBlockRequest = 512;   // floats of every later block: one hop of stereo frames
constexpr int kUpmixRandomSize = 1000;
constexpr int kUpmixTukeySize = 1024;
constexpr int kUpmixLimiterSpan = 768;  // delay line (256) followed by accumulator (512)

// ---- Channel orders ---------------------------------------------------------------------------------
//
// An output frame holds L, R, C, LFE, Ls, Rs (the order of the Upmixer interface); the working arrays of
// the six channels (magnitudes, spectra, time signals, overlap-add accumulators, delay lines) are kept as
// L, R, C, Ls, Rs, LFE.  Index output frames only with UpmixOutputChannel and working arrays only with
// UpmixChannel.
enum UpmixOutputChannel { kOutL = 0, kOutR, kOutC, kOutLfe, kOutLs, kOutRs, kOutChannelCount };
enum UpmixChannel { kChanL = 0, kChanR, kChanC, kChanLs, kChanRs, kChanLfe, kChanCount };
static_assert(kOutChannelCount == kUpmixChannels && kChanCount == kUpmixChannels, "six channels");

// Arrays kept in pairs are indexed by side: the stereo input's L and R (input buffers, spectra, powers,
// magnitudes, unit spectra, averages of each channel's power, onset detectors), and the surround trackers
// of Ls (left) and Rs (right).
enum UpmixSide { kLeft = 0, kRight = 1, kSideCount };

// ---- Per-stream state -------------------------------------------------------------------------------

// FIFO of per-hop input counts (floats).
struct HopCountRing {
    int32_t entries[11] = {};
    int32_t size = 11;
    int32_t readIndex = 0;
    int32_t writeIndex = 0;
    void push(int32_t value);
    int32_t pop();
};

// Per-channel onset detector: a smoothed, frequency-weighted magnitude sum and a ring of onset counts.
// The reader trails the writer by two hops, so the count it reads belongs to the frame being
// redistributed.
struct OnsetDetector {
    float smoothed = 0.0f;
    int32_t counts[5] = {};
    int32_t writeIndex = 0;
    int32_t readIndex = 1;
};

// Everything a stream changes from hop to hop apart from the contents of the buffers, at the values a
// stream starts from: the one place that sets them.  UpmixCore starts from it, and Init puts it back (and
// allocates every buffer anew).
struct UpmixStreamState {
    // Input blocks and output counts.
    int32_t ended = 0;          // the last pending input has been accounted for
    int32_t pendingFloats = 0;  // accepted and not yet accounted for by the output
    HopCountRing hopCounts;
    int32_t blockRequest = kUpmixFirstRequest;  // floats still needed to complete the current block
    int32_t writePos = -kUpmixHop;              // next write, in frames from index 256 of the input buffers
    int32_t blockFloats = 0;                    // floats received for the current block
    int32_t outFloats = 0;                      // floats GetOutput hands over for the current call
    int32_t carry = 0;                          // floats received but not yet entered into the ring
    int32_t outFloatsNext = 0;                  // the count computed by the latest hop, reported one hop later

    // Analysis.
    int32_t firstHop = 1;
    int32_t skipCounter = 1;  // the second pan stage starts one hop late
    float aSlow = 1.0f;       // weights of the new value in the slow and fast averages
    float aFast = 1.0f;

    // Pan tracker: how centred the low bins sit, and how often their mean turns.
    float panAccumulator = 0.0f;
    float panPrevMean = 0.0f;
    int32_t panDirections[10] = {};  // +1, -1, 0 = empty
    int32_t panDirectionIndex = 0;
    int32_t panRises = 0;
    int32_t panFalls = 0;
    float panBalance = 0.0f;
    float panCentredness = 0.0f;  // v

    // Mono measure.
    float monoState = 0.0f;
    float mono = 0.0f;  // m of the current hop

    OnsetDetector onset[kSideCount];
    int32_t randomIndex = 0;  // next entry of the random table
};

// Ambience level tracker of one surround channel (per-bin arrays).
struct SurroundTracker {
    AlignedArray<float> held;    // Sprev
    AlignedArray<float> level;   // S
    AlignedArray<float> spread;  // D
};

// ---- The upmixer ------------------------------------------------------------------------------------

class UpmixCore : public UpmixStreamState {
public:
    UpmixCore();
    UpmixCore(const UpmixCore&) = delete;
    UpmixCore& operator=(const UpmixCore&) = delete;

    int Init(int* blockFloats);
    int Process(const float* stereo, int nFloats, int* consumed, int* nextRequest, int* outFloats, int* finished);
    int GetOutput(float* dst, int* nFloats);

    // One hop over the current input buffers.  The output stage's count bookkeeping writes to
    // *outFloats and *finished.
    void hop(int* outFloats, int* finished);

    // Steps of the hop, in order.
    void analyse();
    // Steps of the analysis that carry state from hop to hop: the pan tracker (reads bins 0 .. 99 of pan
    // and the mono measure) and the onset detectors of L and R (read both magnitudes).
    void trackPan();
    void detectOnsets();
    void redistribute();
    // Surround tracker of Ls (kLeft) or Rs (kRight), applied to that channel's magnitudes.
    void trackSurround(int side, float* level);
    void synthesise();
    void limit();
    void writeOutput();
    void finishHop(int* outFloats, int* finished);

    // Releases every buffer Init allocated (the window and the FFT handles stay).
    void releaseBuffers();

    // Output gains and mode, set by the constructor only.
    float gainCentre = 1.0f;
    float gainFront = 1.0f;
    float gainSurround = 1.0f;
    float gainSpare = 1.0f;
    float gainBypass = 1.0f;
    float gainLfe = 1.0f;
    int32_t mode = 1;  // 1 upmix, 0 pass-through (L and R only)

    RealFftPair fft;
    // Run the per-bin analysis eight bins per register (AVX); set by Init where the processor has AVX.
    // Either way every output carries the same bits.
    bool wideLanes = false;
    // Sets wideLanes and the spectral histories' choice alike (after Init; true only where the processor
    // has AVX).
    void useWideLanes(bool wide);
    AlignedArray<float> window;             // 512, sine window
    AlignedArray<float> input[kSideCount];  // 512 each, L and R analysis frames

    // Analysis of the current window (257 floats each unless noted).
    AlignedArray<float> framed[kSideCount];  // 514: the split spectrum
    AlignedArray<float> power[kSideCount];
    AlignedArray<float> magnitude[kSideCount];
    AlignedArray<float> unit[kSideCount];  // 514, split
    AlignedArray<float> slowCrossRe;
    AlignedArray<float> slowCrossIm;
    AlignedArray<float> slowPower[kSideCount];
    AlignedArray<float> fastCrossRe;
    AlignedArray<float> fastCrossIm;
    AlignedArray<float> fastPower[kSideCount];
    AlignedArray<float> crossRe;
    AlignedArray<float> crossIm;
    AlignedArray<float> correlation;
    AlignedArray<float> coherence;
    AlignedArray<float> q;
    AlignedArray<float> gate;
    AlignedArray<float> levelGate;
    AlignedArray<float> ambience;
    AlignedArray<float> pan;

    // Histories: unit spectra, magnitudes, two pan stages, ambience and gate.
    SpectralHistory historyUnit[kSideCount];
    SpectralHistory historyMagnitude[kSideCount];
    SpectralHistory historyPan1;
    SpectralHistory historyPan2;
    SpectralHistory historyAmbience;
    SpectralHistory historyGate;

    // Redistribution of the delayed frame.
    const float* dUnit[kSideCount] = {};  // 514, split: rows of historyUnit, read where they lie
    AlignedArray<float> dMagnitude[kSideCount];
    AlignedArray<float> dGate;
    AlignedArray<float> dOneMinusGate;
    AlignedArray<float> dAmbience;
    AlignedArray<float> dPan;
    AlignedArray<float> gainL;
    AlignedArray<float> gainR;
    AlignedArray<float> gainC;
    float centreC = 0.0f;  // current centre gains
    float centreSR = 0.0f;
    float centreSL = 0.0f;
    float centreC0 = 0.0f;  // their defaults
    float centreS0 = 0.0f;
    SurroundTracker surround[kSideCount];

    // Synthesis, per channel in UpmixChannel order.
    AlignedArray<float> mag[kChanCount];          // per-bin magnitudes of the six outputs
    AlignedArray<float> spectrum[kChanCount];     // 514 split, for the inverse FFT
    AlignedArray<float> signal[kChanCount];       // 512 time signals, before the window
    AlignedArray<float> accumulator[kChanCount];  // 512 overlap-add
    AlignedArray<float> delay[kChanCount];        // 256
    LfeLowpass lfe;

    AlignedArray<float> outputBlock;  // 1536, interleaved in UpmixOutputChannel order

    AlignedArray<float> work[6];  // 514 each

    // Tables.
    AlignedArray<float> panLeft;
    AlignedArray<float> panRight;
    AlignedArray<float> panCentre;
    AlignedArray<float> tukey;  // 1024
    AlignedArray<float> halfband;
    AlignedArray<float> attack;  // 16
    AlignedArray<float> ramp;    // 257: 1, 2, ..
    AlignedArray<float> shape1;
    AlignedArray<float> shape2;
    AlignedArray<float> randomTable;  // 1000
    AlignedArray<float> ones;         // 1024
    AlignedArray<float> randomRun;    // 257: the stretch of the random table used by one tracker

    // Test knob: when not negative, the buffer allocation with this index (counted from 0 within one
    // Init) fails as if the heap were exhausted.
    int32_t failAllocationAt = -1;

private:
    // fn(array, floats) for every buffer Init allocates, in allocation order.
    template <class Fn>
    void forEachBuffer(Fn fn);
    bool allocateBuffers();
    void buildTables();

    bool ready_ = false;  // Init has succeeded
};
