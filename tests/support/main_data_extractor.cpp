/*
 * Walks a Layer III byte stream header by header and reads each frame's side information only far
 * enough to get main_data_begin and the sum of part2_3_length. Meanwhile it appends every frame's
 * main-data area to one buffer. A second pass, made once all areas are known, rebuilds each
 * frame's main data bit for bit, together with the ancillary bytes after it, because a frame's
 * data may start in earlier frames. FindValidChunks separately scans any byte vector for chunks
 * checked with CRC-12.
 */
#include "main_data_extractor.h"

#include <cstring>

#include "crc.h"
#include "mp3_frames.h"

namespace kvtest {
namespace {

struct BitReader {
    const uint8_t* p;
    size_t bits;
    size_t pos = 0;
    // Reads past the end yield zero bits rather than failing, so truncated data reads as if padded
    // with zeros.
    BitReader(const uint8_t* data, size_t bytes) : p(data), bits(bytes * 8) {}
    uint32_t Read(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            uint32_t bit = 0;
            if (pos < bits) bit = (p[pos >> 3] >> (7 - (pos & 7))) & 1;
            v = (v << 1) | bit;
            ++pos;
        }
        return v;
    }
};

// Copies the fields of the shared header parser, and hasCrc is the inverse of the protection bit.
bool ParseHeader(const uint8_t* h, ExtractedFrame* f) {
    FrameHeader header;
    if (!ParseFrameHeader(h, &header)) return false;
    f->mpeg1 = header.mpeg1;
    f->bitrateIndex = header.bitrateIndex;
    f->bitrateKbps = header.bitrateKbps;
    f->sampleRate = header.sampleRate;
    f->padding = header.padding;
    f->hasCrc = !header.protectionBitSet;
    f->channels = header.channels;
    f->frameBytes = header.frameBytes;
    return true;
}

}  // namespace

std::vector<ExtractedFrame> ExtractFrames(const std::vector<uint8_t>& stream) {
    std::vector<ExtractedFrame> frames;
    size_t pos = Id3v2End(stream);
    // Main-data areas of all frames laid end to end, and where each frame's area starts in it.
    std::vector<uint8_t> areas;
    std::vector<size_t> areaStart;
    while (pos + 4 <= stream.size()) {
        ExtractedFrame f;
        if (!ParseHeader(&stream[pos], &f)) break;
        if (pos + f.frameBytes > stream.size()) break;
        f.offset = pos;
        const uint8_t* frame = &stream[pos];
        const int crcBytes = f.hasCrc ? 2 : 0;
        // The side info is 17 or 32 bytes for MPEG-1 mono or stereo, and 9 or 17 otherwise, where
        // there is only one granule.
        const int sideInfoBytes = f.mpeg1 ? (f.channels == 1 ? 17 : 32) : (f.channels == 1 ? 9 : 17);
        BitReader side(frame + 4 + crcBytes, sideInfoBytes);
        // main_data_begin is 9 bits for MPEG-1 and 8 otherwise. The private bits and, for MPEG-1
        // only, four scfsi bits per channel are then skipped.
        f.mainDataBegin = static_cast<int>(side.Read(f.mpeg1 ? 9 : 8));
        side.Read(f.mpeg1 ? (f.channels == 1 ? 5 : 3) : (f.channels == 1 ? 1 : 2));
        if (f.mpeg1) side.Read(4 * f.channels);
        const int granules = f.mpeg1 ? 2 : 1;
        f.mainDataBits = 0;
        for (int gr = 0; gr < granules; ++gr) {
            for (int ch = 0; ch < f.channels; ++ch) {
                // part2_3_length is the first 12 bits of each granule and channel, and the
                // remaining fields are skipped by width so that the reader stays aligned.
                f.mainDataBits += static_cast<int>(side.Read(12));
                side.Read(9 + 8 + (f.mpeg1 ? 4 : 9));
                const uint32_t windowSwitching = side.Read(1);
                // After window_switching_flag, both layouts take 22 bits; the final read covers 3
                // bits for MPEG-1 and 2 otherwise.
                side.Read(windowSwitching ? 2 + 1 + 10 + 9 : 15 + 4 + 3);
                side.Read(f.mpeg1 ? 3 : 2);
            }
        }
        f.headerAndSideInfo.assign(frame, frame + 4);
        f.headerAndSideInfo.insert(f.headerAndSideInfo.end(), frame + 4 + crcBytes,
                                   frame + 4 + crcBytes + sideInfoBytes);
        const int areaOffset = 4 + crcBytes + sideInfoBytes;
        areaStart.push_back(areas.size());
        // A frame no longer than its header and side info adds no bytes, but it still records an
        // area start.
        if (f.frameBytes > areaOffset) areas.insert(areas.end(), frame + areaOffset, frame + f.frameBytes);
        if (f.mainDataBits == 0 && f.frameBytes > areaOffset + 4) {
            // Tag writers put Xing/Info right after the side info as if there were no CRC.
            int tagStart = -1;
            // The offset after a CRC is tried first, then the offset as if there were no CRC, and
            // the first match wins.
            for (int at : {areaOffset, 4 + sideInfoBytes}) {
                if (tagStart < 0 &&
                    (std::memcmp(frame + at, "Xing", 4) == 0 || std::memcmp(frame + at, "Info", 4) == 0))
                    tagStart = at;
            }
            // VBRI is looked for at a fixed 36 bytes into the frame, and either branch sets
            // tagStart to 4 + sideInfoBytes.
            if (tagStart < 0 && f.frameBytes >= 40 && std::memcmp(frame + 36, "VBRI", 4) == 0)
                tagStart = f.hasCrc ? 4 + sideInfoBytes : areaOffset;
            f.isTag = tagStart >= 0;
            if (f.isTag) f.tagBytes.assign(frame + tagStart, frame + f.frameBytes);
        }
        frames.push_back(std::move(f));
        pos += frames.back().frameBytes;
    }
    // Main data of frame k starts main_data_begin bytes before its area.
    std::vector<long> start(frames.size());
    for (size_t k = 0; k < frames.size(); ++k) {
        // Example: if a frame's area begins at 792 in the buffer and main_data_begin is 100, its
        // data starts at 692, inside an earlier area. A negative start means the data would begin
        // before the first parsed frame.
        start[k] = static_cast<long>(areaStart[k]) - frames[k].mainDataBegin;
        frames[k].mainDataAvailable = start[k] >= 0;
    }
    for (size_t k = 0; k < frames.size(); ++k) {
        ExtractedFrame& f = frames[k];
        if (!f.mainDataAvailable) continue;
        const size_t mainBytes = (f.mainDataBits + 7) / 8;
        BitReader reader(areas.data() + start[k], areas.size() - start[k]);
        f.mainData.assign(mainBytes, 0);
        // Exactly mainDataBits bits are copied, so the unused low bits of the last byte stay zero
        // even where the stream holds ancillary bits.
        for (int i = 0; i < f.mainDataBits; ++i)
            f.mainData[i / 8] |= static_cast<uint8_t>(reader.Read(1) << (7 - i % 8));
        const size_t ancStart = start[k] + mainBytes;
        size_t ancEnd = areas.size();
        // Ancillary data ends where the next frame's main data starts, and a negative next start
        // makes it empty. For the last frame, the expression below equals areas.size().
        if (k + 1 < frames.size())
            ancEnd = start[k + 1] >= 0 ? static_cast<size_t>(start[k + 1]) : ancStart;
        else
            ancEnd = areaStart[k] + (areas.size() - areaStart[k]);
        // Main data that reaches past the next frame's start or past the buffer yields no
        // ancillary bytes.
        if (ancEnd > ancStart && ancEnd <= areas.size())
            f.ancillary.assign(areas.begin() + ancStart, areas.begin() + ancEnd);
    }
    return frames;
}

std::vector<std::pair<int, int>> FindValidChunks(const std::vector<uint8_t>& bytes) {
    std::vector<std::pair<int, int>> found;
    const int n = static_cast<int>(bytes.size());
    for (int i = 0; i + 4 <= n;) {
        // The 4-byte chunk header is 0xCF, a 4-bit type of 3, an 8-bit total length that includes
        // the header, and a 12-bit CRC over the bytes that follow it.
        if (bytes[i] == 0xCF && (bytes[i + 1] >> 4) == 3) {
            const int length = ((bytes[i + 1] & 0xF) << 4) | (bytes[i + 2] >> 4);
            const uint32_t stored = (uint32_t(bytes[i + 2] & 0xF) << 8) | bytes[i + 3];
            if (length >= 4 && i + length <= n && Crc12(&bytes[i + 4], length - 4) == stored) {
                found.emplace_back(i, length);
                // On a match the scan jumps past the chunk, so the chunks found never overlap. On
                // a mismatch it advances one byte, so a chunk can still be found starting inside a
                // rejected candidate.
                i += length;
                continue;
            }
        }
        ++i;
    }
    return found;
}

}  // namespace kvtest
