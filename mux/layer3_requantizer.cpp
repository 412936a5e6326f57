#include "mux/layer3_requantizer.h"

int Layer3Requantizer::configure(const RepackFrameHeader&, const RepackSideInfo&, int, int) {
    return 1;
}

int Layer3Requantizer::encode(const RepackFrameHeader&, const RepackSideInfo&, const int32_t*, int, uint8_t*,
                              int, int* length) {
    if (length) *length = 0;
    return 1;
}

void Layer3Requantizer::release() {}
