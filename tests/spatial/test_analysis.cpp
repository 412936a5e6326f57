// Spatial analysis of known six-channel signals: silence, level relations, coherence, clamping,
// the LFE band limit, activity flags and the downmix.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "spatial/param_quantiser.h"
#include "support_encoder_fixture.h"

namespace {

// Samples per channel in each analyseBlock call; the downmix holds this many interleaved stereo
// frames.
constexpr int kHop = 576;
constexpr double kPi = 3.14159265358979323846;

// Channel generator: value of channel c at absolute sample t.
using Source = std::function<void(long t, float* six)>;

// t keeps counting across Blocks calls, so each source sees one continuous signal.
struct Runner {
    SpatialContextPtr ctx = MakeEngineContext();
    long t = 0;
    // Overwritten by every analyseBlock call.
    std::vector<float> downmix = std::vector<float>(kHop * 2);

    void Blocks(int count, const Source& src) {
        std::vector<float> in(kHop * 6);
        for (int b = 0; b < count; ++b) {
            for (int k = 0; k < kHop; ++k) src(t + k, &in[static_cast<size_t>(k) * 6]);
            // A failed ASSERT here returns only from Blocks, so the calling test still runs its
            // own checks.
            ASSERT_TRUE(analyseBlock(ctx->analysis, in.data(), downmix.data()));
            t += kHop;
        }
    }
    // The analysis lives in the context, so values read here reflect every block fed so far.
    SpatialAnalysis& Analysis() { return ctx->analysis; }
    int Bands() { return ctx->analysis.paramBands.bandCount; }
};

// Standard normal samples from a fixed seed, so each run sees the same signal.
struct Noise {
    std::mt19937 rng;
    std::normal_distribution<float> n{0.0f, 1.0f};
    explicit Noise(unsigned seed) : rng(seed) {}
    float operator()() { return n(rng); }
};

TEST(SpatialAnalysis, SilenceGivesNeutralParametersAfterTheOneBlockDelay) {
    Runner r;
    ASSERT_TRUE(r.ctx);
    r.Blocks(1, [](long, float* s) { std::fill(s, s + 6, 0.0f); });
    // The first block carries the initial slot values: 0 dB, full coherence, active channels.
    ASSERT_TRUE(quantiseBlock(*r.ctx, 0));
    for (int j = 0; j < r.Bands(); ++j) EXPECT_EQ(r.ctx->blocks[0].coherence[j], 7);
    r.Blocks(1, [](long, float* s) { std::fill(s, s + 6, 0.0f); });
    ASSERT_TRUE(quantiseBlock(*r.ctx, 1));
    for (int c = 0; c < 6; ++c) {
        EXPECT_EQ(r.Analysis().activity[c], 1) << c;
        EXPECT_EQ(r.ctx->blocks[1].activity[c], 1) << c;
    }
    for (int j = 0; j < r.Bands(); ++j) {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(r.Analysis().level[0][i][j], 0.0f);
        EXPECT_FLOAT_EQ(r.Analysis().boxCoherence[0][j], 1.0f);
        EXPECT_FLOAT_EQ(r.Analysis().boxCoherence[1][j], 1.0f);
        // Floored powers of 1e-20 in all four channels: (2 + 2) / (4 + 1) = 0.8, index 6.
        EXPECT_NEAR(r.Analysis().coherence[0][j], 0.8f, 1e-6f);
        EXPECT_EQ(r.ctx->blocks[1].coherence[j], 6);
        for (int i = 0; i < 5; ++i) {
            if (i == 2 && j > 0) continue;
            EXPECT_EQ(r.ctx->blocks[1].fine[i][j], 8);
            EXPECT_EQ(r.ctx->blocks[1].coarse[i][j], 4);
        }
    }
}

TEST(SpatialAnalysis, CentreAtMinusSixDbOfLeft) {
    Runner r;
    Noise noise(1);
    r.Blocks(4, [&](long, float* s) {
        s[0] = 3000.0f * noise();
        s[1] = 3000.0f * noise();
        // Half the left amplitude is 20 log10(0.5) = -6.0206 dB, in every band.
        s[2] = 0.5f * s[0];
        s[3] = 0.0f;
        s[4] = 3000.0f * noise();
        s[5] = 3000.0f * noise();
    });
    for (int j = 0; j < r.Bands(); ++j) {
        EXPECT_NEAR(r.Analysis().level[1][1][j], -6.0206f, 0.001f) << j;
        // With 17 levels over ±24 dB spaced 3 dB apart around index 8, -6.02 dB is two steps down
        // at 6; with 9 levels spaced 6 dB apart around 4, it is one step down at 3.
        EXPECT_EQ(quantiseLevelValue(r.Analysis().level[1][1][j], 24.0f, 17), 6);
        EXPECT_EQ(quantiseLevelValue(r.Analysis().level[1][1][j], 24.0f, 9), 3);
    }
}

TEST(SpatialAnalysis, IdenticalLeftAndLeftSurroundAreFullyCoherent) {
    Runner r;
    Noise noise(2);
    r.Blocks(16, [&](long, float* s) {
        s[0] = 3000.0f * noise();
        s[1] = 3000.0f * noise();
        s[2] = 3000.0f * noise();
        s[3] = 0.0f;
        // Left surround copies left, so that pair reads fully coherent at 0 dB, while the other
        // pair mixes independent noise and stays below 0.6.
        s[4] = s[0];
        s[5] = 3000.0f * noise();
    });
    for (int j = 0; j < r.Bands(); ++j) {
        EXPECT_NEAR(r.Analysis().boxCoherence[0][j], 1.0f, 1e-3f) << j;
        EXPECT_NEAR(r.Analysis().level[1][3][j], 0.0f, 1e-4f) << j;
        EXPECT_LT(r.Analysis().boxCoherence[1][j], 0.6f) << j;
    }
}

TEST(SpatialAnalysis, IndependentNoiseIsIncoherent) {
    Runner r;
    Noise noise(3);
    r.Blocks(40, [&](long, float* s) {
        for (int c = 0; c < 6; ++c) s[c] = 3000.0f * noise();
    });
    double mean = 0.0;
    for (int j = 0; j < r.Bands(); ++j) {
        mean += r.Analysis().coherence[1][j];
        // Independent channels must quantise to the low end: index 3 or below of 8 levels over a
        // range of 1.
        EXPECT_LE(quantiseCoherenceValue(r.Analysis().coherence[1][j], 1.0f, 8), 3) << j;
    }
    EXPECT_LT(mean / r.Bands(), 0.3);
    // Equal-power channels: level differences scatter around 0 dB from block to block.
    for (int i : {0, 1, 3, 4}) {
        double sum = 0.0;
        for (int j = 0; j < r.Bands(); ++j) sum += r.Analysis().level[1][i][j];
        EXPECT_NEAR(sum / r.Bands(), 0.0, 1.5) << i;
    }
}

TEST(SpatialAnalysis, LevelDifferencesClampAtTwentyFourDb) {
    // 1000 is +60 dB and 0.001 is -60 dB, both past the 24 dB limit, so every band reads exactly
    // the limit and quantises to the end indices 16 and 0.
    for (float ratio : {1000.0f, 0.001f}) {
        // A fresh runner and seed per ratio, so neither case inherits the other's state.
        Runner r;
        Noise noise(4);
        r.Blocks(3, [&](long, float* s) {
            s[0] = 3000.0f * noise();
            s[1] = ratio * s[0];
            s[2] = s[0];
            s[3] = 0.0f;
            s[4] = s[0];
            s[5] = s[0];
        });
        for (int j = 0; j < r.Bands(); ++j) {
            EXPECT_FLOAT_EQ(r.Analysis().level[1][0][j], ratio > 1.0f ? 24.0f : -24.0f) << ratio << " band " << j;
            EXPECT_EQ(quantiseLevelValue(r.Analysis().level[1][0][j], 24.0f, 17), ratio > 1.0f ? 16 : 0);
        }
    }
}

TEST(SpatialAnalysis, LoudLfeToneAboveFirstBandIsIgnored) {
    struct Case {
        double hz;
        bool seen;
    };
    for (const Case& c : {Case{1000.0, false}, Case{3000.0, false}, Case{60.0, true}}) {
        Runner r;
        Noise noise(5);
        r.Blocks(3, [&](long t, float* s) {
            for (int ch = 0; ch < 6; ch++) s[ch] = 3000.0f * noise();
            // The LFE carries only a tone at ten times the others' noise amplitude. At 60 Hz it
            // lands in band 0 and reads above +20 dB; at 1 and 3 kHz band 0 holds almost none of
            // it and reads below -20 dB.
            s[3] = 30000.0f * static_cast<float>(std::sin(2.0 * kPi * c.hz * t / 44100.0));
        });
        const float lfe = r.Analysis().level[1][2][0];
        if (c.seen) {
            EXPECT_GT(lfe, 20.0f) << c.hz;
        } else {
            EXPECT_LT(lfe, -20.0f) << c.hz;
        }
    }
}

TEST(SpatialAnalysis, QuietChannelIsFlaggedInactive) {
    for (float quietAmplitude : {10.0f, 16.0f, 40.0f}) {
        Runner r;
        Noise noise(6);
        std::mt19937 rng(9);
        std::uniform_real_distribution<float> quiet(-quietAmplitude, quietAmplitude);
        r.Blocks(3, [&](long, float* s) {
            for (int c = 0; c < 5; ++c) s[c] = 5000.0f * noise();
            // Samples within ±10 or ±16 never exceed 16, and ±16 has about 9 rms, roughly 55 dB
            // under the noise, so the channel is inactive. ±40 exceeds 16 and stays active though
            // only about 47 dB below.
            s[5] = quiet(rng);
        });
        // Samples never above 16 and more than 40 dB below the loudest channel: inactive.
        EXPECT_EQ(r.Analysis().activity[5], quietAmplitude > 16.0f ? 1 : 0) << quietAmplitude;
        for (int c = 0; c < 5; ++c) EXPECT_EQ(r.Analysis().activity[c], 1) << c;
        // The flags reach the block slots one block later.
        ASSERT_TRUE(quantiseBlock(*r.ctx, 0));
        EXPECT_EQ(r.ctx->blocks[0].activity[5], r.Analysis().previousActivity[5]);
    }
}

TEST(SpatialAnalysis, DownmixOfLeftOnlyIsScaledAndDelayed) {
    Runner r;
    Noise noise(7);
    std::vector<float> left;
    std::vector<float> out;
    const Source src = [&](long t, float* s) {
        std::fill(s, s + 6, 0.0f);
        // Channels 0 and 1 carry the same 441 Hz tone, a 100-sample period, plus noise; the rest
        // are silent, and left records each input sample.
        s[0] = 3000.0f * static_cast<float>(std::sin(2.0 * kPi * 441.0 * t / 44100.0)) + 500.0f * noise();
        s[1] = s[0];
        left.push_back(s[0]);
    };
    for (int b = 0; b < 8; ++b) {
        r.Blocks(1, src);
        // Keeps the first channel of each interleaved stereo frame.
        for (int k = 0; k < kHop; ++k) out.push_back(r.downmix[static_cast<size_t>(2 * k)]);
    }
    // One channel alone needs no energy correction: the mix is 0.63 x L, 448 samples late.
    double err = 0.0, ref = 0.0;
    // Starting at 2000 keeps t - 448 in range and leaves out about the first three and a half
    // blocks. The limit asks for error energy 60 dB below the signal.
    for (size_t t = 2000; t < out.size(); ++t) {
        const double want = 0.63 * left[t - 448];
        err += (out[t] - want) * (out[t] - want);
        ref += want * want;
    }
    EXPECT_LT(err / ref, 1e-6);
}

}  // namespace
