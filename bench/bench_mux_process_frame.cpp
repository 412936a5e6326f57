// processFrame throughput: every frame of a fixture, each with an 87-byte-payload chunk, run through a
// fresh multiplexer a number of times. Prints the multiple of real time (1152 samples at 44.1 kHz per
// frame) and the time against a reference measured in the same run: copying each frame and its chunk into
// the output buffer, the least any multiplexer has to do. Then the same for re-quantisation: a 320 kbit/s
// file whose frames nearly all have to be coded again to hold 255-byte chunks.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mux/side_info_mux.h"
#include "spatial/side_info_chunk.h"
#include "tests/support/files.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Runs every frame through a fresh multiplexer `passes` times with chunks of payloadBytes; returns the
// seconds spent in processFrame and adds the frames re-quantised in one pass to *requantized.
double TimePasses(const std::vector<uint8_t>& input, const std::vector<std::pair<int, int>>& frames, int mode,
                  int payloadBytes, int passes, long* written, int* requantized) {
    std::vector<uint8_t> payload(payloadBytes), chunk(payloadBytes + 4), out(8192);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 37 + 11);
    int chunkBytes = 0;
    wrapSideInfoChunk(payload.data(), chunk.data(), payloadBytes, &chunkBytes);
    double total = 0;
    for (int p = 0; p < passes; ++p) {
        SideInfoMux* m = nullptr;
        if (createSideInfoMux(&m, mode) != 1) return -1;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& f : frames) {
            int used = 0, chunkUsed = 0;
            *written += m->processFrame(input.data() + f.first, f.second, &used, chunk.data(), chunkBytes, &chunkUsed,
                                        out.data(), 8192);
        }
        total += Seconds(start, std::chrono::steady_clock::now());
        if (p == 0) *requantized = m->requantizedCount();
        destroySideInfoMux(m);
    }
    return total;
}

std::vector<std::pair<int, int>> cutFrames(const std::vector<uint8_t>& input) {
    SideInfoMux* mux = nullptr;
    std::vector<std::pair<int, int>> frames;
    if (createSideInfoMux(&mux, 1) != 1) return frames;
    int offset = 0;
    const int total = static_cast<int>(input.size());
    while (offset < total) {
        int length = 0;
        const int at = mux->findFirstFrame(input.data() + offset, total - offset, &length);
        if (at < 0 || length <= 0 || offset + at + length > total) break;
        offset += at;
        frames.emplace_back(offset, length);
        offset += length;
    }
    destroySideInfoMux(mux);
    return frames;
}

// Copying each frame and its chunk into the output buffer, the least any multiplexer has to do.
double TimeCopies(const std::vector<uint8_t>& input, const std::vector<std::pair<int, int>>& frames, int chunkBytes,
                  int passes, long* check) {
    std::vector<uint8_t> chunk(chunkBytes, 0x5A), out(8192);
    const auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < passes; ++p) {
        for (const auto& f : frames) {
            std::memcpy(out.data(), input.data() + f.first, f.second);
            std::memcpy(out.data() + f.second, chunk.data(), chunkBytes);
            *check += out[static_cast<size_t>(f.second) / 2];
        }
    }
    return Seconds(start, std::chrono::steady_clock::now());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string file = argc > 1 ? argv[1] : kvtest::FixturePath("sample.mp3");
    const int passes = argc > 2 ? std::atoi(argv[2]) : 40;
    const std::vector<uint8_t> input = kvtest::ReadFile(file);
    if (input.empty()) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
    }
    const std::vector<std::pair<int, int>> frames = cutFrames(input);
    long written = 0, copied = 0;
    int requantized = 0;
    const double muxSeconds = TimePasses(input, frames, 1, 87, passes, &written, &requantized);
    const double copySeconds = TimeCopies(input, frames, 91, passes, &copied);
    if (muxSeconds < 0) return 1;

    const double audioSeconds = static_cast<double>(frames.size()) * passes * 1152.0 / 44100.0;
    std::printf("mux processFrame: %zu frames x %d passes, %.3f s of audio per pass\n", frames.size(), passes,
                audioSeconds / passes);
    std::printf("  processFrame   %.4f s  %.0fx real time  (%.2f us per frame)\n", muxSeconds,
                audioSeconds / muxSeconds, 1e6 * muxSeconds / (frames.size() * passes));
    std::printf("  copy reference %.4f s  %.0fx real time\n", copySeconds, audioSeconds / copySeconds);
    std::printf("  processFrame / copy: %.1f\n", muxSeconds / (copySeconds > 0 ? copySeconds : 1e-9));

    // Re-quantisation: 320 kbit/s input at the largest bitrate (no reservoir) with 255-byte chunks, so
    // that nearly every frame must be coded again.
    const std::string heavyFile = kvtest::FixturePath("refused_cbr320.mp3");
    const std::vector<uint8_t> heavy = kvtest::ReadFile(heavyFile);
    const std::vector<std::pair<int, int>> heavyFrames = cutFrames(heavy);
    const int heavyPasses = passes / 4 > 0 ? passes / 4 : 1;
    int heavyRequantized = 0;
    const double requantSeconds = TimePasses(heavy, heavyFrames, 2, 251, heavyPasses, &written, &heavyRequantized);
    const double heavyCopySeconds = TimeCopies(heavy, heavyFrames, 255, heavyPasses, &copied);
    if (requantSeconds <= 0 || heavyFrames.empty()) return 1;
    const double heavyAudio = static_cast<double>(heavyFrames.size()) * heavyPasses * 1152.0 / 44100.0;
    std::printf(
        "re-quantisation: refused_cbr320.mp3, largest bitrate, 255-byte chunks, %d of %zu frames "
        "re-quantised, %d passes\n",
        heavyRequantized, heavyFrames.size(), heavyPasses);
    std::printf(
        "  processFrame   %.4f s  %.0fx real time  (%.1f us per re-quantised frame)\n", requantSeconds,
        heavyAudio / requantSeconds,
        1e6 * requantSeconds / (static_cast<double>(heavyRequantized > 0 ? heavyRequantized : 1) * heavyPasses));
    std::printf("  copy reference %.4f s; processFrame / copy: %.0f\n", heavyCopySeconds,
                requantSeconds / (heavyCopySeconds > 0 ? heavyCopySeconds : 1e-9));
    std::printf("  (bytes written %ld, check %ld)\n", written, copied);
    return audioSeconds / muxSeconds > 1000.0 && heavyAudio / requantSeconds > 20.0 ? 0 : 2;
}
