// Whole conversions through the handle interface on a worker thread: results, status, percent, the
// output file rules, pause, resume and stop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_interface.h"
#include "tests/support/files.h"
#include "tests/support/mp3_frames.h"

using namespace kvtest;

namespace {

// Fields start at -1 so that a field the run never filled stands apart from a reported zero when
// an expectation fails.
struct Outcome {
    int32_t result = -1;
    int32_t status = -1;
    int32_t percent = -1;
    int32_t handleState = -1;
};

// Runs one conversion to its end and returns what the front end would see.
Outcome RunConversion(const std::string& input, const std::string& output) {
    // EngineCreate writes the new handle here; the null start keeps an unwritten handle
    // recognisable if creation fails.
    EngineHandle* handle = nullptr;
    EXPECT_EQ(EngineCreate(&handle), 0);
    EXPECT_EQ(EngineSetFileNames(handle, input.c_str(), output.c_str()), 0);
    Outcome o;
    ThreadHandleHolder worker;
    // The worker runs the whole conversion on the handle while this thread polls every 2 ms. The
    // loop leaves only once handleState reaches EngineHandleFinished, so o keeps the status and
    // percent of that final read.
    EXPECT_TRUE(worker.Start(EngineThreadProc, handle));
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EngineGetStatus(handle, &o.status, &o.handleState, &o.percent);
    } while (o.handleState != EngineHandleFinished);
    // Joining before reading the error and releasing means nothing touches the handle while the
    // worker may still be inside it.
    worker.Wait();
    EngineGetError(handle, &o.result);
    EXPECT_EQ(EngineRelease(handle), 0);
    // Release succeeds once after a finished run; a second call returns 14, the same code the
    // handle tests see on a handle that has not finished a run.
    EXPECT_EQ(EngineRelease(handle), 14);
    EngineDestroy(handle);
    return o;
}

// A conversion running on a worker thread. The destructor waits for the worker, then releases and destroys
// the handle.
struct RunningConversion {
    // Stays null when EngineCreate fails; the constructor then starts no worker and Started()
    // reports false.
    EngineHandle* handle = nullptr;
    ThreadHandleHolder worker;

    RunningConversion(const std::string& input, const std::string& output) {
        EXPECT_EQ(EngineCreate(&handle), 0);
        if (handle == nullptr) return;
        EngineSetFileNames(handle, input.c_str(), output.c_str());
        EXPECT_TRUE(worker.Start(EngineThreadProc, handle));
    }
    // The worker is joined before release and destroy so the handle outlives every use by the
    // worker. A test that never stops the run blocks here until the conversion ends by itself.
    ~RunningConversion() {
        worker.Wait();
        if (handle == nullptr) return;
        EngineRelease(handle);
        EngineDestroy(handle);
    }
    // Needs both a handle and a live worker; a failed create or a failed thread start gives false.
    bool Started() const { return handle != nullptr && worker.Running(); }

    // Waits until the status is `wanted`; false when the conversion finished first.
    bool WaitFor(int32_t wanted) {
        // Polls every 1 ms. The loop also ends when the handle finishes, so a status the run never
        // reaches cannot wait for ever. If the wanted status is seen in the same read as the
        // finish, the result is still true.
        int32_t status = -1, state = 0;
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EngineGetStatus(handle, &status, &state, nullptr);
        } while (status != wanted && state != EngineHandleFinished);
        return status == wanted;
    }
    // Pauses once the conversion runs; false when it finished before it could be paused.
    bool PauseWhileConverting() {
        // Pause is sent only once the status is Converting. A pause sent earlier could be cleared
        // when the conversion opens, as the last test shows for a stop.
        if (!WaitFor(EngineStatusConverting)) return false;
        EnginePause(handle);
        return WaitFor(EngineStatusPaused);
    }
};

// A long input: several copies of a fixture one after another (each a valid run of frames).
Bytes LongInput(int copies) {
    // For example, 12 copies of the fixture give an input twelve times its size, long enough to
    // catch the run between its first and last frame.
    Bytes one = ReadFile(FixturePath("sample.mp3"));
    std::vector<Bytes> parts(static_cast<size_t>(copies), one);
    return Concat(parts);
}

TEST(Conversion, FinishedConversionReportsHundredPercent) {
    TempDir dir;
    std::string input = dir.File("in.mp3");
    WriteFile(input, ReadFile(FixturePath("cbr128_js.mp3")));
    Outcome o = RunConversion(input, dir.File("out.mp3"));
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.status, EngineStatusFinished);
    EXPECT_EQ(o.percent, 100);
    EXPECT_TRUE(FileExists(dir.File("out.mp3")));
}

// Polls with yield instead of sleep so that as many intermediate percentages as possible are seen.
// last starts at 0, so the first reading only has to be at most 99.
TEST(Conversion, PercentStaysBelowHundredWhileConverting) {
    TempDir dir;
    std::string input = dir.File("in.mp3");
    WriteFile(input, LongInput(4));
    RunningConversion run(input, dir.File("out.mp3"));
    ASSERT_TRUE(run.Started());
    int32_t status = 0, state = 0, percent = 0, last = 0;
    do {
        EngineGetStatus(run.handle, &status, &state, &percent);
        if (status != EngineStatusFinished) {
            ASSERT_LE(percent, 99) << "100 only with the finished status";
            ASSERT_GE(percent, last) << "progress never goes back";
            last = percent;
        }
        std::this_thread::yield();
    } while (state != EngineHandleFinished);
    // After the loop, percent and status come from the read that saw the finished state.
    EXPECT_EQ(percent, 100);
    EXPECT_EQ(status, EngineStatusFinished);
}

TEST(Conversion, RefusedInputs) {
    struct Case {
        const char* fixture;
        int32_t result;
    };
    // Code 9 is the wrong-input-type message for mono, 224 kbit/s, 48 kHz and 96 kbit/s input;
    // code 8 is the file read/write error for the short fixture.
    const Case cases[] = {{"refused_mono.mp3", 9},
                          {"refused_cbr224.mp3", 9},
                          {"refused_48k.mp3", 9},
                          {"refused_cbr96.mp3", 9},
                          {"refused_short.mp3", 8}};
    for (const Case& c : cases) {
        // A fresh folder for each case, so an output left by one case cannot satisfy or spoil the
        // next case's check.
        TempDir dir;
        std::string input = dir.File("in.mp3");
        WriteFile(input, ReadFile(FixturePath(c.fixture)));
        Outcome o = RunConversion(input, dir.File("out.mp3"));
        EXPECT_EQ(o.result, c.result) << c.fixture;
        EXPECT_EQ(o.status, EngineStatusError) << c.fixture;
        EXPECT_EQ(o.handleState, EngineHandleFinished);
        EXPECT_FALSE(FileExists(dir.File("out.mp3"))) << c.fixture;
    }
}

TEST(Conversion, InputOf8191BytesIsAFileErrorAndItsOutputIsRemoved) {
    TempDir dir;
    Bytes bytes = ReadFile(FixturePath("cbr128_js.mp3"));
    bytes.resize(8191);
    std::string input = dir.File("in.mp3");
    WriteFile(input, bytes);
    Outcome o = RunConversion(input, dir.File("out.mp3"));
    EXPECT_EQ(o.result, 8);
    EXPECT_FALSE(FileExists(dir.File("out.mp3")));
    // The fixture is read again because bytes was cut to 8191. Resizing to 16384 keeps the
    // fixture's first 16 KB, padding with zeros only if it is shorter than that.
    bytes = ReadFile(FixturePath("cbr128_js.mp3"));
    bytes.resize(8192 * 2);
    WriteFile(input, bytes);
    o = RunConversion(input, dir.File("out.mp3"));
    EXPECT_EQ(o.result, 0) << "16 KB of frames convert";
}

TEST(Conversion, FailedOpenAfterALargeTagStillRemovesTheOutput) {
    // The tag is more than 95 % of the file, so the percentage rule alone would keep the output.
    TempDir dir;
    Bytes mono = ReadFile(FixturePath("refused_mono.mp3"));
    std::string input = dir.File("in.mp3");
    // The tag's payload is 30 times the mono file plus a 10-byte header. With a 10,000-byte mono
    // fixture, that is 300,010 of 310,010 bytes, about 96.8 % of the file.
    WriteFile(input, Concat({MakeId3v2Tag(static_cast<uint32_t>(mono.size()) * 30), mono}));
    Outcome o = RunConversion(input, dir.File("out.mp3"));
    // Result 9 shows that the mono frames behind the large tag are still found and refused.
    EXPECT_EQ(o.result, 9);
    EXPECT_FALSE(FileExists(dir.File("out.mp3")));
}

// Damages the side information of the first frame at or after the given fraction of a CRC-protected
// file: the frame's CRC no longer matches (ISO/IEC 11172-3 protects header and side information), which
// the decode stage does not accept while input remains.
Bytes WithBadFrameAt(const Bytes& file, double fraction) {
    Bytes damaged = file;
    std::vector<FrameSpan> frames = WalkFrames(file, 0);
    // For example, fraction 0.5 of a 40,000-byte file gives target 20,000. The first frame
    // starting at or after byte 20,000 is damaged.
    size_t target = static_cast<size_t>(fraction * static_cast<double>(file.size()));
    for (const FrameSpan& f : frames) {
        if (f.offset >= target) {
            // protectionBitSet false means the frame carries a CRC. After the 4-byte header and
            // 2-byte CRC, offset + 7 is the second byte of the side information.
            EXPECT_FALSE(f.protectionBitSet) << "needs a frame with a CRC";
            damaged[f.offset + 7] ^= 0x10;
            break;
        }
    }
    return damaged;
}

TEST(Conversion, DecodeFailureMidwayIsAnErrorAndNearTheEndIsSuccess) {
    Bytes one = ReadFile(FixturePath("cbr128_crc.mp3"));
    Bytes clean = Concat({one, one, one, one});
    struct Case {
        double at;
        int32_t result;
        int32_t status;
        bool outputStays;
    };
    // Damage at the halfway point gives result 4 with no output. At 98.5 % it gives success, 100 %
    // and a kept output.
    const Case cases[] = {{0.5, 4, EngineStatusError, false}, {0.985, 0, EngineStatusFinished, true}};
    for (const Case& c : cases) {
        TempDir dir;
        std::string input = dir.File("in.mp3");
        WriteFile(input, WithBadFrameAt(clean, c.at));
        Outcome o = RunConversion(input, dir.File("out.mp3"));
        EXPECT_EQ(o.result, c.result) << c.at;
        EXPECT_EQ(o.status, c.status) << c.at;
        if (c.result == 0) {
            EXPECT_EQ(o.percent, 100);
        }
        EXPECT_EQ(FileExists(dir.File("out.mp3")), c.outputStays) << c.at;
    }
    TempDir dir;
    std::string input = dir.File("in.mp3");
    WriteFile(input, clean);
    // The undamaged run ties both outcomes above to the damaged frame alone.
    EXPECT_EQ(RunConversion(input, dir.File("out.mp3")).result, 0) << "undamaged, the same input converts";
}

TEST(Conversion, PauseResumeAndStopWhilePaused) {
    TempDir dir;
    std::string input = dir.File("in.mp3");
    std::string output = dir.File("out.mp3");
    WriteFile(input, LongInput(12));
    RunningConversion run(input, output);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.PauseWhileConverting()) << "input long enough to pause";
    int32_t percent1 = 0, percent2 = 0, command = -1;
    EngineGetStatus(run.handle, nullptr, nullptr, &percent1);
    {
        // The command is read under the shared lock because the worker writes it from its own
        // thread.
        EngineLockGuard guard(run.handle->shared->lock);
        command = run.handle->shared->command;
    }
    EXPECT_EQ(command, EngineCommandNone) << "the worker clears the command it acts on";
    // 300 ms with no percent change shows the paused worker makes no progress in any stage.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EngineGetStatus(run.handle, nullptr, nullptr, &percent2);
    EXPECT_EQ(percent1, percent2) << "pause keeps every stage where it is";
    EXPECT_LT(percent1, 90);

    // Resuming and pausing again checks that a pause can follow a resume. The stop is then given
    // while paused.
    EngineResume(run.handle);
    ASSERT_TRUE(run.PauseWhileConverting());
    EngineStop(run.handle);
    int32_t status = 0, state = 0;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EngineGetStatus(run.handle, &status, &state, nullptr);
    } while (state != EngineHandleFinished);
    run.worker.Wait();
    EXPECT_EQ(status, EngineStatusStopped);
    EXPECT_EQ(EngineGetError(run.handle, nullptr), 0);
    EXPECT_FALSE(FileExists(output)) << "stopped before 95 %: the output is removed";
    // The destructor's later release ignores its result, so this is the one checked release.
    EXPECT_EQ(EngineRelease(run.handle), 0);
}

TEST(Conversion, StopWhileConverting) {
    TempDir dir;
    std::string input = dir.File("in.mp3");
    std::string output = dir.File("out.mp3");
    WriteFile(input, LongInput(12));
    RunningConversion run(input, output);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.WaitFor(EngineStatusConverting)) << "input long enough to stop";
    // The stop is given as soon as the status is Converting. The single status read after the join
    // sees the final values.
    EngineStop(run.handle);
    run.worker.Wait();
    int32_t status = 0, state = 0;
    EngineGetStatus(run.handle, &status, &state, nullptr);
    EXPECT_EQ(state, EngineHandleFinished);
    EXPECT_EQ(status, EngineStatusStopped);
    EXPECT_EQ(EngineGetError(run.handle, nullptr), 0);
    EXPECT_FALSE(FileExists(output));
}

TEST(Conversion, StoppedOutputIsRemovedByTheNameItWasCreatedUnder) {
    // The front end may set new names while a conversion runs; the running conversion keeps its own. The
    // output is written to a temporary file beside the final name, which is never created here.
    TempDir dir;
    std::string input = dir.File("in.mp3");
    std::string output = dir.File("out.mp3");
    std::string other = dir.File("other.mp3");
    WriteFile(input, LongInput(12));
    Bytes otherBytes = {'o', 't', 'h', 'e', 'r'};
    WriteFile(other, otherBytes);
    RunningConversion run(input, output);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.PauseWhileConverting());
    EXPECT_FALSE(FileExists(output));
    // The final name does not exist yet, and exactly one extra entry sits beside the two known
    // files: the output under its temporary name.
    EXPECT_EQ(ListDir(dir.Path()).size(), 3u) << "input, other and the temporary output";
    // The new names reach the handle, but the running conversion keeps removing and writing by the
    // names it opened with.
    EngineSetFileNames(run.handle, input.c_str(), other.c_str());
    EngineStop(run.handle);
    run.worker.Wait();
    EXPECT_EQ(EngineGetError(run.handle, nullptr), 0);
    EXPECT_FALSE(FileExists(output));
    EXPECT_EQ(ReadFile(other), otherBytes);
    // ListDir sorts its result, so this compares fixed contents, not directory order. The
    // temporary file is gone and other.mp3 is untouched.
    EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"in.mp3", "other.mp3"}));
}

TEST(Conversion, InputThatShrinksWhileConvertedFailsAndKeepsTheOldOutput) {
    // The input loses its second half while the conversion is paused: the reads come up short of the size
    // seen at open, which is a read failure; the old file of the output's name keeps its bytes.
    TempDir dir;
    std::string input = dir.File("in.mp3");
    std::string output = dir.File("out.mp3");
    Bytes original = LongInput(12);
    WriteFile(input, original);
    Bytes old = {'o', 'l', 'd'};
    WriteFile(output, old);
    RunningConversion run(input, output);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(run.PauseWhileConverting()) << "input long enough to pause";
    // The input is cut to half its size while the worker is paused. For example, a 600,000-byte
    // input becomes 300,000 bytes before the resumed reads reach its second half.
    ASSERT_EQ(truncate(input.c_str(), static_cast<off_t>(original.size() / 2)), 0);
    EngineResume(run.handle);
    run.worker.Wait();
    int32_t status = 0;
    EngineGetStatus(run.handle, &status, nullptr, nullptr);
    EXPECT_EQ(EngineGetError(run.handle, nullptr), EngineResultFileIo);
    EXPECT_EQ(status, EngineStatusError);
    EXPECT_EQ(ReadFile(output), old);
    // Only the input and the old output remain: the temporary output is removed and the old file
    // is not replaced.
    EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"in.mp3", "out.mp3"})) << "no temporary file";
}

TEST(Conversion, CommandGivenBeforeTheRunIsClearedByOpen) {
    TempDir dir;
    std::string input = dir.File("in.mp3");
    WriteFile(input, ReadFile(FixturePath("cbr128_js.mp3")));
    EngineHandle* handle = nullptr;
    ASSERT_EQ(EngineCreate(&handle), 0);
    // The stop is given on a fresh handle before any names are set. A finished status afterwards
    // shows the run did not act on that stop.
    EngineStop(handle);
    EngineSetFileNames(handle, input.c_str(), dir.File("out.mp3").c_str());
    // EngineRun converts on the calling thread, so no worker or polling is needed here.
    EXPECT_EQ(EngineRun(handle), 0);
    int32_t status = 0;
    EngineGetStatus(handle, &status, nullptr, nullptr);
    EXPECT_EQ(status, EngineStatusFinished);
    EngineRelease(handle);
    EngineDestroy(handle);
}

}  // namespace
