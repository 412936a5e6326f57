// Test-only driver: cuts a file into frames with SideInfoMux::findFirstFrame and runs every frame with a
// random chunk through SideInfoMux::processFrame, recording what went in and what came out.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class SideInfoMux;

namespace muxtest {

struct MuxRun {
    std::vector<uint8_t> input;                // the file
    std::vector<std::pair<int, int>> frames;   // (offset, length) of each frame cut from it
    std::vector<std::vector<uint8_t>> chunks;  // the chunk given with each call
    std::vector<int> outputPerCall;            // bytes returned by each call
    std::vector<uint8_t> output;               // every byte written, in order
    // The output as a stream's writer finishes it: passed through an OutputTagTracker call by call, then
    // the tag frame (if any) replaced by the tracker's final one.
    std::vector<uint8_t> stream;
    int requantized = 0;
    // Frames the writer could neither fit nor re-quantise: left out, or written without their chunk.
    int framesLeftOut = 0;
    int framesWithoutChunk = 0;
    bool ok = false;
};

// (offset, length) of every frame findFirstFrame cuts from bytes, in order, until it finds no whole frame.
std::vector<std::pair<int, int>> CutFrameSpans(SideInfoMux* mux, const std::vector<uint8_t>& bytes);

// mode: the createSideInfoMux argument. Payloads are random bytes of random lengths minPayload..maxPayload.
MuxRun RunMuxOverFile(const std::string& path, int mode, uint32_t seed, int maxPayload, int outCapacity = 8192,
                      int minPayload = 0);

}  // namespace muxtest
