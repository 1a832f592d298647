// The run's switches live in the run state of the settings record
// (engine/foundation/config/settings.h). This keeps the one switch that has a
// second home: the logger's event category.
#pragma once
#include <cstdint>

#include "engine/foundation/config/settings.h"

namespace vorn {

// Sets the job's event-log category in the run state and in the logger.
void setJobEventCategory(RunState& run, uint16_t category);

}  // namespace vorn
