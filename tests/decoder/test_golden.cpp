// Pins the exact bits the decoder produces: for every fixture and output format (float, 16-bit, 8-bit; full,
// half and quarter rate; stereo and mono), clean and with seeded damage, a 64-bit FNV-1a hash over every
// call's status, byte count, samples, ancillary bytes and marker words. Recorded from the plain code; any
// change of a single output bit (or of a status) fails here. Run with KV_GOLDEN_PRINT=1 to print the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decoder/mp3_decoder.h"
#include "support_decode.h"
#include "tests/support/files.h"
#include "tests/support/hash.h"

using namespace kvtest;

namespace {

struct Format {
    const char* name;
    int32_t shift;
    bool eightBit;
    bool mono;
    bool floatOutput;
};

const Format kFormats[] = {
    {"float", 0, false, false, true},         {"float-half", 1, false, false, true},
    {"float-quarter", 2, false, false, true}, {"float-mono", 0, false, true, true},
    {"pcm16", 0, false, false, false},        {"pcm16-half-mono", 1, false, true, false},
    {"pcm8-quarter", 2, true, false, false},
};

// Decodes the whole stream, fed in pieces of a fixed size, and hashes everything each call hands back.
uint64_t DecodeHash(const std::vector<uint8_t>& bytes, const Format& f, int32_t chunk) {
    Mp3Decoder* raw = nullptr;
    EXPECT_EQ(Mp3DecoderCreate(f.shift, f.eightBit, f.mono, &raw), OSC_OK);
    std::unique_ptr<Mp3Decoder, Mp3DecoderDeleter> dec(raw);
    std::vector<uint8_t> out(9216);
    std::vector<uint8_t> anc(2049);
    Fnv1a64 hash;
    size_t pos = 0;
    bool ended = false;
    for (int guard = 0; guard < 100000; ++guard) {
        if (pos < bytes.size()) {
            const int32_t want = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(chunk), bytes.size() - pos));
            pos += static_cast<size_t>(dec->Feed(bytes.data() + pos, want));
        }
        if (pos >= bytes.size() && !ended) {
            dec->SetEndOfInput();
            ended = true;
        }
        int32_t got = 0;
        int32_t ancCount = 0;
        uint16_t m16 = 0;
        uint32_t m32 = 0;
        std::memset(out.data(), 0, out.size());
        const OscStatus s = f.floatOutput
                                ? dec->DecodeFloat(reinterpret_cast<float*>(out.data()), 9216, &got, anc.data(),
                                                   &ancCount, 1, &m16, &m32)
                                : dec->DecodePcm(out.data(), 9216, &got, anc.data(), &ancCount, 1, &m16, &m32);
        hash.AddInt(static_cast<int64_t>(s));
        if (OscIsUsable(s)) {
            hash.AddInt(got);
            hash.Add(out.data(), static_cast<size_t>(std::min(std::max(got, 0), 9216)));
        }
        hash.AddInt(ancCount);
        hash.Add(anc.data(), static_cast<size_t>(std::min(std::max(ancCount, 0), 2048)));
        hash.AddInt(m16);
        hash.AddInt(m32);
        if (s == OSC_SYNC_EOF || dec->IsFinished()) break;
    }
    return hash.Value();
}

// Seeded bit flips (and every third variant truncated): exercises CRC failures, missing main data and the
// concealment path with the same bytes on every run.
std::vector<uint8_t> Damaged(const std::vector<uint8_t>& clean, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes = clean;
    if (bytes.empty()) return bytes;
    const int flips = 1 + static_cast<int>(rng() % 200);
    for (int i = 0; i < flips; ++i) {
        const size_t bit = rng() % (bytes.size() * 8);
        bytes[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
    }
    if (seed % 3 == 2) bytes.resize(bytes.size() / 2 + rng() % (bytes.size() / 2));
    return bytes;
}

struct Golden {
    const char* fixture;
    const char* format;
    bool damaged;
    uint64_t hash;
};

// Recorded with KV_GOLDEN_PRINT=1.
const Golden kGolden[] = {
#include "golden_hashes.inc"
};

TEST(DecoderGolden, EveryOutputBitIsPinned) {
    const bool print = std::getenv("KV_GOLDEN_PRINT") != nullptr;
    size_t checked = 0;
    uint32_t seed = 1;
    for (const char* name : kAllFixtures) {
        const std::vector<uint8_t> clean = ReadFile(FixturePath(name));
        ASSERT_FALSE(clean.empty()) << name;
        for (const Format& f : kFormats) {
            for (int damaged = 0; damaged < 2; ++damaged) {
                const std::vector<uint8_t> bytes = damaged ? Damaged(clean, seed++) : clean;
                const uint64_t h = DecodeHash(bytes, f, damaged ? 1000 + static_cast<int32_t>(seed % 3000) : 4096);
                if (print) {
                    std::printf("    {\"%s\", \"%s\", %s, 0x%016" PRIx64 "ull},\n", name, f.name,
                                damaged ? "true" : "false", h);
                    continue;
                }
                bool found = false;
                for (const Golden& g : kGolden) {
                    if (std::strcmp(g.fixture, name) != 0 || std::strcmp(g.format, f.name) != 0 ||
                        g.damaged != (damaged != 0))
                        continue;
                    found = true;
                    ++checked;
                    EXPECT_EQ(g.hash, h) << name << " " << f.name << (damaged ? " damaged" : " clean");
                }
                EXPECT_TRUE(found) << name << " " << f.name;
            }
        }
    }
    if (!print) {
        EXPECT_EQ(checked, sizeof(kGolden) / sizeof(kGolden[0]));
    }
}

}  // namespace
