/*
 * Holds a process through a pidfd, then polls, waits on and signals it through that descriptor, so
 * a reused pid is not hit by mistake. openProcessHandle has to succeed first: with an empty handle
 * the process counts as ended and signals report false. The group signal has to go by number, so
 * it checks the leader before it is sent. The rest sets the nice value and I/O priority of the
 * calling thread and reads them for a given pid.
 */
#include "platform/process/process_handle.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/errors.h"
#include "platform/fs/files.h"
#include "platform/process/processes.h"
#include "platform/process/signals.h"

namespace platform {

namespace {

constexpr const char* kDeletedSuffix = " (deleted)";

int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int signalNumber(ProcessSignal signal) { return signal == ProcessSignal::Kill ? SIGKILL : SIGTERM; }

// The console's stop travels as a queued value beside the signal, so the
// engine can say who stopped it.
int pidfdSignal(int fd, ProcessSignal signal) {
  siginfo_t info{};
  // With a null record the kernel fills one in as for a plain kill. A record marked SI_QUEUE
  // carries the value that the receiving handler looks for.
  siginfo_t* with = nullptr;
  if (signal == ProcessSignal::TerminateFromConsole) {
    info.si_signo = SIGTERM;
    info.si_code = SI_QUEUE;
    info.si_pid = ::getpid();
    info.si_uid = ::getuid();
    info.si_value.sival_int = kStopFromConsole;
    with = &info;
  }
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signalNumber(signal), with, 0));
}

// An unreadable exe link gives an empty string and is refused, even if the expected path is empty
// too.
bool runsProgram(int pid, const std::string& expected) {
  const std::string exe = processExecutable(pid);
  return !exe.empty() && (exe == expected || exe == expected + kDeletedSuffix);
}

}  // namespace

ProcessHandle::~ProcessHandle() = default;

uint32_t openProcessHandle(int pid, const std::string& expectedProgram, ProcessHandle& handle) {
  // Emptied first, so a failed call does not leave the handle on an earlier process.
  handle.fd_.reset();
  handle.pid_ = 0;
  if (pid <= 0) return setLastErrorFromErrno(EINVAL);
  OwnedFd fd(pidfdOpen(pid));
  if (!fd.isOpen()) return setLastErrorFromErrno(errno);
  // Checked after the pidfd is held: from here on the pid cannot name
  // another process, so the program seen now is the one we hold.
  if (!runsProgram(pid, expectedProgram)) return setLastErrorFromErrno(EINVAL);
  handle.fd_ = std::move(fd);
  handle.pid_ = pid;
  return 0;
}

bool processEnded(const ProcessHandle& handle) {
  if (!handle.fd_.isOpen()) return true;
  // A pidfd becomes readable when its process ends. The zero timeout makes this a look, not a
  // wait: poll gives 0 while the process runs and 1 afterwards.
  pollfd p{handle.fd_.get(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

bool waitProcessEnded(const ProcessHandle& handle, Deadline deadline) {
  using namespace std::chrono;
  for (;;) {
    if (processEnded(handle)) return true;
    const auto now = steady_clock::now();
    if (now >= deadline) return false;
    // Each wait is at most 100 ms, then the loop looks again: with 250 ms left it polls for 100,
    // 100 and about 50. The cap also keeps a distant deadline within the int that poll takes.
    const auto left = duration_cast<milliseconds>(deadline - now).count();
    pollfd p{handle.fd_.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
  }
}

bool signalProcess(const ProcessHandle& handle, ProcessSignal signal) {
  if (!handle.fd_.isOpen()) return false;
  return pidfdSignal(handle.fd_.get(), signal) == 0;
}

bool signalProcessGroup(const ProcessHandle& handle, ProcessSignal signal) {
  if (!handle.fd_.isOpen()) return false;
  const pid_t group = ::getpgid(handle.pid_);
  // A group shared with this process is ruled out, since the signal would reach us too. A failed
  // getpgid gives -1, which equals no held pid, so the process is then signalled alone.
  const bool leadsOwnGroup = group == handle.pid_ && group != ::getpgrp();
  // The leader still running keeps its group id from being reused.
  if (!leadsOwnGroup || processEnded(handle)) return signalProcess(handle, signal);
  return ::kill(-group, signalNumber(signal)) == 0;
}

bool setThreadNice(int nice) {
  // Linux keeps a nice value per thread, so the thread id is passed; the process id would name the
  // main thread.
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice) == 0;
}

namespace {
// The kernel's I/O priority classes (linux/ioprio.h).
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassIdle = 3;
constexpr int kBestEffortNormalLevel = 4;
constexpr int kBestEffortLowLevel = 7;
}  // namespace

bool setThreadIoPriority(IoPriority priority) {
  // The class sits above the low 13 bits and the level within them: (2 << 13) | 4 is 16388, and
  // idle, which needs no level, is 3 << 13 = 24576.
  int value = (kIoprioClassBestEffort << kIoprioClassShift) | kBestEffortNormalLevel;
  if (priority == IoPriority::Low) value = (kIoprioClassBestEffort << kIoprioClassShift) | kBestEffortLowLevel;
  if (priority == IoPriority::Idle) value = kIoprioClassIdle << kIoprioClassShift;
  return ::syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(::gettid()), value) == 0;
}

bool readProcessIoIdle(int pid, bool& idle) {
  const long value = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, pid);
  if (value < 0) return false;
  // The shift drops the level: 24576 >> 13 is 3, the idle class, while 16388 >> 13 is 2.
  idle = (value >> kIoprioClassShift) == kIoprioClassIdle;
  return true;
}

bool readProcessNice(int pid, int& nice) {
  std::string text;
  if (!readWholeFile("/proc/" + std::to_string(pid) + "/stat", text).ok()) return false;
  // The command name may itself hold blanks and ')', so fields are counted from the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(text.substr(close + 1));
  std::string field;
  // Field 3 is the state; the nice value is field 19.
  for (int i = 3; i <= 19; ++i)
    if (!(in >> field)) return false;
  nice = std::atoi(field.c_str());
  return true;
}

}  // namespace platform
