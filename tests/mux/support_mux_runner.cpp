/*
 * Runs a SideInfoMux over a whole file for tests. CutFrameSpans asks findFirstFrame for one frame
 * at a time from the current offset. RunMuxOverFile then hands those spans to processFrame in
 * order, each with a newly wrapped chunk of seeded random bytes. Each call's byte count and bytes
 * are appended to the run. The same bytes also go through an OutputTagTracker, which rewrites its
 * tag frame in the stream copy only after the last call. The mux's counters are read after that,
 * and ok is set only when no call failed.
 */
#include "support_mux_runner.h"

#include <random>

#include "mux/output_tag.h"
#include "mux/side_info_mux.h"
#include "spatial/side_info_chunk.h"
#include "tests/support/files.h"

using namespace kvtest;

namespace muxtest {

std::vector<std::pair<int, int>> CutFrameSpans(SideInfoMux* mux, const std::vector<uint8_t>& bytes) {
    std::vector<std::pair<int, int>> spans;
    const int total = static_cast<int>(bytes.size());
    int offset = 0;
    while (offset < total) {
        int length = 0;
        const int at = mux->findFirstFrame(bytes.data() + offset, total - offset, &length);
        // A negative result, an empty frame or a frame running past the end stops the cut, so a
        // truncated last frame gives no span.
        if (at < 0 || length <= 0 || offset + at + length > total) break;
        offset += at;
        spans.emplace_back(offset, length);
        offset += length;
    }
    return spans;
}

MuxRun RunMuxOverFile(const std::string& path, int mode, uint32_t seed, int maxPayload, int outCapacity,
                      int minPayload) {
    MuxRun run;
    run.input = ReadFile(path);
    SideInfoMux* mux = nullptr;
    if (createSideInfoMux(&mux, mode) != 1) return run;
    run.frames = CutFrameSpans(mux, run.input);
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(outCapacity);
    OutputTagTracker tracker;
    for (const auto& frame : run.frames) {
        // With maxPayload 87 and minPayload 0, each payload is 0 to 87 bytes long.
        std::vector<uint8_t> payload(minPayload + rng() % (maxPayload - minPayload + 1));
        for (auto& b : payload) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> chunk(payload.size() + 4);
        int chunkBytes = 0;
        wrapSideInfoChunk(payload.data(), chunk.data(), static_cast<int>(payload.size()), &chunkBytes);
        chunk.resize(chunkBytes);
        run.chunks.push_back(chunk);
        int frameUsed = 0, chunkUsed = 0;
        const int n = mux->processFrame(run.input.data() + frame.first, frame.second, &frameUsed, chunk.data(),
                                        chunkBytes, &chunkUsed, out.data(), outCapacity);
        run.outputPerCall.push_back(n);
        if (n < 0) {
            destroySideInfoMux(mux);
            return run;
        }
        run.output.insert(run.output.end(), out.begin(), out.begin() + n);
        tracker.track(out.data(), static_cast<size_t>(n));
        run.stream.insert(run.stream.end(), out.begin(), out.begin() + n);
    }
    if (tracker.hasTag()) tracker.finalTagFrame(run.stream.data());
    run.requantized = mux->requantizedCount();
    run.framesLeftOut = mux->framesLeftOut();
    run.framesWithoutChunk = mux->framesWithoutChunk();
    destroySideInfoMux(mux);
    run.ok = true;
    return run;
}

}  // namespace muxtest
