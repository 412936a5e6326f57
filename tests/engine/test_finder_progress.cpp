// The conversion with a frame finder that stands still: a search that answers "undecided" at the start of
// the bytes it was given, however many it was given. The read stage and the count of the frames never read
// must fail the conversion then, not search again for ever.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/conversion_engine.h"
#include "engine/engine_interface.h"
#include "mux/side_info_mux.h"
#include "tests/support/files.h"
#include "tests/support/mp3_frames.h"

using namespace kvtest;

namespace {

// When the stand-in finder stands still: from its n-th search on, in the searches of the input's last bytes,
// or from the search after the first that found a frame of another stream (the end of the audio in the last
// 5 %, whose rest is then counted).
struct StandStill {
    int fromSearch = -1;
    bool atTheEnd = false;
    bool afterOtherStream = false;
};

// What the stand-in finder did: searches made, and those answered by standing still. Past kLimit answers it
// answers as the real one does again, so that a conversion that does not stop on its own still ends.
struct Record {
    static constexpr int kLimit = 1000;
    int searches = 0;
    int stoodStill = 0;
    bool otherStreamSeen = false;
};

StandStill plan;
Record record;

// The real multiplexer, whose finder stands still as `plan` says.
class StandingStillMux final : public SideInfoMux {
public:
    explicit StandingStillMux(SideInfoMux* real) : real_(real) {}

    int processFrame(const uint8_t* frame, int frameBytes, int* frameUsed, const uint8_t* chunk, int chunkBytes,
                     int* chunkUsed, uint8_t* out, int outCapacity) override {
        return real_->processFrame(frame, frameBytes, frameUsed, chunk, chunkBytes, chunkUsed, out, outCapacity);
    }
    int processFrameRaw(const uint8_t* frame, int frameBytes, int* frameUsed, const uint8_t* chunk, int chunkBytes,
                        int* chunkUsed, uint8_t* out, int outCapacity) override {
        return real_->processFrameRaw(frame, frameBytes, frameUsed, chunk, chunkBytes, chunkUsed, out, outCapacity);
    }
    int setDelayMs(int sampleRate, int delayMs) override { return real_->setDelayMs(sampleRate, delayMs); }
    int flush(const uint8_t* frame, int frameBytes, int* frameUsed, uint8_t* out, int outCapacity) override {
        return real_->flush(frame, frameBytes, frameUsed, out, outCapacity);
    }
    int findFirstFrame(const uint8_t* buf, int len, int* frameBytes) override {
        return real_->findFirstFrame(buf, len, frameBytes);
    }
    FrameSearch findFrame(const uint8_t* buf, int len, bool inputEnds) override {
        const FrameSearch found = real_->findFrame(buf, len, inputEnds);
        const bool still = (plan.fromSearch >= 0 && record.searches >= plan.fromSearch) ||
                           (plan.atTheEnd && inputEnds) || (plan.afterOtherStream && record.otherStreamSeen);
        ++record.searches;
        if (found.offset >= 0 && found.frameBytes < 4) record.otherStreamSeen = true;
        if (!still || len < 4 || record.stoodStill >= Record::kLimit) return found;
        ++record.stoodStill;
        FrameSearch undecided;
        undecided.offset = 0;
        undecided.frameBytes = 417;
        undecided.decided = false;
        return undecided;
    }
    bool streamKnown() override { return real_->streamKnown(); }
    int requantizedCount() override { return real_->requantizedCount(); }
    int framesLeftOut() override { return real_->framesLeftOut(); }
    int framesWithoutChunk() override { return real_->framesWithoutChunk(); }

private:
    std::unique_ptr<SideInfoMux, SideInfoMuxDeleter> real_;
};

int CreateStandingStillMux(SideInfoMux** out, int bitrateModeArg) {
    SideInfoMux* real = nullptr;
    if (createSideInfoMux(&real, bitrateModeArg) < 0) return -1;
    *out = new StandingStillMux(real);
    return 1;
}

// Open, Process and Close of one conversion of `file` with the stand-in finder; Process's result.
int32_t ConvertWithAFinderThatStandsStill(const Bytes& file, const StandStill& when, const TempDir& dir) {
    plan = when;
    record = Record();
    WriteFile(dir.File("in.mp3"), file);
    EngineSharedState shared;
    shared.inputName = dir.File("in.mp3");
    shared.outputName = dir.File("out.mp3");
    ConversionEngine engine(CreateStandingStillMux);
    int32_t result = engine.Open(&shared);
    EXPECT_EQ(result, EngineResultOk);
    if (result == EngineResultOk) result = engine.Process();
    engine.Close();
    return result;
}

TEST(FinderProgress, AReadThatCannotMoveOnFailsTheConversion) {
    // Standing still from a search in the middle of the first read, from the first search of a read, and in
    // the input's last read, where nothing comes after.
    const StandStill plans[] = {{3, false, false}, {30, false, false}, {-1, true, false}};
    for (const StandStill& when : plans) {
        SCOPED_TRACE(when.fromSearch);
        TempDir dir;
        const int32_t result = ConvertWithAFinderThatStandsStill(ReadFile(FixturePath("sample.mp3")), when, dir);
        EXPECT_EQ(result, EngineResultMux);
        EXPECT_GE(record.stoodStill, 1);
        EXPECT_LE(record.stoodStill, 2) << "the second read from the same place fails";
        EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"in.mp3"}) << "nothing is left";
    }
}

TEST(FinderProgress, CountingTheUnreadRestThatCannotMoveOnFailsTheConversion) {
    // A frame of another stream and its successor at 97 % of the input end the audio there; the frames after
    // them are counted with the finder, which then stands still: in the rest's last bytes (one copy of the
    // sample), and in a read with more after it (four copies).
    for (int copies : {1, 4}) {
        SCOPED_TRACE(copies);
        const Bytes clean = LongSampleMp3(copies);
        const std::vector<FrameSpan> frames = WalkFrames(clean, 0);
        const FrameSpan& at97 = frames.at(frames.size() * 97 / 100);
        Bytes pair = {0xFF, 0xFB, 0x94, 0x64};  // 48 kHz, 128 kbit/s: 384 bytes
        pair.resize(384, 0);
        pair.insert(pair.end(), {0xFF, 0xFB, 0x94, 0x64});
        Bytes file = clean;
        file.insert(file.begin() + static_cast<long>(at97.offset + at97.bytes), pair.begin(), pair.end());
        TempDir dir;
        const int32_t result = ConvertWithAFinderThatStandsStill(file, {-1, false, true}, dir);
        EXPECT_TRUE(record.otherStreamSeen);
        EXPECT_EQ(result, EngineResultMux);
        EXPECT_EQ(record.stoodStill, 1);
        EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"in.mp3"}) << "nothing is left";
        // The same with the real finder converts, keeping what it wrote.
        TempDir real;
        EXPECT_EQ(ConvertWithAFinderThatStandsStill(file, StandStill(), real), EngineResultOk);
        EXPECT_TRUE(FileExists(real.File("out.mp3")));
    }
}

}  // namespace
