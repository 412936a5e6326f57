/*
 * Compares the decoded input and output PCM frame by frame. Frames beyond the reach of a
 * re-quantised frame must match byte for byte, and each re-quantised frame gets an SNR over itself
 * and the next frame, summarised by median and minimum.
 */
#include "requantized_check.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kvtest {

namespace {

// 1152 sample frames * 2 channels * 2 bytes = 4608 bytes per audio frame.
constexpr size_t kFrameBytes = 1152 * 2 * 2;

int16_t SampleAt(const std::vector<uint8_t>& pcm, size_t i) {
    int16_t v = 0;
    std::memcpy(&v, pcm.data() + 2 * i, 2);
    return v;
}

}  // namespace

RequantizedPcmReport CompareRequantizedPcm(const std::vector<uint8_t>& inPcm, const std::vector<uint8_t>& outPcm,
                                           const std::vector<bool>& requantized) {
    RequantizedPcmReport report;
    const size_t frames = std::min(inPcm.size(), outPcm.size()) / kFrameBytes;
    for (size_t k = 0; k < frames && k < requantized.size(); ++k) {
        const bool touched = requantized[k] || (k > 0 && requantized[k - 1]);
        if (!touched) {
            if (std::memcmp(inPcm.data() + k * kFrameBytes, outPcm.data() + k * kFrameBytes, kFrameBytes) != 0)
                report.changedFrames.push_back(k);
            continue;
        }
        // A frame that only follows a re-quantised one is neither compared nor measured, because
        // the previous frame's window covers it.
        if (!requantized[k]) continue;
        // The frame and the next one: the next frame's first granule overlaps this frame's last.
        const size_t first = k * kFrameBytes / 2;
        // For the last compared frame the window holds only that frame.
        const size_t last = std::min(k + 2, frames) * kFrameBytes / 2;
        double signal = 0, noise = 0;
        for (size_t i = first; i < last; ++i) {
            const double a = SampleAt(inPcm, i);
            const double d = a - SampleAt(outPcm, i);
            signal += a * a;
            noise += d * d;
        }
        // Identical samples give 200 dB; noise over silence gives -200 dB.
        report.snrDb.push_back(noise == 0 ? 200.0 : (signal == 0 ? -200.0 : 10.0 * std::log10(signal / noise)));
    }
    if (!report.snrDb.empty()) {
        std::vector<double> sorted = report.snrDb;
        std::sort(sorted.begin(), sorted.end());
        report.minSnrDb = sorted.front();
        const size_t n = sorted.size();
        report.medianSnrDb = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    return report;
}

}  // namespace kvtest
