/*
 * Implements the engine interface functions for GUI tests without converting anything. Every call
 * records what happened in one process-wide Control guarded by its mutex, and EngineRun drives
 * StandInConversion through EngineRunWith. From another thread, tests steer a run with the standin
 * functions. Report writes status and percent into the shared state of the newest handle. Finish
 * leaves an outcome that Process picks up within about 2 ms, and the Wait functions block on the
 * condition variable until enough runs have started or finished. Pause, resume and stop go into
 * the shared state's command field, where Process reads and clears them; Reset clears counts,
 * records and the remembered handle between tests.
 */
#include "tests/gui/stand_in_engine.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "engine/engine_interface.h"
#include "engine/engine_run.h"

namespace {

// Holds everything tests observe or steer. Each field is read and written only under mutex, and
// changed is notified when runsStarted, runsFinished, commands or a pending finish change.
struct Control {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<standin::FileCall> calls;
    std::vector<int32_t> commands;
    int creates = 0;
    int destroys = 0;
    int runsStarted = 0;
    int runsFinished = 0;
    bool running = false;
    bool destroyedWhileRunning = false;
    // Finish sets this; Open clears it, and so does Process when it applies finishStatus and
    // finishResult.
    bool finishPending = false;
    int32_t finishStatus = 0;
    int32_t finishResult = 0;
    int32_t closeResult = 0;  // what the running conversion's Close returns
    // Holds the most recently created handle and is cleared when that handle is destroyed; Report
    // and Status act only on it.
    EngineHandle* handle = nullptr;
};

// Being a function-local static, the one Control is constructed on first use, whichever thread
// gets there first.
Control& control() {
    static Control instance;
    return instance;
}

// Writes the command under the engine's own lock first, so the running Process can see it, and
// only then records it for Commands() and wakes waiters. A null handle returns EngineResultMemory
// and records nothing.
int32_t setCommand(EngineHandle* handle, int32_t command) {
    if (handle == nullptr) return EngineResultMemory;
    {
        EngineLockGuard guard(handle->shared->lock);
        handle->shared->command = command;
    }
    std::lock_guard<std::mutex> lock(control().mutex);
    control().commands.push_back(command);
    control().changed.notify_all();
    return EngineResultOk;
}

// The conversion the stand-in's EngineRun runs through the real worker body (engine/engine_run.h): it converts
// nothing, publishes what the test reports, ends when the test says so, and obeys pause, resume and stop at its
// next cycle as ConversionEngine does.
class StandInConversion {
public:
    // Resets the shared state to Initialising with no command, so a command left from an earlier
    // run cannot act on this one. It then counts the start and drops any Finish that arrived
    // before the run began.
    int32_t Open(EngineSharedState* shared) {
        shared_ = shared;
        {
            EngineLockGuard guard(shared->lock);
            shared->status = EngineStatusInitialising;
            shared->percent = 0;
            shared->command = EngineCommandNone;
        }
        Control& c = control();
        std::lock_guard<std::mutex> lock(c.mutex);
        ++c.runsStarted;
        c.running = true;
        c.finishPending = false;
        c.changed.notify_all();
        return EngineResultOk;
    }

    int32_t Process() {
        Control& c = control();
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(c.mutex);
                // The 2 ms timeout bounds how late a command or Finish is noticed; a notify merely
                // wakes the loop sooner.
                c.changed.wait_for(lock, std::chrono::milliseconds(2));
                // A pending Finish wins over any command in the same cycle. The engine lock is
                // taken here while the Control mutex is held, and the standin functions always
                // release the Control mutex before taking the engine lock, so the two locks are
                // never taken in the opposite order.
                if (c.finishPending) {
                    c.finishPending = false;
                    EngineLockGuard guard(shared_->lock);
                    shared_->status = c.finishStatus;
                    // Only a Finished outcome forces percent to 100; other statuses keep the last
                    // reported percent.
                    if (c.finishStatus == EngineStatusFinished) shared_->percent = 100;
                    return c.finishResult;
                }
            }
            EngineLockGuard guard(shared_->lock);
            // The command is read and cleared in one locked step, so each command acts exactly
            // once.
            const int32_t command = shared_->command;
            shared_->command = EngineCommandNone;
            if (command == EngineCommandPause) {
                shared_->status = EngineStatusPaused;
            } else if (command == EngineCommandResume) {
                shared_->status = EngineStatusConverting;
            } else if (command == EngineCommandStop) {
                shared_->status = EngineStatusStopped;
                return EngineResultOk;
            }
        }
    }

    // Returns the closeResult set by the last Finish once, then resets it to Ok, so a later run's
    // Close succeeds unless Finish sets it again.
    int32_t Close() {
        std::lock_guard<std::mutex> lock(control().mutex);
        const int32_t result = control().closeResult;
        control().closeResult = EngineResultOk;
        return result;
    }

private:
    EngineSharedState* shared_ = nullptr;
};

}  // namespace

namespace standin {

// finishStatus and finishResult are left as they are; they matter only after the next Finish
// overwrites them.
void Reset() {
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.calls.clear();
    c.commands.clear();
    c.creates = c.destroys = c.runsStarted = c.runsFinished = 0;
    c.running = c.destroyedWhileRunning = c.finishPending = false;
    c.closeResult = 0;
    c.handle = nullptr;
}

// Returns a copy taken under the mutex, so callers can inspect it while the engine thread keeps
// appending.
std::vector<FileCall> Calls() {
    std::lock_guard<std::mutex> lock(control().mutex);
    return control().calls;
}

std::vector<int32_t> Commands() {
    std::lock_guard<std::mutex> lock(control().mutex);
    return control().commands;
}

int Creates() {
    std::lock_guard<std::mutex> lock(control().mutex);
    return control().creates;
}

int Destroys() {
    std::lock_guard<std::mutex> lock(control().mutex);
    return control().destroys;
}

int RunsStarted() {
    std::lock_guard<std::mutex> lock(control().mutex);
    return control().runsStarted;
}

int RunsFinished() {
    std::lock_guard<std::mutex> lock(control().mutex);
    return control().runsFinished;
}

bool DestroyedWhileRunning() {
    std::lock_guard<std::mutex> lock(control().mutex);
    return control().destroyedWhileRunning;
}

// Does nothing before EngineCreate or once the remembered handle has been destroyed.
void Report(int32_t status, int32_t percent) {
    EngineHandle* handle;
    {
        std::lock_guard<std::mutex> lock(control().mutex);
        handle = control().handle;
    }
    if (handle == nullptr) return;
    EngineLockGuard guard(handle->shared->lock);
    handle->shared->status = status;
    handle->shared->percent = percent;
}

// Only stores the outcome; the running Process applies it at its next cycle, and the next Close
// returns closeResult.
void Finish(int32_t status, int32_t result, int32_t closeResult) {
    std::lock_guard<std::mutex> lock(control().mutex);
    control().finishPending = true;
    control().finishStatus = status;
    control().finishResult = result;
    control().closeResult = closeResult;
    control().changed.notify_all();
}

// Returns false if fewer than count runs have started within ms milliseconds; the predicate is
// rechecked after every wake, so spurious wakes do not end the wait early.
bool WaitRunsStarted(int count, int ms) {
    std::unique_lock<std::mutex> lock(control().mutex);
    return control().changed.wait_for(lock, std::chrono::milliseconds(ms),
                                      [&] { return control().runsStarted >= count; });
}

bool WaitRunsFinished(int count, int ms) {
    std::unique_lock<std::mutex> lock(control().mutex);
    return control().changed.wait_for(lock, std::chrono::milliseconds(ms),
                                      [&] { return control().runsFinished >= count; });
}

// A result of -1 means there is no current handle.
int32_t Status() {
    EngineHandle* handle;
    {
        std::lock_guard<std::mutex> lock(control().mutex);
        handle = control().handle;
    }
    if (handle == nullptr) return -1;
    EngineLockGuard guard(handle->shared->lock);
    return handle->shared->status;
}

}  // namespace standin

// Each create replaces the remembered handle, so Report and Status act on the newest engine.
int32_t EngineCreate(EngineHandle** out) {
    if (out == nullptr) return EngineResultMemory;
    auto* handle = new EngineHandle();
    handle->shared = new EngineSharedState();
    *out = handle;
    std::lock_guard<std::mutex> lock(control().mutex);
    ++control().creates;
    control().handle = handle;
    return EngineResultOk;
}

// Marks the handle busy and records the pair for Calls(); null names return EngineResultMemory
// without recording anything.
int32_t EngineSetFileNames(EngineHandle* handle, const char* inputName, const char* outputName) {
    if (handle == nullptr || inputName == nullptr || outputName == nullptr) return EngineResultMemory;
    {
        EngineLockGuard guard(handle->shared->lock);
        handle->shared->inputName = inputName;
        handle->shared->outputName = outputName;
        handle->handleState = EngineHandleBusy;
    }
    std::lock_guard<std::mutex> lock(control().mutex);
    control().calls.push_back({inputName, outputName});
    return EngineResultOk;
}

// Blocks for the whole run. runsFinished and running change only after EngineRunWith returns, so
// WaitRunsFinished wakes only once the run's result is known.
int32_t EngineRun(EngineHandle* handle) {
    if (handle == nullptr) return EngineResultMemory;
    const int32_t result = EngineRunWith<StandInConversion>(handle);
    Control& c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    ++c.runsFinished;
    c.running = false;
    c.changed.notify_all();
    return result;
}

int32_t EnginePause(EngineHandle* handle) { return setCommand(handle, EngineCommandPause); }
int32_t EngineResume(EngineHandle* handle) { return setCommand(handle, EngineCommandResume); }
int32_t EngineStop(EngineHandle* handle) { return setCommand(handle, EngineCommandStop); }

// Counts the destroy and flags it if a run is still going, which DestroyedWhileRunning reports.
// The handle is forgotten only when it is the remembered one, so destroying an older handle leaves
// Report and Status on the newest.
int32_t EngineDestroy(EngineHandle* handle) {
    if (handle == nullptr) return EngineResultMemory;
    {
        std::lock_guard<std::mutex> lock(control().mutex);
        ++control().destroys;
        if (control().running) control().destroyedWhileRunning = true;
        if (control().handle == handle) control().handle = nullptr;
    }
    delete handle->shared;
    delete handle;
    return EngineResultOk;
}

// Writes a message naming the code, truncated to destSize - 1 characters and always terminated; a
// null or zero-size buffer is left untouched.
void EngineErrorText(int32_t code, char* dest, size_t destSize) {
    if (dest == nullptr || destSize == 0) return;
    const std::string text = "stand-in message " + std::to_string(code);
    std::strncpy(dest, text.c_str(), destSize - 1);
    dest[destSize - 1] = '\0';
}
