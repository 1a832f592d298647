// The system calls under the platform layer's files and child processes, in
// one replaceable table, so that a test can make the Nth open, read, write,
// fsync, rename or process start fail and watch what the engine does with the
// failure. Outside tests the table is the real calls and nothing else.
//
// Reading the table is one atomic load; a replacement is installed by a
// scope object before the threads it concerns start, and the previous table
// is back when the scope ends.
#pragma once
#include <spawn.h>
#include <sys/types.h>

#include <cstdint>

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

enum class SystemCall { kOpen, kRead, kWrite, kFsync, kRename, kSpawn };

// Fails the nth call (from 1) of one kind made while the object lives, with
// errno err (a spawn returns err, as posix_spawn does); every other call goes
// to the real one. Writes at an offset and in-kernel copies count as writes.
// One at a time.
class FailNthCall {
 public:
  FailNthCall(SystemCall kind, uint64_t nth, int err);
  ~FailNthCall();
  FailNthCall(const FailNthCall&) = delete;
  FailNthCall& operator=(const FailNthCall&) = delete;
  // Calls of the kind seen so far, the failed one included.
  uint64_t calls() const;
  bool fired() const { return calls() >= nth_; }

 private:
  uint64_t nth_;
  SystemCallsOverride override_;
};

}  // namespace platform
