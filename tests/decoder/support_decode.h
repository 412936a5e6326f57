#pragma once
// Test helpers: whole-file decoding with this library and with the independent reference (mpg123).
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/mp3_decoder.h"

std::vector<uint8_t> ReadTestFile(const std::string& path);

// Every committed fixture, accepted and refused ones alike.
extern const char* const kAllFixtures[24];
std::string TestDataPath(const std::string& name);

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

// Decodes with the mpg123 program (--no-gapless --no-infoframe -e f32, plus extraArgs such as "--2to1").
// Returns false when it cannot be run.
bool Mpg123DecodeFloat(const std::string& path, std::vector<float>* samples, std::string* error,
                       const std::string& extraArgs = "");
