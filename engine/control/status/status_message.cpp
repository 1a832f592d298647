#include "engine/control/status/status_message.h"

#include <cstdio>

#include "engine/control/portal/portal.h"
#include "engine/control/status/status_context.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/config/vault_slot_rule.h"
#include "engine/foundation/log/logger.h"
#include "platform/errors.h"

namespace vorn {

namespace {

using Lock = std::unique_lock<StatusLock>;

bool countsAsError(int level) { return level == kLogFatal || level == kLogError; }

// A stop's own lines are listed with the run's messages, but the stop is the
// run's outcome, not one of its errors: every record of a stopped run gives
// the same count, that of what failed before the stop.
bool makesRow(int level) { return countsAsError(level) || level == kLogWarning || level == kLogInterrupt; }

std::string trimmedLabel(int level) {
  std::string label(logLabel(level));
  while (!label.empty() && label.back() == ' ') label.pop_back();
  return label;
}

std::string withoutQuotes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\'' && c != '"') out += c;
  return out;
}

void fillRingRecord(StatusRecord& r, const StatusContext& ctx, const std::string& type, const std::string& message,
                    const std::string& fileName, int64_t msdn) {
  prepareStatusRecord(r, "Message");
  r.sessionId = ctx.sessionId;
  r.m_type = type;
  r.message = message;
  r.file_name = fileName;
  r.msdn = static_cast<int32_t>(msdn);
}

// Moves the ring on for one counted message; true when this message is to be
// stored (and with which text).
bool nextRingSlot(StatusContext& ctx, bool& capped) {
  ctx.ringPosition = ctx.ringPosition == kMessageRingCap || ctx.ringPosition < 0 ? 0 : ctx.ringPosition + 1;
  capped = ctx.ringPosition == kMessageRingCap;
  if (!ctx.storeMessages) return false;
  if (capped) ctx.storeMessages = false;
  return true;
}

}  // namespace

int writeStatusMessage(StatusContext& ctx, const QueuedMessage& m) {
  const int level = m.level;
  const std::string& message = m.message;
  const std::string& fileName = m.fileName;
  const int64_t msdn = m.msdn;
  if (!makesRow(level)) return 0;
  if (countsAsError(level))
    ++ctx.errors;
  else if (level == kLogWarning)
    ++ctx.warnings;
  ++ctx.storedMessages;
  // Without an open session the row has nowhere to go: the person at the
  // console reads the message itself (every one, whatever the rows' cap).
  if (ctx.settings == nullptr && (level == kLogFatal || level == kLogError))
    std::fprintf(stderr, "%s: %s\n", trimmedLabel(level).c_str(), message.c_str());
  bool capped = false;
  if (!nextRingSlot(ctx, capped)) return 0;

  const std::string type = trimmedLabel(level);
  const std::string text = capped ? std::string(kMessagesCappedText) : withoutQuotes(message);
  StatusText sql;
  sql.add("INSERT INTO Message (sessionID,date,type,msg,fname,msdn) VALUES (?,datetime(\"now\"),?,?,?,?);",
          {sessionIdValue(ctx), type, text, fileName, msdn});
  StatusRecord& ring = ctx.ring[static_cast<size_t>(ctx.ringPosition)];
  fillRingRecord(ring, ctx, type, text, fileName, msdn);
  if (level == kLogInterrupt && !capped) {
    sql.add("UPDATE Session SET date=datetime(\"now\"),errors=?,stage=?,retcode=? WHERE sessionID=?;",
            {static_cast<int64_t>(ctx.errors), std::string("interrupted"), static_cast<int64_t>(kRetCancelledStage),
             sessionIdValue(ctx)});
    ring.stage = "interrupted";
    ring.retCode = kRetCancelledStage;
  }

  if (ctx.settings == nullptr) return 0;
  Settings& settings = *ctx.settings;
  if (settings.run.remote_status_enabled.load()) {
    StatusRecord copy = ring;
    int rc = vorn_web_portal_status(settings, copy, true, false);
    if (rc != 0)
      logMessage(nullptr, -kLogDebug, "Could not update portal (Internal:%d;MSDN:%ld) for internal statement[%s]", rc,
                 static_cast<long>(platform::getLastError()), sql.text().c_str());
  }
  if (status_dispatch(settings, sql, false, false, true, false) != 0) return platform::code(platform::Result::Failed);
  (void)saveMemoryDB(settings.catalogues.statusDB);  // a failure is an Error there
  return 0;
}

namespace {

int queueMessage(StatusContext& ctx, int level, const std::string& message, const std::string& fileName,
                 int64_t msdn) {
  if (!makesRow(level)) return 0;
  ctx.lock.queueMessage({level, message, fileName, msdn});
  // Whoever holds the lock, this thread or another, writes it before letting
  // go; when it is free, this thread takes it and does.
  const Lock lock(ctx.lock, std::try_to_lock);
  return 0;
}

}  // namespace

int status_message(const RunState& run, int level, const std::string& message, const std::string& fileName,
                   int64_t msdn) {
  return queueMessage(statusContext(run), level, message, fileName, msdn);
}

void installStatusMessageSink(const RunState& run) {
  (void)statusContext(run);  // made now: the sink holds it from here on
  // The logger's sink is process-wide and has no run at hand: it holds the
  // run's status context, which lives as long as it is installed.
  setMessageSink([ctx = run.status](int level, const std::string& text, const std::string& fname,
                                              uint32_t msdn) {
    return queueMessage(*ctx, level, text, fname, static_cast<int64_t>(msdn));
  });
}

int status_throughput(Settings& s) {
  StatusContext& ctx = statusContext(s.run);
  Lock lock(ctx.lock);
  if (ctx.settings == nullptr) return 0;
  std::string sql = "INSERT INTO Throughput (sessionID,date,l1name,l1_mbs_up,l1_mbs_down";
  std::string placeholders = "?,datetime(\"now\"),?,?,?";
  std::vector<StatusValue> values = {sessionIdValue(ctx), slotInUse(s, 0) ? s.config.vault : std::string(),
                                     StatusRate{s.run.mbpsUp[0]}, StatusRate{s.run.mbpsDown[0]}};
  for (int slot = 1; slot < kVaultSlots; ++slot) {
    const std::string n = std::to_string(slot);
    sql += ",r" + n + "name,r" + n + "method,r" + n + "_mbs_up,r" + n + "_mbs_down";
    placeholders += ",?,?,?,?";
    const size_t i = static_cast<size_t>(slot);
    values.insert(values.end(), {s.config.rname[i], static_cast<int64_t>(s.config.rmethod[i]),
                                 StatusRate{s.run.mbpsUp[i]}, StatusRate{s.run.mbpsDown[i]}});
  }
  StatusText text;
  text.add(sql + ") VALUES (" + placeholders + ");", std::move(values));
  appendSessionUpdate(text, ctx);
  prepareStatusRecord(ctx.record, "Network");
  if (status_dispatch(s, text, ctx.portalOn, true, true, false) != 0) return kRetDispatchFailed;
  (void)saveMemoryDB(s.catalogues.statusDB);  // a failure is an Error there
  return 0;
}

}  // namespace vorn
