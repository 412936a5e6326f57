#include "engine/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

namespace {

// The kernel gives up on a path after this many links too (ELOOP); so does the resolution here.
constexpr int kMaxLinkHops = 40;
// A file name holds at most 255 bytes (NAME_MAX); the temporary name adds a dot and 22 bytes.
constexpr size_t kMaxBaseBytes = 200;
constexpr int kCreateAttempts = 16;
constexpr size_t kMaxLinkBytes = 65536;

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ReadLink(const std::string& path, std::string* target) {
    std::vector<char> buffer(256);
    while (buffer.size() <= kMaxLinkBytes) {
        const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) < buffer.size()) {
            target->assign(buffer.data(), static_cast<size_t>(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
    return false;
}

// After a rename the directory entry itself must reach the disk for the new file to be found after a crash.
void SyncDirectory(const std::string& directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

OutputNameCheck CheckOutputName(const std::string& name, std::string* finalPath, bool* exists, mode_t* mode) {
    std::string path = name;
    if (path.empty()) return OutputNameCheck::Unusable;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            // Absent: created there (a directory that is missing too makes the creation fail later).
            if (errno != ENOENT) return OutputNameCheck::Unusable;
            *finalPath = path;
            *exists = false;
            *mode = 0;
            return OutputNameCheck::Usable;
        }
        if (S_ISLNK(st.st_mode)) {
            std::string target;
            if (!ReadLink(path, &target) || target.empty()) return OutputNameCheck::Unusable;
            path = target[0] == '/' ? target : DirectoryOf(path) + "/" + target;
            continue;
        }
        if (!S_ISREG(st.st_mode)) return OutputNameCheck::NotRegular;
        // A file the user may not write is not replaced either: a plain create would have failed on it.
        if (access(path.c_str(), W_OK) != 0) return OutputNameCheck::Unusable;
        *finalPath = path;
        *exists = true;
        *mode = st.st_mode & 0777;
        return OutputNameCheck::Usable;
    }
    return OutputNameCheck::Unusable;
}

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Create(const std::string& finalPath, bool replacing, mode_t keepMode) {
    Discard();
    std::string base = BaseOf(finalPath);
    if (base.empty()) return false;
    if (base.size() > kMaxBaseBytes) base.resize(kMaxBaseBytes);
    // Hidden and named after the output, so a file left by a killed conversion is easy to recognise.
    const std::string prefix = DirectoryOf(finalPath) + "/." + base + ".";
    std::random_device random;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "%08x%08x.tmp", static_cast<unsigned>(random()),
                      static_cast<unsigned>(random()));
        const std::string candidate = prefix + suffix;
        // 0666: the umask applies, as to any file the user's programs create.
        const int fd = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            close(fd);
            unlink(candidate.c_str());
            return false;
        }
        // The replaced file's permissions carry over; should that fail the new file keeps those of a
        // plain create, which is no reason to give up the conversion.
        if (replacing) static_cast<void>(fchmod(fd, keepMode));
        stream_ = fdopen(fd, "w+b");
        if (stream_ == nullptr) {
            close(fd);
            unlink(candidate.c_str());
            return false;
        }
        finalPath_ = finalPath;
        temporaryPath_ = candidate;
        device_ = st.st_dev;
        inode_ = st.st_ino;
        return true;
    }
    return false;
}

bool OutputFile::Commit(dev_t notDevice, ino_t notInode) {
    if (stream_ == nullptr) return false;
    // A write that failed inside an earlier flush (one a seek made, say) may have dropped its bytes and
    // left only the stream's error indicator behind: such a file is short and never replaces anything.
    bool ok = !std::ferror(stream_) && std::fflush(stream_) == 0;
    // On the disk before it replaces anything: after a crash the final name holds the old file or the
    // whole new one. File systems that cannot sync a file say EINVAL.
    if (ok && fsync(fileno(stream_)) != 0 && errno != EINVAL) ok = false;
    if (std::fclose(stream_) != 0) ok = false;
    stream_ = nullptr;
    if (ok) {
        struct stat st;
        if (lstat(finalPath_.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode) || (st.st_dev == notDevice && st.st_ino == notInode)) ok = false;
        } else if (errno != ENOENT) {
            ok = false;
        }
    }
    if (ok && std::rename(temporaryPath_.c_str(), finalPath_.c_str()) != 0) ok = false;
    if (!ok) {
        RemoveTemporary();
        return false;
    }
    temporaryPath_.clear();
    SyncDirectory(DirectoryOf(finalPath_));
    return true;
}

void OutputFile::Discard() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
    }
    RemoveTemporary();
}

void OutputFile::RemoveTemporary() {
    if (temporaryPath_.empty()) return;
    struct stat st;
    if (lstat(temporaryPath_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == device_ && st.st_ino == inode_) {
        unlink(temporaryPath_.c_str());
    }
    temporaryPath_.clear();
}
