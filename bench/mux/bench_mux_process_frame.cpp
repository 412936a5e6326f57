// processFrame throughput: every frame of a fixture, each with an 87-byte-payload chunk, run through a
// fresh multiplexer a number of times. Prints the multiple of real time (1152 samples at 44.1 kHz per
// frame) and the time against a reference measured in the same run: copying each frame and its chunk into
// the output buffer, the least any multiplexer has to do.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mux/side_info_mux.h"
#include "spatial/side_info_chunk.h"

namespace {

// Reads the whole file in 64 KiB pieces; an unopenable file and an empty one both give an empty
// vector, which main reports as unreadable.
std::vector<uint8_t> readFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return bytes;
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
    // Without arguments the fixture sample.mp3 from the test-data directory is used with 40
    // passes.
    const std::string file = argc > 1 ? argv[1] : std::string(KV_TEST_DATA_DIR) + "/sample.mp3";
    const int passes = argc > 2 ? std::atoi(argv[2]) : 40;
    const std::vector<uint8_t> input = readFile(file);
    if (input.empty()) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
    }
    SideInfoMux* mux = nullptr;
    if (createSideInfoMux(&mux, 1) != 1) return 1;
    std::vector<std::pair<int, int>> frames;
    int offset = 0;
    const int total = static_cast<int>(input.size());
    // Cuts the input into frames as (offset, length) pairs: findFirstFrame gives the next frame's
    // position relative to offset, and the loop stops at the first miss or at a frame that would
    // run past the end.
    while (offset < total) {
        int length = 0;
        const int at = mux->findFirstFrame(input.data() + offset, total - offset, &length);
        if (at < 0 || length <= 0 || offset + at + length > total) break;
        offset += at;
        frames.emplace_back(offset, length);
        offset += length;
    }
    destroySideInfoMux(mux);
    // The chunk buffer holds four bytes more than the 87-byte payload; wrapSideInfoChunk reports
    // the wrapped size in chunkBytes.
    std::vector<uint8_t> payload(87), chunk(91), out(8192);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 37 + 11);
    int chunkBytes = 0;
    wrapSideInfoChunk(payload.data(), chunk.data(), 87, &chunkBytes);

    long written = 0;
    double muxSeconds = 0;
    for (int p = 0; p < passes; ++p) {
        SideInfoMux* m = nullptr;
        // A fresh multiplexer per pass, so each pass starts with no state; creating and destroying
        // it stay outside the timed span.
        if (createSideInfoMux(&m, 1) != 1) return 1;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& f : frames) {
            int used = 0, chunkUsed = 0;
            // The returned counts are summed and printed, so every call has a visible result.
            written += m->processFrame(input.data() + f.first, f.second, &used, chunk.data(), chunkBytes, &chunkUsed,
                                       out.data(), 8192);
        }
        muxSeconds += seconds(start, std::chrono::steady_clock::now());
        destroySideInfoMux(m);
    }

    long copied = 0;
    const auto copyStart = std::chrono::steady_clock::now();
    for (int p = 0; p < passes; ++p) {
        for (const auto& f : frames) {
            // Reference: the frame, then the chunk right after it; one byte from each output is
            // added to copied so the copies have a visible result.
            std::memcpy(out.data(), input.data() + f.first, f.second);
            std::memcpy(out.data() + f.second, chunk.data(), chunkBytes);
            copied += out[static_cast<size_t>(f.second) / 2];
        }
    }
    const double copySeconds = seconds(copyStart, std::chrono::steady_clock::now());

    // Each frame is 1152 samples at 44.1 kHz, about 26.1 ms; 1000 frames × 40 passes give 40000 ×
    // 1152 / 44100 ≈ 1044.9 s.
    const double audioSeconds = static_cast<double>(frames.size()) * passes * 1152.0 / 44100.0;
    std::printf("mux processFrame: %zu frames x %d passes, %.3f s of audio per pass\n", frames.size(), passes,
                audioSeconds / passes);
    std::printf("  processFrame   %.4f s  %.0fx real time  (%.2f us per frame)\n", muxSeconds,
                audioSeconds / muxSeconds, 1e6 * muxSeconds / (frames.size() * passes));
    std::printf("  copy reference %.4f s  %.0fx real time\n", copySeconds, audioSeconds / copySeconds);
    // A zero copy time is replaced by 1e-9 s to keep the ratio finite.
    std::printf("  processFrame / copy: %.1f\n", muxSeconds / (copySeconds > 0 ? copySeconds : 1e-9));
    std::printf("  (bytes written %ld, check %ld)\n", written, copied);
    // Exit 0 only above 1000 times real time, 2 below it; 1 is left for read or create failures.
    return audioSeconds / muxSeconds > 1000.0 ? 0 : 2;
}
