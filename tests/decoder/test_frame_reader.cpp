// FrameReader: sync search, confirmation, its status machine and the one-call delay of the first frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "decoder/frame_reader.h"

namespace {

// A frame of the given header word: header then filler bytes (the reader looks at headers only).
std::vector<uint8_t> Frame(uint32_t word, uint8_t fill = 0) {
    MpegHeader h;
    EXPECT_EQ(h.Parse(word), 1);
    std::vector<uint8_t> f(static_cast<size_t>(h.frameBits / 8), fill);
    f[0] = static_cast<uint8_t>(word >> 24);
    f[1] = static_cast<uint8_t>(word >> 16);
    f[2] = static_cast<uint8_t>(word >> 8);
    f[3] = static_cast<uint8_t>(word);
    return f;
}

void Append(std::vector<uint8_t>& dst, const std::vector<uint8_t>& src) {
    dst.insert(dst.end(), src.begin(), src.end());
}

constexpr uint32_t k44 = 0xFFFB9064u;  // MPEG-1, 128 kbit/s, 44100 Hz, 417 bytes
constexpr uint32_t k48 = 0xFFFB9464u;  // MPEG-1, 128 kbit/s, 48000 Hz, 384 bytes

// Runs NextFrame until EOF, consuming each OK frame; records the statuses and the OK frames' rates.
struct DrainResult {
    std::vector<OscStatus> statuses;
    std::vector<int32_t> rates;
};

DrainResult Drain(FrameReader& r, int maxCalls = 200) {
    DrainResult run;
    for (int i = 0; i < maxCalls; ++i) {
        const OscStatus s = r.NextFrame();
        run.statuses.push_back(s);
        if (s == OSC_OK) {
            EXPECT_EQ(r.markBits, 0);
            run.rates.push_back(r.header.sampleRate);
            r.Skip(r.header.frameBits - r.markBits);
        }
        if (s == OSC_SYNC_EOF) break;
    }
    return run;
}

TEST(FrameReader, OneFrameAtATimeComesBackOneCallLate) {
    FrameReader r(8192);
    EXPECT_EQ(r.state, OSC_SYNC_SEARCHED);
    EXPECT_EQ(r.NextFrame(), OSC_SYNC_SEARCHED);  // empty
    const std::vector<uint8_t> f = Frame(k44);
    ASSERT_EQ(r.Write(f.data(), static_cast<int32_t>(f.size())), static_cast<int32_t>(f.size()));
    EXPECT_EQ(r.NextFrame(), OSC_SYNC_SEARCHED);  // one frame, successor header missing
    EXPECT_EQ(r.readPosBits, 0);
    r.Write(f.data(), static_cast<int32_t>(f.size()));
    ASSERT_EQ(r.NextFrame(), OSC_OK);
    EXPECT_EQ(r.readPosBits, 0);
    EXPECT_EQ(r.lockedHeader, k44 & FrameReader::kLockMask);
    EXPECT_EQ(r.confirmCount, 10u);
    EXPECT_EQ(r.NextFrame(), OSC_OK);  // not consumed: found again
    EXPECT_EQ(r.confirmCount, 9u);
    r.Skip(r.header.frameBits);
    EXPECT_EQ(r.NextFrame(), OSC_OK);  // the second frame is complete (no successor needed once in sync)
    r.Skip(r.header.frameBits);
    EXPECT_EQ(r.NextFrame(), OSC_SYNC_NEED_DATA);
    r.SetEndOfInput();
    EXPECT_EQ(r.NextFrame(), OSC_SYNC_EOF);
    EXPECT_EQ(r.NextFrame(), OSC_SYNC_EOF);
}

TEST(FrameReader, SingleCompleteFrameThenEndOfInput) {
    FrameReader r(8192);
    const std::vector<uint8_t> f = Frame(k44);
    r.Write(f.data(), static_cast<int32_t>(f.size()));
    EXPECT_EQ(r.NextFrame(), OSC_SYNC_SEARCHED);
    r.SetEndOfInput();
    EXPECT_EQ(r.NextFrame(), OSC_SYNC_EOF);
}

TEST(FrameReader, JunkWithFalseSyncIsSkippedBitByBit) {
    // Ten bytes of junk that begin with a valid header whose successor does not match.
    std::vector<uint8_t> bytes = {0xFF, 0xFB, 0x90, 0x64, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 5; ++i) Append(bytes, Frame(k44));
    FrameReader r(8192);
    r.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    ASSERT_EQ(r.NextFrame(), OSC_OK);
    EXPECT_EQ(r.readPosBits, 80);
    EXPECT_EQ(r.skippedBits, 80);  // every rejected bit position counted
    r.Skip(r.header.frameBits);
    EXPECT_EQ(r.NextFrame(), OSC_OK);
    EXPECT_EQ(r.skippedBits, 0);  // a confirmation clears it
}

TEST(FrameReader, SampleRateChangeLosesSyncAndFindsTheNewStream) {
    struct Case {
        int first;   // frames at 44100 Hz
        int okAt44;  // of them reported
    };
    // Within the first 10 frames after a sync the last frame before the change is refused as lost; after
    // that the confirmation no longer looks ahead and the frame is delivered.
    const Case cases[] = {{4, 3}, {14, 14}};
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes;
        for (int i = 0; i < c.first; ++i) Append(bytes, Frame(k44));
        for (int i = 0; i < 4; ++i) Append(bytes, Frame(k48));
        FrameReader r(16384);
        r.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
        r.SetEndOfInput();
        const DrainResult run = Drain(r);
        int n44 = 0;
        int n48 = 0;
        int lost = 0;
        for (int32_t rate : run.rates) (rate == 44100 ? n44 : n48)++;
        for (OscStatus s : run.statuses) lost += s == OSC_SYNC_LOST;
        EXPECT_EQ(n44, c.okAt44) << c.first;
        EXPECT_EQ(lost, 1) << c.first;
        // Once the search has found the new stream, its last frame needs no successor.
        EXPECT_EQ(n48, 4) << c.first;
        EXPECT_EQ(run.statuses.back(), OSC_SYNC_EOF);
    }
}

TEST(FrameReader, FramesDifferingInBitrateAndPaddingConfirmEachOther) {
    const uint32_t words[] = {0xFFFB9064u, 0xFFFBB264u, 0xFFFA90C4u, 0xFFFB5064u, 0xFFFB9064u};
    std::vector<uint8_t> bytes;
    for (uint32_t w : words) Append(bytes, Frame(w));
    FrameReader r(8192);
    r.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    r.SetEndOfInput();
    const DrainResult run = Drain(r);
    EXPECT_EQ(run.rates.size(), 5u);  // once in sync, the last frame needs no successor
    for (OscStatus s : run.statuses) EXPECT_TRUE(s == OSC_OK || s == OSC_SYNC_EOF);
}

TEST(FrameReader, TruncatedLastFrameIsNeverReported) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 3; ++i) Append(bytes, Frame(k44));
    const std::vector<uint8_t> last = Frame(k44);
    bytes.insert(bytes.end(), last.begin(), last.begin() + 200);
    FrameReader r(8192);
    r.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(r.NextFrame(), OSC_OK);
    r.Skip(r.header.frameBits);
    EXPECT_EQ(r.NextFrame(), OSC_OK);
    r.Skip(r.header.frameBits);
    EXPECT_EQ(r.NextFrame(), OSC_OK);
    r.Skip(r.header.frameBits);
    EXPECT_EQ(r.NextFrame(), OSC_SYNC_NEED_DATA);
    r.SetEndOfInput();
    EXPECT_EQ(r.NextFrame(), OSC_SYNC_EOF);
}

TEST(FrameReader, ReaderOverAFullBlockKeepsItsContents) {
    std::vector<uint8_t> bytes;
    while (bytes.size() < 8192) Append(bytes, Frame(k44));
    bytes.resize(8192);
    FrameReader r(bytes.data(), 8192, true);
    EXPECT_EQ(r.heldBits, 8192 * 8);
    EXPECT_FALSE(r.ownsData);
    EXPECT_EQ(r.state, OSC_SYNC_SEARCHED);
    ASSERT_EQ(r.NextFrame(), OSC_OK);
    EXPECT_EQ(r.header.sampleRate, 44100);
    // Reset empties it (the explicit operation, unlike construction).
    r.Reset();
    EXPECT_EQ(r.heldBits, 0);
    EXPECT_EQ(r.NextFrame(), OSC_SYNC_SEARCHED);
}

}  // namespace
