/*
 * Serialises work between threads and between processes by taking two locks in a fixed order:
 * first an in-process mutex shared by path, then an flock on the lock file. Release goes the other
 * way round. When the lock file could not be opened, the in-process half still works and valid()
 * reports false.
 */
#include "platform/process/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/fault_seam.h"
#include "platform/fs/files.h"
#include "platform/fs/owned_fd.h"

namespace platform {

namespace {
// One in-process mutex per lock file path, shared by every NamedMutex of it.
std::mutex& localMutexFor(const std::string& path) {
  static std::mutex tableLock;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard<std::mutex> g(tableLock);
  // The table owns each mutex through a pointer and erases no entry, so the returned reference
  // outlives the NamedMutex that asked for it.
  auto& slot = table[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}
}  // namespace

struct NamedMutex::Impl {
  std::string path;
  OwnedFd fd;
  std::mutex* local = nullptr;
};

NamedMutex::NamedMutex(const std::string& folder, const std::string& name) : impl_(std::make_unique<Impl>()) {
  impl_->path = joinPath(folder, name + ".lock");
  impl_->fd.reset(sys().open(impl_->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  impl_->local = &localMutexFor(impl_->path);
}

NamedMutex::~NamedMutex() = default;

bool NamedMutex::valid() const { return impl_->fd.isOpen(); }
const std::string& NamedMutex::path() const { return impl_->path; }

void NamedMutex::lock() {
  impl_->local->lock();
  if (!impl_->fd.isOpen()) return;
  while (::flock(impl_->fd.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
}

bool NamedMutex::tryLock() {
  if (!impl_->local->try_lock()) return false;
  if (impl_->fd.isOpen() && ::flock(impl_->fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // The local mutex is given back, or later callers in this process would block on a lock nobody
    // holds.
    impl_->local->unlock();
    return false;
  }
  return true;
}

void NamedMutex::unlock() {
  if (impl_->fd.isOpen()) ::flock(impl_->fd.get(), LOCK_UN);
  impl_->local->unlock();
}

}  // namespace platform
