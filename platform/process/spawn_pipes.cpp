/*
 * Runs one program with its input fed from memory and its output collected in memory. runPiped
 * makes two pipes, starts the child in a process group of its own and passes the parent's ends to
 * exchange, which writes and reads in one poll loop. It then waits for the child, so the result
 * carries its status beside the output and the timeout and cap flags.
 */
#include "platform/process/spawn_pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/errors.h"
#include "platform/fault_seam.h"
#include "platform/fs/owned_fd.h"

namespace platform {

namespace {

struct Actions {
  posix_spawn_file_actions_t a;
  Actions() { posix_spawn_file_actions_init(&a); }
  ~Actions() { posix_spawn_file_actions_destroy(&a); }
};

struct Attributes {
  posix_spawnattr_t a;
  Attributes() { posix_spawnattr_init(&a); }
  ~Attributes() { posix_spawnattr_destroy(&a); }
};

// Milliseconds left, held between 0 and 100: 250 left gives 100, 40 gives 40, a passed deadline
// gives 0. The upper bound also keeps the huge count from kNoDeadline out of the int.
int pollTimeout(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 100));
}

// Feeds the input and collects the output until the child closes its
// output, the deadline passes or the cap is crossed.
void exchange(const PipedRun& run, PipedResult& result, OwnedFd& in, OwnedFd& out) {
  size_t fed = 0;
  // With nothing to feed, the write end closes at once, so the child reads end of input instead of
  // waiting.
  if (run.input.empty()) in.reset();
  char buffer[16384];
  while (out.isOpen()) {
    if (std::chrono::steady_clock::now() >= run.deadline) {
      result.timedOut = true;
      return;
    }
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {in.get(), POLLOUT, 0}};
    if (poll(fds, in.isOpen() ? 2 : 1, pollTimeout(run.deadline)) < 0 && errno != EINTR) return;
    if (in.isOpen() && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(in.get(), run.input.data() + fed, run.input.size() - fed);
      if (n > 0) fed += static_cast<size_t>(n);
      const bool retry = n < 0 && (errno == EINTR || errno == EAGAIN);
      // Closing after the last byte gives the child its end of input; a lasting write error closes
      // it too, and the output is still collected.
      if ((n < 0 && !retry) || fed == run.input.size()) in.reset();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      result.output.append(buffer, static_cast<size_t>(n));
      // Exactly the cap is allowed: with a cap of 10, 10 bytes pass, while an 11th is cut off and
      // sets overCap.
      if (result.output.size() > run.outputCap) {
        result.output.resize(run.outputCap);
        result.overCap = true;
        return;
      }
    }
  }
}

}  // namespace

uint32_t runPiped(const PipedRun& run, PipedResult& result) {
  result = PipedResult{};
  if (run.argv.empty()) {
    setLastError(kErrorInvalidParameter);
    return kErrorInvalidParameter;
  }
  int inPipe[2], outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) return setLastErrorFromErrno(errno);
  OwnedFd inRead(inPipe[0]), inWrite(inPipe[1]);
  if (pipe2(outPipe, O_CLOEXEC) != 0) return setLastErrorFromErrno(errno);
  OwnedFd outRead(outPipe[0]), outWrite(outPipe[1]);
  // Only the parent's write end is non-blocking, so a child slow to read its input cannot hold up
  // the collecting of its output.
  fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
  Actions actions;
  posix_spawn_file_actions_adddup2(&actions.a, inRead.get(), 0);
  posix_spawn_file_actions_adddup2(&actions.a, outWrite.get(), 1);
  posix_spawn_file_actions_addopen(&actions.a, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions.a, 3);
  if (!run.workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions.a, run.workingFolder.c_str());
  Attributes attributes;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attributes.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setsigmask(&attributes.a, &none);
  posix_spawnattr_setsigdefault(&attributes.a, &all);
  posix_spawnattr_setpgroup(&attributes.a, 0);
  std::vector<char*> argv, envp;
  for (const std::string& a : run.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // An empty list gives an empty environment; the parent's own is not used instead.
  for (const std::string& e : run.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = sys().spawn(&pid, argv[0], &actions.a, &attributes.a, argv.data(), envp.data());
  if (rc != 0) {
    return setLastErrorFromErrno(rc);
  }
  // The parent's copies of the child's ends must go before the exchange: while it held outWrite,
  // reading outRead would never reach the end.
  inRead.reset();
  outWrite.reset();
  exchange(run, result, inWrite, outRead);
  ::kill(-pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) {
    result.status.exited = true;
    result.status.exitCode = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    result.status.signal = WTERMSIG(st);
  }
  return 0;
}

}  // namespace platform
