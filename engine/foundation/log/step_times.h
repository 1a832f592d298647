// How long the steps of a run take, for the debug log.
//
// A StepTimer adds the time from its construction to its end to its step's
// total; a step timed many times (each catalogue commit) adds up. At the end
// of an operation logStepTimes writes one Debug line per step, in the order
// the steps were first timed, and starts the totals again:
//   "Step time: scan walk 0.412 s (1 time)"
// The lines are written only while debug logging is on; the timers cost a
// clock read and a short lock each, nothing more. The road benchmark adds
// the lines up per step.
#pragma once
#include <chrono>

namespace vorn {

class StepTimer {
 public:
  // step must outlive the process (a string literal).
  explicit StepTimer(const char* step);
  ~StepTimer();
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

 private:
  const char* step_;
  std::chrono::steady_clock::time_point start_;
};

// Logs the totals at Debug and clears them.
void logStepTimes();

}  // namespace vorn
