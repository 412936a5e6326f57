#include "decoder/layer3_bitstream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "decoder/mpeg_frame_format.h"
#include "decoder/mpeg_tables.h"

const SfbBandTable* Layer3BandTable(int32_t bandTableSet, int32_t sampleRate) {
    if (bandTableSet == 2 && (sampleRate == 11025 || sampleRate == 12000)) return SfbBandTableForRate(22050);
    const SfbBandTable* t = SfbBandTableForRate(sampleRate);
    return t != nullptr ? t : &kSfbBandTables[0];
}

// ---------------------------------------------------------------------------------------------------
// Side information and CRC

uint16_t Mp3Crc16(BitBuffer& buffer, int32_t bitCount, uint16_t initial) {
    uint16_t crc = initial;
    int32_t n = bitCount;
    for (; n >= 8; n -= 8) {
        crc = MpegCrc16Byte(crc, static_cast<uint8_t>(buffer.GetBits(8)));
    }
    for (; n > 0; --n) {
        const uint32_t bit = buffer.GetBits(1);
        const bool top = ((crc >> 15) ^ bit) & 1u;
        crc = static_cast<uint16_t>(crc << 1);
        if (top) crc ^= 0x8005;
    }
    return crc;
}

int32_t SideInfoBytes(const Layer3FrameInfo& info) { return Layer3SideInfoBytes(info.mpeg1 != 0, info.channels); }

bool CheckCrc(const Layer3FrameInfo& info, BitBuffer& reader) {
    if (!info.protection) return true;
    // Back to the third byte of the header: the CRC covers the header's last 16 bits and the side info.
    reader.Unread(32);
    uint16_t crc = Mp3Crc16(reader, 16, 0xFFFF);
    const uint32_t stored = reader.GetBits(16);
    const int32_t sideBits = SideInfoBytes(info) * 8;
    crc = Mp3Crc16(reader, sideBits, crc);
    if (crc == stored) {
        reader.Unread(sideBits);
        return true;
    }
    return false;
}

bool ReadSideInfo(BitBuffer& reader, Layer3SideInfo& side, const Layer3FrameInfo& info) {
    for (auto& ch : side.ch) {
        for (auto& g : ch.gr) {
            g.intensityScale = 0;
            g.nonzeroCount = 0;
            g.longOnly = 0;
            g.longSfbCount = 0;
            g.shortSfbCount = 0;
            g.shortSfbCountWindow[0] = g.shortSfbCountWindow[1] = g.shortSfbCountWindow[2] = 0;
            g.hybridSubbands = 0;
        }
    }
    if (!CheckCrc(info, reader)) {
        side.main_data_begin = 0;
        for (auto& ch : side.ch) {
            std::fill(std::begin(ch.scfsi), std::end(ch.scfsi), 0);
            for (auto& g : ch.gr) {
                const int32_t gain = g.global_gain;
                std::memset(&g, 0, sizeof(g));
                g.global_gain = gain;
            }
        }
        return false;
    }
    const Layer3SideInfoLayout layout = Layer3SideInfoLayoutFor(info.mpeg1 != 0, info.channels);
    Layer3SideInfoHead head;
    ReadLayer3SideInfo([&reader](int32_t n) { return reader.GetBits(n); }, layout, head,
                       [&side](int32_t gr, int32_t ch) -> Layer3GranuleInfo& { return side.ch[ch].gr[gr]; });
    side.main_data_begin = head.main_data_begin;
    side.private_bits = head.private_bits;
    for (int32_t ch = 0; ch < 2; ++ch)
        std::copy(std::begin(head.scfsi[ch]), std::end(head.scfsi[ch]), side.ch[ch].scfsi);
    for (int32_t gr = 0; gr < layout.granules; ++gr) {
        for (int32_t ch = 0; ch < layout.channels; ++ch) {
            Layer3GranuleInfo& g = side.ch[ch].gr[gr];
            // Window switching: region 1 runs to the end of the spectrum (band 22, line 576).
            if (g.window_switching_flag) g.region1_count = 20 - g.region0_count;
            // A damaged granule decodes to silence rather than reading nonsense.
            if (g.big_values > 288 || (g.window_switching_flag == 1 && g.block_type == 0)) {
                g.big_values = 0;
                g.part2_3_length = 0;
                g.scalefac_compress = 0;
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Main-data reservoir

bool FillReservoir(BitBuffer& reader, BitBuffer& reservoir, const Layer3SideInfo& side, const Layer3FrameInfo& info) {
    const int32_t n = (info.frameBits - info.headerBits) / 8 - SideInfoBytes(info);
    const int32_t held = reservoir.heldBits / 8;
    const int32_t freeBytes = reservoir.FreeBytes();
    if (freeBytes < n) reservoir.Skip((n - freeBytes) * 8);
    const int32_t copied = reservoir.CopyFrom(reader, n);
    if (copied < n || held < side.main_data_begin) return false;
    reservoir.Skip(reservoir.heldBits);
    reservoir.Unread((side.main_data_begin + n) * 8);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Scalefactors

namespace {

// Intensity position limit of a band read with slen bits (ISO/IEC 13818-3 illegal position).
int32_t IntensityLimit(int32_t slen) {
    static const int32_t kLimits[6] = {1, 1, 3, 7, 15, 31};
    return kLimits[std::min(std::max(slen, 0), 5)];
}

void ReadScalefactorsMpeg1(BitBuffer& r, Layer3GranuleInfo& gi, Layer3Scalefactors& sf, const int32_t* scfsi,
                           int32_t granule) {
    const int32_t slen1 = kSlen[0][gi.scalefac_compress & 15];
    const int32_t slen2 = kSlen[1][gi.scalefac_compress & 15];
    if (gi.window_switching_flag && gi.block_type == 2) {
        int32_t band = 0;
        if (gi.mixed_block_flag) {
            for (; band < 8; ++band) sf.longSf[band] = static_cast<int32_t>(r.GetBits(slen1));
            band = 3;
        }
        for (; band < 12; ++band) {
            const int32_t slen = band < 6 ? slen1 : slen2;
            for (int32_t w = 0; w < 3; ++w) sf.shortSf[w][band] = static_cast<int32_t>(r.GetBits(slen));
        }
        for (int32_t w = 0; w < 3; ++w) sf.shortSf[w][12] = 0;
        std::fill(std::begin(sf.isLimitShort), std::end(sf.isLimitShort), 7);
        if (gi.mixed_block_flag) std::fill(std::begin(sf.isLimitLong), std::end(sf.isLimitLong), 7);
        return;
    }
    static const int32_t kGroupStart[5] = {0, 6, 11, 16, 21};
    for (int32_t group = 0; group < 4; ++group) {
        if (granule == 1 && scfsi[group]) continue;  // keeps granule 0's values
        const int32_t slen = group < 2 ? slen1 : slen2;
        for (int32_t band = kGroupStart[group]; band < kGroupStart[group + 1]; ++band)
            sf.longSf[band] = static_cast<int32_t>(r.GetBits(slen));
    }
    sf.longSf[21] = 0;
    sf.longSf[22] = 0;
    std::fill(std::begin(sf.isLimitLong), std::end(sf.isLimitLong), 7);
}

void ReadScalefactorsMpeg2(BitBuffer& r, Layer3GranuleInfo& gi, Layer3Scalefactors& sf, const Layer3FrameInfo& info,
                           int32_t channel) {
    int32_t slen[4] = {0, 0, 0, 0};
    int32_t category = 0;
    const bool intensityChannel = channel == 1 && info.mode == 1 && (info.modeExtension & 1);
    if (intensityChannel) {
        int32_t isc = gi.scalefac_compress >> 1;
        gi.intensityScale = gi.scalefac_compress & 1;
        if (isc < 180) {
            slen[0] = isc / 36;
            slen[1] = (isc % 36) / 6;
            slen[2] = (isc % 36) % 6;
            category = 3;
        } else if (isc < 244) {
            isc -= 180;
            slen[0] = (isc % 64) >> 4;
            slen[1] = (isc % 16) >> 2;
            slen[2] = isc % 4;
            category = 4;
        } else {
            isc -= 244;
            slen[0] = isc / 3;
            slen[1] = isc % 3;
            category = 5;
        }
        gi.preflag = 0;
    } else {
        int32_t sfc = gi.scalefac_compress;
        if (sfc < 400) {
            slen[0] = (sfc >> 4) / 5;
            slen[1] = (sfc >> 4) % 5;
            slen[2] = (sfc % 16) >> 2;
            slen[3] = sfc % 4;
            gi.preflag = 0;
            category = 0;
        } else if (sfc < 500) {
            sfc -= 400;
            slen[0] = (sfc >> 2) / 5;
            slen[1] = (sfc >> 2) % 5;
            slen[2] = sfc % 4;
            gi.preflag = 0;
            category = 1;
        } else {
            sfc -= 500;
            slen[0] = sfc / 3;
            slen[1] = sfc % 3;
            gi.preflag = 1;
            category = 2;
        }
    }
    const bool shortBlock = gi.window_switching_flag && gi.block_type == 2;
    const bool mixed = shortBlock && gi.mixed_block_flag;
    const int32_t kind = shortBlock ? (mixed ? 2 : 1) : 0;
    // Values are read in one sequence: long bands first (all of a long block, bands 0..5 of a mixed one),
    // then short bands window by window.
    const int32_t longValues = kind == 0 ? 64 : (kind == 2 ? 6 : 0);
    const int32_t firstShortBand = kind == 2 ? 3 : 0;
    int32_t k = 0;
    for (int32_t group = 0; group < 4; ++group) {
        const int32_t count = kNrOfSfb[category][kind][group];
        const int32_t len = slen[group];
        const int32_t limit = IntensityLimit(len);
        for (int32_t i = 0; i < count; ++i, ++k) {
            const int32_t v = static_cast<int32_t>(r.GetBits(len));
            if (k < longValues) {
                if (k < 22) {
                    sf.longSf[k] = v;
                    sf.isLimitLong[k] = limit;
                }
            } else {
                const int32_t s = k - longValues;
                const int32_t band = firstShortBand + s / 3;
                const int32_t w = s % 3;
                if (band < 13) {
                    sf.shortSf[w][band] = v;
                    sf.isLimitShort[band] = limit;
                }
            }
        }
    }
    if (kind == 0) {
        sf.longSf[21] = 0;
        sf.isLimitLong[21] = 0;
        sf.isLimitLong[22] = 0;
        sf.longSf[22] = 0;
    } else {
        for (int32_t w = 0; w < 3; ++w) sf.shortSf[w][12] = 0;
        sf.isLimitShort[12] = mixed ? 0 : 1;
    }
}

}  // namespace

void ReadScalefactors(BitBuffer& reservoir, Layer3GranuleInfo& gi, Layer3Scalefactors& sf, const Layer3FrameInfo& info,
                      const int32_t* scfsi, int32_t granule, int32_t channel) {
    reservoir.markBits = 0;
    if (info.mpeg1) {
        ReadScalefactorsMpeg1(reservoir, gi, sf, scfsi, granule);
    } else {
        ReadScalefactorsMpeg2(reservoir, gi, sf, info, channel);
    }
}

// ---------------------------------------------------------------------------------------------------
// Huffman decoding

namespace {

// A prefix code decoded by table lookup: a root table indexed by the first kRootBits bits and, for longer
// codes, sub-tables indexed by the following bits. An entry is either a leaf carrying the decoded value and
// the whole code's length (a code shorter than its table's index fills every entry that starts with it) or
// the start and index width of a sub-table. Every table of the standard is a complete prefix code, so every
// entry is filled.
struct HuffLookup {
    static constexpr int32_t kRootBits = 8;
    static constexpr int32_t kSubBits = 6;
    static constexpr uint32_t kLeaf = 0x80000000u;
    // Leaf of a pair code with a value of 15 that takes escape bits: the fast path does not apply.
    static constexpr uint32_t kEscape = 0x400000u;
    struct Code {
        uint32_t code;
        int32_t length;
        uint8_t value;
        int32_t total;  // length plus one sign bit per non-zero value (escape bits not counted)
        bool escape;
    };
    // leaf: kLeaf | escape | total << 16 | length << 8 | value; sub-table: width << 24 | start
    std::vector<uint32_t> entries;

    bool Empty() const { return entries.empty(); }

    void Build(const std::vector<Code>& codes) {
        entries.clear();
        if (codes.empty()) return;
        BuildLevel(codes, 0, kRootBits);
    }

    // The leaf of the code at the top bits of w (at most 19 bits are needed).
    uint32_t Leaf(uint64_t w) const {
        uint32_t entry = entries[w >> (64 - kRootBits)];
        int32_t consumed = kRootBits;
        while (!(entry & kLeaf)) {
            const int32_t width = static_cast<int32_t>(entry >> 24);
            entry = entries[(entry & 0xFFFFFFu) + static_cast<uint32_t>((w << consumed) >> (64 - width))];
            consumed += width;
        }
        return entry;
    }

    // One or two pair codes at once: for each kDualBits-bit prefix that starts with a whole pair code, its sign
    // bits and no escape, the signed values of that pair and, when a second such pair follows within the
    // prefix, of that one too (each value stored plus 15 in 5 bits, from bit 5 up; a missing second pair
    // reads as zeros), the number of pairs (bits 25-26) and the bits they take (bits 0-4); 0 for any other
    // prefix. The pairs are read exactly as one at a time would.
    static constexpr int32_t kDualBits = 10;
    std::vector<uint32_t> dual;

    void BuildDual() {
        dual.assign(entries.empty() ? 0 : size_t{1} << kDualBits, 0u);
        for (uint32_t prefix = 0; prefix < dual.size(); ++prefix) {
            const uint64_t w = static_cast<uint64_t>(prefix) << (64 - kDualBits);
            uint32_t packed = (15u << 15) | (15u << 20);
            int32_t used = 0;
            uint32_t pairs = 0;
            for (; pairs < 2; ++pairs) {
                const uint32_t leaf = Leaf(w << used);
                const int32_t total = static_cast<int32_t>((leaf >> 16) & 0x3F);
                if ((leaf & kEscape) || used + total > kDualBits) break;
                int32_t at = used + static_cast<int32_t>((leaf >> 8) & 0x3F);
                const uint32_t shift = 5 + 10 * pairs;
                packed &= ~(0x3FFu << shift);
                for (int32_t k = 0; k < 2; ++k) {
                    int32_t v = static_cast<int32_t>((leaf >> (4 - 4 * k)) & 15);
                    if (v != 0 && ((w << at) >> 63) != 0) v = -v;
                    at += v != 0;
                    packed |= static_cast<uint32_t>(v + 15) << (shift + 5 * k);
                }
                used += total;
            }
            dual[prefix] = pairs == 0 ? 0u : packed | (pairs << 25) | static_cast<uint32_t>(used);
        }
    }

private:
    // Fills the table for the codes whose first `consumed` bits are already decoded; returns its start.
    uint32_t BuildLevel(const std::vector<Code>& codes, int32_t consumed, int32_t width) {
        const uint32_t start = static_cast<uint32_t>(entries.size());
        // Unreachable with complete codes; reads like a walk that found no code.
        entries.resize(entries.size() + (size_t{1} << width), kLeaf | (32u << 16) | (32u << 8));
        std::vector<std::vector<Code>> longer(size_t{1} << width);
        for (const Code& c : codes) {
            const int32_t rest = c.length - consumed;
            if (rest <= width) {
                const uint32_t bits = c.code & ((1u << rest) - 1u);
                const uint32_t first = bits << (width - rest);
                for (uint32_t i = 0; i < (1u << (width - rest)); ++i)
                    entries[start + first + i] = kLeaf | (c.escape ? kEscape : 0u) |
                                                 (static_cast<uint32_t>(c.total) << 16) |
                                                 (static_cast<uint32_t>(c.length) << 8) | c.value;
            } else {
                longer[(c.code >> (rest - width)) & ((1u << width) - 1u)].push_back(c);
            }
        }
        for (size_t idx = 0; idx < longer.size(); ++idx) {
            if (longer[idx].empty()) continue;
            int32_t maxRest = 0;
            for (const Code& c : longer[idx]) maxRest = std::max(maxRest, c.length - consumed - width);
            const int32_t subWidth = std::min(maxRest, kSubBits);
            const uint32_t sub = BuildLevel(longer[idx], consumed + width, subWidth);
            entries[start + idx] = (static_cast<uint32_t>(subWidth) << 24) | sub;
        }
        return start;
    }
};

struct HuffTrees {
    HuffLookup pair[32];
    HuffLookup quad[2];
    HuffTrees() {
        for (int32_t t = 0; t < 32; ++t) {
            const HuffPairTable& tab = kHuffPairTables[t];
            if (tab.codes == nullptr) continue;
            std::vector<HuffLookup::Code> codes;
            for (int32_t i = 0; i < tab.count; ++i) {
                const HuffPairCode& c = tab.codes[i];
                const int32_t total = c.length + (c.x != 0) + (c.y != 0);
                const bool escape = tab.linbits > 0 && (c.x == 15 || c.y == 15);
                codes.push_back({c.code, c.length, static_cast<uint8_t>(c.x * 16 + c.y), total, escape});
            }
            pair[t].Build(codes);
            pair[t].BuildDual();
        }
        const HuffQuadCode* quads[2] = {kHuffQuadTableA, kHuffQuadTableB};
        for (int32_t t = 0; t < 2; ++t) {
            std::vector<HuffLookup::Code> codes;
            for (int32_t i = 0; i < 16; ++i) {
                const HuffQuadCode& c = quads[t][i];
                const int32_t total = c.length + c.v + c.w + c.x + c.y;
                codes.push_back(
                    {c.code, c.length, static_cast<uint8_t>(c.v * 8 + c.w * 4 + c.x * 2 + c.y), total, false});
            }
            quad[t].Build(codes);
        }
    }
};

const HuffTrees& Trees() {
    static const HuffTrees trees;
    return trees;
}

// Reads the reservoir ring from the granule's position on without moving it; the caller settles the ring's
// counters afterwards. Like BitBuffer::GetBits it never checks the held bits: a run past the budget reads
// whatever the ring holds there.
class RingBits {
public:
    explicit RingBits(const BitBuffer& ring)
        : data_(ring.data),
          mask_(static_cast<uint32_t>(ring.sizeBytes - 1)),
          nextByte_(static_cast<uint32_t>(ring.readPosBits) >> 3) {
        Fill();
        const int32_t lead = ring.readPosBits & 7;
        cache_ <<= lead;
        cacheBits_ -= lead;
    }
    // At least the next 48 bits, most significant first, in the top of the result.
    uint64_t Peek48() {
        if (cacheBits_ < 48) Fill();
        return cache_;
    }
    // Moves on by n <= 48 bits after a Peek48.
    void AdvancePeeked(int32_t n) {
        cache_ <<= n;
        cacheBits_ -= n;
        consumed_ += n;
    }
    // The next 32 bits, most significant first.
    uint32_t Peek32() {
        if (cacheBits_ < 32) Fill();
        return static_cast<uint32_t>(cache_ >> 32);
    }
    void Advance(int32_t n) {
        if (cacheBits_ < n) Fill();
        cache_ <<= n;
        cacheBits_ -= n;
        consumed_ += n;
    }
    uint32_t Get(int32_t n) {
        if (n == 0) return 0;
        const uint32_t v = Peek32() >> (32 - n);
        Advance(n);
        return v;
    }
    int64_t Consumed() const { return consumed_; }

private:
    // Whole bytes until more than 56 bits are held. Away from the end of the ring they come from one 8-byte
    // load: the bits below the held ones then hold the following bytes instead of zeros, and no reader looks
    // at them (every use stays within the bits Peek48 or Peek32 promise).
    void Fill() {
        const uint32_t at = nextByte_ & mask_;
        if (at + 8 <= mask_ + 1) {
            uint64_t word;
            std::memcpy(&word, data_ + at, sizeof word);
            cache_ |= __builtin_bswap64(word) >> cacheBits_;
            const int32_t bytes = (64 - cacheBits_) >> 3;
            nextByte_ += static_cast<uint32_t>(bytes);
            cacheBits_ += 8 * bytes;
            return;
        }
        while (cacheBits_ <= 56) {
            cache_ |= static_cast<uint64_t>(data_[nextByte_ & mask_]) << (56 - cacheBits_);
            ++nextByte_;
            cacheBits_ += 8;
        }
    }

    const uint8_t* data_;
    uint32_t mask_;
    uint32_t nextByte_;
    uint64_t cache_ = 0;
    int32_t cacheBits_ = 0;
    int64_t consumed_ = 0;
};

// One pair from the top bits of w (the next 48 bits of the stream) with the region's table; returns the bits
// it takes. The code (at most 19 bits), escape bits and signs of both values (at most 2 x (13 + 1)) all lie
// in those 48 bits. Signs are applied without branches: they are random.
inline int32_t DecodePair(uint64_t w, const HuffLookup& tree, int32_t linbits, int32_t* out) {
    const uint32_t leaf = tree.Leaf(w);
    int32_t used = static_cast<int32_t>((leaf >> 8) & 0x3F);
    int32_t x = static_cast<int32_t>((leaf >> 4) & 15);
    int32_t y = static_cast<int32_t>(leaf & 15);
    if (!(leaf & HuffLookup::kEscape)) {
        // No escape bits: the whole length is known from the table, so the next code's lookup does
        // not wait for the signs.
        const int32_t nzx = x != 0;
        const int32_t nzy = y != 0;
        const int32_t sx = static_cast<int32_t>((w << used) >> 63) & nzx;
        const int32_t sy = static_cast<int32_t>((w << (used + nzx)) >> 63) & nzy;
        out[0] = (x ^ -sx) + sx;
        out[1] = (y ^ -sy) + sy;
        return static_cast<int32_t>((leaf >> 16) & 0x3F);
    }
    if (x == 15 && linbits > 0) {
        x += static_cast<int32_t>((w << used) >> (64 - linbits));
        used += linbits;
    }
    int32_t nz = x != 0;
    int32_t sign = static_cast<int32_t>((w << used) >> 63) & nz;
    used += nz;
    x = (x ^ -sign) + sign;
    if (y == 15 && linbits > 0) {
        y += static_cast<int32_t>((w << used) >> (64 - linbits));
        used += linbits;
    }
    nz = y != 0;
    sign = static_cast<int32_t>((w << used) >> 63) & nz;
    used += nz;
    y = (y ^ -sign) + sign;
    out[0] = x;
    out[1] = y;
    return used;
}

// Where the three big-value regions end, each cut at 2 x big_values. In a granule of short blocks region 1
// runs to the end of the big values and region 2 is empty.
void BigValueRegionEnds(const Layer3GranuleInfo& gi, const Layer3FrameInfo& info, bool shortBlock, int32_t ends[3]) {
    const int16_t* longB = info.bands->longBorders;
    const int16_t* shortB = info.bands->shortBorders;
    int32_t region1;
    int32_t region2;
    if (shortBlock && !gi.mixed_block_flag) {
        region1 = 3 * shortB[std::min((gi.region0_count + 1) / 3, 13)];
        region2 = 576;
    } else if (shortBlock) {
        region1 = info.mpeg1 ? longB[std::min(gi.region0_count + 1, 22)] : longB[6] + 2 * (shortB[4] - shortB[3]);
        region2 = 576;
    } else {
        region1 = longB[std::min(gi.region0_count + 1, 22)];
        // A region-2 index past the band table is clamped to the last boundary.
        region2 = longB[std::min(gi.region0_count + gi.region1_count + 2, 22)];
    }
    const int32_t bigEnd = 2 * gi.big_values;
    ends[0] = std::min(region1, bigEnd);
    ends[1] = std::min(region2, bigEnd);
    ends[2] = bigEnd;
}

// The big values, pair by pair with each region's table, from line 0; returns the line after the last pair.
// The bit budget is not tested here.
int32_t DecodeBigValues(RingBits& bits, const HuffTrees& trees, const Layer3GranuleInfo& gi, const int32_t ends[3],
                        int32_t* values) {
    int32_t i = 0;
    for (int32_t region = 0; region < 3; ++region) {
        const int32_t end = std::max(ends[region], i);
        const HuffPairTable& tab = kHuffPairTables[gi.table_select[region] & 31];
        const HuffLookup& tree = trees.pair[gi.table_select[region] & 31];
        if (tree.Empty()) {
            for (; i < end; ++i) values[i] = 0;
            continue;
        }
        const int32_t linbits = tab.linbits;
        const uint32_t* dual = tree.dual.data();
        // Up to two pairs per lookup while two would lie in the region; a long or escaped code one at a time.
        while (i < end) {
            const uint64_t w = bits.Peek48();
            const uint32_t d = i + 4 <= end ? dual[w >> (64 - HuffLookup::kDualBits)] : 0u;
            if (d != 0) {
                bits.AdvancePeeked(static_cast<int32_t>(d & 31));
                values[i] = static_cast<int32_t>((d >> 5) & 31) - 15;
                values[i + 1] = static_cast<int32_t>((d >> 10) & 31) - 15;
                values[i + 2] = static_cast<int32_t>((d >> 15) & 31) - 15;
                values[i + 3] = static_cast<int32_t>((d >> 20) & 31) - 15;
                // With one pair the zeros written for a second are overwritten by the next one (i + 2 < end).
                i += 2 * static_cast<int32_t>(d >> 25);
                continue;
            }
            bits.AdvancePeeked(DecodePair(w, tree, linbits, values + i));
            i += 2;
        }
    }
    return i;
}

// Count-1 quadruples from line i while the granule's part2_3_length lasts (markStart: the bits of the granule
// read before the spectrum); returns the line after the last quadruple.
int32_t DecodeCount1(RingBits& bits, const HuffTrees& trees, const Layer3GranuleInfo& gi, int32_t markStart, int32_t i,
                     int32_t* values) {
    const HuffLookup& qtree = trees.quad[gi.count1table_select & 1];
    while (markStart + static_cast<int32_t>(bits.Consumed()) < gi.part2_3_length && i <= 572) {
        const uint64_t w = bits.Peek48();
        const uint32_t leaf = qtree.Leaf(w);
        const uint32_t q = leaf & 15;
        int32_t used = static_cast<int32_t>((leaf >> 8) & 0x3F);
        bits.AdvancePeeked(static_cast<int32_t>((leaf >> 16) & 0x3F));
        for (int32_t k = 0; k < 4; ++k) {
            const int32_t nz = static_cast<int32_t>((q >> (3 - k)) & 1);
            const int32_t sign = static_cast<int32_t>((w << used) >> 63) & nz;
            used += nz;
            values[i + k] = (nz ^ -sign) + sign;
        }
        i += 4;
    }
    return i;
}

// Ends the granule's spectrum at line i: a last quadruple that ran past the budget is dropped and every line
// after the coded ones is zero. The reservoir then sits exactly part2_3_length bits after the granule's start,
// whatever was read.
void EndSpectrum(BitBuffer& reservoir, const RingBits& bits, const Layer3GranuleInfo& gi, int32_t markStart, int32_t i,
                 int32_t* values) {
    const int32_t consumed = static_cast<int32_t>(bits.Consumed());
    if (markStart + consumed > gi.part2_3_length) {
        const int32_t from = std::max(i - 4, 0);
        for (int32_t k = from; k < i; ++k) values[k] = 0;
        i = from;
    }
    for (int32_t k = i; k < 576; ++k) values[k] = 0;
    if (consumed > 0) reservoir.Skip(consumed);
    const int32_t delta = gi.part2_3_length - reservoir.markBits;
    if (delta > 0) reservoir.Skip(delta);
    if (delta < 0) reservoir.Unread(-delta);
}

// The line after the last non-zero value, at least 1.
int32_t NonzeroCount(const int32_t* values) {
    int32_t last = 575;
    while (last >= 0 && values[last] == 0) --last;
    return last + 1 > 0 ? last + 1 : 1;
}

// The band counts requantisation and stereo processing use: whether the granule is treated as long blocks,
// and the long or short bands up to the non-zero region (for short blocks also per window).
void CountCodedBands(Layer3GranuleInfo& gi, const Layer3FrameInfo& info, bool shortBlock, const int32_t* values) {
    const int16_t* longB = info.bands->longBorders;
    const int16_t* shortB = info.bands->shortBorders;
    const int32_t mixedLimit = info.mpeg1 ? longB[7] : longB[5];
    gi.longOnly = !(shortBlock && (!gi.mixed_block_flag || gi.nonzeroCount > mixedLimit));
    gi.longSfbCount = 0;
    gi.shortSfbCount = 0;
    gi.shortSfbCountWindow[0] = gi.shortSfbCountWindow[1] = gi.shortSfbCountWindow[2] = 0;
    if (gi.longOnly) {
        int32_t b = 0;
        while (b < 22 && longB[b] < gi.nonzeroCount) ++b;
        gi.longSfbCount = b;
        return;
    }
    int32_t b = 0;
    while (b < 13 && 3 * shortB[b] < gi.nonzeroCount) ++b;
    gi.shortSfbCount = b;
    const int32_t lowest = gi.mixed_block_flag ? 3 : 0;
    for (int32_t w = 0; w < 3; ++w) {
        gi.shortSfbCountWindow[w] = gi.shortSfbCount;
        for (int32_t band = gi.shortSfbCount - 1; band >= lowest; --band) {
            const int32_t width = shortB[band + 1] - shortB[band];
            const int32_t start = 3 * shortB[band] + w * width;
            bool nonzero = false;
            for (int32_t k = 0; k < width; ++k) nonzero = nonzero || values[start + k] != 0;
            if (nonzero) {
                gi.shortSfbCountWindow[w] = band + 1;
                break;
            }
        }
    }
}

}  // namespace

void DecodeSpectrum(BitBuffer& reservoir, int32_t* values, Layer3GranuleInfo& gi, const Layer3FrameInfo& info) {
    const HuffTrees& trees = Trees();
    const bool shortBlock = gi.window_switching_flag && gi.block_type == 2;
    int32_t ends[3];
    BigValueRegionEnds(gi, info, shortBlock, ends);

    RingBits bits(reservoir);
    const int32_t markStart = reservoir.markBits;
    int32_t i = DecodeBigValues(bits, trees, gi, ends, values);
    i = DecodeCount1(bits, trees, gi, markStart, i, values);
    EndSpectrum(reservoir, bits, gi, markStart, i, values);

    gi.nonzeroCount = NonzeroCount(values);
    CountCodedBands(gi, info, shortBlock, values);
}
