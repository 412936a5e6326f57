// What junk between frames costs a whole-file conversion: kvencode's CPU time on a 60 s, 128 kbit/s stereo
// file made here, clean and with 1 MB and 4 MB of junk inserted at the frame boundary at a quarter of it, all
// measured in this run. The reference junk is zeros, which hold no header word at all; against it, junk made
// of header-like words of another stream (FF F3 14 C4: MPEG-2 24 kHz 8 kbit/s mono, each followed by nine
// zero bytes, where its side information begins), of the file's own stream (FF FB 90 64: MPEG-1 44.1 kHz
// 128 kbit/s joint stereo, each followed by nine FF bytes, side information no encoder writes: a word of the
// stream with plausible side information and junk after it would be taken for a frame), and of the file's
// own stream's 320 kbit/s words each followed by a free-format word (FF FB E2 64 FF FB 00 64: false syncs of
// 1045 bytes, the words inside each of them free format). Every kind ends in 0xFF bytes as long as the largest
// frame (they make no header word), so that no header word of the stream reaches the frame after the junk (it
// would be a frame cut short, taking that frame's main data with it) and the last word's side information is
// none an encoder writes (with zeros after it, the last word of (d) would be a frame with junk after it). Prints each
// conversion's CPU time, its cost over the clean file's and the ratios of both to the zeros', and whether it ended with
// "OK!" and wrote the clean file's output. Run it on one core (taskset -c N) on a quiet machine; the argument, if any,
// is the number of runs (3).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/mp3_frames.h"
#include "tests/support/process.h"

extern char** environ;

namespace {

struct Conversion {
    bool ok = false;  // exit status 0 and "OK!" printed
    double cpuSeconds = 0.0;
    std::string outcome;  // "OK", the warning line after it, or what was printed instead
};

// The error text kvencode prints after "An Error ocurred:", or the exit status when there is none.
std::string FailureText(const std::string& out, int status) {
    const std::string marker = "An Error ocurred:\n";
    const size_t at = out.find(marker);
    if (at != std::string::npos) {
        const size_t begin = at + marker.size();
        return "error: " + out.substr(begin, out.find('\n', begin) - begin);
    }
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status)) + ", no OK";
    return "ended by a signal";
}

// Runs kvencode on input with its standard output and error in files of dir; the child's user + system CPU.
Conversion Convert(const kvtest::TempDir& dir, const std::string& input, const std::string& output) {
    Conversion c;
    c.outcome = "not started";
    const std::string outLog = dir.File("stdout.txt");
    const std::string errLog = dir.File("stderr.txt");
    std::remove(output.c_str());
    std::vector<std::string> args = {KVENCODE_PATH, "-if", input, "-of", output};
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return c;
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) < 0) return c;
    c.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;

    const kvtest::Bytes outBytes = kvtest::ReadFile(outLog);
    const kvtest::Bytes errBytes = kvtest::ReadFile(errLog);
    const std::string out(outBytes.begin(), outBytes.end());
    const std::string err(errBytes.begin(), errBytes.end());
    c.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.find("\nOK!\n") != std::string::npos;
    if (!c.ok) {
        c.outcome = "NOT OK, " + FailureText(out, status);
        return c;
    }
    c.outcome = "OK";
    // The banner goes to standard error as well; only the warning line says something about this input.
    const size_t warning = err.find("Warning:");
    if (warning != std::string::npos) c.outcome += ", " + err.substr(warning, err.find('\n', warning) - warning);
    return c;
}

struct Variant {
    std::string label;
    std::string input;
    Conversion best;  // the least CPU time of the runs; ok and outcome of the first run
    bool sameOutput = false;
};

// The largest Layer III frame (MPEG-1, 32 kHz, 320 kbit/s, padded).
constexpr size_t kLargestFrameBytes = 1441;

// `bytes` bytes of the pattern over and over (the last one cut where they end).
kvtest::Bytes RepeatedJunk(const kvtest::Bytes& pattern, size_t bytes) {
    kvtest::Bytes junk(bytes);
    for (size_t i = 0; i < bytes; ++i) junk[i] = pattern[i % pattern.size()];
    return junk;
}

}  // namespace

int main(int argc, char** argv) {
    // Optional argument: how many runs to take the best of.
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    if (runs < 1) {
        std::fprintf(stderr, "usage: bench_engine_junk [runs]\n");
        return 1;
    }
    kvtest::TempDir dir;  // removed with what it holds on every return
    const std::string wav = dir.File("in.wav");
    const std::string clean = dir.File("clean.mp3");
    const std::string output = dir.File("out.mp3");
    // A programme-like signal, as in bench_engine_kvencode: tones with different partials left and right over
    // pink noise.
    if (kvtest::RunShell("sox -R -n -r 44100 -c 2 -b 16 " + wav +
                         " synth 60 sine 220 sine 330 synth pinknoise mix vol 0.5 2>/dev/null")
                .exitStatus != 0 ||
        kvtest::RunShell("lame --quiet -b 128 " + wav + " " + clean).exitStatus != 0) {
        std::fprintf(stderr, "cannot make the input (sox and lame are needed)\n");
        return 1;
    }
    const kvtest::Bytes file = kvtest::ReadFile(clean);
    const std::vector<kvtest::FrameSpan> frames = kvtest::WalkFrames(file, kvtest::Id3v2End(file));
    // The first frame that starts at or after a quarter of the file; the junk goes before it.
    size_t cutFrame = 0;
    while (cutFrame < frames.size() && frames[cutFrame].offset < file.size() / 4) ++cutFrame;
    if (frames.size() < 100 || cutFrame == frames.size()) {
        std::fprintf(stderr, "the input made here is not a chain of frames (%zu found)\n", frames.size());
        return 1;
    }
    const size_t cut = frames[cutFrame].offset;

    // Each kind of junk is the same number of bytes long, its pattern over and over.
    const std::vector<std::pair<std::string, kvtest::Bytes>> patterns = {
        {"(a) zeros", kvtest::Bytes(1, 0)},
        {"(b) FF F3 14 C4 + 9 zeros", {0xFF, 0xF3, 0x14, 0xC4, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"(c) FF FB 90 64 + 9 x FF", {0xFF, 0xFB, 0x90, 0x64, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"(d) FF FB E2 64 FF FB 00 64", {0xFF, 0xFB, 0xE2, 0x64, 0xFF, 0xFB, 0x00, 0x64}},
    };
    const std::vector<int> megabytes = {1, 4};
    std::vector<Variant> variants = {{"clean", clean, {}, true}};
    const kvtest::Bytes head(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
    const kvtest::Bytes tail(file.begin() + static_cast<std::ptrdiff_t>(cut), file.end());
    for (int mb : megabytes) {
        for (size_t p = 0; p < patterns.size(); ++p) {
            const std::string name = dir.File("junk" + std::to_string(mb) + "_" + std::to_string(p) + ".mp3");
            const kvtest::Bytes end(kLargestFrameBytes, 0xFF);
            kvtest::WriteFile(
                name,
                kvtest::Concat({head, RepeatedJunk(patterns[p].second, static_cast<size_t>(mb) << 20), end, tail}));
            variants.push_back({patterns[p].first, name, {}, false});
        }
    }

    // Runs go round all inputs in turn, so a slower spell of the machine touches each of them alike.
    kvtest::Bytes cleanOutput;
    for (int run = 0; run < runs; ++run) {
        for (Variant& v : variants) {
            const Conversion c = Convert(dir, v.input, output);
            if (run == 0) {
                v.best = c;
                const kvtest::Bytes written =
                    c.ok && kvtest::FileExists(output) ? kvtest::ReadFile(output) : kvtest::Bytes();
                if (&v == &variants.front()) cleanOutput = written;
                v.sameOutput = c.ok && written == cleanOutput;
            } else if (c.cpuSeconds < v.best.cpuSeconds) {
                v.best.cpuSeconds = c.cpuSeconds;
            }
        }
    }

    std::printf(
        "input: 60 s, 128 kbit/s stereo made here, %zu bytes, %zu frames; junk inserted before frame %zu "
        "(byte %zu); best of %d runs of kvencode's user+system CPU time\n",
        file.size(), frames.size(), cutFrame, cut, runs);
    std::printf(
        "extra: CPU time over the clean file's, the cost of passing over the junk; (b) to (d) over (a): "
        "that cost and the whole conversion's against zeros (no header word), 1 = no dearer than zeros\n");
    const Variant& base = variants.front();
    std::printf("%-28s cpu %7.3f s  %s\n", base.label.c_str(), base.best.cpuSeconds, base.best.outcome.c_str());
    bool referencesOk = base.best.ok;
    for (size_t m = 0; m < megabytes.size(); ++m) {
        const size_t bytes = static_cast<size_t>(megabytes[m]) << 20;
        std::printf("%d MB of junk (%zu bytes of the pattern and %zu bytes 0xFF):\n", megabytes[m], bytes,
                    kLargestFrameBytes);
        const Variant& zeros = variants[1 + m * patterns.size()];
        const double zerosExtra = zeros.best.cpuSeconds - base.best.cpuSeconds;
        referencesOk = referencesOk && zeros.best.ok;
        for (size_t p = 0; p < patterns.size(); ++p) {
            const Variant& v = variants[1 + m * patterns.size() + p];
            const double extra = v.best.cpuSeconds - base.best.cpuSeconds;
            std::printf("  %-26s cpu %7.3f s  extra %7.3f s", v.label.c_str(), v.best.cpuSeconds, extra);
            if (p == 0) {
                std::printf("%34s", "");
            } else if (zerosExtra > 0.001) {
                std::printf("  /(a): extra %6.2f  whole %5.2f", extra / zerosExtra,
                            v.best.cpuSeconds / zeros.best.cpuSeconds);
            } else {
                // Too little to divide by: the zeros cost nothing measurable.
                std::printf("  /(a): extra    n/a  whole %5.2f", v.best.cpuSeconds / zeros.best.cpuSeconds);
            }
            std::printf("  %s%s\n", v.best.outcome.c_str(),
                        v.best.ok
                            ? (v.sameOutput ? ", output as the clean file's" : ", output DIFFERS from the clean file's")
                            : "");
        }
    }
    if (!referencesOk) {
        std::fprintf(stderr, "the clean file or the zeros did not convert: no reference to compare with\n");
        return 1;
    }
    return 0;
}
