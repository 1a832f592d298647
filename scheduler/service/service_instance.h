// One service per program folder: the service holds "<service name>.service.lock"
// in the program folder (the platform's named mutex) for as long as it runs,
// and "<service name>.pid" beside it says which process that is. A second
// service on the same folder would launch every scheduled backup twice.
#pragma once
#include <memory>
#include <string>

#include "platform/process/named_mutex.h"
#include "scheduler/service/service_state.h"

namespace vorn::service {

// Held by the running service; released when it is destroyed.
struct ServiceInstance {
  std::unique_ptr<platform::NamedMutex> lock;
};

// Takes the folder's service lock. False when another service holds it:
// runningPid is then its process id as it wrote it (0 when unknown).
[[nodiscard]] bool takeServiceInstance(const ServiceIdentity& id, ServiceInstance& instance, int& runningPid);

// Does the service run on this program folder now: the process its pid file
// names runs the folder's service program? Takes no lock, so a service
// starting at the same moment is never refused for it.
[[nodiscard]] bool serviceInstanceRuns(const ServiceIdentity& id);

}  // namespace vorn::service
