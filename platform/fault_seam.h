// The system calls under the platform layer's files and child processes, in
// one replaceable table, so that a test can make the Nth open, read, write,
// fsync, rename, folder make or removal, unlink, stat, mode change, close,
// truncate or process start fail and watch what the engine does with the
// failure. Outside tests the table is the real calls and nothing else.
//
// Reading the table is one atomic load; a replacement is installed by a
// scope object before the threads it concerns start, and the previous table
// is back when the scope ends.
#pragma once
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace platform {

struct SystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buffer, size_t n);
  ssize_t (*write)(int fd, const void* buffer, size_t n);
  ssize_t (*pwrite)(int fd, const void* buffer, size_t n, off_t offset);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*spawn)(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
               const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);
  // An in-kernel copy between two open files at their offsets.
  ssize_t (*copyRange)(int from, int to, size_t n);
  // open and rename relative to open folders; they count as opens and
  // renames.
  int (*openat)(int folder, const char* path, int flags, mode_t mode);
  int (*renameat)(int fromFolder, const char* from, int toFolder, const char* to);
  // Folders made and removed, files unlinked; the calls relative to an open
  // folder count as their plain kind (unlinkat with AT_REMOVEDIR as a
  // folder removal).
  int (*mkdir)(const char* path, mode_t mode);
  int (*mkdirat)(int folder, const char* path, mode_t mode);
  int (*unlink)(const char* path);
  int (*rmdir)(const char* path);
  int (*unlinkat)(int folder, const char* path, int flags);
  // stat and lstat are fstatat at AT_FDCWD.
  int (*fstatat)(int folder, const char* path, struct stat* out, int flags);
  // A mode change by path counts as fchmod.
  int (*fchmod)(int fd, mode_t mode);
  int (*fchmodat)(int folder, const char* path, mode_t mode, int flags);
  int (*close)(int fd);
  int (*ftruncate)(int fd, off_t length);
};

// The table in force: the real calls unless a test replaced them.
const SystemCalls& sys();
const SystemCalls& realSystemCalls();

// Puts a table in force for the life of the object; the one before it comes
// back at the end. The table must outlive the object.
class SystemCallsOverride {
 public:
  explicit SystemCallsOverride(const SystemCalls& table);
  ~SystemCallsOverride();
  SystemCallsOverride(const SystemCallsOverride&) = delete;
  SystemCallsOverride& operator=(const SystemCallsOverride&) = delete;

 private:
  const SystemCalls* previous_;
};

enum class SystemCall {
  kOpen,
  kRead,
  kWrite,
  kFsync,
  kRename,
  kSpawn,
  kMkdir,
  kUnlink,
  kRmdir,
  kFstatat,
  kFchmod,
  kClose,
  kTruncate,
};

// Fails the nth call (from 1) of one kind made while the object lives, with
// errno err (a spawn returns err, as posix_spawn does); every other call goes
// to the real one. Writes at an offset and in-kernel copies count as writes.
// A close that fails still lets the descriptor go, as the kernel's does.
// One at a time.
//
// Given a file name, only calls on files whose name (the last part of the
// path) begins with it count: "fs.db" takes the catalogue, its journal and
// the temporary copy of a write-back. Such a failure also reaches the I/O
// that SQLite does on its own descriptors (see injectedFailure).
class FailNthCall {
 public:
  FailNthCall(SystemCall kind, uint64_t nth, int err, const std::string& fileName = "");
  ~FailNthCall();
  FailNthCall(const FailNthCall&) = delete;
  FailNthCall& operator=(const FailNthCall&) = delete;
  // Calls of the kind seen so far, the failed one included.
  [[nodiscard]] uint64_t calls() const;
  [[nodiscard]] bool fired() const { return calls() >= nth_; }

 private:
  uint64_t nth_;
  SystemCallsOverride override_;
};

// For a library that does its own I/O (SQLite, through the catalogue's file
// layer): 0 when the call on path goes on to the real one, else the errno of
// the failure armed for it. Only a failure armed for a file name counts these
// calls, so failures armed for the platform's own calls are not used up by
// the library's.
[[nodiscard]] int injectedFailure(SystemCall kind, const char* path);

}  // namespace platform
