/*
 * Stores the category in the run state and the logger, keeping both equal.
 */
#include "engine/control/run/run_flags.h"

#include "engine/foundation/log/logger.h"

namespace vorn {

void setJobEventCategory(RunState& run, uint16_t category) {
  run.jobEventCategory.store(category);
  setEventCategory(category);
}

}  // namespace vorn
