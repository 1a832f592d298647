/*
 * A flag under a mutex that threads set, poll, or wait on with a time limit.
 */
#include <chrono>

#include "scheduler/service/service_state.h"

namespace vorn::service {

void setStopEvent(StopEvent& e) {
  {
    std::lock_guard<std::mutex> guard(e.lock);
    e.set = true;
  }
  e.changed.notify_all();
}

bool stopEventSet(StopEvent& e) {
  std::lock_guard<std::mutex> guard(e.lock);
  return e.set;
}

bool waitStopEvent(StopEvent& e, int ms) {
  std::unique_lock<std::mutex> guard(e.lock);
  // The predicate is tested before sleeping, so a flag set earlier returns true at once.
  return e.changed.wait_for(guard, std::chrono::milliseconds(ms), [&e] { return e.set; });
}

}  // namespace vorn::service
