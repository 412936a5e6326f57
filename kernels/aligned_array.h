// An owning array from the aligned allocator: every block starts on a 16-byte boundary, so the vector
// kernels take their aligned path on it. Move-only; the block is released when the array is reset,
// allocated anew, assigned to or destroyed. Empty (no block, size 0) until allocated.
#pragma once

#include <limits>
#include <type_traits>
#include <utility>

#include "kernels/aligned_alloc.h"

template <typename T>
class AlignedArray {
    static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                  "the aligned allocator hands out raw bytes");

public:
    AlignedArray() = default;
    ~AlignedArray() { reset(); }
    AlignedArray(AlignedArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    AlignedArray& operator=(AlignedArray&& other) noexcept {
        if (this != &other) {
            reset();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    AlignedArray(const AlignedArray&) = delete;
    AlignedArray& operator=(const AlignedArray&) = delete;

    // count elements, all zero bytes; the block held before is released first. False, with the array
    // empty, when count is negative, the bytes do not fit in an int or the heap cannot supply the block.
    // file and line name the allocation site (see alignedAlloc).
    bool allocate(int count, const char* file, int line) {
        reset();
        if (!fits(count)) return false;
        return take(alignedCalloc(count, static_cast<int>(sizeof(T)), file, line), count);
    }

    // The same, with the contents left as the heap gives them, for arrays written before they are read.
    bool allocateUninitialised(int count, const char* file, int line) {
        reset();
        if (!fits(count)) return false;
        return take(alignedAlloc(count * static_cast<int>(sizeof(T)), file, line), count);
    }

    // Releases the block; the array is empty afterwards.
    void reset() {
        alignedFree(data_, "", 0);
        data_ = nullptr;
        size_ = 0;
    }

    bool allocated() const { return data_ != nullptr; }
    int size() const { return size_; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](int i) { return data_[i]; }
    const T& operator[](int i) const { return data_[i]; }

private:
    static bool fits(int count) {
        return count >= 0 && count <= std::numeric_limits<int>::max() / static_cast<int>(sizeof(T));
    }
    bool take(void* block, int count) {
        if (block == nullptr) return false;
        data_ = static_cast<T*>(block);
        size_ = count;
        return true;
    }

    T* data_ = nullptr;
    int size_ = 0;
};
