/*
 * Slows repeated failed logins and locks them out for a time, counted per kind.
 * loginAttemptAllowed belongs before an attempt and loginAttemptResult after it: success erases
 * the kind's record, failure lengthens the wait. Both work under the guard's lock.
 */
#include "scheduler/console/login_guard.h"

#include <algorithm>
#include <cstdint>
#include <thread>

namespace vorn::console {

LoginGuard& consoleLoginGuard() {
  static LoginGuard guard;
  return guard;
}

bool loginAttemptAllowed(LoginGuard& guard, std::string_view kind) {
  std::lock_guard held(guard.lock);
  auto it = guard.kinds.find(kind);
  return it == guard.kinds.end() || std::chrono::steady_clock::now() >= it->second.lockedUntil;
}

bool loginAttemptResult(LoginGuard& guard, std::string_view kind, bool succeeded) {
  std::chrono::milliseconds delay{0};
  bool locked = false;
  {
    std::lock_guard held(guard.lock);
    auto it = guard.kinds.find(kind);
    if (succeeded) {
      if (it != guard.kinds.end()) guard.kinds.erase(it);
      return false;
    }
    if (it == guard.kinds.end()) it = guard.kinds.emplace(std::string(kind), LoginGuard::Record{}).first;
    LoginGuard::Record& r = it->second;
    const int doublings = std::min(r.failures, 16);
    // With a firstDelay of 100 ms the first failure waits 100 ms and the fourth 800 ms, up to
    // longestDelay; the limit of 16 doublings bounds the shift.
    delay = std::min<std::chrono::milliseconds>(guard.times.firstDelay * (int64_t{1} << doublings),
                                                guard.times.longestDelay);
    if (++r.failures >= guard.times.failuresBeforeLock) {
      r.lockedUntil = std::chrono::steady_clock::now() + guard.times.lockTime;
      r.failures = 0;
      locked = true;
    }
  }
  // Sleeps after the lock is released, so a delayed login does not hold up other callers.
  std::this_thread::sleep_for(delay);
  return locked;
}

}  // namespace vorn::console
