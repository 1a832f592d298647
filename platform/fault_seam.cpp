/*
 * Routes system calls through a replaceable table so that one chosen call can be made to fail.
 * sys() returns the current table, at first the real calls. A FailNthCall fills the shared
 * settings and then swaps in the fault table, whose wrappers test the kind, the file name and the
 * count before they either report the armed errno or pass the call on. The settings are
 * process-wide and hold one failure at a time, so overlapping FailNthCall objects would overwrite
 * each other's.
 */
#include "platform/fault_seam.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <string_view>

namespace platform {

namespace {

// ::open is variadic, so the table needs this function with a fixed signature to point to.
int realOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

// The null offsets make the kernel use and advance the file positions of both descriptors.
ssize_t realCopyRange(int from, int to, size_t n) { return ::copy_file_range(from, nullptr, to, nullptr, n, 0); }
int realOpenat(int folder, const char* path, int flags, mode_t mode) { return ::openat(folder, path, flags, mode); }

int realFstatat(int folder, const char* path, struct stat* out, int flags) {
  return ::fstatat(folder, path, out, flags);
}

// The entries are positional: their order has to follow the members of SystemCalls, here and in
// kFaultCalls.
const SystemCalls kRealCalls = {realOpen,      ::read,     ::write,    ::pwrite,  ::fsync,    ::rename,
                                ::posix_spawnp, realCopyRange, realOpenat, ::renameat, ::mkdir,    ::mkdirat,
                                ::unlink,      ::rmdir,    ::unlinkat, realFstatat, ::fchmod, ::fchmodat,
                                ::close,       ::ftruncate};

// The seam stands under every system call of the process, on every thread: its setting is the process's.
std::atomic<const SystemCalls*> g_calls{&kRealCalls};

// The one armed failure: which kind, which call, which errno.
std::atomic<SystemCall> g_kind{SystemCall::kOpen};
// Calls are counted from 1, so 0 matches none and serves as the disarmed state.
std::atomic<uint64_t> g_nth{0};
std::atomic<uint64_t> g_seen{0};
std::atomic<int> g_errno{0};

// The file name an armed failure is limited to, or null. The names are
// kept for the life of the process: a thread still inside a call when the
// failure ends may read one.
std::atomic<const std::string*> g_fileName{nullptr};

const std::string* keptName(const std::string& name) {
  static std::mutex lock;
  static std::set<std::string> names;
  std::lock_guard guard(lock);
  // Set nodes do not move, so the pointer survives later inserts, and arming the same name again
  // returns the existing entry.
  return &*names.insert(name).first;
}

bool nameMatches(std::string_view path) {
  const std::string* name = g_fileName.load();
  if (name == nullptr) return true;
  const size_t slash = path.rfind('/');
  // Compares the start of the last path component: "data" matches /tmp/data.tmp but not /data/x.
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1).starts_with(*name);
}

// The path an open descriptor names, for a failure limited to a file.
bool fdMatches(int fd) {
  if (g_fileName.load() == nullptr) return true;
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path);
  // readlink adds no terminator, so its length bounds the view. A descriptor whose link cannot be
  // read does not match.
  return n > 0 && nameMatches(std::string_view(path, static_cast<size_t>(n)));
}

// True when this call is the one that has to fail.
bool failsNow(SystemCall kind) {
  if (kind != g_kind.load()) return false;
  // The atomic increment gives each call its own number, so a single thread meets the nth. With
  // nth 3, calls 1 and 2 pass, the third fails, and the fourth passes again.
  return ++g_seen == g_nth.load();
}
bool failsOnPath(SystemCall kind, const char* path) {
  // The name is tested before failsNow counts, so other files do not use up the count: with name
  // "a" and nth 2, opening a, b, a fails on the second a.
  return kind == g_kind.load() && nameMatches(path) && failsNow(kind);
}
bool failsOnFd(SystemCall kind, int fd) { return kind == g_kind.load() && fdMatches(fd) && failsNow(kind); }

int faultOpen(const char* path, int flags, mode_t mode) {
  if (failsOnPath(SystemCall::kOpen, path)) return errno = g_errno.load(), -1;
  return kRealCalls.open(path, flags, mode);
}
ssize_t faultRead(int fd, void* buffer, size_t n) {
  if (failsOnFd(SystemCall::kRead, fd)) return errno = g_errno.load(), -1;
  return kRealCalls.read(fd, buffer, n);
}
ssize_t faultWrite(int fd, const void* buffer, size_t n) {
  if (failsOnFd(SystemCall::kWrite, fd)) return errno = g_errno.load(), -1;
  return kRealCalls.write(fd, buffer, n);
}
// Shares kWrite, and so one count, with faultWrite and faultCopyRange.
ssize_t faultPwrite(int fd, const void* buffer, size_t n, off_t offset) {
  if (failsOnFd(SystemCall::kWrite, fd)) return errno = g_errno.load(), -1;
  return kRealCalls.pwrite(fd, buffer, n, offset);
}
int faultFsync(int fd) {
  if (failsOnFd(SystemCall::kFsync, fd)) return errno = g_errno.load(), -1;
  return kRealCalls.fsync(fd);
}
// A name limit is compared with the source name, not the target.
int faultRename(const char* from, const char* to) {
  if (failsOnPath(SystemCall::kRename, from)) return errno = g_errno.load(), -1;
  return kRealCalls.rename(from, to);
}
int faultSpawn(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
               const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  // posix_spawnp returns its error number instead of setting errno, and so does this. While a file
  // name is armed, spawns neither fail nor count.
  if (g_fileName.load() == nullptr && failsNow(SystemCall::kSpawn)) return g_errno.load();
  return kRealCalls.spawn(pid, file, actions, attributes, argv, envp);
}

ssize_t faultCopyRange(int from, int to, size_t n) {
  // The destination decides the match, since the copy stands for a write to it.
  if (failsOnFd(SystemCall::kWrite, to)) return errno = g_errno.load(), -1;
  return kRealCalls.copyRange(from, to, n);
}

int faultOpenat(int folder, const char* path, int flags, mode_t mode) {
  if (failsOnPath(SystemCall::kOpen, path)) return errno = g_errno.load(), -1;
  return kRealCalls.openat(folder, path, flags, mode);
}
int faultRenameat(int fromFolder, const char* from, int toFolder, const char* to) {
  if (failsOnPath(SystemCall::kRename, from)) return errno = g_errno.load(), -1;
  return kRealCalls.renameat(fromFolder, from, toFolder, to);
}

int faultMkdir(const char* path, mode_t mode) {
  if (failsOnPath(SystemCall::kMkdir, path)) return errno = g_errno.load(), -1;
  return kRealCalls.mkdir(path, mode);
}
int faultMkdirat(int folder, const char* path, mode_t mode) {
  if (failsOnPath(SystemCall::kMkdir, path)) return errno = g_errno.load(), -1;
  return kRealCalls.mkdirat(folder, path, mode);
}
int faultUnlink(const char* path) {
  if (failsOnPath(SystemCall::kUnlink, path)) return errno = g_errno.load(), -1;
  return kRealCalls.unlink(path);
}
int faultRmdir(const char* path) {
  if (failsOnPath(SystemCall::kRmdir, path)) return errno = g_errno.load(), -1;
  return kRealCalls.rmdir(path);
}
int faultUnlinkat(int folder, const char* path, int flags) {
  // unlinkat removes a folder when given AT_REMOVEDIR, so the flag decides which kind is counted.
  const SystemCall kind = (flags & AT_REMOVEDIR) != 0 ? SystemCall::kRmdir : SystemCall::kUnlink;
  if (failsOnPath(kind, path)) return errno = g_errno.load(), -1;
  return kRealCalls.unlinkat(folder, path, flags);
}
int faultFstatat(int folder, const char* path, struct stat* out, int flags) {
  if (failsOnPath(SystemCall::kFstatat, path)) return errno = g_errno.load(), -1;
  return kRealCalls.fstatat(folder, path, out, flags);
}
int faultFchmod(int fd, mode_t mode) {
  if (failsOnFd(SystemCall::kFchmod, fd)) return errno = g_errno.load(), -1;
  return kRealCalls.fchmod(fd, mode);
}
int faultFchmodat(int folder, const char* path, mode_t mode, int flags) {
  if (failsOnPath(SystemCall::kFchmod, path)) return errno = g_errno.load(), -1;
  return kRealCalls.fchmodat(folder, path, mode, flags);
}
// The descriptor goes in either case: a failed close that kept it would
// leak it, which the kernel's never does.
int faultClose(int fd) {
  // Tested before the close, because the /proc link that gives the file name is gone afterwards.
  const bool fails = failsOnFd(SystemCall::kClose, fd);
  const int rc = kRealCalls.close(fd);
  if (fails) return errno = g_errno.load(), -1;
  return rc;
}
int faultFtruncate(int fd, off_t length) {
  if (failsOnFd(SystemCall::kTruncate, fd)) return errno = g_errno.load(), -1;
  return kRealCalls.ftruncate(fd, length);
}

const SystemCalls kFaultCalls = {faultOpen,   faultRead,     faultWrite,     faultPwrite, faultFsync,
                                 faultRename, faultSpawn,    faultCopyRange, faultOpenat, faultRenameat,
                                 faultMkdir,  faultMkdirat,  faultUnlink,    faultRmdir,  faultUnlinkat,
                                 faultFstatat, faultFchmod,  faultFchmodat,  faultClose,  faultFtruncate};

// Returns the fault table so that the settings are stored before the caller can install it. An
// empty name means no limit to a file.
const SystemCalls& arm(SystemCall kind, uint64_t nth, int err, const std::string& fileName) {
  g_fileName = fileName.empty() ? nullptr : keptName(fileName);
  g_kind = kind;
  g_nth = nth;
  g_errno = err;
  g_seen = 0;
  return kFaultCalls;
}

}  // namespace

// The acquire pairs with the release in the override, so a thread that sees the fault table also
// sees the settings stored before it.
const SystemCalls& sys() { return *g_calls.load(std::memory_order_acquire); }
const SystemCalls& realSystemCalls() { return kRealCalls; }

// Keeps a pointer to the table, which must outlive its use here. Nested overrides must end in
// reverse order, as each puts back the table it found.
SystemCallsOverride::SystemCallsOverride(const SystemCalls& table)
    : previous_(g_calls.exchange(&table, std::memory_order_acq_rel)) {}

SystemCallsOverride::~SystemCallsOverride() { g_calls.store(previous_, std::memory_order_release); }

FailNthCall::FailNthCall(SystemCall kind, uint64_t nth, int err, const std::string& fileName)
    : nth_(nth), override_(arm(kind, nth, err, fileName)) {}

FailNthCall::~FailNthCall() {
  // Runs before the members are destroyed, so a wrapper still reached through the fault table
  // finds nothing armed and makes the real call.
  g_nth = 0;
  g_fileName = nullptr;
}

// Counts the calls that matched kind and name since arming, including those after the failing one.
uint64_t FailNthCall::calls() const { return g_seen.load(); }

// Lets code that does not go through the table ask whether its operation should fail; the result
// is the errno, or 0 to go ahead. It answers only for failures limited to a file name. A matching
// question advances the same count as a real call, so asking here and then making that call
// through sys() counts twice.
int injectedFailure(SystemCall kind, const char* path) {
  if (g_calls.load(std::memory_order_acquire) != &kFaultCalls || g_fileName.load() == nullptr || path == nullptr)
    return 0;
  return failsOnPath(kind, path) ? g_errno.load() : 0;
}

}  // namespace platform
