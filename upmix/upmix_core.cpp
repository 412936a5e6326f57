#include "upmix/upmix_core.h"

#include <cmath>
#include <cstring>

#include <emmintrin.h>

#include "kernels/aligned_alloc.h"
#include "kernels/simd_lanes.h"
#include "kernels/vector_kernels.h"
#include "upmix/upmixer.h"

namespace {

const char kSite[] = "upmix_core";

constexpr std::uint32_t kZeroBits = 0u;
constexpr std::uint32_t kOneBits = 0x3F800000u;  // 1.0f

constexpr int kFirstRequest = 1024;  // the first block fills the whole analysis window
constexpr int kBlockRequest = 512;   // later blocks: one hop of stereo frames
constexpr float kHalfPower = 0.70710677f;

// delay = acc[0 .. hop), acc[0 .. hop) = acc[hop .. 2 hop), acc[hop .. 2 hop) = 0, moved as whole
// registers (the arrays are distinct and aligned).
void shiftAccumulator(float* acc, float* delayLine) {
    const __m128 zero = _mm_setzero_ps();
    for (int i = 0; i < kUpmixHop; i += 4) {
        const __m128 now = _mm_load_ps(acc + i);
        const __m128 next = _mm_load_ps(acc + kUpmixHop + i);
        _mm_store_ps(delayLine + i, now);
        _mm_store_ps(acc + i, next);
        _mm_store_ps(acc + kUpmixHop + i, zero);
    }
}

// Stereo frames to the L and R analysis buffers, four frames at a time by shuffles (moves only).
void deinterleave(const float* stereo, float* left, float* right, int frames) {
    int i = 0;
    for (; i + 4 <= frames; i += 4) {
        const __m128 a = _mm_loadu_ps(stereo + 2 * i);
        const __m128 b = _mm_loadu_ps(stereo + 2 * i + 4);
        _mm_storeu_ps(left + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(right + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    for (; i < frames; ++i) {
        left[i] = stereo[2 * i];
        right[i] = stereo[2 * i + 1];
    }
}

// The largest magnitude, NaN ignored.  The maximum does not depend on the order the elements are
// visited in, so four running maxima are kept and folded at the end.
float peakMagnitude(const float* x, int n) {
    float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        for (int j = 0; j < 4; ++j) {
            const float a = std::fabs(x[i + j]);
            lane[j] = a > lane[j] ? a : lane[j];
        }
    }
    float peak = 0.0f;
    for (float v : lane) peak = v > peak ? v : peak;
    for (; i < n; ++i) {
        const float a = std::fabs(x[i]);
        if (a > peak) peak = a;
    }
    return peak;
}

// ---- per-bin analysis -----------------------------------------------------------------------------------

// avg = (1 - a) avg + a x value at bin k; returns the new average.
template <class L>
typename L::V smoothBin(float* avg, typename L::V value, float a, int k) {
    const typename L::V held = L::mul(L::set(1.0f - a), L::load(avg + k));
    const typename L::V added = L::mul(L::set(a), value);
    const typename L::V next = L::add(held, added);
    L::store(avg + k, next);
    return next;
}

template <class L>
void analyseBins(UpmixCore& u, int k) {
    using V = typename L::V;
    const int nb = kUpmixBins;
    const V zero = L::set(0.0f);
    const V one = L::set(1.0f);
    const V reL = L::load(u.framed[0] + k);
    const V imL = L::load(u.framed[0] + nb + k);
    const V reR = L::load(u.framed[1] + k);
    const V imR = L::load(u.framed[1] + nb + k);

    // Floor the powers so every later division stays finite, silence included.
    const V floor = L::set(1e-10f);
    V p0 = L::add(L::mul(reL, reL), L::mul(imL, imL));
    p0 = notAbove<L>(p0, floor, floor);
    V p1 = L::add(L::mul(reR, reR), L::mul(imR, imR));
    p1 = notAbove<L>(p1, floor, floor);
    L::store(u.power[0] + k, p0);
    L::store(u.power[1] + k, p1);

    // Cross spectrum L x conj(R).
    const V crossRe = L::add(L::mul(reL, reR), L::mul(imL, imR));
    const V crossIm = L::sub(L::mul(imL, reR), L::mul(reL, imR));
    L::store(u.crossRe + k, crossRe);
    L::store(u.crossIm + k, crossIm);

    // Correlation from the slow averages.
    const V slowRe = smoothBin<L>(u.slowCrossRe, crossRe, u.aSlow, k);
    smoothBin<L>(u.slowCrossIm, crossIm, u.aSlow, k);
    const V slow0 = smoothBin<L>(u.slowPower[0], p0, u.aSlow, k);
    const V slow1 = smoothBin<L>(u.slowPower[1], p1, u.aSlow, k);
    V correlation = L::div(slowRe, L::sqrt(L::mul(slow0, slow1)));
    correlation = notAbove<L>(correlation, zero, zero);
    L::store(u.correlation + k, correlation);

    // Coherence from the fast averages.
    const V fastRe = smoothBin<L>(u.fastCrossRe, crossRe, u.aFast, k);
    const V fastIm = smoothBin<L>(u.fastCrossIm, crossIm, u.aFast, k);
    const V fast0 = smoothBin<L>(u.fastPower[0], p0, u.aFast, k);
    const V fast1 = smoothBin<L>(u.fastPower[1], p1, u.aFast, k);
    const V cross2 = L::add(L::mul(fastRe, fastRe), L::mul(fastIm, fastIm));
    const V coherence = L::sqrt(L::div(cross2, L::mul(fast0, fast1)));
    L::store(u.coherence + k, coherence);

    const V q = L::mul(coherence, correlation);
    L::store(u.q + k, q);
    L::store(u.gate + k, gateOf<L>(q));

    // Level ratio, for the level gate once its logarithm is taken.
    L::store(u.work[0] + k, L::div(p0, p1));

    const V m0 = L::sqrt(p0);
    const V m1 = L::sqrt(p1);
    L::store(u.magnitude[0] + k, m0);
    L::store(u.magnitude[1] + k, m1);
    L::store(u.unit[0] + k, L::div(reL, m0));
    L::store(u.unit[0] + nb + k, L::div(imL, m0));
    L::store(u.unit[1] + k, L::div(reR, m1));
    L::store(u.unit[1] + nb + k, L::div(imR, m1));

    // Pan: -1 left only, 0 centre, +1 right only.
    V spread = L::mul(L::set(2.0f), L::mul(m0, m1));
    spread = L::sub(one, L::div(spread, L::add(p0, p1)));
    spread = notAbove<L>(spread, zero, zero);
    const V side = L::ifGreaterEqual(L::sub(m1, m0), zero, one, L::set(-1.0f));
    L::store(u.pan + k, L::mul(L::sqrt(spread), side));
}

// Level gate (full above 1 dB of level difference, fading out towards 20 dB) and ambience gain, from
// the natural logarithm of the level ratio in work[0].
template <class L>
void ambienceBins(UpmixCore& u, int k) {
    using V = typename L::V;
    const float dbPerNeper = static_cast<float>(10.0 / std::log(10.0));
    const V zero = L::set(0.0f);
    const V one = L::set(1.0f);
    const V db = L::abs(L::mul(L::set(dbPerNeper), L::load(u.work[0] + k)));
    const V fade = L::sub(L::set(1.05f), L::mul(L::set(0.05f), db));
    const V levelGate = L::ifLessEqual(db, one, one, L::ifLessEqual(db, L::set(20.0f), fade, zero));
    L::store(u.levelGate + k, levelGate);

    V ambience = L::mul(ambienceOf<L>(L::load(u.q + k)), levelGate);
    ambience = L::mul(ambience, L::load(u.halfband + k));
    L::store(u.ambience + k, ambience);
}

// Output magnitudes of L, R, C, Ls, Rs and LFE at bin k from the delayed magnitudes, gate, ambience
// and pan gains, with the centre spill; the lowest bins take fixed shares instead of the steering.
template <class L>
void redistributeBins(UpmixCore& u, int k, bool lowest) {
    using V = typename L::V;
    const V magL = L::load(u.dMagnitude[0] + k);
    const V magR = L::load(u.dMagnitude[1] + k);
    const V gate = L::load(u.dGate + k);
    const V oneMinusGate = L::load(u.dOneMinusGate + k);
    const V sum = L::add(magL, magR);
    const V direct = L::mul(sum, oneMinusGate);
    V left, right, centre;
    if (lowest) {
        left = L::mul(L::set(0.95f), magL);
        right = L::mul(L::set(0.95f), magR);
        centre = L::mul(L::set(0.22079402f), sum);
    } else {
        left = L::add(L::mul(magL, gate), L::mul(direct, L::load(u.gainL + k)));
        right = L::add(L::mul(magR, gate), L::mul(direct, L::load(u.gainR + k)));
        centre = L::mul(direct, L::load(u.gainC + k));
    }
    const V ambience = L::load(u.dAmbience + k);
    L::store(u.mag[kChanLs] + k, L::mul(magL, ambience));
    L::store(u.mag[kChanRs] + k, L::mul(magR, ambience));
    L::store(u.mag[kChanLfe] + k, L::mul(L::set(kHalfPower), sum));
    L::store(u.mag[kChanL] + k, L::add(left, L::mul(L::set(u.centreSL), centre)));
    L::store(u.mag[kChanR] + k, L::add(right, L::mul(L::set(u.centreSR), centre)));
    L::store(u.mag[kChanC] + k, L::mul(L::set(u.centreC), centre));
}

// Mean of the two delayed unit spectra (the phase of C and LFE) at element i, into work[2].
template <class L>
void meanUnit(UpmixCore& u, int i) {
    const typename L::V both = L::add(L::load(u.dUnit[0] + i), L::load(u.dUnit[1] + i));
    L::store(u.work[2] + i, L::mul(L::set(0.5f), both));
}

// Surround tracker without an onset at bin k: level = 0.7 held + 0.3 new, spread = |level - held|,
// held = level.
template <class L>
void followBins(SurroundTracker& s, const float* level, int k) {
    using V = typename L::V;
    const V held = L::load(s.held + k);
    const V next = L::add(L::mul(L::set(0.7f), held), L::mul(L::set(0.3f), L::load(level + k)));
    L::store(s.level + k, next);
    L::store(s.spread + k, L::abs(L::sub(next, held)));
    L::store(s.held + k, next);
}

// Surround tracker after an onset at bin k, attack value t:
// level = level (u + (1 - u)(shape1 + t shape2)) + (1 - t)(1 - u) shape2 max(0, S + D r), where u is 1
// where the new value stays below S + D, else 0.
template <class L>
void onsetBins(UpmixCore& c, SurroundTracker& s, float* level, float t, int k) {
    using V = typename L::V;
    const V zero = L::set(0.0f);
    const V one = L::set(1.0f);
    const V held = L::load(s.level + k);
    const V spread = L::load(s.spread + k);
    const V x = L::load(level + k);
    const V room = L::sub(L::add(held, spread), x);
    V below = L::ifGreaterEqual(room, zero, one, L::set(-1.0f));
    below = L::mul(L::set(0.5f), L::add(below, one));
    const V shape2 = L::load(c.shape2 + k);
    V fill = L::add(held, L::mul(spread, L::load(c.randomRun + k)));
    fill = notAbove<L>(fill, zero, zero);
    fill = L::mul(L::set(1.0f - t), L::mul(fill, shape2));
    const V above = L::sub(one, below);
    fill = L::mul(fill, above);
    V keep = L::add(L::load(c.shape1 + k), L::mul(L::set(t), shape2));
    keep = L::add(below, L::mul(above, keep));
    L::store(level + k, L::add(L::mul(x, keep), fill));
}

}  // namespace

// ---- HopCountRing -------------------------------------------------------------------------------------

void HopCountRing::reset() {
    vecFillInt(0, entries, 11);
    size = 11;
    readIndex = 0;
    writeIndex = 0;
}

void HopCountRing::push(int32_t value) {
    entries[writeIndex] = value;
    writeIndex = (writeIndex + 1) % size;
}

int32_t HopCountRing::pop() {
    const int32_t value = entries[readIndex];
    readIndex = (readIndex + 1) % size;
    return value;
}

// ---- construction ---------------------------------------------------------------------------------------

UpmixCore::UpmixCore() {
    gainCentre = 1.0f;
    gainFront = 1.0f;
    gainSurround = 1.0f;
    gainSpare = 1.0f;
    gainBypass = 1.0f;
    gainLfe = 1.0f;
    mode = 1;
    // The FFT pair, the histories and the LFE filter are members and already built; the processor's
    // kernels go in before any buffer is touched.
    installKernels();

    window = nullptr;
    input[0] = input[1] = nullptr;
    framed[0] = framed[1] = nullptr;
    power[0] = power[1] = nullptr;
    magnitude[0] = magnitude[1] = nullptr;
    unit[0] = unit[1] = nullptr;
    slowCrossRe = slowCrossIm = nullptr;
    slowPower[0] = slowPower[1] = nullptr;
    fastCrossRe = fastCrossIm = nullptr;
    fastPower[0] = fastPower[1] = nullptr;
    crossRe = crossIm = nullptr;
    correlation = coherence = q = gate = levelGate = ambience = pan = nullptr;
    dUnit[0] = dUnit[1] = nullptr;
    dMagnitude[0] = dMagnitude[1] = nullptr;
    dGate = dOneMinusGate = dAmbience = dPan = nullptr;
    gainL = gainR = gainC = nullptr;
    for (int c = 0; c < kChanCount; ++c) {
        mag[c] = spectrum[c] = signal[c] = accumulator[c] = delay[c] = nullptr;
    }
    outputBlock = nullptr;
    tukey = nullptr;
    halfband = nullptr;
    for (float*& w : work) w = nullptr;
    panLeft = panRight = panCentre = nullptr;
    attack = ramp = shape1 = shape2 = randomTable = ones = randomRun = nullptr;
    for (SurroundTracker& s : surround) s.held = s.level = s.spread = nullptr;
    ownedCount_ = 0;
    allocFailed_ = false;
    ready_ = false;

    aSlow = aFast = 1.0f;
    ended = 0;
    pendingFloats = 0;
    hopCounts.reset();
    blockRequest = kFirstRequest;
    writePos = -kUpmixHop;
    blockFloats = 0;
    outFloats = 0;
    carry = 0;
    skipCounter = 1;
    firstHop = 1;
    centreC = centreSR = centreSL = centreC0 = centreS0 = 0.0f;
    outFloatsNext = 0;
    panAccumulator = panPrevMean = 0.0f;
    std::memset(panDirections, 0, sizeof panDirections);
    panDirectionIndex = panRises = panFalls = 0;
    panBalance = panCentredness = 0.0f;
    monoState = mono = 0.0f;
    randomIndex = 0;
    std::memset(onset, 0, sizeof onset);

    window = static_cast<float*>(alignedAlloc(kUpmixFrame * 4, kSite, __LINE__));
    if (window != nullptr) {
        // Sine window: its square sums to 1 over two windows overlapping by half, so analysis and
        // synthesis with it reconstruct an unchanged spectrum exactly.
        const double step = 0.0061359233f;  // pi / 512
        for (int i = 0; i < kUpmixFrame; ++i) window[i] = static_cast<float>(std::sin((i + 0.5) * step));
    }
}

UpmixCore::~UpmixCore() {
    releaseBuffers();
    alignedFree(window, kSite, __LINE__);
    fft.destroy();
}

float* UpmixCore::allocArray(int n) {
    float* p = ownedCount_ == failAllocationAt ? nullptr : static_cast<float*>(alignedCalloc(n, 4, kSite, __LINE__));
    if (p == nullptr) allocFailed_ = true;
    return p;
}

void UpmixCore::releaseBuffers() {
    for (int i = 0; i < ownedCount_; ++i) {
        alignedFree(*owned_[i], kSite, __LINE__);
        *owned_[i] = nullptr;
    }
    ownedCount_ = 0;
    for (SpectralHistory& h : historyUnit) h.free();
    for (SpectralHistory& h : historyMagnitude) h.free();
    historyPan1.free();
    historyPan2.free();
    historyAmbience.free();
    historyGate.free();
}

bool UpmixCore::allocateBuffers() {
    allocFailed_ = false;
    auto take = [this](float*& p, int n) {
        p = allocArray(n);
        owned_[ownedCount_++] = &p;
    };
    for (int c = 0; c < 2; ++c) {
        take(input[c], kUpmixFrame);
        take(framed[c], kUpmixSplit);
        take(power[c], kUpmixBins);
        take(magnitude[c], kUpmixBins);
        take(unit[c], kUpmixSplit);
        take(slowPower[c], kUpmixBins);
        take(fastPower[c], kUpmixBins);
        take(dUnit[c], kUpmixSplit);
        take(dMagnitude[c], kUpmixBins);
        take(surround[c].held, kUpmixBins);
        take(surround[c].level, kUpmixBins);
        take(surround[c].spread, kUpmixBins);
    }
    take(slowCrossRe, kUpmixBins);
    take(slowCrossIm, kUpmixBins);
    take(fastCrossRe, kUpmixBins);
    take(fastCrossIm, kUpmixBins);
    take(crossRe, kUpmixBins);
    take(crossIm, kUpmixBins);
    take(correlation, kUpmixBins);
    take(coherence, kUpmixBins);
    take(q, kUpmixBins);
    take(gate, kUpmixBins);
    take(levelGate, kUpmixBins);
    take(ambience, kUpmixBins);
    take(pan, kUpmixBins);
    take(dGate, kUpmixBins);
    take(dOneMinusGate, kUpmixBins);
    take(dAmbience, kUpmixBins);
    take(dPan, kUpmixBins);
    take(gainL, kUpmixBins);
    take(gainR, kUpmixBins);
    take(gainC, kUpmixBins);
    for (int c = 0; c < kChanCount; ++c) {
        take(mag[c], kUpmixBins);
        take(spectrum[c], kUpmixSplit);
        take(signal[c], kUpmixFrame);
        take(accumulator[c], kUpmixFrame);
        take(delay[c], kUpmixHop);
    }
    take(outputBlock, kUpmixBlockFloats);
    take(tukey, kUpmixTukeySize);
    take(halfband, kUpmixBins);
    for (float*& w : work) take(w, kUpmixSplit);
    take(panLeft, panTableSize());
    take(panRight, panTableSize());
    take(panCentre, panTableSize());
    take(attack, 16);
    take(ramp, kUpmixBins);
    take(shape1, kUpmixBins);
    take(shape2, kUpmixBins);
    take(randomTable, kUpmixRandomSize);
    take(ones, kUpmixTukeySize);
    take(randomRun, kUpmixBins);

    bool ok = !allocFailed_;
    for (SpectralHistory& h : historyUnit) ok = h.create(3, kUpmixSplit) && ok;
    for (SpectralHistory& h : historyMagnitude) ok = h.create(3, kUpmixBins) && ok;
    ok = historyPan1.create(3, kUpmixBins) && ok;
    ok = historyPan2.create(2, kUpmixBins) && ok;
    ok = historyAmbience.create(5, kUpmixBins) && ok;
    ok = historyGate.create(5, kUpmixBins) && ok;
    return ok;
}

void UpmixCore::resetCounters() {
    blockRequest = kFirstRequest;
    writePos = -kUpmixHop;
    blockFloats = 0;
    carry = 0;
    pendingFloats = 0;
    outFloats = 0;
    outFloatsNext = 0;
    ended = 0;
    hopCounts.reset();
    firstHop = 1;
    skipCounter = 1;
    aSlow = aFast = 1.0f;
    panAccumulator = 0.0f;
    panPrevMean = 0.0f;
    vecFillInt(0, panDirections, 10);
    panDirectionIndex = 0;
    panRises = 0;
    panFalls = 0;
    panBalance = 0.0f;
    panCentredness = 0.0f;
    monoState = 0.0f;
    mono = 0.0f;
    randomIndex = 0;
    for (OnsetDetector& d : onset) {
        d.smoothed = 0.0f;
        vecFillInt(0, d.counts, 5);
        // The reader trails the writer by two hops: the counts it reads belong to the frame being
        // redistributed.
        d.writeIndex = 0;
        d.readIndex = 1;
    }
    lfe.reset();
}

int UpmixCore::Init(int* blockFloatsOut) {
    if (blockFloatsOut == nullptr) return 2;
    ready_ = false;
    releaseBuffers();
    if (window == nullptr || !lfe.valid() || !allocateBuffers() || !fft.create(kUpmixFrame)) {
        return 3;
    }

    buildPanGainTables(panLeft, panRight, panCentre);
    tukeyWindow(tukey, kUpmixTukeySize, 0.1f);
    vecFill(kOneBits, ones, kUpmixTukeySize);
    halfbandWeights(halfband, kUpmixBins);
    attackCurve(attack);
    for (int k = 0; k < kUpmixBins; ++k) ramp[k] = static_cast<float>(k + 1);
    shapingCurves(shape1, shape2, ones, kUpmixBins);
    buildRandomTable(randomTable, kUpmixRandomSize);
    centreGainsDefault(&centreC0, &centreS0, &centreS0);
    centreC = centreC0;
    centreSR = centreSL = centreS0;

    resetCounters();
    ready_ = true;
    *blockFloatsOut = kFirstRequest;
    return 0;
}

// ---- streaming ------------------------------------------------------------------------------------------

int UpmixCore::Process(const float* stereo, int nFloats, int* consumed, int* nextRequest, int* outFloatsOut,
                       int* finished) {
    const int n = nFloats < 0 ? 0 : nFloats;
    if (outFloatsOut != nullptr) *outFloatsOut = 0;
    outFloats = 0;
    if ((nFloats != 0 && stereo == nullptr) || consumed == nullptr || nextRequest == nullptr ||
        outFloatsOut == nullptr || finished == nullptr) {
        return 2;
    }
    // Half a stereo frame would leave the request counts odd and the de-interleaving out of step.
    if (n % 2 != 0) return 2;
    if (!ready_) return 2;  // Init has not run or has failed

    if (ended) {
        if (n == 0) {
            *finished = 1;
            return 0;
        }
        // New data after the end: a fresh stream, nothing of the earlier run survives.
        int request = 0;
        const int rc = Init(&request);
        if (rc != 0) return rc;
    }
    *finished = 0;

    if (n < blockRequest) {
        const int frames = n / 2;
        if (frames > 0) deinterleave(stereo, input[0] + kUpmixHop + writePos, input[1] + kUpmixHop + writePos, frames);
        blockRequest -= n;
        writePos += frames;
        blockFloats += n;
        pendingFloats += n;
        *consumed = n;
        *nextRequest = blockRequest;
        if (n > 0) return 0;

        // End of input: pad the open block with silence and run one hop on it.
        const int rest = kUpmixFrame - (kUpmixHop + writePos);
        vecFill(kZeroBits, input[0] + kUpmixHop + writePos, rest);
        vecFill(kZeroBits, input[1] + kUpmixHop + writePos, rest);
        writePos = 0;
        blockRequest = kBlockRequest;
        *consumed = 0;
        *nextRequest = kBlockRequest;
        const int total = carry + blockFloats;
        const int c = total < kBlockRequest ? total : kBlockRequest;
        carry = total - c;
        hopCounts.push(c);
        blockFloats = 0;
        hop(outFloatsOut, finished);
        return 0;
    }

    const int m = blockRequest;
    const int frames = m / 2;
    deinterleave(stereo, input[0] + kUpmixHop + writePos, input[1] + kUpmixHop + writePos, frames);
    blockFloats += m;
    pendingFloats += m;
    writePos = 0;
    blockRequest = kBlockRequest;
    *consumed = m;
    *nextRequest = kBlockRequest;
    // The first block carries two hops' worth; the surplus waits in carry and is counted at the end,
    // so the counts pushed add up to the whole input.
    const int c = blockFloats < kBlockRequest ? blockFloats : kBlockRequest;
    carry += blockFloats - c;
    hopCounts.push(c);
    blockFloats = 0;
    hop(outFloatsOut, finished);
    return 0;
}

int UpmixCore::GetOutput(float* dst, int* nFloats) {
    if (dst == nullptr || nFloats == nullptr) return 2;
    *nFloats = outFloats;
    if (outFloats > 0) vecCopy(outputBlock, dst, outFloats);
    return 0;
}

// ---- the hop --------------------------------------------------------------------------------------------

void UpmixCore::hop(int* outFloatsOut, int* finished) {
    analyse();
    // Until the second pan stage holds two rows there is no delayed frame to redistribute.
    if (!historyPan2.isFull()) return;
    redistribute();
    synthesise();
    limit();
    // The LFE delay line holds the block completed by the previous hop; each sample is filtered once.
    lfe.block(delay[kChanLfe], kUpmixHop);
    writeOutput();
    // The accumulator's first half becomes the next delay line, its second half moves down and the
    // second half starts from silence: one pass per channel.
    for (int c = 0; c < kChanCount; ++c) shiftAccumulator(accumulator[c], delay[c]);
    finishHop(outFloatsOut, finished);
}

void UpmixCore::analyse() {
    const int nb = kUpmixBins;
    float* t0 = work[0];

    mono = monoDetect(input[0], input[1], kUpmixFrame, t0, &monoState);

    // The transform runs in t0; the split spectrum lands in framed.
    for (int c = 0; c < 2; ++c) {
        vecMul(input[c], window, t0, kUpmixFrame);
        fft.forward(t0, t0, kUpmixFrame);
        splitSpectrum(t0, framed[c], nullptr, nb);
    }

    if (firstHop) {
        aSlow = 1.0f;
        aFast = 1.0f;
    } else {
        aSlow = 0.99f;
        aFast = 0.7f;
    }

    // Powers, cross spectrum, the slow and fast averages, correlation, coherence, gate, magnitudes,
    // unit spectra and pan, bin by bin; the level ratio waits in t0 for its logarithm.
    int bin = 0;
    for (; bin + 4 <= nb; bin += 4) analyseBins<PackedLanes>(*this, bin);
    for (; bin < nb; ++bin) analyseBins<ScalarLanes>(*this, bin);
    historyGate.push(gate);

    vecLn(t0, t0, nb);
    bin = 0;
    for (; bin + 4 <= nb; bin += 4) ambienceBins<PackedLanes>(*this, bin);
    for (; bin < nb; ++bin) ambienceBins<ScalarLanes>(*this, bin);
    historyAmbience.push(ambience);
    historyPan1.push(pan);

    // Pan tracker: how centred the low bins sit, and how often their mean turns.
    float sum = panAccumulator;
    for (int k = 0; k < 100; ++k) sum += pan[k];
    const float mean = sum / 100.0f;
    const int32_t direction = mean >= panPrevMean ? 1 : -1;
    const int32_t old = panDirections[panDirectionIndex];
    if (old == 1) --panRises;
    if (old == -1) --panFalls;
    panDirections[panDirectionIndex] = direction;
    if (direction == 1)
        ++panRises;
    else
        ++panFalls;
    panDirectionIndex = (panDirectionIndex + 1) % 10;
    float ratio = 1.0f;
    if (panRises != 0 || panFalls != 0) {
        const int32_t lo = panRises < panFalls ? panRises : panFalls;
        const int32_t hi = panRises < panFalls ? panFalls : panRises;
        ratio = static_cast<float>(lo) / static_cast<float>(hi);
    }
    panBalance = 0.1f * ratio + 0.9f * panBalance;
    panPrevMean = mean;
    panAccumulator = std::fabs(mean);
    const float absMean = std::fabs(mean);
    const float w = absMean < 0.025f ? 1.0f - 40.0f * absMean : 0.0f;
    if (mono != 0.0f)
        panCentredness = 0.98f * panCentredness + 0.02f * w;
    else
        panCentredness = 0.9f * panCentredness;

    // Onsets: a rise of the high-frequency weighted magnitude sum over its smoothed value.
    for (int c = 0; c < 2; ++c) {
        OnsetDetector& d = onset[c];
        const float e = static_cast<float>(vecDot(ramp, magnitude[c] + 27, 230));
        d.smoothed = 0.9f * d.smoothed + 0.1f * e;
        int32_t count = 0;
        if (e > d.smoothed) {
            count = d.counts[d.writeIndex] + 1;
            if (count > 16) count = 16;
        }
        d.writeIndex = (d.writeIndex + 1) % 5;
        d.counts[d.writeIndex] = count;
    }

    // The second pan stage starts one hop late, so its rows line up with the other delayed reads.
    if (skipCounter != 0) {
        --skipCounter;
    } else {
        historyPan1.readDelayed(pan);
        historyPan2.push(pan);
    }

    for (int c = 0; c < 2; ++c) {
        historyUnit[c].push(unit[c]);
        historyMagnitude[c].push(magnitude[c]);
        vecCopy(input[c] + kUpmixHop, input[c], kUpmixHop);
    }
    firstHop = 0;
}

void UpmixCore::redistribute() {
    const int nb = kUpmixBins;
    for (int c = 0; c < 2; ++c) {
        historyUnit[c].readDelayed(dUnit[c]);
        historyMagnitude[c].readDelayed(dMagnitude[c]);
    }
    historyGate.readBinomial(dGate);
    vecSub(ones, dGate, dOneMinusGate, nb);
    historyAmbience.readAverage(dAmbience);
    historyPan2.readDelayed(dPan);

    int32_t index[kUpmixBins];
    panToIndices(dPan, index, nb);
    for (int k = 0; k < nb; ++k) {
        const int i = index[k];
        gainL[k] = panLeft[i];
        gainR[k] = panRight[i];
        gainC[k] = panCentre[i];
    }

    const float* magL = dMagnitude[0];
    const float* magR = dMagnitude[1];

    if (mode == 1) {
        // Centre spill: a steady, centred, mono-like programme gets a lower centre with more of it
        // spread into L and R.
        const float x = mono * panCentredness;
        if (x == 0.0f || panBalance < 0.2f) {
            centreC = centreC0;
            centreSR = centreS0;
            centreSL = centreS0;
        } else {
            centreGainsFromDb(3.6f * x + 0.6f, &centreC, &centreSR, &centreSL);
        }
        // Coherent energy (1 - g of the sum) is panned over L, C, R; the rest stays where it was.  The
        // two lowest bins are not steered.
        redistributeBins<ScalarLanes>(*this, 0, true);
        redistributeBins<ScalarLanes>(*this, 1, true);
        redistributeBins<ScalarLanes>(*this, 2, false);
        redistributeBins<ScalarLanes>(*this, 3, false);
        int bin = 4;
        for (; bin + 4 <= nb; bin += 4) redistributeBins<PackedLanes>(*this, bin, false);
        for (; bin < nb; ++bin) redistributeBins<ScalarLanes>(*this, bin, false);

        trackSurround(0, mag[kChanLs]);
        trackSurround(1, mag[kChanRs]);
    } else {
        // Pass-through: L and R as they came, every other channel silent.
        vecCopy(magL, mag[kChanL], nb);
        vecCopy(magR, mag[kChanR], nb);
        vecFill(kZeroBits, mag[kChanC], nb);
        vecFill(kZeroBits, mag[kChanLs], nb);
        vecFill(kZeroBits, mag[kChanRs], nb);
        vecFill(kZeroBits, mag[kChanLfe], nb);
        // Keep the onset rings in step with their writers.
        for (OnsetDetector& d : onset) d.readIndex = (d.readIndex + 1) % 5;
    }

    // Back to complex spectra with the phases of the delayed frame; C and LFE take the mean of the
    // two unit spectra.
    float* h = work[2];
    int at = 0;
    for (; at + 4 <= kUpmixSplit; at += 4) meanUnit<PackedLanes>(*this, at);
    for (; at < kUpmixSplit; ++at) meanUnit<ScalarLanes>(*this, at);
    const float* phase[kChanCount] = {dUnit[0], dUnit[1], h, dUnit[0], dUnit[1], h};
    for (int c = 0; c < kChanCount; ++c) {
        // Unit spectrum times magnitude, written straight into the (re, im) pairs the inverse takes.
        const float* re = phase[c];
        const float* im = phase[c] + nb;
        const float* m = mag[c];
        float* packed = spectrum[c];
        int k = 0;
        for (; k + 4 <= nb; k += 4) {
            float r[4], i[4];
            for (int j = 0; j < 4; ++j) {
                r[j] = re[k + j] * m[k + j];
                i[j] = im[k + j] * m[k + j];
            }
            for (int j = 0; j < 4; ++j) {
                packed[2 * (k + j)] = r[j];
                packed[2 * (k + j) + 1] = i[j];
            }
        }
        for (; k < nb; ++k) {
            packed[2 * k] = re[k] * m[k];
            packed[2 * k + 1] = im[k] * m[k];
        }
        fft.inverse(packed, signal[c], kUpmixFrame);
    }
}

void UpmixCore::trackSurround(int side, float* level) {
    const int nb = kUpmixBins;
    OnsetDetector& d = onset[side];
    const int32_t n = d.counts[d.readIndex];
    d.readIndex = (d.readIndex + 1) % 5;
    SurroundTracker& s = surround[side];
    float* t0 = work[0];

    if (n == 0) {
        // No onset: follow the level slowly and remember how much it moves.
        int bin = 0;
        for (; bin + 4 <= nb; bin += 4) followBins<PackedLanes>(s, level, bin);
        for (; bin < nb; ++bin) followBins<ScalarLanes>(s, level, bin);
        return;
    }

    // After an onset: hold the level, and where the new value rises above the held level plus its
    // spread, replace the excess by a randomised ambience fading back in along the attack curve.
    vecCopy(s.held, s.level, nb);
    vecScale(0.1f, s.level, t0, nb);
    vecMax(s.spread, t0, s.spread, nb);
    const float t = attack[n - 1];

    const int first = kUpmixRandomSize - randomIndex < nb ? kUpmixRandomSize - randomIndex : nb;
    vecCopy(randomTable + randomIndex, randomRun, first);
    if (first < nb) vecCopy(randomTable, randomRun + first, nb - first);
    randomIndex = (randomIndex + nb) % kUpmixRandomSize;

    int bin = 0;
    for (; bin + 4 <= nb; bin += 4) onsetBins<PackedLanes>(*this, s, level, t, bin);
    for (; bin < nb; ++bin) onsetBins<ScalarLanes>(*this, s, level, t, bin);
}

void UpmixCore::synthesise() {
    // Window each signal and overlap-add it, one pass per channel: signal = signal x window, then
    // accumulator = accumulator + signal, in float as the two kernel calls did.
    for (int c = 0; c < kChanCount; ++c) {
        float* x = signal[c];
        float* acc = accumulator[c];
        for (int i = 0; i < kUpmixFrame; i += 4) {
            const __m128 windowed = _mm_mul_ps(_mm_load_ps(x + i), _mm_load_ps(window + i));
            _mm_store_ps(x + i, windowed);
            _mm_store_ps(acc + i, _mm_add_ps(_mm_load_ps(acc + i), windowed));
        }
    }
}

void UpmixCore::limit() {
    // The limiter spans the delay line (the block about to go out) and the accumulator (its look-ahead),
    // shaped by the rising taper and flat part of the Tukey window.
    float* t0 = work[0];
    float* t1 = work[1];
    struct Span {
        int offset;  // into the Tukey window
        int length;
        bool inDelay;
    };
    const Span spans[2] = {{0, kUpmixHop, true}, {kUpmixHop, kUpmixFrame, false}};
    auto part = [this](int c, bool inDelay) { return inDelay ? delay[c] : accumulator[c]; };

    const float peakC = peakMagnitude(accumulator[kChanC], kUpmixFrame);
    if (peakC > 1.0f) {
        // Centre overload moves into L and R at equal power.
        const float g = 1.0f - 1.0f / peakC;
        const float k = kHalfPower * g;
        for (const Span& s : spans) {
            float* cc = part(kChanC, s.inDelay);
            float* ll = part(kChanL, s.inDelay);
            float* rr = part(kChanR, s.inDelay);
            vecScale(k, tukey + s.offset, t0, s.length);
            vecMul(t0, cc, t0, s.length);
            vecAdd(ll, t0, ll, s.length);
            vecAdd(rr, t0, rr, s.length);
            vecScale(g, tukey + s.offset, t1, s.length);
            vecSub(ones, t1, t1, s.length);
            vecMul(cc, t1, cc, s.length);
        }
    }
    const int limited[2] = {kChanL, kChanR};
    for (int c : limited) {
        const float peak = peakMagnitude(accumulator[c], kUpmixFrame);
        if (!(peak > 1.0f)) continue;
        const float g = 1.0f - 1.0f / peak;
        for (const Span& s : spans) {
            float* x = part(c, s.inDelay);
            vecScale(g, tukey + s.offset, t1, s.length);
            vecSub(ones, t1, t1, s.length);
            vecMul(x, t1, x, s.length);
        }
    }
}

void UpmixCore::writeOutput() {
    float* out = outputBlock;
    if (mode == 1) {
        // Interleaved L, R, C, LFE, Ls, Rs, each sample times its channel's gain, frame by frame.
        const float* l = delay[kChanL];
        const float* r = delay[kChanR];
        const float* c = delay[kChanC];
        const float* lfeIn = delay[kChanLfe];
        const float* ls = delay[kChanLs];
        const float* rs = delay[kChanRs];
        for (int i = 0; i < kUpmixHop; ++i) {
            float* frame = out + kUpmixChannels * i;
            frame[0] = gainFront * l[i];
            frame[1] = gainFront * r[i];
            frame[2] = gainCentre * c[i];
            frame[3] = gainLfe * lfeIn[i];
            frame[4] = gainSurround * ls[i];
            frame[5] = gainSurround * rs[i];
        }
    } else {
        vecFill(kZeroBits, out, kUpmixBlockFloats);
        vecScaleStrided(gainBypass, delay[kChanL], 1, out + 0, kUpmixChannels, kUpmixHop);
        vecScaleStrided(gainBypass, delay[kChanR], 1, out + 1, kUpmixChannels, kUpmixHop);
    }
}

void UpmixCore::finishHop(int* outFloatsOut, int* finished) {
    // The count reported now was computed one hop ago: each block goes out with exactly the number of
    // valid input frames of its position.
    const int32_t c = hopCounts.pop();
    pendingFloats -= c;
    *outFloatsOut = outFloatsNext;
    outFloatsNext = 3 * c;
    outFloats = *outFloatsOut;
    if (pendingFloats == 0) {
        ended = 1;
        *finished = 1;
    }
}

// ---- Upmixer --------------------------------------------------------------------------------------------

Upmixer::Upmixer() : core_(new UpmixCore()) {}

Upmixer::~Upmixer() = default;

int Upmixer::Init(int* blockFloats) { return core_->Init(blockFloats); }

int Upmixer::Process(const float* stereo, int nFloats, int* consumed, int* nextRequest, int* outFloats, int* finished) {
    return core_->Process(stereo, nFloats, consumed, nextRequest, outFloats, finished);
}

int Upmixer::GetOutput(float* dst, int* nFloats) { return core_->GetOutput(dst, nFloats); }
