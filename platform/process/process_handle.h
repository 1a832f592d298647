// A hold on a running process that is not (necessarily) our child, through
// a pidfd: a signal sent through it reaches that process or nothing, never a
// later process that was given the same pid. Also the scheduling priority
// (nice value) of a process.
#pragma once
#include <cstdint>
#include <string>

#include "platform/fs/owned_fd.h"
#include "platform/process/spawn.h"

namespace platform {

enum class ProcessSignal {
  Terminate,             // SIGTERM: asks the process to end
  TerminateFromConsole,  // SIGTERM queued with kStopFromConsole: the console's Stop asks it to end
  Kill,                  // SIGKILL: ends it at once
};

class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle();
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  [[nodiscard]] bool valid() const { return fd_.isOpen(); }
  [[nodiscard]] int pid() const { return pid_; }

 private:
  friend uint32_t openProcessHandle(int pid, const std::string& expectedProgram, ProcessHandle& handle);
  friend bool processEnded(const ProcessHandle& handle);
  friend bool waitProcessEnded(const ProcessHandle& handle, Deadline deadline);
  friend bool signalProcess(const ProcessHandle& handle, ProcessSignal signal);
  friend bool signalProcessGroup(const ProcessHandle& handle, ProcessSignal signal);
  OwnedFd fd_;
  int pid_ = 0;
};

// Takes hold of pid, and only while it still runs expectedProgram (the
// resolved path that /proc/<pid>/exe shows, as processesRunning compares
// it): a pid that was reused between a listing and this call is refused.
// 0, or the Windows error (87 not that program or already gone).
[[nodiscard]] uint32_t openProcessHandle(int pid, const std::string& expectedProgram, ProcessHandle& handle);

// The process has ended (a zombie counts as ended).
[[nodiscard]] bool processEnded(const ProcessHandle& handle);
// Waits until the process ends or the deadline passes; true when it ended.
[[nodiscard]] bool waitProcessEnded(const ProcessHandle& handle, Deadline deadline);

// The signal to the process alone; false when it could not be sent.
[[nodiscard]] bool signalProcess(const ProcessHandle& handle, ProcessSignal signal);
// The signal to the process group that the process leads, sent only while
// the leader still runs (so the group id cannot have been reused); a process
// that leads no group of its own, or leads ours, gets it alone.
[[nodiscard]] bool signalProcessGroup(const ProcessHandle& handle, ProcessSignal signal);

// Sets the nice value of the calling thread; a process it starts from now
// on begins with it (only a raise works without privileges). Meant for a
// short-lived thread that starts a child at a lower priority. False when it
// could not be set.
[[nodiscard]] bool setThreadNice(int nice);
// The I/O priority of the calling thread, inherited like the nice value by
// what it starts: normal (best effort, the middle level), low (best effort,
// the lowest level) or idle (only when the disk is otherwise unused).
enum class IoPriority { Normal, Low, Idle };
[[nodiscard]] bool setThreadIoPriority(IoPriority priority);
// Whether a process (or thread id) is in the idle I/O class; false when it
// cannot be read.
[[nodiscard]] bool readProcessIoIdle(int pid, bool& idle);

// The nice value that /proc/<pid>/stat shows; false when it cannot be read.
[[nodiscard]] bool readProcessNice(int pid, int& nice);

}  // namespace platform
