// 16-byte aligned blocks on top of the C heap for buffers handed to the vector kernels, whose SIMD
// paths need every pointer on a 16-byte boundary.  The heap pointer that malloc returned is kept in
// the 8 bytes just before the returned block; there is no other bookkeeping.  Memory from here is
// released only with alignedFree, and alignedFree takes nothing else.
//
// Every call takes an allocation site (a source file or module name and a line number) that is
// accepted and ignored; callers without one pass "" and 0.
#pragma once

#include <cstddef>
#include <cstdint>

// Alignment of every block.
constexpr std::size_t kAlignedBlockAlignment = 16;

// Bytes requested from malloc beyond the caller's size: the 8-byte back pointer plus the worst-case
// shift to the next 16-byte boundary (15 bytes), rounded up so some slack stays behind the block.
constexpr std::size_t kAlignedBlockOverhead = 32;

// size bytes of uninitialised memory, 16-byte aligned; null when size is negative or the heap
// cannot supply the block.  A size of 0 still yields a valid, releasable block.
void* alignedAlloc(int size, const char* file, int line);

// count x size bytes, all zero, 16-byte aligned; null when either is negative, when the product does
// not fit in an int, or when the heap cannot supply the block.
void* alignedCalloc(int count, int size, const char* file, int line);

// Releases a block from alignedAlloc/alignedCalloc; a null p does nothing.
void alignedFree(void* p, const char* file, int line);

// Where the block starts for a given malloc result: the first 16-byte boundary at or after the
// address plus the 8-byte back pointer (exposed so the placement rule can be tested for any address).
std::uintptr_t alignedBlockStart(std::uintptr_t heapAddress);
