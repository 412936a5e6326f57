// Test-only string helpers.
#pragma once

#include <string>

namespace kvtest {

inline bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace kvtest
