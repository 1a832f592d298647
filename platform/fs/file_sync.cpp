#include "platform/fs/file_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include "platform/errors.h"
#include "platform/fault_seam.h"
#include "platform/fs/file_names.h"
#include "platform/fs/files.h"
#include "platform/fs/owned_fd.h"

namespace platform {

namespace {
// The temporary names carry the pid: the counter that keeps them apart is the process's.
std::atomic<uint64_t> g_tempCounter{0};

// A flush of a file system pays for every writer of the process: the debts are the process's.
// The file systems owing a flush, each with a folder on it to open and the
// count of writes owed to it: a flush clears a debt only when no write was
// owed after the flush began.
struct Owed {
  std::string folder;
  uint64_t writes = 0;
};
std::mutex g_owedLock;   // the list; never held across a flush
std::mutex g_flushLock;  // one flush at a time
std::map<dev_t, Owed> g_owed;

// Flushes the file system of device through the folder recorded for it.
// A folder removed since (a temporary folder, a vault's emptied one) leaves
// the debt to the nearest folder above it that is still there on the same
// file system: the debt is the file system's, not the folder's.
uint32_t syncFileSystem(std::string folder, dev_t device) {
  for (;;) {
    const OwnedFd fd(sys().open(nameBytes(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (fd.isOpen()) {
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) return setLastErrorFromErrno(errno);
      if (st.st_dev != device) return setLastErrorFromErrno(ENOENT);  // that file system is no longer there
      return ::syncfs(fd.get()) == 0 ? 0 : setLastErrorFromErrno(errno);
    }
    if (errno != ENOENT && errno != ENOTDIR) return setLastErrorFromErrno(errno);
    std::string above = parentOf(folder);
    if (above == folder) return setLastErrorFromErrno(ENOENT);
    folder = std::move(above);
  }
}

}  // namespace

std::string tempPathBeside(const std::string& path) {
  return path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++g_tempCounter);
}

uint32_t syncFile(const std::string& path) {
  const OwnedFd fd(sys().open(nameBytes(path).c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!fd.isOpen()) return setLastErrorFromErrno(errno);
  return sys().fsync(fd.get()) == 0 ? 0 : setLastErrorFromErrno(errno);
}

uint32_t oweFlush(const std::string& folder) {
  struct stat st;
  if (sys().fstatat(AT_FDCWD, nameBytes(folder).c_str(), &st, 0) != 0) return setLastErrorFromErrno(errno);
  std::lock_guard guard(g_owedLock);
  Owed& owed = g_owed[st.st_dev];
  if (owed.folder.empty()) owed.folder = folder;
  ++owed.writes;
  return 0;
}

uint32_t flushDeferredWrites() {
  // Flushes run one at a time: a caller returns only once every write owed
  // before its call is durable, even when another caller is flushing.
  std::lock_guard flushing(g_flushLock);
  std::map<dev_t, Owed> snapshot;
  {
    std::lock_guard guard(g_owedLock);
    snapshot = g_owed;
  }
  uint32_t first = 0;
  for (const auto& [device, owed] : snapshot) {
    const uint32_t rc = syncFileSystem(owed.folder, device);
    if (rc != 0) {
      if (first == 0) first = rc;
      continue;
    }
    std::lock_guard guard(g_owedLock);
    if (auto it = g_owed.find(device); it != g_owed.end() && it->second.writes == owed.writes) g_owed.erase(it);
  }
  return first;
}

bool flushOwed() {
  std::lock_guard guard(g_owedLock);
  return !g_owed.empty();
}

}  // namespace platform
