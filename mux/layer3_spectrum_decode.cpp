// Spectrum decoding of the writer re-packer: the frame's scalefactors, Huffman-coded values and dequantised
// spectrum, for the re-quantiser (ISO/IEC 11172-3 2.4.2.7 and 2.4.3.4, ISO/IEC 13818-3 2.4.3.2). A second
// implementation of these steps, apart from the decoder's. It stops before stereo processing: the spectrum
// stays in the frame's own stereo coding and, for short blocks, in the bitstream's order.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "decoder/mpeg_tables.h"
#include "mux/layer3_repacker.h"

namespace {

constexpr int kLines = 576;
constexpr int kMaxBigValues = 288;  // 2 x 288 = 576 lines

// Prefix-code trees of the Huffman tables of ISO/IEC 11172-3 Annex B, walked one bit at a time. Matching
// a code this way gives the same pair or quadruple as trying the table's entries in turn, since no code
// is the prefix of another.
struct HuffmanTrees {
    static constexpr int kMaxNodes = 2048;
    // child[node][bit]: > 0 the next node; < 0 a leaf holding -(value + 1); 0 no code goes this way.
    int16_t child[kMaxNodes][2] = {};
    int pairRoot[32];  // by table number; -1 for tables 0, 4 and 14, which have no codes
    int quadRoot[2];   // count1 tables A and B
    int used = 0;

    HuffmanTrees() {
        for (int t = 0; t < 32; ++t) {
            pairRoot[t] = -1;
            const HuffPairTable& table = kHuffPairTables[t];
            if (table.codes == nullptr) continue;
            // Tables 17..23 and 25..31 share the codes of tables 16 and 24 (only linbits differ).
            if (t > 0 && pairRoot[t - 1] >= 0 && kHuffPairTables[t - 1].codes == table.codes) {
                pairRoot[t] = pairRoot[t - 1];
                continue;
            }
            pairRoot[t] = newNode();
            for (int i = 0; i < table.count; ++i) {
                const HuffPairCode& c = table.codes[i];
                add(pairRoot[t], c.code, c.length, c.x * 16 + c.y);
            }
        }
        const HuffQuadCode* quads[2] = {kHuffQuadTableA, kHuffQuadTableB};
        for (int t = 0; t < 2; ++t) {
            quadRoot[t] = newNode();
            for (int i = 0; i < 16; ++i) {
                const HuffQuadCode& c = quads[t][i];
                add(quadRoot[t], c.code, c.length, c.v * 8 + c.w * 4 + c.x * 2 + c.y);
            }
        }
    }

    int newNode() { return used < kMaxNodes ? used++ : kMaxNodes - 1; }

    void add(int root, uint32_t code, int length, int value) {
        int node = root;
        for (int bitIndex = length - 1; bitIndex > 0; --bitIndex) {
            const int bit = static_cast<int>((code >> bitIndex) & 1u);
            if (child[node][bit] == 0) child[node][bit] = static_cast<int16_t>(newNode());
            node = child[node][bit];
        }
        child[node][code & 1u] = static_cast<int16_t>(-(value + 1));
    }

    // The value of the code at the top of bits, of at most avail bits, and its length; -1 when none matches.
    int match(int root, uint32_t bits, int avail, int* length) const {
        int node = root;
        for (int n = 1; n <= 32 && n <= avail; ++n) {
            const int next = child[node][(bits >> (32 - n)) & 1u];
            if (next < 0) {
                *length = n;
                return -next - 1;
            }
            if (next == 0) return -1;
            node = next;
        }
        return -1;
    }
};

const HuffmanTrees& huffmanTrees() {
    static const HuffmanTrees trees;
    return trees;
}

// table_select 4 and 14 name no table in ISO/IEC 11172-3; a stream that uses them anyway is read with the
// codes of tables 5 and 15 (their linbits are 0 all the same).
int pairCodeTable(int tableSelect) {
    if (tableSelect == 4) return 5;
    if (tableSelect == 14) return 15;
    return tableSelect;
}

// |ix|^(4/3) with the exponent as the single-precision value 4/3, in double precision.
double pow43(int magnitude) {
    struct Table {
        double v[256];
        Table() {
            for (int i = 0; i < 256; ++i) v[i] = std::pow(static_cast<double>(i), static_cast<double>(4.0f / 3.0f));
        }
    };
    static const Table table;
    if (magnitude < 256) return table.v[magnitude];
    return std::pow(static_cast<double>(magnitude), static_cast<double>(4.0f / 3.0f));
}

// Lines of a band dequantised with one factor 2^exponent x 32768, the factor rounded to single precision
// before it multiplies |ix|^(4/3).
void dequantizeLines(const int* ix, float* xr, int from, int to, double exponent) {
    from = std::min(std::max(from, 0), kLines);
    to = std::min(std::max(to, 0), kLines);
    if (to <= from) return;
    const double factor = static_cast<float>(std::pow(2.0, exponent) * 32768.0);
    for (int k = from; k < to; ++k) {
        const int v = ix[k];
        const double y = pow43(v < 0 ? -v : v);
        xr[k] = static_cast<float>(v < 0 ? -y * factor : y * factor);
    }
}

// The intensity position that marks a band as not intensity-coded, by scalefactor length: the largest value
// of that length (ISO/IEC 13818-3), and 1 for length 0.
int illegalByLength(int slen) {
    static const int kIllegal[6] = {1, 1, 3, 7, 15, 31};
    return kIllegal[std::min(std::max(slen, 0), 5)];
}

void reportNoHuffmanTable() { std::fputs("****** error: No Huffmantable for that part of bitstream \n", stderr); }

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Main-data cursor

void Layer3Repacker::MainDataCursor::open(const WordBitBuffer& buffer, int offset) {
    data = &buffer;
    offset = std::min(std::max(offset, 0), buffer.bitCount());
    start = buffer.readPos() + offset;
    size = buffer.bitCount() - offset;
    pos = 0;
}

uint32_t Layer3Repacker::MainDataCursor::get(int n) {
    if (n <= 0 || n > 32 || n > left()) return 0;
    const uint32_t v = data->peekAt(start + pos, n);
    pos += n;
    return v;
}

uint32_t Layer3Repacker::MainDataCursor::peek32() const {
    const int avail = left();
    if (avail <= 0) return 0;
    if (avail >= 32) return data->peekAt(start + pos, 32);
    return data->peekAt(start + pos, avail) << (32 - avail);
}

// ---------------------------------------------------------------------------------------------------------
// Frame

int Layer3Repacker::decodeSpectrum() {
    if (slots_.empty()) return -1;
    return decodeSpectrumFrom(slots_[currentSlot_]->mainData, 0);
}

int Layer3Repacker::decodeUnpackedFrame(const WordBitBuffer& frame) {
    if (role_ != RepackerRole::Writer || peekHeader_.capacityWords() == 0) return -1;
    // Header, CRC and side info are parsed from a copy of the frame's first bits, so that the frame itself
    // is never moved, wherever its bits lie in its ring.
    peekHeader_.reset();
    const int copied = std::min(frame.bitCount(), peekHeader_.capacityBits());
    for (int at = 0; at < copied; at += 32) {
        const int n = std::min(32, copied - at);
        peekHeader_.put(frame.peekAt(frame.readPos() + at, n), n);
    }
    // As in repackFrame: every unpacked frame's header is parsed in full.
    firstHeaderSeen_ = false;
    const int mainBits = readHeaderAndSideInfo(peekHeader_);
    if (mainBits < 0 || !sideInfoComplete_) return -1;
    return decodeSpectrumFrom(frame, copied - peekHeader_.bitCount());
}

int Layer3Repacker::decodeSpectrumFrom(const WordBitBuffer& mainData, int offset) {
    if (!sideInfoComplete_) return -1;
    // More than 288 big_values would carry the big-values region past line 576: such a frame is refused
    // before anything is decoded.
    for (int gr = 0; gr < granules_; ++gr)
        for (int ch = 0; ch < channels_; ++ch)
            if (sideInfo_.big_values[gr][ch] > kMaxBigValues) return -1;
    std::memset(&granuleData_, 0, sizeof(granuleData_));
    std::memset(msFlags_, 0, sizeof(msFlags_));
    std::memset(isFlags_, 0, sizeof(isFlags_));
    spectrumReader_.open(mainData, offset);
    for (int gr = 0; gr < granules_; ++gr) {
        for (int ch = 0; ch < channels_; ++ch) {
            const int part2Bits = readScalefactors(ch, gr);
            decodeHuffman(gr, ch, part2Bits);
            dequantize(gr, ch);
        }
        if (header_.mode == 1 && channels_ == 2 && header_.modeExtension != 0) markStereoBands(gr);
    }
    return spectrumReader_.pos;
}

// ---------------------------------------------------------------------------------------------------------
// Scalefactors

int Layer3Repacker::readScalefactors(int channel, int granule) {
    MainDataCursor& in = spectrumReader_;
    RepackSideInfo& si = sideInfo_;
    int* longSf = granuleData_.scalefacL[granule][channel];
    int* shortSf = granuleData_.scalefacS[granule][channel];
    int* illegalL = granuleData_.illegalL[granule][channel];
    int* illegalS = granuleData_.illegalS[granule][channel];
    const bool shortBlock = si.window_switching_flag[granule][channel] == 1 && si.block_type[granule][channel] == 2;
    const bool mixed = shortBlock && si.mixed_block_flag[granule][channel] == 1;
    int bits = 0;
    auto read = [&](int slen) {
        bits += slen;
        return static_cast<int>(in.get(slen));
    };

    if (header_.id == 1) {
        // ISO/IEC 11172-3 2.4.2.7: slen1 for the lower bands, slen2 for the upper ones.
        const int compress = si.scalefac_compress[granule][channel] & 15;
        const int slen1 = kSlen[0][compress];
        const int slen2 = kSlen[1][compress];
        if (shortBlock) {
            int band = 0;
            if (mixed) {
                for (; band < 8; ++band) longSf[band] = read(slen1);
                band = 3;
            }
            for (; band < 12; ++band) {
                const int slen = band < 6 ? slen1 : slen2;
                for (int w = 0; w < 3; ++w) shortSf[3 * band + w] = read(slen);
            }
            for (int b = 0; b <= 12; ++b) illegalS[b] = 7;
            if (mixed)
                for (int b = 0; b <= 22; ++b) illegalL[b] = 7;
        } else {
            static const int kGroupStart[5] = {0, 6, 11, 16, 21};
            for (int group = 0; group < 4; ++group) {
                const bool reuse = granule == 1 && si.scfsi[channel][group] == 1;
                for (int band = kGroupStart[group]; band < kGroupStart[group + 1]; ++band)
                    longSf[band] = reuse ? granuleData_.scalefacL[0][channel][band] : read(group < 2 ? slen1 : slen2);
            }
            for (int b = 0; b <= 22; ++b) illegalL[b] = 7;
        }
        return bits;
    }

    // ISO/IEC 13818-3 2.4.3.2: four scalefactor lengths and a table of band counts by scalefac_compress.
    // Intensity positions apply only to joint stereo (mode 1); in other modes the mode-extension bits
    // mean nothing.
    int slen[4] = {0, 0, 0, 0};
    int table = 0;
    const bool intensityChannel = channel == 1 && header_.mode == 1 && (header_.modeExtension & 1) != 0;
    if (intensityChannel) {
        granuleData_.intensityScale[granule][channel] = si.scalefac_compress[granule][channel] & 1;
        const int c = si.scalefac_compress[granule][channel] >> 1;
        if (c < 180) {
            slen[0] = c / 36;
            slen[1] = (c % 36) / 6;
            slen[2] = (c % 36) % 6;
            table = 3;
        } else if (c < 244) {
            slen[0] = ((c - 180) >> 4) & 3;
            slen[1] = ((c - 180) >> 2) & 3;
            slen[2] = (c - 180) & 3;
            table = 4;
        } else {
            slen[0] = (c - 244) / 3;
            slen[1] = (c - 244) % 3;
            table = 5;
        }
    } else {
        const int c = si.scalefac_compress[granule][channel];
        if (c < 400) {
            slen[0] = (c >> 4) / 5;
            slen[1] = (c >> 4) % 5;
            slen[2] = (c >> 2) & 3;
            slen[3] = c & 3;
            table = 0;
        } else if (c < 500) {
            slen[0] = ((c - 400) >> 2) / 5;
            slen[1] = ((c - 400) >> 2) % 5;
            slen[2] = c & 3;
            table = 1;
        } else {
            slen[0] = (c - 500) / 3;
            slen[1] = (c - 500) % 3;
            table = 2;
            si.preflag[granule][channel] = 1;
        }
    }
    const int kind = shortBlock ? (mixed ? 2 : 1) : 0;
    // Long band 21 and short band 12 carry no scalefactor; values a table would place there are read and
    // dropped.
    int longBand = 0;
    int shortBand = mixed ? 3 : 0;
    for (int part = 0; part < 4; ++part) {
        int count = kNrOfSfb[table][kind][part];
        const int len = slen[part];
        const int illegal = illegalByLength(len);
        if (kind == 0 || (kind == 2 && part == 0)) {
            // Long bands: all of a long block, the first 6 of a mixed block.
            const int longCount = kind == 0 ? count : std::min(count, 6);
            for (int i = 0; i < longCount; ++i, ++longBand) {
                const int v = read(len);
                if (longBand < 21) {
                    longSf[longBand] = v;
                    illegalL[longBand] = illegal;
                }
            }
            count -= longCount;
        }
        // Short bands, counted in windows: three values (windows 0, 1, 2) per band.
        for (int i = 0; i + 3 <= count; i += 3, ++shortBand) {
            for (int w = 0; w < 3; ++w) {
                const int v = read(len);
                if (shortBand < 12) shortSf[3 * shortBand + w] = v;
            }
            if (shortBand < 12) illegalS[shortBand] = illegal;
        }
    }
    return bits;
}

// ---------------------------------------------------------------------------------------------------------
// Huffman decoding

int Layer3Repacker::decodeHuffman(int granule, int channel, int part2Bits) {
    MainDataCursor& in = spectrumReader_;
    RepackSideInfo& si = sideInfo_;
    const HuffmanTrees& trees = huffmanTrees();
    int* ix = granuleData_.ix[granule][channel];
    const int part3 = si.part2_3_length[granule][channel] - part2Bits;
    const int part3Start = in.pos;
    bool reported = false;
    auto noTable = [&]() {
        if (!reported) reportNoHuffmanTable();
        reported = true;
    };

    // Region ends in lines. The big-values region never reaches past 2 x big_values.
    const int bigEnd = 2 * std::min(std::max(si.big_values[granule][channel], 0), kMaxBigValues);
    const int blockType = si.block_type[granule][channel] & 3;
    const int* border = bandTables_[blockType];
    const int* shortBorder = bandTables_[2];
    const int region0 = si.region0_count[granule][channel];
    int end0 = 0;
    int end1 = 0;
    if (si.window_switching_flag[granule][channel] == 1 && blockType == 2) {
        if (si.mixed_block_flag[granule][channel] == 0) {
            end0 = 3 * shortBorder[std::min((region0 + 1) / 3, 13)];
        } else if (header_.id == 1) {
            end0 = shortBorder[std::min(region0 + 1, 13)];
        } else {
            end0 = shortBorder[0] + 2 * (shortBorder[4] - shortBorder[3]);
        }
        end1 = bigEnd;
    } else if (si.window_switching_flag[granule][channel] == 1) {
        si.region1_count[granule][channel] = 20 - region0;
        end0 = border[std::min(region0 + 1, 22)];
        end1 = border[22];
    } else {
        end0 = border[std::min(region0 + 1, 22)];
        // region0_count + region1_count + 2 can name border 23 or 24 of a 23-border table.
        end1 = border[std::min(region0 + si.region1_count[granule][channel] + 2, 22)];
    }
    const int ends[3] = {std::min(end0, bigEnd), std::min(end1, bigEnd), bigEnd};

    // Big values: pairs, each value 15 followed by linbits escape bits, then a sign bit per non-zero value.
    int i = 0;
    for (int region = 0; region < 3; ++region) {
        const int tableSelect = si.table_select[granule][channel][region] & 31;
        const int root = trees.pairRoot[pairCodeTable(tableSelect)];
        const int linbits = kHuffPairTables[tableSelect].linbits;
        for (; i < ends[region]; i += 2) {
            int x = 0;
            int y = 0;
            if (root >= 0) {
                int length = 0;
                const int value = trees.match(root, in.peek32(), in.left(), &length);
                if (value < 0) {
                    noTable();
                } else {
                    in.pos += length;
                    x = value >> 4;
                    y = value & 15;
                    if (x == 15 && linbits > 0) x += static_cast<int>(in.get(linbits));
                    if (x != 0 && in.get(1)) x = -x;
                    if (y == 15 && linbits > 0) y += static_cast<int>(in.get(linbits));
                    if (y != 0 && in.get(1)) y = -y;
                }
            }
            ix[i] = x;
            ix[i + 1] = y;
        }
    }

    // Count1: quadruples of -1, 0 or 1 while the granule's part2_3_length bits last. A quadruple whose code or
    // signs run past their end does not belong to the granule and is dropped, as ISO/IEC 11172-3's reference decoding
    // does.
    const int quadRoot = trees.quadRoot[si.count1table_select[granule][channel] & 1];
    bool lastWasQuad = false;
    while (i <= kLines - 4 && in.pos - part3Start < part3) {
        int length = 0;
        const int value = trees.match(quadRoot, in.peek32(), in.left(), &length);
        if (value < 0) {
            noTable();
            break;
        }
        in.pos += length;
        for (int k = 0; k < 4; ++k) {
            int v = (value >> (3 - k)) & 1;
            if (v != 0 && in.get(1)) v = -v;
            ix[i + k] = v;
        }
        i += 4;
        lastWasQuad = true;
    }
    const int bitsRead = in.pos - part3Start;
    if (bitsRead > part3 && lastWasQuad) {
        i -= 4;
        for (int k = i; k < i + 4; ++k) ix[k] = 0;
    }
    for (int k = i; k < kLines; ++k) ix[k] = 0;

    int last = kLines - 1;
    while (last >= 0 && ix[last] == 0) --last;
    granuleData_.nonzero[granule][channel] = last + 1;

    // The next granule starts part2_3_length bits after this one, whatever was read.
    in.pos = part3Start + part3;
    return bitsRead > part3 ? bitsRead : part3;
}

// ---------------------------------------------------------------------------------------------------------
// Dequantisation

void Layer3Repacker::dequantize(int granule, int channel) {
    const RepackSideInfo& si = sideInfo_;
    const int* ix = granuleData_.ix[granule][channel];
    float* xr = granuleData_.xr[granule][channel];
    const int gain = si.global_gain[granule][channel] - 210;
    const double multiplier = si.scalefac_scale[granule][channel] ? 1.0 : 0.5;
    const int blockType = si.block_type[granule][channel] & 3;
    if (blockType != 2) {
        // ISO/IEC 11172-3 2.4.3.4: long blocks, with the pre-emphasis of preflag. Band 21 has no scalefactor
        // (0) but carries values all the same.
        const int* border = bandTables_[blockType];
        const int* sf = granuleData_.scalefacL[granule][channel];
        const int preflag = si.preflag[granule][channel];
        for (int b = 0; b < 22; ++b) {
            const double exponent = gain / 4.0 - (sf[b] + preflag * kPretab[b]) * multiplier;
            dequantizeLines(ix, xr, border[b], border[b + 1], exponent);
        }
        return;
    }
    // Short blocks (mixed ones too): per window, subblock_gain lowers the step by 8 quarter steps each; no
    // pre-emphasis. Band 12 has no scalefactor (0) but carries values all the same.
    const int* border = bandTables_[2];
    const int* sf = granuleData_.scalefacS[granule][channel];
    for (int b = 0; b < 13; ++b) {
        const int width = border[b + 1] - border[b];
        if (width <= 0) continue;
        for (int w = 0; w < 3; ++w) {
            const int from = 3 * border[b] + w * width;
            const double exponent =
                -sf[3 * b + w] * multiplier + (gain - 8 * si.subblock_gain[granule][channel][w]) / 4.0;
            dequantizeLines(ix, xr, from, from + width, exponent);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Stereo band flags

void Layer3Repacker::markStereoBands(int granule) {
    const RepackSideInfo& si = sideInfo_;
    int* work = stereoWork_.isBandFlags;
    std::fill(work, work + 39, 0);
    const bool intensity = (header_.modeExtension & 1) != 0;
    const bool midSide = (header_.modeExtension & 2) != 0;
    const bool shortKind = si.window_switching_flag[granule][0] == 1 && si.block_type[granule][0] == 2;
    const int* longBorder = bandTables_[0];
    const int* shortBorder = bandTables_[2];

    if (intensity) {
        // Per channel, the first band above the last non-zero value (ISO/IEC 11172-3 2.4.3.4.9.3), as long
        // bands and as short bands (per window by the values themselves).
        int longZero[2] = {0, 0};
        int shortZero[2] = {0, 0};
        int shortZeroWindow[2][3] = {};
        for (int ch = 0; ch < 2; ++ch) {
            const int nonzero = granuleData_.nonzero[granule][ch];
            const float* xr = granuleData_.xr[granule][ch];
            int k = 0;
            while (k < 22 && longBorder[k] < nonzero) ++k;
            longZero[ch] = k;
            int j = 0;
            while (j < 13 && 3 * shortBorder[j] < nonzero) ++j;
            shortZero[ch] = j;
            for (int w = 0; w < 3; ++w) {
                shortZeroWindow[ch][w] = j;
                for (int band = j - 1; band >= 0; --band) {
                    const int width = shortBorder[band + 1] - shortBorder[band];
                    const int from = std::max(0, 3 * shortBorder[band] + w * width);
                    const int to = std::min(kLines, from + std::max(width, 0));
                    bool any = false;
                    for (int line = from; line < to && !any; ++line) any = xr[line] != 0.0f;
                    if (any) {
                        shortZeroWindow[ch][w] = band + 1;
                        break;
                    }
                }
            }
        }
        // A band of the right channel is intensity-coded from its first zero band up, unless its scalefactor
        // holds the illegal position. Above both channels' first zero bands nothing is coded at all.
        if (shortKind) {
            const int m = std::max(shortZero[0], shortZero[1]);
            const int* sf = granuleData_.scalefacS[granule][1];
            const int* illegal = granuleData_.illegalS[granule][1];
            for (int w = 0; w < 3; ++w)
                for (int b = 0; b < m && b < 13; ++b)
                    work[13 * w + b] = b >= shortZeroWindow[1][w] && sf[3 * b + w] != illegal[b] ? 1 : 0;
        } else {
            const int m = std::max(longZero[0], longZero[1]);
            const int* sf = granuleData_.scalefacL[granule][1];
            const int* illegal = granuleData_.illegalL[granule][1];
            for (int b = 0; b < m && b < 22; ++b) work[b] = b >= longZero[1] && sf[b] != illegal[b] ? 1 : 0;
        }
    }

    const int windows = shortKind ? 3 : 1;
    const int bands = shortKind ? 13 : 21;
    for (int w = 0; w < windows; ++w) {
        for (int b = 0; b < bands; ++b) {
            const int flag = shortKind ? 3 * b + w : b;
            if (intensity && work[shortKind ? 13 * w + b : b] == 1) {
                isFlags_[granule][flag] = 1;
            } else if (midSide) {
                msFlags_[granule][flag] = 1;
            }
        }
    }
}
