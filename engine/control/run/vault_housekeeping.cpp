/*
 * Fills the run's housekeeping sink with callbacks into the status writers, the account-key
 * encryption and the upgrade check.
 */
#include "engine/control/run/vault_housekeeping.h"

#include "engine/control/upgrade/software_upgrade.h"
#include "engine/control/upgrade/software_upgrade.h"
#include "engine/control/status/status_session.h"
#include "engine/runs/format/key_file_wrappers.h"
#include "engine/vaults/upkeep/housekeeping_sink.h"

namespace vorn {

void installHousekeepingSink(Settings& settings) {
  HousekeepingSink& sink = settings.run.sinks.housekeeping;
  sink.sessionStage = [](Settings& s, const std::string& stage, int rc) {
    return status_session_stage(s.run, stage, rc);
  };
  // This callback takes no settings argument, so it keeps a reference: the record passed in must
  // outlive every call and stay at its address.
  sink.sessionTouch = [&settings] { return status_session_touch(settings.run); };
  sink.encryptWithAccountKey = [](Settings& s, const std::string& in, const std::string& out, int level) {
    return encryptFileWithAccountKey(s, in, out, level);
  };
  sink.checkSoftwareUpgrade = [](Settings& s) { return software_upgrade(s, 0, nullptr); };
}

}  // namespace vorn
