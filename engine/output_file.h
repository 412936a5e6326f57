// The output of one conversion. It is written to a new temporary file in the final file's directory and
// renamed over the final name only when the conversion keeps its output, so a failed, stopped or killed
// conversion never touches a file that already carries the final name.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

enum class OutputNameCheck {
    Usable,      // absent, or an existing regular file
    NotRegular,  // exists as a FIFO, socket, device or directory: never opened, never replaced
    Unusable,    // the name cannot be resolved (a loop of links, a missing or unreadable directory, ...)
};

// Resolves `name` through symbolic links to the path the output finally replaces (a link stays a link and
// its target gets the output) and looks at what exists there. Opens nothing.
// On Usable: *finalPath is the resolved path; *exists tells whether a regular file is there, and *mode
// then holds its permission bits.
OutputNameCheck CheckOutputName(const std::string& name, std::string* finalPath, bool* exists, mode_t* mode);

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary file beside `finalPath` (exclusive create, unguessable name). A new file gets
    // the permissions a plain create gives (0666 less the umask); when a file is to be replaced,
    // `keepMode` carries its permission bits over. False when it cannot be created.
    bool Create(const std::string& finalPath, bool replacing, mode_t keepMode);
    // The stream to write; null before Create and after Commit or Discard.
    FILE* Stream() const { return stream_; }
    const std::string& TemporaryPath() const { return temporaryPath_; }

    // Flushes the stream to the disk, closes it and renames the temporary file over the final path. The
    // final path is refused when it has meanwhile become something else than a regular file, or the file
    // with identity (notDevice, notInode), i.e. the input; so is a stream whose error indicator is set (a
    // write failed before). False on any failure; the temporary file is then removed and the final path is
    // left as it was.
    bool Commit(dev_t notDevice, ino_t notInode);
    // Closes the stream and removes the temporary file; the final path is not touched.
    void Discard();

private:
    void RemoveTemporary();

    FILE* stream_ = nullptr;
    std::string finalPath_;
    std::string temporaryPath_;
    dev_t device_ = 0;  // identity of the temporary file: only this file is ever removed
    ino_t inode_ = 0;
};
