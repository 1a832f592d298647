/*
 * Forwards the service's selection calls to the engine's functions and holds no state of its own.
 * What is decided here is the test for a user's own entry and the limits addSelectionLine checks
 * before a text reaches the engine.
 */
#include "scheduler/selections/selections_model.h"

#include "engine/foundation/log/logger.h"
#include "engine/selection/model/selection_convert.h"
#include "engine/selection/model/selection_list.h"

namespace vorn::scheduler {

bool isUserSelection(const Selection& selection) {
  return !selection.origin.empty() && selection.origin[0] == '/';
}

int addSelectionLine(SettingsConfig& config, RunState& run, int day, char op, std::string_view text,
                     const std::string& origin) {
  // A day outside 0 to kSelectionDays - 1 counts as one failed entry and, unlike an overlong text,
  // is not logged.
  if (day < 0 || day >= kSelectionDays) return 1;
  if (text.size() > kMaxSelectionText || origin.size() > kMaxSelectionText) {
    logMessage(nullptr, kLogError, "selection text from %s is longer than %zu characters; it is not added",
               origin.c_str(), kMaxSelectionText);
    return 1;
  }
  return addSelectionString(config, run, day, op, 0, text, origin, 0);
}

int addSelectionEntry(SettingsConfig& config, RunState& run, int day, char op, std::string_view text,
                      const std::string& origin, int recursive, int64_t vssID, int& duplicate) {
  return addSelection(config, run, day, op, text, origin, recursive, vssID, duplicate);
}

int readRegistrySelectionExclusions(SettingsConfig& config, RunState& run) {
  return vorn::readRegistrySelectionExclusions(config, run, kEveryday);
}

int getTodaySelectionSlots(SettingsConfig& config, const RunState& run, std::array<int, kSelectionDays>& slots) {
  // Zero is also a valid day index, so callers must go by the returned count and not look for a
  // zero as the end.
  slots.fill(0);
  return getTodaysSelectionDays(config, run, false, slots);
}

}  // namespace vorn::scheduler
