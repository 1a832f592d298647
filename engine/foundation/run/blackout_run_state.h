// What the blackout windows keep for the run (blackout.h): the text the
// portal shows in place of the stage while a window holds the run, whether
// the run has looked at the windows yet (its first look is logged), and the
// wait between two looks inside a pause window. Part of the run state
// (Settings::run.blackoutWindows); the transfer threads and the portal's
// writers reach it on any thread, so every field is under its lock.
#pragma once
#include <functional>
#include <mutex>
#include <string>

namespace vorn {

struct BlackoutRunState {
  mutable std::mutex lock;
  std::string text;
  bool looked = false;
  // The 30-second wait; a test puts its own here (empty: the system's sleep).
  std::function<void(int milliseconds)> sleep;
};

}  // namespace vorn
