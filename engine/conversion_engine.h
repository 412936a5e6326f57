// The object of one conversion (placeholder until the stages are wired in).
#pragma once

#include <cstdint>

#include "engine/engine_interface.h"

class ConversionEngine {
 public:
  int32_t Open(EngineSharedState* shared) {
    shared_ = shared;
    EngineLockGuard guard(shared->lock);
    shared->status = EngineStatusInitialising;
    shared->command = EngineCommandNone;
    shared->percent = 0;
    return EngineResultInit;
  }
  int32_t Process() { return EngineResultOk; }
  int32_t Close() { return EngineResultEndOfFile; }

 private:
  EngineSharedState* shared_ = nullptr;
};
