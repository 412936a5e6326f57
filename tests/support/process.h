// Test-only: runs programs and shell commands and collects their exit status, standard output and error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

struct RunResult {
    int exitStatus = -1;  // 0..255, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// The program starts with the default action for SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGXFSZ, as from a
// shell.
RunResult RunProgram(const std::vector<std::string>& args);
// What a program started with a file-size limit gets for SIGXFSZ: ignored (a write past the limit fails as on
// a full disk), or the default action a shell leaves it (the signal ends the program, unless it ignores the
// signal itself).
enum class FileSizeSignal { Ignored, Default };
// As RunProgram, but no file the program writes may grow beyond `maxFileBytes` (the file-size resource
// limit). No privilege is needed.
RunResult RunProgramWithFileSizeLimit(const std::vector<std::string>& args, int64_t maxFileBytes,
                                      FileSizeSignal signal = FileSizeSignal::Ignored);
// Runs a shell command line through /bin/sh -c.
RunResult RunShell(const std::string& commandLine);
// True when the shell finds the program (command -v).
bool ToolAvailable(const std::string& tool);

// A program running in the background, its standard error (and standard output, unless it goes to a
// pipe) collected in files. The destructor kills and reaps a child still running.
class Child {
public:
    // pipeStdout: standard output goes to a pipe the test holds (see CloseStdoutPipe).
    explicit Child(const std::vector<std::string>& args, bool pipeStdout = false);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return pid_ > 0; }
    int Pid() const { return pid_; }
    // The reader of the child's standard output goes away.
    void CloseStdoutPipe();
    // Stops the child with SIGSTOP and returns once it is stopped.
    bool Suspend();
    // Waits up to `seconds` for the child to end; its raw wait status, or -1 when it had to be killed.
    int Wait(double seconds);
    std::string Out() const;

private:
    int pid_ = -1;
    int pipeRead_ = -1;
    std::string outPath_;
    std::string errPath_;
};

}  // namespace kvtest
