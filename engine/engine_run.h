// The worker body behind EngineRun, written over the conversion type so the handle's life cycle can be
// exercised with a stand-in conversion. EngineRun instantiates it with ConversionEngine.
#pragma once

#include <memory>
#include <type_traits>

#include "engine/engine_interface.h"

class ConversionEngine;

// Conversion must offer: int32_t Open(EngineSharedState*), int32_t Process(), int32_t Close().
// Close returns 0, 13 when no encoder context existed (ignored), or 8 when the output could not be
// finished (a write, a flush, the close or the rename over the final name failed); the output is then
// already removed and the run ends with 8.
template <class Conversion>
int32_t EngineRunWith(EngineHandle* handle) {
    if (handle == nullptr) return EngineResultMemory;
    EngineSharedState* shared = handle->shared;
    {
        EngineLockGuard guard(shared->lock);
        handle->handleState = EngineHandleBusy;
    }

    int32_t result = EngineResultOk;
    std::unique_ptr<Conversion> conversion;
    try {
        conversion = std::make_unique<Conversion>();
    } catch (...) {
        conversion.reset();
    }
    if (!conversion) {
        EngineLockGuard guard(shared->lock);
        shared->result = EngineResultMemory;
        shared->status = EngineStatusError;
        handle->handleState = EngineHandleFinished;
        return EngineResultMemory;
    }
    if constexpr (std::is_same_v<Conversion, ConversionEngine>) handle->engine = conversion.get();

    try {
        result = conversion->Open(shared);
    } catch (...) {
        result = EngineResultUnknown;
    }
    if (result != EngineResultOk) {
        EngineLockGuard guard(shared->lock);
        shared->result = result;
        shared->status = EngineStatusError;
    } else {
        try {
            result = conversion->Process();
        } catch (...) {
            result = EngineResultUnknown;
            EngineLockGuard guard(shared->lock);
            shared->status = EngineStatusError;
        }
    }
    // A failure in the last 5 % of the input counts as a finished conversion.
    if (result == EngineResultEndOfFile) {
        EngineLockGuard guard(shared->lock);
        shared->status = EngineStatusFinished;
        shared->percent = 100;
        result = EngineResultOk;
    }
    {
        EngineLockGuard guard(shared->lock);
        shared->result = result;
    }

    int32_t closeResult = EngineResultOk;
    try {
        closeResult = conversion->Close();
    } catch (...) {
        closeResult = EngineResultUnknown;
    }
    if (result == EngineResultOk && (closeResult == EngineResultFileIo || closeResult == EngineResultUnknown)) {
        result = closeResult;
        EngineLockGuard guard(shared->lock);
        shared->result = result;
        shared->status = EngineStatusError;
    }

    conversion.reset();
    // Last write of the run: under the lock, so a front end that reads 2 finds everything final.
    EngineLockGuard guard(shared->lock);
    handle->engine = nullptr;
    handle->handleState = EngineHandleFinished;
    return result;
}
