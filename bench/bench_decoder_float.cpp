// Decodes a 60 s 192 kbit/s stereo stream to float with this library and with libmpg123, best of several
// runs each, and prints the time ratio. Usage: bench_decoder_float [file.mp3] (default: the 192 kbit/s
// fixture repeated to at least 60 s).
#include <mpg123.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "decoder/mp3_decoder.h"
#include "tests/support/files.h"

namespace {

// CPU time of this thread: steadier than wall time on a machine that is busy with other work.
double ThreadSeconds() {
    // Zero-initialised so the sum below reads 0 if clock_gettime leaves it untouched; e.g. tv_sec
    // 1 and tv_nsec 500000000 give 1.5 s.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Returns decoded sample count (all channels) and the checksum in *sum.
size_t DecodeOurs(const std::vector<uint8_t>& bytes, double* sum) {
    Mp3Decoder* dec = nullptr;
    Mp3DecoderCreateDefault(&dec);
    // Room for one frame of up to 1152 samples in each of two channels, 2304 floats; DecodeFloat
    // is given that room in bytes, 2304 x 4 = 9216.
    std::vector<float> frame(1152 * 2);
    size_t pos = 0;
    size_t total = 0;
    double s = 0.0;
    while (true) {
        if (pos < bytes.size()) {
            // Feeds at most 64 KiB per turn and advances pos by the count Feed returns, so bytes
            // it does not take are offered again on the next turn.
            const int32_t want = static_cast<int32_t>(std::min<size_t>(bytes.size() - pos, 65536));
            pos += static_cast<size_t>(dec->Feed(bytes.data() + pos, want));
            // Marked once every byte has been taken; the loop's only exit is the OSC_SYNC_EOF
            // check below.
            if (pos >= bytes.size()) dec->SetEndOfInput();
        }
        int32_t got = 0;
        const OscStatus st = dec->DecodeFloat(frame.data(), static_cast<int32_t>(frame.size() * 4), &got, nullptr,
                                              nullptr, 0, nullptr, nullptr);
        if (OscIsUsable(st)) {
            // got is in bytes, so got / 4 counts float samples of all channels together.
            total += static_cast<size_t>(got / 4);
            // Only the first sample of each usable frame enters the checksum, so the decoded
            // output has a printed result that costs almost nothing.
            s += frame[0];
        }
        if (st == OSC_SYNC_EOF) break;
    }
    Mp3DecoderRelease(dec);
    *sum = s;
    return total;
}

size_t DecodeMpg123(const std::vector<uint8_t>& bytes, double* sum) {
    int err = 0;
    mpg123_handle* mh = mpg123_new(nullptr, &err);
    // Forces float output and, with format_none then one format call, leaves 44.1 kHz stereo
    // 32-bit float as the only accepted output format.
    mpg123_param(mh, MPG123_FLAGS, MPG123_FORCE_FLOAT | MPG123_IGNORE_INFOFRAME | MPG123_QUIET, 0.0);
    mpg123_format_none(mh);
    mpg123_format(mh, 44100, MPG123_STEREO, MPG123_ENC_FLOAT_32);
    mpg123_open_feed(mh);
    // The whole stream is fed at once, so the loop needs no refill step and ends at the first
    // status other than OK or NEW_FORMAT.
    mpg123_feed(mh, bytes.data(), bytes.size());
    size_t total = 0;
    double s = 0.0;
    while (true) {
        off_t num = 0;
        unsigned char* audio = nullptr;
        size_t n = 0;
        const int r = mpg123_decode_frame(mh, &num, &audio, &n);
        // The format notice that comes before the audio is skipped; the next call decodes the
        // frame.
        if (r == MPG123_NEW_FORMAT) continue;
        if (r != MPG123_OK) break;
        // n is in bytes of 32-bit floats, so n / 4 is samples of all channels, as in DecodeOurs.
        total += n / 4;
        if (n >= 4) s += reinterpret_cast<const float*>(audio)[0];
    }
    mpg123_delete(mh);
    *sum = s;
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<uint8_t> bytes;
    if (argc > 1) {
        bytes = kvtest::ReadFile(argv[1]);
    } else {
        // Without an argument the fixture is appended whole until the stream reaches 60 x 24000 =
        // 1,440,000 bytes, so it may end up a little longer.
        const std::vector<uint8_t> one = kvtest::ReadFile(kvtest::FixturePath("cbr192_js.mp3"));
        if (one.empty()) {
            std::fprintf(stderr, "cannot read the fixture\n");
            return 1;
        }
        // 192 kbit/s is 24000 bytes per second.
        while (bytes.size() < 60u * 24000u) bytes.insert(bytes.end(), one.begin(), one.end());
    }
    // Must succeed before any handle is made in DecodeMpg123.
    if (mpg123_init() != MPG123_OK) return 1;
    // A sentinel above any real run time, so the first run always becomes the best.
    double bestOurs = 1e9;
    double bestRef = 1e9;
    size_t ours = 0;
    size_t ref = 0;
    double sumOurs = 0.0;
    double sumRef = 0.0;
    // Each of the 7 runs times ours and then libmpg123, and each keeps its own least time.
    for (int run = 0; run < 7; ++run) {
        const double t0 = ThreadSeconds();
        ours = DecodeOurs(bytes, &sumOurs);
        const double t1 = ThreadSeconds();
        ref = DecodeMpg123(bytes, &sumRef);
        const double t2 = ThreadSeconds();
        bestOurs = std::min(bestOurs, t1 - t0);
        bestRef = std::min(bestRef, t2 - t1);
    }
    // Assumes 2 channels at 44.1 kHz: e.g. 5,292,000 samples / 2 / 44100 = 60.0 s.
    std::printf("stream: %zu bytes, %.1f s of audio\n", bytes.size(), static_cast<double>(ours) / 2.0 / 44100.0);
    std::printf("samples: ours %zu, libmpg123 %zu (checksums %.6f %.6f)\n", ours, ref, sumOurs, sumRef);
    std::printf(
        "decode to float (best thread CPU time of 7): ours %.2f ms, libmpg123 %.2f ms, ratio %.2fx (target <= 1.5x)\n",
        bestOurs * 1e3, bestRef * 1e3, bestOurs / bestRef);
    mpg123_exit();
    return 0;
}
