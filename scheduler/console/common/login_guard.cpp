/*
 * Counts failed secret checks by kind, slows their answers and locks a kind that fails too often
 * in a row. A caller asks loginAttemptAllowed first, makes its check, then reports the outcome to
 * loginAttemptResult. The records are shared by the console's threads, so each look at them is
 * made under the guard's mutex.
 */
#include "scheduler/console/common/login_guard.h"

#include <algorithm>
#include <cstdint>
#include <thread>

#include "scheduler/service/service_state.h"

// The guards of one service's console.
struct vorn::service::ServiceState::LoginGuards {
  console::LoginGuard console;
};

namespace vorn::console {

std::string guardKindOf(std::string_view check, std::string_view client) {
  std::string kind(check);
  if (!client.empty()) kind.append(" ").append(client);
  return kind;
}

LoginGuard& consoleLoginGuard(service::ServiceState& state) { return state.loginGuards.get().console; }

bool loginAttemptAllowed(LoginGuard& guard, std::string_view kind) {
  std::lock_guard held(guard.lock);
  auto it = guard.kinds.find(kind);
  return it == guard.kinds.end() || std::chrono::steady_clock::now() >= it->second.lockedUntil;
}

int64_t loginLockSeconds(LoginGuard& guard, std::string_view kind) {
  std::lock_guard held(guard.lock);
  auto it = guard.kinds.find(kind);
  if (it == guard.kinds.end()) return 0;
  const auto left = it->second.lockedUntil - std::chrono::steady_clock::now();
  if (left <= left.zero()) return 0;
  // Rounding up keeps 0 for "not locked": 200 ms left gives 1.
  return std::chrono::ceil<std::chrono::seconds>(left).count();
}

namespace {

// Makes room for one more record: the kinds that are not locked go first.
void makeRoom(LoginGuard& guard) {
  if (guard.kinds.size() < kMostGuardedKinds) return;
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(guard.kinds, [&](const auto& kind) { return now >= kind.second.lockedUntil; });
}

}  // namespace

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
    if (it == guard.kinds.end()) {
      makeRoom(guard);
      it = guard.kinds.emplace(std::string(kind), LoginGuard::Record{}).first;
    }
    LoginGuard::Record& r = it->second;
    // With the default times the failures in a row wait 1, 2, 4 and 8 s, and the fifth, 16 s by
    // doubling, is cut to 8 s. The limit of 16 keeps the shift small if the lock threshold is set
    // high.
    const int doublings = std::min(r.failures, 16);
    delay = std::min<std::chrono::milliseconds>(guard.times.firstDelay * (int64_t{1} << doublings),
                                                guard.times.longestDelay);
    if (++r.failures >= guard.times.failuresBeforeLock) {
      r.lockedUntil = std::chrono::steady_clock::now() + guard.times.lockTime;
      // The count starts afresh, so after the lock has run out it takes a full row of failures to
      // lock again.
      r.failures = 0;
      locked = true;
    }
  }
  // The mutex was released with the block above; sleeping under it would hold up the other
  // clients' checks.
  std::this_thread::sleep_for(delay);
  return locked;
}

}  // namespace vorn::console
