// Handle interface: messages, null handles, life cycle of one run with stand-in conversions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/engine_interface.h"
#include "engine/engine_run.h"

namespace {

struct ErrorTextCase {
    int32_t code;
    const char* text;
};

// Codes outside 0 to 14, including 1, 15 and both int32 extremes, give "Unknown error". Codes 5
// and 6 share one text, and so do 4, 11 and 12.
const ErrorTextCase kErrorTexts[] = {
    {-1, "Unknown error"},
    {0, "OK"},
    {1, "Unknown error"},
    {2, "Memory Error"},
    {3, "Error during initialization"},
    {4, "Error in mp3 input"},
    {5, "Internal processing error"},
    {6, "Internal processing error"},
    {7, "Error generating mp3o file"},
    {8, "Error while reading/writing files"},
    {9,
     "Wrong input file type. Currently supported:\n\t+ Stereo MP3 file\n\t+ Min: 128 Kbps, Max: "
     "192 Kbps\n\t+ 44.1 KHz sampling rate\n"},
    {10, "Input file is already in MP3 orvanta file format"},
    {11, "Error in mp3 input"},
    {12, "Error in mp3 input"},
    {13,
     "Error in mp3 input while processing end of file.\nOutput file may be damaged at the end.\n"
     "Please check manually."},
    {14, "Attempt to release memory while still running"},
    {15, "Unknown error"},
    {INT32_MIN, "Unknown error"},
    {INT32_MAX, "Unknown error"},
};

TEST(EngineErrorText, EveryCodeHasItsText) {
    for (const ErrorTextCase& c : kErrorTexts) {
        char buffer[256];
        // Filling the buffer with 'x' first means the comparison can pass only if EngineErrorText
        // writes its own terminator.
        std::memset(buffer, 'x', sizeof buffer);
        EngineErrorText(c.code, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, c.text) << "code " << c.code;
    }
}

TEST(EngineErrorText, LongestTextFitsAndSmallBufferIsCut) {
    char buffer[256];
    EngineErrorText(9, buffer, sizeof buffer);
    // The 121-character text of code 9 plus its terminator fits a 256-byte buffer. A 5-byte buffer
    // gets the first four characters of code 8's text and a terminator.
    EXPECT_EQ(std::strlen(buffer), 121u);
    char small[5];
    EngineErrorText(8, small, sizeof small);
    EXPECT_STREQ(small, "Erro");
}

// Every call given a null handle returns 2, whose text is "Memory Error", and leaves the outputs
// at 7. EngineThreadProc returns 0 instead.
TEST(EngineHandle, NullHandleGivesTwoEverywhere) {
    int32_t a = 7, b = 7, c = 7;
    EXPECT_EQ(EngineCreate(nullptr), 2);
    EXPECT_EQ(EngineSetFileNames(nullptr, "a", "b"), 2);
    EXPECT_EQ(EngineRun(nullptr), 2);
    EXPECT_EQ(EngineGetStatus(nullptr, &a, &b, &c), 2);
    EXPECT_EQ(EnginePause(nullptr), 2);
    EXPECT_EQ(EngineResume(nullptr), 2);
    EXPECT_EQ(EngineStop(nullptr), 2);
    EXPECT_EQ(EngineGetError(nullptr, &a), 2);
    EXPECT_EQ(EngineRelease(nullptr), 2);
    EXPECT_EQ(EngineDestroy(nullptr), 2);
    EXPECT_EQ(EngineThreadProc(nullptr), 0);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(c, 7);
}

TEST(EngineHandle, FreshHandleState) {
    EngineHandle* handle = nullptr;
    ASSERT_EQ(EngineCreate(&handle), 0);
    ASSERT_NE(handle, nullptr);
    int32_t status = -1, state = -1, percent = -1;
    // A fresh handle reports status, state and percent all 0. Null out-pointers are accepted, and
    // destroy works without a release.
    EXPECT_EQ(EngineGetStatus(handle, &status, &state, &percent), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(percent, 0);
    EXPECT_EQ(EngineGetStatus(handle, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(handle->shared->inputName.empty());
    EXPECT_TRUE(handle->shared->outputName.empty());
    EXPECT_EQ(EngineDestroy(handle), 0);
}

TEST(EngineHandle, SetFileNamesCopiesAndRefusesNull) {
    EngineHandle* handle = nullptr;
    ASSERT_EQ(EngineCreate(&handle), 0);
    // A null name is refused with 2 and leaves the handle in state 0. Only a full pair of names
    // moves it to state 1, and setting names again keeps it there.
    EXPECT_EQ(EngineSetFileNames(handle, "in.mp3", nullptr), 2);
    EXPECT_EQ(EngineSetFileNames(handle, nullptr, "out.mp3"), 2);
    EXPECT_EQ(handle->handleState, 0);
    std::string longName(5000, 'n');  // names of any length are kept whole
    char input[] = "in.mp3";
    EXPECT_EQ(EngineSetFileNames(handle, input, longName.c_str()), 0);
    input[0] = 'X';  // a copy, never a reference
    EXPECT_EQ(handle->shared->inputName, "in.mp3");
    EXPECT_EQ(handle->shared->outputName, longName);
    EXPECT_EQ(handle->handleState, 1);
    EXPECT_EQ(EngineSetFileNames(handle, "a", "b"), 0);
    EXPECT_EQ(handle->handleState, 1);
    EngineDestroy(handle);
}

TEST(EngineHandle, CommandsAreStored) {
    EngineHandle* handle = nullptr;
    ASSERT_EQ(EngineCreate(&handle), 0);
    EXPECT_EQ(EnginePause(handle), 0);
    // Pause, resume and stop store 1, 2 and 3 in the shared command without any run.
    EXPECT_EQ(handle->shared->command, 1);
    EXPECT_EQ(EngineResume(handle), 0);
    EXPECT_EQ(handle->shared->command, 2);
    EXPECT_EQ(EngineStop(handle), 0);
    EXPECT_EQ(handle->shared->command, 3);
    EngineDestroy(handle);
}

TEST(EngineHandle, GetErrorWithNullOutReturnsStoredCode) {
    EngineHandle* handle = nullptr;
    ASSERT_EQ(EngineCreate(&handle), 0);
    handle->shared->result = 9;
    EXPECT_EQ(EngineGetError(handle, nullptr), 9);
    int32_t out = 0;
    EXPECT_EQ(EngineGetError(handle, &out), 9);
    EXPECT_EQ(out, 9);
    EngineDestroy(handle);
}

// Stand-in conversions: each records what it was asked and does what its behaviour says.
enum class Behaviour {
    kSucceed,
    kOpenFails,
    kProcessEndOfFile,
    kProcessThrows,
    kOpenThrows,
    kCloseWriteFails,
    kProcessFails
};
Behaviour g_behaviour = Behaviour::kSucceed;
int g_closeCalls = 0;
int g_processCalls = 0;
int g_live = 0;

class StandInConversion {
public:
    StandInConversion() { ++g_live; }
    ~StandInConversion() { --g_live; }
    int32_t Open(EngineSharedState* shared) {
        shared_ = shared;
        EngineLockGuard guard(shared->lock);
        // Like the real conversion, Open resets status, command and percent under the lock before
        // it fails or throws.
        shared->status = EngineStatusInitialising;
        shared->command = EngineCommandNone;
        shared->percent = 0;
        if (g_behaviour == Behaviour::kOpenFails) return EngineResultWrongInput;
        if (g_behaviour == Behaviour::kOpenThrows) throw std::runtime_error("open");
        return EngineResultOk;
    }
    int32_t Process() {
        ++g_processCalls;
        {
            EngineLockGuard guard(shared_->lock);
            shared_->status = EngineStatusConverting;
            // Percent 97 is set before any failing path, which is why the failing Process cases
            // expect 97.
            shared_->percent = 97;
        }
        if (g_behaviour == Behaviour::kProcessEndOfFile) return EngineResultEndOfFile;
        if (g_behaviour == Behaviour::kProcessThrows) throw std::bad_alloc();
        if (g_behaviour == Behaviour::kProcessFails) {
            EngineLockGuard guard(shared_->lock);
            shared_->status = EngineStatusError;
            return EngineResultMux;
        }
        EngineLockGuard guard(shared_->lock);
        shared_->status = EngineStatusFinished;
        shared_->percent = 100;
        return EngineResultOk;
    }
    int32_t Close() {
        ++g_closeCalls;
        // A Close failure after a finished Process turns the result into 8 and the status into
        // Error, while percent stays at 100.
        if (g_behaviour == Behaviour::kCloseWriteFails) return EngineResultFileIo;
        return g_behaviour == Behaviour::kOpenFails ? EngineResultEndOfFile : EngineResultOk;
    }

private:
    EngineSharedState* shared_ = nullptr;
};

struct RunCase {
    Behaviour behaviour;
    int32_t result;
    int32_t status;
    int32_t percent;
    int processCalls;
};

// Exceptions from Open or Process both give result 1. Open failures leave percent at 0 because
// Process never runs. kProcessEndOfFile reports success.
const RunCase kRunCases[] = {
    {Behaviour::kSucceed, 0, EngineStatusFinished, 100, 1},
    {Behaviour::kOpenFails, 9, EngineStatusError, 0, 0},
    {Behaviour::kOpenThrows, 1, EngineStatusError, 0, 0},
    {Behaviour::kProcessEndOfFile, 0, EngineStatusFinished, 100, 1},
    {Behaviour::kProcessThrows, 1, EngineStatusError, 97, 1},
    {Behaviour::kProcessFails, 7, EngineStatusError, 97, 1},
    {Behaviour::kCloseWriteFails, 8, EngineStatusError, 100, 1},
};

TEST(EngineRun, StandInResultsStatusAndPercent) {
    for (const RunCase& c : kRunCases) {
        g_behaviour = c.behaviour;
        g_closeCalls = 0;
        g_processCalls = 0;
        EngineHandle* handle = nullptr;
        ASSERT_EQ(EngineCreate(&handle), 0);
        ASSERT_EQ(EngineSetFileNames(handle, "in.mp3", "out.mp3"), 0);
        // Names set but no run finished: release is refused with 14.
        EXPECT_EQ(EngineRelease(handle), 14);  // busy: names set, not run
        EXPECT_EQ(EngineRunWith<StandInConversion>(handle), c.result);
        int32_t status = -1, state = -1, percent = -1;
        EngineGetStatus(handle, &status, &state, &percent);
        // State 2 is the finished state after any run, failed or not.
        EXPECT_EQ(state, 2);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(percent, c.percent);
        EXPECT_EQ(EngineGetError(handle, nullptr), c.result);
        EXPECT_EQ(g_closeCalls, 1) << "Close always runs";
        EXPECT_EQ(g_processCalls, c.processCalls);
        EXPECT_EQ(g_live, 0) << "the conversion object is deleted";
        EXPECT_EQ(handle->engine, nullptr);
        EXPECT_EQ(EngineRelease(handle), 0);
        EXPECT_EQ(EngineRelease(handle), 14);
        EngineGetStatus(handle, &status, &state, nullptr);
        // Release returns the state to 0 but keeps the last status.
        EXPECT_EQ(state, 0);
        EXPECT_EQ(status, c.status) << "status keeps its value after release";
        EXPECT_EQ(EngineDestroy(handle), 0);
    }
}

TEST(EngineRun, ReleaseSequenceOverWorkerThread) {
    g_behaviour = Behaviour::kSucceed;
    EngineHandle* handle = nullptr;
    ASSERT_EQ(EngineCreate(&handle), 0);
    EXPECT_EQ(EngineRelease(handle), 14);
    // One handle serves three runs in turn: set names, run, release.
    for (int file = 0; file < 3; ++file) {  // one handle serves several files
        ASSERT_EQ(EngineSetFileNames(handle, "in.mp3", "out.mp3"), 0);
        ThreadHandleHolder worker;
        ASSERT_TRUE(worker.Start(
            [](void* h) {
                EngineRunWith<StandInConversion>(static_cast<EngineHandle*>(h));
                return 0;
            },
            handle));
        int32_t state = 0;
        do {
            EngineGetStatus(handle, nullptr, &state, nullptr);
            std::this_thread::yield();
        } while (state != 2);
        // Release is allowed as soon as the state reads 2, even before the worker thread has
        // returned. The join follows.
        EXPECT_EQ(EngineRelease(handle), 0);
        worker.Wait();
        EXPECT_FALSE(worker.Running());
        EXPECT_EQ(EngineRelease(handle), 14);
    }
    EXPECT_EQ(EngineDestroy(handle), 0);
}

TEST(ThreadHandleHolder, StartingAgainWaitsForTheHeldThread) {
    // Static so that the captureless lambda reaches it from both threads; atomic because two
    // threads add to it.
    static std::atomic<int> runs{0};
    ThreadHandleHolder holder;
    EXPECT_FALSE(holder.Running());
    holder.Wait();  // nothing held: returns at once
    auto routine = [](void*) {
        runs.fetch_add(1);
        return 0;
    };
    ASSERT_TRUE(holder.Start(routine, nullptr));
    // The second Start waits for the held thread before starting a new one, so both runs are
    // counted once the holder is waited on.
    ASSERT_TRUE(holder.Start(routine, nullptr));
    holder.Wait();
    EXPECT_EQ(runs.load(), 2);
}

}  // namespace
