/*
 * Turns restore progress into the Restore row, the shared status record and a transfer estimate.
 * The run's sink converts its counters to RestoreFigures; status_restore filters and throttles
 * them, binds the row values, fills the record and dispatches both together. status_restore_stage
 * changes just the stage and percent of a row that status_restore has inserted. Both work under
 * the status lock on the same context, which keeps the throttle times and whether the row exists.
 */
#include "engine/control/status/status_restore_rows.h"

#include "engine/control/portal/portal.h"
#include "engine/control/status/status_context.h"
#include "engine/control/status/status_estimate.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"
#include "engine/foundation/time/dates.h"
#include "engine/runs/restore/version_fetch.h"

namespace vorn {

namespace {

using Lock = std::unique_lock<StatusLock>;

constexpr uint64_t kSmallChange = 1048576;       // below this a call is not worth a row
constexpr uint64_t kEstimateStart = 2097152;     // a transfer this size starts the estimate

void fillRecord(StatusContext& ctx, std::string_view stage, const RestoreFigures& f, uint64_t filesPercent,
                uint64_t itemPercent, uint64_t filesDone, uint64_t sourceBytes) {
  StatusRecord& r = ctx.record;
  prepareStatusRecord(r, "Connection");
  r.t_perc = filesPercent;
  r.t_files = r.xfer_t_files = f.totalFiles;
  r.t_bytes = r.xfer_t_bytes = f.totalBytes;
  r.i_name = std::string(f.itemName);
  r.stage = std::string(stage);
  r.i_file = r.xfer_i_file = filesDone;
  r.i_byte = r.xfer_i_byte = f.bytesDone;
  r.i_perc = itemPercent;
  r.src_bytes = sourceBytes;
  r.errors = ctx.errors;
  r.warnings = ctx.warnings;
  r.xfer_x_bytes = f.transferSize;
  // A restore with no bytes to transfer counts as complete, which also avoids dividing by zero.
  if (r.xfer_t_bytes == 0) {
    r.xfer_i_perc = 100;
  } else {
    const uint64_t p = f.bytesDone * 100 / r.xfer_t_bytes;
    // The percent does not run backwards within a transfer: with 40 stored, 35 is ignored. A
    // stored 100 gives way to whatever comes next, so a new transfer can start at 3. Results above
    // 100 are cut to 100.
    if (r.xfer_i_perc == 100 || p >= r.xfer_i_perc) r.xfer_i_perc = p > 100 ? 100 : p;
  }
}

// Runs before and after a forced dispatch: first so that older posts are out of the way, then so
// that the forced one is finished before the caller goes on.
void waitForPosts(bool force) {
  if (!force) return;
  logMessage(nullptr, kLogDebug, "Waiting on all portal threads before continuing");
  close_post_threads(false);
}

void writeProgress(Settings& settings, const RestoreProgress& p) {
  const RestoreCounters& c = *p.counters;
  RestoreFigures f;
  f.totalFiles = c.totalCount;
  f.totalBytes = c.totalBytes;
  // The run's last figures (a blank stage) count the files restored;
  // the others the number of the version in hand.
  const bool last = p.stage[0] == ' ';
  f.filesDone = last ? c.restored : c.number;
  f.bytesDone = c.bytesRestored;
  f.itemName = p.itemName;
  // Size and progress of the item are counted in blocks here; their ratio gives the item's
  // percent, so the unit does not matter.
  f.itemSize = p.blocks;
  f.itemDone = p.block;
  f.sourceBytes = p.itemBytes;
  f.transferSize = c.transferred;
  (void)status_restore(settings.run, p.stage, f, p.force);  // a failure is logged there
}

}  // namespace

int status_restore(const RunState& run, std::string_view stage, const RestoreFigures& f, bool force) {
  StatusContext& ctx = statusContext(run);
  Lock lock(ctx.lock);
  if (ctx.settings == nullptr) return 0;
  Settings& settings = *ctx.settings;
  RestoreRowsState& st = ctx.restoreRows;
  // Stands ahead of the filters below, so a call that writes no row can still start the estimate.
  if (st.estimate.reset && f.transferSize > kEstimateStart) estimateStart(st.estimate);
  // An unknown size is all ones and so does not count as small; it becomes 0 for the row after
  // this test.
  if (!startsWithNoCase(stage, "transferring") && !force && f.sourceBytes < kSmallChange) return 0;
  const uint64_t sourceBytes = f.sourceBytes == UINT64_MAX ? 0 : f.sourceBytes;
  // A forced call (the run's last figures) is written whatever the
  // throttle says; it only posts when the minute allows.
  bool post = true;
  // The first row skips the throttle and may post. Later the throttle must be asked before force
  // is looked at, because it also sets post; with the operands swapped, a forced call would post
  // regardless of the minute.
  if (!st.rowWritten)
    st.lastWrite = formatDateTimeA(false);
  else if (!passesTwoLevelThrottle(st.lastWrite, kSameSecond, kSameMinute, post) && !force)
    return 0;

  const bool blankStage = !stage.empty() && stage.front() == ' ';
  // The file in hand is not counted as done: file 3 of 10 gives (300 - 100) / 10 = 20. No files at
  // all, or the closing blank stage, gives 100.
  const uint64_t filesPercent =
      f.totalFiles == 0 || blankStage ? 100 : (f.filesDone == 0 ? 0 : (f.filesDone * 100 - 100) / f.totalFiles);
  const uint64_t bytesPercent = cappedPercent(f.bytesDone, f.totalBytes);
  const uint64_t itemPercent = cappedPercent(f.itemDone, f.itemSize);
  // Without an item name no file is in hand, so number 5 is recorded as 4; the closing figures are
  // already a count of restored files and stay as they are.
  const uint64_t filesDone = f.itemName.empty() && f.filesDone > 0 && !blankStage ? f.filesDone - 1 : f.filesDone;
  std::vector<StatusValue> values;
  // The values must follow the order of the placeholders: the session ID comes first in the INSERT
  // and last in the UPDATE.
  if (!st.rowWritten) values.emplace_back(sessionIdValue(ctx));
  values.emplace_back(std::string(stage));
  for (uint64_t v : {f.totalFiles, filesPercent, f.totalBytes, bytesPercent, filesDone, f.bytesDone})
    values.emplace_back(static_cast<int64_t>(v));
  values.emplace_back(std::string(f.itemName));
  for (uint64_t v : {itemPercent, ctx.errors, sourceBytes}) values.emplace_back(static_cast<int64_t>(v));
  StatusText text;
  if (!st.rowWritten) {
    text.add("INSERT INTO Restore (sessionID, date,perc,stage,total_files,percent_files,total_bytes,percent_bytes,"
             "inprogress_file,inprogress_bytes,inprogress_name,cur_file_transfer_percent,errors,src_bytes) VALUES "
             "(?,datetime(\"now\"),0,?,?,?,?,?,?,?,?,?,?,?);",
             std::move(values));
  } else {
    values.emplace_back(sessionIdValue(ctx));
    text.add("UPDATE Restore SET date=datetime(\"now\"),perc=0,stage=?,total_files=?,percent_files=?,total_bytes=?,"
             "percent_bytes=?, inprogress_file=?,inprogress_bytes=?,inprogress_name=?,cur_file_transfer_percent=?,"
             "errors=?,src_bytes=? WHERE sessionID=?;",
             std::move(values));
  }
  fillRecord(ctx, stage, f, filesPercent, itemPercent, filesDone, sourceBytes);
  // Needs the record filled first, since it reads the transfer totals from there.
  estimateSample(st.estimate, ctx.record.xfer_t_bytes, f.bytesDone, ctx.record.xfer_t_files, filesDone,
                 ctx.record.xfer_eta_sec);
  waitForPosts(force);
  appendSessionUpdate(text, ctx);
  const bool send = ctx.portalOn && post;
  // The mirror flag follows send as well, so the vault copies skip the rows written between two
  // posts.
  if (status_dispatch(settings, text, send, false, send, false) != 0) return kRetDispatchFailed;
  // Set after a successful dispatch, so a failed first write is tried again as an INSERT.
  st.rowWritten = true;
  waitForPosts(force);
  (void)saveMemoryDB(settings.catalogues.statusDB);  // a failure is an Error there
  return 0;
}

int status_restore_stage(const RunState& run, std::string_view stage, int percent) {
  StatusContext& ctx = statusContext(run);
  Lock lock(ctx.lock);
  if (ctx.settings == nullptr) return 0;
  bool post = true;
  if (!passesTwoLevelThrottle(ctx.restoreRows.lastStageWrite, kSameSecond, kSameTenSeconds, post)) return 0;
  StatusText text;
  // An UPDATE alone: until the Restore row exists, this changes nothing in that table.
  text.add("UPDATE Restore SET date=datetime(\"now\"),stage=?,perc=? WHERE sessionID=?;",
           {std::string(stage), static_cast<int64_t>(percent), sessionIdValue(ctx)});
  appendSessionUpdate(text, ctx);
  StatusRecord& r = ctx.record;
  prepareStatusRecord(r, "Connection");
  // The record's percent is unsigned, so a negative one is sent as 0 while the row keeps the value
  // given.
  r.t_perc = static_cast<uint64_t>(percent < 0 ? 0 : percent);
  r.stage = std::string(stage);
  r.errors = ctx.errors;
  r.warnings = ctx.warnings;
  const bool send = ctx.portalOn && post;
  if (status_dispatch(*ctx.settings, text, send, false, send, false) != 0) return kRetDispatchFailed;
  // Saves at 0, 5, 10 and so on; a stage at 12 percent stays in memory until a later save.
  if (percent % 5 == 0) (void)saveMemoryDB(ctx.settings->catalogues.statusDB);  // a failure is an Error there
  return 0;
}

void installRestoreProgressRows(RunState& run) { run.sinks.restoreProgress = writeProgress; }

}  // namespace vorn
