// The window program ended by a termination signal in the middle of a file: the conversion stops, its
// temporary file goes, an output already under the final name stays as it was, and the program ends by
// the signal it got, also while one of its questions is open. The program runs headless as a process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/folder_state.h"
#include "tests/support/process.h"

using namespace kvtest;

namespace {

const Bytes kOldBytes = {'t', 'h', 'e', ' ', 'u', 's', 'e', 'r', '\'', 's', ' ', 'f', 'i', 'l', 'e'};

// Waits up to 30 s for `text` in the child's standard output.
bool WaitForOutput(const Child& child, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (child.Out().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace

TEST(WindowSignals, StopTheConversionRemoveItsTemporaryFileAndEndByTheSignal) {
    struct Case {
        int signal;
        bool existingOutput;
        bool questionOpen;  // the stop question is open and the conversion paused
    };
    const Case cases[] = {{SIGTERM, true, false}, {SIGINT, false, false}, {SIGHUP, true, false}, {SIGTERM, true, true}};
    ASSERT_EQ(setenv("QT_QPA_PLATFORM", "offscreen", 1), 0);
    // Long enough that the conversion still runs when the signal comes.
    const Bytes input = LongSampleMp3(40);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.questionOpen ? ", question open" : ""));
        TempDir dir;
        WriteFile(dir.File("in.mp3"), input);
        if (c.existingOutput) WriteFile(dir.File("in_KV.mp3"), kOldBytes);
        const std::map<std::string, std::string> before = DescribeFolder(dir.Path());

        std::vector<std::string> args = {SCRIPTED_KVCONVERTER_PATH, dir.Path(), dir.File("in.mp3")};
        if (c.questionOpen) args.insert(args.begin() + 1, "--ask-stop");
        Child child(args);
        ASSERT_TRUE(child.Started());
        if (c.questionOpen) {
            ASSERT_TRUE(WaitForOutput(child, "asking\n")) << "the question is open";
        }
        ASSERT_TRUE(WaitForTemporaryOutput(dir.Path())) << "the conversion runs";
        kill(child.Pid(), c.signal);
        const int status = child.Wait(60);
        ASSERT_NE(status, -1) << "the window program did not end";
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), c.signal) << "ended by the signal it got";
        EXPECT_EQ(DescribeFolder(dir.Path()), before) << "no output, no temporary file, the old file as it was";
    }
}

// A file-size limit set in a shell (ulimit -f), SIGXFSZ left at its default action: the window program ignores
// the signal, so the write past the limit fails the conversion with the file error, shown in its box; the
// temporary file goes and an older output stays as it was.
TEST(WindowSignals, AFileSizeLimitFailsTheConversionWithoutEndingTheProgram) {
    ASSERT_EQ(setenv("QT_QPA_PLATFORM", "offscreen", 1), 0);
    TempDir dir;
    WriteFile(dir.File("in.mp3"), LongSampleMp3(4));
    WriteFile(dir.File("in_KV.mp3"), kOldBytes);
    const std::map<std::string, std::string> before = DescribeFolder(dir.Path());
    // 40 blocks of 512 bytes (dash's unit) or 20480 bytes: the output needs far more.
    Child child({"/bin/sh", "-c", "ulimit -f 40 && exec \"$0\" \"$@\"", SCRIPTED_KVCONVERTER_PATH, "--print-warnings",
                 dir.Path(), dir.File("in.mp3")});
    ASSERT_TRUE(child.Started());
    EXPECT_TRUE(WaitForOutput(child, "Error while reading/writing files\nend of warning\n")) << child.Out();
    kill(child.Pid(), SIGTERM);
    const int status = child.Wait(60);
    ASSERT_NE(status, -1) << "the window program did not end";
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM) << "alive until the test ended it";
    EXPECT_EQ(DescribeFolder(dir.Path()), before) << "no output, no temporary file, the old file as it was";
}
