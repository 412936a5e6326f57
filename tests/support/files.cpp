/*
 * Finds fixtures and source files through the compile-time folders KV_TEST_DATA_DIR and
 * KV_SOURCE_DIR, reads and writes whole files, and lists folders. FixtureNames is built on ListDir
 * and so returns sorted names, and LongSampleMp3 is built on ReadFile and Concat. TempDir makes a
 * unique folder with mkdtemp when it is constructed and removes it recursively through a shell
 * command when it is destroyed. TempPath only composes a name and creates nothing.
 */
#include "files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kvtest {

std::string FixturePath(const std::string& name) { return std::string(KV_TEST_DATA_DIR) + "/" + name; }

std::vector<std::string> FixtureNames() {
    std::vector<std::string> names;
    for (const std::string& name : ListDir(KV_TEST_DATA_DIR))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mp3") == 0) names.push_back(name);
    return names;
}

std::string SourcePath(const std::string& relative) { return std::string(KV_SOURCE_DIR) + "/" + relative; }

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // istreambuf_iterator copies every byte unformatted, so whitespace and zero bytes are kept.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // The stream is checked after close, so failures that only appear when buffered data is
    // flushed are also caught.
    if (!out) throw std::runtime_error("cannot write " + path);
}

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
    // readdir returns entries in no defined order, and sorting makes the result the same from run
    // to run.
    std::sort(names.begin(), names.end());
    return names;
}

Bytes Concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes LongSampleMp3(int copies) {
    // The fixture is read once, and the vector constructor repeats it `copies` times; copies = 0
    // gives an empty result.
    return Concat(std::vector<Bytes>(static_cast<size_t>(copies), ReadFile(FixturePath("sample.mp3"))));
}

TempDir::TempDir() {
    char name[] = "/tmp/kvtestXXXXXX";
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
    if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = name;
}

TempDir::~TempDir() {
    std::string command = "rm -rf '" + path_ + "'";
    // A destructor must not throw, so a failed removal is only reported on stderr.
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
}

std::string TempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp, and the process id keeps test programs running
    // at the same time apart.
    return std::string(dir && *dir ? dir : "/tmp") + "/kvtest_" + std::to_string(::getpid()) + "_" + name;
}

}  // namespace kvtest
