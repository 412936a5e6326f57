#include "decoder/ancillary_reader.h"

#include <cstring>

namespace {

constexpr uint8_t kBlockMarker = 0xA5;
constexpr uint8_t kMarkerB4 = 0xB4;
constexpr uint8_t kMarkerB0 = 0xB0;
// Shortest 0xA5 block: marker, length and checksum around an empty payload.
constexpr int32_t kMinBlockLength = 3;

bool HasTagAt(const uint8_t* p, int32_t available, const char* tag) {
    return available >= 4 && std::memcmp(p, tag, 4) == 0;
}

bool ContainsVbrTag(const std::vector<uint8_t>& bytes) {
    const int32_t n = static_cast<int32_t>(bytes.size());
    for (int32_t i = 0; i + 4 <= n; ++i) {
        if (HasTagAt(&bytes[i], n - i, "VBRI") || HasTagAt(&bytes[i], n - i, "Xing")) return true;
    }
    return false;
}

}  // namespace

uint8_t AncillaryCrc8(const uint8_t* bytes, int32_t count) {
    uint32_t crc = 0xFF;
    for (int32_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) ? ((crc << 1) ^ 0x45) & 0xFF : (crc << 1) & 0xFF;
    }
    return static_cast<uint8_t>(crc);
}

AncillaryReader::AncillaryReader(BitBuffer* reservoirBuffer) : reservoir(reservoirBuffer) { Reset(); }

void AncillaryReader::Reset() {
    std::memset(markerBlock, 0, sizeof(markerBlock));
    b4Valid = false;
    scanDone = false;
    skipPending = true;
    blockCheckDone = false;
    blockInProgress = false;
    vbrTagChecked = false;
    b0Valid = false;
    ReleaseBuffers();
    blockCollected = 0;
    blockLength = 0;
}

void AncillaryReader::ReleaseBuffers() {
    std::vector<uint8_t>().swap(blockBuffer);
    std::vector<uint8_t>().swap(frameBytes);
}

// The marker block found by a scan sits at the start of the next extraction; it is left out once.
int32_t AncillaryReader::MarkerSkip() {
    if ((b4Valid || b0Valid) && skipPending) {
        skipPending = false;
        return ((markerBlock[0] >> 2) & 3) == 1 ? 10 : 8;  // 0xB4 blocks are 10 bytes, 0xB0 blocks 8
    }
    return 0;
}

int32_t AncillaryReader::Extract(uint8_t* out, BitBuffer& buffer, int32_t bits) {
    int32_t n = bits / 8 - MarkerSkip();
    if (out == nullptr || n <= 0) return 0;
    if (n > kAncillaryMaxBytes) n = kAncillaryMaxBytes;
    if (n > buffer.sizeBytes) n = buffer.sizeBytes;

    // The last n whole bytes before the read position; reading them brings the position back.
    frameBytes.resize(static_cast<size_t>(n));
    buffer.Unread(8 * n);
    for (int32_t i = 0; i < n; ++i) frameBytes[i] = static_cast<uint8_t>(buffer.GetBits(8));

    if (!vbrTagChecked) {
        vbrTagChecked = true;
        // A Xing or VBRI header frame carries no audio, and its bytes are no ancillary data.
        if (ContainsVbrTag(frameBytes)) {
            ReleaseBuffers();
            return 0;
        }
    }

    if (!blockCheckDone) {
        blockCheckDone = true;
        if (n >= 4 && frameBytes[0] == kBlockMarker) {
            const int32_t length = frameBytes[1];
            // A length below the smallest block, or beyond the bytes at hand, frames nothing: such
            // bytes go out raw, like any stream that does not start with a block.
            if (length >= kMinBlockLength && length <= n) {
                blockLength = length;
                blockBuffer.assign(static_cast<size_t>(length), 0);
                blockCollected = 0;
                blockInProgress = true;
            }
        }
    }

    int32_t count;
    if (blockInProgress) {
        for (int32_t i = 0; i < n && blockCollected < blockLength; ++i) blockBuffer[blockCollected++] = frameBytes[i];
        blockInProgress = false;
        blockCheckDone = false;
        const int32_t length = blockCollected;
        uint32_t sum = 0;
        for (int32_t i = 0; i < length - 1; ++i) sum += blockBuffer[i];
        if ((sum & 0xFF) == blockBuffer[length - 1]) {
            count = length - 3;
            if (count > 0) std::memcpy(out, &blockBuffer[2], static_cast<size_t>(count));
        } else {
            count = length;
            std::memcpy(out, blockBuffer.data(), static_cast<size_t>(count));
        }
        blockCollected = 0;
    } else {
        std::memcpy(out, frameBytes.data(), static_cast<size_t>(n));
        out[n] = 0;
        count = n;
    }
    ReleaseBuffers();
    return count;
}

void AncillaryReader::ScanMarkers(int32_t scanFlag, BitBuffer& buffer, int32_t heldBitsBefore, uint16_t* value16,
                                  uint32_t* value32) {
    if (scanFlag != 1 || scanDone) return;
    const int32_t startMark = buffer.markBits;
    const int32_t held = buffer.heldBits;
    int32_t align = 0;
    if (held >= 8) {
        // Start on a byte boundary of the granule data.
        const int32_t readBits = heldBitsBefore - held;
        align = (8 - ((readBits % 8) + 8) % 8) % 8;
        if (align > 0) buffer.Skip(align);
    }
    // Whole bytes only: a last byte that reaches past the held data would read stale ring contents.
    int32_t length = held > align ? (held - align) / 8 : 0;
    if (length > buffer.sizeBytes) length = buffer.sizeBytes;
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    for (int32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(buffer.GetBits(8));
    const int32_t consumed = buffer.markBits - startMark;
    if (consumed > 0) buffer.Unread(consumed);

    scanDone = true;
    for (int32_t i = 0; i < length; ++i) {
        const uint8_t c = bytes[i];
        if (c == kMarkerB0 || c == kMarkerB4) {
            if (i + 1 >= length) break;  // a marker as the last byte starts no block
            const int32_t available = length - i - 1 < 9 ? length - i - 1 : 9;
            std::memset(markerBlock, 0, sizeof(markerBlock));
            std::memcpy(markerBlock, &bytes[i], static_cast<size_t>(available) + 1);
            bool valid = false;
            if (c == kMarkerB0) {
                valid = available >= 7 && AncillaryCrc8(markerBlock, 7) == markerBlock[7];
                if (valid) {
                    b0Valid = true;
                    b4Valid = false;
                }
            } else {
                valid = available >= 9 && AncillaryCrc8(markerBlock, 9) == markerBlock[9];
                if (valid) b4Valid = true;
            }
            if (valid) break;
            b4Valid = false;
        } else if (HasTagAt(&bytes[i], length - i, "VBRI") || HasTagAt(&bytes[i], length - i, "Xing")) {
            // A VBR header frame: the stream's first audio frame is still to come.
            scanDone = false;
            break;
        }
    }

    if (value16 != nullptr && value32 != nullptr) {
        if (b4Valid) {
            *value16 = static_cast<uint16_t>((markerBlock[1] << 8) | markerBlock[2]);
            *value32 = (static_cast<uint32_t>(markerBlock[3]) << 24) | (static_cast<uint32_t>(markerBlock[4]) << 16) |
                       (static_cast<uint32_t>(markerBlock[5]) << 8) | markerBlock[6];
        } else {
            *value16 = 0;
            *value32 = 0;
        }
    }
}

void TakeReservoirAncillary(BitBuffer& buffer, uint8_t* out, int32_t* count) {
    if (count == nullptr) return;
    *count = 0;
    if (out == nullptr || buffer.heldBits <= 0) return;
    const int32_t partial = buffer.heldBits % 8;
    if (partial > 0) buffer.Skip(partial);
    int32_t n = buffer.heldBits / 8;
    if (n > kAncillaryMaxBytes) n = kAncillaryMaxBytes;
    for (int32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(buffer.GetBits(8));
    *count = n;
}
