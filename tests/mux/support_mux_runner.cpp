#include "support_mux_runner.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "mux/output_tag.h"
#include "mux/side_info_mux.h"
#include "spatial/side_info_chunk.h"
#include "support_main_data_extractor.h"

namespace muxtest {

std::string fixturePath(const std::string& name) { return std::string(KV_TEST_DATA_DIR) + "/" + name; }

std::string tempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/kvmux_" + std::to_string(::getpid()) + "_" + name;
}

int runCommand(const std::string& command, std::string* err) {
    const std::string errFile = tempPath("stderr.txt");
    const int status = std::system((command + " 2>" + errFile).c_str());
    if (err) {
        const std::vector<uint8_t> bytes = readFileBytes(errFile);
        err->assign(bytes.begin(), bytes.end());
    }
    std::remove(errFile.c_str());
    return status;
}

bool toolAvailable(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

bool decodeWith(const std::string& tool, const std::string& mp3, std::vector<uint8_t>* pcm, std::string* messages) {
    static int serial = 0;
    const std::string out = tempPath("decoded_" + std::to_string(++serial) + ".pcm");
    std::string command;
    if (tool == "mpg123")
        command = "mpg123 -q --no-gapless -s '" + mp3 + "' > '" + out + "'";
    else
        command =
            "ffmpeg -nostdin -hide_banner -v warning -y -i '" + mp3 + "' -f s16le -acodec pcm_s16le '" + out + "'";
    std::string err;
    const int status = runCommand(command, &err);
    const std::string note = "Estimating duration from bitrate, this may be inaccurate\n";
    messages->clear();
    for (size_t start = 0; start < err.size();) {
        size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string line = err.substr(start, end - start);
        if (line.size() < note.size() || line.compare(line.size() - note.size(), note.size(), note) != 0)
            *messages += line;
        start = end;
    }
    *pcm = readFileBytes(out);
    std::remove(out.c_str());
    return status == 0;
}

std::vector<std::pair<int, int>> cutFrameSpans(SideInfoMux* mux, const std::vector<uint8_t>& bytes) {
    std::vector<std::pair<int, int>> spans;
    const int total = static_cast<int>(bytes.size());
    int offset = 0;
    while (offset < total) {
        int length = 0;
        const int at = mux->findFirstFrame(bytes.data() + offset, total - offset, &length);
        if (at < 0 || length <= 0 || offset + at + length > total) break;
        offset += at;
        spans.emplace_back(offset, length);
        offset += length;
    }
    return spans;
}

MuxRun runMuxOverFile(const std::string& path, int mode, uint32_t seed, int maxPayload, int outCapacity,
                      int minPayload) {
    MuxRun run;
    run.input = readFileBytes(path);
    SideInfoMux* mux = nullptr;
    if (createSideInfoMux(&mux, mode) != 1) return run;
    run.frames = cutFrameSpans(mux, run.input);
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(outCapacity);
    OutputTagTracker tracker;
    for (const auto& frame : run.frames) {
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
