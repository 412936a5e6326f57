// Test-only: what a folder holds, to compare before and after a run, and the temporary file a conversion
// writes into before its output takes the final name.
#pragma once

#include <map>
#include <string>

namespace kvtest {

// Every entry under `root` (links not followed): type, permissions, link target, size and a hash of the
// bytes, by path relative to `root`. Throws std::runtime_error when an entry cannot be read.
std::map<std::string, std::string> DescribeFolder(const std::string& root);

// Waits up to 30 s until a conversion has written into a temporary file in `folder` (a non-empty hidden
// file there); false when none came.
bool WaitForTemporaryOutput(const std::string& folder);

}  // namespace kvtest
