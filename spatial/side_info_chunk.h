// SideInfoChunk: the container that carries one frame's spatial side information inside the
// ancillary data of an MP3 frame, and the CRC-12 that protects its payload.
#pragma once

#include <cstdint>

// Largest payload the 8-bit chunk length field can describe (length counts the 4 header bytes).
constexpr int kSideInfoMaxPayloadBytes = 251;
constexpr int kSideInfoChunkHeaderBytes = 4;

// CRC-12 with generator 0x80F (x^12 + x^11 + x^3 + x^2 + x + 1), register preset to 0xFFF, most
// significant bit first, no reflection, no final inversion. n <= 0 yields 0xFFF.
uint32_t crc12(const uint8_t* data, int n);

// Writes the 4-byte header (sync 0xCF, type 3, 8-bit length, CRC-12 of the payload) followed by the
// payload into out, which must hold payloadBytes + 4 bytes, and stores payloadBytes + 4 in
// *chunkBytesOut. Returns 1 on success; returns 0 and writes nothing when payloadBytes is negative
// or above kSideInfoMaxPayloadBytes (the length field would wrap), or a pointer is missing.
int wrapSideInfoChunk(const uint8_t* payload, uint8_t* out, int payloadBytes, int* chunkBytesOut);
