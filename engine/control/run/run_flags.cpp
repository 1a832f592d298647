#include "engine/control/run/run_flags.h"

#include "engine/foundation/log/logger.h"

namespace vorn {

void setJobEventCategory(Settings& settings, uint16_t category) {
  settings.run.jobEventCategory.store(category);
  setEventCategory(category);
}

}  // namespace vorn
