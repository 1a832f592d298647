// The restores ("-r", "-rall", "-rold", "-rnew", "-rbet") and the two
// catalogue listings ("-history", "-contains").
#include <cstdio>
#include <cstdlib>

#include "engine/control/cli/dispatcher.h"
#include "engine/control/run/job_end.h"
#include "engine/control/cli/operations.h"
#include "engine/control/status/status_restore_rows.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/config/restore_destinations.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/log/step_times.h"
#include "engine/foundation/text/text.h"
#include "engine/foundation/time/file_time.h"
#include "engine/runs/restore/restore_listings.h"
#include "engine/runs/restore/restore_run.h"
#include "platform/errors.h"

namespace vorn {

namespace {

// Where each restore option keeps its arguments (0: none).
struct RestoreForm {
  const char* option;
  RestoreMode mode;
  size_t dates;       // date arguments after the selection
  bool dateColumnArg; // an M-or-B argument after the recurse argument
};

constexpr RestoreForm kRestoreForms[] = {
    {"-r", kRestoreLatest, 0, true},   {"-rall", kRestoreEvery, 0, false}, {"-rold", kRestoreBefore, 1, true},
    {"-rnew", kRestoreSince, 1, true}, {"-rbet", kRestoreBetween, 2, true},
};

const RestoreForm* formOf(std::string_view option) {
  for (const RestoreForm& f : kRestoreForms)
    if (iequalsAscii(option, f.option)) return &f;
  return nullptr;
}

// A date argument that makes no date stops the restore before anything is
// written: a guessed date would select other versions than the ones asked for.
// A date is given to the second, and the catalogue's dates run to a ten
// millionth of one: as an upper bound it takes in the whole second it names,
// so that a version backed up or changed at 12:00:00.4 is one of "12:00:00".
int readDate(const std::string& argument, bool upperBound, int64_t& date, std::string& text) {
  text = argument;
  if (dateArgument(argument, date)) {
    if (upperBound) date += kFileTimeTicksPerSecond - 1;
    return 0;
  }
  logMessage(nullptr, kLogError, "restore date [%s] is not a date of the form YYYY-MM-DD+HH:MM:SS", argument.c_str());
  return platform::kErrorInvalidParameter;
}

// A destination that no restore may write to stops the restore before
// anything is written, whoever asked for it: the console and the portal
// hold their requests to the same rules first.
int checkDestination(const Settings& s, const std::string& destination) {
  const std::string why = restoreDestinationRefusal(s.config, destination, OriginalPaths::kAllowed);
  if (why.empty()) return 0;
  logMessage(nullptr, kLogError, "restore destination [%s] is refused: %s", destination.c_str(), why.c_str());
  std::printf("restore destination [%s] is refused: %s\n", destination.c_str(), why.c_str());
  std::fflush(stdout);
  return platform::kErrorInvalidParameter;
}

int fillRequest(const EngineRun& run, const RestoreForm& form, RestoreRequest& request, std::string& column,
                bool& overwrite) {
  const std::vector<std::string>& a = run.args;
  request.mode = form.mode;
  request.destination = destinationArgument(a[2]);
  if (const int rc = checkDestination(run.settings, request.destination); rc != 0) return rc;
  const std::string selection = restoreSelectionArgument(a[3]);
  size_t at = 4;
  int rc = 0;
  if (form.dates >= 1) rc = readDate(a[at++], form.mode == kRestoreBefore, request.firstDate, request.firstDateText);
  if (rc == 0 && form.dates >= 2) rc = readDate(a[at++], true, request.secondDate, request.secondDateText);
  if (rc != 0) return rc;
  const int64_t recurse = numberArgument(a[at++]);
  column = "date";
  if (form.dateColumnArg) {
    const std::string& mb = a[at++];
    if (!mb.empty() && (mb[0] == 'b' || mb[0] == 'B')) column = "backup_date";
  }
  overwrite = numberArgument(a[at]) != 0;
  if (!selection.empty() && selection[0] == '@')
    return loadRestoreSelections(request.selections, static_cast<int>(recurse), selection.substr(1));
  request.selections.push_back({selection, recurse != 0 ? 1 : 0});
  return 0;
}

}  // namespace

int restoreOperation(EngineRun& run) {
  Settings& s = run.settings;
  const RestoreForm* form = formOf(run.option());
  if (form == nullptr) return platform::kErrorInvalidParameter;
  if (form->mode == kRestoreBefore)
    logMessage(nullptr, kLogDebug, "-rold %d", run.count());
  else
    logMessage(nullptr, kLogDebug, "%s", form->option);
  int64_t remaining = -1;
  if (const int rc = jobQuotaCheck(s, remaining); rc != 0) return rc;
  RestoreRequest request;
  std::string column;
  bool overwrite = true;
  int result = fillRequest(run, *form, request, column, overwrite);
  if (result == 0) {
    installRestoreProgressRows(s.run);
    (void)status_session_stage(s.run, "restore", 0);  // a failure is logged there
    const StepTimer timer("restore");
    const RestoreResult restored = restoreFiles(s, request, column, overwrite);
    // Held below the engine's own codes, as a backup's count is: 717 failed
    // files must not read as "closed", nor 911 as a fatal error.
    result = jobCodeOfCount(failureCount(restored));
  }
  const int final = finish_job(s, std::abs(result), false, false);
  logStepTimes();
  return final;
}

int historyOperation(EngineRun& run) {
  logMessage(nullptr, kLogDebug, "-history");
  return restorableFiles(run.settings);
}

int containsOperation(EngineRun& run) { return findInCatalog(run.settings, textArgument(run.args[2])); }

}  // namespace vorn
