/*
 * Assembles MPEG-1 Layer III streams from BuilderFrame descriptions. BuildMainData encodes each
 * granule's scalefactors and count-1 quadruples through WriteGranuleBits, which fills in or
 * enforces part2_3_length, so it must run before SideInfo writes that field. BuildStream places
 * every frame's main data in one continuous reservoir buffer, main_data_begin bytes before the
 * frame's own area. It then emits a header, an optional CRC and the side information for each
 * frame, and slices the buffer back into frames.
 */
#include "frame_builder.h"

#include <algorithm>

#include "bits.h"
#include "crc.h"
#include "mp3_frames.h"

namespace kvtest {
namespace {

// slen1 and slen2 of scalefac_compress (ISO/IEC 11172-3 2.4.2.7), written out here on purpose so the builder
// shares no table with the decoder.
const int32_t kSlen1[16] = {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4};
const int32_t kSlen2[16] = {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3};

// One channel takes 9+5+4 bits plus two 59-bit granules, which is 136 bits or 17 bytes; two
// channels take 9+3+8 bits plus four granules, which is 256 bits or 32 bytes. SideInfo writes
// exactly these counts.
int32_t SideInfoBytes(const BuilderFrame& f) { return BuilderChannels(f) == 1 ? 17 : 32; }

void WriteGranuleBits(BitWriter& w, BuilderGranule& g, int32_t granule, const int32_t* scfsi) {
    const int64_t start = w.bits;
    // Masking with 15 keeps the table index in range even when the field holds an invalid value.
    const int32_t s1 = kSlen1[g.scalefac_compress & 15];
    const int32_t s2 = kSlen2[g.scalefac_compress & 15];
    if (g.window_switching_flag && g.block_type == 2) {
        int32_t band = 0;
        if (g.mixed_block_flag) {
            for (; band < 8; ++band) w.Put(static_cast<uint32_t>(g.longSf[band]), s1);
            // In a mixed block, long bands 0..7 come first with slen1, and short coding then
            // resumes at band 3.
            band = 3;
        }
        // Short bands 0..5 use slen1 and bands 6..11 use slen2, with three windows per band.
        for (; band < 12; ++band)
            for (int32_t win = 0; win < 3; ++win)
                w.Put(static_cast<uint32_t>(g.shortSf[win][band]), band < 6 ? s1 : s2);
    } else {
        // Long bands are sent in the four scfsi groups 0..5, 6..10, 11..15 and 16..20, and the
        // first two groups use slen1.
        const int32_t groups[5] = {0, 6, 11, 16, 21};
        for (int32_t gi = 0; gi < 4; ++gi) {
            // In granule 1, a group whose scfsi bit is set is skipped, because its scalefactors
            // are shared with granule 0.
            if (granule == 1 && scfsi[gi]) continue;
            for (int32_t b = groups[gi]; b < groups[gi + 1]; ++b)
                w.Put(static_cast<uint32_t>(g.longSf[b]), gi < 2 ? s1 : s2);
        }
    }
    int32_t last = -1;
    for (int32_t i = 0; i < 576; ++i)
        if (g.lines[i] != 0) last = i;
    for (int32_t q = 0; q * 4 <= last; ++q) {
        int32_t idx = 0;
        for (int32_t k = 0; k < 4; ++k) idx = idx * 2 + (g.lines[4 * q + k] != 0 ? 1 : 0);
        w.Put(static_cast<uint32_t>(15 - idx), 4);  // table B: the inverted four bits
        for (int32_t k = 0; k < 4; ++k)
            if (g.lines[4 * q + k] != 0) w.Put(g.lines[4 * q + k] < 0 ? 1u : 0u, 1);
    }
    for (int32_t idx : g.extraQuads) {
        w.Put(static_cast<uint32_t>(15 - idx), 4);
        for (int32_t k = 0; k < 4; ++k)
            if ((idx >> (3 - k)) & 1) w.Put(0, 1);
    }
    const int64_t written = w.bits - start;
    // The written length covers both the scalefactors and the coded values.
    if (g.part2_3_length < 0) {
        g.part2_3_length = static_cast<int32_t>(written);
    } else if (g.part2_3_length < written) {
        // The next granule starts inside the last code: cut the bits back.
        w.bits = start + g.part2_3_length;
        // Resizing drops the whole bytes past the cut. The mask clears the low bits left in the
        // last byte, so later Put calls OR into zeros. Example: bits = 13 keeps the mask 0xF8 on
        // byte 1.
        w.bytes.resize(static_cast<size_t>((w.bits + 7) / 8));
        if (w.bits % 8 != 0) w.bytes.back() &= static_cast<uint8_t>(0xFF00u >> (w.bits % 8));
    } else {
        // Stuffing of ones: in table B, 1111 is the all-zero quadruple.
        for (int64_t i = written; i < g.part2_3_length; ++i) w.Put(1, 1);
    }
}

std::vector<uint8_t> SideInfo(const BuilderFrame& f) {
    BitWriter w;
    const int32_t channels = BuilderChannels(f);
    // main_data_begin takes 9 bits, and the private bits that follow (5 for one channel, 3 for
    // two) are written as zero.
    w.Put(static_cast<uint32_t>(f.main_data_begin), 9);
    w.Put(0, channels == 1 ? 5 : 3);
    for (int32_t ch = 0; ch < channels; ++ch)
        for (int32_t b = 0; b < 4; ++b) w.Put(static_cast<uint32_t>(f.scfsi[ch][b]), 1);
    for (int32_t gr = 0; gr < 2; ++gr) {
        for (int32_t ch = 0; ch < channels; ++ch) {
            const BuilderGranule& g = f.gr[gr][ch];
            // With rawMainData no length is ever computed, so a remaining -1 is sent as 0.
            w.Put(static_cast<uint32_t>(std::max(g.part2_3_length, 0)), 12);
            w.Put(static_cast<uint32_t>(g.big_values), 9);
            w.Put(static_cast<uint32_t>(g.global_gain), 8);
            w.Put(static_cast<uint32_t>(g.scalefac_compress), 4);
            w.Put(static_cast<uint32_t>(g.window_switching_flag), 1);
            if (g.window_switching_flag) {
                // The window-switching branch and the other branch each take 22 bits, so every
                // granule's side information is 59 bits long.
                w.Put(static_cast<uint32_t>(g.block_type), 2);
                w.Put(static_cast<uint32_t>(g.mixed_block_flag), 1);
                for (int32_t r = 0; r < 2; ++r) w.Put(static_cast<uint32_t>(g.table_select[r]), 5);
                for (int32_t s = 0; s < 3; ++s) w.Put(static_cast<uint32_t>(g.subblock_gain[s]), 3);
            } else {
                for (int32_t r = 0; r < 3; ++r) w.Put(static_cast<uint32_t>(g.table_select[r]), 5);
                w.Put(static_cast<uint32_t>(g.region0_count), 4);
                w.Put(static_cast<uint32_t>(g.region1_count), 3);
            }
            w.Put(static_cast<uint32_t>(g.preflag), 1);
            w.Put(static_cast<uint32_t>(g.scalefac_scale), 1);
            w.Put(static_cast<uint32_t>(g.count1table_select), 1);
        }
    }
    return w.bytes;
}

}  // namespace

int32_t BuilderChannels(const BuilderFrame& f) { return f.mode == 3 ? 1 : 2; }

int32_t BuilderFrameBytes(const BuilderFrame& f) {
    // The first argument gives layer 3, and the frame size follows from bitrate, sample rate and
    // padding.
    return LayerIIIFrameBytes(3, f.bitrateIndex, f.sampleRateIndex, f.padding);
}

std::vector<uint8_t> BuildMainData(BuilderFrame& f) {
    // Raw main data is returned as given, so part2_3_length keeps whatever the caller set.
    if (f.rawMainData) return f.mainData;
    BitWriter w;
    const int32_t channels = BuilderChannels(f);
    for (int32_t gr = 0; gr < 2; ++gr)
        for (int32_t ch = 0; ch < channels; ++ch) WriteGranuleBits(w, f.gr[gr][ch], gr, f.scfsi[ch]);
    return w.bytes;
}

// Frames are taken by value because BuildMainData writes part2_3_length into each copy before
// SideInfo reads it.
std::vector<uint8_t> BuildStream(std::vector<BuilderFrame> frames) {
    // One continuous main-data stream; frame f's area starts at areaStart[f].
    std::vector<uint8_t> mainStream;
    std::vector<int32_t> areaStart;
    std::vector<std::vector<uint8_t>> headers;
    for (BuilderFrame& f : frames) {
        const std::vector<uint8_t> data = BuildMainData(f);
        // The area is what is left of the frame after the 4-byte header, the CRC and the side
        // info. Example: a 417-byte mono frame without CRC leaves 417 - 4 - 17 = 396 bytes.
        const int32_t area = BuilderFrameBytes(f) - 4 - (f.crc ? 2 : 0) - SideInfoBytes(f);
        const int32_t start = static_cast<int32_t>(mainStream.size());
        areaStart.push_back(start);
        mainStream.resize(mainStream.size() + static_cast<size_t>(area), 0);
        const int32_t at = start - f.main_data_begin;
        // At this point the buffer ends at the current frame's area. Data may therefore reach back
        // into earlier areas but not before the start or past this area, and either case returns
        // empty.
        if (at < 0 || at + static_cast<int32_t>(data.size()) > static_cast<int32_t>(mainStream.size())) return {};
        // Copying overwrites, so overlapping data from a later frame replaces earlier bytes, and
        // unclaimed bytes stay zero.
        std::copy(data.begin(), data.end(), mainStream.begin() + at);

        const uint32_t word = 0xFFF00000u | (1u << 19) | (1u << 17) | ((f.crc ? 0u : 1u) << 16) |
                              (static_cast<uint32_t>(f.bitrateIndex) << 12) |
                              (static_cast<uint32_t>(f.sampleRateIndex) << 10) |
                              (static_cast<uint32_t>(f.padding) << 9) | (static_cast<uint32_t>(f.mode) << 6) |
                              (static_cast<uint32_t>(f.modeExtension) << 4);
        std::vector<uint8_t> head = {static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                                     static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
        std::vector<uint8_t> side = SideInfo(f);
        if (f.crc) {
            // The CRC covers the header's last two bytes and the side info, starting from preset
            // 0xFFFF.
            std::vector<uint8_t> covered = {head[2], head[3]};
            covered.insert(covered.end(), side.begin(), side.end());
            const uint16_t crc = Crc16Mpeg(covered.data(), static_cast<int32_t>(covered.size() * 8));
            head.push_back(static_cast<uint8_t>(crc >> 8));
            head.push_back(static_cast<uint8_t>(crc));
        }
        // Flipping a bit after the CRC is computed yields a frame whose stored CRC no longer
        // matches.
        if (f.flipSideInfoBit >= 0)
            side[static_cast<size_t>(f.flipSideInfoBit / 8)] ^= static_cast<uint8_t>(0x80u >> (f.flipSideInfoBit % 8));
        head.insert(head.end(), side.begin(), side.end());
        headers.push_back(head);
    }
    std::vector<uint8_t> out;
    for (size_t i = 0; i < frames.size(); ++i) {
        out.insert(out.end(), headers[i].begin(), headers[i].end());
        // Each frame receives exactly its own area slice, so every output frame is
        // BuilderFrameBytes long.
        const size_t end = i + 1 < frames.size() ? static_cast<size_t>(areaStart[i + 1]) : mainStream.size();
        out.insert(out.end(), mainStream.begin() + areaStart[i], mainStream.begin() + static_cast<long>(end));
    }
    return out;
}

}  // namespace kvtest
