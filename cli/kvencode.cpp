#include "cli/kvencode.h"

#include <chrono>
#include <new>
#include <stdexcept>
#include <cstdio>
#include <thread>
#include <vector>

#include "cli/uci.h"
#include "engine/engine_interface.h"

namespace {

const char kInputHelp[] = "Input filename (MP3 Stereo, 44.100 kHz, 128Kbps-192Kbps)";
const char kOutputHelp[] = "Output filename";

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

  try {
    EngineHandle* handle = nullptr;
    if (EngineCreate(&handle) != EngineResultOk) throw std::bad_alloc();
    EngineSetFileNames(handle, inputName.c_str(), outputName.c_str());
    int32_t code = EngineResultOk;
    {
      ThreadHandleHolder worker;
      if (!worker.Start(EngineThreadProc, handle)) {
        EngineDestroy(handle);
        throw std::runtime_error("worker thread");
      }
      int32_t percent = 0;
      int32_t handleState = EngineHandleIdle;
      do {
        std::printf("\rCompleted: [%i%%]", percent);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EngineGetStatus(handle, nullptr, &handleState, &percent);
        if (handleState == EngineHandleFinished) break;
      } while (percent < 100);
      worker.Wait();

      EngineGetError(handle, &code);
      if (code != EngineResultOk) {
        char text[256];
        EngineErrorText(code, text, sizeof text);
        std::printf("\n\nAn Error ocurred:\n%s\n\n", text);
      } else {
        std::printf("\rCompleted: [%i%%]", percent);
        std::printf("\n\nOK!\n\n");
      }
      std::fflush(stdout);
      EngineRelease(handle);
    }
    EngineDestroy(handle);
    // Scripts must be able to tell a failed conversion from a successful one.
    return code == EngineResultOk ? 0 : 1;
  } catch (...) {
    std::printf("Error: Unhandeled Exception\n");
    std::fflush(stdout);
    return -1;
  }
}
