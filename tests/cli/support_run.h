// Test-only: runs a program with arguments and collects its exit status, standard output and error.
#pragma once

#include <string>
#include <vector>

struct RunResult {
  int exitStatus = -1;  // 0..255, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

RunResult RunProgram(const std::vector<std::string>& args);
// Runs a shell command line through /bin/sh -c.
RunResult RunShell(const std::string& commandLine);
