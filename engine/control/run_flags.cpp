/*
 * Holds the process-wide flags as atomics, so threads can read and change them without a lock; the
 * job label is a plain string.
 */
#include "engine/control/run_flags.h"

#include "engine/foundation/log/logger.h"

namespace vorn {

std::atomic<bool> needsVaults{false};
std::atomic<bool> portal_ready{false};
std::atomic<bool> backupRun{false};
std::atomic<uint16_t> jobEventCategory{0};
std::atomic<int32_t> uploadThrottle{0};
std::atomic<int32_t> forceFullBackup{0};
std::atomic<bool> schedulerReplaced{false};

namespace {
std::string g_jobLabel = "Other";
}

// Returns a reference, so a later setJobLabel changes what a holder sees.
const std::string& jobLabel() { return g_jobLabel; }

void setJobLabel(const std::string& label) { g_jobLabel = label; }

void setJobEventCategory(uint16_t category) {
  jobEventCategory.store(category);
  setEventCategory(category);
}

}  // namespace vorn
