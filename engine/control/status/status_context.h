// The state that the status writers share: one per run, owned by the run's
// record (Settings::run.status) and reached through it (statusContext). Only
// for the status writers' own files; everything here is guarded by `lock`.
#pragma once
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/control/session/status_record.h"
#include "engine/control/status/status_estimate.h"
#include "engine/control/status/status_statement.h"
#include "engine/foundation/config/settings.h"

namespace vorn {

struct StatusContext;

constexpr int kMessageRingSize = 33;
// The ring position at which the last row ("32 errors reached ...") is stored.
constexpr int kMessageRingCap = 32;

// A message the logger handed over (status_message) while the status lock
// could not be taken at once. Written, in its order, by the thread that
// holds the lock, before it lets go.
struct QueuedMessage {
  int level = 0;
  std::string message, fileName;
  int64_t msdn = 0;
};

// The status writers' lock: a plain mutex, taken in one fixed order.
//
//   1. the status lock      2. a catalogue handle's lock (status.db's)
//
// A writer takes it (blocking) before it touches status.db and never while
// its thread holds a catalogue handle's lock; a thread never takes it twice
// (the writers call each other's held forms instead). The logger comes in
// from any thread, holding any lock, and so never waits for it: its message
// is queued and taken in with try_lock, and when the lock is busy (or held
// by the logging thread itself) the holder writes the queued messages before
// it lets go, and looks once more after letting go. No message is lost and
// no thread waits on the status lock while it holds status.db's.
//
// The statements for the winsvc mirrors are queued while it is held and
// sent, in their order, by the thread that lets it go, after letting go: no
// status writer holds the lock while it waits on a server or on another
// thread, and a thread that sends may log freely.
class StatusLock {
 public:
  // The context whose queued messages the holder writes.
  explicit StatusLock(StatusContext& owner) : owner_(owner) {}
  void lock();
  [[nodiscard]] bool try_lock();
  void unlock();
  // Does the calling thread hold the lock?
  bool heldHere() const;
  // Queues a statement for the winsvc slots (the caller holds the lock).
  // synchronous: sent on the releasing thread rather than on the pool.
  void queueMirror(Settings& settings, const std::string& text, bool synchronous);
  // Queues a logged message for the holder (any thread, any lock held).
  void queueMessage(QueuedMessage message);

 private:
  struct Mirror {
    Settings* settings;
    std::string text;
    bool synchronous;
  };
  bool messagesQueued();
  void writeQueuedMessages();
  void sendQueued();
  StatusContext& owner_;
  std::mutex mutex_;
  std::vector<Mirror> queued_;  // under mutex_
  // The messages' own lock, taken last and around the queue only.
  std::mutex messageMutex_;
  std::vector<QueuedMessage> messages_;
};

// The Backup writers' own rows (status_backup_rows).
struct BackupRowState {
  bool rowExists = false;
  std::string progressTime, stageTime;
  TransferEstimate estimate;
  // The bytes done the row shows for the transfer stage named. Files cut
  // side by side each report from where the run stood when they began, and
  // the run counts a file only once its version is recorded, which for
  // files cut ahead or on workers comes in bursts: the row shows the most
  // of what was reported and what the stage's cuts have read (within the
  // total), so a reader sees the transfer move and never go back.
  std::string bytesStage;
  uint64_t bytesShown = 0, cutBefore = 0;
};

// The Restore writers' own rows (status_restore_rows).
struct RestoreRowsState {
  bool rowWritten = false;
  std::string lastWrite, lastStageWrite;
  TransferEstimate estimate;
};

// The scan writers' own rows (status_scan_rows).
struct ScanRowState {
  bool scanRowWritten = false;
  uint64_t processed = 0;
  int64_t lastTenSeconds = -1, lastMinute = -1;
};

// The Sync writers' own rows (status_storage_rows).
struct SyncRowState {
  bool rowExists = false;
  uint64_t totalBytes = 0;
  uint64_t lastPercent = 0;
  uint64_t lastBlock = 0;
  std::string progressTime;
  TransferEstimate estimate;
};

// The Permissions row (status_permissions_row).
struct PermissionsRowState {
  bool inserted = false;
  std::string lastWrite;
};

// The WDI row (status_wdi_row).
struct WdiRowState {
  bool inserted = false;
  int lastPercent = -1;
};

struct StatusContext {
  StatusContext() = default;
  StatusContext(const StatusContext&) = delete;
  StatusContext& operator=(const StatusContext&) = delete;

  StatusLock lock{*this};
  // The run's record while a session is open; null before the session start
  // and after the session was released.
  Settings* settings = nullptr;
  uint64_t sessionId = 0;
  std::string operation;
  uint64_t errors = 0, warnings = 0, storedMessages = 0;
  bool portalOn = false;
  StatusRecord record;
  std::array<StatusRecord, kMessageRingSize> ring{};
  int ringPosition = -1;
  bool storeMessages = true;
  std::string lastStage;
  uint64_t lastErrors = 0;
  // The row holds how the run ended: its final stage, or a stage written
  // with a code of its own.
  bool ended = false;
  // Local time texts of the last write of the throttled writers.
  std::string touchTime, retentionTime;
  // Set from a report of lost status rows until the lock is let go: the
  // report's own row may meet the same failure, and is not reported again.
  bool reportingLoss = false;
  // Each row writer's own state. A row once written is updated from then on,
  // for the rest of the run.
  BackupRowState backupRows;
  RestoreRowsState restoreRows;
  ScanRowState scanRows;
  SyncRowState syncRows;
  bool storageRowWritten = false;  // this run has a Storage row
  PermissionsRowState permissionsRow;
  WdiRowState wdiRow;
};

// The status context of the run whose record this is, made at its first use.
StatusContext& statusContext(const RunState& run);

// The run reached its end: the next start finds no session of it left
// without its end (status_session.cpp).
void forgetUnendedSession();

// Given the result of a write or commit on status.db: when it is the loss of
// rows already written (SQLITE_ABORT, their group rolled back by a full disk
// or an I/O error), logs it as an Error of the run, once: the report's own
// row, written before the lock is let go, may meet the same failure. The
// caller holds the status lock.
void reportLostStatusRows(const RunState& run, const DBHandle& statusDB, int rc);

// Does a slot's server keep a copy of the run's status (its back-end's
// mirrorStatus)? Such a slot gets every status statement sent to it.
bool statusMirrored(const Settings& settings);

// commitStatusRows for a caller that holds the status lock.
[[nodiscard]] int commitStatusRowsHeld(const RunState& run, DBHandle& statusDB);

// Writes one queued message: counts it, stores its row (status_message).
// The caller holds the status lock. 0, or -1 when the row could not be
// dispatched.
[[nodiscard]] int writeStatusMessage(StatusContext& ctx, const QueuedMessage& message);

// The session id as the SQL columns hold it.
int64_t sessionIdValue(const StatusContext& ctx);

// " UPDATE Session SET date=datetime("now"),errors=%llu WHERE sessionID=%lld;"
void appendSessionUpdate(StatusText& text, const StatusContext& ctx);

// Are the two local time texts ("YYYY-MM-DD hh:mm:ss") in the same period of
// the given length (19 the second, 18 ten seconds, 16 the minute)? An empty
// stored text matches nothing.
bool sameTimePeriod(const std::string& stored, const std::string& now, size_t length);
constexpr size_t kSameSecond = 19, kSameTenSeconds = 18, kSameMinute = 16;

// The throttle of a writer: true when the local time now lies in the same
// period as its last write (stored); otherwise stores the time now and gives
// false, and the writer writes.
bool sameThrottlePeriod(std::string& stored, size_t length);

// The two-level throttle of the progress writers: false (write nothing) when
// the last write (stored) lies in the same first-level period as now;
// otherwise stores the time now, sets share when the second-level period
// differs too (the row may also be posted and mirrored), and gives true.
bool passesTwoLevelThrottle(std::string& stored, size_t first, size_t second, bool& share);

}  // namespace vorn
