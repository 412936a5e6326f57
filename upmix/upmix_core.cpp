#include "upmix/upmix_core.h"

#include <cmath>
#include <cstring>

#include "kernels/aligned_alloc.h"
#include "kernels/vector_kernels.h"
#include "upmix/upmixer.h"

namespace {

const char kSite[] = "upmix_core";

constexpr std::uint32_t kZeroBits = 0u;
constexpr std::uint32_t kOneBits = 0x3F800000u;  // 1.0f

constexpr int kFirstRequest = 1024;  // the first block fills the whole analysis window
constexpr int kBlockRequest = 512;   // later blocks: one hop of stereo frames
constexpr float kHalfPower = 0.70710677f;

// avg = (1 - a) avg + a x value, each product rounded to float before the sum.  One pass in blocks of
// four (read before written, so the compiler packs them) instead of three kernel calls.
void smoothInto(float* avg, const float* value, float a, int n) {
    const float keep = 1.0f - a;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        float x[4], v[4];
        for (int j = 0; j < 4; ++j) {
            x[j] = avg[i + j];
            v[j] = value[i + j];
        }
        for (int j = 0; j < 4; ++j) {
            const float held = keep * x[j];
            const float added = a * v[j];
            x[j] = held + added;
        }
        for (int j = 0; j < 4; ++j) avg[i + j] = x[j];
    }
    for (; i < n; ++i) {
        const float held = keep * avg[i];
        const float added = a * value[i];
        avg[i] = held + added;
    }
}

// Stereo frames to the L and R analysis buffers, four frames at a time (which the compiler turns into
// shuffles).
void deinterleave(const float* stereo, float* left, float* right, int frames) {
    int i = 0;
    for (; i + 4 <= frames; i += 4) {
        float l[4], r[4];
        for (int j = 0; j < 4; ++j) {
            l[j] = stereo[2 * (i + j)];
            r[j] = stereo[2 * (i + j) + 1];
        }
        for (int j = 0; j < 4; ++j) {
            left[i + j] = l[j];
            right[i + j] = r[j];
        }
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
    float* p = ownedCount_ == failAllocationAt ? nullptr
                                               : static_cast<float*>(alignedCalloc(n, 4, kSite, __LINE__));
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
    for (int c = 0; c < kChanCount; ++c) vecCopy(accumulator[c], delay[c], kUpmixHop);
    finishHop(outFloatsOut, finished);
    for (int c = 0; c < kChanCount; ++c) {
        vecCopy(accumulator[c] + kUpmixHop, accumulator[c], kUpmixHop);
        vecFill(kZeroBits, accumulator[c] + kUpmixHop, kUpmixHop);
    }
}

void UpmixCore::analyse() {
    const int nb = kUpmixBins;
    float* t0 = work[0];
    float* t1 = work[1];

    mono = monoDetect(input[0], input[1], kUpmixFrame, t0, &monoState);

    for (int c = 0; c < 2; ++c) {
        vecMul(input[c], window, framed[c], kUpmixFrame);
        fft.forward(framed[c], framed[c], kUpmixFrame);
        splitSpectrum(framed[c], framed[c], t0, nb);
        const float* re = framed[c];
        const float* im = framed[c] + nb;
        vecMul(re, re, power[c], nb);
        vecMul(im, im, t0, nb);
        vecAdd(power[c], t0, power[c], nb);
        // Floor the powers so every later division stays finite, silence included.
        clampNotAbove(power[c], 1e-10f, 1e-10f, nb);
    }
    const float* reL = framed[0];
    const float* imL = framed[0] + nb;
    const float* reR = framed[1];
    const float* imR = framed[1] + nb;

    if (firstHop) {
        aSlow = 1.0f;
        aFast = 1.0f;
    } else {
        aSlow = 0.99f;
        aFast = 0.7f;
    }

    // Cross spectrum L x conj(R).
    vecMul(reL, reR, crossRe, nb);
    vecMul(imL, imR, t0, nb);
    vecAdd(crossRe, t0, crossRe, nb);
    vecMul(imL, reR, crossIm, nb);
    vecMul(reL, imR, t0, nb);
    vecSub(crossIm, t0, crossIm, nb);

    // Correlation from the slow averages.
    smoothInto(slowCrossRe, crossRe, aSlow, nb);
    smoothInto(slowCrossIm, crossIm, aSlow, nb);
    smoothInto(slowPower[0], power[0], aSlow, nb);
    smoothInto(slowPower[1], power[1], aSlow, nb);
    vecMul(slowPower[0], slowPower[1], t0, nb);
    vecSqrt(t0, t0, nb);
    vecDiv(slowCrossRe, t0, correlation, nb);
    clampNotAbove(correlation, 0.0f, 0.0f, nb);

    // Coherence from the fast averages.
    smoothInto(fastCrossRe, crossRe, aFast, nb);
    smoothInto(fastCrossIm, crossIm, aFast, nb);
    smoothInto(fastPower[0], power[0], aFast, nb);
    smoothInto(fastPower[1], power[1], aFast, nb);
    vecMul(fastCrossRe, fastCrossRe, t0, nb);
    vecMul(fastCrossIm, fastCrossIm, t1, nb);
    vecAdd(t0, t1, t0, nb);
    vecMul(fastPower[0], fastPower[1], t1, nb);
    vecDiv(t0, t1, t0, nb);
    vecSqrt(t0, coherence, nb);

    vecMul(coherence, correlation, q, nb);
    gateCurve(q, gate, nb);
    historyGate.push(gate);

    // Level gate: full above 1 dB of level difference, fading out towards 20 dB.
    const float dbPerNeper = static_cast<float>(10.0 / std::log(10.0));
    vecDiv(power[0], power[1], t0, nb);
    vecLn(t0, t0, nb);
    vecScale(dbPerNeper, t0, t0, nb);
    vecAbs(t0, t0, nb);
    for (int k = 0; k < nb; ++k) {
        const float d = t0[k];
        if (d <= 1.0f)
            levelGate[k] = 1.0f;
        else if (d <= 20.0f)
            levelGate[k] = 1.05f - 0.05f * d;
        else
            levelGate[k] = 0.0f;
    }

    ambienceCurve(q, ambience, nb);
    vecMul(ambience, levelGate, ambience, nb);
    vecMul(ambience, halfband, ambience, nb);
    historyAmbience.push(ambience);

    for (int c = 0; c < 2; ++c) {
        vecSqrt(power[c], magnitude[c], nb);
        vecDiv(framed[c], magnitude[c], unit[c], nb);
        vecDiv(framed[c] + nb, magnitude[c], unit[c] + nb, nb);
    }

    // Pan: -1 left only, 0 centre, +1 right only.
    vecMul(magnitude[0], magnitude[1], t0, nb);
    vecScale(2.0f, t0, t0, nb);
    vecAdd(power[0], power[1], t1, nb);
    vecDiv(t0, t1, t0, nb);
    vecSub(ones, t0, t0, nb);
    clampNotAbove(t0, 0.0f, 0.0f, nb);
    vecSqrt(t0, t0, nb);
    vecSub(magnitude[1], magnitude[0], t1, nb);
    vecSign(t1, t1, nb);
    vecMul(t0, t1, pan, nb);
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

    for (int k = 0; k < nb; ++k) {
        const int i = panToIndex(dPan[k]);
        gainL[k] = panLeft[i];
        gainR[k] = panRight[i];
        gainC[k] = panCentre[i];
    }

    const float* magL = dMagnitude[0];
    const float* magR = dMagnitude[1];
    float* sum = work[3];
    float* direct = work[4];
    float* t0 = work[0];

    if (mode == 1) {
        // Coherent energy (1 - g of the sum) is panned over L, C, R; the rest stays where it was.
        vecAdd(magL, magR, sum, nb);
        vecMul(sum, dOneMinusGate, direct, nb);
        vecMul(magL, dGate, mag[kChanL], nb);
        vecMul(direct, gainL, t0, nb);
        vecAdd(mag[kChanL], t0, mag[kChanL], nb);
        vecMul(magR, dGate, mag[kChanR], nb);
        vecMul(direct, gainR, t0, nb);
        vecAdd(mag[kChanR], t0, mag[kChanR], nb);
        vecMul(direct, gainC, mag[kChanC], nb);
        vecMul(magL, dAmbience, mag[kChanLs], nb);
        vecMul(magR, dAmbience, mag[kChanRs], nb);
        vecScale(kHalfPower, sum, mag[kChanLfe], nb);
        // The two lowest bins are not steered.
        vecScale(0.95f, magL, mag[kChanL], 2);
        vecScale(0.95f, magR, mag[kChanR], 2);
        vecScale(0.22079402f, sum, mag[kChanC], 2);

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
        vecScale(centreSL, mag[kChanC], t0, nb);
        vecAdd(mag[kChanL], t0, mag[kChanL], nb);
        vecScale(centreSR, mag[kChanC], t0, nb);
        vecAdd(mag[kChanR], t0, mag[kChanR], nb);
        vecScale(centreC, mag[kChanC], mag[kChanC], nb);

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
    vecAdd(dUnit[0], dUnit[1], h, kUpmixSplit);
    vecScale(0.5f, h, h, kUpmixSplit);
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
    float* t1 = work[1];
    float* u = work[2];
    float* t3 = work[3];
    float* t4 = work[4];

    if (n == 0) {
        // No onset: follow the level slowly and remember how much it moves.
        vecScale(0.7f, s.held, t0, nb);
        vecScale(0.3f, level, t1, nb);
        vecAdd(t0, t1, s.level, nb);
        vecSub(s.level, s.held, t0, nb);
        vecAbs(t0, s.spread, nb);
        vecCopy(s.level, s.held, nb);
        return;
    }

    // After an onset: hold the level, and where the new value rises above the held level plus its
    // spread, replace the excess by a randomised ambience fading back in along the attack curve.
    vecCopy(s.held, s.level, nb);
    vecScale(0.1f, s.level, t0, nb);
    vecMax(s.spread, t0, s.spread, nb);
    vecAdd(s.level, s.spread, t0, nb);
    vecSub(t0, level, t0, nb);
    vecSign(t0, u, nb);
    vecAdd(u, ones, u, nb);
    vecScale(0.5f, u, u, nb);
    const float t = attack[n - 1];

    const int first = kUpmixRandomSize - randomIndex < nb ? kUpmixRandomSize - randomIndex : nb;
    vecCopy(randomTable + randomIndex, randomRun, first);
    if (first < nb) vecCopy(randomTable, randomRun + first, nb - first);
    randomIndex = (randomIndex + nb) % kUpmixRandomSize;

    // (1 - t)(1 - u) shape2 max(0, S + D r)
    vecMul(s.spread, randomRun, t1, nb);
    vecAdd(s.level, t1, t1, nb);
    clampNotAbove(t1, 0.0f, 0.0f, nb);
    vecMul(t1, shape2, t1, nb);
    vecScale(1.0f - t, t1, t1, nb);
    vecSub(ones, u, t3, nb);
    vecMul(t1, t3, t1, nb);
    // level (u + (1 - u)(shape1 + t shape2))
    vecScale(t, shape2, t4, nb);
    vecAdd(shape1, t4, t4, nb);
    vecMul(t3, t4, t4, nb);
    vecAdd(u, t4, t4, nb);
    vecMul(level, t4, t4, nb);
    vecAdd(t4, t1, level, nb);
}

void UpmixCore::synthesise() {
    for (int c = 0; c < kChanCount; ++c) {
        vecMul(signal[c], window, signal[c], kUpmixFrame);
        vecAdd(accumulator[c], signal[c], accumulator[c], kUpmixFrame);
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

int Upmixer::Process(const float* stereo, int nFloats, int* consumed, int* nextRequest, int* outFloats,
                     int* finished) {
    return core_->Process(stereo, nFloats, consumed, nextRequest, outFloats, finished);
}

int Upmixer::GetOutput(float* dst, int* nFloats) { return core_->GetOutput(dst, nFloats); }
