#include "mux/l3_huffman_coder.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "decoder/mpeg_tables.h"
#include "kernels/vector_kernels.h"
#include "mux/l3_bit_ring.h"
#include "mux/l3_huffman_tables.h"

namespace {

// Pair tables are addressed by x * 16 + y whatever their size, so one index serves every table of a row.
constexpr int32_t kPairIndexes = 256;

// Per row, the code lengths with sign bits of all its tables packed into one 64-bit word, 21 bits per table:
// one pass over a region adds up every candidate at once. A pair costs at most 19 + 2 + 2 x 13 = 47 bits,
// so 288 pairs stay below 2^21 and the fields never carry into each other.
constexpr int32_t kPackShift = 21;
constexpr uint64_t kPackMask = (uint64_t{1} << kPackShift) - 1;

struct PackedRow {
    uint64_t lengths[kPairIndexes];
    uint64_t linbits;  // the tables' escape widths, packed like the lengths (0 for rows without escapes)
};

struct PairCodeBook {
    uint32_t code[kPairIndexes];
    uint8_t length[kPairIndexes];  // code word only
    uint8_t lengthWithSigns[kPairIndexes];
};

struct CoderTables {
    PairCodeBook books[32];
    PackedRow rows[kHuffTableSelectRows];
    uint8_t count1Length[2][16];  // with sign bits

    CoderTables();
};

const CoderTables& coderTables() {
    static const CoderTables tables;
    return tables;
}

template <bool Escape>
void countRowPacked(const PackedRow& row, const int32_t* a, int32_t pairs, int32_t* bits) {
    uint64_t sum = 0;
    for (int32_t i = 0; i < 2 * pairs; i += 2) {
        int32_t x = a[i];
        int32_t y = a[i + 1];
        if (Escape) {
            // Values of 15 and more share the code word of 15 and add the table's linbits.
            sum += row.linbits * static_cast<uint64_t>((x >= 15) + (y >= 15));
            x = std::min(x, 15);
            y = std::min(y, 15);
        }
        sum += row.lengths[x * 16 + y];
    }
    bits[0] = static_cast<int32_t>(sum & kPackMask);
    bits[1] = static_cast<int32_t>((sum >> kPackShift) & kPackMask);
    bits[2] = static_cast<int32_t>((sum >> (2 * kPackShift)) & kPackMask);
}

void countNothing(const int32_t*, int32_t, int32_t* bits) { bits[0] = bits[1] = bits[2] = 0; }

template <int32_t Row>
void countPlain(const int32_t* a, int32_t pairs, int32_t* bits) {
    countRowPacked<false>(coderTables().rows[Row], a, pairs, bits);
}

template <int32_t Row>
void countEscape(const int32_t* a, int32_t pairs, int32_t* bits) {
    countRowPacked<true>(coderTables().rows[Row], a, pairs, bits);
}

CoderTables::CoderTables() : books(), rows(), count1Length() {
    for (int32_t t = 0; t < 32; ++t) {
        const HuffPairTable& table = kHuffPairTables[t];
        for (int32_t i = 0; i < table.count; ++i) {
            const HuffPairCode& c = table.codes[i];
            const int32_t index = c.x * 16 + c.y;
            books[t].code[index] = c.code;
            books[t].length[index] = c.length;
            books[t].lengthWithSigns[index] = static_cast<uint8_t>(c.length + (c.x != 0) + (c.y != 0));
        }
    }
    for (int32_t r = 0; r < kHuffTableSelectRows; ++r) {
        const HuffTableSelectRow& row = HuffTableSelectTable[r];
        for (int32_t k = 0; k < row.tableCount; ++k) {
            const int32_t t = row.tables[k];
            if (t == 0) continue;
            const int32_t shift = k * kPackShift;
            for (int32_t i = 0; i < kPairIndexes; ++i)
                rows[r].lengths[i] |= static_cast<uint64_t>(books[t].lengthWithSigns[i]) << shift;
            rows[r].linbits |= static_cast<uint64_t>(kHuffPairTables[t].linbits) << shift;
        }
    }
    const HuffQuadCode* quads[2] = {kHuffQuadTableA, kHuffQuadTableB};
    for (int32_t t = 0; t < 2; ++t) {
        for (int32_t i = 0; i < 16; ++i) {
            const HuffQuadCode& c = quads[t][i];
            count1Length[t][c.v * 8 + c.w * 4 + c.x * 2 + c.y] = static_cast<uint8_t>(c.length + c.v + c.w + c.x + c.y);
        }
    }
}

// Up to 64 bits gathered before they go to the ring in at most two writes.
class BitPacker {
public:
    void add(uint32_t bits, int32_t n) {
        value_ = (value_ << n) | bits;
        count_ += n;
    }
    void flush(EncoderBitRing* ring) {
        if (count_ > 32) {
            bitRingPut(ring, static_cast<uint32_t>(value_ >> 32), count_ - 32);
            bitRingPut(ring, static_cast<uint32_t>(value_), 32);
        } else {
            bitRingPut(ring, static_cast<uint32_t>(value_), count_);
        }
    }

private:
    uint64_t value_ = 0;
    int32_t count_ = 0;
};

// Bands of the regions. Window switching: region 0 is 9 short-block entries (3 bands x 3 windows) or 8 long
// bands, region 1 the rest (ISO/IEC 11172-3 2.4.2.7: region0_count is implied, region 2 is empty).
// Long blocks: a third of the bands that hold big values in region 0, half the rest in region 1, limited to
// what region0_count (4 bits) and region1_count (3 bits) can say.
void splitRegions(int32_t blockType, int32_t bigValues, int32_t bandCount, const int32_t* borders,
                  int32_t* regionBands) {
    if (blockType != 0) {
        regionBands[0] = blockType == 2 ? 9 : 8;
        regionBands[1] = 36;
        regionBands[2] = 0;
        return;
    }
    int32_t d = 0;
    while (d < bandCount && borders[d] - borders[0] < 2 * bigValues) ++d;
    int32_t r0 = 1;
    if (d > 1) r0 = std::min(static_cast<int32_t>(std::floor(static_cast<float>(d) * 0.33333334f + 0.5f)), 16);
    const int32_t e = d - r0;
    if (e <= 1) {
        regionBands[0] = r0;
        regionBands[1] = 1;
        regionBands[2] = 0;
        return;
    }
    const int32_t r1 = std::min((e + 1) / 2, 8);
    regionBands[0] = r0;
    regionBands[1] = r1;
    regionBands[2] = e - r1;
}

// More than any granule can hold: what a region costs when a value is beyond the last escape table's reach.
constexpr int32_t kUncodableBits = 1 << 20;

void selectRegionTables(const int32_t* a, const int32_t* bandMax, int32_t bandCount, const int32_t* borders,
                        const int32_t* regionBands, L3HuffmanInfo* out) {
    int32_t valuesLeft = 2 * out->big_values;
    int32_t band = 0;
    int32_t start = 0;
    out->bigValueBits = 0;
    for (int32_t r = 0; r < 3; ++r) {
        out->table_select[r] = 0;
        out->regionBits[r] = 0;
        out->regionPairs[r] = 0;
        if (r >= out->regionCount) continue;
        int32_t values = 0;
        int32_t largest = 0;
        for (int32_t k = 0; k < regionBands[r] && band < bandCount && valuesLeft > 0; ++k, ++band) {
            const int32_t take = std::min(borders[band + 1] - borders[band], valuesLeft);
            values += take;
            valuesLeft -= take;
            largest = std::max(largest, bandMax[band]);
        }
        const int32_t pairs = values / 2;
        out->regionPairs[r] = pairs;
        if (pairs > 0) {
            int32_t row = 0;
            while (row < kHuffTableSelectRows && HuffTableSelectTable[row].largest < largest) ++row;
            if (row == kHuffTableSelectRows) {
                out->regionBits[r] = kUncodableBits;
            } else {
                const HuffTableSelectRow& sel = HuffTableSelectTable[row];
                int32_t bits[3];
                sel.counter(a + start, pairs, bits);
                int32_t best = 0;
                for (int32_t k = 1; k < sel.tableCount; ++k)
                    if (bits[k] < bits[best]) best = k;
                out->table_select[r] = sel.tables[best];
                out->regionBits[r] = bits[best];
            }
        }
        out->bigValueBits += out->regionBits[r];
        start += 2 * pairs;
    }
    out->region0_count = regionBands[0] - 1;
    out->region1_count = regionBands[1] - 1;
}

}  // namespace

// Row order and table pairs as ISO/IEC 11172-3 encoders use them: the smallest tables that reach the value,
// the escape tables with the fewest linbits that still reach it.
const HuffTableSelectRow HuffTableSelectTable[kHuffTableSelectRows] = {
    {0, 1, {0, 0, 0}, countNothing},         {1, 1, {1, 0, 0}, countPlain<1>},
    {2, 2, {2, 3, 0}, countPlain<2>},        {3, 2, {5, 6, 0}, countPlain<3>},
    {5, 3, {7, 8, 9}, countPlain<4>},        {7, 3, {10, 11, 12}, countPlain<5>},
    {15, 2, {13, 15, 0}, countPlain<6>},     {16, 2, {16, 24, 0}, countEscape<7>},
    {18, 2, {17, 24, 0}, countEscape<8>},    {22, 2, {18, 24, 0}, countEscape<9>},
    {30, 2, {19, 24, 0}, countEscape<10>},   {46, 2, {20, 25, 0}, countEscape<11>},
    {78, 2, {20, 26, 0}, countEscape<12>},   {142, 2, {21, 27, 0}, countEscape<13>},
    {270, 2, {21, 28, 0}, countEscape<14>},  {526, 2, {22, 29, 0}, countEscape<15>},
    {1038, 2, {22, 30, 0}, countEscape<16>}, {2062, 2, {23, 30, 0}, countEscape<17>},
    {8206, 2, {23, 31, 0}, countEscape<18>},
};

int32_t huffCount1Length(int32_t count1Table, int32_t index) {
    return coderTables().count1Length[count1Table & 1][index & 15];
}

int32_t huffPairLength(int32_t tableId, int32_t x, int32_t y) {
    return coderTables().books[tableId & 31].lengthWithSigns[(x & 15) * 16 + (y & 15)];
}

int32_t huffmanCoderCreate(HuffmanCoderState** out) {
    *out = new (std::nothrow) HuffmanCoderState();
    if (*out == nullptr) return 1;
    coderTables();  // built here rather than inside the first rate-loop pass
    return 0;
}

void huffmanCoderFree(HuffmanCoderState* state) { std::unique_ptr<HuffmanCoderState> owned(state); }

int32_t l3CodeGranuleSpectrum(HuffmanCoderState* state, const int32_t* q, const int32_t* bandMax, int32_t blockType,
                              int32_t bandCount, const int32_t* borders, L3HuffmanInfo* out) {
    int32_t* a = state->absValues;
    vecAbsInt(q, a, kL3Lines);

    // Zero region: pairs of zeros from the end.
    int32_t n = borders[bandCount];
    while (n > 0 && a[n - 2] == 0 && a[n - 1] == 0) n -= 2;
    out->zeroCount = kL3Lines - n;

    // Count1 region: quadruples of values 0 and 1 from there down to the first value above 1.
    const uint8_t(*length)[16] = coderTables().count1Length;
    int32_t sumA = 0;
    int32_t sumB = 0;
    int32_t quads = 0;
    while (n >= 4 && (a[n - 4] | a[n - 3] | a[n - 2] | a[n - 1]) <= 1) {
        const int32_t index = a[n - 4] * 8 + a[n - 3] * 4 + a[n - 2] * 2 + a[n - 1];
        sumA += length[0][index];
        sumB += length[1][index];
        n -= 4;
        ++quads;
    }
    out->count1 = quads;
    out->count1Table = sumB < sumA ? 1 : 0;
    out->count1Bits = sumB < sumA ? sumB : sumA;
    out->big_values = n / 2;

    out->regionCount = blockType == 0 ? 3 : 2;
    int32_t regionBands[3];
    splitRegions(blockType, out->big_values, bandCount, borders, regionBands);
    selectRegionTables(a, bandMax, bandCount, borders, regionBands, out);

    out->huffmanBits = out->bigValueBits + out->count1Bits;
    return out->huffmanBits;
}

void huffEncodeBigValues(const int32_t* pair, int32_t tableId, EncoderBitRing* ring) {
    const HuffPairTable& table = kHuffPairTables[tableId & 31];
    if (table.codes == nullptr) return;
    const PairCodeBook& book = coderTables().books[tableId & 31];
    const int32_t x = pair[0];
    const int32_t y = pair[1];
    const int32_t ax = x < 0 ? -x : x;
    const int32_t ay = y < 0 ? -y : y;
    const int32_t linbits = table.linbits;
    const int32_t cx = std::min(ax, 15);
    const int32_t cy = std::min(ay, 15);
    const int32_t index = cx * 16 + cy;
    BitPacker bits;
    bits.add(book.code[index], book.length[index]);
    // Escape bits only exist in tables with linbits; tables 13 and 15 code 15 itself.
    if (linbits > 0 && cx == 15) bits.add(static_cast<uint32_t>(ax - 15), linbits);
    if (ax != 0) bits.add(x < 0 ? 1u : 0u, 1);
    if (linbits > 0 && cy == 15) bits.add(static_cast<uint32_t>(ay - 15), linbits);
    if (ay != 0) bits.add(y < 0 ? 1u : 0u, 1);
    bits.flush(ring);
}

void huffEncodeCount1(const int32_t* quadruple, int32_t count1Table, EncoderBitRing* ring) {
    const HuffQuadCode* table = (count1Table & 1) ? kHuffQuadTableB : kHuffQuadTableA;
    int32_t index = 0;
    for (int32_t k = 0; k < 4; ++k) index = index * 2 + (quadruple[k] != 0 ? 1 : 0);
    BitPacker bits;
    bits.add(table[index].code, table[index].length);
    for (int32_t k = 0; k < 4; ++k)
        if (quadruple[k] != 0) bits.add(quadruple[k] < 0 ? 1u : 0u, 1);
    bits.flush(ring);
}

int32_t l3EncodeSpectrum(const int32_t* q, const L3HuffmanInfo& info, EncoderBitRing* ring) {
    const int64_t before = bitRingTotalBits(ring);
    int32_t i = 0;
    for (int32_t r = 0; r < 3; ++r) {
        for (int32_t p = 0; p < info.regionPairs[r]; ++p, i += 2)
            huffEncodeBigValues(q + i, info.table_select[r], ring);
    }
    i = 2 * info.big_values;
    for (int32_t c = 0; c < info.count1; ++c, i += 4) huffEncodeCount1(q + i, info.count1Table, ring);
    return static_cast<int32_t>(bitRingTotalBits(ring) - before);
}
