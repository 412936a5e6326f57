// CPU identification. The record is filled once, at the first question, and read afterwards; it
// has no lock because only the conversion worker asks and CPUID answers the same every time.
#include "kernels/cpu_info.h"

#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
// KV_HAVE_CPUID selects the real instruction in cpuidLeaf; without it cpuidLeaf yields four zeros
// and cpuidAvailable reports -1 before reading any leaf.
#define KV_HAVE_CPUID 1
#else
#define KV_HAVE_CPUID 0
#endif

namespace {

// Zero-initialised, so status starts at 0 and the first cpuInfoQuery probes; every query reads
// this one record.
CpuidSnapshot gSnapshot = {};
// Set through cpuidSetLeafSource; readLeaf consults it on every leaf, so the hook must be in place
// before the first probe to affect the record.
CpuidLeafSource gLeafSource = nullptr;  // null: the processor itself
bool gAvailable = true;

constexpr std::uint32_t kExtBase = 0x80000000u;
constexpr std::uint32_t kExtFirst = 0x80000001u;
constexpr std::uint32_t kExtLast = 0x80000006u;

enum VendorCode { kVendorOther = 0, kVendorAmd = 1, kVendorIntel = 2, kVendorCyrix = 3, kVendorCentaur = 4 };

// The single path every leaf read in this file takes, so a test source sees exactly the leaves
// cpuidReadAll and cpuidAvailable ask for.
void readLeaf(std::uint32_t out[4], std::uint32_t leaf) {
    if (gLeafSource) {
        gLeafSource(out, leaf);
    } else {
        cpuidLeaf(out, leaf);
    }
}

int bit(std::uint32_t word, int n) { return static_cast<int>((word >> n) & 1u); }

int field(std::uint32_t word, int shift, std::uint32_t mask) { return static_cast<int>((word >> shift) & mask); }

int vendorCode(const CpuidSnapshot& s) {
    static const struct {
        const char* name;
        int code;
    } kVendors[] = {{"AuthenticAMD", kVendorAmd},
                    {"GenuineIntel", kVendorIntel},
                    {"CyrixInstead", kVendorCyrix},
                    {"CentaurHauls", kVendorCentaur}};
    for (const auto& v : kVendors) {
        // Only the 12 vendor characters are compared, not the zero word after them; an unmatched
        // string gives code 0.
        if (std::memcmp(s.vendor, v.name, 12) == 0) return v.code;
    }
    return kVendorOther;
}

// Family 15 processors of vendor code 1 name their line through an 8-bit brand index in leaf 1 or,
// when that is 0, a 12-bit brand id in leaf 0x80000001.
int amdFamily15Model(const CpuidSnapshot& s) {
    const std::uint32_t b = s.misc & 0xFFu;
    std::uint32_t brand;
    if (b != 0) {
        // The top three bits of the index move up to bits 10..8 and the low five stay, so 0x25
        // gives 0x105 = 261, and 261 >> 6 = 4 returns 10.
        brand = ((b & 0xE0u) << 3) | (b & 0x1Fu);
    } else {
        // A zero index in leaf 1 falls back to the low 12 bits of EBX of leaf 0x80000001; the
        // switch below then reads bits 11..6 of either.
        brand = s.extBrand & 0xFFFu;
    }
    switch (brand >> 6) {
    case 4: return 10;
    case 5: return 14;
    case 6: return 15;
    case 8:
    case 9:
    case 10: return 11;
    case 14:
    case 15:
    case 16:
    case 18:
    case 19:
    case 20:
    case 22:
    case 23: return 12;
    case 29:
    case 30:
    case 32:
    case 33:
    case 34:
    case 35: return 13;
    case 36: return 9;
    default: return 0;
    }
}

int modelCode(const CpuidSnapshot& s) {
    // Only the 4-bit base fields are read; signature 0xF24 gives family 15 and model 2, and any
    // family or vendor not listed yields 0.
    const int family = field(s.signature, 8, 0xF);
    const int model = field(s.signature, 4, 0xF);
    switch (vendorCode(s)) {
    case kVendorAmd:
        switch (family) {
        case 4: return 1;
        case 5:
            // Family 5 models split by ranges: 0..3 give 2, 4..7 give 3, 8 gives 4, anything above
            // gives 5.
            if (model <= 3) return 2;
            if (model <= 7) return 3;
            if (model == 8) return 4;
            return 5;
        case 6:
            switch (model) {
            case 0:
            case 1:
            case 2:
            case 4: return 6;
            case 3:
            case 7: return 7;
            default: return 8;
            }
        case 15: return amdFamily15Model(s);
        default: return 0;
        }
    case kVendorIntel:
        switch (family) {
        case 4:
            switch (model) {
            case 0:
            case 1: return 16;
            case 2: return 17;
            case 3: return 18;
            case 4: return 19;
            case 5: return 20;
            case 7: return 21;
            case 8: return 22;
            default: return 0;
            }
        case 5:
            switch (model) {
            case 1:
            case 2:
            case 3: return 23;
            case 4: return 24;
            default: return 0;
            }
        case 6:
            switch (model) {
            case 1: return 25;
            case 3:
            case 5: return 26;
            case 6: return 27;
            case 7: return 28;
            case 13: return 29;
            default: return 0;
            }
        // Family 15 of vendor code 2 is one code for models 0..4 and 0 for the rest.
        case 15: return model <= 4 ? 30 : 0;
        default: return 0;
        }
    default: return 0;
    }
}

int byteOf(std::uint32_t word, int index)  // index 0 is bits 31..24
{
    // Index 3 is shift 0, so indices 0..3 walk the word from its top byte down.
    return field(word, 24 - 8 * index, 0xFF);
}

// Cache and TLB questions (vendor code 1 only). Model code 6 reports its TLB geometry from the
// 2 MB and second-level TLB words instead of the general table.
int cacheAnswer(const CpuidSnapshot& s, int k) {
    if (modelCode(s) == 6) {
        // k = 37..40 take the four bytes of l1Tlb2M from the top, e.g. k = 37 is bits 31..24.
        if (k >= 37 && k <= 40) return byteOf(s.l1Tlb2M, k - 37);
        const std::uint32_t* word = nullptr;
        if (k >= 53 && k <= 56) word = &s.l2Tlb2M;
        if (k >= 57 && k <= 60) word = &s.l2Tlb4K;
        if (!word) return 0;
        // Both words share one layout: k = 53 or 57 reads bits 31..28, k = 58 reads bits 27..16 of
        // l2Tlb4K, k = 60 bits 11..0.
        switch ((k - 53) % 4) {
        case 0: return field(*word, 28, 0xF);
        case 1: return field(*word, 16, 0xFFF);
        case 2: return field(*word, 12, 0xF);
        default: return field(*word, 0, 0xFFF);
        }
    }
    if (k >= 33 && k <= 36) return byteOf(s.l1Tlb4K, k - 33);
    if (k >= 41 && k <= 44) return byteOf(s.l1DataCache, k - 41);
    if (k >= 45 && k <= 48) return byteOf(s.l1CodeCache, k - 45);
    // Other k, including 2, 3 and 30, which answer() routes here, return 0.
    switch (k) {
    case 49: return field(s.l2Cache, 16, 0xFFFF);
    case 50: return field(s.l2Cache, 12, 0xF);
    case 51: return field(s.l2Cache, 8, 0xF);
    case 52: return field(s.l2Cache, 0, 0xFF);
    default: return 0;
    }
}

int answer(const CpuidSnapshot& s, int k) {
    const int vendor = vendorCode(s);
    // k = 5..14 map to bits 0..9 and k = 15..21 to bits 11..17, so bit 10 is never answered; k =
    // 15 reads bit 11.
    if (k >= 5 && k <= 14) return bit(s.features, k - 5);
    if (k >= 15 && k <= 21) return bit(s.features, k - 4);
    switch (k) {
    case 0: return vendor;
    case 1: return modelCode(s);
    case 4: return 1;
    // Set when either leaf 1 bit 25 or extended bit 22 is set.
    case 22: return bit(s.features, 25) | bit(s.extFeatures, 22);
    case 23: return bit(s.features, 23);
    case 24: return bit(s.features, 24);
    case 25: return bit(s.extFeatures, 30);
    case 26: return bit(s.extFeatures, 31);
    case 27: return bit(s.extFeatures, 22);
    case 28: return bit(s.features, 25);
    case 29: return bit(s.features, 26);
    case 31: return bit(s.features2, 0);
    case 32: {
        const bool htt = bit(s.features, 28) != 0;
        // Bits 23..16 of misc hold the logical processor count; one or zero never counts as
        // hyper-threading.
        const bool several = field(s.misc, 16, 0xFF) > 1;
        // Vendor code 1 sets HTT on multi-core parts too; CmpLegacy marks those as not hyper-threaded.
        const bool legacy = vendor == kVendorAmd && bit(s.extFeatures2, 1) != 0;
        return htt && several && !legacy ? 1 : 0;
    }
    default: break;
    }
    if (k == 2 || k == 3 || k == 30 || k >= 33) {
        // -1 here separates a vendor without these answers from a 0 answer on vendor code 1.
        if (vendor != kVendorAmd) return -1;
        return cacheAnswer(s, k);
    }
    // Negative k and other unlisted k end here.
    return 0;
}

}  // namespace

void cpuidLeaf(std::uint32_t out[4], std::uint32_t leaf) {
#if KV_HAVE_CPUID
    unsigned int a = 0, b = 0, c = 0, d = 0;
    // Subleaf 0 is passed so leaves that depend on ECX answer deterministically.
    __cpuid_count(leaf, 0, a, b, c, d);
    out[0] = a;
    out[1] = b;
    out[2] = c;
    out[3] = d;
#else
    (void)leaf;
    out[0] = out[1] = out[2] = out[3] = 0;
#endif
}

int cpuidAvailable() {
    // Every x86-64 processor has CPUID, so no exception guard is needed; leaf 0 is still executed
    // once as the probe.
    if (!KV_HAVE_CPUID || !gAvailable) return -1;
    std::uint32_t probe[4];
    readLeaf(probe, 0);
    return 0;
}

int cpuidReadAll() {
    if (cpuidAvailable() == -1) return -1;
    CpuidSnapshot& s = gSnapshot;
    std::uint32_t r[4];

    readLeaf(r, 0);
    // The order EBX, EDX, ECX is what makes the 12 characters read in sequence.
    std::memcpy(s.vendor + 0, &r[1], 4);  // EBX, EDX, ECX spell the vendor string
    std::memcpy(s.vendor + 4, &r[3], 4);
    std::memcpy(s.vendor + 8, &r[2], 4);
    std::memset(s.vendor + 12, 0, 4);
    // Read as signed, so a maximum with the top bit set counts as no standard leaves and leaf 1 is
    // skipped.
    const auto highestStandard = static_cast<std::int32_t>(r[0]);

    if (highestStandard > 0) {
        readLeaf(r, 1);
        s.signature = r[0];
        s.misc = r[1];
        s.features2 = r[2];
        s.features = r[3];
    }

    // The extended range is asked for even when leaf 1 was skipped; fields of leaves not reached
    // keep their previous values.
    readLeaf(r, kExtBase);
    std::uint32_t highestExtended = r[0];
    // Clamped so no leaf above 0x80000006 is read; a maximum below 0x80000001 leaves all extended
    // fields as they were.
    if (highestExtended > kExtLast) highestExtended = kExtLast;
    if (highestExtended >= kExtFirst) {
        // Read downwards; the brand-string leaves in between are executed and not kept.
        for (std::uint32_t leaf = highestExtended; leaf >= kExtFirst; --leaf) {
            readLeaf(r, leaf);
            switch (leaf) {
            case 0x80000001u:
                s.extBrand = r[1];
                s.extFeatures2 = r[2];
                s.extFeatures = r[3];
                break;
            case 0x80000005u:
                s.l1Tlb2M = r[0];
                s.l1Tlb4K = r[1];
                s.l1DataCache = r[2];
                s.l1CodeCache = r[3];
                break;
            case 0x80000006u:
                s.l2Tlb2M = r[0];
                s.l2Tlb4K = r[1];
                s.l2Cache = r[2];
                break;
            default: break;
            }
        }
    }
    return 1;
}

int cpuInfoQuery(int k) {
    // status holds -1 or 1 after the first call, so the probe runs once; an injected status of 1
    // skips it entirely.
    if (gSnapshot.status == 0) gSnapshot.status = cpuidReadAll();
    // Without CPUID every question answers 0, including vendor and model.
    if (gSnapshot.status == -1) return 0;
    return answer(gSnapshot, k);
}

int cpuHasFeature(int k) {
    // All five questions are asked before k is checked, so even an out-of-range k triggers the
    // first probe.
    const int flags[5] = {cpuInfoQuery(5), cpuInfoQuery(23), cpuInfoQuery(28), cpuInfoQuery(29), cpuInfoQuery(31)};
    if (k < 0 || k > 4) return 0;
    return flags[k];
}

const CpuidSnapshot& cpuidSnapshot() { return gSnapshot; }

// Answered by the compiler's run-time check, so none of the test hooks below change it.
bool cpuHasAvx() { return __builtin_cpu_supports("avx") != 0; }

bool cpuHasAvx512() { return __builtin_cpu_supports("avx512f") != 0; }

void cpuidInjectSnapshot(const CpuidSnapshot& snapshot) { gSnapshot = snapshot; }

void cpuidSetLeafSource(CpuidLeafSource fn) { gLeafSource = fn; }

void cpuidSetAvailable(bool available) { gAvailable = available; }

void cpuidResetForTests() {
    // Zeroing puts status back to 0, so the next query probes again through whatever source is
    // set.
    gSnapshot = CpuidSnapshot{};
    gLeafSource = nullptr;
    gAvailable = true;
}
