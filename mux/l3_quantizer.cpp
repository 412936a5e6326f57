/*
 * Turns a dequantised Layer III spectrum back into integer values and chooses the scalefactor side
 * information that goes with them. Band borders come from the shared per-rate tables, and each
 * entry's step joins global gain, scalefactor, pretab and subblock_gain before a table-driven
 * |y|^0.75. Scalefactor widths are picked as the cheapest fitting MPEG-1 slen pair or MPEG-2
 * partition case. The intensity functions rewrite the right channel's scalefactors after it has
 * been quantised, from the PsyIntensity record the analysis filled.
 */
#include "mux/l3_quantizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "decoder/mpeg_tables.h"
#include "mux/l3_psy.h"

namespace {

// Tables of the fast quantiser, computed once: the quarter-step factors 2^(k/4), and |y|^0.75 split into
// the contributions of a float's biased exponent and of its 9 leading mantissa bits.
struct QuantizerTables {
    float t3[4];
    float te[256];
    float tm[512];
    // te is indexed by the biased exponent (e = 127 gives 1), and tm by the 9 top mantissa bits,
    // where m stands for mantissa 1 + m/512 with the lower bits cut off, so the product never
    // exceeds the true power.
    QuantizerTables() {
        for (int k = 0; k < 4; ++k) t3[k] = static_cast<float>(std::pow(2.0, k / 4.0));
        for (int e = 0; e < 256; ++e) te[e] = static_cast<float>(std::pow(2.0, 0.75 * (e - 127)));
        for (int m = 0; m < 512; ++m) tm[m] = static_cast<float>(std::pow(1.0 + m / 512.0, 0.75));
    }
};

const QuantizerTables& quantizerTables() {
    // Built on the first call only; C++ guarantees that a function-local static is initialised
    // once, even with concurrent first calls.
    static const QuantizerTables tables;
    return tables;
}

// Added before truncation, so a fractional part of 0.5946 or more rounds up: 1.6 gives 2.0054,
// which becomes 2, while 1.5 gives 1.9054, which becomes 1.
constexpr float kRoundingOffset = 0.4054f;

// 2^k as a float, k within the normal exponent range.
inline float powerOfTwo(int32_t k) {
    // Clamping keeps the exponent field within 1..254, so the bit pattern is always a normal power
    // of two: k = -3 gives field 124, which is 0.125.
    k = std::min(std::max(k, -126), 127);
    const uint32_t bits = static_cast<uint32_t>(k + 127) << 23;
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

void quantizeBand(const QuantizerTables& t, int32_t exponent, int32_t n, const float* x, int32_t* q) {
    // step = 2^(-exponent / 4) = 2^floor(-exponent / 4) x 2^(((-exponent) mod 4) / 4).
    const int32_t negated = -exponent;
    // Floor division that also works for negatives: negated = -5 gives whole = -2 and remainder 3,
    // so step = 2^-2 x 2^0.75 = 2^-1.25.
    const int32_t whole = negated >= 0 ? negated / 4 : -((3 - negated) / 4);
    const float step = powerOfTwo(whole) * t.t3[negated - 4 * whole];
    constexpr float cap = static_cast<float>(kL3QuantizerCap);
    for (int32_t i = 0; i < n; ++i) {
        const float y = x[i] * step;
        uint32_t bits;
        std::memcpy(&bits, &y, sizeof(bits));
        // The sign bit is masked out here and applied on the last line of the loop; y = 0 has
        // exponent field 0, whose tiny te entry plus the offset still truncates to 0.
        const float v = t.te[(bits >> 23) & 255u] * t.tm[(bits >> 14) & 511u] + kRoundingOffset;
        // Comparing before the cast keeps a huge v from overflowing the int conversion.
        const int32_t a = v < cap ? static_cast<int32_t>(v) : kL3QuantizerCap;
        q[i] = (bits >> 31) ? -a : a;
    }
}

// Bits a scalefactor value needs. 32 (an illegal MPEG-2 intensity position of 5 bits, counted one higher)
// is taken as 5 bits, so that it keeps its width and stays the illegal value.
int32_t scalefactorBits(int32_t v) {
    int32_t bits = 0;
    for (int32_t r = v; r > 0; r >>= 1) ++bits;
    // Zero and negative values need 0 bits; for example 15 needs 4 bits and 16 needs 5.
    return v == 32 ? 5 : bits;
}

// Largest scalefactor of count entries from first (kL3NoScalefactor and other negative values count as 0).
int32_t partitionMax(const int32_t* sf, int32_t first, int32_t count) {
    int32_t m = 0;
    for (int32_t i = first; i < first + count; ++i) m = std::max(m, sf[i]);
    return m;
}

bool isShort(int32_t blockType) { return blockType == 2; }

// MPEG-2/2.5 partition cases of ISO/IEC 13818-3: the preflag each requires and its largest bit widths.
constexpr int32_t kLsfPreflag[6] = {0, 0, 1, 0, 0, 0};
constexpr int32_t kLsfMaxWidth[6][4] = {{4, 4, 3, 3}, {4, 4, 3, 0}, {3, 2, 0, 0},
                                        {4, 5, 5, 0}, {3, 3, 3, 0}, {3, 2, 0, 0}};

// Windows, bands per window, the entry of band b in window w, and the first intensity band of window w.
int32_t windowCount(int32_t blockType) { return isShort(blockType) ? 3 : 1; }
int32_t bandsPerWindow(int32_t blockType) { return isShort(blockType) ? kL3ShortBands : kL3LongBands; }
int32_t entryOf(int32_t blockType, int32_t band, int32_t w) { return isShort(blockType) ? 3 * band + w : band; }
int32_t intensityStartOf(const PsyIntensity& is, int32_t blockType, int32_t w) {
    const int32_t s = is.intensityStart[w];
    // A negative start becomes 0, and a start past the band count becomes the band count, which
    // means no intensity band.
    return std::min(std::max(s, 0), bandsPerWindow(blockType));
}

}  // namespace

int32_t sfbBordersForRate(int32_t sampleRate, int32_t blockType, int32_t* borders, int32_t* bandCount) {
    if (blockType < 0 || blockType > 3) return 1;
    // ISO/IEC 13818-3 gives no bands for the MPEG-2.5 rates 11025 and 12000 Hz; they use the 16000 Hz widths.
    const int32_t rate = (sampleRate == 11025 || sampleRate == 12000) ? 16000 : sampleRate;
    const SfbBandTable* table = SfbBandTableForRate(rate);
    // A rate without a table returns before anything is written.
    if (table == nullptr) return 1;
    if (isShort(blockType)) {
        for (int32_t b = 0; b <= kL3ShortBands; ++b) borders[b] = table->shortBorders[b];
        *bandCount = kL3ShortBands;
    } else {
        for (int32_t b = 0; b <= kL3LongBands; ++b) borders[b] = table->longBorders[b];
        *bandCount = kL3LongBands;
    }
    return 0;
}

int32_t l3ChannelBorders(int32_t sampleRate, int32_t blockType, int32_t* borders, int32_t* entryCount) {
    int32_t bands[kL3LongBands + 1];
    int32_t count = 0;
    if (sfbBordersForRate(sampleRate, blockType, bands, &count) != 0) return 1;
    if (!isShort(blockType)) {
        std::copy(bands, bands + count + 1, borders);
        *entryCount = count;
        return 0;
    }
    for (int32_t b = 0; b < count; ++b) {
        const int32_t width = bands[b + 1] - bands[b];
        // The three windows of a band lie side by side: a band starting at 4 with width 4 gives
        // entries starting at 12, 16 and 20, and the closing border is 3 x the last band border.
        for (int32_t w = 0; w < 3; ++w) borders[3 * b + w] = 3 * bands[b] + w * width;
    }
    borders[3 * count] = 3 * bands[count];
    *entryCount = 3 * count;
    return 0;
}

void l3QuantizeBand(int32_t exponent, int32_t n, const float* x, int32_t* q) {
    quantizeBand(quantizerTables(), exponent, n, x, q);
}

void l3QuantizeBands(int32_t entryCount, const int32_t* borders, const float* x, int32_t gain, int32_t blockType,
                     const int32_t* subblockGain, int32_t preflag, int32_t scalefacScale, const int32_t* sf,
                     int32_t* q) {
    const QuantizerTables& t = quantizerTables();
    // A scalefactor moves the step by 2 (scalefac_scale 0) or 4 (scalefac_scale 1) quarter steps, a window's
    // subblock_gain by 8, in every band of the window including the last (ISO/IEC 11172-3 2.4.3.4).
    const int32_t sfStep = 2 << (scalefacScale & 1);
    const bool shortBlock = isShort(blockType);
    for (int32_t b = 0; b < entryCount; ++b) {
        const int32_t lo = borders[b];
        const int32_t n = borders[b + 1] - lo;
        // Zero-width entries are skipped, so their q range is left as it was.
        if (n <= 0) continue;
        if (sf[b] == kL3NoScalefactor) {
            std::fill(q + lo, q + lo + n, 0);
            continue;
        }
        int32_t shift;
        if (shortBlock) {
            shift = 8 * subblockGain[b % 3];
            // Entries 36..38 (band 12) keep only the subblock gain. For example, subblock_gain 1
            // and sf 3 with scale 0 give a shift of 8 + 6 = 14.
            if (b < 3 * (kL3ShortBands - 1)) shift += sf[b] * sfStep;
        } else if (b < kL3LongBands - 1) {
            shift = (sf[b] + (preflag ? kPretab[b] : 0)) * sfStep;
        } else {
            shift = 0;
        }
        // A larger shift lowers the exponent, which enlarges the step factor and y, so the entry
        // is coded more finely.
        quantizeBand(t, gain - shift, n, x + lo, q + lo);
    }
    const int32_t end = std::max(0, std::min(borders[entryCount], kL3Lines));
    std::fill(q + end, q + kL3Lines, 0);
}

int32_t bandMaxima(int32_t entryCount, const int32_t* borders, const int32_t* q, int32_t* bandMax) {
    int32_t largest = 0;
    for (int32_t b = 0; b < entryCount; ++b) {
        int32_t m = 0;
        for (int32_t i = borders[b]; i < borders[b + 1]; ++i) m = std::max(m, q[i] < 0 ? -q[i] : q[i]);
        bandMax[b] = m;
        largest = std::max(largest, m);
    }
    return largest;
}

int32_t l3ScalefacCompress(int32_t blockType, const int32_t* sf, int32_t* nrOfSfb, int32_t* slen) {
    const int32_t rest = isShort(blockType) ? 9 : 5;
    // Long blocks carry 6 + 5 + 5 + 5 = 21 scalefactors and short blocks 4 x 9 = 36, because the
    // last band has none.
    const int32_t sizes[4] = {isShort(blockType) ? 9 : 6, rest, rest, rest};
    int32_t needed[4];
    int32_t first = 0;
    for (int32_t k = 0; k < 4; ++k) {
        needed[k] = scalefactorBits(partitionMax(sf, first, sizes[k]));
        first += sizes[k];
    }
    int32_t best = -1;
    int32_t bestCost = 0;
    for (int32_t c = 0; c < 16; ++c) {
        const int32_t s1 = kSlen[0][c];
        const int32_t s2 = kSlen[1][c];
        // slen1 must hold the widths of partitions 0 and 1, and slen2 those of partitions 2 and 3.
        if (s1 < needed[0] || s1 < needed[1] || s2 < needed[2] || s2 < needed[3]) continue;
        const int32_t cost = (sizes[0] + sizes[1]) * s1 + (sizes[2] + sizes[3]) * s2;
        // The strict comparison keeps the lowest c when costs tie.
        if (best < 0 || cost < bestCost) {
            best = c;
            bestCost = cost;
        }
    }
    for (int32_t k = 0; k < 4; ++k) {
        nrOfSfb[k] = sizes[k];
        // When nothing fits, every slen is 0 while nrOfSfb still holds the sizes.
        slen[k] = best < 0 ? 0 : kSlen[k < 2 ? 0 : 1][best];
    }
    return best;
}

int32_t lsfScalefacCompressValue(const int32_t* slen, int32_t lsfCase) {
    switch (lsfCase) {
    case 0: return 80 * slen[0] + 16 * slen[1] + 4 * slen[2] + slen[3];
    case 1: return 400 + 20 * slen[0] + 4 * slen[1] + slen[2];
    case 2: return 500 + 3 * slen[0] + slen[1];
    // Cases 3..5 are doubled, which leaves the low intensity-scale bit at 0; for example, case 5
    // with slen {3, 2} gives 488 + 22 = 510.
    case 3: return 2 * (36 * slen[0] + 6 * slen[1] + slen[2]);
    case 4: return 2 * (180 + 16 * slen[0] + 4 * slen[1] + slen[2]);
    case 5: return 488 + 2 * (3 * slen[0] + slen[1]);
    default: return -1;
    }
}

int32_t l3LsfScalefacCompress(int32_t isRightChannel, int32_t blockType, const int32_t* sf, int32_t preflag,
                              int32_t* nrOfSfb, int32_t* slen, const int32_t* intensityStart,
                              int32_t bandsPerWindowCount) {
    const bool shortBlock = isShort(blockType);
    const int32_t entries = shortBlock ? kL3ShortEntries : kL3LongBands;
    int32_t work[kL3MaxEntries];
    // The increments work on a copy, so the caller's scalefactors stay as they are.
    std::copy(sf, sf + entries, work);
    if (isRightChannel) {
        const int32_t bands = std::min(bandsPerWindowCount, bandsPerWindow(blockType));
        for (int32_t w = 0; w < windowCount(blockType); ++w) {
            for (int32_t b = std::max(intensityStart[w], 0); b < bands; ++b) {
                int32_t& v = work[entryOf(blockType, b, w)];
                // Position 7 becomes 8 and needs 4 bits instead of 3, so the chosen width keeps 7
                // below the illegal value 15.
                if (v != kL3NoScalefactor) ++v;
            }
        }
    }
    const int32_t firstCase = isRightChannel ? 3 : 0;
    int32_t best = -1;
    int32_t bestCost = 0;
    int32_t bestWidths[4] = {};
    for (int32_t c = firstCase; c < firstCase + 3; ++c) {
        // Each case admits only one preflag value; a case whose flag differs is not considered.
        if (kLsfPreflag[c] != (preflag ? 1 : 0)) continue;
        const uint8_t* sizes = kNrOfSfb[c][shortBlock ? 1 : 0];
        int32_t widths[4] = {};
        int32_t cost = 0;
        bool feasible = true;
        int32_t first = 0;
        for (int32_t k = 0; k < 4 && feasible; ++k) {
            // Partitions of size 0 cost nothing and do not move first.
            if (sizes[k] == 0) continue;
            int32_t bits = scalefactorBits(partitionMax(work, first, sizes[k]));
            if (isRightChannel) bits = std::max(bits, 1);
            // For example, a partition whose maximum is 8 needs 4 bits, and a case that allows
            // only 3 there is dropped.
            feasible = bits <= kLsfMaxWidth[c][k];
            widths[k] = bits;
            cost += sizes[k] * bits;
            first += sizes[k];
        }
        if (!feasible) continue;
        // The strict comparison keeps the earlier case when costs tie.
        if (best < 0 || cost < bestCost) {
            best = c;
            bestCost = cost;
            std::copy(widths, widths + 4, bestWidths);
        }
    }
    for (int32_t k = 0; k < 4; ++k) {
        nrOfSfb[k] = best < 0 ? 0 : kNrOfSfb[best][shortBlock ? 1 : 0][k];
        slen[k] = bestWidths[k];
    }
    return best < 0 ? -1 : lsfScalefacCompressValue(bestWidths, best);
}

void l3CopyIntensityPositions(const PsyIntensity& intensity, int32_t blockType, int32_t* sf) {
    // Without recorded intensity bands, sf is left untouched.
    if (!intensity.intensityPresent) return;
    for (int32_t w = 0; w < windowCount(blockType); ++w)
        for (int32_t b = intensityStartOf(intensity, blockType, w); b < bandsPerWindow(blockType); ++b)
            sf[entryOf(blockType, b, w)] = intensity.intensityPosition[entryOf(blockType, b, w)];
}

void l3IntensityPositions(const PsyIntensity& intensity, int32_t blockType, const int32_t* borders,
                          const int32_t* leftQ, const int32_t* rightBandMax, int32_t* sf) {
    l3CopyIntensityPositions(intensity, blockType, sf);
    const int32_t top = bandsPerWindow(blockType) - 1;
    auto leftHasValues = [&](int32_t entry) {
        for (int32_t i = borders[entry]; i < borders[entry + 1]; ++i)
            if (leftQ[i] != 0) return true;
        return false;
    };
    for (int32_t w = 0; w < windowCount(blockType); ++w) {
        // With no intensity recorded, the walk starts at the top band itself.
        const int32_t start = intensity.intensityPresent ? intensityStartOf(intensity, blockType, w) : top + 1;
        // In MPEG-1 the intensity region begins above the right channel's highest non-zero band
        // (ISO/IEC 11172-3 2.4.3.4.9.3): every zero band below s(w) down to that one is read as an intensity
        // band, its scalefactor taken as its position.
        for (int32_t b = start - 1; b >= 0; --b) {
            const int32_t e = entryOf(blockType, b, w);
            // The walk stops at the first band, going down, in which the right channel has values.
            if (rightBandMax[e] != 0) break;
            if (b == top) continue;  // no scalefactor: decoders give it the position of the band below
            if (leftHasValues(e)) {
                sf[e] = 7;
            } else if (b == top - 1) {
                // The last band is intensity-coded too and takes this band's position: the one recorded for
                // it when it was found intensity-coded, else 7 unless its left channel is silent as well.
                const int32_t topEntry = entryOf(blockType, top, w);
                // start == top means the top band itself was recorded as intensity-coded, so its
                // recorded position carries over to this band.
                sf[e] = start == top ? intensity.intensityPosition[topEntry] : (leftHasValues(topEntry) ? 7 : 0);
            } else {
                sf[e] = 0;
            }
        }
    }
}

void l3KeepLastBandCoded(int32_t blockType, const int32_t* borders, const float* x, const int32_t* leftQ,
                         const int32_t* sf, int32_t* q) {
    const int32_t top = bandsPerWindow(blockType) - 1;
    auto hasValues = [&](const int32_t* v, int32_t entry) {
        for (int32_t i = borders[entry]; i < borders[entry + 1]; ++i)
            if (v[i] != 0) return true;
        return false;
    };
    for (int32_t w = 0; w < windowCount(blockType); ++w) {
        const int32_t e = entryOf(blockType, top, w);
        const int32_t below = entryOf(blockType, top - 1, w);
        // A frame is left alone when the band below is already marked 7, when the top band kept
        // values, when the band below is empty as well, or when the left channel is silent in the
        // top band.
        if (sf[below] == 7 || hasValues(q, e) || !hasValues(q, below) || !hasValues(leftQ, e)) continue;
        int32_t peak = -1;
        float peakMagnitude = 0.0f;
        for (int32_t i = borders[e]; i < borders[e + 1]; ++i) {
            // The strict comparison picks the first of equal peaks; an all-zero band leaves peak
            // at -1, and nothing is changed.
            if (std::fabs(x[i]) > peakMagnitude) {
                peakMagnitude = std::fabs(x[i]);
                peak = i;
            }
        }
        if (peak >= 0) q[peak] = x[peak] < 0.0f ? -1 : 1;
    }
}

void l3LsfIntensityFill(const PsyIntensity& intensity, int32_t blockType, const int32_t* rightBandMax,
                        const int32_t* nrOfSfb, const int32_t* slen, int32_t* sf) {
    // Partition of each scalefactor slot (entries in transmission order, which is the slot order).
    int32_t partitionOf[kL3MaxEntries];
    std::fill(partitionOf, partitionOf + kL3MaxEntries, -1);
    int32_t slot = 0;
    for (int32_t k = 0; k < 4; ++k)
        for (int32_t i = 0; i < nrOfSfb[k] && slot < kL3MaxEntries; ++i) partitionOf[slot++] = k;
    for (int32_t w = 0; w < windowCount(blockType); ++w) {
        const int32_t start =
            intensity.intensityPresent ? intensityStartOf(intensity, blockType, w) : bandsPerWindow(blockType);
        int32_t highest = -1;
        // highest stays -1 when the right channel is zero in every band below start, so the fill
        // begins at band 0.
        for (int32_t b = start - 1; b >= 0; --b) {
            if (rightBandMax[entryOf(blockType, b, w)] != 0) {
                highest = b;
                break;
            }
        }
        for (int32_t b = highest + 1; b < start; ++b) {
            const int32_t e = entryOf(blockType, b, w);
            if (partitionOf[e] < 0) continue;
            // The largest value of the partition's width: for example, slen 3 gives 7, and slen 0
            // gives 0.
            sf[e] = (1 << slen[partitionOf[e]]) - 1;
        }
    }
}

void l3ClearUnusedScalefactors(int32_t entryCount, int32_t* sf) {
    // A negative entryCount counts as 0, so every slot is cleared.
    for (int32_t k = std::max(entryCount, 0); k < kL3MaxEntries; ++k) sf[k] = kL3NoScalefactor;
}
