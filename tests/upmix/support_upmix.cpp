/*
 * Drives an Upmixer through a whole interleaved stereo signal and offers small signal and
 * measurement helpers for the tests. RunUpmixer calls Init once for the first request size, then
 * alternates Process with GetOutput whenever output is ready, following each new request, and once
 * the input is used up keeps calling Process with no data until it reports finished or the drain
 * limit is reached. The other helpers work on plain float vectors.
 */
#include "support_upmix.h"

#include <cmath>

#include "upmix/upmixer.h"

UpmixRun RunUpmixer(Upmixer& up, const std::vector<float>& stereo, int chunk, int maxDrain) {
    UpmixRun run;
    int request = 0;
    if (up.Init(&request) != 0) return run;
    // Room for 256 frames of six channels.
    std::vector<float> block(1536);
    std::size_t pos = 0;
    int drains = 0;
    while (!run.finished) {
        int n = 0;
        const float* src = nullptr;
        if (pos < stereo.size()) {
            // n counts floats and is capped by the request and by chunk when chunk is positive.
            n = static_cast<int>(stereo.size() - pos);
            if (n > request) n = request;
            if (chunk > 0 && n > chunk) n = chunk;
            src = stereo.data() + pos;
        } else if (++drains > maxDrain) {
            break;
        }
        int consumed = -1, next = -1, out = -1, finished = -1;
        if (up.Process(src, n, &consumed, &next, &out, &finished) != 0) break;
        // Only real input moves the position; consumed from empty calls is ignored.
        if (n > 0) pos += static_cast<std::size_t>(consumed);
        // The request changes only when both values were reported.
        if (consumed >= 0 && next >= 0) request = next;
        if (out > 0) {
            int got = 0;
            up.GetOutput(block.data(), &got);
            run.six.insert(run.six.end(), block.begin(), block.begin() + got);
            ++run.blocks;
        }
        run.finished = finished == 1;
    }
    return run;
}

UpmixRun RunUpmixer(const std::vector<float>& stereo, int chunk) {
    Upmixer up;
    return RunUpmixer(up, stereo, chunk);
}

std::vector<float> Channel(const std::vector<float>& six, int ch) {
    std::vector<float> out;
    out.reserve(six.size() / 6);
    for (std::size_t i = static_cast<std::size_t>(ch); i < six.size(); i += 6) out.push_back(six[i]);
    return out;
}

double Energy(const std::vector<float>& x, std::size_t from, std::size_t tail) {
    double e = 0.0;
    // A tail at least as long as x leaves an empty range and 0.
    const std::size_t end = x.size() > tail ? x.size() - tail : 0;
    for (std::size_t i = from; i < end; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

std::size_t PeakIndex(const std::vector<float>& x) {
    std::size_t best = 0;
    // Strict comparison keeps the first of equal peaks; an empty vector gives 0.
    for (std::size_t i = 1; i < x.size(); ++i)
        if (std::fabs(x[i]) > std::fabs(x[best])) best = i;
    return best;
}

std::vector<float> Noise(std::size_t n, float amp, std::uint32_t seed) {
    std::vector<float> out(n);
    std::uint32_t s = seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        // The top 24 bits of the state over 2^23 lie in [0, 2), so subtracting 1 gives [-1, 1)
        // before scaling by amp.
        out[i] = amp * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
    }
    return out;
}

std::vector<float> Interleave(const std::vector<float>& l, const std::vector<float>& r) {
    // Output length follows l; r is read at each index of l.
    std::vector<float> out(2 * l.size());
    for (std::size_t i = 0; i < l.size(); ++i) {
        out[2 * i] = l[i];
        out[2 * i + 1] = r[i];
    }
    return out;
}
