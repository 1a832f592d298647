/*
 * Writes the backup's progress to the Backup and Session tables and, when the portal is on, fills
 * the status record for a post. The run reaches it through the callbacks set at the end, which
 * lead to status_backup for full rows and status_backup_stage for a stage and percent. Both work
 * under the status lock, drop calls that come too soon after the last, and send their statements
 * through dispatchRow. Between calls the shared row state keeps the throttle times, the estimate,
 * the bytes last shown and whether the Backup row exists.
 */
#include "engine/control/status/status_backup_rows.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "engine/control/portal/portal.h"
#include "engine/control/status/status_context.h"
#include "engine/control/status/status_estimate.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/time/dates.h"
#include "engine/foundation/text/text.h"
#include "engine/runs/backup/block_dedup.h"
#include "platform/errors.h"

namespace vorn {

namespace {

using Lock = std::unique_lock<StatusLock>;

constexpr uint64_t kSmallStep = 1048576;      // below this a non-transfer stage is not written
constexpr uint64_t kEstimateFrom = 2097152;   // transfers from this size start the estimate

// Compares only the beginning, without regard to case, so "Writing catalogue" counts as a transfer
// stage.
bool transferStage(std::string_view stage) {
  static constexpr std::array<std::string_view, 7> kWords = {"transferring", "writing", "preparing", "de-duping",
                                                              "processing",   "dupe linking", "deduped"};
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view w) { return startsWithNoCase(stage, w); });
}

// SQLite integers are signed: an unknown total of UINT64_MAX is stored as -1.
int64_t sql(uint64_t value) { return static_cast<int64_t>(value); }

struct Figures {
  uint64_t filesPercent, bytesPercent, itemPercent, inProgressFile, sourceBytes;
};

// A stage text that begins with a blank reports 100 percent of the files whatever the counts say.
// With no item in hand the file number steps back to the last one done, so 5 files done give 4; 0
// stays 0, as the subtraction would wrap.
Figures figuresOf(const BackupProgressRow& r) {
  Figures f{};
  f.filesPercent = !r.stage.empty() && r.stage[0] == ' ' ? 100 : cappedPercent(r.filesDone, r.filesTotal);
  f.bytesPercent = cappedPercent(r.bytesDone, r.bytesTotal);
  f.itemPercent = cappedPercent(r.itemDone, r.itemSize);
  f.inProgressFile = r.itemName.empty() && r.filesDone > 0 ? r.filesDone - 1 : r.filesDone;
  f.sourceBytes = r.sourceBytes == UINT64_MAX ? 0 : r.sourceBytes;
  return f;
}

// The values are bound by position: the session comes first in the INSERT but last in the UPDATE,
// so a new column must be added to the text and the list of both. perc is written as 0 here;
// status_backup_stage sets it.
void addProgressRow(StatusText& text, const StatusContext& ctx, bool insert, const BackupProgressRow& r,
                    const Figures& f) {
  const int64_t session = sessionIdValue(ctx);
  if (insert) {
    text.add("INSERT INTO Backup (sessionID,date,perc,stage,total_files,percent_files,total_bytes,percent_bytes,"
             "inprogress_file,inprogress_bytes,inprogress_name,cur_file_transfer_percent,errors,src_bytes) VALUES "
             "(?,datetime(\"now\"),?,?,?,?,?,?,?,?,?,?,?,?);",
             {session, int64_t{0}, r.stage, sql(r.filesTotal), sql(f.filesPercent), sql(r.bytesTotal),
              sql(f.bytesPercent), sql(f.inProgressFile), sql(r.bytesDone), r.itemName, sql(f.itemPercent),
              sql(ctx.errors), sql(f.sourceBytes)});
    return;
  }
  text.add("UPDATE Backup SET date=datetime(\"now\"),perc=?,stage=?,total_files=?,percent_files=?,total_bytes=?,"
           "percent_bytes=?, inprogress_file=?,inprogress_bytes=?,inprogress_name=?,cur_file_transfer_percent=?,"
           "errors=?,src_bytes=? WHERE sessionID=?;",
           {int64_t{0}, r.stage, sql(r.filesTotal), sql(f.filesPercent), sql(r.bytesTotal), sql(f.bytesPercent),
            sql(f.inProgressFile), sql(r.bytesDone), r.itemName, sql(f.itemPercent), sql(ctx.errors),
            sql(f.sourceBytes), session});
}

void fillRecord(StatusContext& ctx, BackupRowState& st, const BackupProgressRow& r, const Figures& f) {
  StatusRecord& rec = ctx.record;
  prepareStatusRecord(rec, "Connection");
  rec.t_perc = f.filesPercent;
  // An unknown total leaves the record's earlier total in place, since prepareStatusRecord keeps
  // the progress figures.
  if (r.filesTotal != UINT64_MAX) rec.t_files = rec.xfer_t_files = r.filesTotal;
  if (r.bytesTotal != UINT64_MAX) rec.t_bytes = rec.xfer_t_bytes = r.bytesTotal;
  rec.i_name = r.itemName;
  rec.stage = r.sessionStage;
  rec.i_file = rec.xfer_i_file = r.filesDone;
  rec.i_byte = rec.xfer_i_byte = r.bytesDone;
  rec.i_perc = f.itemPercent;
  rec.src_bytes = f.sourceBytes;
  rec.errors = ctx.errors;
  rec.warnings = ctx.warnings;
  rec.xfer_x_bytes = r.transferred;
  // The transfer percent only grows while a run goes on; a total of 0 is done.
  if (rec.xfer_t_bytes == 0) {
    rec.xfer_i_perc = 100;
  } else {
    const uint64_t p = cappedPercent(r.bytesDone, rec.xfer_t_bytes);
    // With 40 shown, a computed 35 is ignored. Once 100 was reached, the next lower value is
    // taken, so a following transfer can start from the bottom again.
    if (rec.xfer_i_perc == 100 || p >= rec.xfer_i_perc) rec.xfer_i_perc = p;
  }
  estimateSample(st.estimate, rec.xfer_t_bytes, r.bytesDone, rec.xfer_t_files, r.filesDone, rec.xfer_eta_sec);
}

// A row's statements reach status.db in one transaction: one commit and one
// flush for the row, not one for each of its statements. The peers get
// what they got before.
[[nodiscard]] int dispatchRow(Settings& s, const StatusText& text, bool post, bool force) {
  DBTransaction tx(s.catalogues.statusDB);
  const int rc = status_dispatch(s, text, post, force, post, false);
  const int c = tx.commit();
  reportLostStatusRows(s.run, s.catalogues.statusDB, c);
  if (c != 0)
    logMessage(nullptr, -kLogWarning, "Could not update local status (Internal:%d;SQL:%d;MSDN:%ld) statement[%s]", c, c,
               static_cast<long>(platform::getLastError()), text.text().c_str());
  // The result is that of the dispatch alone; a failed commit is reported and logged above but
  // does not change it.
  return rc;
}

// The row as written: its bytes done never fewer than the stage's row
// showed before, but as the run says at a stage's first and last row.
BackupProgressRow steadyRow(BackupRowState& st, const BackupProgressRow& r) {
  BackupProgressRow row = r;
  const uint64_t cut = bytesCutSoFar();
  // A new session stage starts again from zero bytes shown. The first stage keeps cutBefore as it
  // is, so cuts made before its first row still count for it.
  if (r.sessionStage != st.bytesStage) {
    // A later transfer stage counts its own cuts from here.
    if (!st.bytesStage.empty()) st.cutBefore = cut;
    st.bytesStage = r.sessionStage;
    st.bytesShown = 0;
  }
  if (r.force) {
    st.bytesShown = r.bytesDone;
  } else {
    // Bytes cut run ahead of bytes done, so they move the figure between finished files. With
    // cutBefore 300, cut 800 and a total of 400, the difference of 500 is held to 400; if 250 are
    // done and 200 were shown, the row shows 400. Without a known total there is no cap, so the
    // cuts are left out.
    const uint64_t read = r.bytesTotal == UINT64_MAX ? 0 : std::min(cut - st.cutBefore, r.bytesTotal);
    st.bytesShown = std::max({st.bytesShown, r.bytesDone, read});
  }
  row.bytesDone = st.bytesShown;
  return row;
}

void waitForPosts() {
  logMessage(nullptr, kLogDebug, "Waiting on all portal threads before continuing");
  close_post_threads(false);
}

}  // namespace

// Returns 0 also when nothing was written: no settings attached, a small source outside a transfer
// stage, or a throttled call. Only a failed dispatch gives kRetDispatchFailed.
int status_backup(const RunState& run, const BackupProgressRow& r) {
  StatusContext& ctx = statusContext(run);
  Lock lock(ctx.lock);
  if (ctx.settings == nullptr) return 0;
  Settings& s = *ctx.settings;
  BackupRowState& st = ctx.backupRows;
  if (st.estimate.reset && r.transferred > kEstimateFrom) estimateStart(st.estimate);
  if (!transferStage(r.stage) && !r.force && r.sourceBytes < kSmallStep) return 0;
  bool share = ctx.portalOn;
  // The first row and forced rows skip the throttle, so a stage's closing figures are not lost to
  // a row written just before.
  if (st.rowExists && !r.force) {
    bool full = false;
    if (!passesTwoLevelThrottle(st.progressTime, kSameSecond, kSameMinute, full)) return 0;
    if (!full) {
      share = false;
      // The lock is let go for the touch, so another writer may get in meanwhile. The row and its
      // figures are therefore worked out only after it is held again.
      lock.unlock();
      (void)status_session_touch(run);  // a failure is logged there
      lock.lock();
    }
  } else {
    // Restarts the throttle from this row, so the next ordinary one is measured against it.
    st.progressTime = formatDateTimeA(false);
  }
  const BackupProgressRow row = steadyRow(st, r);
  const Figures f = figuresOf(row);
  StatusText text;
  addProgressRow(text, ctx, !st.rowExists, row, f);
  fillRecord(ctx, st, row, f);
  // Earlier posts end before a forced row goes out, and its own posts end before the method
  // returns, so the portal gets them in order.
  if (r.force) waitForPosts();
  text.add("UPDATE Session SET stage=?,date=datetime(\"now\"),errors=? WHERE sessionID=?;",
           {r.sessionStage, sql(ctx.errors), sessionIdValue(ctx)});
  if (dispatchRow(s, text, share, r.force) != 0) return kRetDispatchFailed;
  // Set only after a successful dispatch: when the first one fails, the next call tries the INSERT
  // again instead of updating a row that is not there.
  st.rowExists = true;
  if (r.force) waitForPosts();
  (void)saveMemoryDB(s.catalogues.statusDB);  // a failure is an Error there
  return 0;
}

// Only updates: before status_backup has inserted the session's row, the Backup statement matches
// nothing. It has its own throttle time, so these calls and the progress rows do not hold each
// other back.
int status_backup_stage(const RunState& run, const std::string& stage, int percent) {
  StatusContext& ctx = statusContext(run);
  Lock lock(ctx.lock);
  if (ctx.settings == nullptr) return 0;
  Settings& s = *ctx.settings;
  bool full = false;
  if (!passesTwoLevelThrottle(ctx.backupRows.stageTime, kSameSecond, kSameTenSeconds, full)) return 0;
  // The clamp also protects the unsigned cast below, where -1 would turn into a huge percent.
  percent = std::clamp(percent, 0, 100);
  const bool share = ctx.portalOn && full;
  StatusText text;
  text.add("UPDATE Backup SET date=datetime(\"now\"),stage=?,perc=? WHERE sessionID=?;",
           {stage, int64_t{percent}, sessionIdValue(ctx)});
  appendSessionUpdate(text, ctx);
  // The record changes only when it will be posted; a local-only update leaves the last figures in
  // it.
  if (share) {
    prepareStatusRecord(ctx.record, "Connection");
    ctx.record.t_perc = static_cast<uint64_t>(percent);
    ctx.record.stage = stage;
    ctx.record.errors = ctx.errors;
    ctx.record.warnings = ctx.warnings;
  }
  if (dispatchRow(s, text, share, false) != 0) return kRetDispatchFailed;
  (void)saveMemoryDB(s.catalogues.statusDB);  // a failure is an Error there
  return 0;
}

namespace {

int sessionStageWriter(Settings& s, const std::string& stage) { return status_session_stage(s.run, stage, 0); }
int sessionTouchWriter(const Settings& s) { return status_session_touch(s.run); }
int progressWriter(Settings& s, const BackupProgressRow& row) { return status_backup(s.run, row); }
int stagePercentWriter(const Settings& s, const std::string& stage, int percent) {
  return status_backup_stage(s.run, stage, percent);
}

// The de-duplication's rows of the file in hand, on the run's thread.
void dedupProgressWriter(Settings& s, const DedupProgress& p) {
  // The request must be set, as it is read without a check. Fields not assigned here, force and
  // sourceBytes among them, keep the row's defaults.
  const DedupRequest& q = *p.request;
  BackupProgressRow row;
  row.stage = p.stage;
  row.filesTotal = q.filesTotal;
  row.bytesTotal = q.bytesTotal;
  row.filesDone = q.ordinal;
  row.bytesDone = p.bytesDone;
  row.itemName = q.displayPath;
  row.sessionStage = q.stageText;
  row.transferred = p.transferred;
  (void)status_backup(s.run, row);  // a failure is logged there
}

}  // namespace

// The writers hold no reference to the run; each gets the settings with its call and finds the
// status context through them.
void installBackupStatusWriters(RunState& run) {
  BackupStatusWriters& w = run.sinks.backup;
  w.sessionStage = sessionStageWriter;
  w.sessionTouch = sessionTouchWriter;
  w.progress = progressWriter;
  w.stagePercent = stagePercentWriter;
  run.sinks.dedupProgress = dedupProgressWriter;
}

}  // namespace vorn
