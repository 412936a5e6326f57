// Request, consumption and output-count bookkeeping of the Upmixer, as tables of call sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernels/vector_kernels.h"
#include "support_upmix.h"
#include "upmix/upmix_core.h"
#include "upmix/upmixer.h"

namespace {

constexpr int kUntouched = -77;  // preset in every out-parameter; "not written" expects it back
constexpr int kSkip = -1000;     // not checked

// Selects the one pointer argument of Process that a Call passes as nullptr: either the stereo
// input or one of the four out-parameters. kNone passes all of them.
enum NullArg { kNone, kNullStereo, kNullConsumed, kNullNext, kNullOut, kNullFinished };

// One Process call: n is the float count passed and rc the expected return. The other four fields
// are the values expected in consumed, next, out and finished; kUntouched means the call must
// leave that out-parameter as preset, and kSkip means it is not compared.
struct Call {
    int n;
    NullArg nullArg;
    int rc;
    int consumed;
    int next;
    int out;
    int finished;
};

struct Sequence {
    std::string name;
    std::vector<Call> calls;
};

// Runs one table against a fresh Upmixer, which must first ask for 1024 floats. Every call passes
// the start of the same noise buffer, since only the counts are under test. Each call is followed
// by GetOutput, which must succeed and hand over exactly the floats Process reported in out, or 0
// when out was not expected to be written.
void RunSequence(const Sequence& seq) {
    Upmixer up;
    int request = 0;
    ASSERT_EQ(up.Init(&request), 0);
    ASSERT_EQ(request, 1024);
    // 4096 floats covers the largest count used in the tables, 4000.
    const std::vector<float> data = Noise(4096, 0.3f, 5);
    // One block: 1536 floats, which is 256 frames of six channels.
    std::vector<float> block(1536, 0.0f);
    for (std::size_t i = 0; i < seq.calls.size(); ++i) {
        const Call& c = seq.calls[i];
        // Preset afresh before every call, so a value left by an earlier call can't pass for one
        // this call wrote.
        int consumed = kUntouched, next = kUntouched, out = kUntouched, finished = kUntouched;
        const float* src = c.nullArg == kNullStereo ? nullptr : data.data();
        const int rc = up.Process(src, c.n, c.nullArg == kNullConsumed ? nullptr : &consumed,
                                  c.nullArg == kNullNext ? nullptr : &next, c.nullArg == kNullOut ? nullptr : &out,
                                  c.nullArg == kNullFinished ? nullptr : &finished);
        const std::string where = seq.name + ", call " + std::to_string(i) + " (n = " + std::to_string(c.n) + ")";
        EXPECT_EQ(rc, c.rc) << where;
        if (c.consumed != kSkip) {
            EXPECT_EQ(consumed, c.consumed) << where;
        }
        if (c.next != kSkip) {
            EXPECT_EQ(next, c.next) << where;
        }
        if (c.out != kSkip) {
            EXPECT_EQ(out, c.out) << where;
        }
        if (c.finished != kSkip) {
            EXPECT_EQ(finished, c.finished) << where;
        }
        int got = -1;
        ASSERT_EQ(up.GetOutput(block.data(), &got), 0);
        // A call that yields no block leaves GetOutput reporting 0 floats, as the drain table's
        // last row shows after its block.
        EXPECT_EQ(got, c.out == kUntouched || c.out == kSkip ? 0 : c.out) << where;
    }
}

TEST(UpmixBookkeeping, CallSequences) {
    resetKernelDispatchTable();
    const int U = kUntouched;
    // Rows read {n, null argument, rc, consumed, next, out, finished}. The 1024 floats asked for
    // by Init are taken first, then 512 per call; the first 1536-float block comes on the fourth
    // call, and one more comes on every later 512-float call. Counts above the request are cut to
    // it. Counts below it are taken whole, and next asks for the rest of the request, e.g. 600 of
    // 1024 leaves 424. Count 0 drains: finished becomes 1 on the third empty call, after which
    // calls return 0 and write only out and finished.
    const std::vector<Sequence> sequences = {
        {"first block, then outputs 0, 0, 0 and a block",
         {{1024, kNone, 0, 1024, 512, 0, 0},
          {512, kNone, 0, 512, 512, 0, 0},
          {512, kNone, 0, 512, 512, 0, 0},
          {512, kNone, 0, 512, 512, 1536, 0},
          {512, kNone, 0, 512, 512, 1536, 0}}},
        {"more floats than requested",
         {{2000, kNone, 0, 1024, 512, 0, 0},
          {700, kNone, 0, 512, 512, 0, 0},
          {4000, kNone, 0, 512, 512, 0, 0},
          {513 * 2, kNone, 0, 512, 512, 1536, 0}}},
        {"fewer floats than requested",
         {{600, kNone, 0, 600, 424, 0, 0},
          {300, kNone, 0, 300, 124, 0, 0},
          {124, kNone, 0, 124, 512, 0, 0},
          {100, kNone, 0, 100, 412, 0, 0},
          {412, kNone, 0, 412, 512, 0, 0},
          {512, kNone, 0, 512, 512, 0, 0},
          {512, kNone, 0, 512, 512, 1536, 0}}},
        {"empty input ends on the third hop",
         {{0, kNullStereo, 0, 0, 512, 0, 0},
          {0, kNone, 0, 0, 512, 0, 0},
          {0, kNone, 0, 0, 512, 0, 1},
          {0, kNone, 0, U, U, 0, 1},
          {0, kNullStereo, 0, U, U, 0, 1},
          {-5, kNone, 0, U, U, 0, 1},
          {-5, kNullStereo, 2, U, U, 0, U}}},
        {"new data after the end starts again",
         {{0, kNone, 0, 0, 512, 0, 0},
          {0, kNone, 0, 0, 512, 0, 0},
          {0, kNone, 0, 0, 512, 0, 1},
          {0, kNone, 0, U, U, 0, 1},
          {1024, kNone, 0, 1024, 512, 0, 0},
          {512, kNone, 0, 512, 512, 0, 0},
          {512, kNone, 0, 512, 512, 0, 0},
          {512, kNone, 0, 512, 512, 1536, 0}}},
        {"null pointers and odd counts change nothing",
         {{100, kNullStereo, 2, U, U, 0, U},
          {100, kNullConsumed, 2, U, U, 0, U},
          {100, kNullNext, 2, U, U, 0, U},
          {100, kNullOut, 2, U, U, U, U},
          {100, kNullFinished, 2, U, U, 0, U},
          {0, kNullConsumed, 2, U, U, 0, U},
          {3, kNone, 2, U, U, 0, U},
          {1025, kNone, 2, U, U, 0, U},
          {1024, kNone, 0, 1024, 512, 0, 0},
          {511, kNone, 2, U, U, 0, U},
          {512, kNone, 0, 512, 512, 0, 0},
          {512, kNone, 0, 512, 512, 0, 0},
          {512, kNone, 0, 512, 512, 1536, 0}}},
        {"drain: a short input of 300 frames",
         {{600, kNone, 0, 600, 424, 0, 0},
          {0, kNone, 0, 0, 512, 0, 0},
          {0, kNone, 0, 0, 512, 0, 0},
          {0, kNone, 0, 0, 512, 0, 0},
          {0, kNone, 0, 0, 512, 1536, 1},
          {0, kNone, 0, U, U, 0, 1}}},
    };
    // Odd counts (3, 511, 1025), a null stereo pointer with count 100, and a null out-parameter
    // pointer are all refused with 2, leaving every out-parameter but out untouched. The next
    // valid call goes on as if they had not been made. A null stereo pointer with count 0 is
    // accepted.
    for (const Sequence& s : sequences) RunSequence(s);
}

// Argument checks outside the tables: Process before Init, Init with a null pointer and GetOutput
// with a null pointer all return 2. Process before Init still sets out to 0 but leaves consumed
// alone.
TEST(UpmixBookkeeping, InitAndGetOutputArguments) {
    Upmixer up;
    {
        // Process before Init is refused.
        const float x[2] = {0.0f, 0.0f};
        int consumed = kUntouched, next = kUntouched, out = kUntouched, finished = kUntouched;
        EXPECT_EQ(up.Process(x, 2, &consumed, &next, &out, &finished), 2);
        EXPECT_EQ(out, 0);
        EXPECT_EQ(consumed, kUntouched);
    }
    EXPECT_EQ(up.Init(nullptr), 2);
    int request = 0;
    EXPECT_EQ(up.Init(&request), 0);
    EXPECT_EQ(request, 1024);
    float dst[4] = {5, 5, 5, 5};
    int n = -1;
    EXPECT_EQ(up.GetOutput(nullptr, &n), 2);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(up.GetOutput(dst, nullptr), 2);
    // No block yet: 0 floats, nothing copied.
    EXPECT_EQ(up.GetOutput(dst, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(dst[0], 5.0f);
    // Init runs again cleanly on an initialised object.
    EXPECT_EQ(up.Init(&request), 0);
}

// Output frames for an input of F frames: the last non-empty push (F mod 256, or 256) is never
// delivered.
int ExpectedFrames(int frames) {
    // An empty input pushes nothing, so nothing is held back.
    if (frames == 0) return 0;
    // When the length divides evenly the last push is a whole hop. So 512 frames give last = 256
    // and 256 out, 300 give last = 44 and 256 out, and 513 give last = 1 and 512 out.
    const int last = frames % 256 == 0 ? 256 : frames % 256;
    return frames - last;
}

// Each length goes through one RunUpmixer run. It must end finished, hold six floats per output
// frame and come as whole 256-frame blocks. The table is first checked against ExpectedFrames,
// e.g. 4246 mod 256 = 150 leaves 4096.
TEST(UpmixBookkeeping, OutputLengthForInputLength) {
    resetKernelDispatchTable();
    struct Case {
        int frames;
        int outFrames;
    };
    const Case cases[] = {
        {0, 0},     {100, 0},    {256, 0},     {300, 256},   {511, 256},   {512, 256},
        {513, 512}, {1000, 768}, {4096, 3840}, {4246, 4096}, {5000, 4864},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(ExpectedFrames(c.frames), c.outFrames);
        const std::vector<float> in = Noise(2 * static_cast<std::size_t>(c.frames), 0.25f, 11);
        const UpmixRun run = RunUpmixer(in);
        EXPECT_TRUE(run.finished) << c.frames;
        EXPECT_EQ(run.six.size(), 6u * c.outFrames) << c.frames;
        EXPECT_EQ(run.blocks, c.outFrames / 256) << c.frames;
    }
}

// ExpectedFrames(4096) = 4096 - 256 = 3840 frames, and 3840 / 256 = 15.
TEST(UpmixBookkeeping, LongInputGivesFifteenBlocks) {
    // 8192 floats (4096 frames) come out as 15 blocks of 1536 floats.
    const std::vector<float> in = Noise(8192, 0.25f, 3);
    const UpmixRun run = RunUpmixer(in);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.blocks, 15);
    EXPECT_EQ(run.six.size(), 15u * 1536u);
}

TEST(UpmixBookkeeping, ChunkingDoesNotChangeTheOutput) {
    resetKernelDispatchTable();
    const std::vector<float> in = Noise(2 * 3000, 0.25f, 9);
    const UpmixRun whole = RunUpmixer(in);
    // From one frame (2 floats) up to 4000 floats, which is more than the 1024 of the first
    // request; each split must give exactly the floats of the unsplit run.
    const int chunks[] = {2, 334, 1000, 4000};
    for (int chunk : chunks) {
        const UpmixRun split = RunUpmixer(in, chunk);
        EXPECT_EQ(split.six, whole.six) << "chunk " << chunk;
    }
}

TEST(UpmixBookkeeping, RestartGivesTheSameOutputAsAFreshUpmixer) {
    const std::vector<float> a = Noise(2 * 2000, 0.25f, 21);
    const std::vector<float> b = Noise(2 * 1500, 0.4f, 22);
    Upmixer fresh;
    const UpmixRun ref = RunUpmixer(fresh, b);
    Upmixer reused;
    // reused runs a to its end first; only the ended state it leaves matters.
    RunUpmixer(reused, a);
    // Feed b into the ended upmixer without Init: the first call with data starts over.
    UpmixRun again;
    std::size_t pos = 0;
    int request = 1024;
    std::vector<float> block(1536);
    // At most the requested count goes in per call, then count 0 with a null pointer drains. guard
    // stops the loop after 100 calls if finished never comes.
    for (int guard = 0; guard < 100 && !again.finished; ++guard) {
        const int n = pos < b.size() ? std::min<int>(request, static_cast<int>(b.size() - pos)) : 0;
        int consumed = 0, next = 0, out = 0, finished = 0;
        ASSERT_EQ(reused.Process(n > 0 ? b.data() + pos : nullptr, n, &consumed, &next, &out, &finished), 0);
        // Only real data moves the position; calls with count 0 leave it in place.
        pos += static_cast<std::size_t>(n > 0 ? consumed : 0);
        request = next;
        // A block is fetched only on a call that reported one, and got floats of it are appended.
        if (out > 0) {
            int got = 0;
            reused.GetOutput(block.data(), &got);
            again.six.insert(again.six.end(), block.begin(), block.begin() + got);
        }
        again.finished = finished == 1;
    }
    EXPECT_TRUE(again.finished);
    EXPECT_EQ(again.six, ref.six);
}

}  // namespace

namespace {

TEST(UpmixInit, FftHandlesAreMadeByInit) {
    UpmixCore core;
    // A freshly constructed core has no handles; a successful Init creates both.
    EXPECT_EQ(core.fft.forwardHandle, nullptr);
    int request = 0;
    ASSERT_EQ(core.Init(&request), 0);
    EXPECT_NE(core.fft.forwardHandle, nullptr);
    EXPECT_NE(core.fft.inverseHandle, nullptr);
}

TEST(UpmixInit, FailedAllocationGivesThreeAndNothingLeaks) {
    // Fails the first, second, eighteenth, sixty-first and last of the 91 allocations, counting
    // from 0.
    const int failAt[] = {0, 1, 17, 60, 90};  // 91 buffers in all
    for (int k : failAt) {
        UpmixCore core;
        core.failAllocationAt = k;
        int request = -1;
        EXPECT_EQ(core.Init(&request), 3) << k;
        // A failed Init leaves request as it was.
        EXPECT_EQ(request, -1) << k;
        // Nothing runs on a failed initialisation.
        const float x[4] = {};
        int consumed = -1, next = -1, out = -1, finished = -1;
        // After a failed Init, Process is refused as it is before Init: it returns 2 and sets out
        // to 0.
        EXPECT_EQ(core.Process(x, 4, &consumed, &next, &out, &finished), 2) << k;
        EXPECT_EQ(out, 0);
        // A later Init that succeeds gives a working upmixer.
        core.failAllocationAt = -1;
        ASSERT_EQ(core.Init(&request), 0) << k;
        EXPECT_EQ(request, 1024);
        EXPECT_EQ(core.Process(x, 4, &consumed, &next, &out, &finished), 0) << k;
        EXPECT_EQ(consumed, 4);
    }
}

}  // namespace
