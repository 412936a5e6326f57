// Damaged input: every fixture with random bit flips and truncations, decoded in every output format,
// must never crash, hang or read out of bounds (run it under the sanitizer build as well).
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decoder/mp3_decoder.h"
#include "support_decode.h"
#include "tests/support/files.h"

using namespace kvtest;

namespace {

struct Outcome {
    int usable = 0;
    int calls = 0;
};

// Builds a decoder with random settings and output format, feeds the bytes in random chunks of 1
// to 3000 bytes and decodes once per pass, checking that each call's byte and ancillary counts
// stay in range; the 20000-pass guard turns a decoder that never reports end of stream into a
// failed IsFinished check instead of a hang.
Outcome DecodeDamaged(const std::vector<uint8_t>& bytes, std::mt19937& rng) {
    const int32_t shift = static_cast<int32_t>(rng() % 3);
    const bool eightBit = rng() % 2 == 0;
    const bool mono = rng() % 3 == 0;
    const int format = static_cast<int>(rng() % 2);  // 0 float, 1 integer
    Mp3Decoder* raw = nullptr;
    EXPECT_EQ(Mp3DecoderCreate(shift, eightBit, mono, &raw), OSC_OK);
    std::unique_ptr<Mp3Decoder, Mp3DecoderDeleter> dec(raw);
    // The output holds 2304 floats, exactly the 9216 bytes passed to each call, plus 16 spare; the
    // ancillary buffer likewise has room past the 2048-byte limit checked below.
    std::vector<float> out(1152 * 2 + 16);
    std::vector<uint8_t> anc(2049 + 16);
    Outcome o;
    size_t pos = 0;
    bool ended = false;
    for (int guard = 0; guard < 20000; ++guard) {
        if (pos < bytes.size()) {
            const size_t chunk = 1 + rng() % 3000;
            // Feed returns how many bytes it accepted, which can be fewer than offered, so pos
            // advances only by that count.
            pos += static_cast<size_t>(
                dec->Feed(bytes.data() + pos, static_cast<int32_t>(std::min(chunk, bytes.size() - pos))));
        }
        // End of input is signalled once, on the pass that accepts the last byte; for an empty
        // input that is the first pass.
        if (pos >= bytes.size() && !ended) {
            dec->SetEndOfInput();
            ended = true;
        }
        int32_t got = 0;
        int32_t ancCount = 0;
        uint16_t m16 = 0;
        uint32_t m32 = 0;
        // Half the calls pass null ancillary pointers, so both the extracting and the skipping
        // paths run, while the marker scan is always requested.
        const bool withAnc = rng() % 2 == 0;
        const OscStatus s = format == 0 ? dec->DecodeFloat(out.data(), 9216, &got, withAnc ? anc.data() : nullptr,
                                                           withAnc ? &ancCount : nullptr, 1, &m16, &m32)
                                        : dec->DecodePcm(out.data(), 9216, &got, withAnc ? anc.data() : nullptr,
                                                         withAnc ? &ancCount : nullptr, 1, &m16, &m32);
        ++o.calls;
        EXPECT_GE(got, 0);
        EXPECT_LE(got, 9216);
        if (withAnc) {
            EXPECT_GE(ancCount, 0);
            EXPECT_LE(ancCount, 2048);
        }
        if (OscIsUsable(s)) ++o.usable;
        if (s == OSC_SYNC_EOF) break;
        if (s == OSC_ERR_BUFFER_TOO_SMALL) ADD_FAILURE() << "9216 bytes hold any frame";
    }
    // The loop leaves on OSC_SYNC_EOF or when the guard runs out, and either way the decoder must
    // by then report finished.
    EXPECT_TRUE(dec->IsFinished());
    return o;
}

TEST(DecoderFuzz, BitFlipsAndTruncationsNeverFault) {
    std::mt19937 rng(20261214u);
    for (const char* name : kAllFixtures) {
        const std::vector<uint8_t> clean = ReadFile(FixturePath(name));
        ASSERT_FALSE(clean.empty()) << name;
        for (int iteration = 0; iteration < 6; ++iteration) {
            std::vector<uint8_t> bytes = clean;
            // Iterations 0 and 3 flip 1 to 8 bits and the others up to 400; iterations 2 and 5
            // also truncate to a random shorter length, possibly zero.
            const int flips = 1 + static_cast<int>(rng() % (iteration % 3 == 0 ? 8 : 400));
            for (int i = 0; i < flips; ++i) {
                const size_t bit = rng() % (bytes.size() * 8);
                // Bit 0 of each byte here is its most significant bit.
                bytes[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
            }
            if (iteration % 3 == 2) bytes.resize(rng() % bytes.size());
            DecodeDamaged(bytes, rng);
        }
    }
}

TEST(DecoderFuzz, NoiseAndDegenerateInputs) {
    std::mt19937 rng(7u);
    std::vector<std::vector<uint8_t>> inputs;
    std::vector<uint8_t> noise(50000);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
    inputs.push_back(noise);
    inputs.push_back(std::vector<uint8_t>(20000, 0xFF));
    inputs.push_back(std::vector<uint8_t>(20000, 0x00));
    inputs.push_back({});
    // Valid headers with random bodies: every frame's side information and main data is nonsense.
    std::vector<uint8_t> headers;
    // Odd frames set bit 1 of the third header byte and get one more body byte (414 against 413);
    // the fourth byte keeps only its top four random bits.
    for (int f = 0; f < 60; ++f) {
        const uint8_t head[4] = {0xFF, 0xFB, static_cast<uint8_t>(0x90 | ((f & 1) << 1)),
                                 static_cast<uint8_t>(rng() & 0xF0)};
        headers.insert(headers.end(), head, head + 4);
        for (int i = 0; i < 413 + (f & 1); ++i) headers.push_back(static_cast<uint8_t>(rng()));
    }
    inputs.push_back(headers);
    for (const std::vector<uint8_t>& in : inputs) {
        // Three runs per input draw different decoder settings and chunk sizes.
        for (int i = 0; i < 3; ++i) DecodeDamaged(in, rng);
    }
}

}  // namespace
