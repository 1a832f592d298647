/*
 * Records the progress of a scan: which selection is being walked, how many entries were handled,
 * and one row for each stored selection. status_scan inserts the Scan row and later updates it;
 * status_scan_processed counts entries and refreshes that same row at intervals. The counter, the
 * throttle periods and the inserted flag live in the run's status context and are used under the
 * status lock. The sink at the end connects the scan to these writers.
 */
#include "engine/control/status/status_scan_rows.h"

#include <ctime>

#include "engine/control/status/status_context.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"

namespace vorn {

namespace {

using Lock = std::unique_lock<StatusLock>;

// The operator character of a selection type.
char typeCharacter(int type) {
  // Indexed by type, so the stored types 2, 3 and 4 become '+', '-' and '!'. A type outside 0 to 6
  // gives '?', as type 0 does.
  static constexpr char kChars[] = {'?', '#', '+', '-', '!', '@', 'L'};
  return type >= 0 && type < 7 ? kChars[type] : '?';
}

bool storedType(int type) { return type >= 2 && type <= 4; }

std::string sourceLabel(const std::string& source) {
  // The empty test keeps a missing source from falling through to the registry label at the end.
  if (source.empty() || source[0] == '/' || source[0] == '\\') return "Selection";
  // Must come before the general '$' case, which would turn this name into a $VSS label. There,
  // "$Name" becomes "Selection: $VSS:\Name".
  if (iequalsAscii(source, "$SYSTEMSTATE")) return "Selection: " + source;
  if (source[0] == '$') return "Selection: $VSS:\\" + source.substr(1);
  if (source[0] == '@') return "";
  return "Registry: " + source;
}

[[nodiscard]] int dispatchAndSave(Settings& s, const StatusText& text, bool post) {
  // Mirrors on each call without asking for a synchronous dispatch; on failure the in-memory
  // database is not saved.
  if (status_dispatch(s, text, post, false, true, false) != 0) return kRetDispatchFailed;
  (void)saveMemoryDB(s.catalogues.statusDB);  // a failure is an Error there
  return 0;
}

}  // namespace

int status_scan(const RunState& run, uint64_t number, uint64_t count, int type, const std::string& name) {
  if (!storedType(type)) return 0;
  StatusContext& ctx = statusContext(run);
  Lock lock(ctx.lock);
  if (ctx.settings == nullptr) return 0;
  Settings& s = *ctx.settings;
  ScanRowState& st = ctx.scanRows;
  const int64_t processed = static_cast<int64_t>(st.processed);
  const std::string op(1, typeCharacter(type));
  StatusText text;
  if (!st.scanRowWritten)
    text.add("INSERT INTO Scan (sessionID,date,processed,selnum,nsels,op,selname) VALUES "
             "(?,datetime(\"now\"),?,?,?,?,?);",
             {sessionIdValue(ctx), processed, static_cast<int64_t>(number), static_cast<int64_t>(count), op, name});
  else
    text.add("UPDATE Scan SET date=datetime(\"now\"),processed=?,selnum=?,nsels=?,op=?,selname=? WHERE sessionID=?;",
             {processed, static_cast<int64_t>(number), static_cast<int64_t>(count), op, name, sessionIdValue(ctx)});
  appendSessionUpdate(text, ctx);
  prepareStatusRecord(ctx.record, "Connection");
  // Selection 3 of 12 gives 25; a count of 0 is divided as 1.
  ctx.record.t_perc = number * 100 / (count == 0 ? 1 : count);
  ctx.record.t_files = st.processed;
  ctx.record.i_name = name;
  // The record is shared with the other writers, so figures that have no meaning for a selection
  // are cleared before it is posted.
  ctx.record.t_bytes = ctx.record.i_file = ctx.record.i_byte = ctx.record.i_perc = ctx.record.src_bytes = 0;
  // Goes to the dispatch directly, without saving status.db; the row reaches the disk with a later
  // save.
  if (status_dispatch(s, text, ctx.portalOn, false, true, false) != 0) return kRetDispatchFailed;
  // Stays false after a failed dispatch, so the next selection tries the INSERT again.
  st.scanRowWritten = true;
  return 0;
}

int status_scan_processed(const RunState& run, bool writeNow) {
  StatusContext& ctx = statusContext(run);
  Lock lock(ctx.lock);
  ScanRowState& st = ctx.scanRows;
  // Counted before the session test, so entries handled without an open session are included. A
  // writeNow call reports the count without adding to it.
  if (!writeNow) ++st.processed;
  if (ctx.settings == nullptr) return 0;
  Settings& s = *ctx.settings;
  // Local time moves in whole quarter hours against UTC: the ten-second
  // and minute periods of either clock begin together. At most one write
  // per ten seconds: each write of status.db is synchronous on disk, so a
  // write every few hundred entries would cost the scan more than the walk.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Compares period numbers, not elapsed time: seconds 1005 and 1009 both give 100 and share one
  // write, while 1010 gives 101 and writes again.
  if (!writeNow && now / 10 == st.lastTenSeconds) return 0;
  // Noted before the dispatch, so after a failure the next unforced attempt waits for a new
  // period.
  st.lastTenSeconds = now / 10;
  // writeNow does not lift the minute limit on posts, and the minute is noted just when a post is
  // due.
  const bool post = ctx.portalOn && now / 60 != st.lastMinute;
  if (post) st.lastMinute = now / 60;
  StatusText text;
  // Relies on status_scan having inserted the row; before that, no Scan row changes.
  text.add("UPDATE Scan SET date=datetime(\"now\"),processed=? WHERE sessionID=?;",
           {static_cast<int64_t>(st.processed), sessionIdValue(ctx)});
  appendSessionUpdate(text, ctx);
  prepareStatusRecord(ctx.record, "Connection");
  ctx.record.t_files = st.processed;
  return dispatchAndSave(s, text, post);
}

void status_scan_processed_restart(const RunState& run) {
  StatusContext& ctx = statusContext(run);
  Lock lock(ctx.lock);
  // The stored row keeps the old count until the next write, and the throttle periods and the
  // inserted flag are untouched.
  ctx.scanRows.processed = 0;
}

uint64_t status_scan_processed_count(const RunState& run) {
  StatusContext& ctx = statusContext(run);
  Lock lock(ctx.lock);
  return ctx.scanRows.processed;
}

int status_selection(const RunState& run, uint64_t number, int type, const std::string& source,
                     const std::string& selection, int recursive) {
  if (!storedType(type)) {
    logMessage(nullptr, kLogDebug, "IGNORING %u src[%s] sel[%s]", static_cast<unsigned>(type), source.c_str(),
               selection.c_str());
    return 0;
  }
  StatusContext& ctx = statusContext(run);
  Lock lock(ctx.lock);
  if (ctx.settings == nullptr) return 0;
  Settings& s = *ctx.settings;
  const std::string label = sourceLabel(source);
  const std::string op(1, typeCharacter(type));
  StatusText text;
  // Each call adds a row, so reporting the same selection twice stores it twice.
  text.add("INSERT INTO Selections (sessionID,date,num,op,src,sel,recursive) VALUES (?,datetime(\"now\"),?,?,?,?,?);",
           {sessionIdValue(ctx), static_cast<int64_t>(number), op, label, selection, static_cast<int64_t>(recursive)});
  appendSessionUpdate(text, ctx);
  prepareStatusRecord(ctx.record, "Selection");
  ctx.record.number = number;
  ctx.record.op = op;
  ctx.record.source = label;
  ctx.record.selection = selection;
  ctx.record.recursive = recursive;
  ctx.record.errors = ctx.errors;
  ctx.record.warnings = ctx.warnings;
  return dispatchAndSave(s, text, ctx.portalOn);
}

void installScanStatusSink(RunState& run) {
  ScanStatusSink& sink = run.sinks.scan;
  sink.sessionStage = [](Settings& s, const std::string& stage, int retcode) {
    return status_session_stage(s.run, stage, retcode);
  };
  sink.scan = [](Settings& s, uint64_t number, uint64_t count, int type, const std::string& name) {
    return status_scan(s.run, number, count, type, name);
  };
  sink.scanProcessed = [](Settings& s, bool writeNow) { return status_scan_processed(s.run, writeNow); };
  // This hook is given no Settings and so refers to the run itself, which must stay in place while
  // the sink is used.
  sink.restartProcessed = [&run] { status_scan_processed_restart(run); };
  sink.selection = [](Settings& s, uint64_t number, int type, const std::string& source,
                      const std::string& selection, int recursive) {
    return status_selection(s.run, number, type, source, selection, recursive);
  };
  sink.saveStatus = [](Settings& s) { (void)saveMemoryDB(s.catalogues.statusDB); };  // a failure is an Error there
}

}  // namespace vorn
