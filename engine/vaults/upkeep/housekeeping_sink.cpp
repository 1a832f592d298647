/*
 * Forwards each call to the matching callback in the run's sinks, looked up anew every time, and
 * returns a fixed result when that callback is empty.
 */
#include "engine/vaults/upkeep/housekeeping_sink.h"

#include "platform/result_codes.h"

namespace vorn {

int housekeepingStage(Settings& settings, const std::string& stage) {
  const HousekeepingSink& sink = settings.run.sinks.housekeeping;
  return sink.sessionStage ? sink.sessionStage(settings, stage, 0) : 0;
}

int housekeepingTouch(const RunState& run) {
  const HousekeepingSink& sink = run.sinks.housekeeping;
  return sink.sessionTouch ? sink.sessionTouch() : 0;
}

// The one fallback here that reports failure: a 0 would let the caller take `out` as written and
// encrypted.
int housekeepingEncrypt(Settings& settings, const std::string& in, const std::string& out, int level) {
  const HousekeepingSink& sink = settings.run.sinks.housekeeping;
  return sink.encryptWithAccountKey ? sink.encryptWithAccountKey(settings, in, out, level)
                                    : platform::code(platform::Result::NotBuilt);
}

int housekeepingUpgradeCheck(Settings& settings) {
  const HousekeepingSink& sink = settings.run.sinks.housekeeping;
  return sink.checkSoftwareUpgrade ? sink.checkSoftwareUpgrade(settings) : 0;
}

// Reads the retention sink, not the housekeeping one, so either works without the other.
int retentionStatus(Settings& s) {
  const RetentionSink& sink = s.run.sinks.retention;
  return sink.retentionStatus ? sink.retentionStatus(s) : 0;
}

}  // namespace vorn
