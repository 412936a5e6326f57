// The encoder's outward interface: lifecycle, settings, gain indices, frame checks, chunk layout,
// and a stress run of real-looking input whose every chunk parses back to the coded indices.
#include "spatial/spatial_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support_encoder_fixture.h"
#include "tests/support/side_info_parser.h"

using namespace kvtest;

namespace {

// One frame is 1152 instants of six interleaved channels (value k * 6 + c), and block mode 0
// requires exactly this count.
constexpr int kFrameValues = 1152 * 6;
constexpr double kPi = 3.14159265358979323846;

struct Output {
    // Filled with 0xEE, and the counts set to -1, so that a call which writes nothing is visible
    // to the checks.
    std::vector<uint8_t> chunk = std::vector<uint8_t>(kSpatialChunkCapacity, 0xEE);
    int chunkBytes = -1;
    // 2 * 588 * 2 values: two hops of 588 instants for block mode 3, in two output channels.
    std::vector<float> downmix = std::vector<float>(2 * 588 * 2, 0.0f);  // room for the longest framing
    int downmixValues = -1;
};

// Encodes at 44100 Hz from six channels into two with the given block mode; the remaining integer
// arguments are passed as 0.
int Encode(SpatialEncoderContext* ctx, const std::vector<float>& in, Output& out, int valueCount = kFrameValues,
           int blockMode = 0) {
    return spatialEncoderEncodeFrame(ctx, in.data(), valueCount, 44100, 6, 2, blockMode, 0, 0, 0, 0, out.chunk.data(),
                                     &out.chunkBytes, out.downmix.data(), &out.downmixValues);
}

// Destroy clears the caller's pointer, so a second destroy of the same pointer meets null and
// returns -1, as do both calls given no pointer at all.
TEST(SpatialEncoder, CreateAndDestroy) {
    SpatialEncoderContext* ctx = nullptr;
    ASSERT_EQ(spatialEncoderCreate(&ctx), 0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->initialised, 0);
    EXPECT_EQ(ctx->layoutAccepted, 0);
    EXPECT_EQ(spatialEncoderDestroy(&ctx), 0);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(spatialEncoderDestroy(&ctx), -1);
    EXPECT_EQ(spatialEncoderDestroy(nullptr), -1);
    EXPECT_EQ(spatialEncoderCreate(nullptr), -1);
}

TEST(SpatialEncoder, InitSettings) {
    SpatialContextPtr ctx = MakeEngineContext();
    ASSERT_TRUE(ctx);
    // The bit budget falls as the rate rises: 360 at 32000, 261 for the context built here and 240
    // at 48000.
    EXPECT_EQ(ctx->bitBudget, 261);
    EXPECT_EQ(ctx->independentFrames, 1);
    EXPECT_EQ(ctx->gainIndex, 13);
    EXPECT_EQ(ctx->analysis.paramBands.bandCount, 20);
    EXPECT_EQ(ctx->analysis.mixBands.bandCount, 86);
    EXPECT_EQ(ctx->analysis.secondRange, 17);
    EXPECT_EQ(ctx->analysis.lowBandLimit, 0);
    EXPECT_NEAR(ctx->analysis.alpha, 0.2612f, 1e-4f);
    EXPECT_EQ(MakeEngineContext(48000)->bitBudget, 240);
    EXPECT_EQ(MakeEngineContext(32000)->bitBudget, 360);
    SpatialEncoderContext* raw = ctx.get();
    // Init returns 0 for a refused setting and 1 for an accepted one; a later accepted call
    // replaces the gain index, 13 for kSpatialDefaultGainDb and 8 for 4 dB.
    EXPECT_EQ(spatialEncoderInit(raw, 44100, 6, 2, 0, 0, 0, 3, -1.0), 0);  // stream kind 3
    EXPECT_EQ(spatialEncoderInit(raw, 44100, 6, 2, 0, 4, 0, 2, -1.0), 0);  // block mode 4
    EXPECT_EQ(spatialEncoderInit(raw, 44100, 6, 2, 0, 0, 0, 2, kSpatialDefaultGainDb), 1);
    EXPECT_EQ(ctx->gainIndex, 13);
    EXPECT_EQ(spatialEncoderInit(raw, 44100, 6, 2, 0, 0, 0, 2, 4.0), 1);
    EXPECT_EQ(ctx->gainIndex, 8);
}

TEST(SpatialEncoder, LowBandLimitForACutOff) {
    SpatialContextPtr ctx = MakeEngineContext();
    const BandPartition& bands = ctx->analysis.paramBands;  // edges 5, 8, 11, 14, 19, ...
    // Per the cases, the result is one past the first band whose edge exceeds twice the cut-off's
    // bin, or the band count when none does; a zero cut-off, or 1 as the last argument, gives 0.
    EXPECT_EQ(lowBandLimitForCutoff(bands, 0, 513, 44100, 2), 0);
    EXPECT_EQ(lowBandLimitForCutoff(bands, 200, 513, 44100, 1), 0);
    EXPECT_EQ(lowBandLimitForCutoff(bands, 200, 513, 44100, 2), 1);     // bin 2: edge 5 (band 0) exceeds 4
    EXPECT_EQ(lowBandLimitForCutoff(bands, 500, 513, 44100, 2), 3);     // bin 5: edge 11 (band 2) exceeds 10
    EXPECT_EQ(lowBandLimitForCutoff(bands, 30000, 513, 44100, 2), 20);  // none: the band count
}

TEST(SpatialEncoder, GainIndexConversions) {
    struct Case {
        double dB;
        int index;
    };
    // Steps are 1 dB from index 0 at 12 dB down to index 92 at -80 dB (0 dB is index 12), then
    // coarser: -81 dB maps to 93, which reads back as -82 dB. Inputs beyond either end clamp to
    // index 0 or 127, and indices outside 0..127 clamp to 12 dB or -150 dB.
    for (const Case& c : {Case{-1.0, 13}, Case{4.0, 8}, Case{-80.0, 92}, Case{-81.0, 93}, Case{-200.0, 127},
                          Case{20.0, 0}, Case{12.0, 0}, Case{0.0, 12}}) {
        EXPECT_EQ(gainDbToIndex(c.dB), c.index) << c.dB;
    }
    EXPECT_DOUBLE_EQ(gainIndexToDb(8), 4.01);
    EXPECT_DOUBLE_EQ(gainIndexToDb(13), -1.0);
    EXPECT_DOUBLE_EQ(gainIndexToDb(92), -80.0);
    EXPECT_DOUBLE_EQ(gainIndexToDb(93), -82.0);
    EXPECT_DOUBLE_EQ(gainIndexToDb(127), -150.0);
    EXPECT_DOUBLE_EQ(gainIndexToDb(500), -150.0);
    EXPECT_DOUBLE_EQ(gainIndexToDb(-3), 12.0);
    for (int i = 0; i <= 127; ++i) {
        if (i == 8) continue;  // 4.01 dB rounds to index 7
        EXPECT_EQ(gainDbToIndex(gainIndexToDb(i)), i) << i;
    }
}

// Two input channels is a layout that init accepts as a call but that never encodes: the frame
// fails and the byte count stays at the -1 fill.
TEST(SpatialEncoder, LayoutNotAcceptedInitialisesButNeverEncodes) {
    SpatialEncoderContext* raw = nullptr;
    ASSERT_EQ(spatialEncoderCreate(&raw), 0);
    SpatialContextPtr ctx(raw);
    EXPECT_EQ(spatialEncoderInit(raw, 44100, 2, 2, 0, 0, 0, 2, -1.0), 1);
    std::vector<float> in(1152 * 2, 0.0f);
    Output out;
    EXPECT_EQ(spatialEncoderEncodeFrame(raw, in.data(), 1152 * 2, 44100, 2, 2, 0, 0, 0, 0, 0, out.chunk.data(),
                                        &out.chunkBytes, out.downmix.data(), &out.downmixValues),
              0);
    EXPECT_EQ(out.chunkBytes, -1);
}

TEST(SpatialEncoder, LazyInitUsesTheStoredStreamKind) {
    std::vector<float> in(kFrameValues, 0.0f);
    Output out;
    SpatialEncoderContext* raw = nullptr;
    ASSERT_EQ(spatialEncoderCreate(&raw), 0);
    SpatialContextPtr fresh(raw);
    EXPECT_EQ(Encode(raw, in, out), 0);  // stream kind 0 is refused
    // Setting the stored fields by hand is enough: the next encode initialises the context from
    // them, and its first payload byte matches that of a context initialised through
    // spatialEncoderInit.
    raw->streamKind = 2;
    raw->gainIndex = 13;
    EXPECT_EQ(Encode(raw, in, out), 1);
    EXPECT_EQ(raw->initialised, 1);
    EXPECT_EQ(out.chunk[4], 0x15);
}

TEST(SpatialEncoder, ChunkLayoutOfAConfigurationFrame) {
    SpatialContextPtr ctx = MakeEngineContext();
    std::vector<float> in(kFrameValues, 0.0f);
    Output out;
    // The mark applies to the next encoded frame only, as the second encode below shows.
    EXPECT_EQ(spatialEncoderSetConfigFrame(ctx.get(), 1), 0);
    ASSERT_EQ(Encode(ctx.get(), in, out), 1);
    // 2304 downmix values are 1152 instants in two channels.
    EXPECT_EQ(out.downmixValues, 2304);
    // At least the 4-byte wrapper header plus the three payload bytes pinned below.
    ASSERT_GE(out.chunkBytes, 7);
    EXPECT_EQ(out.chunk[0], 0xCF);
    EXPECT_EQ(out.chunk[1] >> 4, 3);
    EXPECT_EQ(out.chunk[4], 0x15);
    EXPECT_EQ(out.chunk[5], 0x21);
    EXPECT_EQ(out.chunk[6], 0x03);
    ParsedSideInfo p;
    std::string error;
    ASSERT_TRUE(ParseSideInfoChunk(out.chunk.data(), out.chunkBytes, SideInfoLayout(), &p, &error)) << error;
    EXPECT_EQ(p.streamKind, 2);
    EXPECT_EQ(p.gainIndex, 13);
    EXPECT_EQ(p.configFrame, 1);
    EXPECT_EQ(p.configValue, 1);
    EXPECT_EQ(p.configBits, 8);
    // The next frame is no configuration frame unless marked again.
    ASSERT_EQ(Encode(ctx.get(), in, out), 1);
    ASSERT_TRUE(ParseSideInfoChunk(out.chunk.data(), out.chunkBytes, SideInfoLayout(), &p, &error)) << error;
    EXPECT_EQ(p.configFrame, 0);
    EXPECT_EQ(p.configValue, -1);
    EXPECT_EQ(out.chunk[4], 0x15);
    EXPECT_EQ(out.chunk[5], 0x01);  // configuration field 000, then 00001 of 000011
}

TEST(SpatialEncoder, StreamKindOneAndNonDefaultGainHeaders) {
    std::vector<float> in(kFrameValues, 0.0f);
    Output out;
    SpatialEncoderContext* raw = nullptr;
    ASSERT_EQ(spatialEncoderCreate(&raw), 0);
    SpatialContextPtr ctx(raw);
    ASSERT_EQ(spatialEncoderInit(raw, 44100, 6, 2, 0, 0, 0, 1, 0.0), 1);
    ASSERT_EQ(Encode(raw, in, out), 1);
    ParsedSideInfo p;
    std::string error;
    ASSERT_TRUE(ParseSideInfoChunk(out.chunk.data(), out.chunkBytes, {}, &p, &error)) << error;
    EXPECT_EQ(p.streamKind, 1);
    // Stream kind 1 at 0 dB gives a 12-bit header; the re-init below with kind 2 and gain index
    // 127 grows it to 24 bits.
    EXPECT_EQ(p.headerBits, 1 + 1 + 1 + 3 + 6);
    ASSERT_EQ(spatialEncoderInit(raw, 44100, 6, 2, 0, 0, 0, 2, -200.0), 1);
    ASSERT_EQ(Encode(raw, in, out), 1);
    ASSERT_TRUE(ParseSideInfoChunk(out.chunk.data(), out.chunkBytes, {}, &p, &error)) << error;
    EXPECT_EQ(p.gainIndex, 127);
    EXPECT_EQ(p.headerBits, 1 + 1 + 3 + 1 + 1 + 7 + 1 + 3 + 6);
}

TEST(SpatialEncoder, FramesOfTheWrongSizeOrBlockModeFail) {
    SpatialContextPtr ctx = MakeEngineContext();
    // The buffer holds two frames so that counts up to kFrameValues * 2 can be read; each wrong
    // count (off by one value, by one instant, a whole frame, zero or negative) fails and writes
    // no chunk.
    std::vector<float> in(kFrameValues * 2, 0.0f);
    for (int count :
         {kFrameValues - 1, kFrameValues + 1, kFrameValues - 6, kFrameValues + 6, kFrameValues * 2, 0, -6}) {
        Output out;
        EXPECT_EQ(Encode(ctx.get(), in, out, count), 0) << count;
        EXPECT_EQ(out.chunkBytes, -1) << count;
    }
    Output out;
    // The block mode passed per frame must equal the one given to init; only 0 succeeds here.
    EXPECT_EQ(Encode(ctx.get(), in, out, kFrameValues, 1), 0);  // framing differs from the initialised one
    EXPECT_EQ(Encode(ctx.get(), in, out, kFrameValues, 2), 0);
    EXPECT_EQ(Encode(ctx.get(), in, out, kFrameValues, 0), 1);

    // Four blocks per frame cannot be coded: initialises, never encodes.
    SpatialEncoderContext* raw = ctx.get();
    ASSERT_EQ(spatialEncoderInit(raw, 44100, 6, 2, 0, 2, 0, 2, -1.0), 1);
    // Under block mode 2, both four blocks and two blocks of 512 instants fail.
    for (int count : {4 * 512 * 6, 2 * 512 * 6}) {
        Output o;
        EXPECT_EQ(Encode(raw, in, o, count, 2), 0) << count;
    }
    // The other two-block framings work with their own frame sizes.
    struct Mode {
        int mode, hop;
    };
    // A frame holds two hops of six channels, 2 * 512 * 6 = 6144 values for mode 1 and 2 * 588 * 6
    // = 7056 for mode 3, and the downmix holds two hops of two channels; kFrameValues, 6912, is
    // refused in both.
    for (const Mode& m : {Mode{1, 512}, Mode{3, 588}}) {
        ASSERT_EQ(spatialEncoderInit(raw, 44100, 6, 2, 0, m.mode, 0, 2, -1.0), 1);
        std::vector<float> frame(static_cast<size_t>(2 * m.hop * 6), 100.0f);
        Output o;
        EXPECT_EQ(Encode(raw, frame, o, 2 * m.hop * 6, m.mode), 1) << m.mode;
        EXPECT_EQ(o.downmixValues, 2 * m.hop * 2);
        EXPECT_EQ(Encode(raw, frame, o, kFrameValues, m.mode), 0) << m.mode;
    }
    EXPECT_EQ(spatialEncoderInit(raw, 44100, 6, 2, 576, 0, 0, 2, -1.0), 0);  // delay not supported
}

// Independent Gaussian values, with standard deviation amplitude, for every channel and instant.
std::vector<float> NoiseFrame(std::mt19937& rng, float amplitude) {
    std::normal_distribution<float> n(0.0f, amplitude);
    std::vector<float> in(kFrameValues);
    for (auto& v : in) v = n(rng);
    return in;
}

TEST(SpatialEncoder, FailedFrameLeavesNoBitsForTheNextOne) {
    // a and b see the same input; only a gets an extra failing call at f == 2, so equal chunks on
    // every later frame show that the failed call left nothing that later frames read.
    SpatialContextPtr a = MakeEngineContext();
    SpatialContextPtr b = MakeEngineContext();
    std::mt19937 rng(11);
    for (int f = 0; f < 4; ++f) {
        const std::vector<float> in = NoiseFrame(rng, 2000.0f);
        if (f == 2) {
            // A frame that fails after its header bits were written.
            a->streamKind = 7;
            Output dropped;
            EXPECT_EQ(Encode(a.get(), in, dropped), 0);
            a->streamKind = 2;
        }
        Output oa, ob;
        // Both contexts are marked before each frame so that both code every frame as a
        // configuration frame, whatever the failed call did to the mark.
        spatialEncoderSetConfigFrame(a.get(), 1);
        spatialEncoderSetConfigFrame(b.get(), 1);
        ASSERT_EQ(Encode(a.get(), in, oa), 1);
        ASSERT_EQ(Encode(b.get(), in, ob), 1);
        ASSERT_EQ(oa.chunkBytes, ob.chunkBytes) << f;
        EXPECT_EQ(oa.chunk, ob.chunk) << f;
    }
}

// Six channels of programme-like material that changes character every few frames.
void MakeStressFrame(std::mt19937& rng, long frame, std::vector<float>& in) {
    // Each channel gain is 10^((p - 2) / 2) for p in 0..9, from 0.1 at p = 0 to about 3162 at p =
    // 9; the scene advances every 7 frames and repeats after 6 scenes, so frame 45 is scene 0.
    std::uniform_int_distribution<int> pick(0, 9);
    std::normal_distribution<float> n(0.0f, 1.0f);
    const int scene = static_cast<int>((frame / 7) % 6);
    float amp[6];
    for (float& v : amp) v = static_cast<float>(std::pow(10.0, (pick(rng) - 2) * 0.5));
    for (int k = 0; k < 1152; ++k) {
        // The instant counts on across frames, so the tone keeps its phase over frame boundaries;
        // its pitch is 220 + 37 * scene Hz, for example 331 Hz in scene 3.
        const long t = frame * 1152 + k;
        const float tone = static_cast<float>(std::sin(2.0 * kPi * (220.0 + 37.0 * scene) * t / 44100.0));
        const float common = n(rng);
        for (int c = 0; c < 6; ++c) {
            float v = 0.0f;
            switch (scene) {
            case 0: v = 3000.0f * amp[c] * n(rng); break;                                         // independent noise
            case 1: v = 20000.0f * amp[c] * tone; break;                                          // one tone everywhere
            case 2: v = 0.0f; break;                                                              // digital silence
            case 3: v = std::max(-32768.0f, std::min(32767.0f, 90000.0f * tone)); break;          // clipped
            case 4: v = 4000.0f * (amp[c] * common + 0.3f * n(rng)); break;                       // partly coherent
            default: v = (c == 5 || c == 3) ? 8.0f * n(rng) : 12000.0f * amp[c] * n(rng); break;  // quiet Rs
            }
            in[static_cast<size_t>(k * 6 + c)] = v;
        }
    }
}

TEST(SpatialEncoder, StressChunksStayWithinBoundAndParseBack) {
    // 150 frames at each rate pass through every scene at least three times.
    for (int rate : {44100, 48000, 32000}) {
        SpatialContextPtr ctx = MakeEngineContext(rate);
        ASSERT_TRUE(ctx);
        // Taken from the context, so the parser reads as many bands as this rate's encoder writes.
        SideInfoLayout layout;
        layout.bands = ctx->analysis.paramBands.bandCount;
        std::mt19937 rng(static_cast<unsigned>(rate));
        std::vector<float> in(kFrameValues);
        int largest = 0;
        for (long f = 0; f < 150; ++f) {
            MakeStressFrame(rng, f, in);
            Output out;
            spatialEncoderSetConfigFrame(ctx.get(), 1);
            ASSERT_EQ(
                spatialEncoderEncodeFrame(ctx.get(), in.data(), kFrameValues, rate, 6, 2, 0, 0, 0, 0, 0,
                                          out.chunk.data(), &out.chunkBytes, out.downmix.data(), &out.downmixValues),
                1);
            largest = std::max(largest, out.chunkBytes);
            // 87 + 4 bounds every chunk: a payload of at most 87 bytes after the 4-byte header.
            ASSERT_LE(out.chunkBytes, 87 + 4) << "frame " << f;
            ASSERT_LE(out.chunkBytes, kSpatialChunkCapacity);
            ParsedSideInfo p;
            std::string error;
            ASSERT_TRUE(ParseSideInfoChunk(out.chunk.data(), out.chunkBytes, layout, &p, &error))
                << "frame " << f << ": " << error;
            // Whether levels are read as fine or coarse must follow the first stats entry, and the
            // comparison below reads the matching array of the encoder.
            EXPECT_EQ(p.fineResolution, ctx->stats[0].fine == 1);
            for (int b = 0; b < 2; ++b) {
                for (int c = 0; c < 6; ++c) ASSERT_EQ(p.activity[b][c], ctx->blocks[b].activity[c]);
                for (int i = 0; i < 5; ++i) {
                    // Parameter 2 carries a single value per block; the other four carry one per
                    // band.
                    for (int j = 0; j < (i == 2 ? 1 : layout.bands); ++j) {
                        const int want = p.fineResolution ? ctx->blocks[b].fine[i][j] : ctx->blocks[b].coarse[i][j];
                        const int got = p.fineResolution ? p.fineLevels[b][i][j] : p.levels.values[b][i][j];
                        ASSERT_EQ(got, want) << "frame " << f << " block " << b << " param " << i << " band " << j;
                    }
                }
                for (int j = 0; j < layout.bands; ++j)
                    ASSERT_EQ(p.coherence.values[b][0][j], ctx->blocks[b].coherence[j]);
            }
        }
        // Some chunk over 20 bytes shows that the stress input reached beyond the smallest chunks.
        EXPECT_GT(largest, 20) << rate;
    }
}

}  // namespace

namespace {

// The downmix is made only when the caller takes it; the chunks never depend on it. A caller that starts
// taking it after skipped frames gets from the second hop on exactly what an always-taking caller gets.
TEST(SpatialEncoder, DownmixIsMadeOnlyWhenTakenAndNeverChangesChunks) {
    SpatialContextPtr taking = MakeEngineContext();
    SpatialContextPtr skipping = MakeEngineContext();
    ASSERT_TRUE(taking && skipping);
    std::mt19937 rng(77);
    std::vector<float> in(kFrameValues);
    for (long f = 0; f < 12; ++f) {
        MakeStressFrame(rng, f, in);
        Output a, b;
        spatialEncoderSetConfigFrame(taking.get(), 1);
        spatialEncoderSetConfigFrame(skipping.get(), 1);
        ASSERT_EQ(Encode(taking.get(), in, a), 1);
        // Frames 0 to 5 pass null downmix pointers; from frame 6 both contexts take the downmix.
        const bool skip = f < 6;
        ASSERT_EQ(spatialEncoderEncodeFrame(skipping.get(), in.data(), kFrameValues, 44100, 6, 2, 0, 0, 0, 0, 0,
                                            b.chunk.data(), &b.chunkBytes, skip ? nullptr : b.downmix.data(),
                                            skip ? nullptr : &b.downmixValues),
                  1);
        ASSERT_EQ(a.chunkBytes, b.chunkBytes) << "frame " << f;
        // Only the first chunkBytes bytes, the written part of each buffer, are compared.
        ASSERT_EQ(std::vector<uint8_t>(a.chunk.begin(), a.chunk.begin() + a.chunkBytes),
                  std::vector<uint8_t>(b.chunk.begin(), b.chunk.begin() + b.chunkBytes))
            << "frame " << f;
        if (skip) continue;
        EXPECT_EQ(b.downmixValues, a.downmixValues);
        // The first hop taken again lacks the overlap of the skipped hop in its first 1024 - 576 instants.
        const size_t from = f == 6 ? (1024 - 576) * 2 : 0;
        for (size_t i = from; i < 2 * 576 * 2; ++i) ASSERT_EQ(a.downmix[i], b.downmix[i]) << "frame " << f << " " << i;
    }
}

}  // namespace
