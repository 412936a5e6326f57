/*
 * Decodes a Layer III stream frame by frame with the project decoder's own steps and keeps, per
 * granule and channel, what they produce: the side info, the scalefactors, the quantised values
 * and the raw Huffman bits. The bit reservoir and the per-channel scalefactors live outside the
 * frame loop, so their contents carry from frame to frame. Each frame runs ReadSideInfo, then
 * FillReservoir, then ReadScalefactors before DecodeSpectrum for each granule and channel.
 * EntryBorders supplies the band borders that ChannelRecordFromDecoded uses to fill bandMax in the
 * coding record.
 */
#include "support_layer3_granules.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "decoder/bit_buffer.h"
#include "decoder/layer3_bitstream.h"
#include "decoder/mpeg_tables.h"
#include "tests/support/files.h"
#include "tests/support/mp3_frames.h"

using namespace kvtest;

namespace l3test {

std::vector<DecodedFrame> DecodeLayer3Stream(const std::vector<uint8_t>& bytes) {
    std::vector<DecodedFrame> frames;
    // Declared once, so main data carried over from earlier frames stays available to later
    // frames.
    BitBuffer reservoir(4096);
    Layer3SideInfo side{};
    // Kept across granules and passed with scfsi, so granule 1 can take granule 0's values where
    // they are shared.
    Layer3Scalefactors scalefactors[2]{};
    size_t pos = Id3v2End(bytes);
    while (pos + 4 <= bytes.size()) {
        MpegHeader h;
        // Big-endian header word taken from the four bytes at pos.
        const uint32_t word = (uint32_t{bytes[pos]} << 24) | (uint32_t{bytes[pos + 1]} << 16) |
                              (uint32_t{bytes[pos + 2]} << 8) | bytes[pos + 3];
        // Scanning stops at the first position that fails to parse or is not Layer III; there is
        // no search for the next sync.
        if (!h.Parse(word) || h.layer != 3) break;
        const size_t frameBytes = static_cast<size_t>(h.frameBits / 8);
        if (pos + frameBytes > bytes.size()) break;

        DecodedFrame f;
        f.header = h;
        Layer3FrameInfo& info = f.info;
        info.channels = h.channels;
        info.sampleRateIndex = h.sampleRateIndex;
        info.frameBits = h.frameBits;
        info.mode = h.mode;
        info.modeExtension = h.modeExtension;
        info.protection = h.protection;
        // When protection is set, a 16-bit CRC follows the 32-bit header.
        info.headerBits = h.protection ? 48 : 32;
        info.mpeg1 = h.versionIndex == 0 ? 1 : 0;
        info.bandTableSet = h.versionIndex == 0 ? 1 : (h.versionIndex == 1 ? 0 : 2);
        info.sampleRate = h.sampleRate;
        info.bands = Layer3BandTable(info.bandTableSet, h.sampleRate);
        f.granules = info.mpeg1 ? 2 : 1;

        BitBuffer reader(4096);
        reader.Write(bytes.data() + pos, static_cast<int32_t>(frameBytes));
        reader.Skip(info.headerBits);
        const bool crcOk = ReadSideInfo(reader, side, info);
        const bool haveMainData = FillReservoir(reader, reservoir, side, info);
        // pos moves on before the continue, so a frame with a bad CRC or missing main data is left
        // out of the result without ending the scan.
        pos += frameBytes;
        if (!crcOk || !haveMainData) continue;
        f.mainDataBegin = side.main_data_begin;

        for (int32_t gr = 0; gr < f.granules; ++gr) {
            for (int32_t ch = 0; ch < info.channels; ++ch) {
                Layer3GranuleInfo& gi = side.ch[ch].gr[gr];
                DecodedChannel& d = f.gr[gr][ch];
                ReadScalefactors(reservoir, gi, scalefactors[ch], info, side.ch[ch].scfsi, gr, ch);
                // The reservoir's markBits after ReadScalefactors is taken as the scalefactor bit
                // count, and the rest of part2_3_length is the Huffman part.
                d.part2Bits = reservoir.markBits;
                d.part3Bits = gi.part2_3_length - d.part2Bits;
                if (d.part3Bits > 0) {
                    d.part3.assign(static_cast<size_t>((d.part3Bits + 7) / 8), 0);
                    // Copies the bits most significant first. For example, part3Bits = 13 gives 2
                    // bytes, and bit 8 lands in bit 7 of byte 1.
                    for (int32_t i = 0; i < d.part3Bits; ++i) {
                        const uint32_t bit = reservoir.GetBits(1);
                        d.part3[static_cast<size_t>(i >> 3)] |= static_cast<uint8_t>(bit << (7 - (i & 7)));
                    }
                    // Rewinds the reservoir, so DecodeSpectrum reads the same Huffman bits that
                    // were just copied.
                    reservoir.Unread(d.part3Bits);
                }
                DecodeSpectrum(reservoir, d.q, gi, info);
                d.gi = gi;
                d.sf = scalefactors[ch];
            }
        }
        frames.push_back(f);
    }
    return frames;
}

std::vector<DecodedFrame> DecodeLayer3File(const std::string& path) { return DecodeLayer3Stream(ReadFile(path)); }

// For long blocks the 23 borders are copied as they are. For short blocks, entry 3b + w starts at
// 3*start + w*width. For example, start = 4 and width = 4 give entries at 12, 16 and 20. The last
// border is 3*shortBorders[13].
int32_t EntryBorders(const SfbBandTable& bands, int32_t blockType, int32_t* borders) {
    if (blockType != 2) {
        for (int32_t b = 0; b <= 22; ++b) borders[b] = bands.longBorders[b];
        return 22;
    }
    for (int32_t b = 0; b < 13; ++b) {
        const int32_t start = bands.shortBorders[b];
        const int32_t width = bands.shortBorders[b + 1] - start;
        for (int32_t w = 0; w < 3; ++w) borders[3 * b + w] = 3 * start + w * width;
    }
    borders[39] = 3 * bands.shortBorders[13];
    return 39;
}

namespace {

// Number of bits needed to hold v: 0 gives 0, 1 gives 1, 5 gives 3, 8 gives 4.
int32_t BitsFor(int32_t v) {
    int32_t n = 0;
    while ((1 << n) <= v) ++n;
    return n;
}

// ISO/IEC 13818-3 2.4.3.2: partition widths and table row of scalefac_compress.
void LsfSlen(int32_t sfc, bool intensityChannel, int32_t* slen, int32_t* category) {
    slen[0] = slen[1] = slen[2] = slen[3] = 0;
    if (intensityChannel) {
        // Intensity rows use half of scalefac_compress. For example, sfc = 400 gives isc = 200,
        // which falls in the second range as 20, so slen = {1, 1, 0} with category 4.
        int32_t isc = sfc >> 1;
        if (isc < 180) {
            slen[0] = isc / 36;
            slen[1] = (isc % 36) / 6;
            slen[2] = isc % 6;
            *category = 3;
        } else if (isc < 244) {
            isc -= 180;
            slen[0] = isc / 16;
            slen[1] = (isc % 16) / 4;
            slen[2] = isc % 4;
            *category = 4;
        } else {
            isc -= 244;
            slen[0] = isc / 3;
            slen[1] = isc % 3;
            *category = 5;
        }
        return;
    }
    if (sfc < 400) {
        // For example, sfc = 300 gives sfc>>4 = 18, so slen = {3, 3, 3, 0} with category 0.
        slen[0] = (sfc >> 4) / 5;
        slen[1] = (sfc >> 4) % 5;
        slen[2] = (sfc % 16) >> 2;
        slen[3] = sfc % 4;
        *category = 0;
    } else if (sfc < 500) {
        sfc -= 400;
        slen[0] = (sfc >> 2) / 5;
        slen[1] = (sfc >> 2) % 5;
        slen[2] = sfc % 4;
        *category = 1;
    } else {
        sfc -= 500;
        slen[0] = sfc / 3;
        slen[1] = sfc % 3;
        *category = 2;
    }
}

}  // namespace

void ChannelRecordFromDecoded(const DecodedChannel& d, bool mpeg1, bool intensityChannel, int32_t bandCount,
                              const int32_t* borders, L3ChannelCoding* out) {
    const Layer3GranuleInfo& gi = d.gi;
    *out = L3ChannelCoding();
    std::memcpy(out->q, d.q, sizeof(out->q));
    // Without window switching the block type is 0.
    out->blockType = gi.window_switching_flag ? gi.block_type : 0;
    out->gain = gi.global_gain - 150;
    for (int32_t w = 0; w < 3; ++w) out->subblockGain[w] = gi.subblock_gain[w];
    out->scalefacScale = gi.scalefac_scale;
    out->preflag = gi.preflag;
    const bool shortBlock = out->blockType == 2;
    if (shortBlock) {
        // Short scalefactors are interleaved so that entry 3b + w comes from shortSf[w][b].
        for (int32_t b = 0; b < 13; ++b)
            for (int32_t w = 0; w < 3; ++w) out->sf[3 * b + w] = d.sf.shortSf[w][b];
    } else {
        for (int32_t b = 0; b < 22; ++b) out->sf[b] = d.sf.longSf[b];
    }
    if (mpeg1) {
        static const int32_t kLongSizes[4] = {6, 5, 5, 5};
        static const int32_t kShortSizes[4] = {9, 9, 9, 9};
        const int32_t* sizes = shortBlock ? kShortSizes : kLongSizes;
        // Granule 1 may have shared granule 0's scalefactors (scfsi); written on their own they need widths
        // that hold them, which the stream's scalefac_compress for granule 1 need not give.
        int32_t need[2] = {0, 0};
        // Partitions are groups of consecutive entries. Long blocks use 0–5, 6–10, 11–15 and
        // 16–20. Partitions 0 and 1 set need[0], and 2 and 3 set need[1]. For example, a largest
        // value of 5 in entries 0–10 gives need[0] = 3.
        for (int32_t p = 0, e = 0; p < 4; e += sizes[p], ++p)
            for (int32_t k = 0; k < sizes[p]; ++k) need[p / 2] = std::max(need[p / 2], BitsFor(out->sf[e + k]));
        int32_t sfc = gi.scalefac_compress;
        // The stream's scalefac_compress is kept when its widths hold every value. Otherwise the
        // lowest index whose two widths suffice is used.
        if (kSlen[0][sfc] < need[0] || kSlen[1][sfc] < need[1]) {
            sfc = 0;
            while (kSlen[0][sfc] < need[0] || kSlen[1][sfc] < need[1]) ++sfc;
        }
        out->scalefacCompress = sfc;
        for (int32_t p = 0; p < 4; ++p) {
            out->nrOfSfb[p] = sizes[p];
            out->slen[p] = kSlen[p / 2][sfc];
        }
    } else {
        int32_t category = 0;
        // The MPEG-2/2.5 widths and table row come straight from the stream's scalefac_compress,
        // with no check against the values.
        LsfSlen(gi.scalefac_compress, intensityChannel, out->slen, &category);
        out->scalefacCompress = gi.scalefac_compress;
        for (int32_t p = 0; p < 4; ++p) out->nrOfSfb[p] = kNrOfSfb[category][shortBlock ? 1 : 0][p];
    }
    // bandMax is the largest absolute quantised value within each band's entries.
    for (int32_t b = 0; b < bandCount; ++b) {
        int32_t m = 0;
        for (int32_t i = borders[b]; i < borders[b + 1]; ++i) m = std::max(m, std::abs(out->q[i]));
        out->bandMax[b] = m;
    }
}

}  // namespace l3test
