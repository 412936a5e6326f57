// The chunk scanner on files the multiplexer wrote, on ordinary MP3 files and on hand-made chunk bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mux/side_info_mux.h"
#include "mux/side_info_scanner.h"
#include "spatial/side_info_chunk.h"
#include "support_mux_runner.h"
#include "tests/support/files.h"
#include "tests/support/frame_builder.h"
#include "tests/support/main_data_extractor.h"

using namespace kvtest;
using namespace muxtest;

namespace {

bool ScanBytes(const std::vector<uint8_t>& bytes, const std::string& name, int* chunks = nullptr) {
    const std::string path = TempPath(name);
    WriteFile(path, bytes);
    SideInfoScanner scanner;
    const bool found = scanner.scanFileForSideInfo(path.c_str());
    std::remove(path.c_str());
    if (chunks) *chunks = scanner.validChunks;
    return found;
}

// Runs the multiplexer over a file; a chunk whose call index is in bad gets a broken CRC.
std::vector<uint8_t> MuxWithBrokenChunks(const std::string& file, double badShare, uint32_t seed) {
    const std::vector<uint8_t> input = ReadFile(FixturePath(file));
    SideInfoMux* mux = nullptr;
    EXPECT_EQ(createSideInfoMux(&mux, 1), 1);
    std::vector<uint8_t> output, out(8192);
    std::mt19937 rng(seed);
    int offset = 0;
    const int total = static_cast<int>(input.size());
    int frame = 0;
    while (offset < total) {
        int length = 0;
        const int at = mux->findFirstFrame(input.data() + offset, total - offset, &length);
        if (at < 0 || length <= 0 || offset + at + length > total) break;
        offset += at;
        std::vector<uint8_t> payload(10 + rng() % 40), chunk(64);
        for (auto& b : payload) b = static_cast<uint8_t>(rng());
        int chunkBytes = 0;
        wrapSideInfoChunk(payload.data(), chunk.data(), static_cast<int>(payload.size()), &chunkBytes);
        // Frame k of the output carries the chunk of call k + 1.
        if (frame > 0 && (rng() % 1000) < badShare * 1000) chunk[3] ^= 0x01;
        int used = 0, chunkUsed = 0;
        const int n = mux->processFrame(input.data() + offset, length, &used, chunk.data(), chunkBytes, &chunkUsed,
                                        out.data(), 8192);
        EXPECT_GE(n, 0);
        output.insert(output.end(), out.begin(), out.begin() + n);
        offset += length;
        ++frame;
    }
    destroySideInfoMux(mux);
    return output;
}

TEST(SideInfoScanner, FindsChunksInEveryFileTheMultiplexerWrote) {
    for (const char* file : {"cbr128_js.mp3", "cbr192_noinfo.mp3", "cbr128_crc.mp3", "vbr_v2.mp3"}) {
        SCOPED_TRACE(file);
        const MuxRun run = RunMuxOverFile(FixturePath(file), std::string(file).find("vbr") == 0 ? 0 : 1, 5, 87);
        ASSERT_TRUE(run.ok);
        int chunks = 0;
        EXPECT_TRUE(ScanBytes(run.output, "converted.mp3", &chunks));
        EXPECT_GE(chunks, static_cast<int>(run.frames.size()) - 5);
        // (e) and never in the input.
        EXPECT_FALSE(ScanBytes(run.input, "input.mp3", &chunks));
        EXPECT_EQ(chunks, 0);
    }
}

TEST(SideInfoScanner, OrdinaryFilesAreNotFound) {
    for (const char* file : {"cbr128_stereo.mp3", "cbr160_js.mp3", "sample.mp3", "tagged_id3v1_id3v2.mp3",
                             "mpeg2_22050.mp3", "refused_mono.mp3"}) {
        SideInfoScanner scanner;
        EXPECT_FALSE(scanner.scanFileForSideInfo(FixturePath(file).c_str())) << file;
        EXPECT_EQ(scanner.validChunks, 0) << file;
    }
}

TEST(SideInfoScanner, ShareOfFramesWithValidChunksDecides) {
    struct Row {
        double bad;
        bool found;
    };
    for (const Row row : {Row{0.0, true}, Row{0.04, true}, Row{0.25, false}, Row{1.0, false}}) {
        SCOPED_TRACE(row.bad);
        const std::vector<uint8_t> output = MuxWithBrokenChunks("sample.mp3", row.bad, 77);
        EXPECT_EQ(ScanBytes(output, "share.mp3"), row.found);
    }
}

TEST(SideInfoScanner, TagsAroundTheFramesDoNotChangeTheAnswer) {
    const std::vector<uint8_t> tagged = ReadFile(FixturePath("tagged_id3v1_id3v2.mp3"));
    ASSERT_GT(tagged.size(), 300u);
    ASSERT_EQ(std::memcmp(tagged.data(), "ID3", 3), 0);
    const size_t id3v2 =
        10 + ((size_t(tagged[6]) << 21) | (size_t(tagged[7]) << 14) | (size_t(tagged[8]) << 7) | size_t(tagged[9]));
    ASSERT_EQ(std::memcmp(&tagged[tagged.size() - 128], "TAG", 3), 0);
    const MuxRun run = RunMuxOverFile(FixturePath("tagged_id3v1_id3v2.mp3"), 1, 3, 87);
    ASSERT_TRUE(run.ok);
    std::vector<uint8_t> wrapped(tagged.begin(), tagged.begin() + id3v2);
    wrapped.insert(wrapped.end(), run.output.begin(), run.output.end());
    wrapped.insert(wrapped.end(), tagged.end() - 128, tagged.end());
    EXPECT_TRUE(ScanBytes(run.output, "bare.mp3"));
    EXPECT_TRUE(ScanBytes(wrapped, "wrapped.mp3"));
}

TEST(SideInfoScanner, EmptyAndMissingFiles) {
    EXPECT_FALSE(ScanBytes({}, "empty.mp3"));
    SideInfoScanner scanner;
    const std::string missing = TempPath("does_not_exist.mp3");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(scanner.scanFileForSideInfo(missing.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nError opening " + missing + "!");
}

TEST(SideInfoScanner, ChunkSearchRules) {
    std::vector<uint8_t> payload = {1, 2, 3, 4, 5, 6, 7};
    std::vector<uint8_t> chunk(11);
    int chunkBytes = 0;
    ASSERT_EQ(wrapSideInfoChunk(payload.data(), chunk.data(), 7, &chunkBytes), 1);
    struct Row {
        std::vector<uint8_t> bytes;
        bool countAll;
        bool found;
        int counted;
    };
    std::vector<uint8_t> wrongCrc = chunk;
    wrongCrc[3] ^= 0x10;
    std::vector<uint8_t> type2 = chunk;
    type2[1] = static_cast<uint8_t>((type2[1] & 0x0F) | 0x20);
    std::vector<uint8_t> twice = {0, 0};
    twice.insert(twice.end(), chunk.begin(), chunk.end());
    twice.insert(twice.end(), chunk.begin(), chunk.end());
    twice.push_back(0);
    std::vector<uint8_t> padded = chunk;
    padded.push_back(0);
    std::vector<uint8_t> cut(chunk.begin(), chunk.end() - 1);
    const Row rows[] = {
        {padded, false, true, 1},
        {wrongCrc, false, false, 0},
        {type2, false, false, 0},
        {cut, false, false, 0},                            // the length runs past the bytes
        {twice, false, true, 1},                           // stops at the first
        {twice, true, true, 2},                            // counts them all
        {{0xCF, 0x30, 0x0F, 0xFF, 0x00}, false, true, 1},  // length 0, CRC of nothing is 0xFFF
        {{0xCF, 0x30, 0x4F, 0xFF}, false, false, 0},       // 4 bytes or fewer: nothing
    };
    for (const Row& row : rows) {
        SideInfoScanner scanner;
        EXPECT_EQ(scanner.findSideInfoChunk(row.bytes.data(), static_cast<int>(row.bytes.size()), row.countAll),
                  row.found);
        EXPECT_EQ(scanner.validChunks, row.counted);
    }
}

// A stream of single-channel frames whose main data is nothing but each frame's ancillary bytes: frame f
// starts them with chunks[f] valid chunks.  Every frame but the last is counted (the last has no successor
// and is searched with the rest of the input, all of its chunks counted); in the counted frames the search
// stops at the first chunk.
std::vector<uint8_t> FramesWithChunks(const std::vector<int>& chunks) {
    const std::vector<uint8_t> payload = {9, 8, 7, 6, 5, 4, 3};
    uint8_t chunk[16];
    int chunkBytes = 0;
    EXPECT_EQ(wrapSideInfoChunk(payload.data(), chunk, static_cast<int>(payload.size()), &chunkBytes), 1);
    std::vector<BuilderFrame> frames(chunks.size());
    for (size_t f = 0; f < chunks.size(); ++f) {
        frames[f].rawMainData = true;  // part2_3_length 0: the whole main-data area is ancillary
        for (int c = 0; c < chunks[f]; ++c)
            frames[f].mainData.insert(frames[f].mainData.end(), chunk, chunk + chunkBytes);
    }
    return BuildStream(frames);
}

// found = (validChunks >= frames - 1 or validChunks / frames > 0.9) and validChunks > 0, frames being the
// counted frames.
TEST(SideInfoScanner, FrameCountAndRatioDecide) {
    struct Row {
        const char* name;
        int frames;      // in the file; the last one is not counted
        int withChunk;   // frames 0 .. withChunk - 1 carry one chunk each
        int lastChunks;  // chunks in the last frame
        int valid;
        bool found;
    };
    const Row rows[] = {
        // 6 frames, 5 counted: 4 >= 5 - 1 although 4 / 5 = 0.8.
        {"count rule met", 6, 4, 0, 4, true},
        // 3 < 4 and 3 / 5 = 0.6.
        {"count rule missed", 6, 3, 0, 3, false},
        // The last frame's two chunks are both counted: 2 + 2 = 4 >= 4.
        {"last frame's chunks count", 6, 2, 2, 4, true},
        // 31 frames, 30 counted: 28 < 29, but 28 / 30 = 0.933 > 0.9.
        {"ratio above 0.9", 31, 28, 0, 28, true},
        // 27 < 29 and 27 / 30 = 0.9, not above it.
        {"ratio of 0.9", 31, 27, 0, 27, false},
        // 2 frames, 1 counted: 0 >= 1 - 1, but no chunk at all.
        {"no chunk", 2, 0, 0, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<int> chunks(row.frames, 0);
        for (int f = 0; f < row.withChunk; ++f) chunks[f] = 1;
        chunks.back() = row.lastChunks;
        const std::vector<uint8_t> stream = FramesWithChunks(chunks);
        ASSERT_FALSE(stream.empty());
        int valid = -1;
        EXPECT_EQ(ScanBytes(stream, "decision.mp3", &valid), row.found);
        EXPECT_EQ(valid, row.valid);
    }
}

}  // namespace
