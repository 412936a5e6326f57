// scalefac_compress for MPEG-1 and MPEG-2/2.5: the chosen value is the cheapest that can carry the
// scalefactors (against an exhaustive search), and the project decoder's ReadScalefactors, which decodes
// scalefac_compress as ISO/IEC 11172-3 and 13818-3 define it, reads back exactly the scalefactors written
// with the chosen partitions and bit widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "decoder/bit_buffer.h"
#include "decoder/layer3_bitstream.h"
#include "decoder/mpeg_tables.h"
#include "mux/l3_psy.h"
#include "mux/l3_quantizer.h"
#include "tests/support/bits.h"

using kvtest::BitWriter;

namespace {

// Long blocks carry bits in slots 0 to 20, and short blocks in 12 bands of 3 windows; the last
// band's slots are never written.
int32_t EntriesOf(int32_t blockType) { return blockType == 2 ? 36 : 21; }  // slots that carry bits

// Writes the first sum(nrOfSfb) scalefactors with the partition widths (kL3NoScalefactor as 0).
BitWriter WriteScalefactors(const int32_t* sf, const int32_t* nrOfSfb, const int32_t* slen) {
    // Partitions are written in order, with slot k running on continuously across them. For
    // example, sizes {6, 5, 5, 5} with all widths 1 give 21 bits.
    BitWriter w;
    int32_t k = 0;
    for (int32_t p = 0; p < 4; ++p)
        for (int32_t i = 0; i < nrOfSfb[p]; ++i, ++k)
            w.Put(sf[k] == kL3NoScalefactor ? 0u : static_cast<uint32_t>(sf[k]), slen[p]);
    return w;
}

struct ReadBack {
    int32_t sf[39] = {};
    int32_t bits = 0;
    int32_t preflag = 0;
    int32_t isLimit[39] = {};  // the decoder's "not intensity-coded" position per slot
};

// This builds a two-channel joint-stereo frame, MPEG-1 at 44100 Hz or MPEG-2 at 22050 Hz, with
// mode_extension 1 for intensity or 2 for mid/side. It zero-pads the bits into a 256-byte ring and
// lets the decoder parse them with no scfsi reuse.
ReadBack ReadWithDecoder(const BitWriter& w, bool mpeg1, int32_t blockType, int32_t scalefacCompress, int32_t channel,
                         bool intensity) {
    Layer3FrameInfo info;
    info.channels = 2;
    info.mpeg1 = mpeg1 ? 1 : 0;
    info.bandTableSet = mpeg1 ? 1 : 0;
    info.sampleRate = mpeg1 ? 44100 : 22050;
    info.mode = 1;
    info.modeExtension = intensity ? 1 : 2;
    info.bands = Layer3BandTable(info.bandTableSet, info.sampleRate);
    std::vector<uint8_t> ring(256, 0);
    std::copy(w.bytes.begin(), w.bytes.end(), ring.begin());
    BitBuffer reader(ring.data(), 256, true);
    Layer3GranuleInfo gi{};
    gi.scalefac_compress = scalefacCompress;
    gi.window_switching_flag = blockType != 0;
    gi.block_type = blockType;
    Layer3Scalefactors sf{};
    const int32_t scfsi[4] = {};
    ReadScalefactors(reader, gi, sf, info, scfsi, 0, channel);
    ReadBack r;
    // markBits is the read count that the tests compare with the expected bit cost.
    r.bits = reader.markBits;
    r.preflag = gi.preflag;
    if (blockType == 2) {
        for (int32_t b = 0; b < 13; ++b)
            for (int32_t win = 0; win < 3; ++win) {
                // The decoder's per-window arrays are interleaved as 3 x band + window, the order
                // the writer used; isLimitShort is per band, so all three windows share it.
                r.sf[3 * b + win] = sf.shortSf[win][b];
                r.isLimit[3 * b + win] = sf.isLimitShort[b];
            }
    } else {
        for (int32_t b = 0; b < 22; ++b) {
            r.sf[b] = sf.longSf[b];
            r.isLimit[b] = sf.isLimitLong[b];
        }
    }
    return r;
}

// Random scalefactors: per partition a random width, values below 2^width, some slots without a value.
void RandomScalefactors(std::mt19937& rng, const int32_t* sizes, const int32_t* maxWidth, int32_t* sf) {
    std::fill(sf, sf + 39, 0);
    int32_t k = 0;
    for (int32_t p = 0; p < 4; ++p) {
        // Each partition draws one width from 0 to its maximum, and values stay below 2^width.
        // About one slot in ten becomes kL3NoScalefactor, which the writer emits as 0.
        const int32_t width = static_cast<int32_t>(rng() % static_cast<uint32_t>(maxWidth[p] + 1));
        for (int32_t i = 0; i < sizes[p]; ++i, ++k) {
            sf[k] = width == 0 ? 0 : static_cast<int32_t>(rng() % (1u << width));
            if (rng() % 10 == 0) sf[k] = kL3NoScalefactor;
        }
    }
}

// This gives the bits needed for a non-negative value: 0 gives 0, 1 gives 1, 7 gives 3 and 8 gives
// 4.
int32_t BitsFor(int32_t v) {
    int32_t n = 0;
    while (v > 0) {
        ++n;
        v >>= 1;
    }
    return n;
}

TEST(L3ScalefacCompress, Mpeg1OneBitInTheFirstHalfTakesValueFive) {
    int32_t sf[22] = {};
    sf[3] = 1;
    int32_t nr[4];
    int32_t slen[4];
    EXPECT_EQ(l3ScalefacCompress(0, sf, nr, slen), 5);  // slen (1, 1): 21 bits, not (3, 0): 33 bits
    const int32_t nrExpected[4] = {6, 5, 5, 5};
    const int32_t slenExpected[4] = {1, 1, 1, 1};
    for (int32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(nr[k], nrExpected[k]);
        EXPECT_EQ(slen[k], slenExpected[k]);
    }
    int32_t none[22];
    std::fill(none, none + 22, kL3NoScalefactor);
    // Slots without a value need no bits, so value 0 is chosen.
    EXPECT_EQ(l3ScalefacCompress(0, none, nr, slen), 0);
    int32_t tooLarge[22] = {};
    tooLarge[0] = 16;
    // 16 needs five bits, more than any MPEG-1 width, so no value is returned as -1.
    EXPECT_EQ(l3ScalefacCompress(0, tooLarge, nr, slen), -1);
}

TEST(L3ScalefacCompress, Mpeg1ChoosesTheCheapestValueTheDecoderReadsBack) {
    std::mt19937 rng(99);
    const int32_t maxWidth[4] = {4, 4, 3, 3};
    for (int32_t blockType : {0, 1, 2, 3}) {
        // Long blocks use partitions of 6, 5, 5 and 5 slots (21 in all); short blocks use four of
        // 9 (36 in all).
        const int32_t sizes[4] = {blockType == 2 ? 9 : 6, blockType == 2 ? 9 : 5, blockType == 2 ? 9 : 5,
                                  blockType == 2 ? 9 : 5};
        for (int32_t round = 0; round < 400; ++round) {
            int32_t sf[39];
            RandomScalefactors(rng, sizes, maxWidth, sf);
            // Exhaustive reference: every value whose widths hold every scalefactor, the cheapest, lowest first.
            int32_t best = -1;
            int32_t bestCost = 0;
            // kSlen[0] sets the width of the first two partitions and kSlen[1] the last two. The
            // strict < keeps the lowest value when costs tie.
            for (int32_t c = 0; c < 16; ++c) {
                bool fits = true;
                int32_t k = 0;
                for (int32_t p = 0; p < 4; ++p)
                    for (int32_t i = 0; i < sizes[p]; ++i, ++k)
                        fits = fits && (sf[k] == kL3NoScalefactor || sf[k] < (1 << kSlen[p < 2 ? 0 : 1][c]));
                const int32_t cost = (sizes[0] + sizes[1]) * kSlen[0][c] + (sizes[2] + sizes[3]) * kSlen[1][c];
                if (fits && (best < 0 || cost < bestCost)) {
                    best = c;
                    bestCost = cost;
                }
            }
            int32_t nr[4];
            int32_t slen[4];
            const int32_t chosen = l3ScalefacCompress(blockType, sf, nr, slen);
            ASSERT_EQ(chosen, best) << "block type " << blockType << " round " << round;
            const BitWriter w = WriteScalefactors(sf, nr, slen);
            const ReadBack r = ReadWithDecoder(w, true, blockType, chosen, 0, false);
            // The decoder must consume exactly the cheapest cost and read back every slot, with
            // missing ones as 0.
            EXPECT_EQ(r.bits, bestCost);
            for (int32_t k = 0; k < EntriesOf(blockType); ++k)
                ASSERT_EQ(r.sf[k], sf[k] == kL3NoScalefactor ? 0 : sf[k]) << "slot " << k;
        }
    }
}

// Only case 2 of the three normal-channel cases implies preflag; cases 3 to 5 are the intensity
// channel's. A width limit of 0 means that partition carries no bits.
constexpr int32_t kLsfPreflag[6] = {0, 0, 1, 0, 0, 0};
constexpr int32_t kLsfMaxWidth[6][4] = {{4, 4, 3, 3}, {4, 4, 3, 0}, {3, 2, 0, 0},
                                        {4, 5, 5, 0}, {3, 3, 3, 0}, {3, 2, 0, 0}};

// Every bit-width combination of every case: the encoded value is what ISO/IEC 13818-3 decodes into those
// widths, the case's partitions and (normal channels) its preflag.
TEST(L3ScalefacCompress, LsfValueEncodingReadsBackInTheDecoder) {
    for (int32_t lsfCase = 0; lsfCase < 6; ++lsfCase) {
        const bool intensity = lsfCase >= 3;
        for (int32_t blockType : {0, 2}) {
            const uint8_t* sizes = kNrOfSfb[lsfCase][blockType == 2 ? 1 : 0];
            const int32_t* maxW = kLsfMaxWidth[lsfCase];
            int32_t slen[4] = {};
            for (slen[0] = 0; slen[0] <= maxW[0]; ++slen[0])
                for (slen[1] = 0; slen[1] <= maxW[1]; ++slen[1])
                    for (slen[2] = 0; slen[2] <= maxW[2]; ++slen[2])
                        for (slen[3] = 0; slen[3] <= maxW[3]; ++slen[3]) {
                            // The value must fit 9 bits, and intensity values keep bit 0 clear.
                            const int32_t value = lsfScalefacCompressValue(slen, lsfCase);
                            ASSERT_GE(value, 0);
                            ASSERT_LE(value, 511);
                            if (intensity) {
                                ASSERT_EQ(value & 1, 0);  // intensity scale bit
                            }
                            int32_t sf[39] = {};
                            int32_t nr[4];
                            int32_t k = 0;
                            for (int32_t p = 0; p < 4; ++p) {
                                nr[p] = sizes[p];
                                // The largest value of the width, and half of it.
                                for (int32_t i = 0; i < sizes[p]; ++i, ++k) sf[k] = ((1 << slen[p]) - 1) >> (i % 2);
                            }
                            const BitWriter w = WriteScalefactors(sf, nr, slen);
                            const ReadBack r =
                                ReadWithDecoder(w, false, blockType, value, intensity ? 1 : 0, intensity);
                            int32_t cost = 0;
                            for (int32_t p = 0; p < 4; ++p) cost += sizes[p] * slen[p];
                            ASSERT_EQ(r.bits, cost) << "case " << lsfCase;
                            if (!intensity) {
                                ASSERT_EQ(r.preflag, kLsfPreflag[lsfCase]);
                            }
                            for (int32_t s = 0; s < EntriesOf(blockType); ++s)
                                ASSERT_EQ(r.sf[s], sf[s]) << "case " << lsfCase << " slot " << s;
                        }
        }
    }
    // A case index of 6 is outside the six cases and is rejected with -1.
    EXPECT_EQ(lsfScalefacCompressValue(nullptr, 6), -1);
}

TEST(L3ScalefacCompress, LsfNormalChannelTakesTheCheapestFeasibleCase) {
    std::mt19937 rng(5);
    const int32_t start[3] = {22, 22, 22};
    for (int32_t blockType : {0, 2}) {
        for (int32_t round = 0; round < 600; ++round) {
            // Preflag is set in roughly one round in three; only case 2 can carry it.
            const int32_t preflag = static_cast<int32_t>(rng() % 3 == 0);
            // Shapes of every case, and some that fit none.
            const int32_t shapeCase = static_cast<int32_t>(rng() % 3);
            const uint8_t* shape = kNrOfSfb[shapeCase][blockType == 2 ? 1 : 0];
            int32_t sizes[4];
            int32_t widths[4];
            for (int32_t p = 0; p < 4; ++p) {
                sizes[p] = shape[p];
                // One partition in eight gets a width one above its case's maximum, so some shapes
                // fit no case.
                widths[p] = kLsfMaxWidth[shapeCase][p] + (rng() % 8 == 0 ? 1 : 0);
            }
            int32_t sf[39];
            RandomScalefactors(rng, sizes, widths, sf);
            int32_t best = -1;
            int32_t bestCost = 0;
            // The reference tries every normal case whose preflag matches. Each partition's width
            // is the one its largest value needs, and the case is feasible only if all widths are
            // within its limits.
            for (int32_t c = 0; c < 3; ++c) {
                if (kLsfPreflag[c] != preflag) continue;
                const uint8_t* sz = kNrOfSfb[c][blockType == 2 ? 1 : 0];
                int32_t cost = 0;
                bool fits = true;
                int32_t k = 0;
                for (int32_t p = 0; p < 4; ++p) {
                    int32_t m = 0;
                    for (int32_t i = 0; i < sz[p]; ++i, ++k) m = std::max(m, sf[k]);
                    fits = fits && BitsFor(m) <= kLsfMaxWidth[c][p];
                    cost += sz[p] * BitsFor(m);
                }
                if (fits && (best < 0 || cost < bestCost)) {
                    best = c;
                    bestCost = cost;
                }
            }
            int32_t nr[4];
            int32_t slen[4];
            // The arguments are channel 0, start bands all at 22 and the band count of the block
            // type.
            const int32_t value =
                l3LsfScalefacCompress(0, blockType, sf, preflag, nr, slen, start, blockType == 2 ? 13 : 22);
            if (best < 0) {
                ASSERT_EQ(value, -1);
                // When nothing fits, every partition count and width is left at 0.
                for (int32_t p = 0; p < 4; ++p) EXPECT_EQ(nr[p] + slen[p], 0);
                continue;
            }
            ASSERT_GE(value, 0);
            ASSERT_LE(value, 511);
            const BitWriter w = WriteScalefactors(sf, nr, slen);
            const ReadBack r = ReadWithDecoder(w, false, blockType, value, 0, false);
            ASSERT_EQ(r.bits, bestCost) << "round " << round;
            ASSERT_EQ(r.preflag, preflag);
            for (int32_t k = 0; k < EntriesOf(blockType); ++k)
                ASSERT_EQ(r.sf[k], sf[k] == kL3NoScalefactor ? 0 : sf[k]) << "round " << round << " slot " << k;
        }
    }
}

// The intensity-coded right channel: every position from the first intensity band on must stay below the
// decoder's "not intensity-coded" value, and every partition takes at least one bit. Cases 4 and 5 have a
// partition of zero width, which that rule excludes, so case 3 carries every feasible channel.
TEST(L3ScalefacCompress, LsfIntensityChannelKeepsPositionsBelowTheIllegalValue) {
    std::mt19937 rng(17);
    int32_t feasible = 0;
    for (int32_t blockType : {0, 2}) {
        const int32_t bands = blockType == 2 ? 13 : 22;
        const int32_t windows = blockType == 2 ? 3 : 1;
        for (int32_t round = 0; round < 400; ++round) {
            int32_t start[3];
            // Each window's first intensity band is drawn from 0 to the band count; long blocks
            // use only start[0].
            for (int32_t w = 0; w < 3; ++w) start[w] = static_cast<int32_t>(rng() % static_cast<uint32_t>(bands + 1));
            int32_t sf[39] = {};
            for (int32_t b = 0; b < bands; ++b)
                for (int32_t w = 0; w < windows; ++w) {
                    const int32_t e = blockType == 2 ? 3 * b + w : b;
                    // Positions from the start band on are drawn below 8, and earlier scalefactors
                    // below 16.
                    sf[e] = static_cast<int32_t>(rng() % (b >= start[w] ? 8u : 16u));
                }
            int32_t nr[4];
            int32_t slen[4];
            const int32_t value = l3LsfScalefacCompress(1, blockType, sf, 0, nr, slen, start, bands);
            if (value < 0) {
                for (int32_t p = 0; p < 4; ++p) EXPECT_EQ(nr[p] + slen[p], 0);
                continue;
            }
            ++feasible;
            // Values below 360 belong to case 3, the only case the intensity rule allows.
            ASSERT_LT(value, 360);  // case 3
            for (int32_t p = 0; p < 4; ++p) {
                if (nr[p] > 0) {
                    ASSERT_GE(slen[p], 1);
                }
            }
            const BitWriter w = WriteScalefactors(sf, nr, slen);
            const ReadBack r = ReadWithDecoder(w, false, blockType, value, 1, true);
            for (int32_t b = 0; b < bands; ++b)
                for (int32_t win = 0; win < windows; ++win) {
                    const int32_t e = blockType == 2 ? 3 * b + win : b;
                    // Slots of the last band carry no bits and are skipped.
                    if (e >= EntriesOf(blockType)) continue;
                    ASSERT_EQ(r.sf[e], sf[e]);
                    if (b >= start[win]) {
                        // Each position from the start band on must stay below the decoder's limit
                        // for that slot.
                        ASSERT_LT(r.sf[e], r.isLimit[e]) << "slot " << e;
                    }
                }
        }
    }
    EXPECT_GT(feasible, 100);
    // A position that needs five bits in the first partition fits no case.
    int32_t sf[22] = {};
    // With start 0 every band is intensity-coded, and 16 needs five bits in the first partition.
    sf[0] = 16;
    const int32_t start[3] = {0, 0, 0};
    int32_t nr[4];
    int32_t slen[4];
    EXPECT_EQ(l3LsfScalefacCompress(1, 0, sf, 0, nr, slen, start, 22), -1);
}

}  // namespace
