/*
 * Runs a program directly, without a shell, with its standard output and error sent to two
 * temporary files. Once it ends, both files are read back and removed. RunShell goes the same way
 * through /bin/sh -c.
 */
#include "support_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& args) {
  RunResult result;
  char outPath[] = "/tmp/kvrun_outXXXXXX";
  char errPath[] = "/tmp/kvrun_errXXXXXX";
  int outFd = mkstemp(outPath);
  int errFd = mkstemp(errPath);
  if (outFd < 0 || errFd < 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so args[0] must be a path to the program.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outFd);
  close(errFd);
  if (rc == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal, or one that never started, leaves exitStatus at -1, but whatever
    // it wrote is still read.
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  }
  result.out = Slurp(outPath);
  result.err = Slurp(errPath);
  unlink(outPath);
  unlink(errPath);
  return result;
}

RunResult RunShell(const std::string& commandLine) {
  return RunProgram({"/bin/sh", "-c", commandLine});
}
