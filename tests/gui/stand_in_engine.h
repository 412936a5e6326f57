// Test-only stand-in for the engine handle functions: the same Engine* calls, recorded for the test, and a
// worker that runs the real worker body (EngineRunWith of engine/engine_run.h) over a conversion that converts
// nothing but reports whatever the test tells it to, and obeys pause, resume and stop the way the real
// conversion does (at its next cycle). EngineGetStatus, EngineGetError, EngineRelease, EngineThreadProc and
// ThreadHandleHolder are the engine's own (engine/engine_handle_state.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

struct FileCall {
    std::string input;
    std::string output;
};

// Forgets every call and count; the next handle starts afresh.
void Reset();

// Names handed over with EngineSetFileNames, in order.
std::vector<FileCall> Calls();
// Commands written with EnginePause (1), EngineResume (2) and EngineStop (3), in order.
std::vector<int32_t> Commands();
int Creates();
int Destroys();
int RunsStarted();
int RunsFinished();
// True when EngineDestroy ran while a worker was still inside EngineRun.
bool DestroyedWhileRunning();

// Publishes a status and percent as the running worker would.
void Report(int32_t status, int32_t percent);
// Makes the running worker end with this status and result; its Close then returns closeResult (8: the
// output could not be finished, which the real worker body turns into the run's result).
void Finish(int32_t status, int32_t result, int32_t closeResult = 0);
// Blocks (no event loop) until `count` runs have started / finished; false after `ms` milliseconds.
bool WaitRunsStarted(int count, int ms = 5000);
bool WaitRunsFinished(int count, int ms = 5000);

// Current status of the handle, or -1 when there is none.
int32_t Status();

}  // namespace standin
