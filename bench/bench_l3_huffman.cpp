// Layer III Huffman coder throughput: l3CodeGranuleSpectrum over music-like granules (magnitudes falling with
// frequency, big values, count1 and zero regions), against a reference measured in the same run that makes
// the same choices by counting each candidate table on its own pass. Prints the granules per second, the
// ratio, and what one granule-channel costs as a multiple of real time at ten rate-loop passes per granule.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "decoder/mpeg_tables.h"
#include "mux/l3_huffman_coder.h"
#include "mux/l3_huffman_tables.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

struct Granule {
    std::vector<int32_t> q;
    int32_t bandMax[39];
};

// The reference: for every region, every table of its row counted on a pass of its own from the plain code
// lengths; returns the bits of the cheapest tables (the same sum the coder returns).
int32_t ReferenceRegionBits(const int32_t* a, int32_t pairs, int32_t largest) {
    int32_t row = 0;
    while (HuffTableSelectTable[row].largest < largest) ++row;
    const HuffTableSelectRow& sel = HuffTableSelectTable[row];
    int32_t best = 1 << 30;
    for (int32_t k = 0; k < sel.tableCount; ++k) {
        const int32_t t = sel.tables[k];
        const int32_t linbits = kHuffPairTables[t].linbits;
        int32_t bits = 0;
        for (int32_t i = 0; i < 2 * pairs; i += 2) {
            const int32_t x = a[i] < 15 ? a[i] : 15;
            const int32_t y = a[i + 1] < 15 ? a[i + 1] : 15;
            bits += t == 0 ? 0 : huffPairLength(t, x, y) + linbits * ((a[i] >= 15) + (a[i + 1] >= 15));
        }
        best = bits < best ? bits : best;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::atoi(argv[1]) : 200;
    const SfbBandTable& bands = *SfbBandTableForRate(44100);
    int32_t borders[23];
    for (int32_t b = 0; b <= 22; ++b) borders[b] = bands.longBorders[b];

    std::mt19937 rng(3);
    std::vector<Granule> granules(256);
    for (Granule& g : granules) {
        g.q.assign(576, 0);
        const double scale = 5.0 + std::exp(static_cast<double>(rng() % 60) / 10.0);
        const double fall = 40.0 + rng() % 200;
        for (int32_t i = 0; i < 576; ++i) {
            const double u = (rng() + 1.0) / 4294967297.0;
            const double m = -std::log(u) * scale * std::exp(-i / fall);
            const int32_t v = static_cast<int32_t>(m + 0.3);
            g.q[static_cast<size_t>(i)] = (rng() & 1) ? -std::min(v, 8191) : std::min(v, 8191);
        }
        for (int32_t b = 0; b < 22; ++b) {
            g.bandMax[b] = 0;
            for (int32_t i = borders[b]; i < borders[b + 1]; ++i)
                g.bandMax[b] = std::max(g.bandMax[b], std::abs(g.q[static_cast<size_t>(i)]));
        }
    }

    HuffmanCoderState* coder = nullptr;
    if (huffmanCoderCreate(&coder) != 0) return 1;
    long check = 0;
    L3HuffmanInfo info;
    const auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < passes; ++p)
        for (const Granule& g : granules)
            check += l3CodeGranuleSpectrum(coder, g.q.data(), g.bandMax, 0, 22, borders, &info);
    const double coderSeconds = Seconds(start, std::chrono::steady_clock::now());

    // The reference repeats the coder's region split (taken from its last result per granule) and counts.
    std::vector<L3HuffmanInfo> splits(granules.size());
    std::vector<std::vector<int32_t>> abs(granules.size(), std::vector<int32_t>(576));
    for (size_t k = 0; k < granules.size(); ++k) {
        l3CodeGranuleSpectrum(coder, granules[k].q.data(), granules[k].bandMax, 0, 22, borders, &splits[k]);
        for (size_t i = 0; i < 576; ++i) abs[k][i] = std::abs(granules[k].q[i]);
    }
    long referenceCheck = 0;
    const auto refStart = std::chrono::steady_clock::now();
    for (int p = 0; p < passes; ++p) {
        for (size_t k = 0; k < granules.size(); ++k) {
            const L3HuffmanInfo& s = splits[k];
            int32_t at = 0;
            for (int32_t r = 0; r < 3; ++r) {
                int32_t largest = 0;
                const int32_t* a = abs[k].data();
                for (int32_t i = at; i < at + 2 * s.regionPairs[r]; ++i) largest = std::max(largest, a[i]);
                referenceCheck += ReferenceRegionBits(abs[k].data() + at, s.regionPairs[r], largest);
                at += 2 * s.regionPairs[r];
            }
            referenceCheck += s.count1Bits;
        }
    }
    const double referenceSeconds = Seconds(refStart, std::chrono::steady_clock::now());
    huffmanCoderFree(coder);

    const double calls = static_cast<double>(granules.size()) * passes;
    std::printf("l3CodeGranuleSpectrum: %zu granules x %d passes\n", granules.size(), passes);
    std::printf("  coder     %.4f s  %.2f us per granule-channel\n", coderSeconds, 1e6 * coderSeconds / calls);
    std::printf("  reference %.4f s  (one pass per candidate table, region split given)\n", referenceSeconds);
    std::printf("  coder / reference: %.2f\n", coderSeconds / referenceSeconds);
    // One granule-channel is 576 samples of one channel: at ten passes per granule, a stereo stream needs
    // 2 x 10 calls per 576 samples.
    const double realTime = (calls / coderSeconds) / 20.0 * 576.0 / 44100.0;
    std::printf("  %.0fx real time for 44.1 kHz stereo at ten passes per granule\n", realTime);
    // The reference picks rows from the region values, the coder from band maxima: the sums may differ a little.
    std::printf("  (checks %ld %ld)\n", check, referenceCheck);
    return 0;
}
