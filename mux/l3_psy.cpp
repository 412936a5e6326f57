/*
 * Estimates, per channel of a decoded granule, band energies, masking thresholds, form factors and
 * perceptual entropy. psyAnalyseGranule builds and caches the long and short band layouts for the
 * sample rate, lays out each channel's coded entries (short blocks as entry 3b + w), sums energies
 * and spreads them into thresholds per window. It then replaces the right channel's mid/side
 * energies, records intensity positions and clears intensity-coded lines of its copy, and finally
 * computes form factors and sums the PE. psySumPe recomputes the PE from the stored state alone,
 * so it can run again after thresholds change.
 */
#include "mux/l3_psy.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

// Threshold in quiet in dB, by Bark 0..24.
constexpr float kQuietDb[25] = {15, 10, 7, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 5, 10, 20, 30};
// Energy per spectral line that 70 dB of the threshold-in-quiet table stands for (spectra on the 32768 scale).
constexpr double kQuietScale = 16887.8;
// Masking threshold of a band: 29 dB below its energy, at most 1000.
const float kMaskRatio = static_cast<float>(std::pow(10.0, -2.9));
constexpr float kMaskCap = 1000.0f;
constexpr float kLargestEnergy = 1e37f;
constexpr float kMostLines = 16777216.0f;

// Example: 1000 Hz gives 13.3 x atan(0.76) + 3.5 x atan(0.133)^2 ≈ 8.64 + 0.06 = 8.70 Bark.
double bark(double f) {
    const double a = std::atan(f / 7500.0);
    return 13.3 * std::atan(0.00076 * f) + 3.5 * a * a;
}

// Bands, Bark values, spreading slopes and thresholds in quiet of one block type (short: one window).
bool psyPartitionSetup(PsyBandLayout& l, int32_t sampleRate, bool shortBlock) {
    int32_t count = 0;
    if (sfbBordersForRate(sampleRate, shortBlock ? 2 : 0, l.start, &count) != 0) return false;
    l.lines = shortBlock ? 192 : kL3Lines;
    l.bandCount = count;
    const double hzPerLine = sampleRate / 2.0 / l.lines;
    for (int32_t i = 0; i < count; ++i) {
        const double v = (bark(hzPerLine * l.start[i]) + bark(hzPerLine * l.start[i + 1])) / 2.0;
        l.bark[i] = static_cast<float>(v < 24.0 ? v : 24.0);
        l.bark100[i] = static_cast<int32_t>(100.0f * l.bark[i]);
    }
    for (int32_t i = 0; i < count; ++i) {
        // Thresholds spread toward higher bands at 15 dB and toward lower bands at 30 dB per Bark:
        // one Bark up keeps 10^-1.5 ≈ 0.032. The first band has no upward slope and the last none
        // downward.
        l.upSlope[i] = i == 0 ? 0.0f : static_cast<float>(std::pow(10.0, -1.5 * (l.bark[i] - l.bark[i - 1])));
        l.downSlope[i] = i == count - 1 ? 0.0f : static_cast<float>(std::pow(10.0, -3.0 * (l.bark[i + 1] - l.bark[i])));
    }
    for (int32_t i = 0; i < count; ++i) {
        // Each band edge's Bark index is the mean of the neighbouring bands' Barks in hundredths,
        // truncated (e.g. 850 and 950 give 9); the first lower edge takes half its Bark, the last
        // upper edge its own, and the band takes the lower table dB of its two edges.
        const int32_t below = i == 0 ? l.bark100[0] / 200 : (l.bark100[i - 1] + l.bark100[i]) / 200;
        const int32_t above = i == count - 1 ? l.bark100[i] / 100 : (l.bark100[i] + l.bark100[i + 1]) / 200;
        const float db =
            std::min(kQuietDb[std::min(std::max(below, 0), 24)], kQuietDb[std::min(std::max(above, 0), 24)]);
        const int32_t width = l.start[i + 1] - l.start[i];
        l.quietThreshold[i] = static_cast<float>(std::pow(10.0, (db - 70.0) / 10.0) * width * kQuietScale);
    }
    return true;
}

bool ensureLayouts(PsyState& state, int32_t sampleRate) {
    if (state.layoutRate == sampleRate && sampleRate != 0) return true;
    // Cleared first so a failed setup leaves no rate that would match next time; a rate of 0 never
    // counts as cached.
    state.layoutRate = 0;
    if (!psyPartitionSetup(state.layout[0], sampleRate, false) || !psyPartitionSetup(state.layout[1], sampleRate, true))
        return false;
    state.layoutRate = sampleRate;
    return true;
}

// A finite energy: sums of a corrupt spectrum would otherwise carry inf or NaN into every log.
float finiteEnergy(float e) {
    // Values above the limit are clamped to it; NaN fails both comparisons and becomes 0.
    if (e <= kLargestEnergy) return e;
    return e > kLargestEnergy ? kLargestEnergy : 0.0f;
}

// Masking thresholds of one window's bands from their energies: spreading over the bands, a dip in a band
// louder than both neighbours, then the threshold in quiet.
void bandThresholds(const PsyBandLayout& l, const float* energy, float* thr) {
    const int32_t n = l.bandCount;
    // Each band starts 29 dB below its energy, at most 1000; the upward pass carries the already
    // spread value from band to band, so one loud band lifts all higher bands with falling
    // strength, and the downward pass does likewise.
    for (int32_t i = 0; i < n; ++i) thr[i] = std::min(energy[i] * kMaskRatio, kMaskCap);
    for (int32_t i = 1; i < n; ++i) thr[i] = std::max(thr[i], thr[i - 1] * l.upSlope[i]);
    for (int32_t i = n - 2; i >= 0; --i) thr[i] = std::max(thr[i], thr[i + 1] * l.downSlope[i]);
    for (int32_t i = 1; i < n - 1; ++i) {
        // A band above both neighbours is pulled down to the larger of them, but to no less than a
        // fifth of its value; thr[i - 1] is already adjusted in this loop.
        const float m = std::max(thr[i - 1], thr[i + 1]);
        if (m < thr[i]) thr[i] = std::max(m, 0.2f * thr[i]);
    }
    for (int32_t i = 0; i < n; ++i) thr[i] = std::max(thr[i], l.quietThreshold[i]);
}

void fillLayout(PsyChannel& c, const PsyBandLayout& l, int32_t blockType) {
    const bool shortBlock = blockType == 2;
    c.blockType = blockType;
    c.windows = shortBlock ? 3 : 1;
    c.scalefactorSlots = shortBlock ? kL3ShortEntries : kL3LongBands;
    c.codedBands = l.bandCount * c.windows;
    if (!shortBlock) {
        std::copy(l.start, l.start + l.bandCount + 1, c.borders);
        return;
    }
    for (int32_t b = 0; b < l.bandCount; ++b) {
        const int32_t width = l.start[b + 1] - l.start[b];
        for (int32_t w = 0; w < 3; ++w) c.borders[3 * b + w] = 3 * l.start[b] + w * width;
    }
    c.borders[3 * l.bandCount] = 3 * l.start[l.bandCount];
}

void channelEnergiesAndThresholds(PsyChannel& c, const PsyBandLayout& l, const float* x) {
    for (int32_t e = 0; e < c.codedBands; ++e) {
        float sum = 0.0f;
        for (int32_t i = c.borders[e]; i < c.borders[e + 1]; ++i) sum += x[i] * x[i];
        c.energy[e] = finiteEnergy(sum);
    }
    float energy[kL3LongBands];
    float thr[kL3LongBands];
    for (int32_t w = 0; w < c.windows; ++w) {
        for (int32_t b = 0; b < l.bandCount; ++b) energy[b] = c.energy[b * c.windows + w];
        bandThresholds(l, energy, thr);
        for (int32_t b = 0; b < l.bandCount; ++b) c.threshold[b * c.windows + w] = thr[b];
    }
}

// Bands coded mid/side carry M and S; the right channel's energy there is that of R = (M - S) / sqrt(2).
void rightEnergiesOfMidSide(PsyChannel& right, const float* x0, const float* x1, const int32_t* msFlags) {
    for (int32_t e = 0; e < right.codedBands; ++e) {
        if (msFlags[e] != 1) continue;
        float sum = 0.0f;
        for (int32_t i = right.borders[e]; i < right.borders[e + 1]; ++i) {
            const float d = x0[i] - x1[i];
            sum += d * d;
        }
        // Only energies change; thresholds stay those computed from the coded channel. x0 is
        // channel 0 (M), x1 the right channel (S), and (M - S)^2 / 2 is R^2.
        right.energy[e] = finiteEnergy(sum * 0.5f);
    }
}

void rightIntensity(PsyIntensity& is, PsyChannel& right, const int32_t* msFlags, const int32_t* isFlags,
                    const int32_t* scalefactors) {
    const bool shortBlock = right.blockType == 2;
    const int32_t bands = shortBlock ? kL3ShortBands : kL3LongBands;
    const int32_t windows = right.windows;
    for (int32_t w = 0; w < windows; ++w) {
        // The first band flagged 1 in each window starts its intensity region; intensityStart
        // stays at bands when none is flagged.
        int32_t first = bands;
        for (int32_t b = 0; b < bands; ++b) {
            if (isFlags[b * windows + w] == 1) {
                first = b;
                break;
            }
        }
        is.intensityStart[w] = first;
        if (first == bands) continue;
        is.intensityPresent = 1;
        for (int32_t b = first; b < bands; ++b) {
            const int32_t e = b * windows + w;
            is.intensityPosition[e] = (msFlags != nullptr && msFlags[e] == 1) ? 7 : scalefactors[e];
            // Long blocks: the whole region above the boundary is intensity-coded (ISO/IEC 11172-3
            // 2.4.3.4.9.3); short blocks per flagged band.
            if (!shortBlock || isFlags[e] == 1)
                std::fill(right.spectrum + right.borders[e], right.spectrum + right.borders[e + 1], 0.0f);
        }
    }
}

void formFactors(PsyChannel& c) {
    for (int32_t e = 0; e < c.codedBands; ++e) {
        // Sum of sqrt|x| over the entry's lines, starting at 1e-10 so a form factor is never 0.
        float sum = 1e-10f;
        for (int32_t i = c.borders[e]; i < c.borders[e + 1]; ++i) sum += std::sqrt(std::fabs(c.spectrum[i]));
        c.formFactor[e] = sum;
    }
}

// PE of one channel from its energies, thresholds and form factors.
void psyChannelPe(const PsyChannel& c, PsySummary& s) {
    const float base = c.blockType == 2 ? 125.0f : 0.0f;
    s.pe = base;
    s.peConst = base;
    s.activeLines = 0;
    for (int32_t e = 0; e < c.codedBands; ++e) {
        const float energy = c.energy[e];
        const float thr = std::max(c.threshold[e], FLT_MIN);
        const int32_t width = c.borders[e + 1] - c.borders[e];
        s.log2Energy[e] = 0.0f;
        s.lines[e] = 0;
        s.bandPe[e] = 0.0f;
        s.bandPeConst[e] = 0.0f;
        s.bandActiveLines[e] = 0;
        if (!(energy > thr) || width <= 0) continue;
        // nl estimates the lines carrying energy: form factor over the fourth root of the mean
        // line energy, rounded. Four lines of 16: E = 1024, (1024 / 4)^(1/4) = 4, form factor 16,
        // so nl = 4.
        float nl = std::trunc(c.formFactor[e] / std::sqrt(std::sqrt(energy / width)) + 0.5f);
        // A mid/side band's form factor comes from S while its energy is that of R, so nl is not bounded by
        // the width; keep it a count an int holds.
        nl = nl < kMostLines ? nl : kMostLines;
        const float log2Energy = std::log2(energy);
        const float r = log2Energy - std::log2(thr);
        s.log2Energy[e] = log2Energy;
        s.lines[e] = static_cast<int32_t>(nl);
        // Bands at least 8 times above their threshold cost nl bits per doubling; below that a
        // flatter line of slope 0.559 applies, and at r = 3 both give 3 nl. The active lines are
        // the PE's slope against log2 of the threshold.
        if (r >= 3.0f) {
            s.bandPe[e] = nl * r;
            s.bandPeConst[e] = nl * log2Energy;
            s.bandActiveLines[e] = s.lines[e];
        } else {
            s.bandPe[e] = nl * (1.3219281f + 0.5593573f * r);
            s.bandPeConst[e] = nl * (1.3219281f + 0.5593573f * log2Energy);
            s.bandActiveLines[e] = static_cast<int32_t>(0.5593573f * nl + 0.5f);
        }
        s.pe += s.bandPe[e];
        s.peConst += s.bandPeConst[e];
        s.activeLines += s.bandActiveLines[e];
    }
}

}  // namespace

void psyReset(PsyState& state) {
    // Layouts and layoutRate are kept, so the next granule at the same rate reuses them.
    for (PsyChannel& c : state.channel) c = PsyChannel{};
    state.intensity = PsyIntensity{};
    for (PsySummary& s : state.summary) s = PsySummary{};
    state.peTotal = 0.0f;
    state.peConstTotal = 0.0f;
    state.activeLinesTotal = 0;
}

int32_t psyAnalyseGranule(PsyState& state, const int32_t* blockTypes, int32_t sampleRate, int32_t channels,
                          const int32_t* msFlags, const int32_t* isFlags, const float* spectrum,
                          const int32_t* rightScalefactors) {
    if (!ensureLayouts(state, sampleRate)) {
        psyReset(state);
        return 1;
    }
    channels = std::min(std::max(channels, 1), 2);
    state.intensity = PsyIntensity{};
    for (int32_t ch = 0; ch < channels; ++ch) {
        PsyChannel& c = state.channel[ch];
        const int32_t blockType = blockTypes[ch];
        const PsyBandLayout& l = state.layout[blockType == 2 ? 1 : 0];
        const float* x = spectrum + kL3Lines * ch;
        fillLayout(c, l, blockType);
        channelEnergiesAndThresholds(c, l, x);
        // Runs after the right channel's thresholds are set from its coded spectrum, so only
        // mid/side energies change; channel 0 lies at the start of spectrum.
        if (ch == 1 && msFlags != nullptr) rightEnergiesOfMidSide(c, spectrum, x, msFlags);
        // Intensity zeroing clears this copy, which formFactors then reads; the caller's spectrum
        // and the energies above keep those lines.
        std::copy(x, x + kL3Lines, c.spectrum);
        if (ch == 1) {
            const int32_t bands = blockType == 2 ? kL3ShortBands : kL3LongBands;
            for (int32_t& s : state.intensity.intensityStart) s = bands;
            if (isFlags != nullptr && rightScalefactors != nullptr)
                rightIntensity(state.intensity, c, msFlags, isFlags, rightScalefactors);
        }
        formFactors(c);
    }
    psySumPe(state, 0, channels);
    return 0;
}

void psySumPe(PsyState& state, int32_t firstChannel, int32_t endChannel) {
    firstChannel = std::max(firstChannel, 0);
    endChannel = std::min(endChannel, 2);
    // Totals are rebuilt from zero over the given channels only; other channels' summaries are
    // left as they were.
    state.peTotal = 0.0f;
    state.peConstTotal = 0.0f;
    state.activeLinesTotal = 0;
    for (int32_t ch = firstChannel; ch < endChannel; ++ch) {
        psyChannelPe(state.channel[ch], state.summary[ch]);
        state.peTotal += state.summary[ch].pe;
        state.peConstTotal += state.summary[ch].peConst;
        state.activeLinesTotal += state.summary[ch].activeLines;
    }
}
