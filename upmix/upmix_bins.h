// The upmixer's per-bin analysis steps, written once over a lane policy (kernels/simd_lanes.h): private to
// the upmix library. Everything here has internal linkage, so a file may include it under a wider target
// (upmix_bins_avx.cpp, for AVX lanes) without sharing a compiled copy with the files that do not.
#pragma once

#include <cmath>

#include "upmix/upmix_core.h"
#include "upmix/upmix_data.h"

namespace {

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

}  // namespace
