// Stereo-to-5.1 upmixer: interleaved stereo floats (L, R, full scale 1.0) in, interleaved six-channel
// floats (L, R, C, LFE, Ls, Rs) out, output frame k being the upmix of input frame k.
//
// Calling order: construct (installs the processor's vector kernels), Init, then Process calls with the
// number of floats the upmixer asks for, each followed by GetOutput when *outFloats is above 0, then
// Process with no data until *finished is 1, then delete.  The first block is delivered on the fourth
// hop, and the output stops up to 256 frames short of the input.
//
// Results: 0 success, 2 bad argument, 3 out of memory.
#pragma once

#include <memory>

class UpmixCore;

class Upmixer {
public:
    Upmixer();
    ~Upmixer();
    Upmixer(const Upmixer&) = delete;
    Upmixer& operator=(const Upmixer&) = delete;

    // Allocates every buffer and table and both FFT handles; writes the first request (1024 floats) to
    // *blockFloats.  0, or 3 when an allocation fails.
    int Init(int* blockFloats);

    // Accepts up to the requested number of interleaved stereo floats (an even count; 0 or a null
    // stereo pointer with 0 floats marks the end of the input).  *consumed: floats taken;
    // *nextRequest: floats wanted next; *outFloats: floats ready for GetOutput; *finished: 1 once the
    // last block has been handed out.  New data after the end starts a fresh stream.
    // 0, 2 for a null pointer or an odd count, 3 when restarting runs out of memory.
    int Process(const float* stereo, int nFloats, int* consumed, int* nextRequest, int* outFloats, int* finished);

    // Copies the block announced by the latest Process call (*nFloats floats, possibly 0) to dst.
    // 0, or 2 when either pointer is null.
    int GetOutput(float* dst, int* nFloats);

    // The state behind the interface (for tests).
    UpmixCore& core() { return *core_; }

private:
    std::unique_ptr<UpmixCore> core_;
};
