// Handle interface of the conversion engine: the only face the front ends see.
// C-style free functions over an opaque handle; each returns an EngineResult code (0 success, 2 null
// handle). One worker thread per conversion runs EngineRun; the front end polls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class ConversionEngine;

// Handle states (word `handleState`).
enum EngineHandleState : int32_t {
    EngineHandleIdle = 0,      // created, or released after a conversion
    EngineHandleBusy = 1,      // names set, worker started or running
    EngineHandleFinished = 2,  // worker finished: result, status and percent are final
};

enum EngineStatus : int32_t {
    EngineStatusNotStarted = 0,
    EngineStatusInitialising = 1,
    EngineStatusConverting = 2,
    EngineStatusFinished = 3,
    EngineStatusError = 4,
    EngineStatusStopped = 5,
    EngineStatusPaused = 6,
};

enum EngineCommand : int32_t {
    EngineCommandNone = 0,
    EngineCommandPause = 1,
    EngineCommandResume = 2,
    EngineCommandStop = 3,
};

enum EngineResult : int32_t {
    EngineResultOk = 0,
    EngineResultUnknown = 1,
    EngineResultMemory = 2,
    EngineResultInit = 3,
    EngineResultDecode = 4,
    EngineResultUpmix = 5,
    EngineResultEncode = 6,
    EngineResultMux = 7,
    EngineResultFileIo = 8,
    EngineResultWrongInput = 9,
    EngineResultAlreadyConverted = 10,
    EngineResultSplit = 11,
    EngineResultUnused12 = 12,
    EngineResultEndOfFile = 13,
    EngineResultStillRunning = 14,
};

// The handle's one lock: every field of the shared state but the lock itself is read and written under it.
struct EngineLock {
    void Enter() { mutex.lock(); }
    void Leave() { mutex.unlock(); }
    std::mutex mutex;
};

// RAII guard for EngineLock (never held across a stage call, a file operation or a sleep).
class EngineLockGuard {
public:
    explicit EngineLockGuard(EngineLock& lock) : lock_(lock) { lock_.Enter(); }
    ~EngineLockGuard() { lock_.Leave(); }
    EngineLockGuard(const EngineLockGuard&) = delete;
    EngineLockGuard& operator=(const EngineLockGuard&) = delete;

private:
    EngineLock& lock_;
};

// Shared between the front-end thread and the worker; every field but `lock` is read and written
// under `lock`.
struct EngineSharedState {
    EngineLock lock;
    std::string inputName;  // copied from the caller, any length
    std::string outputName;
    int32_t percent = 0;  // 0..100
    int32_t status = EngineStatusNotStarted;
    int32_t command = EngineCommandNone;
    int32_t result = EngineResultOk;
    // Frames of the last conversion that did not reach the output (all but the three the multiplexer holds
    // at the end: frames dropped as damaged or not fitting, and frames after an early end in the last 5 %),
    // and frames written without their side information. Set when the conversion closes.
    int32_t framesLeftOut = 0;
    int32_t framesWithoutChunk = 0;
};

struct EngineHandle {
    EngineSharedState* shared = nullptr;  // owned by the handle
    ConversionEngine* engine = nullptr;   // created and deleted by EngineRun only
    int32_t handleState = EngineHandleIdle;
};

// Every function but EngineCreate and EngineErrorText returns 2 for a null handle and does nothing.
int32_t EngineCreate(EngineHandle** out);
int32_t EngineSetFileNames(EngineHandle* handle, const char* inputName, const char* outputName);
int32_t EngineRun(EngineHandle* handle);
// Out-parameters in this order: status, handle state, percent; each may be null.
int32_t EngineGetStatus(EngineHandle* handle, int32_t* status, int32_t* handleState, int32_t* percent);
int32_t EnginePause(EngineHandle* handle);
int32_t EngineResume(EngineHandle* handle);
int32_t EngineStop(EngineHandle* handle);
int32_t EngineGetError(EngineHandle* handle, int32_t* result);
// The frame losses of the last conversion (see EngineSharedState); each out-parameter may be null.
int32_t EngineGetFrameLosses(EngineHandle* handle, int32_t* framesLeftOut, int32_t* framesWithoutChunk);
int32_t EngineRelease(EngineHandle* handle);
int32_t EngineDestroy(EngineHandle* handle);

// Copies the message of `code` (with its terminating zero) into dest, cut to destSize - 1 characters.
// Every message fits 256 bytes; codes outside 0..14 give "Unknown error".
void EngineErrorText(int32_t code, char* dest, size_t destSize = 256);

// Worker start routine: runs EngineRun on the handle passed as `handle` and returns 0.
int EngineThreadProc(void* handle);

// A front end's worker thread. Starting a new thread first waits for the held one; the destructor does
// the same, so no thread outlives its holder.
class ThreadHandleHolder {
public:
    ThreadHandleHolder() = default;
    ~ThreadHandleHolder() { Wait(); }
    ThreadHandleHolder(const ThreadHandleHolder&) = delete;
    ThreadHandleHolder& operator=(const ThreadHandleHolder&) = delete;

    // Starts routine(argument) on a new thread; returns false when the thread cannot be created.
    bool Start(int (*routine)(void*), void* argument);
    // Blocks until the thread has ended (no time-out); returns at once when none is held.
    void Wait();
    bool Running() const { return thread_.joinable(); }
    uint32_t ThreadId() const { return threadId_; }

private:
    std::thread thread_;
    uint32_t threadId_ = 0;
};
