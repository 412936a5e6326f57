/*
 * Builds a text description of a folder tree keyed by relative path, so that two snapshots can be
 * compared with ==. It also polls a folder for a hidden, non-empty file. Describe recurses through
 * ListDir, so each listing is sorted. A subfolder shows up both as its own entry and through its
 * children's paths.
 */
#include "folder_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "files.h"
#include "hash.h"

namespace kvtest {

namespace {

void Describe(const std::string& root, const std::string& relative, std::map<std::string, std::string>* out) {
    // relative is empty only at the top level, where no separator is added; keys look like
    // "a/b.txt".
    for (const std::string& name : ListDir(relative.empty() ? root : root + "/" + relative)) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        const std::string full = root + "/" + path;
        struct stat s;
        if (lstat(full.c_str(), &s) != 0) throw std::runtime_error("cannot lstat " + full);
        std::string text = "mode " + std::to_string(s.st_mode);
        if (S_ISLNK(s.st_mode)) {
            char target[4096];
            ssize_t n = readlink(full.c_str(), target, sizeof target);
            // readlink does not add a terminating null, so the returned count bounds the string,
            // and a failed read gives an empty target.
            text += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISREG(s.st_mode)) {
            // Regular files are hashed in full, so any change to their contents changes the
            // description.
            text += " size " + std::to_string(s.st_size) + " hash " + std::to_string(HashBytes(ReadFile(full)));
        } else if (S_ISDIR(s.st_mode)) {
            // The subfolder's own entry, holding its mode, is stored after the recursion has added
            // the entries below it.
            Describe(root, path, out);
        }
        (*out)[path] = text;
    }
}

}  // namespace

std::map<std::string, std::string> DescribeFolder(const std::string& root) {
    std::map<std::string, std::string> d;
    Describe(root, "", &d);
    return d;
}

bool WaitForTemporaryOutput(const std::string& folder) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& name : ListDir(folder)) {
            struct stat s;
            // Names from ListDir are never empty, so name[0] is valid; lstat measures a link's own
            // size, not its target's.
            if (name[0] == '.' && lstat((folder + "/" + name).c_str(), &s) == 0 && s.st_size > 0) return true;
        }
        // The folder is polled every half millisecond until the 30-second deadline.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
}

}  // namespace kvtest
