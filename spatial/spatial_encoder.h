// Spatial parameter encoder: six channels (L, R, C, LFE, Ls, Rs) of one MP3 frame in, one
// SideInfoChunk out. Results: 1 success, 0 failure; create and destroy 0 and -1.
#pragma once

#include <cstdint>

#include "spatial/side_info_chunk.h"

struct SpatialEncoderContext;

// Largest chunk spatialEncoderEncodeFrame writes: a payload of at most 92 bytes plus the header.
constexpr int kSpatialPayloadCapacity = 92;
constexpr int kSpatialChunkCapacity = kSpatialPayloadCapacity + kSideInfoChunkHeaderBytes;

// Stream kind 2 asks for the default downmix gain with any value at or above this.
constexpr double kSpatialDefaultGainDb = 123456.0;

int spatialEncoderCreate(SpatialEncoderContext** ctx);

// Sets the context up for one stream; 1 on success, 0 on failure. Only 6 input and 2 output channels
// can be encoded; other layouts initialise but every encode fails. A positive delay is not supported
// (returns 0). blockMode 0: hop 576, FFT 1024, 2 blocks per frame; 1: hop 512, FFT 1024, 2 blocks;
// 2: hop 512, FFT 1024, 4 blocks (analysis only; frames cannot be encoded); 3: hop 588, FFT 2048,
// window 1176, 2 blocks. streamKind 1 or 2; for kind 2 the downmix gain is downmixGainDb, or the
// default gain for a value at or above kSpatialDefaultGainDb.
int spatialEncoderInit(SpatialEncoderContext* ctx, int sampleRate, int inChannels, int outChannels, int delaySamples,
                       int blockMode, int downmixOnly, int streamKind, double downmixGainDb);

// Marks the next encoded frame as a configuration frame carrying value (0 or 1). Returns 0.
int spatialEncoderSetConfigFrame(SpatialEncoderContext* ctx, int value);

// samples: valueCount interleaved values at 16-bit full scale; valueCount must be exactly
// blocks x hop x inChannels of the configured block mode (6912 for mode 0 with 6 channels).
// chunkOut must hold kSpatialChunkCapacity bytes; downmixOut valueCount / inChannels x outChannels
// values. spare1 and spare2 are not read.
int spatialEncoderEncodeFrame(SpatialEncoderContext* ctx, const float* samples, int valueCount, int sampleRate,
                              int inChannels, int outChannels, int blockMode, int delaySamples, int downmixOnly,
                              int spare1, int spare2, uint8_t* chunkOut, int* chunkBytesOut, float* downmixOut,
                              int* downmixValuesOut);

int spatialEncoderDestroy(SpatialEncoderContext** ctx);

// Owns a context through spatialEncoderDestroy.
struct SpatialEncoderDeleter {
    void operator()(SpatialEncoderContext* ctx) const { spatialEncoderDestroy(&ctx); }
};

// Downmix gain index (7 bits in the stream) and its nominal dB.
int gainDbToIndex(double dB);
double gainIndexToDb(int index);
