/*
 * Lowers a granule's perceptual entropy towards a desired value by raising the masking thresholds
 * held in the PsyState. reducePe saves each entry's threshold^(1/4), copies the minSnr of its
 * block type and marks possible holes. It then raises thresholds twice, first by a common offset
 * and then by an offset aimed at the entries not yet limited, recomputing the PE after each pass.
 * A last step corrects the thresholds by weight (correctThresholds) or, when the PE is still well
 * above the target, forces minSnr 0.8 band by band (reduceMinSnr).
 */
#include "mux/l3_pe_reduction.h"

#include <algorithm>
#include <cmath>

namespace {

// Base minimum ratio of threshold to energy per long band; peReductionTablesInit raises it to a
// bitrate floor and caps it, while the short table is only floored.
constexpr float kMinSnrLongBase[kL3LongBands] = {0.004f, 0.004f, 0.006f, 0.011f, 0.02f, 0.032f, 0.05f, 0.1f,
                                                 0.2f,   0.32f,  0.44f,  0.63f,  0.63f, 0.63f,  0.63f, 0.63f,
                                                 0.63f,  0.63f,  0.63f,  0.63f,  0.63f, 0.63f};
constexpr float kMinSnrShortBase[kL3ShortBands] = {0.004f, 0.004f, 0.004f, 0.006f, 0.016f, 0.05f, 0.25f,
                                                   0.5f,   0.63f,  0.63f,  0.63f,  0.63f,  0.63f};
// Thresholds stay finite: far above any energy a decoded spectrum can have, far below the float range.
constexpr float kLargestThreshold = 1e37f;

// 2^x with x limited so that (2^x + a small value)^4 and the thresholds built from it stay finite.
float boundedExp2(float x) {
    if (!(x > -60.0f)) return std::exp2(-60.0f);  // also a NaN exponent
    return std::exp2(std::min(x, 30.0f));
}

float fourthPower(float v) {
    const float s = v * v;
    return std::min(s * s, kLargestThreshold);
}

int32_t channelCount(int32_t channels) { return std::min(std::max(channels, 1), 2); }

}  // namespace

// Example at 64000 per channel: longFloor = 10^-2 = 0.01, cap 0.5, so bands 12 to 21 drop from
// 0.63 to 0.5; shortFloor = 10^-2.4 ≈ 0.004 leaves the short bases unchanged. At 32000 the long
// floor is 0.1.
void peReductionTablesInit(PeReductionTables& tables, int32_t bitratePerChannel) {
    const double b = bitratePerChannel;
    const float cap = bitratePerChannel < 48000 ? 0.63f : 0.5f;
    const float longFloor = static_cast<float>(std::pow(10.0, -b / 32000.0));
    const float shortFloor = static_cast<float>(std::pow(10.0, -0.0000375 * b));
    for (int32_t i = 0; i < kL3LongBands; ++i)
        tables.minSnrLong[i] = std::min(std::max(kMinSnrLongBase[i], longFloor), cap);
    for (int32_t k = 0; k < kL3ShortBands; ++k)
        for (int32_t w = 0; w < 3; ++w) tables.minSnrShort[3 * k + w] = std::max(kMinSnrShortBase[k], shortFloor);
}

void initHoleFlags(PeReductionTables& tables, int32_t channels, const PsyState& psy) {
    for (int32_t ch = 0; ch < channelCount(channels); ++ch) {
        const PsyChannel& c = psy.channel[ch];
        int32_t* flag = tables.holeFlag[ch];
        for (int32_t e = 0; e < c.codedBands; ++e) flag[e] = c.energy[e] < c.threshold[e] ? 0 : 1;
        if (c.blockType == 2) continue;
        // A long band much quieter than the bands just below it is likely masked by them.
        float m = 0.0f;
        for (int32_t i = 0; i < c.codedBands; ++i) {
            const float e = c.energy[i];
            const float e1 = i >= 1 ? c.energy[i - 1] : 0.0f;
            const float e2 = i >= 2 ? c.energy[i - 2] : 0.0f;
            // m is a decaying memory of earlier bands (0.158 of itself or 0.005 of the energy two
            // bands down, whichever is larger); above band 10 a band under 0.158 m counts as
            // masked. This loop only ever clears flags.
            if (e < 0.05f * e1 || e < 0.005f * e2 || (i > 10 && e < 0.158f * m)) flag[i] = 0;
            m = std::max(0.158f * m, 0.005f * e2);
        }
    }
}

void raiseThresholds(PeReductionTables& tables, int32_t channels, float redVal, PsyState& psy) {
    for (int32_t ch = 0; ch < channelCount(channels); ++ch) {
        PsyChannel& c = psy.channel[ch];
        for (int32_t e = 0; e < c.codedBands; ++e) {
            const float energy = c.energy[e];
            if (!(c.threshold[e] < energy)) continue;
            // Built from the thrQuarter saved at the start of the reduction, so the second pass
            // replaces the first pass's value instead of adding to it; entries already at holeFlag
            // 2 are limited again.
            float t = fourthPower(tables.thrQuarter[ch][e] + redVal);
            const float limit = energy * tables.minSnr[ch][e];
            if (t > limit && tables.holeFlag[ch][e] != 0) {
                t = std::max(limit, c.threshold[e]);
                tables.holeFlag[ch][e] = 2;
            }
            c.threshold[e] = t;
        }
    }
}

void correctThresholds(PeReductionTables& tables, int32_t channels, float deltaPe, float redVal, PsyState& psy) {
    const int32_t n = channelCount(channels);
    float weight[2][kL3MaxEntries] = {};
    float total = 0.0f;
    for (int32_t ch = 0; ch < n; ++ch) {
        const PsyChannel& c = psy.channel[ch];
        for (int32_t e = 0; e < c.codedBands; ++e) {
            // Limited entries take no share of a PE decrease, but do take one when deltaPe is
            // positive and thresholds are being lowered.
            if (!(tables.holeFlag[ch][e] < 2 || deltaPe > 0.0f)) continue;
            const float denominator = redVal + tables.thrQuarter[ch][e];
            if (!(denominator > 0.0f)) continue;
            weight[ch][e] = psy.summary[ch].bandActiveLines[e] / denominator;
            total += weight[ch][e];
        }
    }
    if (total > 0.0f) {
        for (int32_t ch = 0; ch < n; ++ch) {
            PsyChannel& c = psy.channel[ch];
            for (int32_t e = 0; e < c.codedBands; ++e) {
                const int32_t active = psy.summary[ch].bandActiveLines[e];
                if (active <= 0) continue;
                // Multiplying a threshold by 2^x lowers a band's PE by about its active lines
                // times x, so this exponent moves each band's PE by deltaPe times its weight
                // share, and the shares add up to deltaPe; positive deltaPe lowers thresholds.
                const float exponent = std::min(20.0f, -deltaPe * (weight[ch][e] / total) / active);
                c.threshold[e] = std::min(c.threshold[e] * boundedExp2(exponent), kLargestThreshold);
                const float limit = c.energy[e] * tables.minSnr[ch][e];
                if (c.threshold[e] > limit && tables.holeFlag[ch][e] == 1) {
                    c.threshold[e] = limit;
                    tables.holeFlag[ch][e] = 2;
                }
            }
        }
    }
    // The PE is what the bit sharing reads; the corrected thresholds only matter through it.
    psySumPe(psy, 0, n);
}

void reduceMinSnr(PeReductionTables& tables, int32_t channels, float desiredPe, PsyState& psy) {
    const int32_t n = channelCount(channels);
    const float target = 1.05f * desiredPe;
    if (psy.peTotal <= target) return;
    // One band of one channel (all its windows): PE 1.5 x the relevant lines, the value of a threshold at
    // 0.8 x the energy.
    auto treatBand = [&](int32_t ch, int32_t band) {
        PsyChannel& c = psy.channel[ch];
        PsySummary& s = psy.summary[ch];
        for (int32_t w = 0; w < c.windows; ++w) {
            const int32_t e = band * c.windows + w;
            if (tables.holeFlag[ch][e] == 0 || !(tables.minSnr[ch][e] < 0.8f)) continue;
            tables.minSnr[ch][e] = 0.8f;
            c.threshold[e] = 0.8f * c.energy[e];
            // At threshold 0.8 x energy, r = log2(1.25) ≈ 0.32 is under 3, so psyChannelPe gives
            // lines x (1.322 + 0.559 x 0.32) ≈ 1.5 x lines. Totals take the difference here
            // without psySumPe; active lines are not updated.
            const float pe = 1.5f * s.lines[e];
            s.pe += pe - s.bandPe[e];
            psy.peTotal += pe - s.bandPe[e];
            s.bandPe[e] = pe;
        }
    };
    auto bandsOf = [&](int32_t ch) { return psy.channel[ch].codedBands / psy.channel[ch].windows; };
    // Equal block types mean one band layout, so both channels are treated band by band from the
    // top before each check; otherwise channel 0 is worked down to band 0 before channel 1 starts.
    if (n == 1 || psy.channel[0].blockType == psy.channel[1].blockType) {
        for (int32_t band = bandsOf(0) - 1; band >= 0; --band) {
            for (int32_t ch = 0; ch < n; ++ch) treatBand(ch, band);
            if (psy.peTotal <= target) return;
        }
        return;
    }
    for (int32_t ch = 0; ch < n; ++ch) {
        for (int32_t band = bandsOf(ch) - 1; band >= 0; --band) {
            treatBand(ch, band);
            if (psy.peTotal <= target) return;
        }
    }
}

void reducePe(PeReductionTables& tables, int32_t channels, float desiredPe, PsyState& psy) {
    const int32_t n = channelCount(channels);
    if (!(psy.peTotal > desiredPe)) return;
    // The exponents below divide by the active lines; a PE without any (a silent short-block granule, whose
    // PE is the constant 125 per channel) cannot be lowered by raising thresholds.
    if (psy.activeLinesTotal <= 0) return;
    for (int32_t ch = 0; ch < n; ++ch) {
        const PsyChannel& c = psy.channel[ch];
        for (int32_t e = 0; e < c.codedBands; ++e) tables.thrQuarter[ch][e] = std::sqrt(std::sqrt(c.threshold[e]));
        const float* minSnr = c.blockType == 2 ? tables.minSnrShort : tables.minSnrLong;
        std::copy(minSnr, minSnr + c.codedBands, tables.minSnr[ch]);
    }
    initHoleFlags(tables, n, psy);

    const float lines4 = 4.0f * psy.activeLinesTotal;
    // Since PE ≈ peConst - 4 x activeLines x log2(threshold^(1/4)), 2^((peConst - PE) / lines4) is
    // the mean quarter-power threshold giving that PE; redVal steps from the current to the
    // desired one. Example: peConst 1000, lines4 400, desired 600, current 800: 2^1 - 2^0.5 ≈
    // 0.586.
    const float redVal =
        boundedExp2((psy.peConstTotal - desiredPe) / lines4) - boundedExp2((psy.peConstTotal - psy.peTotal) / lines4);
    raiseThresholds(tables, n, redVal, psy);
    psySumPe(psy, 0, n);

    // A second pass aims the entries that are still free (not limited by minSnr) at the PE left for them.
    float pe = 0.0f;
    float peConst = 0.0f;
    int32_t active = 0;
    for (int32_t ch = 0; ch < n; ++ch) {
        const PsySummary& s = psy.summary[ch];
        for (int32_t e = 0; e < psy.channel[ch].codedBands; ++e) {
            if (tables.holeFlag[ch][e] >= 2) continue;
            pe += s.bandPe[e];
            peConst += s.bandPeConst[e];
            active += s.bandActiveLines[e];
        }
    }
    float usedRedVal = redVal;
    if (active > 0) {
        // The PE left for the free entries once the limited ones (holeFlag 2) keep theirs; the
        // same formula then gives an extra offset for the free entries alone.
        const float left = desiredPe - (psy.peTotal - pe);
        const float a4 = 4.0f * active;
        usedRedVal = redVal + boundedExp2((peConst - left) / a4) - boundedExp2((peConst - pe) / a4);
        raiseThresholds(tables, n, usedRedVal, psy);
        psySumPe(psy, 0, n);
    }

    // Within 15 % above the target, or below it, the weighted correction finishes; further above,
    // reduceMinSnr lowers the PE band by band.
    if (psy.peTotal < 1.15f * desiredPe) {
        correctThresholds(tables, n, desiredPe - psy.peTotal, usedRedVal, psy);
    } else {
        reduceMinSnr(tables, n, desiredPe, psy);
    }
}
