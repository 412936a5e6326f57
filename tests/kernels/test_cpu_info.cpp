// CPU identification from fabricated records and fabricated CPUID leaves, plus one look at the
// processor this runs on.
#include "kernels/cpu_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <tuple>
#include <vector>

namespace {

// Each test starts and ends with the cached record cleared, so a record injected or a leaf source
// set in one test never answers the next.
class CpuInfo : public ::testing::Test {
protected:
    void SetUp() override { cpuidResetForTests(); }
    void TearDown() override { cpuidResetForTests(); }
};

// Packs the family from bit 8, the model into bits 7..4 and stepping 1 into bits 3..0, so family 6
// model 7 gives 0x671; status 1 is the value a completed read leaves, and only the 12 vendor bytes
// are copied over the zeroed record.
CpuidSnapshot Snapshot(const char* vendor, int family, int model) {
    CpuidSnapshot s{};
    std::memcpy(s.vendor, vendor, 12);
    s.signature = static_cast<std::uint32_t>((family << 8) | (model << 4) | 1);  // stepping 1
    s.status = 1;
    return s;
}

// Query 0 turns the vendor string into a code, and a string one character off from a known one
// gets 0; query 4 answers 1 for every injected record here, whatever the vendor.
TEST_F(CpuInfo, VendorCodes) {
    const struct {
        const char* vendor;
        int code;
    } cases[] = {{"AuthenticAMD", 1}, {"GenuineIntel", 2}, {"CyrixInstead", 3},
                 {"CentaurHauls", 4}, {"GenuineIntex", 0}, {"\0\0\0\0\0\0\0\0\0\0\0\0", 0}};
    for (const auto& c : cases) {
        cpuidInjectSnapshot(Snapshot(c.vendor, 6, 1));
        EXPECT_EQ(cpuInfoQuery(0), c.code) << c.vendor;
        EXPECT_EQ(cpuInfoQuery(4), 1);
    }
}

// Builds the expected model code for all sixteen models of each listed vendor and family, and
// query 1 must return it, with 0 wherever no entry exists.
TEST_F(CpuInfo, ModelCodeTable) {
    struct Case {
        const char* vendor;
        int family;
        int model;
        int code;
    };
    std::vector<Case> cases;
    const char* amd = "AuthenticAMD";
    const char* intel = "GenuineIntel";
    for (int m = 0; m < 16; ++m) {
        cases.push_back({amd, 4, m, 1});
        // Family 5 of vendor code 1 splits by model: 0..3 give 2, 4..7 give 3, 8 gives 4 and 9..15
        // give 5, so model 9 yields 5.
        cases.push_back({amd, 5, m, m <= 3 ? 2 : m <= 7 ? 3 : m == 8 ? 4 : 5});
        // Models 0, 1, 2 and 4 give 6, models 3 and 7 give 7, and every other model gives 8.
        const int amd6 = (m == 0 || m == 1 || m == 2 || m == 4) ? 6 : (m == 3 || m == 7) ? 7 : 8;
        cases.push_back({amd, 6, m, amd6});
        const std::map<int, int> intel4 = {{0, 16}, {1, 16}, {2, 17}, {3, 18}, {4, 19}, {5, 20}, {7, 21}, {8, 22}};
        // Models missing from the map, such as 6 or 9..15, expect 0.
        cases.push_back({intel, 4, m, intel4.count(m) ? intel4.at(m) : 0});
        cases.push_back({intel, 5, m, (m >= 1 && m <= 3) ? 23 : m == 4 ? 24 : 0});
        const std::map<int, int> intel6 = {{1, 25}, {3, 26}, {5, 26}, {6, 27}, {7, 28}, {13, 29}};
        cases.push_back({intel, 6, m, intel6.count(m) ? intel6.at(m) : 0});
        // Family 15 of vendor code 2 has codes for models 0..4 only.
        cases.push_back({intel, 15, m, m <= 4 ? 30 : 0});
        // Families and vendors without a table entry.
        cases.push_back({amd, 7, m, 0});
        cases.push_back({intel, 3, m, 0});
        cases.push_back({"CyrixInstead", 6, m, 0});
        cases.push_back({"CentaurHauls", 6, m, 0});
    }
    for (const auto& c : cases) {
        cpuidInjectSnapshot(Snapshot(c.vendor, c.family, c.model));
        EXPECT_EQ(cpuInfoQuery(1), c.code) << c.vendor << " family " << c.family << " model " << c.model;
    }
}

TEST_F(CpuInfo, IntelFamily6Model7) {
    cpuidInjectSnapshot(Snapshot("GenuineIntel", 6, 7));
    EXPECT_EQ(cpuInfoQuery(1), 28);
    EXPECT_EQ(cpuInfoQuery(0), 2);
}

// For family 15 of vendor code 1, query 1 takes a brand value from the low byte of misc when that
// byte is nonzero, as ((byte & 0xE0) << 3) | (byte & 0x1F), and otherwise from the low 12 bits of
// extBrand; that value shifted right by 6 picks the code.
TEST_F(CpuInfo, AmdFamily15BrandRule) {
    struct Case {
        std::uint32_t brandByte;  // misc bits 7..0
        std::uint32_t extBrand;
        int code;
    };
    // Shifted values with no entry, such as 17 and 31, and a zero value give 0.
    const Case cases[] = {
        {0, 0x0500, 12},  // 0x500 >> 6 = 20
        {0, 4u << 6, 10},   {0, 5u << 6, 14},
        {0, 6u << 6, 15},   {0, 8u << 6, 11},
        {0, 10u << 6, 11},  {0, 14u << 6, 12},
        {0, 23u << 6, 12},  {0, 17u << 6, 0},
        {0, 29u << 6, 13},  {0, 35u << 6, 13},
        {0, 31u << 6, 0},   {0, 36u << 6, 9},
        {0, 0, 0},          {0, 0xF000 | (4u << 6), 10},  // only bits 11..0 of extBrand count
        {0x24, 0, 10},                                    // ((0x20) << 3) | 4 = 0x104, >> 6 = 4
        {0x45, 0x0500, 11},  // ((0x40) << 3) | 5 = 0x205, >> 6 = 8; the brand byte wins over extBrand
        {0x81, 0, 12},       // 0x401 >> 6 = 16
        {0x1F, 0x0500, 0},   // 0x1F >> 6 = 0
    };
    for (const auto& c : cases) {
        CpuidSnapshot s = Snapshot("AuthenticAMD", 15, 2);
        // Bit 17 is set above the brand byte so the cases show that only bits 7..0 are read as the
        // brand byte.
        s.misc = 0x00020000u | c.brandByte;
        s.extBrand = c.extBrand;
        cpuidInjectSnapshot(s);
        EXPECT_EQ(cpuInfoQuery(1), c.code) << std::hex << c.brandByte << " " << c.extBrand;
    }
}

// Questions 5..14 read features bits 0..9 and 15..21 read bits 11..17, so question 15 reads bit
// 11; injecting only that bit and then every bit but it shows no other bit affects the answer.
TEST_F(CpuInfo, FeatureBitQuestions) {
    // Question -> (word, bit). Bit 10 of the features word is never asked.
    struct Case {
        int k;
        int word;  // 0 features, 1 features2, 2 extFeatures
        int bit;
    };
    std::vector<Case> cases;
    for (int k = 5; k <= 14; ++k) cases.push_back({k, 0, k - 5});
    for (int k = 15; k <= 21; ++k) cases.push_back({k, 0, k - 4});
    cases.push_back({23, 0, 23});
    cases.push_back({24, 0, 24});
    cases.push_back({25, 2, 30});
    cases.push_back({26, 2, 31});
    cases.push_back({27, 2, 22});
    cases.push_back({28, 0, 25});
    cases.push_back({29, 0, 26});
    cases.push_back({31, 1, 0});
    for (const auto& c : cases) {
        CpuidSnapshot s = Snapshot("GenuineIntel", 6, 7);
        // Pointers to the three words let the case's word index choose which field gets the bit.
        std::uint32_t* words[] = {&s.features, &s.features2, &s.extFeatures};
        *words[c.word] = 1u << c.bit;
        cpuidInjectSnapshot(s);
        EXPECT_EQ(cpuInfoQuery(c.k), 1) << c.k;
        // Every other bit set: the answer is 0.
        *words[c.word] = ~(1u << c.bit);
        cpuidInjectSnapshot(s);
        EXPECT_EQ(cpuInfoQuery(c.k), 0) << c.k;
    }
    // 22: SSE or the extended MMX bit.
    for (const auto& c : {std::make_tuple(1u << 25, 0u, 1), std::make_tuple(0u, 1u << 22, 1),
                          std::make_tuple(0u, 0u, 0), std::make_tuple(~(1u << 25), ~(1u << 22), 0)}) {
        // Question 22 is 1 when features bit 25 or extFeatures bit 22 is set; the last tuple sets
        // every other bit of both words and still expects 0.
        CpuidSnapshot s = Snapshot("AuthenticAMD", 6, 8);
        s.features = std::get<0>(c);
        s.extFeatures = std::get<1>(c);
        cpuidInjectSnapshot(s);
        EXPECT_EQ(cpuInfoQuery(22), std::get<2>(c));
    }
}

// Query 32 is 1 only when features bit 28 is set and the count in misc from bit 16 up exceeds 1;
// for vendor code 1 alone, bit 1 of extFeatures2 turns it to 0, and a count of 0 or 1 also gives
// 0.
TEST_F(CpuInfo, HyperThreading) {
    struct Case {
        const char* vendor;
        bool htt;
        int logical;
        bool cmpLegacy;
        int answer;
    };
    const Case cases[] = {
        {"GenuineIntel", true, 2, false, 1}, {"GenuineIntel", true, 1, false, 0}, {"GenuineIntel", false, 2, false, 0},
        {"GenuineIntel", true, 2, true, 1},  // CmpLegacy is AMD's
        {"AuthenticAMD", true, 2, false, 1}, {"AuthenticAMD", true, 2, true, 0},  {"AuthenticAMD", true, 0, false, 0},
    };
    for (const auto& c : cases) {
        CpuidSnapshot s = Snapshot(c.vendor, 15, 2);
        s.features = c.htt ? (1u << 28) : 0u;
        s.misc = static_cast<std::uint32_t>(c.logical) << 16;
        s.extFeatures2 = c.cmpLegacy ? 2u : 0u;
        cpuidInjectSnapshot(s);
        EXPECT_EQ(cpuInfoQuery(32), c.answer) << c.vendor << " " << c.htt << c.logical << c.cmpLegacy;
    }
}

// Every byte of the seven cache words differs, so each expected answer below traces to one word
// and one field.
CpuidSnapshot AmdWithCaches(int model) {
    CpuidSnapshot s = Snapshot("AuthenticAMD", 6, model);
    s.l1Tlb2M = 0x11223344u;
    s.l1Tlb4K = 0x55667788u;
    s.l1DataCache = 0x99AABBCCu;
    s.l1CodeCache = 0xDDEEF012u;
    s.l2Tlb2M = 0x3456789Au;
    s.l2Tlb4K = 0xBCDEF123u;
    s.l2Cache = 0x4567A9BCu;
    return s;
}

// For model code 8, queries 33..36 return the bytes of l1Tlb4K from the top down (0x55667788 gives
// 0x55, 0x66, 0x77, 0x88), 41..48 do the same for the two L1 cache words, and 49..52 split l2Cache
// 0x4567A9BC into 0x4567, 0xA, 0x9 and the low byte 0xBC; 37..40 and 53 onward read 0.
TEST_F(CpuInfo, CacheQuestionsGeneralTable) {
    cpuidInjectSnapshot(AmdWithCaches(8));  // model code 8
    ASSERT_EQ(cpuInfoQuery(1), 8);
    const std::map<int, int> want = {
        {33, 0x55}, {34, 0x66}, {35, 0x77},   {36, 0x88}, {37, 0},    {38, 0},    {39, 0},
        {40, 0},    {41, 0x99}, {42, 0xAA},   {43, 0xBB}, {44, 0xCC}, {45, 0xDD}, {46, 0xEE},
        {47, 0xF0}, {48, 0x12}, {49, 0x4567}, {50, 0xA},  {51, 0x9},  {52, 0xBC}, {53, 0},
        {57, 0},    {60, 0},    {61, 0},      {100, 0},   {2, 0},     {3, 0},     {30, 0},
    };
    for (const auto& [k, v] : want) EXPECT_EQ(cpuInfoQuery(k), v) << k;
}

// For model code 6, queries 37..40 give the bytes of l1Tlb2M, 53..56 split l2Tlb2M 0x3456789A into
// 4, 12, 4 and 12 bits from the top (0x3, 0x456, 0x7, 0x89A), and 57..60 do the same for l2Tlb4K;
// questions such as 33, 41 and 49 read 0.
TEST_F(CpuInfo, CacheQuestionsForModelCode6) {
    cpuidInjectSnapshot(AmdWithCaches(4));  // model code 6
    ASSERT_EQ(cpuInfoQuery(1), 6);
    const std::map<int, int> want = {
        {33, 0},     {36, 0},   {37, 0x11},  {38, 0x22},  {39, 0x33}, {40, 0x44},  {41, 0},
        {49, 0},     {52, 0},   {53, 0x3},   {54, 0x456}, {55, 0x7},  {56, 0x89A}, {57, 0xB},
        {58, 0xCDE}, {59, 0xF}, {60, 0x123}, {61, 0},     {2, 0},     {30, 0},
    };
    for (const auto& [k, v] : want) EXPECT_EQ(cpuInfoQuery(k), v) << k;
}

// Only the vendor is swapped into a record that still carries every cache word, so the -1 for each
// cache question, and for out-of-range question 1000, comes from the vendor alone.
TEST_F(CpuInfo, CacheQuestionsOfOtherVendorsAreMinusOne) {
    for (const char* vendor : {"GenuineIntel", "CyrixInstead", "NoSuchVendor"}) {
        cpuidInjectSnapshot(AmdWithCaches(4));
        CpuidSnapshot s = cpuidSnapshot();
        std::memcpy(s.vendor, vendor, 12);
        cpuidInjectSnapshot(s);
        for (int k : {2, 3, 30, 33, 37, 41, 49, 53, 60, 61, 1000}) EXPECT_EQ(cpuInfoQuery(k), -1) << vendor << k;
    }
}

// cpuHasFeature(0..3) read features bits 0, 23, 25 and 26 and cpuHasFeature(4) reads features2 bit
// 0; any other index answers 0.
TEST_F(CpuInfo, HasFeatureSelectsFiveFlags) {
    CpuidSnapshot s = Snapshot("GenuineIntel", 6, 13);
    s.features = (1u << 0) | (1u << 23) | (1u << 25) | (1u << 26);  // FPU, MMX, SSE, SSE2
    s.features2 = 1u;                                               // SSE3
    cpuidInjectSnapshot(s);
    for (int k = 0; k <= 4; ++k) EXPECT_EQ(cpuHasFeature(k), 1) << k;
    for (int k : {5, -1, 6, 100, -100}) EXPECT_EQ(cpuHasFeature(k), 0) << k;

    const struct {
        std::uint32_t bit;
        int k;
    } single[] = {{1u << 0, 0}, {1u << 23, 1}, {1u << 25, 2}, {1u << 26, 3}};
    // With one features bit set and features2 cleared, only the matching index answers 1, so index
    // 4 stays 0 in every case.
    for (const auto& c : single) {
        s.features = c.bit;
        s.features2 = 0;
        cpuidInjectSnapshot(s);
        for (int k = 0; k <= 4; ++k) EXPECT_EQ(cpuHasFeature(k), k == c.k ? 1 : 0) << c.k << " " << k;
    }
}

// ---- Probing through fabricated CPUID leaves ----

std::map<std::uint32_t, std::vector<std::uint32_t>> gLeaves;
std::vector<std::uint32_t> gLeavesRead;

// Logs each requested leaf in call order; leaves absent from gLeaves fill all four outputs with a
// nonzero value that differs per leaf, so an unexpected read cannot pass as zero.
void FakeLeaf(std::uint32_t out[4], std::uint32_t leaf) {
    gLeavesRead.push_back(leaf);
    const auto it = gLeaves.find(leaf);
    for (int i = 0; i < 4; ++i) out[i] = it == gLeaves.end() ? 0xDEAD0000u + leaf : it->second[i];
}

// Output words follow the order EAX, EBX, ECX, EDX; leaf 0's EAX is the highest standard leaf, and
// leaf 1 supplies signature, misc, features2 and features in that order, as the read-all test
// confirms.
void SetStandardLeaves(std::uint32_t highest) {
    gLeaves.clear();
    gLeavesRead.clear();
    // "GenuineIntel" as EBX, EDX, ECX.
    gLeaves[0] = {highest, 0x756E6547u, 0x6C65746Eu, 0x49656E69u};
    gLeaves[1] = {0x000006D8u, 0x00020800u, 0x00000001u, 0x06800001u | (1u << 26)};
}

// The first question triggers a full read through the fake source: leaf 0x80000001 fills extBrand,
// extFeatures2 and extFeatures from EBX, ECX and EDX, leaf 0x80000005 fills the four L1 words from
// EAX..EDX, and leaf 0x80000006 fills the three L2 words from EAX..ECX.
TEST_F(CpuInfo, ReadAllFillsTheRecordFromLeaves) {
    SetStandardLeaves(2);
    gLeaves[0x80000000u] = {0x80000008u, 0, 0, 0};
    gLeaves[0x80000001u] = {0, 0x1234u, 0x5u, 0xC0400000u};
    gLeaves[0x80000005u] = {1, 2, 3, 4};
    gLeaves[0x80000006u] = {5, 6, 7, 8};
    cpuidSetLeafSource(FakeLeaf);
    EXPECT_EQ(cpuInfoQuery(0), 2);
    const CpuidSnapshot& s = cpuidSnapshot();
    EXPECT_EQ(s.status, 1);
    EXPECT_STREQ(s.vendor, "GenuineIntel");
    EXPECT_EQ(s.signature, 0x000006D8u);
    EXPECT_EQ(s.misc, 0x00020800u);
    EXPECT_EQ(s.features2, 1u);
    EXPECT_EQ(s.features, 0x06800001u | (1u << 26));
    EXPECT_EQ(s.extBrand, 0x1234u);
    EXPECT_EQ(s.extFeatures2, 5u);
    EXPECT_EQ(s.extFeatures, 0xC0400000u);
    EXPECT_EQ(s.l1Tlb2M, 1u);
    EXPECT_EQ(s.l1Tlb4K, 2u);
    EXPECT_EQ(s.l1DataCache, 3u);
    EXPECT_EQ(s.l1CodeCache, 4u);
    EXPECT_EQ(s.l2Tlb2M, 5u);
    EXPECT_EQ(s.l2Tlb4K, 6u);
    EXPECT_EQ(s.l2Cache, 7u);
    // Leaves 0 (the availability probe), 0, 1, then the extended ones from 0x80000006 down.
    const std::vector<std::uint32_t> order = {0,           0,           1,           0x80000000u, 0x80000006u,
                                              0x80000005u, 0x80000004u, 0x80000003u, 0x80000002u, 0x80000001u};
    EXPECT_EQ(gLeavesRead, order);
    // Later questions read the record only.
    gLeavesRead.clear();
    EXPECT_EQ(cpuHasFeature(3), 1);
    EXPECT_TRUE(gLeavesRead.empty());
}

// The loop resets by hand because the fixture clears the cache only between tests; a highest leaf
// of 0, or one with the top bit set, keeps leaf 1 unread so signature and features stay 0, while
// the vendor from leaf 0 still gives code 2.
TEST_F(CpuInfo, HighestStandardLeafZeroLeavesFeaturesZero) {
    for (std::uint32_t highest : {0u, 0x80000000u /* negative as a signed value */}) {
        cpuidResetForTests();
        SetStandardLeaves(highest);
        gLeaves[0x80000000u] = {0, 0, 0, 0};
        cpuidSetLeafSource(FakeLeaf);
        for (int k = 0; k <= 4; ++k) EXPECT_EQ(cpuHasFeature(k), 0) << k;
        EXPECT_EQ(cpuidSnapshot().features, 0u);
        EXPECT_EQ(cpuidSnapshot().signature, 0u);
        EXPECT_EQ(cpuInfoQuery(0), 2);
    }
}

// Extended leaves are read only when leaf 0x80000000 reports more than 0x80000000 as an unsigned
// value, so 5 and 0x7FFFFFFF read none; reading runs downward from the reported top, capped at
// 0x80000006, to 0x80000001.
TEST_F(CpuInfo, ExtendedLeafRange) {
    struct Case {
        std::uint32_t highest;
        std::vector<std::uint32_t> read;  // extended leaves read after 0x80000000
    };
    const Case cases[] = {
        {0x80000000u, {}},
        {0x00000005u, {}},
        {0x7FFFFFFFu, {}},
        {0x80000001u, {0x80000001u}},
        {0x80000003u, {0x80000003u, 0x80000002u, 0x80000001u}},
        {0x80000006u, {0x80000006u, 0x80000005u, 0x80000004u, 0x80000003u, 0x80000002u, 0x80000001u}},
        {0xFFFFFFFFu, {0x80000006u, 0x80000005u, 0x80000004u, 0x80000003u, 0x80000002u, 0x80000001u}},
    };
    for (const auto& c : cases) {
        cpuidResetForTests();
        SetStandardLeaves(1);
        gLeaves[0x80000000u] = {c.highest, 0, 0, 0};
        cpuidSetLeafSource(FakeLeaf);
        // A completed read returns 1, the same value the record's status takes.
        ASSERT_EQ(cpuidReadAll(), 1);
        std::vector<std::uint32_t> ext;
        for (std::uint32_t leaf : gLeavesRead) {
            if (leaf > 0x80000000u) ext.push_back(leaf);
        }
        EXPECT_EQ(ext, c.read) << std::hex << c.highest;
        // With no extended leaf read, the extended fields keep their zero start.
        if (c.read.empty()) {
            EXPECT_EQ(cpuidSnapshot().extFeatures, 0u);
            EXPECT_EQ(cpuidSnapshot().l2Cache, 0u);
        }
    }
}

// With CPUID marked unavailable, cpuidAvailable gives -1 where a present CPUID gives 0, the
// record's status becomes -1 and every question from -1 to 70 answers 0.
TEST_F(CpuInfo, NoCpuidAnswersZeroToEverything) {
    cpuidSetAvailable(false);
    EXPECT_EQ(cpuidAvailable(), -1);
    EXPECT_EQ(cpuidReadAll(), -1);
    for (int k = -1; k <= 70; ++k) EXPECT_EQ(cpuInfoQuery(k), 0) << k;
    EXPECT_EQ(cpuidSnapshot().status, -1);
    for (int k = 0; k <= 4; ++k) EXPECT_EQ(cpuHasFeature(k), 0);
    // The verdict is kept: CPUID is not asked again.
    cpuidSetAvailable(true);
    EXPECT_EQ(cpuHasFeature(2), 0);
}

// Runs against the real processor, so it needs one that reports leaf 1 and the four features
// checked below.
TEST_F(CpuInfo, ThisProcessorReportsSseAndSse2) {
    EXPECT_EQ(cpuidAvailable(), 0);
    std::uint32_t leaf0[4];
    cpuidLeaf(leaf0, 0);
    EXPECT_GE(leaf0[0], 1u);
    EXPECT_EQ(cpuInfoQuery(4), 1);
    EXPECT_EQ(cpuidSnapshot().status, 1);
    EXPECT_EQ(std::strlen(cpuidSnapshot().vendor), 12u);
    EXPECT_EQ(cpuHasFeature(0), 1);  // x87
    EXPECT_EQ(cpuHasFeature(1), 1);  // MMX
    EXPECT_EQ(cpuHasFeature(2), 1);  // SSE
    EXPECT_EQ(cpuHasFeature(3), 1);  // SSE2
}

// Whether XCR0 (read with XGETBV, which only a processor with OSXSAVE set allows) marks every register
// state in `mask` as saved by the operating system.
bool OsSavesState(std::uint32_t mask) {
    std::uint32_t low = 0, high = 0;
    // XGETBV with ECX 0 reads XCR0 into EDX:EAX; only EAX is compared, which holds every bit of
    // the masks used here.
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (low & mask) == mask;
}

// AVX code needs the processor's AVX flag and an operating system that saves the 256-bit registers
// (OSXSAVE set and XCR0 marking the SSE and AVX state), read here straight from CPUID and XGETBV. The
// answer comes from the processor even while a fabricated record is installed.
TEST_F(CpuInfo, AvxAnswerFollowsTheProcessorAndTheSavedRegisterState) {
    std::uint32_t leaf1[4];
    cpuidLeaf(leaf1, 1);
    const bool avxFlag = (leaf1[2] >> 28) & 1u;
    const bool osxsave = (leaf1[2] >> 27) & 1u;
    // The && keeps XGETBV from running when OSXSAVE is clear, where the instruction is not
    // allowed.
    const bool saved = osxsave && OsSavesState(0x6u);
    const bool expected = avxFlag && osxsave && saved;
    EXPECT_EQ(cpuHasAvx(), expected);
    // A fabricated record injected after the first answer leaves the answer unchanged.
    cpuidInjectSnapshot(Snapshot("GenuineIntel", 6, 1));
    EXPECT_EQ(cpuHasAvx(), expected);
}

// AVX-512 code needs the Foundation flag (leaf 7, EBX bit 16) and an operating system that saves the SSE, AVX,
// opmask and ZMM state (XCR0 bits 1, 2, 5, 6, 7); the answer never comes from a fabricated record, and the
// processor that has it has AVX too.
TEST_F(CpuInfo, Avx512AnswerFollowsTheProcessorAndTheSavedRegisterState) {
    std::uint32_t r[4];
    cpuidLeaf(r, 0);
    // Leaf 7 counts only if leaf 0 reports it, so its EBX bit is ignored on a processor whose
    // highest leaf is below 7.
    const bool leaf7 = r[0] >= 7;
    cpuidLeaf(r, 1);
    const bool osxsave = (r[2] >> 27) & 1u;
    cpuidLeaf(r, 7);
    const bool foundation = leaf7 && ((r[1] >> 16) & 1u);
    // 0xE6 is bits 1, 2, 5, 6 and 7, the five states listed above.
    const bool saved = osxsave && OsSavesState(0xE6u);
    const bool expected = foundation && osxsave && saved;
    EXPECT_EQ(cpuHasAvx512(), expected);
    // Passes whenever expected is false; otherwise cpuHasAvx must be true as well.
    EXPECT_TRUE(!expected || cpuHasAvx());
    cpuidInjectSnapshot(Snapshot("GenuineIntel", 6, 1));
    EXPECT_EQ(cpuHasAvx512(), expected);
}

}  // namespace
