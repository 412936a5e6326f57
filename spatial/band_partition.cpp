/*
 * Splits a real transform's bins into bands of equal ERB-rate width and gives each band a window
 * of weighted bins. Band edges come first: each band widens until its edge frequency reaches the
 * next ERB step. Windows are then built from those edges. With smoothing, each weight is the mean
 * of a raised-sine bump over the bin's slice, divided by the sum of all bands' weights at that
 * bin.
 */
#include "spatial/band_partition.h"

#include <algorithm>
#include <cmath>
#include <vector>

double erbRate(double hz) { return 21.4 * std::log10(1.0 + 0.00437 * hz); }

// Inverse of erbRate: the constants are the reciprocals of its 21.4 and 0.00437.
double erbRateToHz(double erb) { return (std::pow(10.0, erb * 0.04672897196261683) - 1.0) * 228.8329519450801; }

namespace {

constexpr int kBumpSize = 20000;

// Raised-sine bump: zero outside the middle half, sin^2 rising and falling across it.
std::vector<float> makeBump() {
    std::vector<float> bump(kBumpSize, 0.0f);
    for (int k = 5000; k < 15000; ++k) {
        const double s = std::sin(static_cast<double>(k - 4999) * 0.00031415926540000004);
        bump[static_cast<size_t>(k)] = static_cast<float>(s * s);
    }
    return bump;
}

// Mean of bump over [from, to) after clipping to the table; an empty clipped range gives 0.
float bumpMean(const std::vector<float>& bump, int from, int to) {
    from = std::max(from, 0);
    to = std::min(to, kBumpSize);
    if (to <= from) return 0.0f;
    float sum = 0.0f;
    for (int k = from; k < to; ++k) sum += bump[static_cast<size_t>(k)];
    return sum / static_cast<float>(to - from);
}

}  // namespace

int buildBandPartition(int sampleRate, int fftSize, float bandWidthErb, int smooth, int* bandCount, int32_t* edges,
                       BandRecord* records, float* weights, float startHz, int minBins) {
    if (sampleRate <= 0 || fftSize < 2 || !(bandWidthErb > 0.0f) || bandCount == nullptr || edges == nullptr ||
        records == nullptr) {
        return 0;
    }
    const int n = fftSize / 2 + 1;
    // Starting target: one band width on the ERB-rate scale, or the ERB-rate of startHz if that is
    // higher.
    float h = std::max(static_cast<float>(erbRate(startHz)), bandWidthErb);
    int previousWidth = 0;
    int start = 0;
    int count = 0;
    while (start < n) {
        // The limit is tested before the edge is stored, so edges never needs more than
        // kMaxPartitionBands entries.
        if (count >= kMaxPartitionBands) return 0;
        const double target = erbRateToHz(h);
        int j = start + 1;
        int w = 1;
        // Grows the band until bin j's frequency (integer Hz, with the product in 64 bits) reaches
        // the target and the band is at least the previous width and minBins. E.g. 48 kHz, fftSize
        // 1024, startHz 0, 2 ERB: the target is about 55 Hz, bin 1 gives 46 and bin 2 gives 93, so
        // the first edge is 2.
        while (target > static_cast<double>(static_cast<int64_t>(j) * sampleRate / fftSize) || w < previousWidth ||
               w < minBins) {
            ++j;
            ++w;
        }
        // The first band carries the rounded bin count of bandWidthErb rather than its actual
        // width; in the example 1.17 bins rounds to 1.
        if (count == 0) {
            const double firstWidth = erbRateToHz(bandWidthErb) * fftSize / sampleRate;
            previousWidth = static_cast<int>(std::floor(firstWidth + 0.5)) - start;
        } else {
            previousWidth = j - start;
        }
        // j can pass n on the last band, so the stored edge is clipped and the final edge is n.
        edges[count] = std::min(j, n);
        h = h + bandWidthErb;
        ++count;
        start = j;
    }

    // Weight windows: the band itself when not smoothing, else a window twice as wide, centred on
    // the band, clipped to the spectrum.
    int total = 0;
    std::vector<int> cellsFirstBin(static_cast<size_t>(count));
    std::vector<int> cellsCount(static_cast<size_t>(count));
    for (int b = 0; b < count; ++b) {
        const int t = b == 0 ? 0 : edges[b - 1];
        const int e = edges[b];
        const int width = e - t;
        int first = t;
        int cells = width;
        if (smooth) {
            // The window is twice the width and starts half a band before t; an odd width gets one
            // extra cell and starts half a bin earlier. E.g. t 10, width 3 covers bins 8 to 14.
            if (width % 2 == 0) {
                first = t - width / 2;
                cells = 2 * width;
            } else {
                first = t - (width + 1) / 2;
                cells = 2 * width + 1;
            }
        }
        cellsFirstBin[static_cast<size_t>(b)] = first;
        cellsCount[static_cast<size_t>(b)] = cells;
        const int lo = std::max(first, 0);
        const int hi = std::min(first + cells, n);
        records[b].firstBin = lo;
        records[b].binCount = std::max(hi - lo, 0);
        records[b].weightOffset = total;
        total += records[b].binCount;
    }
    *bandCount = count;
    // Sizing call: bandCount, edges and records are already filled.
    if (weights == nullptr) return total;

    if (!smooth) {
        std::fill(weights, weights + total, 1.0f);
        return total;
    }
    const std::vector<float> bump = makeBump();
    std::vector<float> binSum(static_cast<size_t>(n), 0.0f);
    for (int b = 0; b < count; ++b) {
        const int t = b == 0 ? 0 : edges[b - 1];
        const int width = edges[b] - t;
        const int first = cellsFirstBin[static_cast<size_t>(b)];
        const int cells = cellsCount[static_cast<size_t>(b)];
        // Each cell covers step bump entries from index 5000, so an even window's 2·width cells
        // span exactly 10000 entries.
        const double step = 10000.0 / (2.0 * width);
        const double shift = (width % 2 == 0) ? 0.0 : static_cast<double>(kBumpSize / (2 * width)) * 0.25;
        int out = records[b].weightOffset;
        for (int l = 0; l < cells; ++l) {
            const int bin = first + l;
            // Clipped cells do not advance out, which keeps the weights in step with the record's
            // clipped binCount.
            if (bin < 0 || bin >= n) continue;
            const int from = static_cast<int>(5000.5 + l * step - shift);
            const int to = static_cast<int>(5000.5 + (l + 1) * step - shift);
            const float v = bumpMean(bump, from, to);
            weights[out++] = v;
            binSum[static_cast<size_t>(bin)] += v;
        }
    }
    // After this pass, the weights of all windows covering a bin sum to one; a bin with a zero sum
    // gets zero weights.
    for (int b = 0; b < count; ++b) {
        for (int k = 0; k < records[b].binCount; ++k) {
            const float s = binSum[static_cast<size_t>(records[b].firstBin + k)];
            float& v = weights[records[b].weightOffset + k];
            v = s > 0.0f ? v / s : 0.0f;
        }
    }
    return total;
}
