// 64-bit FNV-1a, the hash every golden test pins its outputs with: a change of any single input bit changes
// the value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kvtest {

class Fnv1a64 {
public:
    void Add(const void* data, size_t n) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < n; ++i) {
            h_ ^= p[i];
            h_ *= 0x100000001b3ull;
        }
    }
    // The four bytes of w, least significant first.
    void AddWord(uint32_t w) {
        for (int i = 0; i < 4; ++i) {
            h_ ^= (w >> (8 * i)) & 0xffu;
            h_ *= 0x100000001b3ull;
        }
    }
    // The eight bytes of v as they lie in memory.
    void AddInt(int64_t v) { Add(&v, sizeof v); }
    // The bits of every value, each as AddWord.
    void AddFloats(const float* v, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            uint32_t bits;
            std::memcpy(&bits, &v[i], sizeof bits);
            AddWord(bits);
        }
    }
    void AddFloats(const std::vector<float>& v) { AddFloats(v.data(), v.size()); }
    uint64_t Value() const { return h_; }

private:
    uint64_t h_ = 0xcbf29ce484222325ull;
};

inline uint64_t HashBytes(const std::vector<uint8_t>& bytes) {
    Fnv1a64 h;
    h.Add(bytes.data(), bytes.size());
    return h.Value();
}

}  // namespace kvtest
