// "-storage" and "-checkDBs": the storage report, and the catalogue check with
// the read-back of the stored blocks, as jobs of their own.
#include <cstdlib>

#include "engine/control/run/job_end.h"
#include "engine/control/cli/operations.h"
#include "engine/vaults/upkeep/archives/vault_archive.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/runs/verify/vault_verify.h"
#include "engine/vaults/upkeep/validation/catalogue_check.h"
#include "engine/vaults/upkeep/accounting/storage_accounting.h"

namespace vorn {

int storageOperation(EngineRun& run) {
  Settings& s = run.settings;
  // The figures are the point of the job: figures that could not be had
  // fail it rather than leave a session that looks complete.
  const int summary = storage_summary(s, true, true, true, true, false, true);
  (void)archive_settings(s);  // a failed step is logged there; the figures decide the job
  (void)saveMemoryDB(s.catalogues.statusDB);  // a failure is an Error there
  if (run.count() == 2) {
    (void)status_session_stage(s.run, "archiving meta data", 0);  // a failure is logged there
    (void)saveMemoryDB(s.catalogues.statusDB);  // a failure is an Error there
    (void)archive_meta(s, false, true);  // a failed step is logged there
  }
  const int result = std::abs(summary);
  // A failure is logged there.
  (void)status_session_stage(s.run, result != 0 ? "completed (with errors)" : "completed", result);
  return result != 0 ? result : run.result;
}

int checkDBsOperation(EngineRun& run) {
  Settings& s = run.settings;
  const int checked = checkDBs(s);
  const int verified = verifyVaultBlocks(s, sessionVaultSyncSink(s));
  const int rc = checked < 0 ? checked : checked + verified;
  // finish_job writes the final stage and code (a fatal end, the errors
  // logged) that the session keeps.
  return finish_job(s, std::abs(rc), false, true);
}

}  // namespace vorn
