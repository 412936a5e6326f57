/*
 * Handles for the conversion engine are created and destroyed here, file names are stored, and
 * pause, resume and stop requests are recorded as commands. Result codes are also turned into
 * messages. Names and commands go into the shared state under its lock, and the conversion
 * receives that state through Open when EngineRun starts it. The expected order is create, set
 * names, run on a worker, then release and destroy.
 */
#include "engine/engine_interface.h"

#include <cstring>
#include <new>

#include "engine/conversion_engine.h"
#include "engine/engine_run.h"

// Both objects come from nothrow new; if the shared state cannot be allocated, the handle is
// deleted again and *out is left unchanged.
int32_t EngineCreate(EngineHandle** out) {
    if (out == nullptr) return EngineResultMemory;
    EngineHandle* handle = new (std::nothrow) EngineHandle();
    if (handle == nullptr) return EngineResultMemory;
    handle->shared = new (std::nothrow) EngineSharedState();
    if (handle->shared == nullptr) {
        delete handle;
        return EngineResultMemory;
    }
    *out = handle;
    return EngineResultOk;
}

int32_t EngineSetFileNames(EngineHandle* handle, const char* inputName, const char* outputName) {
    if (handle == nullptr || inputName == nullptr || outputName == nullptr) return EngineResultMemory;
    // The copies are made before the lock is taken, so the swaps done under the lock allocate
    // nothing.
    std::string input(inputName);
    std::string output(outputName);
    EngineLockGuard guard(handle->shared->lock);
    handle->shared->inputName.swap(input);
    handle->shared->outputName.swap(output);
    // Marking the handle busy here means it already reads as busy before the worker thread has
    // started.
    handle->handleState = EngineHandleBusy;
    return EngineResultOk;
}

int32_t EngineRun(EngineHandle* handle) { return EngineRunWith<ConversionEngine>(handle); }

// A later command overwrites one that has not been acted on yet, so only the latest one counts.
static int32_t SetCommand(EngineHandle* handle, int32_t command) {
    if (handle == nullptr) return EngineResultMemory;
    EngineLockGuard guard(handle->shared->lock);
    handle->shared->command = command;
    return EngineResultOk;
}

int32_t EnginePause(EngineHandle* handle) { return SetCommand(handle, EngineCommandPause); }
int32_t EngineResume(EngineHandle* handle) { return SetCommand(handle, EngineCommandResume); }
int32_t EngineStop(EngineHandle* handle) { return SetCommand(handle, EngineCommandStop); }

int32_t EngineDestroy(EngineHandle* handle) {
    if (handle == nullptr) return EngineResultMemory;
    delete handle->shared;
    delete handle;
    return EngineResultOk;
}

// Cases follow the EngineResult numbering, and some codes share a text: 4, 11 and 12 share one, as
// do 5 and 6.
static const char* ErrorMessage(int32_t code) {
    switch (code) {
    case 0: return "OK";
    case 1: return "Unknown error";
    case 2: return "Memory Error";
    case 3: return "Error during initialization";
    case 4: return "Error in mp3 input";
    case 5: return "Internal processing error";
    case 6: return "Internal processing error";
    case 7: return "Error generating mp3o file";
    case 8: return "Error while reading/writing files";
    case 9:
        return "Wrong input file type. Currently supported:\n\t+ Stereo MP3 file\n\t+ Min: 128 Kbps, "
               "Max: 192 Kbps\n\t+ 44.1 KHz sampling rate\n";
    case 10: return "Input file is already in MP3 orvanta file format";
    case 11: return "Error in mp3 input";
    case 12: return "Error in mp3 input";
    case 13:
        return "Error in mp3 input while processing end of file.\nOutput file may be damaged at the "
               "end.\nPlease check manually.";
    case 14: return "Attempt to release memory while still running";
    default: return "Unknown error";
    }
}

void EngineErrorText(int32_t code, char* dest, size_t destSize) {
    if (dest == nullptr || destSize == 0) return;
    const char* text = ErrorMessage(code);
    size_t n = std::strlen(text);
    // For example, with destSize 4, "Memory Error" is cut to "Mem" followed by the terminating
    // zero.
    if (n > destSize - 1) n = destSize - 1;
    std::memcpy(dest, text, n);
    dest[n] = '\0';
}
