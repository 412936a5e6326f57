// Random and extreme quantised index sets go through the parameter coder and come back exactly
// through the independent test-only reader; the coder's own bit count matches what it wrote.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "spatial/param_coding.h"
#include "support_encoder_fixture.h"
#include "tests/support/side_info_parser.h"

using namespace kvtest;

namespace {

// Index patterns chosen to push the coder into different cases: random, slowly varying,
// all-centre, alternating extremes, a ramp, mostly centre with rare outliers, and a single
// full-range step.
enum class Shape { Uniform, Walk, Centre, Extreme, Ramp, Sparse, Jump };

void FillBlocks(SpatialEncoderContext& ctx, Shape shape, std::mt19937& rng) {
    // The number of bands comes from the context's partition, so it changes with the sample rate.
    const int bands = ctx.analysis.paramBands.bandCount;
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int b = 0; b < 2; ++b) {
        QuantisedBlock& q = ctx.blocks[b];
        // Activity is one random bit per channel for each of the six channels, in both blocks.
        for (int c = 0; c < 6; ++c) q.activity[c] = static_cast<uint8_t>(pick(0, 1));
        for (int i = 0; i < 5; ++i) {
            int walkFine = pick(0, 16);
            int walkCoh = pick(0, 7);
            for (int j = 0; j < bands; ++j) {
                // Centre values: fine 8 on the 0..16 scale, coarse 4 on 0..8, and coherence 7, the
                // top of 0..7.
                int fine = 8, coarse = 4, coh = 7;
                switch (shape) {
                case Shape::Uniform:
                    fine = pick(0, 16);
                    coarse = pick(0, 8);
                    coh = pick(0, 7);
                    break;
                case Shape::Walk:
                    // The walk moves by at most one step per band, clamped at the ends, so
                    // neighbouring differences stay within ±1.
                    walkFine = std::min(16, std::max(0, walkFine + pick(-1, 1)));
                    walkCoh = std::min(7, std::max(0, walkCoh + pick(-1, 1)));
                    fine = walkFine;
                    // Coarse follows fine here at about half its index; in Uniform the two are
                    // drawn independently.
                    coarse = (walkFine + 1) / 2;
                    coh = walkCoh;
                    break;
                case Shape::Centre: break;
                case Shape::Extreme:
                    fine = ((j + b + i) % 2) ? 16 : 0;
                    coarse = fine / 2;
                    coh = ((j + b) % 2) ? 7 : 0;
                    break;
                case Shape::Ramp:
                    // Integer division spreads 0..16 across the bands, so the last band stays just
                    // below the top index.
                    fine = (j * 17) / bands;
                    coarse = (j * 9) / bands;
                    coh = 7 - (j * 8) / bands;
                    break;
                case Shape::Jump:
                    // One step across the whole range: differential values of +-8 (levels) and +-7.
                    fine = j < bands / 2 ? 0 : 16;
                    coarse = j < bands / 2 ? 0 : 8;
                    coh = j < bands / 2 ? 7 : 0;
                    // A random flip makes the step go up in some frames and down in others.
                    if (pick(0, 1)) {
                        fine = 16 - fine;
                        coarse = 8 - coarse;
                        coh = 7 - coh;
                    }
                    break;
                case Shape::Sparse:
                    // About one value in ten leaves the centre, and about one coherence value in
                    // six leaves 7.
                    fine = pick(0, 9) == 0 ? pick(0, 16) : 8;
                    coarse = fine == 8 ? 4 : pick(0, 8);
                    coh = pick(0, 5) == 0 ? pick(0, 7) : 7;
                    break;
                }
                q.fine[i][j] = static_cast<uint8_t>(fine);
                q.coarse[i][j] = static_cast<uint8_t>(coarse);
                // Only parameter 0 sets coherence, which holds a single band array for each block.
                if (i == 0) q.coherence[j] = static_cast<uint8_t>(coh);
            }
        }
    }
}

struct RoundTrip {
    std::vector<uint8_t> payload;
    int levelBitsWritten = 0;
    int coherenceBitsWritten = 0;
};

// Encodes the current blocks as one payload and records how many bits each parameter kind took,
// for comparison with the coder's own counts.
RoundTrip Encode(SpatialEncoderContext& ctx) {
    RoundTrip rt;
    BitWriter& w = ctx.writer;
    resetBitWriter(w);
    // Header fields that CheckRecovered expects to read back as 1.
    ctx.configFrame = 1;
    ctx.configValue = 1;
    EXPECT_TRUE(writeSideInfoHeader(ctx, w));
    int before = w.frameBits;
    EXPECT_EQ(encodeParameterSets(w, ctx, kKindLevels), 1);
    rt.levelBitsWritten = w.frameBits - before;
    // An 8-bit field (a 1 then seven 0s) between the two sets; the reader's dataBits counts 24
    // bits ahead of the level set plus these 8.
    putBits(w, 1, 1);
    putBits(w, 0, 7);
    before = w.frameBits;
    EXPECT_EQ(encodeParameterSets(w, ctx, kKindCoherence), 1);
    rt.coherenceBitsWritten = w.frameBits - before;
    // Padding to whole bytes means the payload may end in up to seven zero bits, which the reader
    // must ignore.
    const int bits = alignBitWriter(w);
    EXPECT_GT(bits, 0);
    rt.payload.resize(static_cast<size_t>(bits / 8));
    copyOutBitWriter(w, rt.payload.data(), bits / 8);
    return rt;
}

// Compares every decoded value with the blocks that were coded.
void CheckRecovered(const SpatialEncoderContext& ctx, const ParsedSideInfo& p, const std::string& where) {
    const int bands = ctx.analysis.paramBands.bandCount;
    ASSERT_TRUE(p.hasParameters) << where;
    EXPECT_EQ(p.configFrame, 1) << where;
    EXPECT_EQ(p.configValue, 1) << where;
    EXPECT_EQ(p.streamKind, 2) << where;
    EXPECT_EQ(p.gainIndex, 13) << where;
    // The reader must find fine resolution exactly when the level coder chose it, which
    // stats[0].fine records.
    EXPECT_EQ(p.fineResolution, ctx.stats[0].fine == 1) << where;
    for (int b = 0; b < 2; ++b) {
        for (int c = 0; c < 6; ++c) ASSERT_EQ(p.activity[b][c], ctx.blocks[b].activity[c]) << where;
        for (int i = 0; i < 5; ++i) {
            // Parameter 2 carries one value per block; the others carry one per band.
            const int n = i == 2 ? 1 : bands;
            for (int j = 0; j < n; ++j) {
                // A fine-resolution frame is compared on the 17-level indices, a coarse one on the
                // 9-level indices.
                if (p.fineResolution) {
                    ASSERT_EQ(p.fineLevels[b][i][j], ctx.blocks[b].fine[i][j])
                        << where << " b" << b << " p" << i << " j" << j;
                } else {
                    ASSERT_EQ(p.levels.values[b][i][j], ctx.blocks[b].coarse[i][j])
                        << where << " b" << b << " p" << i << " j" << j;
                }
            }
        }
        for (int j = 0; j < bands; ++j) ASSERT_EQ(p.coherence.values[b][0][j], ctx.blocks[b].coherence[j]) << where;
    }
}

TEST(PayloadRoundTrip, RandomAndExtremeIndexSetsComeBackExactly) {
    const std::vector<std::pair<Shape, const char*>> shapes = {
        {Shape::Uniform, "uniform"}, {Shape::Walk, "walk"},     {Shape::Centre, "centre"}, {Shape::Extreme, "extreme"},
        {Shape::Ramp, "ramp"},       {Shape::Sparse, "sparse"}, {Shape::Jump, "jump"},
    };
    // A fixed seed makes each run see the same index sets, so a failure can be repeated.
    std::mt19937 rng(2024);
    int fineFrames = 0, coarseFrames = 0, escapes = 0, lav8 = 0, lav7 = 0, trackY = 0;
    for (int rate : {44100, 32000}) {
        SpatialContextPtr ctx = MakeEngineContext(rate);
        ASSERT_TRUE(ctx);
        SideInfoLayout layout;
        // The reader's band count must match the encoder's at this rate.
        layout.bands = ctx->analysis.paramBands.bandCount;
        for (const auto& shape : shapes) {
            for (int iter = 0; iter < 60; ++iter) {
                FillBlocks(*ctx, shape.first, rng);
                const RoundTrip rt = Encode(*ctx);
                const std::string where =
                    std::string(shape.second) + " #" + std::to_string(iter) + " @" + std::to_string(rate);
                // The bit count the coder used to choose options must equal what it actually
                // wrote.
                EXPECT_EQ(rt.levelBitsWritten, ctx->stats[0].countedBits) << where;
                EXPECT_EQ(rt.coherenceBitsWritten, ctx->stats[1].countedBits) << where;
                ParsedSideInfo parsed;
                std::string error;
                ASSERT_TRUE(ParseSideInfoPayload(rt.payload.data(), static_cast<int>(rt.payload.size()), layout,
                                                 &parsed, &error))
                    << where << ": " << error;
                CheckRecovered(*ctx, parsed, where);
                // Bits the reader consumed for levels, including the fine-resolution extra bits,
                // must equal the bits written.
                EXPECT_EQ(parsed.levels.bits + parsed.fineBits, rt.levelBitsWritten) << where;
                EXPECT_EQ(parsed.coherence.bits, rt.coherenceBitsWritten) << where;
                EXPECT_EQ(parsed.dataBits, 24 + rt.levelBitsWritten + 8 + rt.coherenceBitsWritten) << where;
                if (rate == 44100) {
                    // At 44.1 kHz even the worst of these index sets must fit in 87 bytes.
                    EXPECT_LE(rt.payload.size(), 87u) << where;
                }
                (parsed.fineResolution ? fineFrames : coarseFrames)++;
                for (int i = 0; i < 5; ++i) {
                    escapes += parsed.levels.escapes[i];
                    // Only differentially coded parameters have a LAV, so a PCM one is not
                    // counted.
                    lav8 += parsed.levels.pcm[i] == 0 && parsed.levels.lav[i] == 8;
                }
                escapes += parsed.coherence.escapes[0];
                lav7 += parsed.coherence.pcm[0] == 0 && parsed.coherence.lav[0] == 7;
                trackY += parsed.levels.track == 1 || parsed.coherence.track == 1;
            }
        }
    }
    // The sets really exercised both resolutions, escapes, the largest LAVs and both tracks.
    EXPECT_GT(fineFrames, 0);
    // These counters show the random sets actually reached each coding path, so the exact-match
    // checks above are not passing only on easy frames.
    EXPECT_GT(coarseFrames, 0);
    EXPECT_GT(escapes, 0);
    EXPECT_GT(lav8, 0);
    EXPECT_GT(lav7, 0);
    EXPECT_GT(trackY, 0);
}

TEST(PayloadRoundTrip, DependentFramesUseTheHistory) {
    // With independentFrames 0, block b0 may be coded against the previous frame's b1, so the reader
    // needs the coder's history; every option of both tracks then occurs.
    std::mt19937 rng(77);
    SpatialContextPtr ctx = MakeEngineContext();
    ASSERT_TRUE(ctx);
    // Frames may now be coded against history, which the reader must be given.
    ctx->independentFrames = 0;
    int options[2][4] = {};
    for (int iter = 0; iter < 400; ++iter) {
        SideInfoLayout layout;
        for (int i = 0; i < 5; ++i) {
            // History is copied before Encode, so the reader gets the values this frame was coded
            // against.
            for (int j = 0; j < 20; ++j) layout.levelHistory[i][j] = ctx->levelHistory[i][j];
        }
        for (int j = 0; j < 20; ++j) layout.coherenceHistory[j] = ctx->coherenceHistory[j];
        // The shapes rotate between sparse, walk and centre, giving a mix of cheap and costly
        // frames.
        const Shape shape = (iter % 3 == 0) ? Shape::Sparse : (iter % 3 == 1) ? Shape::Walk : Shape::Centre;
        FillBlocks(*ctx, shape, rng);
        if (iter % 4 == 0) {
            // Block b0 repeats the previous frame's b1: cheapest as a time difference.
            for (int i = 0; i < 5; ++i) {
                for (int j = 0; j < 20; ++j) {
                    ctx->blocks[0].coarse[i][j] = ctx->levelHistory[i][j];
                    // Fine is twice coarse, so this block matches the history at both resolutions.
                    ctx->blocks[0].fine[i][j] = static_cast<uint8_t>(2 * ctx->levelHistory[i][j]);
                }
            }
            for (int j = 0; j < 20; ++j) ctx->blocks[0].coherence[j] = ctx->coherenceHistory[j];
        }
        const RoundTrip rt = Encode(*ctx);
        EXPECT_EQ(rt.levelBitsWritten, ctx->stats[0].countedBits);
        EXPECT_EQ(rt.coherenceBitsWritten, ctx->stats[1].countedBits);
        ParsedSideInfo parsed;
        std::string error;
        ASSERT_TRUE(
            ParseSideInfoPayload(rt.payload.data(), static_cast<int>(rt.payload.size()), layout, &parsed, &error))
            << iter << ": " << error;
        CheckRecovered(*ctx, parsed, "dependent #" + std::to_string(iter));
        // Independent frames are off, so the flag must read 0.
        EXPECT_EQ(parsed.levels.independent, 0);
        for (const ParsedKind* k : {&parsed.levels, &parsed.coherence}) {
            for (int i = 0; i < (k == &parsed.levels ? 5 : 1); ++i) {
                // options[track][option] counts which coding options the parser reported for each
                // parameter, skipping entries it marked -1.
                if (k->option[i] >= 0 && k->track >= 0) options[k->track][k->option[i]]++;
            }
        }
    }
    for (int o = 0; o < 4; ++o) EXPECT_GT(options[0][o], 0) << "track X option " << o;
    EXPECT_GT(options[1][0], 0) << "track Y FF";
    // On track Y only options 0 and 2 are required to occur.
    EXPECT_GT(options[1][2], 0) << "track Y TF";
}

}  // namespace
