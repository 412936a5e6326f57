/*
 * Gives the engine tests scratch directories, fixture paths and whole-file I/O, and builds or
 * inspects MP3 byte streams. MakeId3v2Tag and MakeId3v1Tag produce tags that Concat joins with
 * frame data. Id3v2End reads back the size MakeId3v2Tag wrote, and WalkFrames, started at that
 * offset, follows Layer III headers one frame at a time. Errors from the file helpers surface as
 * std::runtime_error.
 */
#include "support_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

TempDir::TempDir() {
    char name[] = "/tmp/kvtestXXXXXX";
    // mkdtemp replaces the XXXXXX in place and creates the directory, so path_ is set only once
    // the directory exists.
    if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = name;
}

TempDir::~TempDir() {
    // Removal goes through the shell with the path in single quotes; a failure is only reported,
    // since a destructor must not throw.
    std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
}

std::string FixturePath(const std::string& name) { return std::string(KV_TEST_DATA_DIR) + "/" + name; }

bool FileExists(const std::string& path) {
    struct stat s;
    // lstat does not follow links, so a dangling symbolic link still counts as existing.
    return lstat(path.c_str(), &s) == 0;
}

std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) throw std::runtime_error("cannot list " + path);
    while (const dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The stream state is checked after the write, so both a failed open and a short write throw.
    if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes Concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes MakeId3v2Tag(uint32_t payloadBytes) {
    Bytes tag = {'I',
                 'D',
                 '3',
                 3,
                 0,
                 0,
                 static_cast<uint8_t>((payloadBytes >> 21) & 0x7F),
                 static_cast<uint8_t>((payloadBytes >> 14) & 0x7F),
                 static_cast<uint8_t>((payloadBytes >> 7) & 0x7F),
                 static_cast<uint8_t>(payloadBytes & 0x7F)};
    // Filler bytes (i * 7) % 101 stay at 100 or below, so the payload can never hold an 0xFF byte
    // that looks like a frame sync.
    for (uint32_t i = 0; i < payloadBytes; ++i) tag.push_back(static_cast<uint8_t>((i * 7) % 101));
    return tag;
}

Bytes MakeId3v1Tag() {
    Bytes tag(128, 0);
    const char text[] = "TAGTitle of the test tag";
    for (size_t i = 0; i + 1 < sizeof text; ++i) tag[i] = static_cast<uint8_t>(text[i]);
    tag[127] = 12;
    return tag;
}

namespace {

// Layer III bitrates (kbit/s), ISO/IEC 11172-3 and 13818-3.
const int kRatesMpeg1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
const int kRatesMpeg2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
const int kSampleRates[3] = {44100, 48000, 32000};

bool ParseHeader(const Bytes& f, size_t at, FrameSpan* span) {
    if (at + 4 > f.size()) return false;
    uint32_t h = (uint32_t(f[at]) << 24) | (uint32_t(f[at + 1]) << 16) | (uint32_t(f[at + 2]) << 8) | f[at + 3];
    if ((h & 0xFFE00000u) != 0xFFE00000u) return false;
    int version = (h >> 19) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    int layer = (h >> 17) & 3;    // 1 Layer III
    int bitrateIndex = (h >> 12) & 15;
    int rateIndex = (h >> 10) & 3;
    if (version == 1 || layer != 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return false;
    int rate = kSampleRates[rateIndex];
    if (version == 2) rate /= 2;
    if (version == 0) rate /= 4;
    int kbps = version == 3 ? kRatesMpeg1[bitrateIndex] : kRatesMpeg2[bitrateIndex];
    int padding = (h >> 9) & 1;
    int spf = version == 3 ? 1152 : 576;
    span->offset = at;
    // Bytes are samples / 8 * bitrate / rate plus padding, truncated: MPEG-1 at 128 kbit/s and
    // 44100 gives 144 * 128000 / 44100 = 417, and MPEG-2.5 at 8 kbit/s and 11025 gives 72 * 8000 /
    // 11025 = 52.
    span->bytes = static_cast<size_t>(spf / 8 * kbps * 1000 / rate + padding);
    span->bitrateKbps = kbps;
    span->sampleRate = rate;
    span->protectionBitSet = ((h >> 16) & 1) != 0;
    return true;
}

}  // namespace

std::vector<FrameSpan> WalkFrames(const Bytes& file, size_t start) {
    std::vector<FrameSpan> frames;
    size_t at = start;
    FrameSpan span;
    // The walk stops at the first position that is not a header, such as a trailing ID3v1 tag, or
    // whose frame would run past the end; the frames before it are kept.
    while (ParseHeader(file, at, &span) && at + span.bytes <= file.size()) {
        frames.push_back(span);
        at += span.bytes;
    }
    return frames;
}

size_t Id3v2End(const Bytes& file) {
    if (file.size() < 10 || file[0] != 'I' || file[1] != 'D' || file[2] != '3') return 0;
    return 10 + ((size_t(file[6]) << 21) | (size_t(file[7]) << 14) | (size_t(file[8]) << 7) | file[9]);
}
