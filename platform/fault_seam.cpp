#include "platform/fault_seam.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {

namespace {

int realOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

ssize_t realCopyRange(int from, int to, size_t n) { return ::copy_file_range(from, nullptr, to, nullptr, n, 0); }

const SystemCalls kRealCalls = {realOpen, ::read, ::write, ::pwrite, ::fsync, ::rename, ::posix_spawnp, realCopyRange};

std::atomic<const SystemCalls*> g_calls{&kRealCalls};

// The one armed failure: which kind, which call, which errno.
std::atomic<SystemCall> g_kind{SystemCall::kOpen};
std::atomic<uint64_t> g_nth{0};
std::atomic<uint64_t> g_seen{0};
std::atomic<int> g_errno{0};

// True when this call is the one that has to fail.
bool failsNow(SystemCall kind) {
  if (kind != g_kind.load()) return false;
  return ++g_seen == g_nth.load();
}

int faultOpen(const char* path, int flags, mode_t mode) {
  if (failsNow(SystemCall::kOpen)) return errno = g_errno.load(), -1;
  return kRealCalls.open(path, flags, mode);
}
ssize_t faultRead(int fd, void* buffer, size_t n) {
  if (failsNow(SystemCall::kRead)) return errno = g_errno.load(), -1;
  return kRealCalls.read(fd, buffer, n);
}
ssize_t faultWrite(int fd, const void* buffer, size_t n) {
  if (failsNow(SystemCall::kWrite)) return errno = g_errno.load(), -1;
  return kRealCalls.write(fd, buffer, n);
}
ssize_t faultPwrite(int fd, const void* buffer, size_t n, off_t offset) {
  if (failsNow(SystemCall::kWrite)) return errno = g_errno.load(), -1;
  return kRealCalls.pwrite(fd, buffer, n, offset);
}
int faultFsync(int fd) {
  if (failsNow(SystemCall::kFsync)) return errno = g_errno.load(), -1;
  return kRealCalls.fsync(fd);
}
int faultRename(const char* from, const char* to) {
  if (failsNow(SystemCall::kRename)) return errno = g_errno.load(), -1;
  return kRealCalls.rename(from, to);
}
int faultSpawn(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
               const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  if (failsNow(SystemCall::kSpawn)) return g_errno.load();
  return kRealCalls.spawn(pid, file, actions, attributes, argv, envp);
}

ssize_t faultCopyRange(int from, int to, size_t n) {
  if (failsNow(SystemCall::kWrite)) return errno = g_errno.load(), -1;
  return kRealCalls.copyRange(from, to, n);
}

const SystemCalls kFaultCalls = {faultOpen,   faultRead,  faultWrite, faultPwrite,
                                 faultFsync,  faultRename, faultSpawn, faultCopyRange};

const SystemCalls& arm(SystemCall kind, uint64_t nth, int err) {
  g_kind = kind;
  g_nth = nth;
  g_errno = err;
  g_seen = 0;
  return kFaultCalls;
}

}  // namespace

const SystemCalls& sys() { return *g_calls.load(std::memory_order_acquire); }
const SystemCalls& realSystemCalls() { return kRealCalls; }

SystemCallsOverride::SystemCallsOverride(const SystemCalls& table)
    : previous_(g_calls.exchange(&table, std::memory_order_acq_rel)) {}

SystemCallsOverride::~SystemCallsOverride() { g_calls.store(previous_, std::memory_order_release); }

FailNthCall::FailNthCall(SystemCall kind, uint64_t nth, int err) : nth_(nth), override_(arm(kind, nth, err)) {}

FailNthCall::~FailNthCall() { g_nth = 0; }

uint64_t FailNthCall::calls() const { return g_seen.load(); }

}  // namespace platform
