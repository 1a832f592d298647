// The writers of the Session row.
#include "platform/result_codes.h"
#include "engine/control/status/status_session.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "engine/control/portal/portal.h"
#include "engine/control/status/status_context.h"
#include "engine/control/status/status_message.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/unended_session.h"
#include "engine/foundation/catalogue/rebuild/verified_open.h"
#include "engine/foundation/config/vault_slot_rule.h"
#include "engine/foundation/log/logger.h"
#include "engine/vaults/core/vault_backend.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/process/program.h"
#include "platform/standins/registry.h"

namespace vorn {

namespace {

using Lock = std::unique_lock<StatusLock>;

constexpr size_t kStageMaxLength = 255;

constexpr const char* kAlterSession =
    "ALTER TABLE Session ADD COLUMN IP TEXT;ALTER TABLE Session ADD COLUMN startdate TEXT;";

constexpr const char* kInsertSession =
    "INSERT INTO Session (sessionID,startdate,date,brand,organization,account,computer,OS,version,log,logpath,"
    "local,remote,stage,operation,errors,retcode,billcode,firstname,lastname,phone,email,quotaMB,versions,"
    "retention,IP) VALUES (?,datetime(\"now\"),datetime(\"now\"),?,?,?,?,?,?,?,?,?,?,?,?,?,0,?,?,?,?,?,?,?,?,?);";

// The stage update; the cancelled form records -999 instead of the code.
void addStageUpdate(StatusText& text, const StatusContext& ctx, const std::string& stage, uint64_t errors,
                    int retcode) {
  text.add("UPDATE Session SET stage=?,date=datetime(\"now\"),errors=?,retcode=? WHERE sessionID=?;",
           {stage, static_cast<int64_t>(errors), static_cast<int64_t>(retcode), sessionIdValue(ctx)});
}

// The vaults this session uses: the local vault's INI value while the run
// keeps it, the remote slots in the layout of `rindices`.
int64_t localFlag(const Settings& settings) { return slotInUse(settings, 0) ? settings.config.dolocal : 0; }
int64_t remoteMask(const Settings& settings) { return remoteSlotsInUse(settings); }

StatusText sessionInsert(const Settings& s, const StatusContext& ctx, const std::string& stage) {
  StatusText text;
  text.add(kInsertSession, {sessionIdValue(ctx),
                            s.config.baseName,
                            s.config.organization,
                            s.config.account,
                            s.config.domain + "\\" + s.config.computer,
                            s.config.OS,
                            std::string(kEngineVersion),
                            log_file_name(s.config),
                            s.config.logs,
                            localFlag(s),
                            remoteMask(s),
                            stage,
                            ctx.operation,
                            static_cast<int64_t>(ctx.errors),
                            s.config.billcode,
                            s.config.userfirstname,
                            s.config.userlastname,
                            s.config.userphone,
                            s.config.useremail,
                            static_cast<int64_t>(s.config.quotamb),
                            static_cast<int64_t>(s.config.versions),
                            static_cast<int64_t>(s.config.retention),
                            s.config.IP});
  return text;
}

// Posting is on when a portal entry has a protocol or a slot's server takes
// the posts too (winsvc).
void decidePortalOn(Settings& s, StatusContext& ctx) {
  for (size_t i = 0; i < s.config.portalProtocol.size() && !ctx.portalOn; ++i) {
    if (s.config.portalProtocol[i] == 0) continue;
    ctx.portalOn = true;
    logMessage(nullptr, kLogDebug, "status_session_start: portal[%zu] proto=%d port=%d version=%d", i,
               s.config.portalProtocol[i], s.config.portalPort[i], s.config.portalVersion[i]);
  }
  for (int slot = 0; slot < kVaultSlots; ++slot)
    if (vault_backend_for(s.config, slot).capabilities.takesPortalPosts) ctx.portalOn = true;
  logMessage(nullptr, kLogDebug, ctx.portalOn ? "status_session_start: WILL update portal"
                                              : "status_session_start: WILL-NOT update portal");
}

// The column additions go to the slots that keep a copy of the status ahead
// of the session row, sent on this thread once the status lock is released.
void alterMirroredSessions(Settings& s, StatusContext& ctx) {
  if (statusMirrored(s)) ctx.lock.queueMirror(s, kAlterSession, true);
}

void setConnectionRecord(StatusContext& ctx, const std::string& stage, uint64_t errors, int32_t retCode) {
  prepareStatusRecord(ctx.record, "Connection");
  ctx.record.stage = stage;
  ctx.record.errors = errors;
  ctx.record.warnings = ctx.warnings;
  ctx.record.retCode = retCode;
}

[[nodiscard]] int dispatchAndSave(Settings& s, const StatusText& text, bool post, bool force, bool mirror,
                                  bool synchronous) {
  if (status_dispatch(s, text, post, force, mirror, synchronous) != 0) return platform::code(platform::Result::Failed);
  (void)saveMemoryDB(s.catalogues.statusDB);  // a failure is an Error there
  return 0;
}

// The session of the running engine stands in the program's value store from
// its start to its end: one still there at the next start is the session of
// a run that never reached its end (killed, or its computer stopped). The
// engine lock is held by then, so that run is not running any more.
std::string unendedKey() { return unendedSessionKey(platform::programBaseName()); }
constexpr const char* kUnendedName = kUnendedSessionValue;

// The session left by the last run, 0 for none; the value is taken.
uint64_t takeUnendedSession() {
  platform::RegValue value;
  if (platform::regGetValue(unendedKey(), kUnendedName, value) != 0) return 0;
  (void)platform::regDeleteValue(unendedKey(), kUnendedName);  // a value left is marked again, harmlessly
  if (value.type != platform::RegType::Sz) return 0;
  try {
    return std::stoull(value.text);
  } catch (const std::exception&) {
    return 0;
  }
}

void noteUnendedSession(uint64_t sessionId) {
  // Unrecorded, a killed run is not marked by the next one; nothing else.
  (void)platform::regSetString(unendedKey(), kUnendedName, std::to_string(sessionId));
}

// The row of a run that never reached its end says so, with the code of a
// killed run; its error count is at least one. Called without the status lock.
void markUnendedSession(Settings& s, uint64_t sessionId) {
  const int64_t id = static_cast<int64_t>(sessionId);
  {
    StatusContext& ctx = statusContext(s.run);
    Lock lock(ctx.lock);
    StatusText text;
    text.add(kMarkUnendedSessionSql,
             {std::string(kUnendedStage), int64_t{platform::code(platform::Result::Killed)}, id});
    (void)dispatchAndSave(s, text, false, false, false, false);  // a failure is logged there
  }
  logMessage(nullptr, kLogWarning,
             "The earlier run of session %lld ended without its end (killed, or the computer stopped); status.db "
             "now records it as \"%s\" with code %d",
             static_cast<long long>(id), kUnendedStage, platform::code(platform::Result::Killed));
}

// status.db made anew as this run read its settings (the session log said
// so then): the run's first session records it as a Warning, so that the
// console shows it with the run, and the engine's output carries it to the
// service that started it.
void noteStatusDBMadeAnew(const RunState& run) {
  const std::string keptAs = takeStatusDBKeptAs();
  if (keptAs.empty()) return;
  const std::string text = statusDBMadeAnewText(keptAs);
  (void)status_message(run, kLogWarning, text, "status.db", 0);  // a row that cannot be written is logged there
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// The body of status_session_stage. ignoreCancel: the interrupt handling
// records its stage although the flag is set.
int writeStage(const RunState& run, const std::string& stage, int retcode, bool ignoreCancel) {
  StatusContext& ctx = statusContext(run);
  Lock lock(ctx.lock);
  if (ctx.settings == nullptr) return 0;
  Settings& s = *ctx.settings;
  if (!ignoreCancel && run.cancelFlag.load() != 0) {
    lock.unlock();
    return status_session_touch(run);
  }
  std::string kept = stage.substr(0, kStageMaxLength);
  const bool stageChanged = kept != ctx.lastStage;
  if (stageChanged) ctx.lastStage = kept;
  const bool countsChanged = ctx.errors != ctx.lastErrors || retcode != 0;
  if (countsChanged) ctx.lastErrors = ctx.errors;
  if (!stageChanged && !countsChanged) {
    lock.unlock();
    return status_session_touch(run);
  }
  const int recorded = !ignoreCancel && run.cancelFlag.load() != 0 ? kRetCancelledStage : retcode;
  if (recorded != 0) ctx.ended = true;
  StatusText text;
  addStageUpdate(text, ctx, stage, ctx.errors, recorded);
  setConnectionRecord(ctx, stage, ctx.errors, recorded);
  const bool urgent = retcode == platform::code(platform::Result::Interrupted);
  return dispatchAndSave(s, text, ctx.portalOn, stageChanged || urgent, true, urgent);
}

// The body of status_session_final; the caller holds the status lock and a
// session is open. ignoreCancel: the code is recorded as it is although the
// cancel flag is set.
int writeFinal(Settings& s, StatusContext& ctx, const std::string& stage, int retcode, bool ignoreCancel) {
  const uint64_t magnitude = static_cast<uint64_t>(std::llabs(static_cast<long long>(retcode)));
  const bool cancelled = !ignoreCancel && s.run.cancelFlag.load() != 0;
  // A stopped run keeps the errors it counted: its code is its outcome.
  const bool stoppedRun = cancelled || retcode == platform::code(platform::Result::Interrupted);
  const uint64_t errors = stoppedRun ? ctx.errors : retcode < 0 || magnitude > ctx.errors ? magnitude : ctx.errors;
  logMessage(nullptr, kLogDebug, "FINAL Stage: [%s] session_id= %lld", stage.c_str(),
             static_cast<long long>(ctx.sessionId));
  ctx.ended = true;
  const int recorded = cancelled ? kRetCancelledStage : retcode;
  StatusText text;
  addStageUpdate(text, ctx, stage, errors, recorded);
  setConnectionRecord(ctx, stage, errors, cancelled ? kRetCancelledStage : retcode == 0 ? static_cast<int32_t>(errors)
                                                                                       : retcode);
  ctx.record.src_bytes = 0;
  if (ctx.portalOn)
    logMessage(nullptr, kLogDebug, "Sending final to portal [%s] [%d]<<- error-code: %lld", stage.c_str(), 1,
               static_cast<long long>(errors));
  // No post of an earlier stage may overtake the final one.
  close_post_threads(false);
  if (status_dispatch(s, text, ctx.portalOn, ctx.portalOn, true, true) != 0) {
    logMessage(nullptr, kLogDebug, "ERROR Final to portal [%s] <<- %d", stage.c_str(),
               platform::code(platform::Result::Failed));
    return platform::code(platform::Result::Failed);
  }
  logMessage(nullptr, kLogDebug, "OK Final to portal [%s] statement [%s] <<- returned: %d", stage.c_str(),
             text.text().c_str(), 0);
  (void)saveMemoryDB(s.catalogues.statusDB);  // a failure is an Error there
  // The outcome is on disk before the run ends; a failure is logged there.
  (void)commitStatusRowsHeld(s.run, s.catalogues.statusDB);
  return 0;
}

}  // namespace

void forgetUnendedSession() {
  (void)platform::regDeleteValue(unendedKey(), kUnendedName);  // a value left is marked at the next start
}

int status_session_start(Settings& s, const std::string& operation, const std::string& stage) {
  const uint64_t unended = takeUnendedSession();
  StatusContext& ctx = statusContext(s.run);
  Lock lock(ctx.lock);
  ctx.settings = &s;
  ctx.ended = false;
  ctx.record = StatusRecord{};
  ctx.record.send = true;
  prepareStatusRecord(ctx.record, "");
  status_legacy_init(s);
  ctx.sessionId = status_session_id(s.config);
  logMessage(nullptr, kLogDebug, "STATUS-SESSION-START:  session_id: %lld", static_cast<long long>(ctx.sessionId));
  ctx.operation = operation;
  alterMirroredSessions(s, ctx);

  StatusText text = sessionInsert(s, ctx, stage);
  setConnectionRecord(ctx, stage, ctx.errors, 0);
  ctx.record.sessionId = ctx.sessionId;
  ctx.record.version = kEngineVersion;
  ctx.record.src_bytes = 0;
  decidePortalOn(s, ctx);
  if (dispatchAndSave(s, text, ctx.portalOn, false, true, true) != 0) return platform::code(platform::Result::Failed);
  // The row is on disk before the run goes on: a run killed in its first
  // second still leaves it for the next one to mark.
  (void)commitStatusRowsHeld(s.run, s.catalogues.statusDB);  // a failure is logged there
  noteUnendedSession(ctx.sessionId);
  lock.unlock();
  if (unended != 0 && unended != ctx.sessionId) markUnendedSession(s, unended);
  noteStatusDBMadeAnew(s.run);
  return 0;
}

int status_session_stage(const RunState& run, const std::string& stage, int retcode) {
  return writeStage(run, stage, retcode, false);
}

int status_session_interrupted(Settings& s, const std::string& stage) {
  const int rc = writeStage(s.run, stage, platform::code(platform::Result::Interrupted), true);
  (void)commitStatusRows(s.run, s.catalogues.statusDB);  // the process is ending; a failure is logged there
  return rc;
}

int status_session_touch(const RunState& run) {
  StatusContext& ctx = statusContext(run);
  Lock lock(ctx.lock);
  if (ctx.settings == nullptr) return 0;
  if (sameThrottlePeriod(ctx.touchTime, kSameMinute)) return 0;
  StatusText text;
  text.add("UPDATE Session SET date=datetime(\"now\") WHERE sessionID=?;", {sessionIdValue(ctx)});
  ctx.record.send = true;
  ctx.record.touch = true;
  int rc = status_dispatch(*ctx.settings, text, ctx.portalOn, false, true, false);
  ctx.record.touch = false;
  return rc != 0 ? -1 : 0;
}

int status_session_near_final(const RunState& run, const std::string& stage, int retcode) {
  StatusContext& ctx = statusContext(run);
  Lock lock(ctx.lock);
  if (ctx.settings == nullptr) return 0;
  Settings& s = *ctx.settings;
  logMessage(nullptr, kLogDebug, "NEAR FINAL Stage - local DB only: [%s]", stage.c_str());
  const int recorded = run.cancelFlag.load() != 0 ? kRetCancelledStage : retcode;
  StatusText text;
  addStageUpdate(text, ctx, stage, ctx.errors, recorded);
  ctx.record.retCode = recorded;
  ctx.record.errors = ctx.errors;
  ctx.record.warnings = ctx.warnings;
  const int rc = dispatchAndSave(s, text, false, false, false, false);
  (void)commitStatusRowsHeld(run, s.catalogues.statusDB);  // a failure is logged there
  return rc;
}

int status_session_final(const RunState& run, const std::string& stage, int retcode) {
  StatusContext& ctx = statusContext(run);
  Lock lock(ctx.lock);
  if (ctx.settings == nullptr) return 0;
  return writeFinal(*ctx.settings, ctx, stage, retcode, false);
}

int status_session_end_unwritten(const RunState& run, int result) {
  StatusContext& ctx = statusContext(run);
  Lock lock(ctx.lock);
  if (ctx.settings == nullptr || ctx.ended || result == 0) return 0;
  const char* stage =
      result == platform::code(platform::Result::Interrupted) ? "interrupted" : "ended (with fatal error)";
  return writeFinal(*ctx.settings, ctx, stage, result, true);
}

int status_retention(const RunState& run) {
  StatusContext& ctx = statusContext(run);
  Lock lock(ctx.lock);
  if (ctx.settings == nullptr) return 0;
  Settings& s = *ctx.settings;
  if (sameThrottlePeriod(ctx.retentionTime, kSameTenSeconds)) return 0;
  const int recorded = run.cancelFlag.load() != 0 ? kRetCancelledStage : 0;
  StatusText text;
  addStageUpdate(text, ctx, "retention", ctx.errors, recorded);
  setConnectionRecord(ctx, "retention", ctx.errors, recorded);
  StatusRecord& r = ctx.record;
  if (r.xfer_t_files == UINT64_MAX) {
    r.xfer_t_files = 0;
    r.xfer_i_perc = 100;
  } else if (r.xfer_t_files == 0) {
    r.xfer_i_perc = 100;
  }
  r.xfer_eta_sec = r.t_perc = r.t_files = r.t_bytes = r.i_file = r.i_byte = r.src_bytes = 0;
  r.i_name.clear();
  logMessage(nullptr, kLogDebug, "STATUS-RETENTION:  xfer_i_perc[%llu]", static_cast<unsigned long long>(r.xfer_i_perc));
  return dispatchAndSave(s, text, ctx.portalOn, false, true, false);
}

}  // namespace vorn
