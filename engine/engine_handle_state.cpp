// The handle functions a front end calls while a conversion runs or after it (status, result, frame losses,
// release) and the worker thread. Kept apart from creation, file names, commands and the conversion itself,
// so that a stand-in engine in the window tests can replace those and still link these.
#include <functional>

#include "engine/engine_interface.h"

int32_t EngineGetStatus(EngineHandle* handle, int32_t* status, int32_t* handleState, int32_t* percent) {
    if (handle == nullptr) return EngineResultMemory;
    EngineLockGuard guard(handle->shared->lock);
    if (status != nullptr) *status = handle->shared->status;
    if (percent != nullptr) *percent = handle->shared->percent;
    if (handleState != nullptr) *handleState = handle->handleState;
    return EngineResultOk;
}

int32_t EngineGetError(EngineHandle* handle, int32_t* result) {
    if (handle == nullptr) return EngineResultMemory;
    int32_t stored;
    {
        EngineLockGuard guard(handle->shared->lock);
        stored = handle->shared->result;
    }
    if (result != nullptr) *result = stored;
    return stored;
}

int32_t EngineGetFrameLosses(EngineHandle* handle, int32_t* framesLeftOut, int32_t* framesWithoutChunk) {
    if (handle == nullptr) return EngineResultMemory;
    EngineLockGuard guard(handle->shared->lock);
    if (framesLeftOut != nullptr) *framesLeftOut = handle->shared->framesLeftOut;
    if (framesWithoutChunk != nullptr) *framesWithoutChunk = handle->shared->framesWithoutChunk;
    return EngineResultOk;
}

int32_t EngineRelease(EngineHandle* handle) {
    if (handle == nullptr) return EngineResultMemory;
    EngineLockGuard guard(handle->shared->lock);
    if (handle->handleState != EngineHandleFinished) return EngineResultStillRunning;
    handle->handleState = EngineHandleIdle;
    return EngineResultOk;
}

int EngineThreadProc(void* handle) {
    // Nothing may leave the worker thread: an exception there would end the whole program.
    try {
        EngineRun(static_cast<EngineHandle*>(handle));
    } catch (...) {
    }
    return 0;
}

bool ThreadHandleHolder::Start(int (*routine)(void*), void* argument) {
    Wait();
    try {
        thread_ = std::thread([routine, argument] { routine(argument); });
    } catch (...) {
        return false;
    }
    threadId_ = static_cast<uint32_t>(std::hash<std::thread::id>()(thread_.get_id()));
    return true;
}

void ThreadHandleHolder::Wait() {
    if (thread_.joinable()) thread_.join();
}
