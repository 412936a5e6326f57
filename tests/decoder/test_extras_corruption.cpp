// Every fixture, damaged at random (bit flips, overwritten runs, cut short), decodes with the ancillary
// buffer and the marker scan in use, and probes, without a fault. Meant for the sanitizer build, where
// any out-of-bounds access or undefined behaviour stops the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "decoder/ancillary_reader.h"
#include "decoder/mp3_decoder.h"
#include "decoder/mp3_file_info.h"
#include "tests/support/files.h"

using namespace kvtest;

namespace {

// Base names of every fixture (letters, digits and underscores, usable as test names).
std::vector<std::string> FixtureStems() {
    std::vector<std::string> stems;
    for (const std::string& name : FixtureNames()) stems.push_back(name.substr(0, name.size() - 4));
    return stems;
}

void Damage(std::vector<uint8_t>& b, std::mt19937& rng) {
    const int kind = static_cast<int>(rng() % 3);
    const size_t flips = 1 + b.size() / (kind == 0 ? 100 : 1000);
    for (size_t i = 0; i < flips; ++i) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    if (kind >= 1) {
        for (int run = 0; run < 8; ++run) {
            const size_t at = rng() % b.size();
            const size_t len = std::min<size_t>(1 + rng() % 64, b.size() - at);
            const uint8_t fill = rng() % 2 ? 0xFF : static_cast<uint8_t>(rng());
            for (size_t i = 0; i < len; ++i) b[at + i] = rng() % 4 ? fill : static_cast<uint8_t>(rng());
        }
    }
    if (kind == 2) b.resize(b.size() / 2 + rng() % (b.size() / 2));
}

// Decodes the whole stream in random pieces with every optional output in use; returns the frames.
int DecodeEverything(const std::vector<uint8_t>& stream, std::mt19937& rng) {
    Mp3Decoder* raw = nullptr;
    EXPECT_EQ(Mp3DecoderCreateDefault(&raw), OSC_OK);
    std::unique_ptr<Mp3Decoder, Mp3DecoderDeleter> d(raw);
    std::vector<float> pcm(1152 * 2);
    std::vector<uint8_t> anc(kAncillaryMaxBytes + 1);
    size_t fed = 0;
    int frames = 0;
    bool resetDone = false;
    for (int guard = 0; guard < 200000; ++guard) {
        if (fed < stream.size()) {
            const size_t n = std::min<size_t>(1 + rng() % 3000, stream.size() - fed);
            fed += static_cast<size_t>(d->Feed(&stream[fed], static_cast<int32_t>(n)));
            if (fed == stream.size()) d->SetEndOfInput();
        }
        int32_t bytes = 0, count = 0;
        uint16_t m16 = 0;
        uint32_t m32 = 0;
        const OscStatus s = rng() % 4 == 0 ? d->DecodePcm(pcm.data(), static_cast<int32_t>(pcm.size() * 4), &bytes,
                                                          anc.data(), &count, 1, &m16, &m32)
                                           : d->DecodeFloat(pcm.data(), static_cast<int32_t>(pcm.size() * 4), &bytes,
                                                            anc.data(), &count, 1, &m16, &m32);
        EXPECT_GE(count, 0);
        EXPECT_LE(count, kAncillaryMaxBytes);
        if (s == OSC_SYNC_EOF) break;
        if (OscIsUsable(s)) ++frames;
        if (!resetDone && frames == 40) {
            // A reset in the middle starts a new stream at whatever byte comes next.
            resetDone = true;
            d->Reset();
        }
    }
    return frames;
}

}  // namespace

class ExtrasCorruption : public ::testing::TestWithParam<std::string> {};

TEST_P(ExtrasCorruption, DamagedFixtureDecodesAndProbesSafely) {
    const std::string path = FixturePath(GetParam() + ".mp3");
    const std::vector<uint8_t> file = ReadFile(path);
    std::mt19937 rng(static_cast<uint32_t>(file.size()));
    for (int round = 0; round < 3; ++round) {
        std::vector<uint8_t> b = file;
        Damage(b, rng);
        DecodeEverything(b, rng);
        Mp3FileInfo* raw = nullptr;
        ASSERT_EQ(Mp3FileInfoCreate(&raw), OSC_OK);
        std::unique_ptr<Mp3FileInfo, Mp3FileInfoDeleter> info(raw);
        std::vector<uint8_t> block(8192, 0);
        std::copy(b.begin(), b.begin() + std::min<size_t>(b.size(), block.size()), block.begin());
        info->Probe(block.data(), static_cast<uint32_t>(block.size()), static_cast<uint32_t>(b.size()));
        for (float pc : {0.0f, 33.3f, 100.0f}) info->ByteOffsetForPercent(pc);
        for (uint32_t ms : {0u, 1234u, 0xFFFFFFFFu}) info->ByteOffsetForTime(ms);
    }
    // The undamaged file decodes to frames.
    EXPECT_GT(DecodeEverything(file, rng), 10);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ExtrasCorruption, ::testing::ValuesIn(FixtureStems()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
