// Whole-file conversion speed and memory: kvencode against `ffmpeg -i in.mp3 -af surround -f null -`
// on the same input, both measured in this run: a 60 s, 192 kbit/s stereo file made here, or the MP3 file
// given as the argument (other encoders, variable bitrate).
// Prints wall and CPU time of each, their ratio, kvencode's multiple of real time and its peak memory.
// Run it on one core (taskset -c N) on a quiet machine.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/reference_decoders.h"

extern char** environ;

namespace {

struct Measure {
    bool ok = false;
    double wallSeconds = 0.0;
    double cpuSeconds = 0.0;
    double peakMegabytes = 0.0;
};

Measure Run(const std::vector<std::string>& args) {
    Measure m;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return m;
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) < 0) return m;
    auto end = std::chrono::steady_clock::now();
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    m.wallSeconds = std::chrono::duration<double>(end - start).count();
    m.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    m.peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60.0;
    kvtest::TempDir dir;  // removed with what it holds on every return
    const std::string wav = dir.File("in.wav");
    const std::string output = dir.File("out.mp3");
    std::string input = dir.File("in.mp3");
    std::string description = "60 s, 192 kbit/s stereo made here";
    if (argc > 1) {
        input = argv[1];
        std::string messages;
        if (!kvtest::FfprobeSeconds(input, &seconds, &messages) || seconds <= 0.0) {
            std::fprintf(stderr, "cannot read the duration of %s (ffprobe is needed): %s\n", input.c_str(),
                         messages.c_str());
            return 1;
        }
        description = input;
    }
    // Without an argument, a programme-like signal: tones with different partials left and right over pink
    // noise.
    else if (kvtest::RunShell("sox -R -n -r 44100 -c 2 -b 16 " + wav +
                              " synth 60 sine 220 sine 330 synth pinknoise mix vol 0.5 2>/dev/null")
                     .exitStatus != 0 ||
             kvtest::RunShell("lame --quiet -b 192 " + wav + " " + input).exitStatus != 0) {
        std::fprintf(stderr, "cannot make the input (sox and lame are needed)\n");
        return 1;
    }

    const int runs = 3;
    Measure best{}, bestRef{};
    for (int i = 0; i < runs; ++i) {
        std::remove(output.c_str());
        Measure m = Run({KVENCODE_PATH, "-if", input, "-of", output});
        Measure r = Run({"ffmpeg", "-nostdin", "-v", "error", "-i", input, "-af", "surround", "-f", "null", "-"});
        if (!m.ok || !r.ok) {
            std::fprintf(stderr, "run failed (kvencode %d, ffmpeg %d)\n", m.ok, r.ok);
            return 1;
        }
        if (i == 0 || m.cpuSeconds < best.cpuSeconds) best = m;
        if (i == 0 || r.cpuSeconds < bestRef.cpuSeconds) bestRef = r;
    }

    std::printf("input: %s (%.1f s); best of %d runs\n", description.c_str(), seconds, runs);
    std::printf("kvencode          wall %.3f s  cpu %.3f s  peak %.1f MB\n", best.wallSeconds, best.cpuSeconds,
                best.peakMegabytes);
    std::printf("ffmpeg surround   wall %.3f s  cpu %.3f s  peak %.1f MB\n", bestRef.wallSeconds, bestRef.cpuSeconds,
                bestRef.peakMegabytes);
    std::printf("time ratio kvencode/ffmpeg: cpu %.3f (target <= 0.16)  wall %.3f (below 1: kvencode faster)\n",
                best.cpuSeconds / bestRef.cpuSeconds, best.wallSeconds / bestRef.wallSeconds);
    // kvencode polls every 500 ms, so its wall time is rounded up to the next poll; the CPU time is the
    // work of the conversion on its one worker core.
    std::printf("kvencode multiple of real time: %.1fx by cpu, %.1fx by wall (target >= 250x by cpu)\n",
                seconds / best.cpuSeconds, seconds / best.wallSeconds);
    std::printf("kvencode peak memory: %.1f MB (target < 16 MB)\n", best.peakMegabytes);
    return 0;
}
