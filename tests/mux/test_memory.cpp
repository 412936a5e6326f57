// Memory behaviour of the multiplexer, watched through this program's own global operator new: nothing is
// allocated per frame, the writer allocates no buffers it never touches, and a failed allocation anywhere
// in createSideInfoMux makes it fail cleanly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "mux/layer3_repacker.h"
#include "mux/side_info_mux.h"
#include "spatial/side_info_chunk.h"
#include "support_mux_runner.h"
#include "tests/support/files.h"
#include "tests/support/main_data_extractor.h"

using namespace kvtest;

namespace {

// Allocation accounting: counts calls and bytes, and can make the n-th allocation fail.
long gAllocations = 0;
long gBytes = 0;
long gFailAt = -1;  // allocation number that fails, -1 for none

void* Allocate(std::size_t size, bool nothrow) {
    const long index = gAllocations++;
    gBytes += static_cast<long>(size);
    if (index == gFailAt) {
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    void* p = std::malloc(size ? size : 1);
    if (!p) {
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size, false); }
void* operator new[](std::size_t size) { return Allocate(size, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, true); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, true); }
// These replace the global operators, so free is the matching release of allocate's malloc; GCC cannot see
// that across the replacement and warns when it inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace muxtest;

struct WholeFileRun {
    long allocations = 0;
    long written = 0;
    int requantized = 0;
    int lost = 0;  // frames left out plus frames without their chunk
};

// Passes every frame of a fixture, each with the chunk of an 87-byte payload, through a multiplexer of the
// given mode and counts the allocations made meanwhile (the frames are cut beforehand). With `finderAndEnd`
// the frame finder runs on each frame too, and the run ends with a flush and the end-of-stream call.
WholeFileRun RunWholeFile(const char* fixture, int mode, bool finderAndEnd) {
    WholeFileRun run;
    const std::vector<uint8_t> input = ReadFile(FixturePath(fixture));
    SideInfoMux* mux = nullptr;
    EXPECT_EQ(createSideInfoMux(&mux, mode), 1);
    if (mux == nullptr) return run;
    const std::vector<std::pair<int, int>> frames = CutFrameSpans(mux, input);
    std::vector<uint8_t> payload(87, 0x5A), chunk(91), out(8192);
    int chunkBytes = 0;
    wrapSideInfoChunk(payload.data(), chunk.data(), 87, &chunkBytes);
    const long before = gAllocations;
    for (const auto& f : frames) {
        int used = 0, chunkUsed = 0;
        run.written += mux->processFrame(input.data() + f.first, f.second, &used, chunk.data(), chunkBytes, &chunkUsed,
                                         out.data(), 8192);
        if (finderAndEnd) {
            int ignored = 0;
            mux->findFirstFrame(input.data() + f.first, f.second, &ignored);
        }
    }
    if (finderAndEnd) {
        int used = 0, chunkUsed = 0;
        run.written += mux->flush(nullptr, 0, &used, out.data(), 8192);
        run.written += mux->processFrame(nullptr, 0, &used, nullptr, 0, &chunkUsed, out.data(), 8192);
    }
    run.allocations = gAllocations - before;
    run.requantized = mux->requantizedCount();
    run.lost = mux->framesLeftOut() + mux->framesWithoutChunk();
    destroySideInfoMux(mux);
    return run;
}

TEST(MuxMemory, NoAllocationPerFrame) {
    const WholeFileRun run = RunWholeFile("cbr128_js.mp3", 1, true);
    EXPECT_EQ(run.allocations, 0);
    EXPECT_GT(run.written, 0);
}

TEST(MuxMemory, RequantisingAWholeFileAllocatesNothingPerFrame) {
    // 320 kbit/s written at 320 kbit/s without a reservoir, with 91-byte chunks: most frames are re-quantised.
    const WholeFileRun run = RunWholeFile("refused_cbr320.mp3", 2, false);
    EXPECT_EQ(run.allocations, 0);
    EXPECT_GT(run.written, 0);
    EXPECT_GT(run.requantized, 100);
    EXPECT_EQ(run.lost, 0);
}

TEST(MuxMemory, SpectrumDecodingAllocatesNothing) {
    Layer3Repacker writer(RepackerRole::Writer);
    ASSERT_TRUE(writer.valid());
    WordBitBuffer frame(8192);
    long allocations = 0;
    int decoded = 0;
    for (const char* name : {"cbr128_js.mp3", "mpeg2_22050.mp3", "cbr192_stereo.mp3"}) {
        for (const ExtractedFrame& f : ExtractFrames(ReadFile(FixturePath(name)))) {
            if (f.isTag || !f.mainDataAvailable) continue;
            frame.reset();
            for (uint8_t v : f.headerAndSideInfo) frame.put(v, 8);
            frame.putAt(1, 1, 15);  // protection bit: no CRC follows
            for (uint8_t v : f.mainData) frame.put(v, 8);
            const long before = gAllocations;
            decoded += writer.decodeUnpackedFrame(frame) >= 0 ? 1 : 0;
            allocations += gAllocations - before;
        }
    }
    EXPECT_GT(decoded, 300);
    EXPECT_EQ(allocations, 0);
}

TEST(MuxMemory, WriterLeavesReaderBuffersUnallocated) {
    long start = gBytes;
    {
        Layer3Repacker reader(RepackerRole::Reader);
        EXPECT_TRUE(reader.valid());
    }
    const long readerBytes = gBytes - start;
    start = gBytes;
    {
        Layer3Repacker writer(RepackerRole::Writer);
        EXPECT_TRUE(writer.valid());
    }
    const long writerBytes = gBytes - start;
    // Per slot the reader holds main data, input main data and ancillary buffers; the writer main data only.
    const long slotBuffers = static_cast<long>(kRepackRingSlots) * (kMainDataBufferBytes + kHeaderSideInfoBufferBytes);
    EXPECT_GE(writerBytes, slotBuffers);
    EXPECT_LT(writerBytes, slotBuffers + 64 * 1024);
    EXPECT_GE(readerBytes - writerBytes,
              static_cast<long>(kRepackRingSlots) * (kMainDataBufferBytes + kAncillaryBufferBytes) - 64 * 1024);
}

TEST(MuxMemory, FailedAllocationMakesCreationFail) {
    // Count the allocations of one creation, then fail each of a spread of them in turn.
    long before = gAllocations;
    SideInfoMux* mux = nullptr;
    ASSERT_EQ(createSideInfoMux(&mux, 1), 1);
    const long count = gAllocations - before;
    destroySideInfoMux(mux);
    ASSERT_GT(count, 10);
    for (long n : {0L, 1L, 2L, 3L, 7L, count / 3, count / 2, count - 3, count - 2, count - 1}) {
        SideInfoMux* sentinel = reinterpret_cast<SideInfoMux*>(0x1);
        SideInfoMux* out = sentinel;
        gFailAt = gAllocations + n;
        const int result = createSideInfoMux(&out, 1);
        gFailAt = -1;
        EXPECT_EQ(result, -1) << "allocation " << n << " of " << count;
        EXPECT_EQ(out, sentinel) << "out is not written on failure";
    }
}

}  // namespace
