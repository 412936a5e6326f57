/*
 * Checks that buildBandPartition splits the 513 bins of a 1024-point spectrum into bands. The
 * bands are a whole number of ERB wide and at least minBins wide. Each band gets an optional set
 * of packed weights that share each bin among neighbouring bands. Build makes the size-query call
 * and then the fill call that the function needs. Each test then checks exact edge lists, band
 * widths that never shrink, weights that sum to one at each bin, and refusal when the band limit
 * is too small.
 */
#include "spatial/band_partition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// count and edges start at -1 so that a field the partition never writes stands out; edges and
// records hold kMaxPartitionBands slots because the band count is not known before the call.
struct Partition {
    int count = -1;
    std::vector<int32_t> edges = std::vector<int32_t>(kMaxPartitionBands, -1);
    std::vector<BandRecord> records = std::vector<BandRecord>(kMaxPartitionBands);
    std::vector<float> weights;
    int weightCount = 0;
};

// The first call passes no weight buffer and returns how many weights are needed. A result of 0 or
// less means failure, and the Partition comes back unfilled with no weights. The second call
// passes a weight array of that size.
Partition Build(int rate, float widthErb, float startHz, int minBins, int smooth = 1) {
    Partition p;
    p.weightCount = buildBandPartition(rate, 1024, widthErb, smooth, &p.count, p.edges.data(), p.records.data(),
                                       nullptr, startHz, minBins);
    if (p.weightCount <= 0) return p;
    // -1 is never a valid weight, so a slot the second call leaves unwritten fails the
    // non-negative check in SmoothedWeightsSumToOneAtEveryBin.
    p.weights.assign(static_cast<size_t>(p.weightCount), -1.0f);
    const int again = buildBandPartition(rate, 1024, widthErb, smooth, &p.count, p.edges.data(), p.records.data(),
                                         p.weights.data(), startHz, minBins);
    // The query call and the filling call must agree on the size, or the weights array would be
    // the wrong length.
    EXPECT_EQ(again, p.weightCount);
    // Only the first count edges are real, so the trim lets tests compare whole vectors and use
    // back() as the last edge.
    p.edges.resize(static_cast<size_t>(p.count));
    return p;
}

TEST(BandPartition, ParameterBandEdges) {
    struct Case {
        int rate;
        std::vector<int32_t> edges;
    };
    const std::vector<Case> cases = {
        {44100, {5, 8, 11, 14, 19, 24, 31, 40, 51, 64, 81, 101, 127, 159, 198, 246, 307, 382, 474, 513}},
        {48000, {5, 7, 10, 13, 17, 22, 29, 37, 47, 59, 74, 93, 117, 146, 182, 226, 282, 351, 436, 513}},
        {32000, {7, 10, 14, 19, 26, 33, 43, 55, 70, 88, 111, 140, 175, 218, 272, 339, 422, 513}},
    };
    for (const auto& c : cases) {
        // Bands 2 ERB wide from 200 Hz with a one-bin minimum give 20 bands at 44.1 and 48 kHz but
        // only 18 at 32 kHz; every list ends at bin 513.
        const Partition p = Build(c.rate, 2.0f, 200.0f, 1);
        ASSERT_GT(p.weightCount, 0) << c.rate;
        EXPECT_EQ(p.count, static_cast<int>(c.edges.size())) << c.rate;
        EXPECT_EQ(p.edges, c.edges) << c.rate;
    }
}

TEST(BandPartition, DownmixBandEdges) {
    const Partition p = Build(44100, 0.5f, 1.0f, 5);
    ASSERT_EQ(p.count, 86);
    // At half-ERB width the five-bin minimum sets every one of the first 80 bands, so the edges
    // run 5, 10, ..., 400 before the widths start to grow.
    for (int b = 0; b < 80; ++b) EXPECT_EQ(p.edges[static_cast<size_t>(b)], 5 * (b + 1)) << b;
    const std::vector<int32_t> tail = {410, 433, 457, 483, 510, 513};
    EXPECT_EQ(std::vector<int32_t>(p.edges.begin() + 80, p.edges.end()), tail);
    EXPECT_EQ(Build(48000, 0.5f, 1.0f, 5).count, 87);
    EXPECT_EQ(Build(32000, 0.5f, 1.0f, 5).count, 80);
}

TEST(BandPartition, WidthsNeverShrinkAndLastEdgeIsBinCount) {
    for (int rate : {32000, 44100, 48000}) {
        for (const auto& setting : {std::make_pair(2.0f, 200.0f), std::make_pair(0.5f, 1.0f)}) {
            const Partition p = Build(rate, setting.first, setting.second, setting.first < 1.0f ? 5 : 1);
            ASSERT_GT(p.count, 0);
            EXPECT_EQ(p.edges.back(), 513);
            // Width is measured from the previous edge, and the first band starts at bin 0.
            int previous = 0, start = 0;
            for (int b = 0; b + 1 < p.count; ++b) {  // the last band may be cut at the bin count
                const int width = p.edges[static_cast<size_t>(b)] - start;
                // At 44.1 kHz the widths are 5, 3, 3, ... (edges 5, 8, 11), so band 1 is narrower
                // than band 0, and the comparison starts from band 2.
                if (b > 1) {  // the first band sets no minimum width for the second
                    EXPECT_GE(width, previous) << rate << " band " << b;
                }
                previous = width;
                start = p.edges[static_cast<size_t>(b)];
            }
        }
    }
}

TEST(BandPartition, SmoothedWeightsSumToOneAtEveryBin) {
    for (int rate : {32000, 44100, 48000}) {
        for (const auto& setting : {std::make_pair(2.0f, 200.0f), std::make_pair(0.5f, 1.0f)}) {
            const Partition p = Build(rate, setting.first, setting.second, setting.first < 1.0f ? 5 : 1);
            // The sum is kept in double so that the error from adding floats does not eat into the
            // 1e-5 tolerance.
            std::vector<double> sum(513, 0.0);
            int offset = 0;
            for (int b = 0; b < p.count; ++b) {
                const BandRecord& r = p.records[static_cast<size_t>(b)];
                // Weights are packed band after band with no gaps, so each band's offset is the
                // running total of the earlier bands' bin counts.
                EXPECT_EQ(r.weightOffset, offset);
                EXPECT_GE(r.firstBin, 0);
                EXPECT_LE(r.firstBin + r.binCount, 513);
                for (int k = 0; k < r.binCount; ++k) {
                    const float w = p.weights[static_cast<size_t>(r.weightOffset + k)];
                    EXPECT_GE(w, 0.0f);
                    sum[static_cast<size_t>(r.firstBin + k)] += w;
                }
                offset += r.binCount;
            }
            EXPECT_EQ(offset, p.weightCount);
            // Each of the 513 bins must be fully shared out among the bands that cover it,
            // including bins that only one band touches.
            for (int k = 0; k < 513; ++k) EXPECT_NEAR(sum[static_cast<size_t>(k)], 1.0, 1e-5) << rate << " bin " << k;
        }
    }
}

TEST(BandPartition, UnsmoothedWeightsAreTheBandsThemselves) {
    // With smooth set to 0 no weights are spread into neighbouring bands.
    const Partition p = Build(44100, 2.0f, 200.0f, 1, 0);
    ASSERT_EQ(p.count, 20);
    // 513 weights means each bin belongs to exactly one band, and every weight is 1, so the
    // records become plain band ranges matching the edges (band 0 is bins 0 to 4).
    EXPECT_EQ(p.weightCount, 513);
    for (float w : p.weights) EXPECT_EQ(w, 1.0f);
    EXPECT_EQ(p.records[0].firstBin, 0);
    EXPECT_EQ(p.records[0].binCount, 5);
    EXPECT_EQ(p.records[1].firstBin, 5);
}

TEST(BandPartition, TooManyBandsFailsWithoutWritingPastTheArrays) {
    // 0.05 ERB wide one-bin bands: far more than the limit.
    std::vector<int32_t> edges(kMaxPartitionBands + 8, -7);
    // records is sized to the limit only. Any write past it is not caught here; only the edges
    // guard slots are checked.
    std::vector<BandRecord> records(kMaxPartitionBands);
    // A sentinel that is not a valid count, so the test can tell whether the failed call wrote it.
    int count = 1234;
    EXPECT_EQ(buildBandPartition(44100, 1024, 0.05f, 1, &count, edges.data(), records.data(), nullptr, 1.0f, 1), 0);
    // A failing call leaves count unchanged.
    EXPECT_EQ(count, 1234);
    // The eight extra edge slots past kMaxPartitionBands must keep their -7 fill.
    for (size_t k = kMaxPartitionBands; k < edges.size(); ++k) EXPECT_EQ(edges[k], -7) << k;
}

TEST(BandPartition, ErbScale) {
    // Converting to ERB rate and back must return the same frequency.
    EXPECT_NEAR(erbRateToHz(erbRate(200.0)), 200.0, 1e-9);
    EXPECT_NEAR(erbRate(1000.0), 21.4 * std::log10(5.37), 1e-12);
}

}  // namespace
