// Named mutexes across processes: an flock on "<folder>/<name>.lock".
// Within one process the same name is also serialised by a process-local
// mutex, because flock locks belong to open file descriptions.
#pragma once
#include <memory>
#include <string>

namespace platform {

class NamedMutex {
 public:
  // The lock file is created in folder (the program folder), mode 0600.
  NamedMutex(const std::string& folder, const std::string& name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  [[nodiscard]] bool valid() const;
  void lock();
  [[nodiscard]] bool tryLock();
  void unlock();
  const std::string& path() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class NamedMutexGuard {
 public:
  explicit NamedMutexGuard(NamedMutex& m) : m_(m) { m_.lock(); }
  ~NamedMutexGuard() { m_.unlock(); }
  NamedMutexGuard(const NamedMutexGuard&) = delete;
  NamedMutexGuard& operator=(const NamedMutexGuard&) = delete;

 private:
  NamedMutex& m_;
};

}  // namespace platform
