// The upmixer's per-bin steps (analysis, redistribution, surround trackers), written once over a lane policy
// (kernels/simd_lanes.h): private to the upmix library. Everything here has internal linkage, so a file may include it
// under a wider target (upmix_bins_avx.cpp, for AVX lanes) without sharing a compiled copy with the files that do not.
#pragma once

#include <cmath>

#include "upmix/upmix_core.h"
#include "upmix/upmix_data.h"

namespace {

constexpr float kHalfPower = 0.70710677f;  // 1 / sqrt(2): equal power

// x when it is greater than limit, else value (NaN included).
template <class L>
typename L::V laneNotAbove(typename L::V x, typename L::V limit, typename L::V value) {
    return L::ifGreater(x, limit, x, value);
}

// gateCurve and ambienceCurve on one lane value, for steps that compute them inline.
template <class L>
typename L::V gateOf(typename L::V q) {
    const typename L::V mid = L::sub(L::set(4.275f), L::mul(L::set(4.5f), q));
    const typename L::V upper = L::ifGreater(q, L::set(0.95f), L::set(0.0f), mid);
    return L::ifGreaterEqual(q, L::set(0.75f), upper, L::set(0.9f));
}
template <class L>
typename L::V ambienceOf(typename L::V q) {
    const typename L::V mid = L::sub(L::set(3.5f), L::mul(L::set(5.0f), q));
    const typename L::V upper = L::ifGreater(q, L::set(0.7f), L::set(0.0f), mid);
    return L::ifGreaterEqual(q, L::set(0.5f), upper, L::set(1.0f));
}

// avg = (1 - a) avg + a x value at bin k; returns the new average.
template <class L>
typename L::V smoothBin(float* avg, typename L::V value, float a, int k) {
    const typename L::V held = L::mul(L::set(1.0f - a), L::load(avg + k));
    const typename L::V added = L::mul(L::set(a), value);
    const typename L::V next = L::add(held, added);
    L::store(avg + k, next);
    return next;
}

// Powers, cross spectrum, the slow and fast averages, correlation, coherence, gate, magnitudes, unit
// spectra and pan at bin k; the level ratio goes to work[0] for its logarithm.
template <class L>
void analyseBins(UpmixCore& u, int k) {
    using V = typename L::V;
    const int nb = kUpmixBins;
    const V zero = L::set(0.0f);
    const V one = L::set(1.0f);
    const float* spectrumL = u.framed[kLeft].data();
    const float* spectrumR = u.framed[kRight].data();
    const V reL = L::load(spectrumL + k);
    const V imL = L::load(spectrumL + nb + k);
    const V reR = L::load(spectrumR + k);
    const V imR = L::load(spectrumR + nb + k);

    // Floor the powers so every later division stays finite, silence included.
    const V floor = L::set(1e-10f);
    V p0 = L::add(L::mul(reL, reL), L::mul(imL, imL));
    p0 = laneNotAbove<L>(p0, floor, floor);
    V p1 = L::add(L::mul(reR, reR), L::mul(imR, imR));
    p1 = laneNotAbove<L>(p1, floor, floor);
    L::store(u.power[kLeft].data() + k, p0);
    L::store(u.power[kRight].data() + k, p1);

    // Cross spectrum L x conj(R).
    const V crossRe = L::add(L::mul(reL, reR), L::mul(imL, imR));
    const V crossIm = L::sub(L::mul(imL, reR), L::mul(reL, imR));
    L::store(u.crossRe.data() + k, crossRe);
    L::store(u.crossIm.data() + k, crossIm);

    // Correlation from the slow averages.
    const V slowRe = smoothBin<L>(u.slowCrossRe.data(), crossRe, u.aSlow, k);
    smoothBin<L>(u.slowCrossIm.data(), crossIm, u.aSlow, k);
    const V slow0 = smoothBin<L>(u.slowPower[kLeft].data(), p0, u.aSlow, k);
    const V slow1 = smoothBin<L>(u.slowPower[kRight].data(), p1, u.aSlow, k);
    V correlation = L::div(slowRe, L::sqrt(L::mul(slow0, slow1)));
    correlation = laneNotAbove<L>(correlation, zero, zero);
    L::store(u.correlation.data() + k, correlation);

    // Coherence from the fast averages.
    const V fastRe = smoothBin<L>(u.fastCrossRe.data(), crossRe, u.aFast, k);
    const V fastIm = smoothBin<L>(u.fastCrossIm.data(), crossIm, u.aFast, k);
    const V fast0 = smoothBin<L>(u.fastPower[kLeft].data(), p0, u.aFast, k);
    const V fast1 = smoothBin<L>(u.fastPower[kRight].data(), p1, u.aFast, k);
    const V cross2 = L::add(L::mul(fastRe, fastRe), L::mul(fastIm, fastIm));
    const V coherence = L::sqrt(L::div(cross2, L::mul(fast0, fast1)));
    L::store(u.coherence.data() + k, coherence);

    const V q = L::mul(coherence, correlation);
    L::store(u.q.data() + k, q);
    L::store(u.gate.data() + k, gateOf<L>(q));

    // Level ratio, for the level gate once its logarithm is taken.
    L::store(u.work[0].data() + k, L::div(p0, p1));

    const V m0 = L::sqrt(p0);
    const V m1 = L::sqrt(p1);
    L::store(u.magnitude[kLeft].data() + k, m0);
    L::store(u.magnitude[kRight].data() + k, m1);
    float* unitL = u.unit[kLeft].data();
    float* unitR = u.unit[kRight].data();
    L::store(unitL + k, L::div(reL, m0));
    L::store(unitL + nb + k, L::div(imL, m0));
    L::store(unitR + k, L::div(reR, m1));
    L::store(unitR + nb + k, L::div(imR, m1));

    // Pan: -1 left only, 0 centre, +1 right only.
    V spread = L::mul(L::set(2.0f), L::mul(m0, m1));
    spread = L::sub(one, L::div(spread, L::add(p0, p1)));
    spread = laneNotAbove<L>(spread, zero, zero);
    const V side = L::ifGreaterEqual(L::sub(m1, m0), zero, one, L::set(-1.0f));
    L::store(u.pan.data() + k, L::mul(L::sqrt(spread), side));
}

// Level gate (full above 1 dB of level difference, fading out towards 20 dB) and ambience gain, from
// the natural logarithm of the level ratio in work[0].
template <class L>
void ambienceBins(UpmixCore& u, int k) {
    using V = typename L::V;
    const float dbPerNeper = static_cast<float>(10.0 / std::log(10.0));
    const V zero = L::set(0.0f);
    const V one = L::set(1.0f);
    const V db = L::abs(L::mul(L::set(dbPerNeper), L::load(u.work[0].data() + k)));
    const V fade = L::sub(L::set(1.05f), L::mul(L::set(0.05f), db));
    const V levelGate = L::ifLessEqual(db, one, one, L::ifLessEqual(db, L::set(20.0f), fade, zero));
    L::store(u.levelGate.data() + k, levelGate);

    V ambience = L::mul(ambienceOf<L>(L::load(u.q.data() + k)), levelGate);
    ambience = L::mul(ambience, L::load(u.halfband.data() + k));
    L::store(u.ambience.data() + k, ambience);
}

// ---- Redistribution ----

// Output magnitudes of L, R, C, Ls, Rs and LFE at bin k from the delayed magnitudes, gate, ambience
// and pan gains, with the centre spill; the lowest bins take fixed shares instead of the steering.
template <class L>
void redistributeBins(UpmixCore& u, int k, bool lowest) {
    using V = typename L::V;
    const V magL = L::load(u.dMagnitude[kLeft].data() + k);
    const V magR = L::load(u.dMagnitude[kRight].data() + k);
    const V gate = L::load(u.dGate.data() + k);
    const V oneMinusGate = L::load(u.dOneMinusGate.data() + k);
    const V sum = L::add(magL, magR);
    const V direct = L::mul(sum, oneMinusGate);
    V left, right, centre;
    if (lowest) {
        left = L::mul(L::set(0.95f), magL);
        right = L::mul(L::set(0.95f), magR);
        centre = L::mul(L::set(0.22079402f), sum);
    } else {
        left = L::add(L::mul(magL, gate), L::mul(direct, L::load(u.gainL.data() + k)));
        right = L::add(L::mul(magR, gate), L::mul(direct, L::load(u.gainR.data() + k)));
        centre = L::mul(direct, L::load(u.gainC.data() + k));
    }
    const V ambience = L::load(u.dAmbience.data() + k);
    L::store(u.mag[kChanLs].data() + k, L::mul(magL, ambience));
    L::store(u.mag[kChanRs].data() + k, L::mul(magR, ambience));
    L::store(u.mag[kChanLfe].data() + k, L::mul(L::set(kHalfPower), sum));
    L::store(u.mag[kChanL].data() + k, L::add(left, L::mul(L::set(u.centreSL), centre)));
    L::store(u.mag[kChanR].data() + k, L::add(right, L::mul(L::set(u.centreSR), centre)));
    L::store(u.mag[kChanC].data() + k, L::mul(L::set(u.centreC), centre));
}

// Mean of the two delayed unit spectra (the phase of C and LFE) at element i, into work[2].
template <class L>
void meanUnit(UpmixCore& u, int i) {
    const typename L::V both = L::add(L::load(u.dUnit[kLeft] + i), L::load(u.dUnit[kRight] + i));
    L::store(u.work[2].data() + i, L::mul(L::set(0.5f), both));
}

// Unit spectrum (split) times magnitude at bin k, into the split spectrum the inverse FFT takes.
template <class L>
void scaleUnit(const float* phase, const float* m, float* split, int k) {
    const typename L::V magnitude = L::load(m + k);
    L::store(split + k, L::mul(L::load(phase + k), magnitude));
    L::store(split + kUpmixBins + k, L::mul(L::load(phase + kUpmixBins + k), magnitude));
}

// ---- Surround trackers ----

// Surround tracker without an onset at bin k: level = 0.7 held + 0.3 new, spread = |level - held|,
// held = level.
template <class L>
void followBins(SurroundTracker& s, const float* level, int k) {
    using V = typename L::V;
    const V held = L::load(s.held.data() + k);
    const V next = L::add(L::mul(L::set(0.7f), held), L::mul(L::set(0.3f), L::load(level + k)));
    L::store(s.level.data() + k, next);
    L::store(s.spread.data() + k, L::abs(L::sub(next, held)));
    L::store(s.held.data() + k, next);
}

// Surround tracker after an onset at bin k, attack value t:
// level = level (u + (1 - u)(shape1 + t shape2)) + (1 - t)(1 - u) shape2 max(0, S + D r), where u is 1
// where the new value stays below S + D, else 0.
template <class L>
void onsetBins(UpmixCore& c, SurroundTracker& s, float* level, float t, int k) {
    using V = typename L::V;
    const V zero = L::set(0.0f);
    const V one = L::set(1.0f);
    const V held = L::load(s.level.data() + k);
    const V spread = L::load(s.spread.data() + k);
    const V x = L::load(level + k);
    const V room = L::sub(L::add(held, spread), x);
    V below = L::ifGreaterEqual(room, zero, one, L::set(-1.0f));
    below = L::mul(L::set(0.5f), L::add(below, one));
    const V shape2 = L::load(c.shape2.data() + k);
    V fill = L::add(held, L::mul(spread, L::load(c.randomRun.data() + k)));
    fill = laneNotAbove<L>(fill, zero, zero);
    fill = L::mul(L::set(1.0f - t), L::mul(fill, shape2));
    const V above = L::sub(one, below);
    fill = L::mul(fill, above);
    V keep = L::add(L::load(c.shape1.data() + k), L::mul(L::set(t), shape2));
    keep = L::add(below, L::mul(above, keep));
    L::store(level + k, L::add(L::mul(x, keep), fill));
}

}  // namespace
