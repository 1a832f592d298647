#include "platform/process/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/errors.h"
#include "platform/fault_seam.h"

extern char** environ;

namespace platform {

namespace {

using namespace std::chrono_literals;

// How often a waiting loop looks whether the child has ended.
constexpr auto kPollStep = 50ms;
constexpr size_t kChunkBytes = 32767;

// Detached children are the process's to reap, whoever started them.
std::mutex g_detachedLock;
std::vector<pid_t> g_detached;

// A posix_spawn attribute or file-action object, initialised and destroyed
// with it; a failing set-up call marks it unusable.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { ok_ = initialised_ = Init(&object_) == 0; }
  ~SpawnObject() {
    if (initialised_) Destroy(&object_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &object_; }
  bool ok() const { return ok_; }
  void fail(int rc) {
    if (rc != 0) ok_ = false;
  }

 private:
  T object_;
  bool initialised_ = false;
  bool ok_ = false;
};

using SpawnActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                 posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The child starts with default signal handling and nothing blocked (but the
// stop signals when asked), whatever the engine set up for itself (libcurl
// ignores SIGPIPE, for instance).
void prepareAttributes(SpawnAttributes& attr, bool detach, bool stopSignalsHeld) {
  sigset_t blocked, all;
  sigemptyset(&blocked);
  sigfillset(&all);
  if (stopSignalsHeld)
    for (int stop : {SIGINT, SIGHUP, SIGTERM}) sigaddset(&blocked, stop);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  flags |= detach ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  attr.fail(posix_spawnattr_setflags(attr.get(), flags));
  attr.fail(posix_spawnattr_setsigmask(attr.get(), &blocked));
  attr.fail(posix_spawnattr_setsigdefault(attr.get(), &all));
  if (!detach) attr.fail(posix_spawnattr_setpgroup(attr.get(), 0));
}

void prepareActions(SpawnActions& actions, const SpawnRequest& request, int pipeWrite) {
  actions.fail(posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0));
  if (pipeWrite >= 0) {
    actions.fail(posix_spawn_file_actions_adddup2(actions.get(), pipeWrite, 1));
    actions.fail(posix_spawn_file_actions_adddup2(actions.get(), pipeWrite, 2));
  } else {
    actions.fail(posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0));
    actions.fail(posix_spawn_file_actions_adddup2(actions.get(), 1, 2));
  }
  // Nothing else of the engine's reaches the child.
  actions.fail(posix_spawn_file_actions_addclosefrom_np(actions.get(), 3));
  if (!request.workingFolder.empty())
    actions.fail(posix_spawn_file_actions_addchdir_np(actions.get(), request.workingFolder.c_str()));
}

ExitStatus decodeWaitStatus(int st) {
  ExitStatus status;
  if (WIFEXITED(st)) {
    status.exited = true;
    status.exitCode = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    status.signal = WTERMSIG(st);
  }
  return status;
}

// Has the child ended? Looks without reaping, so that its pid (and process
// group id) cannot be handed to another process while we may still signal it.
bool peekEnded(pid_t pid, ExitStatus& status) {
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Someone else reaped it (SIGCHLD ignored process-wide): it is gone, and
    // how it ended is unknown.
    status = ExitStatus{};
    return true;
  }
  if (info.si_pid == 0) return false;
  status = ExitStatus{};
  if (info.si_code == CLD_EXITED) {
    status.exited = true;
    status.exitCode = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return true;
}

// Reaps the child; keeps the status seen before when the wait has nothing.
void reap(pid_t pid, ExitStatus& status) {
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid) status = decodeWaitStatus(st);
}

// Signals the child's process group, and the child itself in case it moved
// to another group.
void signalChild(pid_t pid, int sig) {
  ::kill(-pid, sig);
  ::kill(pid, sig);
}

std::chrono::milliseconds untilDeadline(Deadline deadline) {
  auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return 0ms;
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
}

}  // namespace

// Waits until the child has ended (not reaping it) or the deadline passed.
bool waitEnded(ChildProcess& child, Deadline deadline) {
  while (!child.ended_) {
    if (peekEnded(child.pid_, child.status_)) {
      child.ended_ = true;
      break;
    }
    auto wait = std::min<std::chrono::milliseconds>(untilDeadline(deadline), kPollStep);
    if (wait == 0ms) return false;
    std::this_thread::sleep_for(wait);
  }
  return true;
}

Deadline deadlineAfter(int seconds) {
  if (seconds <= 0) return kNoDeadline;
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) (void)stopChild(*this, 1000ms);  // ended either way
  closeFd(outFd_);
}

// The caller's environment with the request's entries laid over it.
static std::vector<char*> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& x : extra) {
      size_t eq = x.find('=');
      if (eq != std::string::npos && entry.size() > eq && entry.compare(0, eq + 1, x, 0, eq + 1) == 0)
        replaced = true;
    }
    if (!replaced) env.push_back(*e);
  }
  for (const std::string& x : extra) env.push_back(const_cast<char*>(x.c_str()));
  env.push_back(nullptr);
  return env;
}

uint32_t spawnChild(const SpawnRequest& request, ChildProcess& child) {
  reapDetachedChildren();
  if (request.argv.empty() || request.argv[0].empty()) {
    setLastError(kErrorInvalidParameter);
    return kErrorInvalidParameter;
  }
  int fds[2] = {-1, -1};
  bool capture = request.captureOutput && !request.detach;
  if (capture && ::pipe2(fds, O_CLOEXEC) != 0) return setLastErrorFromErrno(errno);

  SpawnActions actions;
  SpawnAttributes attr;
  if (actions.ok()) prepareActions(actions, request, fds[1]);
  if (attr.ok()) prepareAttributes(attr, request.detach, request.stopSignalsHeld);
  if (!actions.ok() || !attr.ok()) {
    closeFd(fds[0]);
    closeFd(fds[1]);
    setLastError(kErrorNotEnoughMemory);
    return kErrorNotEnoughMemory;
  }

  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  std::vector<char*> env;
  if (!request.environment.empty()) env = childEnvironment(request.environment);
  int rc = sys().spawn(&pid, argv[0], actions.get(), attr.get(), argv.data(), env.empty() ? environ : env.data());
  closeFd(fds[1]);
  if (rc != 0) {
    closeFd(fds[0]);
    return setLastErrorFromErrno(rc);
  }
  if (request.detach) {
    std::lock_guard<std::mutex> lock(g_detachedLock);
    g_detached.push_back(pid);
    child.pid_ = pid;
    child.reaped_ = true;  // not ours to wait for
    return 0;
  }
  child.pid_ = pid;
  child.outFd_ = fds[0];
  child.untilPipeCloses_ = request.readUntilPipeCloses;
  return 0;
}

ReadStatus readChildOutput(ChildProcess& child, std::string& chunk, Deadline deadline) {
  chunk.clear();
  if (child.outFd_ < 0) return ReadStatus::End;
  char buf[kChunkBytes];
  for (;;) {
    if (!child.draining_ && !child.untilPipeCloses_ && !child.reaped_ &&
        (child.ended_ || peekEnded(child.pid_, child.status_))) {
      child.ended_ = true;
      // Whatever the child wrote is in the pipe now; take it without waiting
      // for descendants that may hold the pipe open.
      child.draining_ = true;
      ::fcntl(child.outFd_, F_SETFL, ::fcntl(child.outFd_, F_GETFL) | O_NONBLOCK);
    }
    if (!child.draining_) {
      auto wait = std::min<std::chrono::milliseconds>(untilDeadline(deadline), kPollStep);
      if (wait == 0ms && deadline != kNoDeadline) return ReadStatus::TimedOut;
      pollfd p{child.outFd_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(wait.count()));
      if (n < 0 && errno != EINTR) return ReadStatus::Failed;
      if (n <= 0) continue;
    }
    ssize_t got = ::read(child.outFd_, buf, sizeof buf);
    if (got > 0) {
      chunk.assign(buf, static_cast<size_t>(got));
      return ReadStatus::Data;
    }
    if (got == 0) return ReadStatus::End;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (child.draining_) return ReadStatus::End;
      continue;
    }
    setLastErrorFromErrno(errno);
    return ReadStatus::Failed;
  }
}

bool waitChild(ChildProcess& child, Deadline deadline, ExitStatus& status) {
  if (child.pid_ <= 0) return false;
  if (child.reaped_) {
    status = child.status_;
    return true;
  }
  if (!waitEnded(child, deadline)) return false;
  reap(child.pid_, child.status_);
  child.reaped_ = true;
  closeFd(child.outFd_);
  status = child.status_;
  return true;
}

ExitStatus stopChild(ChildProcess& child, std::chrono::milliseconds grace) {
  if (child.pid_ <= 0) return {};
  if (child.reaped_) return child.status_;
  // Not reaped yet, so the child's pid still names its process group.
  signalChild(child.pid_, SIGTERM);
  waitEnded(child, std::chrono::steady_clock::now() + grace);
  // Whatever is left of the group, the child itself or what it started,
  // goes now.
  signalChild(child.pid_, SIGKILL);
  reap(child.pid_, child.status_);
  child.reaped_ = true;
  child.ended_ = true;
  closeFd(child.outFd_);
  return child.status_;
}

void reapDetachedChildren() {
  std::lock_guard<std::mutex> lock(g_detachedLock);
  std::erase_if(g_detached, [](pid_t pid) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

}  // namespace platform
