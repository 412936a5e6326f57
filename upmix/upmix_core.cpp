// The upmixer (module upmix_core), in this order: construction, buffers and tables; streaming (input
// blocks, output hand-over); the hop and its steps (analysis, redistribution, surround trackers,
// synthesis, limiter, output); the Upmixer interface.
#include "upmix/upmix_core.h"

#include <cmath>
#include <memory>

#include <emmintrin.h>

#include "kernels/aligned_array.h"
#include "kernels/cpu_info.h"
#include "kernels/simd_lanes.h"
#include "kernels/sse_kernels.h"
#include "kernels/vector_kernels.h"
#include "upmix/lfe_run.h"
#include "upmix/upmix_bins.h"
#include "upmix/upmix_bins_avx.h"
#include "upmix/upmixer.h"

namespace {

const char kSite[] = "upmix_core";

constexpr std::uint32_t kZeroBits = 0u;
constexpr std::uint32_t kOneBits = 0x3F800000u;  // 1.0f

}  // namespace

// ---- HopCountRing -----------------------------------------------------------------------------------

void HopCountRing::push(int32_t value) {
    entries[writeIndex] = value;
    writeIndex = (writeIndex + 1) % size;
}

int32_t HopCountRing::pop() {
    const int32_t value = entries[readIndex];
    readIndex = (readIndex + 1) % size;
    return value;
}

// ---- Construction, buffers and tables ---------------------------------------------------------------

UpmixCore::UpmixCore() {
    // The FFT pair, the histories and the LFE filter are members and already built; the processor's
    // kernels go in before any buffer is touched.
    installKernels();
    if (window.allocateUninitialised(kUpmixFrame, kSite, __LINE__)) {
        // Sine window: its square sums to 1 over two windows overlapping by half, so analysis and
        // synthesis with it reconstruct an unchanged spectrum exactly.
        const double step = 0.0061359233f;  // pi / 512
        for (int i = 0; i < kUpmixFrame; ++i) window[i] = static_cast<float>(std::sin((i + 0.5) * step));
    }
}

template <class Fn>
void UpmixCore::forEachBuffer(Fn fn) {
    for (int side = 0; side < kSideCount; ++side) {
        fn(input[side], kUpmixFrame);
        fn(framed[side], kUpmixSplit);
        fn(power[side], kUpmixBins);
        fn(magnitude[side], kUpmixBins);
        fn(unit[side], kUpmixSplit);
        fn(slowPower[side], kUpmixBins);
        fn(fastPower[side], kUpmixBins);
        fn(dMagnitude[side], kUpmixBins);
        fn(surround[side].held, kUpmixBins);
        fn(surround[side].level, kUpmixBins);
        fn(surround[side].spread, kUpmixBins);
    }
    fn(slowCrossRe, kUpmixBins);
    fn(slowCrossIm, kUpmixBins);
    fn(fastCrossRe, kUpmixBins);
    fn(fastCrossIm, kUpmixBins);
    fn(crossRe, kUpmixBins);
    fn(crossIm, kUpmixBins);
    fn(correlation, kUpmixBins);
    fn(coherence, kUpmixBins);
    fn(q, kUpmixBins);
    fn(gate, kUpmixBins);
    fn(levelGate, kUpmixBins);
    fn(ambience, kUpmixBins);
    fn(pan, kUpmixBins);
    fn(dGate, kUpmixBins);
    fn(dOneMinusGate, kUpmixBins);
    fn(dAmbience, kUpmixBins);
    fn(dPan, kUpmixBins);
    fn(gainL, kUpmixBins);
    fn(gainR, kUpmixBins);
    fn(gainC, kUpmixBins);
    for (int c = 0; c < kChanCount; ++c) {
        fn(mag[c], kUpmixBins);
        fn(spectrum[c], kUpmixSplit);
        fn(signal[c], kUpmixFrame);
        fn(accumulator[c], kUpmixFrame);
        fn(delay[c], kUpmixHop);
    }
    fn(outputBlock, kUpmixBlockFloats);
    fn(tukey, kUpmixTukeySize);
    fn(halfband, kUpmixBins);
    for (AlignedArray<float>& w : work) fn(w, kUpmixSplit);
    fn(panLeft, panTableSize());
    fn(panRight, panTableSize());
    fn(panCentre, panTableSize());
    fn(attack, 16);
    fn(ramp, kUpmixBins);
    fn(shape1, kUpmixBins);
    fn(shape2, kUpmixBins);
    fn(randomTable, kUpmixRandomSize);
    fn(ones, kUpmixTukeySize);
    fn(randomRun, kUpmixBins);
}

bool UpmixCore::allocateBuffers() {
    // Every buffer starts zeroed; after a failure the rest are still requested, and all are released by
    // the next Init or the destructor.
    bool ok = true;
    int index = 0;
    forEachBuffer([&](AlignedArray<float>& a, int floats) {
        const bool made = index++ != failAllocationAt && a.allocate(floats, kSite, __LINE__);
        ok = made && ok;
    });
    for (SpectralHistory& h : historyUnit) ok = h.create(3, kUpmixSplit) && ok;
    for (SpectralHistory& h : historyMagnitude) ok = h.create(3, kUpmixBins) && ok;
    ok = historyPan1.create(3, kUpmixBins) && ok;
    ok = historyPan2.create(2, kUpmixBins) && ok;
    ok = historyAmbience.create(5, kUpmixBins) && ok;
    ok = historyGate.create(5, kUpmixBins) && ok;
    return ok;
}

void UpmixCore::releaseBuffers() {
    forEachBuffer([](AlignedArray<float>& a, int) { a.reset(); });
    for (SpectralHistory& h : historyUnit) h.free();
    for (SpectralHistory& h : historyMagnitude) h.free();
    historyPan1.free();
    historyPan2.free();
    historyAmbience.free();
    historyGate.free();
}

void UpmixCore::buildTables() {
    buildPanGainTables(panLeft.data(), panRight.data(), panCentre.data());
    tukeyWindow(tukey.data(), kUpmixTukeySize, 0.1f);
    vecFill(kOneBits, ones.data(), kUpmixTukeySize);
    halfbandWeights(halfband.data(), kUpmixBins);
    attackCurve(attack.data());
    for (int k = 0; k < kUpmixBins; ++k) ramp[k] = static_cast<float>(k + 1);
    shapingCurves(shape1.data(), shape2.data(), ones.data(), kUpmixBins);
    buildRandomTable(randomTable.data(), kUpmixRandomSize);
    centreGainsDefault(&centreC0, &centreS0, &centreS0);
    centreC = centreC0;
    centreSR = centreSL = centreS0;
}

int UpmixCore::Init(int* blockFloatsOut) {
    if (blockFloatsOut == nullptr) return 2;
    ready_ = false;
    releaseBuffers();
    if (!window.allocated() || !lfe.valid() || !allocateBuffers() || !fft.create(kUpmixFrame)) {
        return 3;
    }
    buildTables();
    useWideLanes(cpuHasAvx());
    static_cast<UpmixStreamState&>(*this) = UpmixStreamState();
    lfe.reset();
    ready_ = true;
    *blockFloatsOut = kUpmixFirstRequest;
    return 0;
}

void UpmixCore::useWideLanes(bool wide) {
    wideLanes = wide;
    for (int side = 0; side < kSideCount; ++side) {
        historyUnit[side].wideLanes = wide;
        historyMagnitude[side].wideLanes = wide;
    }
    for (SpectralHistory* h : {&historyPan1, &historyPan2, &historyAmbience, &historyGate}) h->wideLanes = wide;
}

// ---- Streaming --------------------------------------------------------------------------------------

namespace {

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

}  // namespace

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

    float* left = input[kLeft].data() + kUpmixHop + writePos;
    float* right = input[kRight].data() + kUpmixHop + writePos;
    if (n < blockRequest) {
        const int frames = n / 2;
        if (frames > 0) deinterleave(stereo, left, right, frames);
        blockRequest -= n;
        writePos += frames;
        blockFloats += n;
        pendingFloats += n;
        *consumed = n;
        *nextRequest = blockRequest;
        if (n > 0) return 0;

        // End of input: pad the open block with silence and run one hop on it.
        const int rest = kUpmixFrame - (kUpmixHop + writePos);
        vecFill(kZeroBits, input[kLeft].data() + kUpmixHop + writePos, rest);
        vecFill(kZeroBits, input[kRight].data() + kUpmixHop + writePos, rest);
        writePos = 0;
        blockRequest = kUpmixBlockRequest;
        *consumed = 0;
        *nextRequest = kUpmixBlockRequest;
        const int total = carry + blockFloats;
        const int c = total < kUpmixBlockRequest ? total : kUpmixBlockRequest;
        carry = total - c;
        hopCounts.push(c);
        blockFloats = 0;
        hop(outFloatsOut, finished);
        return 0;
    }

    const int m = blockRequest;
    deinterleave(stereo, left, right, m / 2);
    blockFloats += m;
    pendingFloats += m;
    writePos = 0;
    blockRequest = kUpmixBlockRequest;
    *consumed = m;
    *nextRequest = kUpmixBlockRequest;
    // The first block carries two hops' worth; the surplus waits in carry and is counted at the end,
    // so the counts pushed add up to the whole input.
    const int c = blockFloats < kUpmixBlockRequest ? blockFloats : kUpmixBlockRequest;
    carry += blockFloats - c;
    hopCounts.push(c);
    blockFloats = 0;
    hop(outFloatsOut, finished);
    return 0;
}

int UpmixCore::GetOutput(float* dst, int* nFloats) {
    if (dst == nullptr || nFloats == nullptr) return 2;
    *nFloats = outFloats;
    if (outFloats > 0) vecCopy(outputBlock.data(), dst, outFloats);
    return 0;
}

// ---- The hop ----------------------------------------------------------------------------------------

namespace {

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

}  // namespace

void UpmixCore::hop(int* outFloatsOut, int* finished) {
    analyse();
    // Until the second pan stage holds two rows there is no delayed frame to redistribute.
    if (!historyPan2.isFull()) return;
    redistribute();
    synthesise();
    limit();
    // The LFE delay line holds the block completed by the previous hop; writeOutput filters each of its
    // samples once.
    writeOutput();
    // The accumulator's first half becomes the next delay line, its second half moves down and the
    // second half starts from silence: one pass per channel.
    for (int c = 0; c < kChanCount; ++c) shiftAccumulator(accumulator[c].data(), delay[c].data());
    finishHop(outFloatsOut, finished);
}

// ---- Analysis ---------------------------------------------------------------------------------------

namespace {

// sums[0] = vecDot(w, a, n), sums[1] = vecDot(w, b, n).  Where the installed vecDot sums the products in
// double precision in element order (the portable kernel, and the SSE kernel on arrays off the 16-byte
// grid), the two sums run side by side in the two lanes of one register: the same products and additions
// in the same order, but two chains of dependent additions at the cost of one.
void weightedSums(const float* w, const float* a, const float* b, int n, double* sums) {
    const bool inOrder =
        gKernelDispatchTable.vecDot == portableKernelTable().vecDot ||
        (gKernelDispatchTable.vecDot == &sse::vecDot && !(isAligned16(w) && isAligned16(a) && isAligned16(b)));
    if (!inOrder || n <= 0) {
        sums[0] = vecDot(w, a, n);
        sums[1] = vecDot(w, b, n);
        return;
    }
    __m128d acc = _mm_mul_pd(_mm_set1_pd(w[0]), _mm_set_pd(b[0], a[0]));
    for (int i = 1; i < n; ++i) acc = _mm_add_pd(acc, _mm_mul_pd(_mm_set1_pd(w[i]), _mm_set_pd(b[i], a[i])));
    _mm_storel_pd(sums, acc);
    _mm_storeh_pd(sums + 1, acc);
}

}  // namespace

void UpmixCore::analyse() {
    const int nb = kUpmixBins;
    float* t0 = work[0].data();

    mono = monoDetect(input[kLeft].data(), input[kRight].data(), kUpmixFrame, t0, &monoState);

    // The windowed frame in t0; its split spectrum lands in framed.
    for (int side = 0; side < kSideCount; ++side) {
        vecMul(input[side].data(), window.data(), t0, kUpmixFrame);
        fft.forwardSplit(t0, framed[side].data(), work[1].data(), kUpmixFrame);
    }

    if (firstHop) {
        aSlow = 1.0f;
        aFast = 1.0f;
    } else {
        aSlow = 0.99f;
        aFast = 0.7f;
    }

    if (wideLanes) {
        analyseBinsAvx(*this, 0, nb);
    } else {
        forEachLane(0, nb, [this](auto lanes, int bin) { analyseBins<decltype(lanes)>(*this, bin); });
    }
    historyGate.push(gate.data());

    vecLn(t0, t0, nb);
    if (wideLanes) {
        ambienceBinsAvx(*this, 0, nb);
    } else {
        forEachLane(0, nb, [this](auto lanes, int bin) { ambienceBins<decltype(lanes)>(*this, bin); });
    }
    historyAmbience.push(ambience.data());
    historyPan1.push(pan.data());

    trackPan();
    detectOnsets();

    // The second pan stage starts one hop late, so its rows line up with the other delayed reads.
    if (skipCounter != 0) {
        --skipCounter;
    } else {
        historyPan1.readDelayed(pan.data());
        historyPan2.push(pan.data());
    }

    for (int side = 0; side < kSideCount; ++side) {
        historyUnit[side].push(unit[side].data());
        historyMagnitude[side].push(magnitude[side].data());
        vecCopy(input[side].data() + kUpmixHop, input[side].data(), kUpmixHop);
    }
    firstHop = 0;
}

// How centred the low bins sit, and how often their mean turns: the mean of bins 0 .. 99 of pan (the
// previous |mean| carried into the sum), its direction ring, the balance and, with the mono measure, v.
void UpmixCore::trackPan() {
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
}

// Onsets: a rise of the high-frequency weighted magnitude sum over its smoothed value.
void UpmixCore::detectOnsets() {
    double energy[kSideCount];
    weightedSums(ramp.data(), magnitude[kLeft].data() + 27, magnitude[kRight].data() + 27, 230, energy);
    for (int side = 0; side < kSideCount; ++side) {
        OnsetDetector& d = onset[side];
        const float e = static_cast<float>(energy[side]);
        d.smoothed = 0.9f * d.smoothed + 0.1f * e;
        int32_t count = 0;
        if (e > d.smoothed) {
            count = d.counts[d.writeIndex] + 1;
            if (count > 16) count = 16;
        }
        d.writeIndex = (d.writeIndex + 1) % 5;
        d.counts[d.writeIndex] = count;
    }
}

// ---- Redistribution ---------------------------------------------------------------------------------

void UpmixCore::redistribute() {
    const int nb = kUpmixBins;
    for (int side = 0; side < kSideCount; ++side) {
        dUnit[side] = historyUnit[side].takeDelayed();
        historyMagnitude[side].readDelayed(dMagnitude[side].data());
    }
    historyGate.readBinomial(dGate.data());
    vecSub(ones.data(), dGate.data(), dOneMinusGate.data(), nb);
    historyAmbience.readAverage(dAmbience.data());
    historyPan2.readDelayed(dPan.data());

    int32_t index[kUpmixBins];
    panToIndices(dPan.data(), index, nb);
    for (int k = 0; k < nb; ++k) {
        const int i = index[k];
        gainL[k] = panLeft[i];
        gainR[k] = panRight[i];
        gainC[k] = panCentre[i];
    }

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
        if (wideLanes) {
            redistributeBinsAvx(*this, 4, nb);
        } else {
            forEachLane(4, nb, [this](auto lanes, int bin) { redistributeBins<decltype(lanes)>(*this, bin, false); });
        }

        trackSurround(kLeft, mag[kChanLs].data());
        trackSurround(kRight, mag[kChanRs].data());
    } else {
        // Pass-through: L and R as they came, every other channel silent.
        vecCopy(dMagnitude[kLeft].data(), mag[kChanL].data(), nb);
        vecCopy(dMagnitude[kRight].data(), mag[kChanR].data(), nb);
        vecFill(kZeroBits, mag[kChanC].data(), nb);
        vecFill(kZeroBits, mag[kChanLs].data(), nb);
        vecFill(kZeroBits, mag[kChanRs].data(), nb);
        vecFill(kZeroBits, mag[kChanLfe].data(), nb);
        // Keep the onset rings in step with their writers.
        for (OnsetDetector& d : onset) d.readIndex = (d.readIndex + 1) % 5;
    }

    // Back to complex spectra with the phases of the delayed frame; C and LFE take the mean of the
    // two unit spectra.
    if (wideLanes) {
        meanUnitAvx(*this, 0, kUpmixSplit);
    } else {
        forEachLane(0, kUpmixSplit, [this](auto lanes, int at) { meanUnit<decltype(lanes)>(*this, at); });
    }
    const float* phase[kChanCount];
    phase[kChanL] = dUnit[kLeft];
    phase[kChanR] = dUnit[kRight];
    phase[kChanC] = work[2].data();
    phase[kChanLs] = dUnit[kLeft];
    phase[kChanRs] = dUnit[kRight];
    phase[kChanLfe] = work[2].data();
    for (int c = 0; c < kChanCount; ++c) {
        const float* p = phase[c];
        const float* m = mag[c].data();
        float* split = spectrum[c].data();
        if (wideLanes) {
            scaleUnitAvx(p, m, split, 0, kUpmixBins);
        } else {
            forEachLane(0, kUpmixBins, [=](auto lanes, int bin) { scaleUnit<decltype(lanes)>(p, m, split, bin); });
        }
    }
}

// ---- Surround trackers ------------------------------------------------------------------------------

void UpmixCore::trackSurround(int side, float* level) {
    const int nb = kUpmixBins;
    OnsetDetector& d = onset[side];
    const int32_t n = d.counts[d.readIndex];
    d.readIndex = (d.readIndex + 1) % 5;
    SurroundTracker& s = surround[side];
    float* t0 = work[0].data();

    if (n == 0) {
        // No onset: follow the level slowly and remember how much it moves.
        if (wideLanes) {
            followBinsAvx(s, level, 0, nb);
        } else {
            forEachLane(0, nb, [&](auto lanes, int bin) { followBins<decltype(lanes)>(s, level, bin); });
        }
        return;
    }

    // After an onset: hold the level, and where the new value rises above the held level plus its
    // spread, replace the excess by a randomised ambience fading back in along the attack curve.
    vecCopy(s.held.data(), s.level.data(), nb);
    vecScale(0.1f, s.level.data(), t0, nb);
    vecMax(s.spread.data(), t0, s.spread.data(), nb);
    const float t = attack[n - 1];

    const int first = kUpmixRandomSize - randomIndex < nb ? kUpmixRandomSize - randomIndex : nb;
    vecCopy(randomTable.data() + randomIndex, randomRun.data(), first);
    if (first < nb) vecCopy(randomTable.data(), randomRun.data() + first, nb - first);
    randomIndex = (randomIndex + nb) % kUpmixRandomSize;

    if (wideLanes) {
        onsetBinsAvx(*this, s, level, t, 0, nb);
    } else {
        forEachLane(0, nb, [&](auto lanes, int bin) { onsetBins<decltype(lanes)>(*this, s, level, t, bin); });
    }
}

// ---- Synthesis --------------------------------------------------------------------------------------

void UpmixCore::synthesise() {
    // Each channel's spectrum back to a time signal, windowed and overlap-added while the signal is
    // fresh: accumulator = accumulator + signal x window, in float as the two kernel calls did.
    const float* w = window.data();
    for (int c = 0; c < kChanCount; ++c) {
        float* x = signal[c].data();
        float* acc = accumulator[c].data();
        fft.inverseSplit(spectrum[c].data(), x, work[1].data(), kUpmixFrame);
        for (int i = 0; i < kUpmixFrame; i += 4) {
            const __m128 windowed = _mm_mul_ps(_mm_load_ps(x + i), _mm_load_ps(w + i));
            _mm_store_ps(acc + i, _mm_add_ps(_mm_load_ps(acc + i), windowed));
        }
    }
}

// ---- Limiter ----------------------------------------------------------------------------------------

namespace {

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

}  // namespace

void UpmixCore::limit() {
    // The limiter spans the delay line (the block about to go out) and the accumulator (its look-ahead),
    // shaped by the rising taper and flat part of the Tukey window.
    float* t0 = work[0].data();
    float* t1 = work[1].data();
    struct Span {
        int offset;  // into the Tukey window
        int length;
        bool inDelay;
    };
    const Span spans[2] = {{0, kUpmixHop, true}, {kUpmixHop, kUpmixFrame, false}};
    auto part = [this](int c, bool inDelay) { return inDelay ? delay[c].data() : accumulator[c].data(); };

    const float peakC = peakMagnitude(accumulator[kChanC].data(), kUpmixFrame);
    if (peakC > 1.0f) {
        // Centre overload moves into L and R at equal power.
        const float g = 1.0f - 1.0f / peakC;
        const float k = kHalfPower * g;
        for (const Span& s : spans) {
            float* cc = part(kChanC, s.inDelay);
            float* ll = part(kChanL, s.inDelay);
            float* rr = part(kChanR, s.inDelay);
            vecScale(k, tukey.data() + s.offset, t0, s.length);
            vecMul(t0, cc, t0, s.length);
            vecAdd(ll, t0, ll, s.length);
            vecAdd(rr, t0, rr, s.length);
            vecScale(g, tukey.data() + s.offset, t1, s.length);
            vecSub(ones.data(), t1, t1, s.length);
            vecMul(cc, t1, cc, s.length);
        }
    }
    const int limited[2] = {kChanL, kChanR};
    for (int c : limited) {
        const float peak = peakMagnitude(accumulator[c].data(), kUpmixFrame);
        if (!(peak > 1.0f)) continue;
        const float g = 1.0f - 1.0f / peak;
        for (const Span& s : spans) {
            float* x = part(c, s.inDelay);
            vecScale(g, tukey.data() + s.offset, t1, s.length);
            vecSub(ones.data(), t1, t1, s.length);
            vecMul(x, t1, x, s.length);
        }
    }
}

// ---- Output -----------------------------------------------------------------------------------------

void UpmixCore::writeOutput() {
    float* out = outputBlock.data();
    if (mode == 1) {
        // Each output frame from the delay lines, each sample times its channel's gain.  The frames are
        // written as the LFE filter hands out its samples: the filter's recursion is a long chain of
        // dependent operations, and the rest of each frame fills the time it waits.
        const float* l = delay[kChanL].data();
        const float* r = delay[kChanR].data();
        const float* c = delay[kChanC].data();
        const float* ls = delay[kChanLs].data();
        const float* rs = delay[kChanRs].data();
        const float gf = gainFront, gc = gainCentre, gl = gainLfe, gs = gainSurround;
        lfe.run(delay[kChanLfe].data(), kUpmixHop, [=](int i, float lfeSample) {
            float* frame = out + kUpmixChannels * i;
            frame[kOutL] = gf * l[i];
            frame[kOutR] = gf * r[i];
            frame[kOutC] = gc * c[i];
            frame[kOutLfe] = gl * lfeSample;
            frame[kOutLs] = gs * ls[i];
            frame[kOutRs] = gs * rs[i];
        });
    } else {
        // The LFE is filtered all the same, so the filter's state follows the stream.
        lfe.block(delay[kChanLfe].data(), kUpmixHop);
        vecFill(kZeroBits, out, kUpmixBlockFloats);
        vecScaleStrided(gainBypass, delay[kChanL].data(), 1, out + kOutL, kUpmixChannels, kUpmixHop);
        vecScaleStrided(gainBypass, delay[kChanR].data(), 1, out + kOutR, kUpmixChannels, kUpmixHop);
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

// ---- Upmixer ----------------------------------------------------------------------------------------

Upmixer::Upmixer() : core_(std::make_unique<UpmixCore>()) {}

Upmixer::~Upmixer() = default;

int Upmixer::Init(int* blockFloats) { return core_->Init(blockFloats); }

int Upmixer::Process(const float* stereo, int nFloats, int* consumed, int* nextRequest, int* outFloats, int* finished) {
    return core_->Process(stereo, nFloats, consumed, nextRequest, outFloats, finished);
}

int Upmixer::GetOutput(float* dst, int* nFloats) { return core_->GetOutput(dst, nFloats); }
