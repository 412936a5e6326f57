/*
 * Runs test programs as child processes and captures their output through temporary files. Run
 * makes the two files and has StartProgram start the child with its standard output and error
 * duplicated onto them, using posix_spawn, or fork and execv when a file-size limit must be set.
 * It then waits, reads the files back with Slurp and deletes them. Child spawns the same way but
 * returns at once, keeping the pid, an optional pipe and the file paths so a test can suspend,
 * wait for or kill the process. Its destructor reaps the child and removes the files.
 */
#include "process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "files.h"

extern char** environ;

namespace kvtest {
namespace {

// What a child wrote to a file (nothing when the file could not be made).
std::string Slurp(const std::string& path) {
    if (path.empty() || !FileExists(path)) return std::string();
    const Bytes bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Spawn attributes under which a child starts with the default action for the signals a test sends or a shell
// leaves at it, whatever the test runner ignores (a background job ignores SIGINT). Destroyed by the caller.
void InitDefaultSignalAttributes(posix_spawnattr_t* attributes) {
    posix_spawnattr_init(attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) sigaddset(&defaults, signalNumber);
    posix_spawnattr_setsigdefault(attributes, &defaults);
    // The default dispositions take effect only with POSIX_SPAWN_SETSIGDEF set.
    posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGDEF);
}

// Starts the program with standard output and error going to outFd and errFd; its pid, or -1. With a
// limit, every file it writes is limited to that many bytes, and SIGXFSZ has the disposition asked for.
pid_t StartProgram(const std::vector<std::string>& args, int outFd, int errFd, int64_t fileSizeLimit,
                   FileSizeSignal signal) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A negative limit means no limit. RunProgramWithFileSizeLimit clamps negatives to 0, so only
    // RunProgram takes this path.
    if (fileSizeLimit < 0) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        posix_spawn_file_actions_adddup2(&actions, errFd, 2);
        posix_spawnattr_t attributes;
        InitDefaultSignalAttributes(&attributes);
        pid_t pid = 0;
        // posix_spawn does not search PATH, so args[0] must be a path to the program, as /bin/sh
        // is for RunShell.
        const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0 ? pid : -1;
    }
    // posix_spawn cannot set a resource limit: fork, and only async-signal-safe calls before the exec.
    const struct rlimit limit = {static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
    struct sigaction disposition = {};
    disposition.sa_handler = signal == FileSizeSignal::Ignored ? SIG_IGN : SIG_DFL;
    // The limit and the disposition are prepared before fork so the child only calls dup2,
    // setrlimit, sigaction and execv. If fork fails, its -1 is returned as the pid.
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0 ||
        sigaction(SIGXFSZ, &disposition, nullptr) != 0) {
        // When setup or the exec fails, the parent sees exit status 127.
        _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
}

RunResult Run(const std::vector<std::string>& args, int64_t fileSizeLimit, FileSizeSignal signal) {
    RunResult result;
    char outPath[] = "/tmp/kvrun_outXXXXXX";
    char errPath[] = "/tmp/kvrun_errXXXXXX";
    int outFd = mkstemp(outPath);
    int errFd = mkstemp(errPath);
    if (outFd < 0 || errFd < 0) return result;
    const pid_t pid = StartProgram(args, outFd, errFd, fileSizeLimit, signal);
    close(outFd);
    close(errFd);
    if (pid > 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by a signal leaves exitStatus at -1.
        if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    }
    result.out = Slurp(outPath);
    result.err = Slurp(errPath);
    unlink(outPath);
    unlink(errPath);
    return result;
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& args) { return Run(args, -1, FileSizeSignal::Ignored); }

RunResult RunProgramWithFileSizeLimit(const std::vector<std::string>& args, int64_t maxFileBytes,
                                      FileSizeSignal signal) {
    // A negative limit becomes 0, not no limit: then any write that would grow a file fails or
    // raises SIGXFSZ.
    return Run(args, maxFileBytes < 0 ? 0 : maxFileBytes, signal);
}

RunResult RunShell(const std::string& commandLine) { return RunProgram({"/bin/sh", "-c", commandLine}); }

bool ToolAvailable(const std::string& tool) { return RunShell("command -v " + tool).exitStatus == 0; }

Child::Child(const std::vector<std::string>& args, bool pipeStdout) {
    char outPath[] = "/tmp/kvrun_outXXXXXX";
    char errPath[] = "/tmp/kvrun_errXXXXXX";
    int outFd = mkstemp(outPath);
    int errFd = mkstemp(errPath);
    // Without the temporary files no child is started, and Started() stays false.
    if (outFd < 0 || errFd < 0) return;
    outPath_ = outPath;
    errPath_ = errPath;
    int pipeFds[2] = {-1, -1};
    if (pipeStdout && pipe(pipeFds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeStdout ? pipeFds[1] : outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    // The child closes its copy of the read end. Once the test closes pipeRead_, no reader is
    // left, and the child's writes raise SIGPIPE, whose default action the spawn attributes
    // restore.
    if (pipeStdout) posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawnattr_t attributes;
    InitDefaultSignalAttributes(&attributes);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) == 0) pid_ = pid;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(outFd);
    close(errFd);
    if (pipeStdout) {
        // The parent closes its write end, so the test reads end of file once the child no longer
        // holds the write end open.
        close(pipeFds[1]);
        pipeRead_ = pipeFds[0];
    }
}

Child::~Child() {
    if (pid_ > 0) {
        // Wait sets pid_ to -1 after reaping, so the pid of a finished child, which may have been
        // reused, is never signalled here.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    CloseStdoutPipe();
    if (!outPath_.empty()) unlink(outPath_.c_str());
    if (!errPath_.empty()) unlink(errPath_.c_str());
}

void Child::CloseStdoutPipe() {
    if (pipeRead_ >= 0) close(pipeRead_);
    pipeRead_ = -1;
}

bool Child::Suspend() {
    if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
    int status = 0;
    // WUNTRACED makes waitpid report the stop instead of waiting for the child to end.
    return waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
}

int Child::Wait(double seconds) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int status = 0;
        // Polls every 2 ms with WNOHANG so the deadline can be checked. A waitpid error keeps the
        // loop polling until the deadline.
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return status;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// With pipeStdout the file stays empty. While the child runs, this is whatever it has written so
// far.
std::string Child::Out() const { return Slurp(outPath_); }

}  // namespace kvtest
