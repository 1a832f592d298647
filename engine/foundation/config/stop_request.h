// The one test of whether a run has been asked to stop.
#pragma once
#include <atomic>

#include "engine/foundation/config/settings.h"

namespace vorn {

// The cancel flag (a console interrupt, a close request) or the fatal flag
// (a failure that ends the run) is raised. Loops and waits poll it between
// steps; a relaxed read suffices, as the flags only ever go up during a run.
inline bool stopRequested(const RunState& run) {
  return run.cancelFlag.load(std::memory_order_relaxed) != 0 || run.fatalFlag.load(std::memory_order_relaxed) != 0;
}
inline bool stopRequested(const Settings& settings) { return stopRequested(settings.run); }

}  // namespace vorn
