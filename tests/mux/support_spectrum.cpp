/*
 * Test helpers around unpacked Layer III frames: a header without CRC, then side info, then main
 * data in place. DecodeWithDecoderSteps parses the header, copies the frame into a zero-filled
 * buffer and runs the decoder's side-info, scalefactor, Huffman, requantisation and stereo steps
 * granule by granule, keeping the spectra from both before and after stereo processing.
 * UnpackedFrame rebuilds such a frame from an extracted one. BuildUnpackedFrame goes the other
 * way: it Huffman-codes each SynthChannel into main data first, so each granule's part2_3_length
 * is known before the side info is written ahead of it.
 */
#include "support_spectrum.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "decoder/bit_buffer.h"
#include "decoder/layer3_bitstream.h"
#include "decoder/layer3_spectrum.h"
#include "decoder/mpeg_header.h"
#include "decoder/mpeg_tables.h"
#include "tests/support/bits.h"
#include "tests/support/main_data_extractor.h"

using namespace kvtest;

namespace muxtest {

OracleFrame DecodeWithDecoderSteps(const std::vector<uint8_t>& unpacked, const SfbBandTable* bands) {
    OracleFrame out;
    if (unpacked.size() < 4) return out;
    // The first four bytes form the header word, most significant byte first.
    const uint32_t word =
        (uint32_t(unpacked[0]) << 24) | (uint32_t(unpacked[1]) << 16) | (uint32_t(unpacked[2]) << 8) | unpacked[3];
    MpegHeader h;
    if (!h.Parse(word)) return out;
    Layer3FrameInfo info;
    info.channels = h.channels;
    info.sampleRateIndex = h.sampleRateIndex;
    info.frameBits = h.frameBits;
    info.mode = h.mode;
    info.modeExtension = h.modeExtension;
    info.protection = 0;  // an unpacked frame never carries a CRC
    info.headerBits = 32;
    info.mpeg1 = h.versionIndex == 0 ? 1 : 0;
    // versionIndex 0 is MPEG-1 and takes set 1; index 1 takes set 0, and any other index takes set
    // 2.
    info.bandTableSet = h.versionIndex == 0 ? 1 : (h.versionIndex == 1 ? 0 : 2);
    info.sampleRate = h.sampleRate;
    info.bands = bands != nullptr ? bands : Layer3BandTable(info.bandTableSet, h.sampleRate);

    // The whole frame in a zero-filled ring far larger than it, so that reads past its end give zeros.
    static constexpr int32_t kRing = 1 << 16;
    std::vector<uint8_t> memory(kRing, 0);
    // At most half the ring is filled, so a frame longer than 32768 bytes is cut there and the
    // rest of the ring stays zero.
    std::copy(unpacked.begin(), unpacked.begin() + std::min<size_t>(unpacked.size(), kRing / 2), memory.begin());
    BitBuffer buffer(memory.data(), kRing, true);
    // Skips the 32-bit header; the side info starts right after it, since no CRC is present.
    buffer.Skip(32);
    Layer3SideInfo side;
    // Zeroed so that fields ReadSideInfo does not set hold 0 rather than leftover values.
    std::memset(&side, 0, sizeof(side));
    ReadSideInfo(buffer, side, info);
    // One set per channel, kept across granules so that MPEG-1 scfsi reuse in granule 1 finds
    // granule 0's values.
    Layer3Scalefactors sf[2];
    std::memset(sf, 0, sizeof(sf));
    out.mpeg1 = info.mpeg1 != 0;
    out.granules = info.mpeg1 ? 2 : 1;
    out.channels = info.channels;
    out.sampleRate = info.sampleRate;
    for (int gr = 0; gr < out.granules; ++gr) {
        for (int ch = 0; ch < out.channels; ++ch) {
            OracleChannel& o = out.g[gr][ch];
            Layer3GranuleInfo& gi = side.ch[ch].gr[gr];
            ReadScalefactors(buffer, gi, sf[ch], info, side.ch[ch].scfsi, gr, ch);
            DecodeSpectrum(buffer, o.ix, gi, info);
            Requantize(o.ix, o.xr, gi, sf[ch], info);
            o.gi = gi;
            o.sf = sf[ch];
        }
        // Stereo processing works on this copy, so xr keeps the spectrum as it was before that
        // step.
        for (int ch = 0; ch < out.channels; ++ch)
            std::copy(out.g[gr][ch].xr, out.g[gr][ch].xr + 576, out.g[gr][ch].stereo);
        if (out.channels == 2) {
            // Copies are passed, so the granule info and scalefactors already stored in o.gi and
            // o.sf are untouched by the stereo steps.
            Layer3GranuleInfo gi0 = side.ch[0].gr[gr];
            Layer3GranuleInfo gi1 = side.ch[1].gr[gr];
            Layer3Scalefactors sf1 = sf[1];
            PrepareIntensity(gi0, gi1, info, sf1);
            ProcessStereo(out.g[gr][0].stereo, out.g[gr][1].stereo, gi0, gi1, sf1, info, false);
        }
    }
    out.ok = true;
    return out;
}

std::vector<uint8_t> UnpackedFrame(const ExtractedFrame& f) {
    std::vector<uint8_t> bytes = f.headerAndSideInfo;
    bytes[1] |= 1;  // protection bit: no CRC follows
    bytes.insert(bytes.end(), f.mainData.begin(), f.mainData.end());
    bytes.insert(bytes.end(), f.ancillary.begin(), f.ancillary.end());
    return bytes;
}

namespace {

// Looks up the clamped absolute pair in the table and writes its code. For x it then writes the
// linbits (when x is clamped at 15 and the table has linbits) and the sign, and then does the same
// for y. For example, x = -20 with 4 linbits writes the code for 15, then 5 in 4 bits, then sign
// bit 1.
void PutPair(BitWriter& b, int table, int x, int y) {
    const HuffPairTable& t = kHuffPairTables[table];
    const int ax = std::min(std::abs(x), 15);
    const int ay = std::min(std::abs(y), 15);
    for (int i = 0; i < t.count; ++i) {
        const HuffPairCode& c = t.codes[i];
        if (c.x != ax || c.y != ay) continue;
        b.Put(c.code, c.length);
        if (ax == 15 && t.linbits > 0) b.Put(static_cast<uint32_t>(std::abs(x) - 15), t.linbits);
        if (x != 0) b.Put(x < 0 ? 1 : 0, 1);
        if (ay == 15 && t.linbits > 0) b.Put(static_cast<uint32_t>(std::abs(y) - 15), t.linbits);
        if (y != 0) b.Put(y < 0 ? 1 : 0, 1);
        return;
    }
    std::abort();  // the test asked for a value its table cannot code
}

// Matches the absolute values of all four entries against the 16 codes of table A or B, then
// writes one sign bit for each non-zero value, in order.
void PutQuad(BitWriter& b, int tableB, const int* q) {
    const HuffQuadCode* t = tableB ? kHuffQuadTableB : kHuffQuadTableA;
    for (int i = 0; i < 16; ++i) {
        const HuffQuadCode& c = t[i];
        if (c.v != std::abs(q[0]) || c.w != std::abs(q[1]) || c.x != std::abs(q[2]) || c.y != std::abs(q[3])) continue;
        b.Put(c.code, c.length);
        for (int k = 0; k < 4; ++k)
            if (q[k] != 0) b.Put(q[k] < 0 ? 1 : 0, 1);
        return;
    }
    std::abort();
}

// The scalefactor bits and Huffman-coded values of one granule and channel: its part2_3_length bits.
BitWriter GranuleBits(const SynthChannel& c) {
    BitWriter b;
    for (const auto& s : c.scalefactors) b.Put(static_cast<uint32_t>(s.first), s.second);
    const int bigEnd = 2 * c.big_values;
    for (int i = 0; i < bigEnd; i += 2) {
        // The region is chosen by index: with regionEnd {36, 100}, pair index 40 uses
        // table_select[1].
        const int region = i < c.regionEnd[0] ? 0 : (i < c.regionEnd[1] ? 1 : 2);
        // A pair in a region whose table is 0 writes no bits.
        if (c.table_select[region] == 0) continue;
        PutPair(b, c.table_select[region], c.ix[i], c.ix[i + 1]);
    }
    // Writes quadruples from the end of the big values up to count1End; a remainder shorter than
    // four values is not written.
    for (int i = bigEnd; i + 4 <= c.count1End; i += 4) PutQuad(b, c.count1table_select, &c.ix[i]);
    return b;
}

}  // namespace

std::vector<uint8_t> BuildUnpackedFrame(const SynthFrame& f) {
    const bool mpeg1 = f.version == 3;
    const int channels = f.mode == 3 ? 1 : 2;
    const int granules = mpeg1 ? 2 : 1;
    // Main data first: part2_3_length comes from it.
    BitWriter main;
    int length[2][2] = {};
    for (int gr = 0; gr < granules; ++gr) {
        for (int ch = 0; ch < channels; ++ch) {
            const SynthChannel& c = f.ch[gr][ch];
            const BitWriter g = GranuleBits(c);
            // With 100 bits written, part2_3_length 90 keeps the first 90 bits, and part2_3_length
            // 120 adds 20 zero bits.
            const int n = c.part2_3_length >= 0 ? c.part2_3_length : static_cast<int>(g.bits);
            length[gr][ch] = n;
            for (int i = 0; i < n; ++i) main.Put(i < g.bits ? ReadBits(g.bytes, static_cast<size_t>(i), 1) : 0, 1);
        }
    }
    BitWriter out;
    const int bitrateIndex = mpeg1 ? 9 : 4;
    out.Put(0x7FF, 11);
    out.Put(static_cast<uint32_t>(f.version), 2);
    out.Put(1, 2);  // Layer III
    out.Put(1, 1);  // no CRC
    out.Put(static_cast<uint32_t>(bitrateIndex), 4);
    out.Put(static_cast<uint32_t>(f.rateIndex), 2);
    out.Put(0, 2);  // padding, private
    out.Put(static_cast<uint32_t>(f.mode), 2);
    out.Put(static_cast<uint32_t>(f.modeExtension), 2);
    out.Put(0, 4);
    // main_data_begin 0 means each granule's data starts in this frame, right after its side info.
    out.Put(0, mpeg1 ? 9 : 8);  // main_data_begin
    // Private bits, whose width the standard sets: 5 or 3 for MPEG-1 mono or stereo, and 1 or 2
    // for the other versions.
    out.Put(0, mpeg1 ? (channels == 1 ? 5 : 3) : (channels == 1 ? 1 : 2));
    if (mpeg1)
        for (int ch = 0; ch < channels; ++ch)
            for (int k = 0; k < 4; ++k) out.Put(static_cast<uint32_t>(f.scfsi[ch][k]), 1);
    for (int gr = 0; gr < granules; ++gr) {
        for (int ch = 0; ch < channels; ++ch) {
            const SynthChannel& c = f.ch[gr][ch];
            out.Put(static_cast<uint32_t>(length[gr][ch]), 12);
            out.Put(static_cast<uint32_t>(c.big_values), 9);
            out.Put(static_cast<uint32_t>(c.global_gain), 8);
            // scalefac_compress is 4 bits in MPEG-1 and 9 bits otherwise, and preflag below is
            // sent only in MPEG-1.
            out.Put(static_cast<uint32_t>(c.scalefac_compress), mpeg1 ? 4 : 9);
            out.Put(static_cast<uint32_t>(c.window_switching_flag), 1);
            if (c.window_switching_flag) {
                out.Put(static_cast<uint32_t>(c.block_type), 2);
                out.Put(static_cast<uint32_t>(c.mixed_block_flag), 1);
                for (int r = 0; r < 2; ++r) out.Put(static_cast<uint32_t>(c.table_select[r]), 5);
                for (int w = 0; w < 3; ++w) out.Put(static_cast<uint32_t>(c.subblock_gain[w]), 3);
            } else {
                for (int r = 0; r < 3; ++r) out.Put(static_cast<uint32_t>(c.table_select[r]), 5);
                out.Put(static_cast<uint32_t>(c.region0_count), 4);
                out.Put(static_cast<uint32_t>(c.region1_count), 3);
            }
            if (mpeg1) out.Put(static_cast<uint32_t>(c.preflag), 1);
            out.Put(static_cast<uint32_t>(c.scalefac_scale), 1);
            out.Put(static_cast<uint32_t>(c.count1table_select), 1);
        }
    }
    // Main data follows the side info directly, copied one bit at a time from main.
    for (int64_t i = 0; i < main.bits; ++i) out.Put(ReadBits(main.bytes, static_cast<size_t>(i), 1), 1);
    std::vector<uint8_t> bytes = out.bytes;
    bytes.insert(bytes.end(), f.ancillary.begin(), f.ancillary.end());
    return bytes;
}

// Pairs values[i] with bits[i], so bits needs at least as many entries as values.
std::vector<std::pair<int, int>> LongScalefactors(const std::vector<int>& values, const std::vector<int>& bits) {
    std::vector<std::pair<int, int>> out;
    for (size_t i = 0; i < values.size(); ++i) out.emplace_back(values[i], bits[i]);
    return out;
}

}  // namespace muxtest
