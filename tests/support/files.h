// Test-only file helpers: the committed fixtures, whole-file reads and writes, temporary folders and paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

using Bytes = std::vector<uint8_t>;

// A committed fixture (tests/data/<name>).
std::string FixturePath(const std::string& name);
// The fixture sample.mp3 (8 s) `copies` times over: a long input for a conversion to be stopped midway.
Bytes LongSampleMp3(int copies);
// Every *.mp3 fixture, file names sorted.
std::vector<std::string> FixtureNames();
// A file of the source tree, e.g. "spatial/data/pair_tables.txt".
std::string SourcePath(const std::string& relative);

// The whole file; throws std::runtime_error when it cannot be read.
Bytes ReadFile(const std::string& path);
// Replaces the file by bytes; throws std::runtime_error when it cannot be written.
void WriteFile(const std::string& path, const Bytes& bytes);
bool FileExists(const std::string& path);
// The names in a folder (without "." and ".."), sorted.
std::vector<std::string> ListDir(const std::string& path);
Bytes Concat(const std::vector<Bytes>& parts);

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A path for a scratch file in $TMPDIR (or /tmp), unique to this process: test programs that run at the same
// time do not share it. The caller removes the file.
std::string TempPath(const std::string& name);

}  // namespace kvtest
