#include "kernels/aligned_alloc.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr std::uintptr_t kBackPointerSize = sizeof(void*);

// Places the block inside a heap block of the right size and records the heap pointer before it.
void* placeBlock(void* heap) {
    if (heap == nullptr) {
        return nullptr;
    }
    const std::uintptr_t heapAddress = reinterpret_cast<std::uintptr_t>(heap);
    unsigned char* block = static_cast<unsigned char*>(heap) + (alignedBlockStart(heapAddress) - heapAddress);
    std::memcpy(block - kBackPointerSize, &heap, sizeof heap);
    return block;
}

void* allocateBytes(std::size_t size) { return placeBlock(std::malloc(size + kAlignedBlockOverhead)); }

}  // namespace

std::uintptr_t alignedBlockStart(std::uintptr_t heapAddress) {
    const std::uintptr_t mask = kAlignedBlockAlignment - 1;
    return (heapAddress + kBackPointerSize + mask) & ~mask;
}

void* alignedAlloc(int size, const char* /*file*/, int /*line*/) {
    if (size < 0) {
        return nullptr;
    }
    return allocateBytes(static_cast<std::size_t>(size));
}

void* alignedCalloc(int count, int size, const char* /*file*/, int /*line*/) {
    if (count < 0 || size < 0) {
        return nullptr;
    }
    // The byte count must fit in an int, like every size this allocator takes.
    const std::int64_t bytes = static_cast<std::int64_t>(count) * size;
    if (bytes > std::numeric_limits<int>::max()) {
        return nullptr;
    }
    void* block = allocateBytes(static_cast<std::size_t>(bytes));
    if (block != nullptr) {
        std::memset(block, 0, static_cast<std::size_t>(bytes));
    }
    return block;
}

void alignedFree(void* p, const char* /*file*/, int /*line*/) {
    if (p == nullptr) {
        std::free(nullptr);
        return;
    }
    void* heap;
    std::memcpy(&heap, static_cast<unsigned char*>(p) - kBackPointerSize, sizeof heap);
    std::free(heap);
}
