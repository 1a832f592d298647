// A child that takes input and gives output through pipes, for programs run
// on behalf of a request (the console's CGI scripts): an argument vector
// (never a shell), exactly the given environment, a working folder, its
// standard input fed from a buffer, its standard output collected up to a
// cap, and the whole run bounded by a deadline, after which its process
// group is killed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/process/spawn.h"

namespace platform {

struct PipedRun {
  std::vector<std::string> argv;         // argv[0]: the program's path
  std::vector<std::string> environment;  // "NAME=value", the child's whole environment
  std::string workingFolder;
  std::string input;
  uint64_t outputCap = 0;  // bytes of output kept; the child is stopped past it
  Deadline deadline = kNoDeadline;
};

struct PipedResult {
  std::string output;
  bool timedOut = false;    // stopped at the deadline
  bool overCap = false;     // stopped for writing more than the cap
  ExitStatus status;
};

// 0 when the child ran (whatever its end), else the Windows error why it
// could not be started.
[[nodiscard]] uint32_t runPiped(const PipedRun& run, PipedResult& result);

}  // namespace platform
