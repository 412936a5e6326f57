// Ancillary data of a Layer III stream: the bytes that follow a frame's audio data in the main-data area.
// The reader hands them to the decoder's caller (unwrapping 0xA5 blocks) and, on request, looks once per
// stream for a marker block carrying a 16-bit and a 32-bit value. It reads from the core's main-data
// reservoir without moving the core's read position.
//
// Framings:
//   0xA5 block: A5, total length L, payload (L - 3 bytes), checksum = low 8 bits of the sum of bytes 0..L-2.
//   0xB4 marker (10 bytes): B4, 16-bit value, 32-bit value, 2 further bytes, CRC-8 of bytes 0..8.
//   0xB0 marker (8 bytes): B0, 6 data bytes, CRC-8 of bytes 0..6.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder/bit_buffer.h"

// Largest ancillary extraction; an output buffer holds this many bytes plus a terminating zero byte.
constexpr int32_t kAncillaryMaxBytes = 2048;

// CRC-8 of the marker blocks: polynomial x^8 + x^6 + x^2 + 1, most significant bit first, initial value
// 0xFF, no final inversion.
uint8_t AncillaryCrc8(const uint8_t* bytes, int32_t count);

class AncillaryReader {
public:
    explicit AncillaryReader(BitBuffer* reservoir);

    // Every flag false except skipPending; no block in progress. The core calls it whenever it resets
    // its reservoir.
    void Reset();

    // Hands out the last bits / 8 whole bytes before the reservoir's read position (the previous frame's
    // ancillary data), minus a marker block found there. Returns the number of bytes written to out.
    int32_t Extract(uint8_t* out, BitBuffer& reservoir, int32_t bits);

    // With scanFlag exactly 1 and no scan done since the last reset: looks through the bytes after the
    // current granule data for a valid marker block. heldBitsBefore is the reservoir's heldBits before the
    // granules were decoded. Consumes nothing. Writes both outputs (when both are non-null): the 0xB4
    // block's values, or 0.
    void ScanMarkers(int32_t scanFlag, BitBuffer& reservoir, int32_t heldBitsBefore, uint16_t* value16,
                     uint32_t* value32);

    BitBuffer* reservoir;
    uint8_t markerBlock[10] = {};
    bool b4Valid = false;
    bool scanDone = false;
    bool skipPending = true;
    bool blockCheckDone = false;
    bool blockInProgress = false;
    bool vbrTagChecked = false;
    bool b0Valid = false;
    std::vector<uint8_t> blockBuffer;
    std::vector<uint8_t> frameBytes;
    int32_t blockCollected = 0;
    int32_t blockLength = 0;

private:
    int32_t MarkerSkip();
    void ReleaseBuffers();
};

// On sync loss: drops the reservoir's held bits beyond whole bytes (the oldest), then writes the remaining
// whole bytes (at most kAncillaryMaxBytes) to out and their number to *count. Nothing happens with a null
// count; with a null out the count is 0.
void TakeReservoirAncillary(BitBuffer& reservoir, uint8_t* out, int32_t* count);
