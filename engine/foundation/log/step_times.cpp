#include "engine/foundation/log/step_times.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "engine/foundation/log/logger.h"

namespace vorn {

namespace {

struct StepTotal {
  const char* step;
  double seconds = 0;
  long long times = 0;
};

// The totals in the order the steps were first timed: a handful of steps,
// so a search by name is as quick as a map.
struct StepTotals {
  std::mutex lock;
  std::vector<StepTotal> totals;
};

StepTotals& stepTotals() {
  static StepTotals totals;
  return totals;
}

void addStepTime(const char* step, double seconds) {
  StepTotals& all = stepTotals();
  const std::lock_guard<std::mutex> hold(all.lock);
  for (StepTotal& total : all.totals) {
    if (std::strcmp(total.step, step) != 0) continue;
    total.seconds += seconds;
    ++total.times;
    return;
  }
  all.totals.push_back(StepTotal{step, seconds, 1});
}

}  // namespace

StepTimer::StepTimer(const char* step) : step_(step), start_(std::chrono::steady_clock::now()) {}

StepTimer::~StepTimer() {
  addStepTime(step_, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}

void logStepTimes() {
  std::vector<StepTotal> totals;
  {
    StepTotals& all = stepTotals();
    const std::lock_guard<std::mutex> hold(all.lock);
    totals.swap(all.totals);
  }
  for (const StepTotal& total : totals)
    logMessage(nullptr, kLogDebug, "Step time: %s %.3f s (%lld %s)", total.step, total.seconds, total.times,
               total.times == 1 ? "time" : "times");
}

}  // namespace vorn
