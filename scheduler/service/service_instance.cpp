#include "scheduler/service/service_instance.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/fs/files.h"
#include "platform/process/processes.h"

namespace vorn::service {

namespace {

std::string pidFileOf(const ServiceIdentity& id) {
  return platform::joinPath(id.installFolder, id.serviceName + ".pid");
}

int writtenPid(const ServiceIdentity& id) {
  std::string text;
  if (!platform::readWholeFile(pidFileOf(id), text, 64).ok()) return 0;
  return std::atoi(text.c_str());
}

}  // namespace

bool serviceInstanceRuns(const ServiceIdentity& id) {
  const int pid = writtenPid(id);
  if (pid <= 0) return false;
  for (int running : platform::processesRunning(id.installFolder, id.serviceName))
    if (running == pid) return true;
  return false;
}

bool takeServiceInstance(const ServiceIdentity& id, ServiceInstance& instance, int& runningPid) {
  runningPid = 0;
  instance.lock = std::make_unique<platform::NamedMutex>(id.installFolder, id.serviceName + ".service");
  // A lock file that cannot be made refuses nothing: the service still runs.
  if (!instance.lock->valid()) return true;
  if (!instance.lock->tryLock()) {
    instance.lock.reset();
    runningPid = writtenPid(id);
    return false;
  }
  // Only the holder writes it; a failure only leaves the pid unknown to a second start.
  (void)platform::writeFileAtomic(pidFileOf(id), std::to_string(getpid()) + "\n");
  return true;
}

}  // namespace vorn::service
