/*
 * Turns one frame of interleaved multichannel samples into a side-information chunk, and into a
 * downmix when a downmix buffer is given. spatialEncoderEncodeFrame runs spatialEncoderInit
 * whenever the context is not initialised, checks the layout and block mode, and calls
 * encodeSideInfoFrame. That function resets the context's bit writer, writes the header bits,
 * analyses and quantises two blocks, writes the parameter sets and copies out the aligned payload;
 * wrapSideInfoChunk then adds the 4-byte header. A configuration frame requested through
 * spatialEncoderSetConfigFrame stays pending until a frame encodes successfully.
 */
#include "spatial/spatial_encoder.h"

#include <cmath>
#include <cstring>
#include <new>

#include "spatial/encoder_context.h"
#include "spatial/param_coding.h"

namespace {

// gainIndexToDb(13) is -1 dB, and gainDbToIndex(-1) gives back 13.
constexpr int kDefaultGainIndex = 13;

struct BlockFraming {
    int hop;
    int fftSize;
    int windowLength;
    int blocks;
};

// The fields are filled in the order hop, FFT size, window length and blocks per frame. An unknown
// mode returns false and leaves f untouched.
bool framingFor(int blockMode, BlockFraming* f) {
    switch (blockMode) {
    case 0: *f = {576, 1024, 1024, 2}; return true;
    case 1: *f = {512, 1024, 1024, 2}; return true;
    case 2: *f = {512, 1024, 1024, 4}; return true;
    case 3: *f = {588, 2048, 1176, 2}; return true;
    default: return false;
    }
}

}  // namespace

int gainDbToIndex(double dB) {
    // At -80 dB and above the steps are 1 dB (index 12 - dB); below -80 they are 2 dB. Adding 0.95
    // rounds up unless the fraction is under 0.05: -6.5 dB gives 18.5, then 19.45, so index 19.
    const double x = dB >= -80.0 ? 12.0 - dB : (104.0 - dB) / 2.0;
    const double t = x + 0.95;
    // The negated test also sends NaN to index 0.
    if (!(t >= 0.0)) return 0;
    if (t >= 127.0) return 127;
    return static_cast<int>(t);
}

double gainIndexToDb(int index) {
    if (index > 127) index = 127;
    if (index < 0) index = 0;
    // gainDbToIndex(4.01) gives 7.99 + 0.95 = 8.94, so index 8 round-trips.
    if (index == 8) return 4.01;
    // Indices 0..92 cover +12 to -80 dB. Indices 93..127 cover -82 to -150 dB, so every index
    // survives gainIndexToDb followed by gainDbToIndex.
    if (index <= 92) return 12.0 - index;
    return 104.0 - 2.0 * index;
}

// On a null argument or a failed allocation the result is -1; after an allocation failure *ctx is
// null.
int spatialEncoderCreate(SpatialEncoderContext** ctx) {
    if (ctx == nullptr) return -1;
    try {
        *ctx = new SpatialEncoderContext();
    } catch (const std::bad_alloc&) {
        *ctx = nullptr;
        return -1;
    }
    return 0;
}

// Returns the number of bands up to and including the first whose edge exceeds twice the cut-off
// bin. It returns 0 when there is no cut-off, fewer than two outputs or no sample rate. The
// product is formed in 64 bits.
int lowBandLimitForCutoff(const BandPartition& bands, int cutoffHz, int bins, int sampleRate, int outChannels) {
    if (cutoffHz <= 0 || outChannels < 2 || sampleRate <= 0) return 0;
    const int cutoffBin = static_cast<int>(static_cast<int64_t>(cutoffHz) * bins / sampleRate);
    for (int j = 0; j < bands.bandCount; ++j) {
        if (bands.edges[j] > 2 * cutoffBin) return j + 1;
    }
    return bands.bandCount;
}

int spatialEncoderInit(SpatialEncoderContext* ctx, int sampleRate, int inChannels, int outChannels, int delaySamples,
                       int blockMode, int downmixOnly, int streamKind, double downmixGainDb) {
    if (ctx == nullptr) return 0;
    // Cleared first, so any early return leaves the context uninitialised and the next encode call
    // retries the init.
    ctx->initialised = 0;
    // Only six channels down to stereo can be coded; other layouts still initialise, but every
    // encode of them fails.
    const bool accepted = inChannels == 6 && outChannels == 2;
    ctx->layoutAccepted = accepted ? 1 : 0;
    ctx->streamKind = streamKind;
    if (streamKind != 1 && streamKind != 2) return 0;
    if (streamKind == 2) {
        // Only kind 2 sets the gain index; kind 1 keeps the stored one.
        ctx->gainIndex = downmixGainDb >= kSpatialDefaultGainDb ? kDefaultGainIndex : gainDbToIndex(downmixGainDb);
    }
    BlockFraming f{};
    if (!framingFor(blockMode, &f)) return 0;
    // Postponing the parameters behind a delay is not supported.
    if (delaySamples != 0) return 0;
    if (sampleRate <= 0) return 0;
    ctx->blockMode = blockMode;
    ctx->blocksPerFrame = f.blocks;
    ctx->delaySamples = delaySamples;
    ctx->downmixOnly = downmixOnly ? 1 : 0;
    try {
        ctx->analysis = SpatialAnalysis{};
        if (!setupAnalysis(ctx->analysis, sampleRate, inChannels, outChannels, f.hop, f.fftSize, f.windowLength,
                           accepted ? 2 : 0, kParamFlagLevels | kParamFlagCoherence)) {
            return 0;
        }
    } catch (const std::bad_alloc&) {
        return 0;
    }
    // No low-frequency cut-off is used: every band is quantised and equalised.
    ctx->analysis.lowBandLimit =
        lowBandLimitForCutoff(ctx->analysis.paramBands, 0, ctx->analysis.bins, sampleRate, outChannels);
    // The 64-bit product avoids overflow. Mode 0 at 48000 Hz gives 576 * 20000 / 48000 = 240.
    ctx->bitBudget = static_cast<int>(static_cast<int64_t>(f.hop) * 20000 / sampleRate);
    ctx->independentFrames = 1;
    for (auto& b : ctx->blocks) b = QuantisedBlock{};
    std::memset(ctx->levelHistory, 4, sizeof(ctx->levelHistory));
    std::memset(ctx->coherenceHistory, 7, sizeof(ctx->coherenceHistory));
    ctx->stats[0] = ParameterSetStats{};
    ctx->stats[1] = ParameterSetStats{};
    ctx->writer.stream = nullptr;
    resetBitWriter(ctx->writer);
    ctx->initialised = 1;
    return 1;
}

int spatialEncoderSetConfigFrame(SpatialEncoderContext* ctx, int value) {
    if (ctx == nullptr) return 0;
    // The request stays set until encodeSideInfoFrame succeeds, so a failed frame leaves it
    // pending. The function returns 0 even on success.
    ctx->configFrame = 1;
    ctx->configValue = value;
    return 0;
}

// For kind 1 the header is 12 bits (0, 1, 1, 000, 000011). For kind 2 with the default gain it is
// 17 bits. A configuration frame replaces the 3-bit zero field with 10 bits.
bool writeSideInfoHeader(SpatialEncoderContext& ctx, BitWriter& w) {
    putBits(w, 0, 1);
    if (ctx.streamKind == 1) {
        putBits(w, 1, 1);
    } else if (ctx.streamKind == 2) {
        putBits(w, 0, 1);
        putBits(w, 2, 3);
        putBits(w, 1, 1);
        if (ctx.gainIndex == kDefaultGainIndex) {
            putBits(w, 0, 1);
        } else {
            putBits(w, 1, 1);
            putBits(w, static_cast<uint32_t>(ctx.gainIndex) & 0x7Fu, 7);
        }
    } else {
        return false;
    }
    putBits(w, 1, 1);
    if (ctx.configFrame) {
        putBits(w, 1, 3);
        putBits(w, 2, 6);
        putBits(w, 0, 1);
    } else {
        putBits(w, 0, 3);
    }
    putBits(w, 3, 6);
    return true;
}

void writeSideInfoParameters(SpatialEncoderContext& ctx, BitWriter& w) {
    encodeParameterSets(w, ctx, kKindLevels);
    if (ctx.configFrame) {
        // Only the low bit of the configuration value is written, padded by 7 zero bits between
        // the level and coherence sets.
        putBits(w, static_cast<uint32_t>(ctx.configValue) & 1u, 1);
        putBits(w, 0, 7);
    }
    encodeParameterSets(w, ctx, kKindCoherence);
}

int encodeSideInfoFrame(SpatialEncoderContext* ctx, const float* samples, int valueCount, float* downmixOut,
                        int* downmixCountOut, uint8_t* payloadOut, int* payloadBytesOut, int inChannels,
                        int outChannels) {
    // The count is zeroed before the other checks, so a caller sees 0 bytes on every failure.
    if (payloadBytesOut != nullptr) *payloadBytesOut = 0;
    if (ctx == nullptr || samples == nullptr || payloadOut == nullptr || payloadBytesOut == nullptr) return 0;
    SpatialAnalysis& a = ctx->analysis;
    // The positive channel count also guards the division below.
    if (inChannels != a.inChannels || outChannels != a.outChannels || inChannels <= 0) return 0;
    // The coder holds exactly two block slots: anything but two whole blocks per frame would write
    // past them or code a stale slot.
    if (ctx->blocksPerFrame != kCoderBlocks) return 0;
    // For mode 0 with 6 channels, 2 * 576 * 6 = 6912 values.
    if (valueCount != kCoderBlocks * a.hop * inChannels) return 0;
    const int samplesPerChannel = valueCount / inChannels;

    BitWriter& w = ctx->writer;
    resetBitWriter(w);  // a failed frame before this one leaves nothing behind
    if (!writeSideInfoHeader(*ctx, w)) return 0;
    for (int b = 0; b < kCoderBlocks; ++b) {
        // Block b of the downmix starts at b * hop * outChannels.
        float* mix = downmixOut != nullptr ? downmixOut + static_cast<size_t>(b) * a.hop * outChannels : nullptr;
        if (!analyseBlock(a, samples + static_cast<size_t>(b) * a.hop * inChannels, mix)) return 0;
        if (!ctx->downmixOnly && !quantiseBlock(*ctx, b)) return 0;
    }
    if (!ctx->downmixOnly) writeSideInfoParameters(*ctx, w);
    const int bits = alignBitWriter(w);
    if (bits < 0) return 0;
    const int bytes = bits / 8;
    // The bound matches the 92-byte stack buffer in spatialEncoderEncodeFrame.
    if (bytes > kSpatialPayloadCapacity) return 0;
    copyOutBitWriter(w, payloadOut, bytes);
    *payloadBytesOut += bytes;
    // For mode 0 with stereo output this is 1152 * 2 = 2304 values.
    if (downmixCountOut != nullptr) *downmixCountOut = samplesPerChannel * outChannels;
    // The only place the configuration request is cleared, after a successful frame.
    ctx->configFrame = 0;
    return 1;
}

int spatialEncoderEncodeFrame(SpatialEncoderContext* ctx, const float* samples, int valueCount, int sampleRate,
                              int inChannels, int outChannels, int blockMode, int delaySamples, int downmixOnly,
                              int spare1, int spare2, uint8_t* chunkOut, int* chunkBytesOut, float* downmixOut,
                              int* downmixValuesOut) {
    (void)spare1;
    (void)spare2;
    if (ctx == nullptr) return 0;
    // The lazy init reuses the stream kind and gain index already stored in the context; the dB
    // round trip returns the same index.
    if (!ctx->initialised && spatialEncoderInit(ctx, sampleRate, inChannels, outChannels, delaySamples, blockMode,
                                                downmixOnly, ctx->streamKind, gainIndexToDb(ctx->gainIndex)) != 1) {
        return 0;
    }
    if (!ctx->layoutAccepted) return 0;
    // Mode 2 (four blocks) always stops here, as does a block mode that differs from the
    // initialised one.
    if (blockMode != ctx->blockMode || ctx->blocksPerFrame != kCoderBlocks) return 0;
    if (chunkOut == nullptr || chunkBytesOut == nullptr) return 0;
    uint8_t payload[kSpatialPayloadCapacity];
    int payloadBytes = 0;
    int downmixCount = 0;
    if (!encodeSideInfoFrame(ctx, samples, valueCount, downmixOut, &downmixCount, payload, &payloadBytes, inChannels,
                             outChannels)) {
        return 0;
    }
    if (downmixValuesOut != nullptr) *downmixValuesOut = downmixCount;
    // At most 92 payload bytes plus the header, so the chunk is at most 96 bytes and within the
    // 251-byte payload limit.
    return wrapSideInfoChunk(payload, chunkOut, payloadBytes, chunkBytesOut);
}

int spatialEncoderDestroy(SpatialEncoderContext** ctx) {
    // A null handle or an already-null context gives -1; otherwise the context is freed and the
    // caller's pointer is cleared.
    if (ctx == nullptr || *ctx == nullptr) return -1;
    delete *ctx;
    *ctx = nullptr;
    return 0;
}
