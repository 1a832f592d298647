#include "scheduler/console/common/login_guard.h"

#include <gtest/gtest.h>

#include <thread>

namespace vorn::console {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LoginGuard, FailuresAreDelayedMoreEachTimeThenLockTheKindAndASuccessClearsTheCount) {
  LoginGuard guard;
  // The lock outlasts any stall of a loaded machine; its end is made by
  // moving the lock's time into the past, not by waiting for it.
  guard.times = {20ms, 40ms, 3, std::chrono::hours(1)};

  auto t0 = Clock::now();
  EXPECT_FALSE(loginAttemptResult(guard, "key", false));
  EXPECT_GE(Clock::now() - t0, 20ms);
  t0 = Clock::now();
  EXPECT_FALSE(loginAttemptResult(guard, "key", false));
  EXPECT_GE(Clock::now() - t0, 40ms);
  EXPECT_TRUE(loginAttemptAllowed(guard, "key"));
  EXPECT_TRUE(loginAttemptResult(guard, "key", false));  // the third failure locks
  EXPECT_FALSE(loginAttemptAllowed(guard, "key"));
  EXPECT_TRUE(loginAttemptAllowed(guard, "password")) << "another kind of check is not locked";

  guard.kinds.find("key")->second.lockedUntil = Clock::now() - 1ms;
  EXPECT_TRUE(loginAttemptAllowed(guard, "key"));
  EXPECT_FALSE(loginAttemptResult(guard, "key", false));
  EXPECT_FALSE(loginAttemptResult(guard, "key", true));
  EXPECT_FALSE(loginAttemptResult(guard, "key", false));
  EXPECT_FALSE(loginAttemptResult(guard, "key", false)) << "a success starts the count again";
}

}  // namespace
}  // namespace vorn::console
