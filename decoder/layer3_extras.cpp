// Hooks of the Layer III core for error concealment and the ancillary-data reader. Until those land the
// hooks behave as an empty history (concealment gives silence) and a stream without ancillary data.
#include <algorithm>

#include "decoder/layer3_decoder.h"

struct Layer3Extras {};

void Layer3ExtrasDeleter::operator()(Layer3Extras* extras) const { delete extras; }

void Layer3Decoder::CreateExtras() { extras_.reset(new Layer3Extras()); }

void Layer3Decoder::ResetExtras(bool /*full*/) {}

void Layer3Decoder::ConcealTap(bool conceal, int32_t granule, int32_t channel) {
    if (!conceal) return;
    Layer3GranuleInfo& gi = side.ch[channel].gr[granule];
    std::fill(spectrum[channel], spectrum[channel] + 576, 0.0f);
    gi.nonzeroCount = 576;
    gi.hybridSubbands = 22;
}

int32_t Layer3Decoder::ExtractAncillary(uint8_t* /*out*/, int32_t /*bits*/) { return 0; }

void Layer3Decoder::ScanMarkers(int32_t /*markerScan*/, int32_t /*heldBitsBefore*/, uint16_t* /*marker16*/,
                                uint32_t* /*marker32*/) {}

void Layer3Decoder::TakeAncillaryBytes(uint8_t* /*out*/, int32_t* count) {
    if (count != nullptr) *count = 0;
}
