// Layer3Requantizer: codes a frame's spectrum again in fewer bits when the frame cannot hold its chunk
// even at the largest bitrate of its version. This build carries no re-quantiser: configure always
// declines, and the writer then keeps the frame's own main data (see Layer3Repacker::repackFrame).
#pragma once

#include <cstdint>

struct RepackFrameHeader;
struct RepackSideInfo;

class Layer3Requantizer {
public:
    // 0 when the re-quantiser is ready to encode this frame, 1 when it cannot run (always, here).
    int configure(const RepackFrameHeader& header, const RepackSideInfo& sideInfo, int headerSideInfoBits,
                  int channels);
    // Writes one complete frame (4 header bytes, side info, main data) into out and its length without the
    // ancillary room into *length; 0 on success. Must only follow a successful configure.
    int encode(const RepackFrameHeader& header, const RepackSideInfo& sideInfo, const int32_t anc[2],
               int headerSideInfoBits, uint8_t* out, int capacity, int* length);
    void release();
};
