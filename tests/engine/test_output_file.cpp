// The output's temporary file: where the final name leads, how the temporary file is made, and that the
// final name changes only by a committed rename.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/output_file.h"
#include "tests/support/files.h"

using namespace kvtest;

namespace {

// One row of the name table: the name to check, the verdict CheckOutputName must give and, for
// Usable names only, the path the name must lead to and whether a file is already there.
struct NameCase {
    const char* label;
    const char* name;  // in the test folder
    OutputNameCheck check;
    const char* finalPath;  // in the test folder; for Usable only
    bool exists;
};

// Builds each kind of name in a fresh folder: a regular file with mode 0640 under sub, a link to
// it and a two-step chain, a link to an absent file, a pair of links naming each other, a FIFO, a
// link to that FIFO and a directory with an output's name.
TEST(OutputFile, CheckOutputNameFollowsLinksAndRefusesWhatIsNoRegularFile) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
    WriteFile(dir.File("sub/target.mp3"), Bytes{1, 2, 3});
    ASSERT_EQ(chmod(dir.File("sub/target.mp3").c_str(), 0640), 0);
    ASSERT_EQ(symlink("sub/target.mp3", dir.File("link.mp3").c_str()), 0);
    ASSERT_EQ(symlink("link.mp3", dir.File("chain.mp3").c_str()), 0);
    ASSERT_EQ(symlink("sub/absent.mp3", dir.File("dangling.mp3").c_str()), 0);
    // The two links point at each other, so following them never reaches a file and the check must
    // return Unusable.
    ASSERT_EQ(symlink("loop2.mp3", dir.File("loop1.mp3").c_str()), 0);
    ASSERT_EQ(symlink("loop1.mp3", dir.File("loop2.mp3").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.File("fifo.mp3").c_str(), 0644), 0);
    ASSERT_EQ(symlink("fifo.mp3", dir.File("tofifo.mp3").c_str()), 0);
    ASSERT_EQ(mkdir(dir.File("folder.mp3").c_str(), 0755), 0);

    const NameCase cases[] = {
        {"absent", "new.mp3", OutputNameCheck::Usable, "new.mp3", false},
        {"regular", "sub/target.mp3", OutputNameCheck::Usable, "sub/target.mp3", true},
        {"link", "link.mp3", OutputNameCheck::Usable, "sub/target.mp3", true},
        {"chain of links", "chain.mp3", OutputNameCheck::Usable, "sub/target.mp3", true},
        {"dangling link", "dangling.mp3", OutputNameCheck::Usable, "sub/absent.mp3", false},
        {"loop of links", "loop1.mp3", OutputNameCheck::Unusable, "", false},
        {"missing folder", "nofolder/x.mp3", OutputNameCheck::Usable, "nofolder/x.mp3", false},
        {"FIFO", "fifo.mp3", OutputNameCheck::NotRegular, "", false},
        {"link to a FIFO", "tofifo.mp3", OutputNameCheck::NotRegular, "", false},
        {"directory", "folder.mp3", OutputNameCheck::NotRegular, "", false},
    };
    for (const NameCase& c : cases) {
        std::string finalPath;
        // exists starts as the opposite of the expected value, so the check passes only if
        // CheckOutputName actually writes it.
        bool exists = !c.exists;
        mode_t mode = 0;
        EXPECT_EQ(CheckOutputName(dir.File(c.name), &finalPath, &exists, &mode), c.check) << c.label;
        // Other verdicts yield no path, existence or mode worth checking.
        if (c.check != OutputNameCheck::Usable) continue;
        // A relative link target is taken from the link's folder.
        EXPECT_EQ(finalPath, dir.File(c.finalPath)) << c.label;
        EXPECT_EQ(exists, c.exists) << c.label;
        // The mode must be the 0640 set on the target even when the name is reached through one or
        // two links.
        if (c.exists) {
            EXPECT_EQ(mode, 0640u) << c.label;
        }
    }
    std::string finalPath;
    bool exists = false;
    mode_t mode = 0;
    // /dev/null is a character device outside the test folder and is refused like the FIFO and the
    // directory.
    EXPECT_EQ(CheckOutputName("/dev/null", &finalPath, &exists, &mode), OutputNameCheck::NotRegular);
}

// Gives the permission bits of path itself without following a link; the type bits are masked off
// so the result compares with octal modes such as 0640.
mode_t ModeOf(const std::string& path) {
    struct stat s;
    EXPECT_EQ(lstat(path.c_str(), &s), 0) << path;
    return s.st_mode & 07777;
}

// The umask of 027 applies only to the two Create calls and is restored before any check. For the
// fresh file, 0666 & ~027 gives 0640. For the replacing one, 0604 survives whole even though the
// umask would have turned it into 0600.
TEST(OutputFile, TemporaryFileBesideTheFinalOneWithThePermissionsOfAPlainCreate) {
    TempDir dir;
    const mode_t oldMask = umask(027);
    OutputFile fresh;
    ASSERT_TRUE(fresh.Create(dir.File("new.mp3"), false, 0));
    OutputFile replacing;
    ASSERT_TRUE(replacing.Create(dir.File("old.mp3"), true, 0604));
    umask(oldMask);

    const std::string temporary = fresh.TemporaryPath();
    // A start position of 0 makes rfind a prefix test: the temporary name must be a dot, the final
    // file's name and another dot, in the final file's folder.
    EXPECT_EQ(temporary.rfind(dir.File(".new.mp3."), 0), 0u) << temporary;
    EXPECT_EQ(ModeOf(temporary), 0640u) << "0666 less the umask";
    EXPECT_EQ(ModeOf(replacing.TemporaryPath()), 0604u) << "the replaced file's permissions";
    EXPECT_NE(fresh.TemporaryPath(), replacing.TemporaryPath());

    OutputFile again;
    ASSERT_TRUE(again.Create(dir.File("new.mp3"), false, 0));
    // The first temporary file still exists here, yet a second Create for the same final name must
    // pick a different name.
    EXPECT_NE(again.TemporaryPath(), temporary) << "each conversion gets a new name";
    again.Discard();
    fresh.Discard();
    replacing.Discard();
    // Discarding all three leaves the folder empty: each temporary file is removed and no final
    // file is made.
    EXPECT_TRUE(ListDir(dir.Path()).empty());
}

TEST(OutputFile, OnlyACommitTouchesTheFinalName) {
    struct Case {
        const char* label;
        bool commit;
        bool finalBecomesFolder;  // something else took the final name meanwhile
        bool finalIsTheInput;
        bool earlierWriteFailed;
        bool committed;
    };
    const Case cases[] = {
        {"commit", true, false, false, false, true},
        {"discard", false, false, false, false, false},
        {"final name became a folder", true, true, false, false, false},
        {"final name is the input", true, false, true, false, false},
        {"a write failed before the commit", true, false, false, true, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string finalPath = dir.File("out.mp3");
        const Bytes old = {'o', 'l', 'd'};
        // The final file holds "old" before Create, so each case can tell whether the final name
        // was changed.
        WriteFile(finalPath, old);
        struct stat finalStat;
        // finalStat supplies the device and inode passed to Commit in the case where the final
        // name is the input.
        ASSERT_EQ(stat(finalPath.c_str(), &finalStat), 0);
        OutputFile output;
        ASSERT_TRUE(output.Create(finalPath, true, 0644));
        ASSERT_EQ(std::fwrite("new", 1, 3, output.Stream()), 3u);
        if (c.earlierWriteFailed) {
            // A flush into a descriptor that refuses writes fails, as one into a full disk would, and may
            // drop the buffered bytes; then the descriptor is the file's again.
            FILE* stream = output.Stream();
            const int fd = fileno(stream);
            // The file's descriptor is duplicated first, so it can be put back under the same
            // number once the flush has failed.
            const int saved = dup(fd);
            const int readOnly = open("/dev/null", O_RDONLY);
            ASSERT_GE(saved, 0);
            ASSERT_GE(readOnly, 0);
            ASSERT_EQ(dup2(readOnly, fd), fd);
            EXPECT_NE(std::fflush(stream), 0);
            // With its own descriptor back, the stream writes to the temporary file again, so the
            // expected refusal can come only from the failed flush.
            ASSERT_EQ(dup2(saved, fd), fd);
            close(saved);
            close(readOnly);
        }
        if (c.finalBecomesFolder) {
            // After Create, the final file is replaced by a directory; the commit must then fail
            // and leave the directory in place.
            ASSERT_EQ(unlink(finalPath.c_str()), 0);
            ASSERT_EQ(mkdir(finalPath.c_str(), 0755), 0);
        }
        bool committed = false;
        if (c.commit) {
            // Commit(0, 0) names no input. In the input case, the final file's own device and
            // inode are passed, so a rename would overwrite the input.
            committed = c.finalIsTheInput ? output.Commit(finalStat.st_dev, finalStat.st_ino) : output.Commit(0, 0);
        } else {
            output.Discard();
        }
        EXPECT_EQ(committed, c.committed) << c.label;
        // Commit and Discard both close the stream, whatever the outcome.
        EXPECT_EQ(output.Stream(), nullptr) << c.label;
        // In every case only out.mp3 remains: a refused commit removes the temporary file just as
        // a discard does.
        EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"out.mp3"}) << c.label << ": no temporary file";
        if (c.finalBecomesFolder) {
            struct stat s;
            ASSERT_EQ(lstat(finalPath.c_str(), &s), 0);
            EXPECT_TRUE(S_ISDIR(s.st_mode)) << c.label;
        } else {
            EXPECT_EQ(ReadFile(finalPath), c.committed ? (Bytes{'n', 'e', 'w'}) : old) << c.label;
        }
    }
}

}  // namespace
