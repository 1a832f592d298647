#include "engine/control/run/end_vss.h"

#include <cstdlib>

#include "engine/control/run/job_end.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/config/stop_request.h"
#include "engine/foundation/log/logger.h"
#include "engine/selection/snapshots/snapshot_session.h"

namespace vorn {

int EndVSS(Settings& s, int64_t errors, bool printReturnCode, bool archiveCatalogue) {
  (void)status_session_stage(s.run, "releasing VSS snapshot", 0);  // a failure is logged there
  (void)saveMemoryDB(s.catalogues.statusDB);  // a failure is an Error there
  try {
    closeVSSSession(s, errors == 0 && !stopRequested(s));
  } catch (...) {
    logMessage(nullptr, kLogWarning, "Unexpected volume shadow copy service exception trapped while closing.");
    logMessage(nullptr, kLogEnd, "Exiting with error code -707");
    resetVSSState();  // the copies go whatever the close met
  }
  return finish_job(s, static_cast<int>(std::llabs(errors)), printReturnCode, archiveCatalogue);
}

}  // namespace vorn
