// The Layer III core's concealment and ancillary-data hooks: they tie the core to its ErrorConcealment
// and AncillaryReader.
#include "decoder/ancillary_reader.h"
#include "decoder/concealment.h"
#include "decoder/layer3_decoder.h"

struct Layer3Extras {
    explicit Layer3Extras(BitBuffer* reservoir) : ancillary(reservoir) {}
    ErrorConcealment concealment;
    AncillaryReader ancillary;
};

void Layer3ExtrasDeleter::operator()(Layer3Extras* extras) const { delete extras; }

void Layer3Decoder::CreateExtras() { extras_.reset(new Layer3Extras(&reservoir)); }

void Layer3Decoder::ResetExtras(bool full) {
    // The ancillary reader follows the reservoir; the history survives a CRC error and only goes with a
    // full reset (creation, Reset, sync loss).
    extras_->ancillary.Reset();
    if (full) extras_->concealment.Reset();
}

void Layer3Decoder::ConcealTap(bool conceal, int32_t granule, int32_t channel) {
    extras_->concealment.Tap(conceal, frameInfo, side, spectrum[channel], granule, channel);
}

int32_t Layer3Decoder::ExtractAncillary(uint8_t* out, int32_t bits) {
    return extras_->ancillary.Extract(out, reservoir, bits);
}

void Layer3Decoder::ScanMarkers(int32_t markerScan, int32_t heldBitsBefore, uint16_t* marker16, uint32_t* marker32) {
    extras_->ancillary.ScanMarkers(markerScan, reservoir, heldBitsBefore, marker16, marker32);
}

void Layer3Decoder::TakeAncillaryBytes(uint8_t* out, int32_t* count) { TakeReservoirAncillary(reservoir, out, count); }
