// The guard of the console's secret checks (the encryption key, the console
// password, an account password): failures are counted for each kind of
// check; every failure is answered only after a delay that doubles with each
// failure in a row (1 s up to 8 s), and after five failures in a row the kind
// is locked for five minutes, in which even the right secret is refused
// without being checked. A success clears the count.
//
// A kind names the check and the client (its account on this computer,
// else its address), so that one client's failures never lock out another.
// The guard keeps at most kMostGuardedKinds records: when full, the records
// of kinds that are not locked make room first.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vorn::service {
struct ServiceState;
}

namespace vorn::console {

struct LoginGuardTimes {
  std::chrono::milliseconds firstDelay{1000};
  std::chrono::milliseconds longestDelay{8000};
  int failuresBeforeLock = 5;
  std::chrono::milliseconds lockTime{300000};
};

constexpr size_t kMostGuardedKinds = 4096;

struct LoginGuard {
  LoginGuardTimes times;
  std::mutex lock;
  struct Record {
    int failures = 0;
    std::chrono::steady_clock::time_point lockedUntil{};
  };
  std::map<std::string, Record, std::less<>> kinds;
};

// The kind of a check made by a client: the check's name, followed by the
// client's when it has one.
std::string guardKindOf(std::string_view check, std::string_view client);

// The console's one guard, kept in the service's state.
LoginGuard& consoleLoginGuard(service::ServiceState& state);

// False while the kind is locked: the caller refuses the attempt unchecked.
bool loginAttemptAllowed(LoginGuard& guard, std::string_view kind);
// The whole seconds (rounded up) the kind stays locked; 0 when it is not.
int64_t loginLockSeconds(LoginGuard& guard, std::string_view kind);
// Records the outcome of a check. A failure waits its delay before it
// returns (outside the guard's lock) and answers whether the kind is now locked.
bool loginAttemptResult(LoginGuard& guard, std::string_view kind, bool succeeded);

}  // namespace vorn::console
