// Test-only file helpers: temporary folders, whole-file reads and writes, ID3 tags, MP3 frame walking.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string FixturePath(const std::string& name);
bool FileExists(const std::string& path);
// The names in a folder (without "." and ".."), sorted.
std::vector<std::string> ListDir(const std::string& path);
Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
Bytes Concat(const std::vector<Bytes>& parts);

// An ID3v2.3 tag of `payloadBytes` bytes after its 10-byte header (payload: a recognisable pattern).
Bytes MakeId3v2Tag(uint32_t payloadBytes);
// A 128-byte ID3v1 tag.
Bytes MakeId3v1Tag();

// One MPEG audio frame as a test-only header parser sees it.
struct FrameSpan {
    size_t offset = 0;
    size_t bytes = 0;
    int bitrateKbps = 0;
    int sampleRate = 0;
    bool protectionBitSet = false;  // 1: no CRC
};

// Walks frame by frame from `start` while consecutive headers chain; stops at the first position that
// holds no valid Layer III header or a frame that runs past the end.
std::vector<FrameSpan> WalkFrames(const Bytes& file, size_t start);
// Offset just past an ID3v2 tag at the start (0 without one).
size_t Id3v2End(const Bytes& file);
