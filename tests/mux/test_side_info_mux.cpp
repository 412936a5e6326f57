// SideInfoMux interface: the frame finder, the factory's modes, the refusals that take nothing, the
// pairing and delays, draining, the chunk-discarding delay and the output capacity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mux/side_info_mux.h"
#include "spatial/side_info_chunk.h"
#include "support_mux_runner.h"
#include "tests/support/bits.h"
#include "tests/support/files.h"
#include "tests/support/main_data_extractor.h"
#include "tests/support/mp3_frames.h"

using namespace kvtest;
using namespace muxtest;

namespace {

struct MuxHolder {
    SideInfoMux* mux = nullptr;
    explicit MuxHolder(int mode) { EXPECT_EQ(createSideInfoMux(&mux, mode), 1); }
    ~MuxHolder() { destroySideInfoMux(mux); }
    SideInfoMux* operator->() const { return mux; }
};

std::vector<uint8_t> MakeChunk(int payloadBytes, uint8_t fill) {
    std::vector<uint8_t> payload(payloadBytes, fill), chunk(payloadBytes + 4);
    int bytes = 0;
    EXPECT_EQ(wrapSideInfoChunk(payload.data(), chunk.data(), payloadBytes, &bytes), 1);
    return chunk;
}

// Frames of a fixture as cut by a fresh multiplexer.
std::vector<std::vector<uint8_t>> CutFrames(const std::string& file) {
    const std::vector<uint8_t> input = ReadFile(FixturePath(file));
    MuxHolder mux(1);
    std::vector<std::vector<uint8_t>> frames;
    for (const auto& span : CutFrameSpans(mux.mux, input))
        frames.emplace_back(input.begin() + span.first, input.begin() + span.first + span.second);
    return frames;
}

const uint8_t kHeader128[4] = {0xFF, 0xFB, 0x90, 0x64};  // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, no CRC

TEST(FindFirstFrame, ScanRules) {
    struct Row {
        const char* name;
        std::vector<uint8_t> buf;
        int offset;
        int frameBytes;
    };
    auto at5 = [](std::vector<uint8_t> header, size_t size) {
        std::vector<uint8_t> buf(size, 0);
        std::copy(header.begin(), header.end(), buf.begin() + 5);
        return buf;
    };
    const std::vector<Row> rows = {
        {"empty", {}, -1, -1},
        {"three bytes", {0xFF, 0xFB, 0x90}, -1, -1},
        {"header at 5", at5({0xFF, 0xFB, 0x90, 0x64}, 100), 5, 417},
        {"padded header", at5({0xFF, 0xFB, 0x92, 0x64}, 100), 5, 418},
        {"bitrate index 15", at5({0xFF, 0xFB, 0xF0, 0x64}, 100), -1, -1},
        {"rate index 3", at5({0xFF, 0xFB, 0x9C, 0x64}, 100), -1, -1},
        {"version bits 01", at5({0xFF, 0xEB, 0x90, 0x64}, 100), -1, -1},
        {"Layer II", at5({0xFF, 0xFD, 0x90, 0x64}, 100), -1, -1},
        {"in the last four bytes", {0, 0, 0, 0xFF, 0xFB, 0x90, 0x64}, -1, -1},
        {"one byte before the end", {0, 0, 0xFF, 0xFB, 0x90, 0x64, 0}, 2, 417},
        {"free format", at5({0xFF, 0xFB, 0x02, 0x64}, 100), 5, 1},
    };
    for (const Row& row : rows) {
        MuxHolder mux(1);
        int frameBytes = -1;
        EXPECT_EQ(mux->findFirstFrame(row.buf.data(), static_cast<int>(row.buf.size()), &frameBytes), row.offset)
            << row.name;
        EXPECT_EQ(frameBytes, row.frameBytes) << row.name;
    }
}

TEST(FindFirstFrame, FalseSyncInLeadingJunkDoesNotLockTheStream) {
    const std::vector<std::vector<uint8_t>> frames = CutFrames("cbr128_noinfo.mp3");
    ASSERT_GT(frames.size(), 10u);
    // Junk holding a header-like word of a 48 kHz stream whose successor is no header.
    std::vector<uint8_t> junk(700, 0x11);
    const uint8_t fake[4] = {0xFF, 0xFB, 0x94, 0x44};
    std::memcpy(&junk[37], fake, 4);
    std::vector<uint8_t> stream = junk;
    for (const auto& f : frames) stream.insert(stream.end(), f.begin(), f.end());
    MuxHolder mux(1);
    int length = 0;
    EXPECT_EQ(mux->findFirstFrame(stream.data(), static_cast<int>(stream.size()), &length), 700);
    EXPECT_EQ(length, static_cast<int>(frames[0].size()));
    // The stream goes on with the real frames: they are accepted and come out three calls later.
    std::vector<uint8_t> out(8192);
    const std::vector<uint8_t> chunk = MakeChunk(20, 0x5A);
    int total = 0;
    for (int k = 0; k < 8; ++k) {
        int used = 0, chunkUsed = 0;
        const int n = mux->processFrame(frames[k].data(), static_cast<int>(frames[k].size()), &used, chunk.data(),
                                        static_cast<int>(chunk.size()), &chunkUsed, out.data(), 8192);
        EXPECT_EQ(used, static_cast<int>(frames[k].size()));
        ASSERT_GE(n, 0);
        total += n > 0 ? 1 : 0;
    }
    EXPECT_EQ(total, 5);
}

TEST(FindFirstFrame, UnconfirmedSyncNearTheEndDoesNotLockTheStream) {
    // A false 48 kHz header whose frame would run past the end of the buffer cannot be checked yet: its
    // offset comes back, but the stream is not fixed to it, and the real 44.1 kHz frames that follow are
    // accepted.
    std::vector<uint8_t> junk(300, 0x22);
    const uint8_t fake[4] = {0xFF, 0xFB, 0x94, 0x44};
    std::memcpy(&junk[200], fake, 4);
    MuxHolder mux(1);
    int length = 0;
    EXPECT_EQ(mux->findFirstFrame(junk.data(), static_cast<int>(junk.size()), &length), 200);
    EXPECT_EQ(length, 384);
    const std::vector<std::vector<uint8_t>> frames = CutFrames("cbr128_noinfo.mp3");
    std::vector<uint8_t> stream(junk.begin(), junk.end());
    for (size_t k = 0; k < 3; ++k) stream.insert(stream.end(), frames[k].begin(), frames[k].end());
    EXPECT_EQ(mux->findFirstFrame(stream.data(), static_cast<int>(stream.size()), &length), 300);
    EXPECT_EQ(length, static_cast<int>(frames[0].size()));
    std::vector<uint8_t> out(8192);
    const std::vector<uint8_t> chunk = MakeChunk(20, 0x5A);
    for (size_t k = 0; k < 3; ++k) {
        int used = 0, chunkUsed = 0;
        mux->processFrame(frames[k].data(), static_cast<int>(frames[k].size()), &used, chunk.data(),
                          static_cast<int>(chunk.size()), &chunkUsed, out.data(), 8192);
        EXPECT_EQ(used, static_cast<int>(frames[k].size())) << k;
    }
}

TEST(FindFirstFrame, JunkBetweenFramesLosesNoFrame) {
    // Once the stream is known, a frame followed by junk is still the next frame: the finder must not skip
    // it for the confirmed frame behind the junk.
    const std::vector<std::vector<uint8_t>> frames = CutFrames("cbr128_noinfo.mp3");
    ASSERT_GT(frames.size(), 4u);
    std::vector<uint8_t> stream;
    for (size_t k = 0; k < 4; ++k) {
        stream.insert(stream.end(), frames[k].begin(), frames[k].end());
        if (k == 1) stream.insert(stream.end(), 37, 0x11);
    }
    MuxHolder mux(1);
    std::vector<int> found;
    for (const auto& span : CutFrameSpans(mux.mux, stream)) found.push_back(span.first);
    const int f0 = static_cast<int>(frames[0].size()), f1 = static_cast<int>(frames[1].size());
    const int f2 = static_cast<int>(frames[2].size());
    EXPECT_EQ(found, (std::vector<int>{0, f0, f0 + f1 + 37, f0 + f1 + 37 + f2}));
}

TEST(FindFirstFrame, FirstFrameWithJunkAfterIt) {
    // Before the stream is known, a candidate whose successor is no header is still the first frame when its
    // side information draws on nothing and fits its frame, and the stream's first confirmed frame starts
    // after its end, however much junk lies between.
    const std::vector<std::vector<uint8_t>> frames = CutFrames("cbr128_noinfo.mp3");
    ASSERT_GT(frames.size(), 10u);
    auto stream = [&frames](size_t first, const std::vector<uint8_t>& junk) {
        std::vector<uint8_t> s(frames[first]);
        s.insert(s.end(), junk.begin(), junk.end());
        for (size_t k = first + 1; k < first + 8; ++k) s.insert(s.end(), frames[k].begin(), frames[k].end());
        return s;
    };
    const int f0 = static_cast<int>(frames[0].size());
    // A frame from the middle of the stream: its main data starts in the frames before it.
    const size_t drawing = 5;
    ASSERT_NE(frames[drawing][4], 0) << "main_data_begin of the frame from the middle";
    // A header-like word with an all-zero side info in junk, 40 bytes before the stream's first frame: its
    // 417 bytes would reach into that frame.
    std::vector<uint8_t> overlapping(40, 0x11);
    const uint8_t fake[4] = {0xFF, 0xFB, 0x90, 0x64};
    std::copy(fake, fake + 4, overlapping.begin() + 4);
    std::fill(overlapping.begin() + 8, overlapping.begin() + 40, 0);
    for (size_t k = 0; k < 8; ++k) overlapping.insert(overlapping.end(), frames[k].begin(), frames[k].end());
    // Random junk before the stream's first frame holding, at offset 10, a short frame's header (32 kbit/s:
    // 104 bytes, 68 of them main data) with a main_data_begin of 0, ending well before that frame. Its four
    // granules get part2_3_length and big_values as given (and, when asked, window switching into a normal
    // block); without them its side information is the junk's.
    auto shortFrameInJunk = [&frames](int part23, int bigValues, bool switchesToNormalBlocks = false) {
        std::mt19937 random(7);
        std::vector<uint8_t> junk(300);
        for (uint8_t& b : junk) b = static_cast<uint8_t>(random() % 255);
        const uint8_t header[6] = {0xFF, 0xFB, 0x10, 0x00, 0x00, 0x00};
        std::copy(header, header + 6, junk.begin() + 10);
        if (part23 >= 0) {
            std::fill(junk.begin() + 14, junk.begin() + 14 + 32, 0);
            for (size_t g = 0; g < 4; ++g) {
                const size_t at = (14 * 8) + 20 + 59 * g;
                WriteBits(junk, at, 12, static_cast<uint32_t>(part23));
                WriteBits(junk, at + 12, 9, static_cast<uint32_t>(bigValues));
                // window_switching_flag set, block_type 0 (a normal block, which needs no switching).
                if (switchesToNormalBlocks) WriteBits(junk, at + 33, 3, 4);
            }
        }
        for (size_t k = 0; k < 8; ++k) junk.insert(junk.end(), frames[k].begin(), frames[k].end());
        return junk;
    };
    struct Row {
        const char* name;
        std::vector<uint8_t> buf;
        int first;  // offset of the frame that must be found first, or -1: not the buffer's first frame
    };
    const std::vector<Row> rows = {
        {"a junk word", stream(0, {0xFF, 0xFF, 0x00, 0x00}), 0},
        {"one byte", stream(0, {0x12}), 0},
        {"a largest frame of junk", stream(0, std::vector<uint8_t>(1441, 0x11)), 0},
        {"more than a largest frame", stream(0, std::vector<uint8_t>(1442, 0x11)), 0},
        {"4000 bytes of junk", stream(0, std::vector<uint8_t>(4000, 0x11)), 0},
        {"a frame that draws on a reservoir", stream(drawing, {0xFF, 0xFF, 0x00, 0x00}), -1},
        {"a false sync reaching into the first frame", overlapping, 40},
        {"a short frame in junk, side information of junk", shortFrameInJunk(-1, 0), 300},
        {"a short frame in junk, 800 bits of audio data in 544", shortFrameInJunk(200, 100), 300},
        {"a short frame in junk, big_values above 288", shortFrameInJunk(100, 289), 300},
        {"a short frame in junk switching windows into a normal block", shortFrameInJunk(136, 288, true), 300},
        {"a short frame whose audio data fits, junk after it", shortFrameInJunk(136, 288), 10},
    };
    for (const Row& row : rows) {
        MuxHolder mux(1);
        int frameBytes = -1;
        const int found = mux->findFirstFrame(row.buf.data(), static_cast<int>(row.buf.size()), &frameBytes);
        if (row.first >= 0) {
            EXPECT_EQ(found, row.first) << row.name;
            EXPECT_EQ(frameBytes, row.first == 10 ? 104 : f0) << row.name;
        } else {
            EXPECT_NE(found, 0) << row.name;
        }
    }
}

TEST(FindFrame, FramesPassedOverAreCounted) {
    // Frames of the stream the search passes over before the one it returns: a first frame that draws on a
    // reservoir with junk after it, and, once the stream is known, a frame cut short: a header word of the
    // stream starting 4 bytes or more before the next frame, whose length reaches past that frame's start,
    // whatever is left of its side information. A word overlapping the next frame's header is junk, and so is
    // junk after a frame. A header word inside a frame is the next frame only when its own successor says so.
    const std::vector<std::vector<uint8_t>> frames = CutFrames("cbr128_nores.mp3");
    ASSERT_GT(frames.size(), 10u);
    const std::vector<uint8_t> word = {0xFF, 0xFF, 0x00, 0x00};
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> s;
        for (const auto& p : parts) s.insert(s.end(), p.begin(), p.end());
        return s;
    };
    auto first = [](const std::vector<uint8_t>& frame, size_t bytes) {
        return std::vector<uint8_t>(frame.begin(), frame.begin() + static_cast<long>(bytes));
    };
    std::vector<uint8_t> drawing = frames[0];
    drawing[4] = 0x00;
    drawing[5] |= 0x80;  // main_data_begin 1
    const std::vector<uint8_t> headerCopy = {frames[2][0], frames[2][1], frames[2][2], frames[2][3], 0, 0, 0, 0};
    const std::vector<uint8_t> after = join({frames[3], frames[4], frames[5]});
    // Frame 2 holding, 300 bytes in, the header word of a 320 kbit/s frame of the stream (1044 bytes): its
    // successor lies 1344 bytes after frame 2's start, past frame 3. Its side information is one no encoder
    // writes (big_values 511 in every granule), or one an encoder could write (all zero, a frame of silence
    // that draws on nothing), with which the word stands for the next frame wherever the frames after it
    // make it one.
    std::vector<uint8_t> holding = frames[2];
    const uint8_t word320[4] = {0xFF, 0xFB, 0xE0, 0x64};
    std::copy(word320, word320 + 4, holding.begin() + 300);
    std::vector<uint8_t> holdingSilence = holding;
    std::fill(holdingSilence.begin() + 304, holdingSilence.begin() + 336, 0);
    for (size_t g = 0; g < 4; ++g) WriteBits(holding, 304 * 8 + 20 + 59 * g + 12, 9, 0x1FF);
    const std::vector<uint8_t> zeros(8, 0);
    // 40 bytes of junk: the header word of a frame of the stream and a side information of 0xFF bytes (511
    // big values), which no encoder writes.
    std::vector<uint8_t> falseSync(40, 0xFF);
    std::copy(frames[2].begin(), frames[2].begin() + 4, falseSync.begin());
    struct Row {
        const char* name;
        std::vector<uint8_t> start;  // searched first, with what follows: the stream is then known
        std::vector<uint8_t> rest;   // searched next
        bool inputEnds;              // the input ends with rest
        int found;                   // offset in rest of the frame found
        int passedOver;
        bool decided;
        bool cutAtEnd;
    };
    const std::vector<uint8_t> known = join({frames[0], frames[1]});
    // The same stream with CRC: its side information ends 38 bytes into a frame, and a word inside a frame is
    // the next frame only where its CRC matches.
    const std::vector<std::vector<uint8_t>> crcFrames = CutFrames("cbr128_crc_nores.mp3");
    ASSERT_GT(crcFrames.size(), 10u);
    const std::vector<uint8_t> crcKnown = join({crcFrames[0], crcFrames[1]});
    std::vector<uint8_t> crcBroken = first(crcFrames[3], 38);
    crcBroken[4] ^= 0x01;
    // A free-format word of the stream (bitrate index 0) where the successor of frame 2, cut to 200 bytes,
    // would lie: it confirms nothing.
    std::vector<uint8_t> freeFormatInside = frames[3];
    const size_t nominalEnd = frames[2].size() - 200;
    const uint8_t freeFormat[4] = {0xFF, 0xFB, 0x00, 0x64};
    std::copy(freeFormat, freeFormat + 4, freeFormatInside.begin() + static_cast<long>(nominalEnd));
    // The largest frames: MPEG-1, 32 kHz, 320 kbit/s, padded, 1441 bytes of a header and zeros (side information
    // that draws on nothing). chain1441: frames each cut to the bytes given, then one more frame and zeros,
    // `total` bytes in all, which end before that frame's successor. No frame's successor falls on another's
    // header.
    std::vector<uint8_t> frame1441(1441, 0);
    const uint8_t header1441[4] = {0xFF, 0xFB, 0xEA, 0x64};
    std::copy(header1441, header1441 + 4, frame1441.begin());
    const std::vector<uint8_t> known1441 = join({frame1441, frame1441});
    auto chain1441 = [&frame1441, &first](const std::vector<size_t>& kept, size_t total) {
        std::vector<uint8_t> s;
        for (size_t k : kept) {
            const std::vector<uint8_t> cut = first(frame1441, k);
            s.insert(s.end(), cut.begin(), cut.end());
        }
        s.insert(s.end(), frame1441.begin(), frame1441.end());
        s.resize(total, 0);
        return s;
    };
    // Frames cut inside their side information (untested links of a chain): 30 bytes each, the last one up to
    // 35, `bytes` in all; then the frames cut after it (tested links) given.
    auto chain = [](size_t bytes, const std::vector<size_t>& tested) {
        std::vector<size_t> kept(bytes / 30, 30);
        kept.back() += bytes % 30;
        kept.insert(kept.end(), tested.begin(), tested.end());
        return kept;
    };
    auto after1440 = [](std::vector<size_t> kept) {
        kept.insert(kept.begin(), 1440);
        return kept;
    };
    const std::vector<Row> rows = {
        {"a first frame that draws on a reservoir, a junk word after it",
         {},
         join({drawing, word, frames[1], after}),
         false,
         static_cast<int>(drawing.size() + word.size()),
         1,
         true,
         false},
        {"a frame cut to 40 bytes", known, join({first(frames[2], 40), after}), false, 40, 1, true, false},
        {"a frame cut to 12 bytes, inside its side information", known, join({first(frames[2], 12), after}), false, 12,
         1, true, false},
        {"a frame cut to its header word", known, join({first(frames[2], 4), after}), false, 4, 1, true, false},
        {"a header word and 4 zero bytes: a frame cut to 8 bytes", known, join({headerCopy, frames[2], after}), false,
         8, 1, true, false},
        {"a false sync reaching past the next frame", known, join({falseSync, frames[2], after}), false, 40, 0, true,
         false},
        {"three bytes of a header before a frame", known, join({first(frames[2], 3), frames[2], after}), false, 3, 0,
         true, false},
        {"junk after a frame", known, join({frames[2], std::vector<uint8_t>(37, 0x11), after}), false, 0, 0, true,
         false},
        {"a frame holding a header word, junk after it", known, join({holding, zeros, after}), false, 0, 0, true,
         false},
        {"the same, the word's successor beyond the bytes at hand", known,
         join({holding, zeros, first(frames[3], 200)}), false, 0, 0, true, false},
        {"the same, the input ending after the junk", known, join({holding, zeros}), true, 0, 0, true, false},
        {"the same, the junk putting the word's successor on the next frame", known,
         join({holding, std::vector<uint8_t>(300 + 1044 - holding.size(), 0), after}), false, 0, 0, true, false},
        // A word an encoder could write stands for the next frame: here a frame cut short by the next frame.
        {"a frame holding a silent frame's header word, junk after it", known, join({holdingSilence, zeros, after}),
         false, static_cast<int>(holding.size() + zeros.size()), 2, true, false},
        {"the same, the word's successor beyond the bytes at hand", known,
         join({holdingSilence, zeros, first(frames[3], 200)}), false, 0, 0, false, false},
        {"the same, the input ending after the junk: the word is the last frame", known, join({holdingSilence, zeros}),
         true, 300, 1, true, true},
        // Frames cut short in a row, each counted: one byte short, to 8 bytes (inside their side information),
        // and to half.
        {"two frames cut one byte short in a row", known,
         join({first(frames[2], frames[2].size() - 1), first(frames[3], frames[3].size() - 1), frames[4], frames[5]}),
         false, static_cast<int>(frames[2].size() + frames[3].size() - 2), 2, true, false},
        {"five frames cut to 8 bytes in a row", known,
         join({first(frames[2], 8), first(frames[3], 8), first(frames[4], 8), first(frames[5], 8), first(frames[6], 8),
               frames[7], frames[8]}),
         false, 40, 5, true, false},
        {"two frames cut to about half in a row", known,
         join({first(frames[2], 200), first(frames[3], 210), frames[4], frames[5]}), false, 410, 2, true, false},
        {"a frame cut short, then the last frame cut short by the end of the input", known,
         join({first(frames[2], frames[2].size() - 1), first(frames[3], 300)}), true,
         static_cast<int>(frames[2].size() - 1), 1, true, true},
        {"the input ending inside a frame", known, join({frames[2], first(frames[3], 100)}), true, 0, 0, true, false},
        {"the input ending inside the last frame", known, first(frames[2], 100), true, 0, 0, true, true},
        {"the input ending inside the last frame's header word", known, first(frames[2], 4), true, 0, 0, true, true},
        {"at the end of the input, a frame cut short", known, join({first(frames[2], 40), frames[3]}), true, 40, 1,
         true, false},
        // Side information that ends exactly where the next frame starts: tested, and taken.
        {"three frames cut to 36 bytes in a row", known,
         join({first(frames[2], 36), first(frames[3], 36), first(frames[4], 36), frames[5], frames[6]}), false, 108, 3,
         true, false},
        {"a frame cut to 200 bytes, with CRC", crcKnown, join({first(crcFrames[2], 200), crcFrames[3], crcFrames[4]}),
         false, 200, 1, true, false},
        {"three frames cut to 38 bytes in a row, with CRC", crcKnown,
         join({first(crcFrames[2], 38), first(crcFrames[3], 38), first(crcFrames[4], 38), crcFrames[5], crcFrames[6]}),
         false, 114, 3, true, false},
        {"the same, the second one's CRC not matching: no next frame", crcKnown,
         join({first(crcFrames[2], 38), crcBroken, first(crcFrames[4], 38), crcFrames[5], crcFrames[6]}), false, 114, 2,
         true, false},
        // A frame inside a frame that starts inside its side information is the next frame only in a run of
        // frames cut that short: on one side of the boundary both are counted, on the other only the first, and
        // after a frame cut one byte short neither (the frame is taken whole, with junk after it).
        {"a frame cut to 35 bytes, then one cut to 28", known,
         join({first(frames[2], 35), first(frames[3], 28), frames[4], frames[5]}), false, 63, 2, true, false},
        {"a frame cut to 36 bytes, then one cut to 28", known,
         join({first(frames[2], 36), first(frames[3], 28), frames[4], frames[5]}), false, 64, 1, true, false},
        {"a frame cut one byte short, then one cut to 28", known,
         join({first(frames[2], frames[2].size() - 1), first(frames[3], 28), frames[4], frames[5]}), false, 0, 0, true,
         false},
        {"a frame cut to 200 bytes, a free-format word at its nominal end", known,
         join({first(frames[2], 200), freeFormatInside, frames[4]}), false, 200, 1, true, false},
        // The input ending 4 bytes into a frame: its header word is there, its side information is not.
        {"frames cut to 8 bytes, the input ending 4 bytes into the third", known,
         join({first(frames[2], 8), first(frames[3], 8), first(frames[4], 4)}), true, 0, 0, true, true},
        {"a frame cut one byte short, the input ending 4 bytes into the next", known,
         join({first(frames[2], frames[2].size() - 1), first(frames[3], 4)}), true, 0, 0, true, false},
        // The reach of a chain of frames cut short that the bytes do not end. A frame cut one byte short, a chain
        // from its end with two links tested, the last frame's successor beyond the bytes: reaching one byte past
        // the reach at kMuxDecidingBytes in all, the chain is junk and the frame whole with junk after it; at the
        // reach, one byte fewer, the frame waits for more bytes.
        {"1441-byte frames: a chain one byte past the reach, at the deciding length", known1441,
         chain1441(after1440(chain(1442, {1439, 1440})), kMuxDecidingBytes), false, 0, 0, true, false},
        {"the same at the reach, one byte shorter", known1441,
         chain1441(after1440(chain(1440, {1440, 1440})), kMuxDecidingBytes - 1), false, 0, 0, false, false},
        // Past the reach a chain is junk with two links tested (nothing counted; the frame left undecided is the
        // last one before the reach, whose next frame is undecided) and frames cut short with three (counted up to
        // the one whose next frame is undecided). The first frame's side information holds the next one's header
        // word: a false sync before a junk link.
        {"1441-byte frames: a chain past the reach, two links tested", known1441,
         chain1441(chain(1800, {1440, 1440}), 4680 + 1000), false, 330, 0, false, false},
        {"1441-byte frames: a chain past the reach, three links tested", known1441,
         chain1441(chain(1800, {1440, 1440, 1440}), 6120 + 1000), false, 1770, 59, false, false},
    };
    for (const Row& row : rows) {
        MuxHolder mux(1);
        if (!row.start.empty()) {
            const std::vector<uint8_t> all = join({row.start, row.rest});
            const FrameSearch search = mux->findFrame(all.data(), static_cast<int>(all.size()), false);
            ASSERT_EQ(search.offset, 0);
            EXPECT_EQ(search.passedOver, 0) << row.name;
        }
        const FrameSearch found = mux->findFrame(row.rest.data(), static_cast<int>(row.rest.size()), row.inputEnds);
        EXPECT_EQ(found.offset, row.found) << row.name;
        EXPECT_EQ(found.passedOver, row.passedOver) << row.name;
        EXPECT_EQ(found.decided, row.decided) << row.name;
        EXPECT_EQ(found.cutAtEnd, row.cutAtEnd) << row.name;
    }
}

TEST(FindFrame, BytesOfTheDecidingLengthAfterAFrameMoveTheSearchOn) {
    // However the bytes after a frame or header word go on, kMuxDecidingBytes of them decide it, so a reader
    // that reads that many from it always moves on: frames cut short in a row over all of them are passed over
    // as far as they are decided; header words of the stream packed closer than their side information over
    // all of them are junk, and none of them a frame cut short.
    const std::vector<std::vector<uint8_t>> frames = CutFrames("cbr128_nores.mp3");
    ASSERT_GT(frames.size(), 40u);
    std::vector<uint8_t> cutShort;
    for (size_t k = 2; cutShort.size() < static_cast<size_t>(kMuxDecidingBytes); ++k)
        cutShort.insert(cutShort.end(), frames[k].begin(), frames[k].end() - 1);
    cutShort.resize(static_cast<size_t>(kMuxDecidingBytes));
    std::vector<uint8_t> packed;
    while (packed.size() < static_cast<size_t>(kMuxDecidingBytes)) {
        const uint8_t word[13] = {0xFF, 0xFB, 0x90, 0x64, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        packed.insert(packed.end(), word, word + 13);
    }
    packed.resize(static_cast<size_t>(kMuxDecidingBytes));
    std::vector<uint8_t> known(frames[0]);
    known.insert(known.end(), frames[1].begin(), frames[1].end());
    {
        MuxHolder mux(1);
        ASSERT_EQ(mux->findFrame(known.data(), static_cast<int>(known.size()), false).offset, 0);
        const FrameSearch found = mux->findFrame(cutShort.data(), static_cast<int>(cutShort.size()), false);
        EXPECT_GE(found.passedOver, 3) << "frames cut one byte short";
        int next = 0;
        for (int k = 0; k < found.passedOver; ++k)
            next += static_cast<int>(frames[2 + static_cast<size_t>(k)].size()) - 1;
        EXPECT_EQ(found.offset, next) << "the frame after those passed over";
    }
    {
        MuxHolder mux(1);
        ASSERT_EQ(mux->findFrame(known.data(), static_cast<int>(known.size()), false).offset, 0);
        const FrameSearch found = mux->findFrame(packed.data(), static_cast<int>(packed.size()), false);
        EXPECT_EQ(found.passedOver, 0) << "header words packed closer than their side information";
        EXPECT_GT(found.offset, 0) << "the search moves on";
    }
}

TEST(FindFrame, AJunkChainStaysJunkInTheSearchThatComesBack) {
    // Header words packed closer than their side information over more than a read, then frames: the first
    // read makes the chain junk and leaves its last part undecided; the search that comes back there with the
    // rest of the run and the frames after it passes over that part uncounted, up to the first frame.
    const std::vector<std::vector<uint8_t>> frames = CutFrames("cbr128_nores.mp3");
    ASSERT_GT(frames.size(), 4u);
    const uint8_t word[13] = {0xFF, 0xFB, 0x90, 0x64, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<uint8_t> bytes;
    while (bytes.size() < 3 * 8192) bytes.insert(bytes.end(), word, word + 13);
    const size_t runBytes = bytes.size();
    for (size_t k = 2; k < 5; ++k) bytes.insert(bytes.end(), frames[k].begin(), frames[k].end());
    std::vector<uint8_t> known(frames[0]);
    known.insert(known.end(), frames[1].begin(), frames[1].end());
    MuxHolder mux(1);
    ASSERT_EQ(mux->findFrame(known.data(), static_cast<int>(known.size()), false).offset, 0);
    size_t at = 0;
    for (int search = 0; search < 8; ++search) {
        const int len = static_cast<int>(std::min<size_t>(8192, bytes.size() - at));
        const FrameSearch found = mux->findFrame(bytes.data() + at, len, false);
        EXPECT_EQ(found.passedOver, 0) << "search " << search << " at " << at;
        ASSERT_GE(found.offset, 0);
        at += static_cast<size_t>(found.offset);
        if (found.decided) break;
    }
    EXPECT_EQ(at, runBytes) << "the first frame after the run";
}

TEST(FindFirstFrame, LastFrameBeforeAnId3v1TagIsFound) {
    std::vector<uint8_t> buf(kHeader128, kHeader128 + 4);
    buf.resize(417, 0);
    const char tag[] = "TAGsome title";
    buf.insert(buf.end(), tag, tag + sizeof tag);
    MuxHolder mux(1);
    int length = 0;
    EXPECT_EQ(mux->findFirstFrame(buf.data(), static_cast<int>(buf.size()), &length), 0);
    EXPECT_EQ(length, 417);
}

// Output frame bitrates (kbit/s) of a fixture run with the given factory argument.
std::vector<int> OutputBitrates(const std::string& file, int mode, std::vector<ExtractedFrame>* frames = nullptr) {
    const MuxRun run = RunMuxOverFile(FixturePath(file), mode, 3, 87);
    EXPECT_TRUE(run.ok);
    const std::vector<ExtractedFrame> out = ExtractFrames(run.output);
    std::vector<int> rates;
    for (const auto& f : out) rates.push_back(f.bitrateKbps);
    if (frames) *frames = out;
    return rates;
}

TEST(CreateSideInfoMux, ArgumentSelectsTheBitrateMode) {
    // 1 (and any other value): one bitrate fixed at the first frame, 89 bytes up.
    for (int arg : {1, 3, 7, -1}) {
        for (int rate : OutputBitrates("cbr128_noinfo.mp3", arg)) ASSERT_EQ(rate, 160) << arg;
    }
    // 2: the largest bitrate, and for MPEG-1 no reservoir at all.
    std::vector<ExtractedFrame> frames;
    for (int rate : OutputBitrates("cbr128_noinfo.mp3", 2, &frames)) ASSERT_EQ(rate, 320);
    for (const auto& f : frames) ASSERT_EQ(f.mainDataBegin, 0);
    // 0: the smallest bitrate that holds each frame, so the rate follows the content.
    const std::vector<int> perFrame = OutputBitrates("cbr128_noinfo.mp3", 0);
    int below160 = 0;
    for (int rate : perFrame) below160 += rate < 160 ? 1 : 0;
    EXPECT_GT(below160, 0);
    EXPECT_EQ(createSideInfoMux(nullptr, 1), -1);
    EXPECT_EQ(destroySideInfoMux(nullptr), 0);
}

TEST(ProcessFrame, RefusedCallsTakeNothingAndLoseNoFrame) {
    const std::vector<std::vector<uint8_t>> frames = CutFrames("cbr160_js.mp3");
    ASSERT_GT(frames.size(), 20u);
    const std::vector<uint8_t> chunk = MakeChunk(40, 0x3C);
    const int chunkBytes = static_cast<int>(chunk.size());
    auto run = [&](bool withRefusals) -> std::vector<uint8_t> {
        MuxHolder mux(1);
        std::vector<uint8_t> output, out(8192);
        for (size_t k = 0; k < frames.size(); ++k) {
            const uint8_t* f = frames[k].data();
            const int n = static_cast<int>(frames[k].size());
            if (withRefusals) {
                struct Refusal {
                    const uint8_t* frame;
                    int frameBytes;
                    std::vector<uint8_t> chunk;
                    int chunkBytes;
                    int cap;
                    int result;
                };
                std::vector<uint8_t> lengthZero = {0xCF, 0x30, 0x0F, 0xFF, 0, 0, 0, 0};
                const std::vector<Refusal> refusals = {
                    {f, 3, chunk, chunkBytes, 8192, 0},                    // fewer than 4 frame bytes
                    {f, n - 1, chunk, chunkBytes, 8192, 0},                // shorter than its header says
                    {f, n, chunk, 0, 8192, 0},                             // empty chunk
                    {f, n, lengthZero, 8, 8192, 0},                        // chunk length field 0
                    {f, n, chunk, chunkBytes - 1, 8192, 0},                // chunk longer than given
                    {f, n, chunk, 1, 8192, 0},                             // chunk cut inside its header
                    {f, n, chunk, chunkBytes, kMuxMinOutputBytes - 1, 0},  // output too small
                };
                for (const Refusal& r : refusals) {
                    int used = -7, chunkUsed = -7;
                    std::vector<uint8_t> guard(8192, 0xEE);
                    EXPECT_EQ(mux->processFrame(r.frame, r.frameBytes, &used, r.chunk.data(), r.chunkBytes, &chunkUsed,
                                                guard.data(), r.cap),
                              r.result);
                    EXPECT_EQ(used, 0);
                    EXPECT_EQ(chunkUsed, 0);
                    EXPECT_TRUE(std::all_of(guard.begin(), guard.end(), [](uint8_t b) { return b == 0xEE; }));
                }
                int used = 0, chunkUsed = 0;
                EXPECT_EQ(mux->processFrame(f, n, &used, nullptr, 0, &chunkUsed, out.data(), 8192), -1);
            }
            int used = 0, chunkUsed = 0;
            const int written = mux->processFrame(f, n, &used, chunk.data(), chunkBytes, &chunkUsed, out.data(), 8192);
            EXPECT_EQ(used, n);
            // The first call holds its frame back and takes no chunk: chunk k goes with frame k - 1.
            EXPECT_EQ(chunkUsed, k == 0 ? 0 : chunkBytes);
            output.insert(output.end(), out.begin(), out.begin() + written);
        }
        return output;
    };
    const std::vector<uint8_t> clean = run(false);
    EXPECT_EQ(ExtractFrames(clean).size() + 3, frames.size());
    EXPECT_EQ(run(true), clean);
}

TEST(ProcessFrame, SmallOutputCapacityHoldsFramesBackWithoutLosingThem) {
    const std::vector<std::vector<uint8_t>> frames = CutFrames("vbr_v2.mp3");
    const std::vector<uint8_t> chunk = MakeChunk(87, 0x77);
    std::vector<uint8_t> outputs[2];
    const int capacities[2] = {8192, kMuxMinOutputBytes};
    for (int c = 0; c < 2; ++c) {
        MuxHolder mux(0);
        std::vector<uint8_t> out(capacities[c] + 16, 0xEE);
        for (const auto& f : frames) {
            int used = 0, chunkUsed = 0;
            const int n = mux->processFrame(f.data(), static_cast<int>(f.size()), &used, chunk.data(),
                                            static_cast<int>(chunk.size()), &chunkUsed, out.data(), capacities[c]);
            ASSERT_GE(n, 0);
            ASSERT_LE(n, capacities[c]);
            for (int i = capacities[c]; i < capacities[c] + 16; ++i) ASSERT_EQ(out[i], 0xEE);
            outputs[c].insert(outputs[c].end(), out.begin(), out.begin() + n);
        }
        // Drain so that both runs end with every frame written.
        int used = 0;
        const int flushed = mux->flush(nullptr, 0, &used, out.data(), capacities[c]);
        ASSERT_GE(flushed, 0);
        outputs[c].insert(outputs[c].end(), out.begin(), out.begin() + flushed);
        for (int i = 0; i < 10; ++i) {
            int chunkUsed = 0;
            const int n = mux->processFrame(nullptr, 0, &used, nullptr, 0, &chunkUsed, out.data(), capacities[c]);
            ASSERT_GE(n, 0);
            outputs[c].insert(outputs[c].end(), out.begin(), out.begin() + n);
        }
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_EQ(ExtractFrames(outputs[0]).size(), frames.size());
}

TEST(ProcessFrame, DrainWritesEveryFrame) {
    const std::vector<std::vector<uint8_t>> frames = CutFrames("cbr192_noinfo.mp3");
    const std::vector<ExtractedFrame> in = ExtractFrames(ReadFile(FixturePath("cbr192_noinfo.mp3")));
    MuxHolder mux(1);
    std::vector<uint8_t> output, out(8192);
    const std::vector<uint8_t> chunk = MakeChunk(30, 0x42);
    for (const auto& f : frames) {
        int used = 0, chunkUsed = 0;
        const int n = mux->processFrame(f.data(), static_cast<int>(f.size()), &used, chunk.data(),
                                        static_cast<int>(chunk.size()), &chunkUsed, out.data(), 8192);
        output.insert(output.end(), out.begin(), out.begin() + n);
    }
    // flush without a frame releases the reader's frame to the writer; a null frame then drains the writer.
    int used = 0, chunkUsed = 0;
    int n = mux->flush(nullptr, 0, &used, out.data(), 8192);
    output.insert(output.end(), out.begin(), out.begin() + n);
    n = mux->processFrame(nullptr, 0, &used, nullptr, 0, &chunkUsed, out.data(), 8192);
    EXPECT_GT(n, 0);
    output.insert(output.end(), out.begin(), out.begin() + n);
    EXPECT_EQ(mux->processFrame(nullptr, 0, &used, nullptr, 0, &chunkUsed, out.data(), 8192), 0);
    const std::vector<ExtractedFrame> o = ExtractFrames(output);
    ASSERT_EQ(o.size(), in.size());
    for (size_t k = 0; k < o.size(); ++k) {
        EXPECT_EQ(o[k].mainData, in[k].mainData) << k;
        EXPECT_EQ(o[k].bitrateKbps, 224) << k;
    }
    // The last frame is padded with zeros after its data; it carries no chunk (flush gives none).
    for (uint8_t b : o.back().ancillary) EXPECT_EQ(b, 0);
    EXPECT_EQ(mux->requantizedCount(), 0);
}

// Frames written and frames counted as left out when the frames of a fixture go through a multiplexer with
// the side info of one frame damaged (fromEnd 0: none), and the stream is drained at the end or not.
struct CountedRun {
    size_t written = 0;
    int leftOut = 0;
};

CountedRun RunWithDamagedFrame(std::vector<std::vector<uint8_t>> frames, size_t fromEnd, bool mainDataBegin,
                               bool drain) {
    if (fromEnd > 0) {
        std::vector<uint8_t>& f = frames[frames.size() - fromEnd];
        const size_t sideInfo = 4 + ((f[1] & 1) != 0 ? 0 : 2);
        if (mainDataBegin) {
            f[sideInfo] = 0xFF;  // main_data_begin 511: before the stream
            f[sideInfo + 1] |= 0x80;
        } else {
            f[sideInfo + 2] ^= 0x08;  // the first part2_3_length 2048 bits longer than the frame's data
        }
    }
    MuxHolder mux(1);
    std::vector<uint8_t> output, out(8192);
    const std::vector<uint8_t> chunk = MakeChunk(30, 0x42);
    int used = 0, chunkUsed = 0;
    for (const auto& f : frames) {
        const int n = mux->processFrame(f.data(), static_cast<int>(f.size()), &used, chunk.data(),
                                        static_cast<int>(chunk.size()), &chunkUsed, out.data(), 8192);
        output.insert(output.end(), out.begin(), out.begin() + n);
        // The count is of frames already lost: it never goes below 0 on the way.
        EXPECT_GE(mux->framesLeftOut(), 0);
    }
    if (drain) {
        int n = mux->flush(nullptr, 0, &used, out.data(), 8192);
        output.insert(output.end(), out.begin(), out.begin() + n);
        n = mux->processFrame(nullptr, 0, &used, nullptr, 0, &chunkUsed, out.data(), 8192);
        output.insert(output.end(), out.begin(), out.begin() + n);
    }
    return {WalkFrames(output, 0).size(), mux->framesLeftOut()};
}

TEST(FramesLeftOut, DamageAmongTheLastFramesCountsOnlyTheFramesItCosts) {
    // The end of an intact stream holds three frames (none when drained); a damaged frame drops itself, or
    // with it the frame the reader holds, and the writer then misses a frame. Whatever it costs is counted,
    // and nothing the end would have held anyway.
    const std::vector<std::vector<uint8_t>> frames = CutFrames("cbr192_noinfo.mp3");
    ASSERT_GT(frames.size(), 20u);
    for (bool drain : {false, true}) {
        const CountedRun clean = RunWithDamagedFrame(frames, 0, false, drain);
        EXPECT_EQ(clean.written, frames.size() - (drain ? 0 : 3));
        EXPECT_EQ(clean.leftOut, 0);
        for (size_t fromEnd : {1, 2, 3, 4, 10}) {
            for (bool mainDataBegin : {true, false}) {
                SCOPED_TRACE(std::to_string(fromEnd) + (mainDataBegin ? " main_data_begin" : " part2_3_length") +
                             (drain ? " drained" : ""));
                const CountedRun run = RunWithDamagedFrame(frames, fromEnd, mainDataBegin, drain);
                EXPECT_EQ(run.written + static_cast<size_t>(run.leftOut), clean.written);
            }
        }
    }
}

TEST(SetDelayMs, DiscardsLeadingChunks) {
    MuxHolder mux(1);
    EXPECT_EQ(mux->setDelayMs(44100, 26), 1);
    EXPECT_EQ(mux->setDelayMs(22050, 0), 0);
    EXPECT_EQ(mux->setDelayMs(44100, 80), 3);
    const std::vector<std::vector<uint8_t>> frames = CutFrames("cbr128_noinfo.mp3");
    const std::vector<uint8_t> chunk = MakeChunk(10, 1);
    std::vector<uint8_t> out(8192);
    for (int k = 0; k < 3; ++k) {
        int used = -1, chunkUsed = -1;
        EXPECT_EQ(mux->processFrame(frames[0].data(), static_cast<int>(frames[0].size()), &used, chunk.data(),
                                    static_cast<int>(chunk.size()), &chunkUsed, out.data(), 8192),
                  0);
        EXPECT_EQ(used, 0);
        EXPECT_EQ(chunkUsed, static_cast<int>(chunk.size()));
    }
    // The delay is used up: frames are taken again.
    int used = 0, chunkUsed = 0;
    mux->processFrame(frames[0].data(), static_cast<int>(frames[0].size()), &used, chunk.data(),
                      static_cast<int>(chunk.size()), &chunkUsed, out.data(), 8192);
    EXPECT_EQ(used, static_cast<int>(frames[0].size()));
}

TEST(ProcessFrameRaw, TakesTheChunkBytesAsTheyAre) {
    const std::vector<std::vector<uint8_t>> frames = CutFrames("cbr192_noinfo.mp3");
    MuxHolder mux(1);
    EXPECT_EQ(mux->setDelayMs(44100, 100), 4);  // not consulted by the raw form
    std::vector<uint8_t> output, out(8192);
    const uint8_t raw[3] = {'a', 'b', 'c'};
    for (const auto& f : frames) {
        int used = 0, chunkUsed = 0;
        const int n =
            mux->processFrameRaw(f.data(), static_cast<int>(f.size()), &used, raw, 3, &chunkUsed, out.data(), 8192);
        EXPECT_EQ(used, static_cast<int>(f.size()));
        output.insert(output.end(), out.begin(), out.begin() + n);
    }
    const std::vector<ExtractedFrame> in = ExtractFrames(ReadFile(FixturePath("cbr192_noinfo.mp3")));
    const std::vector<ExtractedFrame> o = ExtractFrames(output);
    ASSERT_EQ(o.size() + 3, in.size());
    for (size_t k = 0; k + 1 < o.size(); ++k) {
        ASSERT_GE(o[k].ancillary.size(), in[k].ancillary.size() + 3);
        EXPECT_EQ(std::memcmp(&o[k].ancillary[in[k].ancillary.size()], raw, 3), 0) << k;
    }
}

TEST(Writer, ReservoirStopsAt511Bytes) {
    // 192 kbit/s written at 224 kbit/s with small chunks leaves far more room than main_data_begin can
    // point back to: the reservoir stays at 511 bytes and the rest is zero stuffing.
    const MuxRun run = RunMuxOverFile(FixturePath("cbr192_noinfo.mp3"), 1, 8, 4);
    ASSERT_TRUE(run.ok);
    int largest = 0;
    for (const auto& f : ExtractFrames(run.output)) largest = std::max(largest, f.mainDataBegin);
    EXPECT_EQ(largest, 511);
}

TEST(Writer, OnlyFramesWithoutALosslessPlaceAreRequantised) {
    // At the largest bitrate an MPEG-1 stream gets no reservoir, so a 320 kbit/s input frame that used one
    // may not hold its main data and chunk. It is re-quantised exactly when its main data and its chunk
    // together exceed its area: cutting its old ancillary bytes is tried first, because it loses nothing of
    // the audio. Every frame is written (two are held at the end); the others keep their data bit for bit.
    const MuxRun run = RunMuxOverFile(FixturePath("refused_cbr320.mp3"), 2, 4, 87);
    ASSERT_TRUE(run.ok);
    const std::vector<ExtractedFrame> in = ExtractFrames(run.input);
    const std::vector<ExtractedFrame> out = ExtractFrames(run.output);
    ASSERT_EQ(out.size() + 2, in.size());
    int requantized = 0, kept = 0;
    for (size_t k = 0; k < out.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const ExtractedFrame& o = out[k];
        const ExtractedFrame& i = in[k];
        EXPECT_EQ(o.mainDataBegin, 0);
        ASSERT_TRUE(o.mainDataAvailable);
        const int area = i.frameBytes - 4 - 32;
        const int needed = (i.mainDataBits + 7) / 8 + static_cast<int>(run.chunks[k + 1].size());
        const bool same =
            o.mainData == i.mainData && std::equal(o.headerAndSideInfo.begin() + 6, o.headerAndSideInfo.end(),
                                                   i.headerAndSideInfo.begin() + 6);  // past main_data_begin
        EXPECT_EQ(same, needed <= area) << "needs " << needed << " bytes of " << area;
        requantized += same ? 0 : 1;
        kept += same && !i.isTag && i.mainDataBits > 0 ? 1 : 0;
    }
    EXPECT_GT(requantized, 0);
    EXPECT_GT(kept, 0);
    EXPECT_EQ(run.requantized, requantized);
}

}  // namespace
