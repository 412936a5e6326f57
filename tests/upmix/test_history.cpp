// SpectralHistory: delayed reads, the binomial read and the running box average, checked against
// sums written out independently.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/vector_kernels.h"
#include "tests/support/float_bits.h"
#include "upmix/upmix_data.h"

using kvtest::FloatBits;

namespace {

class UpmixHistory : public ::testing::Test {
protected:
    // Resets the kernel dispatch table before each test.
    void SetUp() override { resetKernelDispatchTable(); }
};

// Builds a linear ramp base + slope k, so bins differ, and rows with different bases differ too:
// RowOf(8, 20, 1) is 20, 21, ..., 27.
std::vector<float> RowOf(int width, float base, float slope) {
    std::vector<float> r(width);
    for (int k = 0; k < width; ++k) r[k] = base + slope * k;
    return r;
}

// Fills a depth-3 history with rows based 0, 10 and 20. Each hop reads, then pushes, so the read
// at hop h returns the row based 10h, pushed three pushes earlier, and the order holds as the ring
// wraps.
TEST_F(UpmixHistory, DelayedReadsReturnRowsInPushOrder) {
    SpectralHistory h;
    ASSERT_TRUE(h.create(3, 8));
    std::vector<float> out(8);
    for (int i = 0; i < 3; ++i) h.push(RowOf(8, 10.0f * i, 1.0f).data());
    EXPECT_TRUE(h.isFull());
    for (int hop = 0; hop < 7; ++hop) {
        h.readDelayed(out.data());
        EXPECT_EQ(out, RowOf(8, 10.0f * hop, 1.0f)) << "hop " << hop;
        h.push(RowOf(8, 10.0f * (hop + 3), 1.0f).data());
    }
}

// Taking the delayed row in place gives what a delayed read copies out, and moves the reader alike.
TEST_F(UpmixHistory, TakenRowsAreTheDelayedReads) {
    // a and b get the same pushes; one copies the delayed row out, the other takes it in place,
    // and their read index and fill count must agree after every hop.
    SpectralHistory a, b;
    ASSERT_TRUE(a.create(3, 8));
    ASSERT_TRUE(b.create(3, 8));
    std::vector<float> out(8);
    for (int i = 0; i < 3; ++i) {
        a.push(RowOf(8, 10.0f * i, 1.0f).data());
        b.push(RowOf(8, 10.0f * i, 1.0f).data());
    }
    for (int hop = 0; hop < 7; ++hop) {
        a.readDelayed(out.data());
        const float* row = b.takeDelayed();
        EXPECT_EQ(std::vector<float>(row, row + 8), out) << "hop " << hop;
        EXPECT_EQ(a.readIndex, b.readIndex);
        EXPECT_EQ(a.fillCount, b.fillCount);
        a.push(RowOf(8, 10.0f * (hop + 3), -1.0f).data());
        b.push(RowOf(8, 10.0f * (hop + 3), -1.0f).data());
    }
}

TEST_F(UpmixHistory, FullIsSetByTheLastRow) {
    const int depths[] = {2, 3, 5};
    // For depths 2, 3 and 5, isFull stays false for the first depth - 1 pushes and turns true on
    // push number depth.
    for (int depth : depths) {
        SpectralHistory h;
        ASSERT_TRUE(h.create(depth, 4));
        const std::vector<float> row(4, 1.0f);
        for (int i = 0; i < depth - 1; ++i) {
            h.push(row.data());
            EXPECT_FALSE(h.isFull()) << depth;
        }
        h.push(row.data());
        EXPECT_TRUE(h.isFull()) << depth;
    }
}

TEST_F(UpmixHistory, SmoothedReadsAreDelayedReadsUntilFull) {
    SpectralHistory a, b;
    // Depth-5 histories are not full until the fifth push. So the reads after the third and fourth
    // pushes return the delayed row unsmoothed: the row pushed two hops earlier, based i - 2.
    ASSERT_TRUE(a.create(5, 16));
    ASSERT_TRUE(b.create(5, 16));
    std::vector<float> oa(16), ob(16);
    // Pushes and reads alternating after two leading pushes, as the hop does.
    for (int i = 0; i < 2; ++i) {
        a.push(RowOf(16, static_cast<float>(i), 0.5f).data());
        b.push(RowOf(16, static_cast<float>(i), 0.5f).data());
    }
    for (int i = 2; i < 4; ++i) {
        a.push(RowOf(16, static_cast<float>(i), 0.5f).data());
        b.push(RowOf(16, static_cast<float>(i), 0.5f).data());
        a.readBinomial(oa.data());
        b.readAverage(ob.data());
        EXPECT_EQ(oa, RowOf(16, static_cast<float>(i - 2), 0.5f));
        EXPECT_EQ(ob, RowOf(16, static_cast<float>(i - 2), 0.5f));
    }
}

TEST_F(UpmixHistory, ConstantRows) {
    // Constant rows of 0.75 in depth-5 histories, read after every push from the third; checks
    // start once the history is full at the fifth push. The binomial weights sum to 1 over the 5
    // by 5 window, and the edge bins keep the constant delayed row, so every bin is 0.75.
    const int width = 257;
    SpectralHistory bin, box;
    ASSERT_TRUE(bin.create(5, width));
    ASSERT_TRUE(box.create(5, width));
    const std::vector<float> row(width, 0.75f);
    std::vector<float> ob(width), oa(width);
    for (int i = 0; i < 2; ++i) {
        bin.push(row.data());
        box.push(row.data());
    }
    for (int hop = 0; hop < 8; ++hop) {
        bin.push(row.data());
        box.push(row.data());
        bin.readBinomial(ob.data());
        box.readAverage(oa.data());
        if (!bin.isFull()) continue;
        for (int k = 0; k < width; ++k) EXPECT_NEAR(ob[k], 0.75f, 1e-6f) << k;
        for (int k = 2; k < width - 2; ++k) EXPECT_NEAR(oa[k], 0.75f, 1e-6f) << k;
        // At the edges only 3 or 4 of the 5 bins are summed, still divided by 25.
        EXPECT_NEAR(oa[0], 0.75f * 0.6f, 1e-6f);
        EXPECT_NEAR(oa[1], 0.75f * 0.8f, 1e-6f);
        EXPECT_NEAR(oa[width - 2], 0.75f * 0.8f, 1e-6f);
        EXPECT_NEAR(oa[width - 1], 0.75f * 0.6f, 1e-6f);
    }
}

// Reference for both smoothed reads: rows given oldest first.
std::vector<double> ReferenceBinomial(const std::vector<std::vector<float>>& rows, const float* edgeRow) {
    // Binomial weights from row depth - 1 of Pascal's triangle are applied across rows and across
    // bins as a separable depth by depth kernel, divided by the square of the weights' sum. The
    // window starting at bin k gives output bin k + h. Depth 5 gives weights 1, 4, 6, 4, 1, sum
    // 16, divisor 256.
    const int depth = static_cast<int>(rows.size());
    const int width = static_cast<int>(rows[0].size());
    std::vector<double> b(depth, 1.0);
    for (int i = 1; i < depth; ++i) b[i] = b[i - 1] * (depth - i) / i;
    double s = 0;
    for (double v : b) s += v;
    const int h = depth / 2;
    std::vector<double> out(width);
    // Bins within h of either edge have no full window and keep edgeRow's values.
    for (int k = 0; k < width; ++k) out[k] = edgeRow[k];
    // k covers each window lying wholly inside the row, so bins h to width - h - 1 are
    // overwritten.
    for (int k = 0; k + depth <= width; ++k) {
        double acc = 0;
        for (int i = 0; i < depth; ++i)
            for (int f = 0; f < depth; ++f) acc += b[i] * b[f] * rows[i][k + f];
        out[k + h] = acc / (s * s);
    }
    return out;
}

// Each bin sums bins k - h to k + h of every row, skipping those outside the row, and divides by
// depth squared however many were summed. For depth 3, bin 0 gets two bins per row over 9.
std::vector<double> ReferenceBoxAverage(const std::vector<std::vector<float>>& rows) {
    const int depth = static_cast<int>(rows.size());
    const int width = static_cast<int>(rows[0].size());
    const int h = depth / 2;
    std::vector<double> out(width, 0.0);
    for (int k = 0; k < width; ++k)
        for (const auto& r : rows)
            for (int m = k - h; m <= k + h; ++m)
                if (m >= 0 && m < width) out[k] += r[m];
    for (double& v : out) v /= depth * depth;
    return out;
}

TEST_F(UpmixHistory, SmoothedReadsMatchReferenceOverManyHops) {
    const int depths[] = {3, 5};
    // Depths 3 and 5 on 40 random bins for 20 pushes. Both reads start on the third push, giving
    // 18 reads; the outputs are compared with the references once depth rows exist.
    for (int depth : depths) {
        const int width = 40;
        SpectralHistory bin, box;
        ASSERT_TRUE(bin.create(depth, width));
        ASSERT_TRUE(box.create(depth, width));
        std::vector<std::vector<float>> pushed;
        std::uint32_t s = 7;
        auto next = [&s]() {
            s = s * 1103515245u + 12345u;
            // Scales 16 state bits by 1/65536, giving values in [0, 1).
            return static_cast<float>((s >> 9) & 0xFFFF) / 65536.0f;
        };
        std::vector<float> ob(width), oa(width);
        int reads = 0;
        for (int hop = 0; hop < 20; ++hop) {
            std::vector<float> row(width);
            for (float& v : row) v = next();
            pushed.push_back(row);
            bin.push(row.data());
            box.push(row.data());
            if (hop < 2) continue;  // reads start on the third push, as in the hop
            bin.readBinomial(ob.data());
            box.readAverage(oa.data());
            ++reads;
            if (static_cast<int>(pushed.size()) < depth) continue;
            // The references take the last depth rows, oldest first.
            const std::vector<std::vector<float>> last(pushed.end() - depth, pushed.end());
            // The edge bins keep the row being read: the one pushed two hops ago.
            const std::vector<float>& delayed = pushed[pushed.size() - 3];
            const std::vector<double> rb = ReferenceBinomial(last, delayed.data());
            const std::vector<double> ra = ReferenceBoxAverage(last);
            for (int k = 0; k < width; ++k) {
                EXPECT_NEAR(ob[k], rb[k], 2e-6) << "depth " << depth << " hop " << hop << " bin " << k;
                EXPECT_NEAR(oa[k], ra[k], 2e-5) << "depth " << depth << " hop " << hop << " bin " << k;
            }
        }
        EXPECT_EQ(reads, 18);
    }
}

// The box average as a running sum in extended precision, row by row, exactly as the ring keeps it:
// box sums of every row on the first full read, then the replaced row's sums swapped in the float
// running total on each later read.
class ReferenceBox {
public:
    // rows_ holds the last depth rows pushed. sums_ holds each row's box sums as currently counted
    // in total_, and total_ is their float running total per bin.
    ReferenceBox(int depth, int width)
        : depth_(depth), width_(width), rows_(depth), sums_(depth), total_(width, 0.0f) {}

    // write_ cycles through the slots, so each push after the first depth overwrites the oldest
    // row.
    void Push(const std::vector<float>& row) {
        rows_[static_cast<std::size_t>(write_)] = row;
        write_ = (write_ + 1) % depth_;
        ++pushed_;
    }
    // The first Read needs depth pushes before it and adds every row's box sums into total_ in
    // float, row 0 first. Each later Read needs exactly one Push since the last: it subtracts slot
    // read_'s old sums, recomputes them from the row now there, adds them and moves read_ on. With
    // depth 5, after five pushes write_ and read_ are both 0, so the next Push and Read share slot
    // 0.
    std::vector<float> Read() {
        if (!started_) {
            total_.assign(static_cast<std::size_t>(width_), 0.0f);
            for (int r = 0; r < depth_; ++r) {
                sums_[static_cast<std::size_t>(r)] = BoxSums(rows_[static_cast<std::size_t>(r)]);
                for (int k = 0; k < width_; ++k) total_[k] = total_[k] + sums_[r][k];
            }
            started_ = true;
            read_ = 0;
        } else {
            std::vector<float>& s = sums_[static_cast<std::size_t>(read_)];
            for (int k = 0; k < width_; ++k) total_[k] = total_[k] - s[k];
            s = BoxSums(rows_[static_cast<std::size_t>(read_)]);
            for (int k = 0; k < width_; ++k) total_[k] = total_[k] + s[k];
            read_ = (read_ + 1) % depth_;
        }
        std::vector<float> out(static_cast<std::size_t>(width_));
        // Multiplies by the float reciprocal of depth squared, 1/25 for depth 5.
        const float scale = 1.0f / static_cast<float>(depth_ * depth_);
        for (int k = 0; k < width_; ++k) out[k] = scale * total_[k];
        return out;
    }

private:
    // Slides a window of half-width h = depth / 2, kept in long double and rounded to float once
    // per bin; bins outside the row add nothing. For depth 5: sums[0] = r0 + r1 + r2, sums[2] = r0
    // + ... + r4, sums[3] = r1 + ... + r5.
    std::vector<float> BoxSums(const std::vector<float>& row) const {
        const int h = depth_ / 2;
        std::vector<float> sums(static_cast<std::size_t>(width_));
        long double s = 0.0L;
        for (int m = 0; m <= h && m < width_; ++m) s += row[m];
        sums[0] = static_cast<float>(s);
        for (int k = 1; k < width_; ++k) {
            if (k + h < width_) s += row[k + h];
            if (k - h - 1 >= 0) s -= row[k - h - 1];
            sums[k] = static_cast<float>(s);
        }
        return sums;
    }

    int depth_;
    int width_;
    std::vector<std::vector<float>> rows_;
    std::vector<std::vector<float>> sums_;
    std::vector<float> total_;
    // Slot the next Push writes.
    int write_ = 0;
    // Slot whose sums the next Read after the first replaces.
    int read_ = 0;
    int pushed_ = 0;
    // Set by the first Read, which builds total_ from every row.
    bool started_ = false;
};

// A window holding 1, 2^-24 and 2^-55 sums to just above a float midpoint: only a sum that keeps the
// last term rounds up, as the running sum does.
TEST_F(UpmixHistory, BoxAverageKeepsTermsFarBelowTheLargest) {
    // Pushes five identical rows and takes one read, which is the first full read, so the result
    // sums every row's box sums. FloatBits compares bit patterns, so the rounding must match
    // exactly.
    const int depth = 5, width = 257;
    SpectralHistory box;
    ASSERT_TRUE(box.create(depth, width));
    ReferenceBox ref(depth, width);
    std::vector<float> row(width, 0.0f), out(width);
    // Bins 10, 11 and 12 each have a window covering all three terms.
    row[10] = 1.0f;
    row[11] = std::ldexp(1.0f, -24);
    row[12] = std::ldexp(1.0f, -55);
    for (int hop = 0; hop < depth; ++hop) {
        box.push(row.data());
        ref.Push(row);
    }
    box.readAverage(out.data());
    const std::vector<float> want = ref.Read();
    for (int k = 0; k < width; ++k) ASSERT_EQ(FloatBits(out[k]), FloatBits(want[k])) << k;
}

// Rows whose exponent fields span from 10 to 40 (the box sums of depth 5 are exact in double
// precision up to 26), with zeros, subnormals and both signs: every output bit equals the running
// sum's.
TEST_F(UpmixHistory, BoxAverageEqualsTheRunningSumBitForBit) {
    // Spans 26 and 27 sit on either side of the exact-in-double limit. low = 1 starts exponent
    // fields at the smallest normal one, and low = 90 starts them higher.
    const int spans[] = {10, 26, 27, 33, 40};
    for (int span : spans) {
        for (int low : {1, 90}) {
            const int depth = 5, width = 257;
            SpectralHistory box;
            ASSERT_TRUE(box.create(depth, width));
            ReferenceBox ref(depth, width);
            std::uint32_t s = 12345u + static_cast<std::uint32_t>(span);
            std::vector<float> out(width);
            for (int hop = 0; hop < 12; ++hop) {
                std::vector<float> row(width);
                for (int k = 0; k < width; ++k) {
                    // A linear congruential step. Its top 23 bits become the mantissa and bit 8
                    // the sign, and the exponent field runs from low to low + span as (k * 31 +
                    // hop) mod (span + 1). Bins with (k + hop) mod 11 = 0 are zeroed. With span 10
                    // and low 1, the fields are 1 to 11.
                    s = s * 1664525u + 1013904223u;
                    std::uint32_t bits =
                        (static_cast<std::uint32_t>(low + (k * 31 + hop) % (span + 1)) << 23) | (s >> 9);
                    if (s & 0x100u) bits |= 0x80000000u;
                    if ((k + hop) % 11 == 0) bits = 0;
                    std::memcpy(&row[k], &bits, sizeof bits);
                }
                box.push(row.data());
                ref.Push(row);
                // Reads start once depth rows are in, at hop 4, then follow every push, as
                // ReferenceBox needs: 8 reads for each span and low.
                if (hop < depth - 1) continue;
                box.readAverage(out.data());
                const std::vector<float> want = ref.Read();
                for (int k = 0; k < width; ++k) {
                    ASSERT_EQ(FloatBits(out[k]), FloatBits(want[k]))
                        << "span " << span << " hop " << hop << " bin " << k;
                }
            }
        }
    }
}

}  // namespace
