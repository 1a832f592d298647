// Child processes: started with posix_spawn from an argument vector (never
// through a shell), standard output and error captured through one pipe, the
// exit status collected, and a time limit enforced by the caller's deadline.
//
// Every child runs in a process group of its own, so that stopping it also
// stops whatever it started in turn (a script's sleeping tool would otherwise
// keep the pipe open). Its standard input is /dev/null: nothing ever writes to
// a child, and a tool that reads its input must see the end at once rather
// than wait forever. Descriptors of the engine (databases, sockets) are never
// inherited.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using Deadline = std::chrono::steady_clock::time_point;
constexpr Deadline kNoDeadline = Deadline::max();

// A deadline that many seconds from now; 0 or less means none.
[[nodiscard]] Deadline deadlineAfter(int seconds);

struct SpawnRequest {
  // argv[0] names the program: a path, or a bare name looked up on PATH.
  std::vector<std::string> argv;
  // Folder the child starts in; empty keeps the caller's.
  std::string workingFolder;
  // Standard output and error into one pipe (read with readChildOutput);
  // otherwise both go to /dev/null.
  bool captureOutput = true;
  // A session of its own, no pipe, and nobody waits for it; it is reaped
  // later by reapDetachedChildren.
  bool detach = false;
  // "NAME=value" entries the child gets on top of the caller's environment
  // (replacing a variable of the same name). The way to hand a tool a secret:
  // a child's environment is readable only by its own user, its command line
  // by everyone.
  std::vector<std::string> environment;
  // Reading ends only when every process holding the pipe has closed it
  // (what the child started included), not as soon as the child has ended:
  // for callers that wait for a command and everything it started.
  bool readUntilPipeCloses = false;
  // The child starts with SIGINT, SIGHUP and SIGTERM blocked (pending ones
  // wait), for a program that lets them through once its handlers are in
  // place (the engine): a stop sent right after the start is then handled,
  // never carried out by the default action while the program loads. Other
  // children start with nothing blocked.
  bool stopSignalsHeld = false;
};

struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise by a signal (or unknown)
  int exitCode = -1;    // exit() value when exited
  int signal = 0;       // the signal that ended it, 0 otherwise
};

enum class ReadStatus {
  Data,      // chunk holds the next bytes (at most 32,767)
  End,       // the child closed its output, or ended and its output is drained
  TimedOut,  // the deadline passed; the child is still running
  Failed,    // the pipe could not be read
};

class ChildProcess;
[[nodiscard]] uint32_t spawnChild(const SpawnRequest& request, ChildProcess& child);
[[nodiscard]] ReadStatus readChildOutput(ChildProcess& child, std::string& chunk, Deadline deadline);
[[nodiscard]] bool waitChild(ChildProcess& child, Deadline deadline, ExitStatus& status);
[[nodiscard]] ExitStatus stopChild(ChildProcess& child, std::chrono::milliseconds grace);

// One started child. The object owns its pid and the read end of its pipe;
// destroying it while the child still runs stops the child's process group
// and reaps it, so no child outlives an error path unnoticed.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] int pid() const { return pid_; }
  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] bool reaped() const { return reaped_; }

 private:
  friend uint32_t spawnChild(const SpawnRequest&, ChildProcess&);
  friend ReadStatus readChildOutput(ChildProcess&, std::string&, Deadline);
  friend bool waitChild(ChildProcess&, Deadline, ExitStatus&);
  friend ExitStatus stopChild(ChildProcess&, std::chrono::milliseconds);
  friend bool waitEnded(ChildProcess&, Deadline);  // spawn.cpp's own helper

  int pid_ = -1;
  int outFd_ = -1;
  bool ended_ = false;   // seen to have ended, not yet reaped
  bool reaped_ = false;
  bool draining_ = false;
  bool untilPipeCloses_ = false;
  ExitStatus status_{};
};

// Starts a child. 0, or the Windows error number why it could not be started
// (2 program or working folder not found, 5 not executable, 8 out of
// resources). A detached child is handed to the reaper at once.
[[nodiscard]] uint32_t spawnChild(const SpawnRequest& request, ChildProcess& child);

// Reads the next chunk of the child's output, waiting at most until the
// deadline. Once the child itself has ended, what it wrote is drained and the
// read ends even when a process it left behind still holds the pipe.
[[nodiscard]] ReadStatus readChildOutput(ChildProcess& child, std::string& chunk, Deadline deadline);

// Waits until the child ends or the deadline passes; true (and status filled)
// when it ended and was reaped.
[[nodiscard]] bool waitChild(ChildProcess& child, Deadline deadline, ExitStatus& status);

// Stops a child that has to go: SIGTERM to its process group, then SIGKILL to
// the group when it has not ended after grace. Reaps it and returns how it
// ended.
[[nodiscard]] ExitStatus stopChild(ChildProcess& child, std::chrono::milliseconds grace);

// Collects detached children that have ended, so none stays a zombie.
void reapDetachedChildren();

}  // namespace platform
