// Tables and small helper objects of the stereo-to-5.1 upmixer (module upmix_data), in this order: pan
// tables, spectral history, LFE low-pass, FFT pair, windows and weights, curves, mono measure and centre
// gains, spectrum split and join.  Every array comes from the aligned allocator so the vector kernels can
// take their aligned path.  Loops written here in place of kernel calls do the same single-precision
// operations in the same order per element, so their results are the kernels' to the bit.
#pragma once

#include <cstdint>

#include "kernels/aligned_array.h"
#include "kernels/simd_lanes.h"

struct RealFftHandle;

// ---- Pan tables -------------------------------------------------------------------------------------

// Entries of each pan gain table.
int panTableSize();

// Fills the left, right and centre gain tables (panTableSize() floats each) over a grid of pan values
// p_j = (j + 0.5) / 300 - 1: a source at pan p is placed by the tangent law between loudspeakers at
// -30, 0 and +30 degrees and shared by sine-law gains between its two neighbours.
void buildPanGainTables(float* left, float* right, float* centre);

// Table index of a pan value: trunc((p + 1) x 300 - 0.5), clamped to 0 .. 599 (NaN gives 0).
int panToIndex(float p);
// panToIndex of n values, four at a time.
void panToIndices(const float* pan, int32_t* index, int n);

// ---- Spectral history -------------------------------------------------------------------------------

// depth rows of width floats.  Pushes and reads alternate once the ring is running; the smoothed reads
// fall back to the plain delayed row until every row has been written once.
class SpectralHistory {
public:
    SpectralHistory() = default;
    SpectralHistory(SpectralHistory&&) = default;
    SpectralHistory& operator=(SpectralHistory&&) = default;

    // Back to the state of a new object: every array released, every counter zero.
    void clear() { *this = SpectralHistory(); }
    // Allocates and initialises (the rows are not cleared); false when an allocation failed.
    bool create(int depth, int width);
    // Releases every array (and so clears the object).
    void free() { clear(); }

    void push(const float* row);
    void readDelayed(float* out);
    // The delayed row itself, for a caller that only reads it: readDelayed without the copy.  It stays
    // valid until the next push.
    const float* takeDelayed();
    // Separable binomial smoothing over the depth rows and depth neighbouring bins.
    void readBinomial(float* out);
    // Box average over the depth rows and depth neighbouring bins, kept as a running sum.
    void readAverage(float* out);
    bool isFull() const { return full != 0; }

    int32_t width = 0;
    int32_t depth = 0;
    AlignedArray<float> rows;  // depth x width
    int32_t full = 0;
    int32_t fillCount = 0;
    int32_t writeIndex = 0;
    int32_t readIndex = 0;
    AlignedArray<float> weights;  // depth x depth
    float* target = nullptr;      // output of the read in progress
    float weightNorm = 0.0f;
    int32_t rotation = 0;
    AlignedArray<float> rowSums;     // depth x width
    AlignedArray<float> runningSum;  // width used, depth x width allocated
    int32_t averageStarted = 0;
    AlignedArray<float> scratch;  // width
    AlignedArray<float> accum;    // width: the binomial sum, kept on an aligned start so the kernels stay aligned
    // The binomial and box sums of the interior run eight floats or four doubles per register (AVX); set by
    // create where the processor has AVX. Either way every sum carries the same bits.
    bool wideLanes = false;

private:
    void advanceRead();
    void boxSums(const float* row, float* sums) const;
};

// ---- LFE low-pass -----------------------------------------------------------------------------------

// Third-order recursive low-pass (about 118 Hz at 44.1 kHz).  The feedback path stores norm x y, where
// norm is one unit in the last place below 1.0; this lowers the DC gain from about 1.018 to about 1.005.
class LfeLowpass {
public:
    // Allocates the four arrays and sets the coefficients; the histories start at zero.
    LfeLowpass();

    // True when every array was allocated.
    bool valid() const;
    // Back to the state after construction (histories zero, indices 0).
    void reset();
    float sample(float x);
    void block(float* data, int n);
    // Filters n samples of in and hands each output to sink(i, y) as soon as it is made; block() is a run
    // whose sink writes the outputs back over in.  The recursion is one long chain of dependent
    // operations, so work done in the sink overlaps it almost for free.  Defined in upmix/lfe_run.h.
    template <class Sink>
    void run(const float* in, int n, Sink sink);

    AlignedArray<float> feedback;     // 3 used: applied to y[n-3], y[n-2], y[n-1]
    AlignedArray<float> feedForward;  // 4: applied to x[n-3] .. x[n]
    AlignedArray<float> inputHistory;
    AlignedArray<float> outputHistory;  // 3 used
    int32_t inputIndex = 0;
    int32_t outputIndex = 0;
    float norm = 0.0f;

private:
    // One sample with the dot products formed the way the given kernel kind forms them.
    float step(float x, int kind);
    // How run() forms the dot products: kStepped through step() with the installed kernel's kind (a
    // kernel table it cannot mirror, or unaligned rings), otherwise unrolled in registers as the portable
    // or the SSE vecDot forms them.
    enum RunMode { kStepped, kPortableDot, kSseDot };
    RunMode runMode(int* kind) const;
};

// ---- FFT pair ---------------------------------------------------------------------------------------

// A forward and an inverse real FFT of one size.  Handles are made on first use unless create() made
// them beforehand; when a handle cannot be made the transform leaves its output unchanged.
class RealFftPair {
public:
    RealFftPair() = default;
    ~RealFftPair() { destroy(); }
    RealFftPair(const RealFftPair&) = delete;
    RealFftPair& operator=(const RealFftPair&) = delete;

    // Makes both handles for size n now; false when either cannot be made.
    bool create(int n);
    // out: n/2 + 1 bins as (re, im) pairs, n + 2 floats, unscaled.
    void forward(const float* in, float* out, int n);
    // in: n/2 + 1 bins as (re, im) pairs (in[1] is overwritten by the Nyquist value in[n]);
    // out: n samples, scaled by 1/n.
    void inverse(float* in, float* out, int n);
    // The same transforms with the spectrum as n/2 + 1 reals followed by n/2 + 1 imaginaries (split): the
    // forward gives the values forward() gives, split; the inverse takes them and gives inverse()'s
    // values.  work: n floats of scratch.
    void forwardSplit(const float* in, float* split, float* work, int n);
    void inverseSplit(const float* split, float* out, float* work, int n);
    void destroy();

    RealFftHandle* forwardHandle = nullptr;
    RealFftHandle* inverseHandle = nullptr;
    int32_t forwardCreated = 0;
    int32_t inverseCreated = 0;
};

// ---- Windows and weights ----------------------------------------------------------------------------

// Tapered cosine window of n points with taper fraction alpha.
void tukeyWindow(float* w, int n, float alpha);
// Magnitude response of the 41-tap half-band low-pass at bins 0 .. n - 1 of a 512-point transform.
void halfbandWeights(float* out, int n);

// ---- Curves -----------------------------------------------------------------------------------------

// Coherence gate: 0.9 below 0.75 (and for NaN), 0 above 0.95, linear between.
void gateCurve(const float* in, float* out, int n);
// Ambience gain: 1 below 0.5 (and for NaN), 0 above 0.7, linear between.
void ambienceCurve(const float* in, float* out, int n);

// 16 values i^2 / 225, to four decimals.
void attackCurve(float* out);
void shapingCurves(float* shape1, float* shape2, const float* ones, int n);
// At most 1000 values 6 x base - 2, base uniform in (0, 1).
void buildRandomTable(float* out, int n);
// Every element not greater than limit (and every NaN) becomes value.
void clampNotAbove(float* data, float limit, float value, int n);

// ---- Mono measure and centre gains ------------------------------------------------------------------

// Mono measure of one window; updates the smoothed mean absolute difference in *state.
float monoDetect(const float* L, const float* R, int n, float* scratch, float* state);
void centreGainsDefault(float* c, float* s1, float* s2);
void centreGainsFromDb(float x, float* c, float* s1, float* s2);

// ---- Spectrum split and join ------------------------------------------------------------------------

// (re, im) pairs to bins reals followed by bins imaginaries; packed and split may be the same array
// (scratch is used then), otherwise they must not overlap.
void splitSpectrum(const float* packed, float* split, float* scratch, int bins);
void joinSpectrum(const float* split, float* packed, float* scratch, int bins);
