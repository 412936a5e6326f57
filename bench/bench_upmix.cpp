// Upmix speed on decoded music: the fixture sample.mp3 is decoded once by ffmpeg to 32-bit float
// stereo, repeated to 120 s and written as a WAV file.  The same samples go through the Upmixer (one
// thread) and through `ffmpeg -af surround -f null -` (one thread); a run of ffmpeg without the filter
// on the same file is timed too, so its decode and start-up cost can be taken out.
//
// Usage: bench_upmix [seconds of audio, default 120] [input mp3]
// Prints the upmixer's multiple of real time and its time against ffmpeg's (targets: 200 x real time,
// at most half of ffmpeg's time); exits 1 when ffmpeg is missing or a step fails.
//
// It also prints the share of the upmixer's time its transforms take: every hop makes two forward and six
// inverse 512-point real FFTs with split spectra, and the same count of those transforms is timed alone.
// They are set against the transforms they replace, measured in the same run: the planned transforms with
// a packed spectrum plus the packing and unpacking the upmixer needed around them, and the real FFT
// without a plan (sine table and mixed-radix complex FFT).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernels/fft.h"
#include "tests/support/files.h"
#include "upmix/upmix_data.h"
#include "upmix/upmixer.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The shell's exit status, with nothing captured: the reference runs are timed through it.
int RunShell(const std::string& cmd) {
    const int rc = std::system(cmd.c_str());
    if (rc == -1 || !WIFEXITED(rc)) return -1;
    return WEXITSTATUS(rc);
}

bool ReadFloats(const std::string& path, std::vector<float>& out) {
    const kvtest::Bytes bytes = kvtest::ReadFile(path);
    out.resize(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return !out.empty();
}

void Put32(FILE* f, std::uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

void Put16(FILE* f, std::uint16_t v) {
    const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    std::fwrite(b, 1, 2, f);
}

// IEEE-float stereo WAV at 44.1 kHz.
bool WriteWav(const std::string& path, const std::vector<float>& stereo) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(stereo.size() * sizeof(float));
    std::fwrite("RIFF", 1, 4, f);
    Put32(f, 36 + dataBytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    Put32(f, 16);
    Put16(f, 3);  // IEEE float
    Put16(f, 2);
    Put32(f, 44100);
    Put32(f, 44100 * 8);
    Put16(f, 8);
    Put16(f, 32);
    std::fwrite("data", 1, 4, f);
    Put32(f, dataBytes);
    const bool ok = std::fwrite(stereo.data(), sizeof(float), stereo.size(), f) == stereo.size();
    return std::fclose(f) == 0 && ok;
}

// Whole input through one Upmixer; returns the output frame count (0 on failure).
std::size_t UpmixAll(const std::vector<float>& stereo, double* checksum) {
    std::unique_ptr<Upmixer> up(new Upmixer());
    int request = 0;
    if (up->Init(&request) != 0) return 0;
    std::vector<float> block(1536);
    std::size_t pos = 0, frames = 0;
    double sum = 0.0;
    for (;;) {
        const int n = pos < stereo.size() ? static_cast<int>(std::min<std::size_t>(request, stereo.size() - pos)) : 0;
        int consumed = 0, next = 0, out = 0, finished = 0;
        if (up->Process(n > 0 ? stereo.data() + pos : nullptr, n, &consumed, &next, &out, &finished) != 0) return 0;
        if (n > 0) pos += static_cast<std::size_t>(consumed);
        request = next > 0 ? next : request;
        if (out > 0) {
            int got = 0;
            up->GetOutput(block.data(), &got);
            frames += static_cast<std::size_t>(got) / 6;
            sum += block[2];
        }
        if (finished) break;
    }
    *checksum = sum;
    return frames;
}

// The transforms of `hops` hops (two forward, six inverse per hop) on a fixed signal, in one of three forms;
// returns the best of three timings in seconds.
enum class FftForm { kSplit, kPackedWithCopies, kUnplanned };

double TimeTransforms(FftForm form, std::size_t hops) {
    constexpr int n = 512;
    constexpr int bins = n / 2 + 1;
    RealFftPair pair;
    if (!pair.create(n)) return -1.0;
    AlignedArray<float> in, spectrum, out, work, scratch;
    if (!in.allocate(n + 2, "bench", __LINE__) || !spectrum.allocate(n + 2, "bench", __LINE__) ||
        !out.allocate(n + 2, "bench", __LINE__) || !work.allocate(n + 2, "bench", __LINE__) ||
        !scratch.allocate(n + 2, "bench", __LINE__)) {
        return -1.0;
    }
    for (int i = 0; i < n; ++i) in[i] = static_cast<float>(std::sin(0.05 * i) + 0.25 * std::cos(0.7 * i));
    // Each inverse starts from the same spectrum, so nothing grows over the run.
    pair.forwardSplit(in.data(), spectrum.data(), work.data(), n);
    std::vector<float> packed(n + 2);
    joinSpectrum(spectrum.data(), packed.data(), scratch.data(), bins);
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
        const Clock::time_point t0 = Clock::now();
        for (std::size_t h = 0; h < hops; ++h) {
            for (int f = 0; f < 2; ++f) {
                if (form == FftForm::kSplit) {
                    pair.forwardSplit(in.data(), out.data(), work.data(), n);
                } else if (form == FftForm::kPackedWithCopies) {
                    pair.forward(in.data(), out.data(), n);
                    splitSpectrum(out.data(), out.data(), scratch.data(), bins);
                } else {
                    std::copy(in.data(), in.data() + n, out.data());
                    realFft(out.data(), pair.forwardHandle->sineTable, n, -1);
                }
            }
            for (int f = 0; f < 6; ++f) {
                if (form == FftForm::kSplit) {
                    pair.inverseSplit(spectrum.data(), out.data(), work.data(), n);
                } else if (form == FftForm::kPackedWithCopies) {
                    joinSpectrum(spectrum.data(), work.data(), scratch.data(), bins);
                    pair.inverse(work.data(), out.data(), n);
                } else {
                    std::copy(packed.begin(), packed.begin() + n, out.data());
                    realFft(out.data(), pair.inverseHandle->sineTable, n, 1);
                }
            }
        }
        best = std::min(best, Seconds(t0, Clock::now()));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const double wantSeconds = argc > 1 ? std::atof(argv[1]) : 120.0;
    const std::string mp3 = argc > 2 ? argv[2] : kvtest::FixturePath("sample.mp3");
    if (RunShell("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "ffmpeg not found: it is the reference of this benchmark\n");
        return 1;
    }
    const kvtest::TempDir dir;  // removed with what it holds on every return
    const std::string raw = dir.File("decoded.f32");
    const std::string wav = dir.File("input.wav");

    if (RunShell("ffmpeg -v error -nostdin -y -i '" + mp3 + "' -f f32le -ac 2 -ar 44100 '" + raw + "'") != 0) {
        std::fprintf(stderr, "decoding %s failed\n", mp3.c_str());
        return 1;
    }
    std::vector<float> once, stereo;
    if (!ReadFloats(raw, once) || once.size() < 2) return 1;
    const std::size_t wantFloats = static_cast<std::size_t>(wantSeconds * 44100.0) * 2;
    while (stereo.size() < wantFloats) {
        const std::size_t take = std::min(once.size(), wantFloats - stereo.size());
        stereo.insert(stereo.end(), once.begin(), once.begin() + static_cast<std::ptrdiff_t>(take));
    }
    if (!WriteWav(wav, stereo)) return 1;
    const double audioSeconds = static_cast<double>(stereo.size() / 2) / 44100.0;

    // Best of three for each contender.
    double oursBest = 1e30, ffBest = 1e30, ffBaseBest = 1e30, checksum = 0.0;
    std::size_t frames = 0;
    const std::string ffmpeg = "ffmpeg -v error -nostdin -threads 1 -filter_threads 1 -i '" + wav + "' ";
    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        frames = UpmixAll(stereo, &checksum);
        auto t1 = Clock::now();
        oursBest = std::min(oursBest, Seconds(t0, t1));
        if (frames == 0) {
            std::fprintf(stderr, "upmixer failed\n");
            return 1;
        }

        t0 = Clock::now();
        if (RunShell(ffmpeg + "-af surround -f null -") != 0) return 1;
        t1 = Clock::now();
        ffBest = std::min(ffBest, Seconds(t0, t1));

        t0 = Clock::now();
        if (RunShell(ffmpeg + "-f null -") != 0) return 1;
        t1 = Clock::now();
        ffBaseBest = std::min(ffBaseBest, Seconds(t0, t1));
    }
    const double ffFilter = std::max(ffBest - ffBaseBest, 1e-9);

    std::printf("input: %s, repeated to %.1f s of 44.1 kHz stereo (%zu output frames, checksum %g)\n", mp3.c_str(),
                audioSeconds, frames, checksum);
    std::printf("upmixer (1 thread):               %8.3f s  = %7.1f x real time\n", oursBest, audioSeconds / oursBest);
    std::printf("ffmpeg -af surround (1 thread):   %8.3f s  (of which %.3f s decode and start-up)\n", ffBest,
                ffBaseBest);
    std::printf("time ratio upmixer / ffmpeg whole run:      %6.3f\n", oursBest / ffBest);
    std::printf("time ratio upmixer / ffmpeg surround only:  %6.3f\n", oursBest / ffFilter);
    std::printf("target >= 200 x real time: %s\n", audioSeconds / oursBest >= 200.0 ? "met" : "NOT met");
    std::printf("target time <= half of ffmpeg's (ratio <= 0.5): whole run %s, surround only %s\n",
                oursBest / ffBest <= 0.5 ? "met" : "NOT met", oursBest / ffFilter <= 0.5 ? "met" : "NOT met");

    // One hop per 256 output frames.
    const std::size_t hops = frames / 256;
    const double split = TimeTransforms(FftForm::kSplit, hops);
    const double packed = TimeTransforms(FftForm::kPackedWithCopies, hops);
    const double unplanned = TimeTransforms(FftForm::kUnplanned, hops);
    if (split <= 0.0 || packed <= 0.0 || unplanned <= 0.0) return 1;
    std::printf(
        "transforms alone (%zu hops x 2 forward + 6 inverse, split spectra): %.3f s = %.1f %% of the "
        "upmixer's time\n",
        hops, split, 100.0 * split / oursBest);
    std::printf("time ratio split transforms / packed transforms with the split and join copies: %6.3f\n",
                split / packed);
    std::printf("time ratio split transforms / real FFT without a plan:                    %6.3f\n", split / unplanned);

    return 0;
}
