/*
 * Reads an MPEG Layer III file through a byte ring and decides whether its frames carry side-info
 * chunks in their ancillary data. For each frame, readAncillaryBytes syncs with NextFrame and
 * peeks this frame's and the next frame's main_data_begin with checkFrameAndSuccessor.
 * readSideInfoAndArea then copies the frame's main-data area into mainDataRing. The bytes between
 * the end of this frame's Huffman data and the start of the next frame's main data are handed out
 * as ancillary bytes. scanFileForSideInfo refills the ring, calls the reader once per refill and
 * tests each frame's ancillary bytes with findSideInfoChunk.
 */
#include "mux/side_info_scanner.h"

#include <cstdio>

#include "decoder/mpeg_frame_format.h"
#include "spatial/side_info_chunk.h"

namespace {

constexpr int kRingBytes = 2048;
constexpr int kOutputBytes = 4096;

// Any status without a case here, including future ones, maps to kError, which stops the scan
// loop.
int statusToSmall(OscStatus status) {
    switch (status) {
    case OSC_OK: return AncillaryFrameReader::kFrame;
    case OSC_SYNC_EOF: return AncillaryFrameReader::kEnd;
    case OSC_SYNC_LOST: return AncillaryFrameReader::kSyncLost;
    case OSC_SYNC_NEED_DATA: return AncillaryFrameReader::kNeedData;
    case OSC_SYNC_SEARCHED: return AncillaryFrameReader::kSearching;
    default: return AncillaryFrameReader::kError;
    }
}

// Drops the oldest n bytes of a ring.
void dropBytes(BitBuffer& ring, int n) {
    if (n > 0) ring.Skip(8 * n);
}

}  // namespace

AncillaryFrameReader::AncillaryFrameReader() : FrameReader(kRingBytes), mainDataRing(kRingBytes) {
    Reset();
    mainDataRing.Reset();
}

// Nothing is copied when both rings' whole bytes together exceed capacity; then kError is returned
// instead of status, with *outLen 0.
int AncillaryFrameReader::handOutEverything(uint8_t* out, int capacity, int* outLen, int status) {
    const int first = mainDataRing.heldBits / 8;
    const int second = heldBits / 8;
    *outLen = 0;
    if (first + second > capacity) return kError;
    int n = 0;
    for (int i = 0; i < first; ++i) out[n++] = static_cast<uint8_t>(mainDataRing.GetBits(8));
    for (int i = 0; i < second; ++i) out[n++] = static_cast<uint8_t>(GetBits(8));
    // Bits left over from a search that stopped inside a byte go with them.
    if (mainDataRing.heldBits > 0) mainDataRing.Skip(mainDataRing.heldBits);
    if (heldBits > 0) Skip(heldBits);
    *outLen = n;
    return status;
}

// The whole frame, the next frame's header (assumed to share the CRC setting) and its main_data_begin must
// be buffered. Leaves the read position after the current frame's header and CRC on success, at the
// frame's start otherwise.
bool AncillaryFrameReader::checkFrameAndSuccessor(int headerBits) {
    const int beginBits = Layer3MainDataBeginBits(header.idBit == 1);
    if (heldBits < headerBits + beginBits) return false;
    Skip(headerBits);
    mainDataBegin = static_cast<int>(GetBits(beginBits));
    Unread(headerBits + beginBits);
    // The successor's main_data_begin is read at the same offset after its header as the current
    // one's, using this frame's headerBits.
    if (heldBits < header.frameBits + headerBits + beginBits) return false;
    Skip(header.frameBits + headerBits);
    nextMainDataBegin = static_cast<int>(GetBits(beginBits));
    Unread(header.frameBits + headerBits + beginBits);
    Skip(headerBits);
    return true;
}

// Reads the side info for the part2_3_length values and copies the frame's main-data area into
// mainDataRing, which then starts with the frame's main data.
bool AncillaryFrameReader::readSideInfoAndArea(int headerBits) {
    const Layer3SideInfoLayout layout = Layer3SideInfoLayoutFor(header.idBit == 1, header.channels);
    Layer3SideInfoHead head;
    Layer3GranuleFields granules[2][2];
    ReadLayer3SideInfo([this](int32_t n) { return GetBits(n); }, layout, head,
                       [&granules](int32_t gr, int32_t ch) -> Layer3GranuleFields& { return granules[gr][ch]; });
    for (int gr = 0; gr < 2; ++gr)
        for (int ch = 0; ch < 2; ++ch) part23Lengths[gr][ch] = granules[gr][ch].part2_3_length;
    // The area is the frame's bytes after header, CRC and side info.
    const int area = (header.frameBits - headerBits) / 8 - layout.bytes;
    const int held0 = mainDataRing.heldBits / 8;
    if (area < 0) return false;
    // Oldest bytes are dropped to make room, so at most kRingBytes of back data survive.
    if (mainDataRing.FreeBytes() < area) dropBytes(mainDataRing, area - mainDataRing.FreeBytes());
    if (mainDataRing.CopyFrom(*this, area) < area) return false;
    // Main data reaching back before what we hold: the first frame of a cut stream, or after a sync loss.
    if (held0 < mainDataBegin) return false;
    // Keeps exactly mainDataBegin + area bytes, so the ring starts at this frame's main data; e.g.
    // held0 300, mainDataBegin 100, area 400: 700 held, 200 dropped.
    dropBytes(mainDataRing, mainDataRing.heldBits / 8 - (mainDataBegin + area));
    return true;
}

int AncillaryFrameReader::readAncillaryBytes(uint8_t* out, int capacity, int* outLen) {
    if (!out || !outLen) return kError;
    *outLen = 0;
    const int status = statusToSmall(NextFrame());
    if (status != kFrame) return handOutEverything(out, capacity, outLen, status);
    const int headerBits = kMpegHeaderBits + (header.protection ? kMpegCrcBits : 0);
    if (!checkFrameAndSuccessor(headerBits)) {
        // The last frame: what is left goes out as the end of the stream.
        const int n = heldBits / 8;
        if (n > capacity) return kError;
        for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(GetBits(8));
        if (heldBits > 0) Skip(heldBits);
        *outLen = n;
        return kEnd;
    }
    // A frame whose main data cannot be located still counts as kFrame but yields no bytes.
    if (!readSideInfoAndArea(headerBits)) return kFrame;
    const int held = mainDataRing.heldBits / 8;
    const int mainBits = part23Lengths[0][0] + part23Lengths[0][1] + part23Lengths[1][0] + part23Lengths[1][1];
    const int main = (mainBits + 7) / 8;
    // The next frame's main data starts nextMainDataBegin bytes before this area's end; e.g. held
    // 500, next begin 60, main 400 gives anc 40.
    const int anc = held - nextMainDataBegin - main;
    if (main < 0 || anc < 0 || held - nextMainDataBegin < 0) return kError;
    // After the main data and the ancillary bytes are taken, the nextMainDataBegin bytes left are
    // the next frame's back data.
    dropBytes(mainDataRing, main);
    if (anc > capacity) return kError;
    for (int i = 0; i < anc; ++i) out[i] = static_cast<uint8_t>(mainDataRing.GetBits(8));
    *outLen = anc;
    return kFrame;
}

bool SideInfoScanner::findSideInfoChunk(const uint8_t* buf, int len, bool countAll) {
    if (!buf || len <= 4) return false;
    bool any = false;
    for (int i = 0; i <= len - 5; ++i) {
        // A chunk opens with 0xCF and a nibble 3, then a 12-bit length covering the whole chunk
        // and a 12-bit CRC over the bytes after its first 4.
        if (buf[i] != 0xCF || (buf[i + 1] >> 4) != 3) continue;
        // E.g. bytes CF 31 4A gives length 1*16+4 = 20, so the CRC covers 16 bytes starting at
        // i+4.
        const int length = (buf[i + 1] & 0xF) * 16 + (buf[i + 2] >> 4);
        if (i + length > len) continue;
        const uint32_t stored = static_cast<uint32_t>((buf[i + 2] & 0xF) * 256 + buf[i + 3]);
        if (crc12(buf + i + 4, length - 4) != stored) continue;
        ++validChunks;
        any = true;
        if (!countAll) return true;
    }
    return any;
}

bool SideInfoScanner::scanFileForSideInfo(const char* path) {
    FILE* file = path ? std::fopen(path, "rb") : nullptr;
    if (!file) {
        std::fprintf(stderr, "\nError opening %s!", path ? path : "");
        return false;
    }
    // handOutEverything may write both full rings at once.
    static_assert(kOutputBytes >= kRingBytes * 2, "everything buffered must fit the output");
    uint8_t input[kRingBytes];
    uint8_t out[kOutputBytes];
    int frames = 0;
    for (;;) {
        const int want = FreeBytes();
        const int got = want > 0 ? static_cast<int>(std::fread(input, 1, static_cast<size_t>(want), file)) : 0;
        // A short read marks the end, letting the reader report the last frame with kEnd.
        if (got < want) SetEndOfInput();
        Write(input, got);
        int length = 0;
        const int status = readAncillaryBytes(out, kOutputBytes, &length);
        // Other statuses (need data, searching, sync lost) loop to read more input.
        if (status == kFrame) {
            ++frames;
            findSideInfoChunk(out, length, false);
        } else if (status == kEnd) {
            findSideInfoChunk(out, length, true);
            break;
        } else if (status == kError) {
            break;
        }
    }
    if (frames > 0) {
        // One frame without a valid chunk is tolerated; e.g. 10 frames with 9 chunks passes, with
        // 8 it fails (8 < 9, 0.8 ≤ 0.9).
        found = (validChunks >= frames - 1 || static_cast<double>(validChunks) / frames > 0.9) && validChunks > 0;
    }
    std::fclose(file);
    return found;
}
