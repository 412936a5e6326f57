// Inside of the spatial encoder context: analysis state, quantised block slots, coding history.
// Shared by the encoder's own units and by its tests.
#pragma once

#include <cstdint>
#include <vector>

#include "spatial/band_partition.h"
#include "spatial/bit_writer.h"
#include "spatial/spatial_encoder.h"
#include "spatial/spatial_fft.h"

constexpr int kMaxParamsPerKind = 7;
constexpr int kMaxSetValues = 100;
constexpr int kCoderBlocks = 2;
constexpr int kMaxSpatialChannels = 8;
constexpr int kParamFlagLevels = 1;
constexpr int kParamFlagSecondLevel = 2;
constexpr int kParamFlagCoherence = 4;
constexpr int kKindLevels = 1;
constexpr int kKindCoherence = 4;

struct BandPartition {
    int bandCount = 0;
    int32_t edges[kMaxPartitionBands] = {};
    BandRecord records[kMaxPartitionBands] = {};
    std::vector<float> weights;
};

struct SpatialAnalysis {
    int sampleRate = 0;
    int hop = 0;
    int fftSize = 0;
    int windowLength = 0;
    int windowType = 1;
    int windowOffset = 0;
    int bins = 0;
    int inChannels = 0;
    int outChannels = 0;
    int downmixMode = 0;  // 2: stereo downmix of six channels; 0: layout not accepted
    int paramFlags = 0;
    int levelParams = 0;
    int referenceChannel = 0;
    int lfeChannel = 3;
    float levelRange = 24.0f;
    int secondRange = 0;
    int levelSteps = 17;
    int coherenceSteps = 8;
    float bandWidthErb = 2.0f;
    float alpha = 0.0f;  // per-block smoothing of the coherence statistics
    int lowBandLimit = 0;
    int boxes[2][2] = {{0, 4}, {1, 5}};

    BandPartition paramBands;
    BandPartition mixBands;
    SpatialRealFft fft;
    std::vector<float> window;
    std::vector<std::vector<float>> input;                 // per channel, fftSize samples
    std::vector<std::vector<float>> re, im;                // per channel, bins
    std::vector<std::vector<float>> power;                 // per channel, bins: re^2 + im^2 of the current block
    std::vector<std::vector<float>> paramPower, mixPower;  // per channel, per band (current block)
    // Slot 0 holds the previous block's values (what the quantiser reads), slot 1 the current.
    float level[2][kMaxParamsPerKind][kMaxPartitionBands] = {};
    float coherence[2][kMaxPartitionBands] = {};
    float boxCoherence[2][kMaxPartitionBands] = {};
    std::vector<float> saa[2], sbb[2], sre[2], sim[2];  // per box, per bin
    std::vector<float> binEnergy[2], binWeighted[2];    // per box, per bin: the terms of its coherence sums
    bool wideBins = false;  // bin powers and coherence statistics run on AVX registers (same values as SSE2)
    uint8_t activity[kMaxSpatialChannels] = {};
    uint8_t previousActivity[kMaxSpatialChannels] = {};
    std::vector<std::vector<float>> overlap;  // per output channel, fftSize values
    bool downmixStale = false;                // the last hop made no downmix: overlap holds an old one
    std::vector<float> frame, mixRe, mixIm, mixBinPower, binGain, bandGain;
};

struct QuantisedBlock {
    uint8_t fine[kMaxParamsPerKind][kMaxSetValues] = {};
    uint8_t coarse[kMaxParamsPerKind][kMaxSetValues] = {};
    uint8_t coherence[kMaxSetValues] = {};
    uint8_t activity[kMaxSpatialChannels] = {};
};

// What the last encodeParameterSets call of a kind counted before writing (for tests).
struct ParameterSetStats {
    int countedBits = 0;
    int fine = 0;   // levels: 1 when fine resolution was kept
    int track = 0;  // 0 X, 1 Y
    int firstPassTotal = 0;
    int extraBitTotal = 0;
};

struct SpatialEncoderContext {
    int layoutAccepted = 0;
    int streamKind = 0;
    int gainIndex = 0;
    int initialised = 0;
    int configFrame = 0;
    int configValue = 0;
    int blockMode = 0;
    int blocksPerFrame = 0;
    int delaySamples = 0;
    int downmixOnly = 0;
    int bitBudget = 0;
    int independentFrames = 0;

    SpatialAnalysis analysis;
    QuantisedBlock blocks[kCoderBlocks];
    uint8_t levelHistory[kMaxParamsPerKind][kMaxSetValues] = {};
    uint8_t coherenceHistory[kMaxSetValues] = {};
    ParameterSetStats stats[2];  // [0] levels, [1] coherence
    BitWriter writer;
};

// Sets up the analysis for the context's framing; false on unusable settings.
bool setupAnalysis(SpatialAnalysis& a, int sampleRate, int inChannels, int outChannels, int hop, int fftSize,
                   int windowLength, int downmixMode, int paramFlags);

// One hop of interleaved input (a.inChannels values per instant); makes and writes hop x outChannels
// downmix values only when downmixOut is non-null. Returns false for an unsupported parameter setting.
bool analyseBlock(SpatialAnalysis& a, const float* samples, float* downmixOut);

// Quantises the analysis values of the previous block slot into ctx.blocks[block].
bool quantiseBlock(SpatialEncoderContext& ctx, int block);

// First parameter band that is quantised and equalised for a low-frequency cut-off: 1 + the first
// band whose edge exceeds twice the cut-off bin (cutoffHz x bins / sampleRate); 0 without cut-off
// (cutoffHz <= 0) or with fewer than 2 output channels.
int lowBandLimitForCutoff(const BandPartition& bands, int cutoffHz, int bins, int sampleRate, int outChannels);

// Index of the level parameter that carries the LFE channel, or -1.
int lfeParameterIndex(const SpatialAnalysis& a);

// Writes one frame's payload: header, analysis and quantisation of each block, parameter sets,
// byte alignment. payloadOut must hold kSpatialPayloadCapacity bytes.
int encodeSideInfoFrame(SpatialEncoderContext* ctx, const float* samples, int valueCount, float* downmixOut,
                        int* downmixCountOut, uint8_t* payloadOut, int* payloadBytesOut, int inChannels,
                        int outChannels);

// The bitstream half of a frame from the already quantised block slots: header, level sets,
// configuration byte, coherence sets (no alignment).
bool writeSideInfoHeader(SpatialEncoderContext& ctx, BitWriter& w);
void writeSideInfoParameters(SpatialEncoderContext& ctx, BitWriter& w);
