/*
 * Splits a Layer III stream into frames with a local header parser and keeps each frame's header
 * plus side info. It then rebuilds each frame's main data out of the main-data areas of all frames
 * joined end to end. Because main_data_begin can point back into earlier frames' areas, every
 * frame is parsed first and main data is resolved in a second pass. Bytes between one frame's main
 * data and the next frame's are kept as ancillary data. Frames that carry an Xing, Info or VBRI
 * tag are flagged. A CRC-12 chunk scanner and file read/write helpers complete the set.
 */
#include "support_main_data_extractor.h"

#include <cstdio>
#include <cstring>

namespace muxtest {
namespace {

// Reads most significant bit first. Reads past the end yield zero bits, but pos still advances.
struct BitReader {
    const uint8_t* p;
    size_t bits;
    size_t pos = 0;
    BitReader(const uint8_t* data, size_t bytes) : p(data), bits(bytes * 8) {}
    uint32_t read(int n) {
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

const int kRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
const int kKbpsMpeg1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1};
const int kKbpsLsf[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1};

bool parseHeader(const uint8_t* h, ExtractedFrame* f) {
    // Requires the 11 sync bits.
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
    const int version = (h[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const int layer = (h[1] >> 1) & 3;
    // Version value 1 is reserved. Layer field value 1 denotes Layer III.
    if (version == 1 || layer != 1) return false;  // Layer III only
    const int bitrateIndex = h[2] >> 4;
    const int rateIndex = (h[2] >> 2) & 3;
    // Rejects bitrate index 0 (free format), index 15 and sample-rate index 3.
    if (bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return false;
    const int row = version == 3 ? 0 : (version == 2 ? 1 : 2);
    f->mpeg1 = row == 0;
    f->bitrateIndex = bitrateIndex;
    f->bitrateKbps = row == 0 ? kKbpsMpeg1[bitrateIndex] : kKbpsLsf[bitrateIndex];
    f->sampleRate = kRates[row][rateIndex];
    f->padding = (h[2] >> 1) & 1;
    f->hasCrc = (h[1] & 1) == 0;
    f->channels = (h[3] >> 6) == 3 ? 1 : 2;
    const int spf = row == 0 ? 1152 : 576;
    // For example, MPEG-1 at 128 kbps and 44100 Hz gives 144*128000/44100 = 417 bytes, plus
    // padding.
    f->frameBytes = spf / 8 * f->bitrateKbps * 1000 / f->sampleRate + f->padding;
    return true;
}

}  // namespace

std::vector<ExtractedFrame> extractFrames(const std::vector<uint8_t>& stream) {
    std::vector<ExtractedFrame> frames;
    size_t pos = 0;
    // The ID3v2 size is four 7-bit bytes. Flag bit 0x10 adds a 10-byte footer after the 10-byte
    // header.
    if (stream.size() >= 10 && std::memcmp(stream.data(), "ID3", 3) == 0) {
        const size_t size = (size_t(stream[6] & 0x7F) << 21) | (size_t(stream[7] & 0x7F) << 14) |
                            (size_t(stream[8] & 0x7F) << 7) | size_t(stream[9] & 0x7F);
        pos = 10 + size + ((stream[5] & 0x10) ? 10 : 0);
    }
    // Main-data areas of all frames laid end to end, and where each frame's area starts in it.
    std::vector<uint8_t> areas;
    std::vector<size_t> areaStart;
    while (pos + 4 <= stream.size()) {
        ExtractedFrame f;
        if (!parseHeader(&stream[pos], &f)) break;
        if (pos + f.frameBytes > stream.size()) break;
        f.offset = pos;
        const uint8_t* frame = &stream[pos];
        const int crcBytes = f.hasCrc ? 2 : 0;
        const int sideInfoBytes = f.mpeg1 ? (f.channels == 1 ? 17 : 32) : (f.channels == 1 ? 9 : 17);
        BitReader side(frame + 4 + crcBytes, sideInfoBytes);
        // Walks the side info only to sum the part2_3_length fields. Private bits and scfsi are
        // skipped first.
        f.mainDataBegin = static_cast<int>(side.read(f.mpeg1 ? 9 : 8));
        side.read(f.mpeg1 ? (f.channels == 1 ? 5 : 3) : (f.channels == 1 ? 1 : 2));
        if (f.mpeg1) side.read(4 * f.channels);
        const int granules = f.mpeg1 ? 2 : 1;
        f.mainDataBits = 0;
        for (int gr = 0; gr < granules; ++gr) {
            for (int ch = 0; ch < f.channels; ++ch) {
                f.mainDataBits += static_cast<int>(side.read(12));
                // Skips big_values, global_gain and scalefac_compress (4 bits in MPEG-1, 9
                // otherwise).
                side.read(9 + 8 + (f.mpeg1 ? 4 : 9));
                const uint32_t windowSwitching = side.read(1);
                // With window switching this skips block_type, mixed flag, two table selects and
                // three subblock gains. Without it, it skips three table selects and the two
                // region counts.
                side.read(windowSwitching ? 2 + 1 + 10 + 9 : 15 + 4 + 3);
                side.read(f.mpeg1 ? 3 : 2);
            }
        }
        f.headerAndSideInfo.assign(frame, frame + 4);
        f.headerAndSideInfo.insert(f.headerAndSideInfo.end(), frame + 4 + crcBytes,
                                   frame + 4 + crcBytes + sideInfoBytes);
        const int areaOffset = 4 + crcBytes + sideInfoBytes;
        // An entry is pushed even when the area is empty, so areaStart stays indexed by frame.
        areaStart.push_back(areas.size());
        if (f.frameBytes > areaOffset) areas.insert(areas.end(), frame + areaOffset, frame + f.frameBytes);
        // A frame with no main data bits and room for a 4-byte id is checked for a VBR tag.
        if (f.mainDataBits == 0 && f.frameBytes > areaOffset + 4) {
            // Tag writers put Xing/Info right after the side info as if there were no CRC.
            int tagStart = -1;
            for (int at : {areaOffset, 4 + sideInfoBytes}) {
                if (tagStart < 0 &&
                    (std::memcmp(frame + at, "Xing", 4) == 0 || std::memcmp(frame + at, "Info", 4) == 0))
                    tagStart = at;
            }
            if (tagStart < 0 && f.frameBytes >= 40 && std::memcmp(frame + 36, "VBRI", 4) == 0)
                tagStart = f.hasCrc ? 4 + sideInfoBytes : areaOffset;
            f.isTag = tagStart >= 0;
            if (f.isTag) f.tagBytes.assign(frame + tagStart, frame + f.frameBytes);
        }
        frames.push_back(std::move(f));
        // f has been moved, so the length is read from the stored copy.
        pos += frames.back().frameBytes;
    }
    // Main data of frame k starts main_data_begin bytes before its area.
    std::vector<long> start(frames.size());
    for (size_t k = 0; k < frames.size(); ++k) {
        // A negative start means the main data begins before the first collected area, so it
        // cannot be rebuilt.
        start[k] = static_cast<long>(areaStart[k]) - frames[k].mainDataBegin;
        frames[k].mainDataAvailable = start[k] >= 0;
    }
    for (size_t k = 0; k < frames.size(); ++k) {
        ExtractedFrame& f = frames[k];
        if (!f.mainDataAvailable) continue;
        const size_t mainBytes = (f.mainDataBits + 7) / 8;
        // The reader covers everything to the end of the joined areas, so bits past the end read
        // as zero.
        BitReader reader(areas.data() + start[k], areas.size() - start[k]);
        f.mainData.assign(mainBytes, 0);
        for (int i = 0; i < f.mainDataBits; ++i)
            f.mainData[i / 8] |= static_cast<uint8_t>(reader.read(1) << (7 - i % 8));
        // Ancillary data runs up to where the next frame's main data starts. If that frame's main
        // data is unavailable, ancillary data is empty. The last frame's ancillary data runs to
        // the end of the joined areas.
        const size_t ancStart = start[k] + mainBytes;
        size_t ancEnd = areas.size();
        if (k + 1 < frames.size())
            ancEnd = start[k + 1] >= 0 ? static_cast<size_t>(start[k + 1]) : ancStart;
        else
            ancEnd = areaStart[k] + (areas.size() - areaStart[k]);
        if (ancEnd > ancStart && ancEnd <= areas.size())
            f.ancillary.assign(areas.begin() + ancStart, areas.begin() + ancEnd);
    }
    return frames;
}

uint32_t bitSerialCrc12(const uint8_t* data, int n) {
    // Register starts at all ones and is fed most significant bit first, XORing 0x80F when the
    // input bit differs from the top bit. The result is the 12-bit register.
    uint32_t reg = 0xFFF;
    for (int i = 0; i < n; ++i) {
        for (int b = 7; b >= 0; --b) {
            const uint32_t in = (data[i] >> b) & 1;
            const uint32_t out = (reg >> 11) & 1;
            reg = (reg << 1) & 0xFFF;
            if (in ^ out) reg ^= 0x80F;
        }
    }
    return reg;
}

std::vector<std::pair<int, int>> findValidChunks(const std::vector<uint8_t>& bytes) {
    std::vector<std::pair<int, int>> found;
    const int n = static_cast<int>(bytes.size());
    for (int i = 0; i + 4 <= n;) {
        // A chunk opens with 0xCF and a high nibble of 3. Next come an 8-bit length that counts
        // these 4 head bytes and a 12-bit CRC over the rest. For example, CF 30 5A BC gives length
        // 5 and stored 0xABC.
        if (bytes[i] == 0xCF && (bytes[i + 1] >> 4) == 3) {
            const int length = ((bytes[i + 1] & 0xF) << 4) | (bytes[i + 2] >> 4);
            const uint32_t stored = (uint32_t(bytes[i + 2] & 0xF) << 8) | bytes[i + 3];
            if (length >= 4 && i + length <= n && bitSerialCrc12(&bytes[i + 4], length - 4) == stored) {
                found.emplace_back(i, length);
                // A valid chunk is skipped whole. Otherwise the scan moves on by one byte.
                i += length;
                continue;
            }
        }
        ++i;
    }
    return found;
}

std::vector<uint8_t> readFileBytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return bytes;
}

bool writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // An empty vector writes nothing and counts as success. A failing fclose still makes the
    // result false.
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace muxtest
