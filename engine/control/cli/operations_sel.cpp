// "-sel", the selection test: the scan of a backup without the backup.
#include <cstdio>
#include <cstdlib>

#include "engine/control/run/job_end.h"
#include "engine/control/cli/operations.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/config/summaries.h"
#include "engine/foundation/log/logger.h"
#include "engine/runs/backup/selection_check.h"
#include "engine/selection/model/selection_list.h"
#include "engine/selection/model/selections_file.h"
#include "engine/selection/scan/scan_driver.h"
#include "platform/fs/files.h"

namespace vorn {

int selOperation(EngineRun& run) {
  Settings& s = run.settings;
  if (s.config.selPath.empty() || !platform::pathExists(s.config.selPath)) {
    std::printf("Cannot find a selections file\n");
    std::fflush(stdout);
    // Nothing was scanned: the session must not stay at "scanning", and the
    // run must not pass for a test that succeeded.
    (void)status_session_stage(s.run, "failed to load selection file", kRetNoSelections);  // a failure is logged there
    return -1;
  }
  if (int rc = selectionsFileCode(readSelections(s.config, s.run, s.config.selPath)); rc != 0) {
    printSelections(s.config, s.run);
    std::printf("problem encountered loading selections file, code %d\n", rc);
    std::fflush(stdout);
    return finish_job(s, std::abs(rc), true, true);
  }
  (void)runBeforeCommand(s, false);  // the command's exit code is logged there and is not the check's
  doSelections(s, 1);
  // Whether the engine may read each selected file (Permissions rows); a
  // file it may not read is one the backup would fail.
  SelectionCheckTotals found;
  const int check = checkSelectedFiles(s, &found);
  // What the console's selection test shows beside its verdict.
  std::printf("Selected for backup: %llu files, %s\n", static_cast<unsigned long long>(found.files),
              formatByteSize(s.config, found.bytes).c_str());
  std::fflush(stdout);
  (void)runAfterCommand(s, false);  // the command's exit code is logged there and is not the check's
  // The scan's errors and those of the selections file and its paths are
  // each counted once, beside the files that cannot be read (a check that
  // could not run counts as one).
  const uint64_t unreadable = check > 0 ? static_cast<uint64_t>(check) : check != 0 ? 1 : 0;
  const uint64_t errors = lastScanErrorCount(s) + selectionErrorCount(s.run) + unreadable;
  return finish_job(s, jobCodeOfCount(errors), true, true);
}

}  // namespace vorn
