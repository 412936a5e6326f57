#include "spatial/param_coding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support_encoder_fixture.h"
#include "tests/support/side_info_parser.h"

using namespace kvtest;

namespace {

std::string BitsOf(BitWriter& w) {
    const int n = w.frameBits;
    std::string s;
    int bits = alignBitWriter(w);
    std::vector<uint8_t> bytes(static_cast<size_t>(bits / 8));
    copyOutBitWriter(w, bytes.data(), bits / 8);
    for (int k = 0; k < n; ++k) s.push_back(((bytes[static_cast<size_t>(k / 8)] >> (7 - k % 8)) & 1) ? '1' : '0');
    return s;
}

TEST(ParamCoding, GroupedPcmSizes) {
    struct Case {
        int count, levels, bits;
    };
    const Case cases[] = {
        {20, 9, 128}, {20, 8, 120}, {1, 9, 7},  {1, 17, 9},  {3, 5, 14},  {1, 3, 4}, {2, 11, 14},
        {1, 7, 6},    {3, 13, 23},  {5, 3, 16}, {2, 15, 16}, {4, 17, 34}, {0, 9, 0}, {10, 5, 47},
    };
    for (const auto& c : cases) EXPECT_EQ(groupedPcmBits(c.count, c.levels), c.bits) << c.count << " x " << c.levels;
}

TEST(ParamCoding, GroupedPcmWritesInterleavedGroups) {
    BitWriter w;
    const int P[2] = {1, 2}, Q[2] = {3, 4};
    writeGroupedPcm(w, P, Q, 2, 9);  // one group of four: ((1*9+3)*9+2)*9+4 = 994 in 13 bits
    EXPECT_EQ(BitsOf(w), "0001111100010");
    const int P3[3] = {2, 0, 1}, Q3[3] = {1, 2, 0};
    writeGroupedPcm(w, P3, Q3, 3, 5);  // groups (2,1,0) = 55 and (2,1,0) = 55, 7 bits each
    EXPECT_EQ(BitsOf(w), "01101110110111");
    const int P8[1] = {7}, Q8[1] = {5};
    writeGroupedPcm(w, P8, Q8, 1, 8);
    EXPECT_EQ(BitsOf(w), "111101");
}

TEST(ParamCoding, ChooseLav) {
    const int zeros[4] = {0, 0, 0, 0};
    const int three[4] = {0, -3, 1, 0};
    const int four[4] = {4, 0, 0, 0};
    const int seven[4] = {0, 0, 0, -7};
    const int eight[4] = {0, -8, 0, 0};
    EXPECT_EQ(chooseLav(4, zeros, zeros, kKindLevels), 2);
    EXPECT_EQ(chooseLav(4, zeros, three, kKindLevels), 4);
    EXPECT_EQ(chooseLav(4, eight, zeros, kKindLevels), 8);
    EXPECT_EQ(chooseLav(4, zeros, zeros, kKindCoherence), 3);
    EXPECT_EQ(chooseLav(4, four, zeros, kKindCoherence), 5);
    EXPECT_EQ(chooseLav(4, zeros, seven, kKindCoherence), 7);
}

TEST(ParamCoding, EscapedPairGoesToTheEscapeListWithoutSignBits) {
    // Even set 0, LAV 4: (4, 4) folds to (4, 0), an escape cell.
    const int x[2] = {4, 0}, y[2] = {4, 0};
    EXPECT_EQ(countPairBits(4, 0, x, y, 1, 1), 14 + 7);
    BitWriter w;
    writePairs(w, 4, 0, x, y, 1, 1);
    EXPECT_EQ(BitsOf(w),
              "01001101111111"
              "1010000");  // escape, then (8, 8) in 9-level PCM: 80
    // Two pairs, the second escaped: its codeword in place, its values after the run.
    const int x2[2] = {0, 4}, y2[2] = {0, 4};
    EXPECT_EQ(countPairBits(4, 0, x2, y2, 1, 2), 2 + 14 + 7);
    writePairs(w, 4, 0, x2, y2, 1, 2);
    EXPECT_EQ(BitsOf(w),
              "00"
              "01001101111111"
              "1010000");
}

TEST(ParamCoding, LavWithoutTableWritesSignBitsAndComplainsForOddLav) {
    const int x[2] = {1, -2}, y[2] = {0, -2};
    testing::internal::CaptureStderr();
    BitWriter w;
    writePairs(w, 9, 0, x, y, 1, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Wrong LAV!\nWrong LAV!\n");
    EXPECT_EQ(BitsOf(w),
              "00"
              "1");  // (1, 0): s and d positive; (-2, -2): s negative, d zero
    EXPECT_EQ(countPairBits(9, 0, x, y, 1, 2), 3);
    testing::internal::CaptureStderr();
    writePairs(w, 10, 0, x, y, 1, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ParamCoding, CountedPairBitsEqualWrittenBitsForEveryPairAndTable) {
    // Every pair within and just beyond each LAV, in every table set, alone and after an escaped pair:
    // the count the option search uses must be what the writer then writes.
    testing::internal::CaptureStderr();  // pairs beyond an odd LAV's table complain
    for (int lav = 0; lav <= 9; ++lav) {
        for (int set = 0; set < 4; ++set) {
            for (int x = -lav - 1; x <= lav + 1; ++x) {
                for (int y = -lav - 1; y <= lav + 1; ++y) {
                    const int xs[3] = {x, lav, x}, ys[3] = {y, lav, y};
                    for (int count = 1; count <= 3; ++count) {
                        BitWriter w;
                        writePairs(w, lav, set, xs, ys, 1, count);
                        ASSERT_EQ(countPairBits(lav, set, xs, ys, 1, count), w.frameBits)
                            << "lav " << lav << " set " << set << " x " << x << " y " << y << " count " << count;
                    }
                }
            }
        }
    }
    testing::internal::GetCapturedStderr();
}

TEST(ParamCoding, TimePairsWinTies) {
    // Twenty zero differences with LAV 3: 3 + 2 x 20 bits either way.
    std::vector<int> zeros(20, 0);
    int pairing = -1;
    EXPECT_EQ(choosePairing(20, zeros.data(), zeros.data(), 0, 0, 3, &pairing), 43);
    EXPECT_EQ(pairing, 1);
    // An odd count has no pairing bit and always uses time pairs.
    EXPECT_EQ(choosePairing(1, zeros.data(), zeros.data(), 0, 0, 2, &pairing), 2 + 1);
    EXPECT_EQ(pairing, 1);
}

TEST(ParamCoding, FullCoherenceFrame) {
    SpatialContextPtr ctx = MakeEngineContext();
    ASSERT_TRUE(ctx);
    for (auto& b : ctx->blocks) {
        for (int j = 0; j < 20; ++j) b.coherence[j] = 7;
    }
    BitWriter w;
    encodeParameterSets(w, *ctx, kKindCoherence);
    // FF would cost 43 + 1 bits (far below PCM's 120), but FT is cheaper still: its time pairs of
    // zeros use odd set 3, where (0, 0) is the one-bit codeword 0. Independent 1, PCM flag 0,
    // track X, FT flag 1 (b0 implied frequency-differential), time pairs, LAV code 1, 20 x "0".
    std::vector<int> zeros(20, 0);
    int pairing = -1;
    EXPECT_EQ(choosePairing(20, zeros.data(), zeros.data(), 0, 0, 3, &pairing) + 1, 44);
    EXPECT_EQ(BitsOf(w),
              "1"
              "0"
              "0"
              "1"
              "1"
              "01" +
                  std::string(20, '0'));
    EXPECT_EQ(ctx->stats[1].countedBits, 27);
}

TEST(ParamCoding, CentreLevelFrameHasNoFineFlag) {
    SpatialContextPtr ctx = MakeEngineContext();
    ASSERT_TRUE(ctx);
    for (auto& b : ctx->blocks) {
        for (auto& p : b.fine) {
            for (auto& v : p) v = 8;
        }
        for (auto& p : b.coarse) {
            for (auto& v : p) v = 4;
        }
        for (auto& f : b.activity) f = 1;
    }
    BitWriter w;
    encodeParameterSets(w, *ctx, kKindLevels);
    const std::string bits = BitsOf(w);
    EXPECT_EQ(ctx->stats[0].extraBitTotal, 0);
    EXPECT_EQ(static_cast<int>(bits.size()), ctx->stats[0].countedBits);
    // Activity, independent, five PCM flags 0, track X; then the first parameter: FF flag, pairing,
    // LAV 2 code 00.
    EXPECT_EQ(bits.substr(0, 12), "111111111111");
    EXPECT_EQ(bits.substr(12, 7), "1000000");
    // Read back: every parameter differential with LAV 2, the one-value LFE set as a time pair, and
    // no fine flag after the last parameter.
    resetBitWriter(w);
    ctx->configFrame = 1;
    ctx->configValue = 1;
    writeSideInfoHeader(*ctx, w);
    writeSideInfoParameters(*ctx, w);
    const int total = alignBitWriter(w);
    std::vector<uint8_t> payload(static_cast<size_t>(total / 8));
    copyOutBitWriter(w, payload.data(), total / 8);
    ParsedSideInfo p;
    std::string error;
    ASSERT_TRUE(ParseSideInfoPayload(payload.data(), static_cast<int>(payload.size()), SideInfoLayout(), &p, &error))
        << error;
    EXPECT_EQ(p.fineFlag[0], -1);
    EXPECT_EQ(p.fineFlag[1], -1);
    EXPECT_EQ(p.fineBits, 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(p.levels.pcm[i], 0) << i;
        EXPECT_EQ(p.levels.lav[i], 2) << i;
    }
    EXPECT_EQ(p.levels.pairing[2], 1);
}

TEST(ParamCoding, EqualPcmAndDifferentialCostWritesPcm) {
    // LFE parameter with coarse 5 in both blocks: every differential option costs 7 bits, as does
    // 9-level PCM of the two values.
    SpatialContextPtr ctx = MakeEngineContext();
    ASSERT_TRUE(ctx);
    for (auto& b : ctx->blocks) {
        for (auto& p : b.fine) {
            for (auto& v : p) v = 8;
        }
        b.fine[2][0] = 10;  // coarse 5 plus extra bit 0
    }
    BitWriter w;
    ctx->configFrame = 1;
    ctx->configValue = 1;
    writeSideInfoHeader(*ctx, w);
    writeSideInfoParameters(*ctx, w);
    const int bits = alignBitWriter(w);
    std::vector<uint8_t> payload(static_cast<size_t>(bits / 8));
    copyOutBitWriter(w, payload.data(), bits / 8);
    ParsedSideInfo p;
    std::string error;
    ASSERT_TRUE(ParseSideInfoPayload(payload.data(), static_cast<int>(payload.size()), SideInfoLayout(), &p, &error))
        << error;
    EXPECT_EQ(p.levels.pcm[2], 1);
    EXPECT_EQ(p.levels.pcm[0], 0);
    EXPECT_TRUE(p.fineResolution);
    EXPECT_EQ(p.fineLevels[0][2][0], 10);
    EXPECT_EQ(p.fineLevels[1][2][0], 10);
}

TEST(ParamCoding, BitBudgetBoundaryKeepsOrDropsFineResolution) {
    SpatialContextPtr ctx = MakeEngineContext();
    ASSERT_TRUE(ctx);
    for (int b = 0; b < 2; ++b) {
        for (int i = 0; i < 5; ++i) {
            for (int j = 0; j < 20; ++j) {
                ctx->blocks[b].fine[i][j] = static_cast<uint8_t>((j + i + b) % 5 + 6);
                ctx->blocks[b].coarse[i][j] = static_cast<uint8_t>(((j + i + b) % 5 + 6) / 2);
            }
        }
    }
    BitWriter w;
    ctx->bitBudget = 100000;
    encodeParameterSets(w, *ctx, kKindLevels);
    const int needed = ctx->stats[0].firstPassTotal + ctx->stats[0].extraBitTotal;
    ASSERT_GT(ctx->stats[0].extraBitTotal, 0);
    for (int budget : {needed, needed - 1, needed + 1}) {
        ctx->bitBudget = budget;
        resetBitWriter(w);
        encodeParameterSets(w, *ctx, kKindLevels);
        EXPECT_EQ(ctx->stats[0].fine, budget >= needed ? 1 : 0) << budget;
        EXPECT_EQ(w.frameBits, ctx->stats[0].countedBits);
        resetBitWriter(w);
    }
}

TEST(ParamCoding, SplitFineIndices) {
    int v[7] = {0, 1, 7, 8, 9, 15, 16};
    uint8_t bits[7] = {};
    EXPECT_EQ(splitFineIndices(8, bits, v, 7), 6);
    const int coarse[7] = {0, 0, 3, 4, 5, 8, 8};
    const uint8_t extra[6] = {0, 1, 1, 1, 1, 0};
    for (int k = 0; k < 7; ++k) EXPECT_EQ(v[k], coarse[k]) << k;
    for (int k = 0; k < 6; ++k) EXPECT_EQ(bits[k], extra[k]) << k;
}

}  // namespace
