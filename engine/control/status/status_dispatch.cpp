// The run's status state, the session id and status_dispatch.
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "engine/control/portal/portal.h"
#include "engine/control/status/status_context.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/time/dates.h"
#include "engine/foundation/time/file_time.h"
#include "engine/foundation/keys/digests.h"
#include "engine/foundation/log/logger.h"
#include "engine/vaults/core/vault_backend.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/errors.h"

namespace vorn {

StatusContext& statusContext(const RunState& run) {
  // Threads that arrive together at the first use still make only one context, because call_once
  // holds the others back until run.status is set.
  std::call_once(run.statusMade, [&] { run.status = std::make_shared<StatusContext>(); });
  return *run.status;
}

// SQLite integers are signed, so an id above INT64_MAX is stored as a negative number with the
// same bits: 2^64-1 becomes -1. Inserts and WHERE clauses must both use this form to meet the same
// row.
int64_t sessionIdValue(const StatusContext& ctx) { return static_cast<int64_t>(ctx.sessionId); }

// Appends to the caller's text, so that a row's insert and the session's new error count go out in
// one dispatch, as status_throughput does.
void appendSessionUpdate(StatusText& text, const StatusContext& ctx) {
  text.add("UPDATE Session SET date=datetime(\"now\"),errors=? WHERE sessionID=?;",
           {static_cast<int64_t>(ctx.errors), sessionIdValue(ctx)});
}

// Compares leading characters, so periods are blocks of the clock and not spans of elapsed time.
// With length 18, 10:20:31 and 10:20:39 match, while 10:20:39 and 10:20:40 do not, though only a
// second apart.
bool sameTimePeriod(const std::string& stored, const std::string& now, size_t length) {
  if (stored.empty() || stored.size() < length || now.size() < length) return false;
  return stored.compare(0, length, now, 0, length) == 0;
}

bool sameThrottlePeriod(std::string& stored, size_t length) {
  std::string now = formatDateTimeA(false);
  if (sameTimePeriod(stored, now, length)) return true;
  // Stored only when the writer goes ahead; refused calls leave the time of the last write alone.
  stored = std::move(now);
  return false;
}

bool passesTwoLevelThrottle(std::string& stored, size_t first, size_t second, bool& share) {
  std::string now = formatDateTimeA(false);
  if (sameTimePeriod(stored, now, first)) return false;
  // Must be judged before stored is replaced. With lengths 19 and 16, a write at 10:21:00 after
  // one at 10:20:59 is shared, and the next at 10:21:01 is not. A first write finds stored empty
  // and is shared.
  share = !sameTimePeriod(stored, now, second);
  stored = std::move(now);
  return true;
}

uint64_t status_session_id(const SettingsConfig& config) {
  auto quoted = [](const std::string& field) { return "\"" + field + "\""; };
  // The current time leads the text, so later runs with the same settings get a different text to
  // derive their id from.
  std::string text = quoted(std::to_string(fileTimeNowUtc())) + "," + quoted(config.baseName) + "," +
                     quoted(config.organization) + "," + quoted(config.account) + "," +
                     quoted(config.domain + "\\" + config.computer) + "," +
                     quoted(config.OS) + "," + quoted(kEngineVersion) + "," + quoted(log_file_name(config));
  int64_t id = 0;
  stringToID64(text, kIDExactCase, id);
  return static_cast<uint64_t>(id);
}

namespace {

int sqliteErrorOf(const Settings& settings) {
  return settings.catalogues.statusDB.db ? sqlite3_errcode(settings.catalogues.statusDB.db) : 0;
}

// Called from sendQueued after the status lock is released, so a slow server holds up no other
// status writer and the warnings here can be logged freely.
int mirrorStatus(Settings& settings, const std::string& text, bool synchronous) {
  int last = 0;
  for (int slot = 0; slot < kVaultSlots; ++slot) {
    const auto mirror = vault_backend_for(settings.config, slot).capabilities.mirrorStatus;
    if (mirror == nullptr) continue;
    try {
      last = mirror(settings, text, slot, synchronous);
    } catch (...) {
      // An exception counts as this slot's failure; the loop goes on, and the remaining slots
      // still get the statement.
      last = -788;
    }
    if (last != 0) logMessage(nullptr, -kLogWarning, "Could not update remote Windows server status (%d)", last);
  }
  if (last != 0)
    logMessage(nullptr, -kLogWarning, "Could not update remote server status (Internal:%d;SQL:%d;MSDN:%ld) statement[%s]",
               last, sqliteErrorOf(settings), static_cast<long>(platform::getLastError()), text.c_str());
  return last;
}

// The status lock the calling thread holds, and whether it is sending the
// queued statements (a statement queued while it sends waits for the
// sending loop, which takes it next).
thread_local const StatusLock* t_statusLockHeld = nullptr;
thread_local bool t_sendingMirrors = false;

}  // namespace

// Lets status_dispatch skip queueing a copy of the statement when no slot would take it.
bool statusMirrored(const Settings& settings) {
  for (int slot = 0; slot < kVaultSlots; ++slot)
    if (vault_backend_for(settings.config, slot).capabilities.mirrorStatus != nullptr) return true;
  return false;
}

void StatusLock::lock() {
  // Taken twice on one thread the lock would wait on itself for ever: end
  // at once, where the fault is.
  if (heldHere()) std::abort();
  mutex_.lock();
  t_statusLockHeld = this;
}

bool StatusLock::try_lock() {
  // heldHere comes first because calling try_lock on a std::mutex the thread already owns is
  // undefined. A logging thread that holds the lock gets false here, and its message stays queued
  // for its own unlock.
  if (heldHere() || !mutex_.try_lock()) return false;
  t_statusLockHeld = this;
  return true;
}

// There is one pointer per thread, so a thread may hold only one StatusLock at a time, even across
// runs.
bool StatusLock::heldHere() const { return t_statusLockHeld == this; }

void StatusLock::unlock() {
  // Comes before the look at queued_, since writing a message can itself queue a mirror statement.
  writeQueuedMessages();
  // Read while mutex_ still guards queued_. If this thread is already inside sendQueued, it leaves
  // new statements to that loop instead of nesting a second one.
  const bool pending = !queued_.empty() && !t_sendingMirrors;
  t_statusLockHeld = nullptr;
  mutex_.unlock();
  if (pending) sendQueued();
  // A message queued after the last look, while the lock was still held.
  if (messagesQueued() && try_lock()) unlock();
}

void StatusLock::queueMirror(Settings& settings, const std::string& text, bool synchronous) {
  // The text is copied but settings is kept as a pointer, so the Settings must live until the
  // statement has been sent, after the lock is released.
  queued_.push_back({&settings, text, synchronous});
}

void StatusLock::queueMessage(QueuedMessage message) {
  std::lock_guard guard(messageMutex_);
  messages_.push_back(std::move(message));
}

bool StatusLock::messagesQueued() {
  std::lock_guard guard(messageMutex_);
  return !messages_.empty();
}

void StatusLock::writeQueuedMessages() {
  StatusContext& ctx = owner_;
  for (;;) {
    std::vector<QueuedMessage> batch;
    {
      std::lock_guard guard(messageMutex_);
      // Taken out in one swap so that messageMutex_ is free while rows are written: a failing
      // write logs, which may queue another message. The loop runs until a look finds nothing.
      batch.swap(messages_);
    }
    if (batch.empty()) break;
    for (const QueuedMessage& m : batch) (void)writeStatusMessage(ctx, m);  // a failure is logged there
  }
  // Cleared only after the queue is drained, because the loss report is itself one of the queued
  // messages.
  ctx.reportingLoss = false;
}

void StatusLock::sendQueued() {
  t_sendingMirrors = true;
  for (;;) {
    std::vector<Mirror> batch;
    {
      // Locks mutex_ directly, not through lock(), so this short hold does not set off another
      // round of unlock's work.
      std::lock_guard guard(mutex_);
      batch.swap(queued_);
    }
    if (batch.empty()) break;
    for (const Mirror& m : batch) mirrorStatus(*m.settings, m.text, m.synchronous);
  }
  t_sendingMirrors = false;
}

// The caller holds the status lock. The local row is written first, then the portal post, then the
// mirror is queued; a local failure is logged but does not stop the other two.
int status_dispatch(Settings& settings, const StatusText& text, bool post, bool force, bool mirror,
                    bool synchronous) {
  StatusContext& ctx = statusContext(settings.run);
  int local = text.execute(settings.catalogues.statusDB);
  reportLostStatusRows(settings.run, settings.catalogues.statusDB, local);
  if (local != 0)
    logMessage(nullptr, -kLogWarning, "Could not update local status (Internal:%d;SQL:%d;MSDN:%ld) statement[%s]",
               local, sqliteErrorOf(settings), static_cast<long>(platform::getLastError()), text.text().c_str());
  const bool remote = settings.run.remote_status_enabled.load();
  if (remote && post && ctx.record.send) {
    StatusRecord copy = ctx.record;
    int rc = vorn_web_portal_status(settings, copy, force, synchronous);
    // Cleared whether or not the post succeeded, so a later dispatch does not post the same record
    // again unless send is set anew.
    ctx.record.send = false;
    if (rc != 0)
      logMessage(nullptr, kLogDebug, "Could not update portal (Internal:%d;MSDN:%ld) for internal statement[%s]", rc,
                 static_cast<long>(platform::getLastError()), text.text().c_str());
  }
  // The slots that keep a copy of the status get the statement once the
  // status lock is released.
  if (remote && mirror && statusMirrored(settings)) ctx.lock.queueMirror(settings, text.text(), synchronous);
  return 0;
}

void reportLostStatusRows(const RunState& run, const DBHandle& statusDB, int rc) {
  if (rc != SQLITE_ABORT) return;
  StatusContext& ctx = statusContext(run);
  if (ctx.reportingLoss) return;
  // Set before logging, so that a second loss met while this report is being written returns
  // above.
  ctx.reportingLoss = true;
  logMessage(nullptr, kLogError,
             "Status rows written to [%s] were lost: a full disk or an I/O error rolled back their transaction, "
             "so this session's record there is incomplete",
             statusDB.path.c_str());
}

int commitStatusRows(const RunState& run, DBHandle& statusDB) {
  std::lock_guard<StatusLock> guard(statusContext(run).lock);
  return commitStatusRowsHeld(run, statusDB);
}

int commitStatusRowsHeld(const RunState& run, DBHandle& statusDB) {
  const int rc = commitGroup(statusDB);
  reportLostStatusRows(run, statusDB, rc);
  // SQLITE_ABORT is left out because reportLostStatusRows has already dealt with it.
  if (rc != 0 && rc != SQLITE_ABORT)
    logMessage(nullptr, -kLogWarning, "Could not commit the status rows of [%s] (SQL:%d)", statusDB.path.c_str(), rc);
  return rc;
}

uint64_t status_error_count(const RunState& run) {
  StatusContext& ctx = statusContext(run);
  // Like the other accessors below, this must not be called by a thread that already holds the
  // lock: lock() would abort.
  std::lock_guard<StatusLock> guard(ctx.lock);
  return ctx.errors;
}

uint64_t status_warning_count(const RunState& run) {
  StatusContext& ctx = statusContext(run);
  std::lock_guard<StatusLock> guard(ctx.lock);
  return ctx.warnings;
}

void status_set_error_count(const RunState& run, uint64_t errors) {
  StatusContext& ctx = statusContext(run);
  std::lock_guard<StatusLock> guard(ctx.lock);
  ctx.errors = errors;
}

void status_add_error_count(const RunState& run, uint64_t errors) {
  StatusContext& ctx = statusContext(run);
  std::lock_guard<StatusLock> guard(ctx.lock);
  // Adds within one hold of the lock, so errors counted by other threads meanwhile are not
  // overwritten.
  ctx.errors += errors;
}

bool status_session_open(const RunState& run) {
  StatusContext& ctx = statusContext(run);
  std::lock_guard<StatusLock> guard(ctx.lock);
  return ctx.settings != nullptr;
}

void status_session_release(const RunState& run) {
  StatusContext& ctx = statusContext(run);
  std::unique_lock<StatusLock> lock(ctx.lock);
  // A repeated release ends here and commits nothing.
  if (ctx.settings == nullptr) return;
  (void)commitStatusRowsHeld(run, ctx.settings->catalogues.statusDB);  // a failure is logged there
  // What the commit logged is stored while the session is still open.
  lock.unlock();
  lock.lock();
  // From here on writeStatusMessage still counts messages but stores no rows, and errors go to
  // stderr instead.
  ctx.settings = nullptr;
  forgetUnendedSession();
}

}  // namespace vorn
