// Test-only checks of an output in which some frames were re-quantised: frame by frame, the decoded samples
// of every frame that was neither re-quantised nor follows one must equal the input's bit for bit, and a
// re-quantised frame (with the frame after it, whose first granule overlaps it) is measured by its SNR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvtest {

struct RequantizedPcmReport {
    std::vector<size_t> changedFrames;  // audio frames that should be exact but are not
    std::vector<double> snrDb;          // per re-quantised frame, over it and the frame after it
    double medianSnrDb = 0;
    double minSnrDb = 0;
};

// inPcm and outPcm: 16-bit stereo samples of the input and output decoded by the same decoder, frame k of
// outPcm being audio frame k of the input (1152 sample frames each). requantized[k]: audio frame k was
// re-quantised. Frames beyond the shorter stream are not compared.
RequantizedPcmReport CompareRequantizedPcm(const std::vector<uint8_t>& inPcm, const std::vector<uint8_t>& outPcm,
                                           const std::vector<bool>& requantized);

}  // namespace kvtest
