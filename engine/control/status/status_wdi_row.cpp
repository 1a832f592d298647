/*
 * Keeps one WDI row per session in step with the imaging percent and mirrors it as a status
 * record. The imaging hooks call status_wdi, which takes the status lock, compares the percent
 * with the shared row state, builds an insert or an update plus the session update, dispatches
 * both and then saves the status database.
 */
#include "engine/control/status/status_wdi_row.h"

#include "engine/control/status/status_context.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/system/child_process.h"

namespace vorn {

namespace {

}  // namespace

int status_wdi(const RunState& run, int percent) {
  StatusContext& ctx = statusContext(run);
  std::lock_guard<StatusLock> lock(ctx.lock);
  if (ctx.settings == nullptr) return 0;
  Settings& s = *ctx.settings;
  WdiRowState& row = ctx.wdiRow;
  // Percents 40, 40, 41 lead to two writes, not three.
  if (percent == row.lastPercent) return 0;
  StatusText text;
  if (!row.inserted)
    text.add("INSERT INTO WDI (sessionID,startdate,date,perc) VALUES (?,datetime(\"now\"),datetime(\"now\"),?);",
             {sessionIdValue(ctx), static_cast<int64_t>(percent)});
  else
    text.add("UPDATE WDI SET date=datetime(\"now\"),perc=? WHERE sessionID=?;",
             {static_cast<int64_t>(percent), sessionIdValue(ctx)});
  appendSessionUpdate(text, ctx);
  prepareStatusRecord(ctx.record, "WDI");
  ctx.record.wdiperc = percent;
  // Set before the result is known: a percent whose dispatch failed is not sent again, and the
  // next different one updates the row.
  row.lastPercent = percent;
  const int rc = status_dispatch(s, text, ctx.portalOn, false, true, false);
  // The local row exists now; a failed mirror must not insert it twice.
  row.inserted = true;
  if (rc != 0) return kRetDispatchFailed;
  (void)saveMemoryDB(s.catalogues.statusDB);  // a failure is an Error there
  return 0;
}

void installImagingStatusSink(RunState& run) {
  run.sinks.imaging = {
      [](Settings& s, const std::string& stage, int rc) { return status_session_stage(s.run, stage, rc); },
      [](Settings& s, int percent) { return status_wdi(s.run, percent); },
      [](Settings& s) { (void)saveMemoryDB(s.catalogues.statusDB); }};  // a failure is an Error there
}

}  // namespace vorn
