#include "cli/kvencode.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cli/uci.h"
#include "engine/engine_interface.h"
#include "engine/termination_signals.h"

namespace {

const char kInputHelp[] = "Input filename (MP3 Stereo, 44.100 kHz, 128Kbps-192Kbps)";
const char kOutputHelp[] = "Output filename";

constexpr int kPollSlices = 10;  // the 500 ms between polls, in slices that a signal cuts short
constexpr auto kPollSlice = std::chrono::milliseconds(50);

// The signal that asked the program to end, 0 while none did. Written by the signal handler, which may
// do nothing else safely, and polled by the main loop; the one mutable object at namespace scope.
volatile std::sig_atomic_t pendingSignal = 0;

extern "C" void OnTerminationSignal(int signalNumber) { pendingSignal = signalNumber; }

// Interrupt, terminate, hang-up, and a write to a standard output whose reader has gone.
constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr size_t kSignalCount = sizeof kTerminationSignals / sizeof kTerminationSignals[0];

void PrintBanner() {
    static const char* const kLines[] = {
        "**********     MP3 Kelvoran Vantix Converter V1.1.0       *********\n",
        "*          (tarn V1.1.0, ttarn V1.1.0, build Apr 10 2006)         *\n",
        "*                                                                 *\n",
        "*  Converts a stereo MP3 file into an MP3 Orvanta file.           *\n",
        "*                                                                 *\n",
        "*  Usage: kvencode -if input.mp3 [-of output.mp3]                 *\n",
        "*  Without -of the output is the input name without its last four *\n",
        "*  characters, followed by _KV.mp3.                               *\n",
        "*                                                                 *\n",
        "*******************************************************************\n\n",
    };
    for (const char* line : kLines) std::fputs(line, stderr);
}

// Reads a switch's value whole: the buffer is sized from the entry, so no name is ever cut short.
std::string GetSwitchValue(const char* name, const char* help) {
    size_t size = 256;
    if (const UciEntry* entry = UciFindEntry(name)) {
        if (entry->value.size() + 1 > size) size = entry->value.size() + 1;
    }
    std::vector<char> buffer(size, '\0');
    UciGetString(name, help, help, buffer.data(), static_cast<int32_t>(size));
    return std::string(buffer.data());
}

}  // namespace

std::string KvEncodeDefaultOutputName(const std::string& inputName) {
    std::string base = inputName.size() >= 4 ? inputName.substr(0, inputName.size() - 4) : std::string();
    return base + "_KV.mp3";
}

int KvEncodeMain(int argc, const char* const* argv) {
    IgnoreFileSizeLimitSignal();
    PrintBanner();
    UciInit();
    UciParseArgs(argc, argv);
    if (argc == 1) {
        std::fputs("Use switch -h for help\n", stderr);
        UciFreeAll();
        return -1;
    }
    std::string inputName = GetSwitchValue("if", kInputHelp);
    std::string outputName = GetSwitchValue("of", kOutputHelp);
    UciDone();  // ends the process in help mode
    if (inputName.empty()) {
        std::fputs("ERROR: No input filename specified!\n\n", stderr);
        return -1;
    }
    if (outputName.empty()) outputName = KvEncodeDefaultOutputName(inputName);

    int interruptedBy = 0;
    try {
        EngineHandle* handle = nullptr;
        if (EngineCreate(&handle) != EngineResultOk) throw std::bad_alloc();
        EngineSetFileNames(handle, inputName.c_str(), outputName.c_str());
        int32_t code = EngineResultOk;
        {
            // While the conversion runs a termination signal stops it through the engine, which removes the
            // unfinished output.
            TerminationHandlers signals(kTerminationSignals, kSignalCount, OnTerminationSignal);
            ThreadHandleHolder worker;
            if (!worker.Start(EngineThreadProc, handle)) {
                EngineDestroy(handle);
                throw std::runtime_error("worker thread");
            }
            int32_t percent = 0;
            int32_t handleState = EngineHandleIdle;
            do {
                if (pendingSignal == 0) {
                    std::printf("\rCompleted: [%i%%]", percent);
                    std::fflush(stdout);
                }
                for (int slice = 0; slice < kPollSlices; ++slice) {
                    std::this_thread::sleep_for(kPollSlice);
                    if (pendingSignal != 0) break;
                }
                // Asked again at every poll: a stop that comes before the engine has begun its open is cleared
                // by that open.
                if (pendingSignal != 0) EngineStop(handle);
                EngineGetStatus(handle, nullptr, &handleState, &percent);
                if (handleState == EngineHandleFinished) break;
            } while (percent < 100);
            worker.Wait();

            EngineGetError(handle, &code);
            interruptedBy = pendingSignal;
            if (interruptedBy != 0) {
                // Stopped: no result text, only the end of the progress line.
                std::printf("\n");
            } else if (code != EngineResultOk) {
                char text[256];
                EngineErrorText(code, text, sizeof text);
                std::printf("\n\nAn Error ocurred:\n%s\n\n", text);
            } else {
                std::printf("\rCompleted: [%i%%]", percent);
                std::printf("\n\nOK!\n\n");
                // The file is valid, but frames that could neither hold their chunk nor be re-quantised are
                // missing or carry no side information: say so rather than let "OK!" hide it.
                int32_t leftOut = 0;
                int32_t withoutChunk = 0;
                EngineGetFrameLosses(handle, &leftOut, &withoutChunk);
                if (leftOut != 0 || withoutChunk != 0) {
                    std::fprintf(stderr, "Warning: %i frames left out, %i frames without side information\n", leftOut,
                                 withoutChunk);
                }
            }
            std::fflush(stdout);
            EngineRelease(handle);
        }
        EngineDestroy(handle);
        if (interruptedBy != 0) EndBySignal(interruptedBy);
        // Scripts must be able to tell a failed conversion from a successful one.
        return code == EngineResultOk ? 0 : 1;
    } catch (...) {
        std::printf("Error: Unhandeled Exception\n");
        std::fflush(stdout);
        return -1;
    }
}
