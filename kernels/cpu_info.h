// CPU identification through the x86 CPUID instruction: one process-wide record of the standard
// and extended leaves, numbered questions answered from it, and the five feature flags the kernel
// installation asks for.
#pragma once

#include <cstdint>

struct CpuidSnapshot {
    char vendor[16];             // EBX, EDX, ECX of leaf 0, then a zero word
    std::uint32_t features;      // EDX of leaf 1
    std::uint32_t features2;     // ECX of leaf 1
    std::uint32_t extFeatures;   // EDX of leaf 0x80000001
    std::uint32_t extBrand;      // EBX of leaf 0x80000001
    std::uint32_t extFeatures2;  // ECX of leaf 0x80000001
    std::uint32_t signature;     // EAX of leaf 1 (stepping, model, family)
    std::uint32_t misc;          // EBX of leaf 1 (brand index 7..0, logical processors 23..16)
    std::uint32_t l1Tlb2M;       // EAX of leaf 0x80000005
    std::uint32_t l1Tlb4K;       // EBX of leaf 0x80000005
    std::uint32_t l1DataCache;   // ECX of leaf 0x80000005
    std::uint32_t l1CodeCache;   // EDX of leaf 0x80000005
    std::uint32_t l2Tlb2M;       // EAX of leaf 0x80000006
    std::uint32_t l2Tlb4K;       // EBX of leaf 0x80000006
    std::uint32_t l2Cache;       // ECX of leaf 0x80000006
    std::int32_t status;         // 0 not probed yet, 1 probed, -1 no CPUID
};

// Executes CPUID with EAX = leaf (ECX = 0) and stores EAX, EBX, ECX, EDX into out[0..3].
void cpuidLeaf(std::uint32_t out[4], std::uint32_t leaf);

// 0 when CPUID can be executed, -1 when it cannot (always 0 on x86-64).
int cpuidAvailable();

// -1 when CPUID is unavailable (record untouched); otherwise fills the record's leaf fields and
// returns 1. The status field is left to cpuInfoQuery.
int cpuidReadAll();

// Answer to question k (vendor code 0, model code 1, feature bits 5..31, hyper-threading 32,
// cache and TLB fields 33..60); the first call probes the processor.
int cpuInfoQuery(int k);

// k = 0 x87 unit, 1 MMX, 2 SSE, 3 SSE2, 4 SSE3; 0 for every other k.
int cpuHasFeature(int k);

// The process-wide record (zero until the first query).
const CpuidSnapshot& cpuidSnapshot();

// True when the processor has AVX and the operating system saves the 256-bit registers (the compiler's
// run-time check, which reads both). Asked directly, never answered from the record above: code compiled
// with KV_TARGET_AVX runs only where this is true. The one AVX check of the system.
bool cpuHasAvx();

// Compiles one function for AVX (its callers test cpuHasAvx() first); the rest of the file stays SSE2.
#define KV_TARGET_AVX __attribute__((target("avx")))

// True when the processor has AVX-512 Foundation (CPUID leaf 7, EBX bit 16) and the operating system saves
// the whole vector state (OSXSAVE set and XCR0 bits 1, 2, 5, 6, 7: the SSE, AVX, opmask and both halves of
// the ZMM registers). The compiler's run-time check reads both, as for cpuHasAvx. The one AVX-512 check of
// the system.
bool cpuHasAvx512();

// Compiles one function for AVX-512 Foundation (its callers test cpuHasAvx512() first).
#define KV_TARGET_AVX512 __attribute__((target("avx512f")))

// Test hooks. cpuidInjectSnapshot replaces the record (its status included: give it 1 to answer
// from the fabricated fields, 0 to make the next query probe). cpuidSetLeafSource makes
// cpuidReadAll read its leaves from fn instead of the processor (null restores the processor);
// cpuidSetAvailable(false) makes cpuidAvailable report -1. cpuidResetForTests undoes all three and
// zeroes the record.
using CpuidLeafSource = void (*)(std::uint32_t out[4], std::uint32_t leaf);
void cpuidInjectSnapshot(const CpuidSnapshot& snapshot);
void cpuidSetLeafSource(CpuidLeafSource fn);
void cpuidSetAvailable(bool available);
void cpuidResetForTests();
