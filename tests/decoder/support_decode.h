#pragma once
// Test helpers: whole-file decoding with this library, and the fixtures whose decoding is pinned.
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/mp3_decoder.h"

// The fixtures whose decoding the golden table pins, accepted and refused ones alike, in the order the golden
// test's damage seeds follow.
extern const char* const kAllFixtures[24];

struct DecodedStream {
    std::vector<float> samples;       // interleaved
    std::vector<OscStatus> statuses;  // of every decode call that returned a usable result
    int32_t channels = 0;
    int32_t sampleRate = 0;
    int32_t frames = 0;
    std::vector<bool> shortBlockFrames;  // per decoded frame: a granule of some channel had short blocks
};

// Feeds the bytes in pieces of `chunk` bytes and decodes every frame to float.
DecodedStream DecodeFloatAll(const std::vector<uint8_t>& bytes, int32_t chunk = 4096, int32_t shift = 0,
                             bool mono = false);

// mpg123's options for a decoding comparable to DecodeFloatAll's: every frame decoded, a Xing/Info frame too.
constexpr const char* kMpg123Plain = "--no-gapless --no-infoframe";
