// The bits of a float and back, for bit-exact comparisons.
#pragma once

#include <cstdint>
#include <cstring>

namespace kvtest {

inline uint32_t FloatBits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline float FloatFromBits(uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

}  // namespace kvtest
