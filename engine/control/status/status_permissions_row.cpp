/*
 * Builds one INSERT or UPDATE for the permissions check, adds the Session update and hands both to
 * status_dispatch under the status lock. Whether the row exists, and when it was last written, is
 * kept in the run's status context, so successive calls share it. The sink installed at the end
 * leads the run's reports here.
 */
#include "engine/control/status/status_permissions_row.h"

#include "engine/control/status/status_context.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/catalogue/database.h"

namespace vorn {

namespace {

constexpr uint64_t kSaveEvery = 239;

}  // namespace

int status_permissions(const RunState& run, const std::string& fileName, uint64_t fileNumber, uint64_t totalFiles,
                       uint64_t /*unreadable*/, bool force) {
  StatusContext& ctx = statusContext(run);
  std::lock_guard<StatusLock> lock(ctx.lock);
  if (ctx.settings == nullptr) return 0;
  Settings& s = *ctx.settings;
  PermissionsRowState& row = ctx.permissionsRow;
  const auto number = static_cast<int64_t>(fileNumber), total = static_cast<int64_t>(totalFiles),
             errors = static_cast<int64_t>(ctx.errors);
  StatusText text;
  if (!row.inserted)
    text.add("INSERT INTO Permissions (sessionID,date,filename,filenum,totfiles,errors) VALUES "
             "(?,datetime(\"now\"),?,?,?,?);",
             {sessionIdValue(ctx), fileName, number, total, errors});
  else
    text.add("UPDATE Permissions SET date=datetime(\"now\"),filename=?,filenum=?,totfiles=?,errors=? WHERE "
             "sessionID=?;",
             {fileName, number, total, errors, sessionIdValue(ctx)});
  appendSessionUpdate(text, ctx);
  // Evaluated apart from the force test, so a forced call goes through the throttle too.
  const bool samePeriod = sameThrottlePeriod(row.lastWrite, kSameTenSeconds);
  const bool post = ctx.portalOn && (force || !samePeriod);
  const int rc = status_dispatch(s, text, post, force, true, false);
  // The local row exists now; a failed mirror must not insert it twice.
  row.inserted = true;
  if (rc != 0) return kRetDispatchFailed;
  // Files 239 and 478 save, 240 does not; a failed dispatch has already returned without saving.
  if (force || fileNumber % kSaveEvery == 0) (void)saveMemoryDB(s.catalogues.statusDB);  // a failure is an Error there
  return 0;
}

void installRunStatusSink(RunState& run) {
  // The touch hook receives no Settings, so it holds the run by reference: a copy of these sinks
  // would still report to this run.
  run.sinks.runStatus = {
      [](Settings& s, const std::string& stage, int rc) { return status_session_stage(s.run, stage, rc); },
      [&run] { return status_session_touch(run); },
      [](Settings& s, const std::string& fileName, uint64_t fileNumber, uint64_t totalFiles, uint64_t unreadable,
         bool force) { return status_permissions(s.run, fileName, fileNumber, totalFiles, unreadable, force); }};
}

}  // namespace vorn
