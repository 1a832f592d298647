#include "engine/runs/backup/catalogue_batch.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/log/step_times.h"
#include "engine/vaults/core/vault_backend.h"

namespace vorn {

namespace {

constexpr int kBatchLost = SQLITE_ABORT;

// The statements kept while the batch is open, by connection and text (a
// literal of the caller). They are finalized when the batch ends, under
// every catalogue's lock, so no user holds one then.
struct KeptStatements {
  std::mutex lock;
  std::map<std::pair<sqlite3*, const char*>, std::unique_ptr<DBStatement>> statements;
};

// The block rows waiting for their insert, in the order they were queued.
// `draining` is held by the one thread that inserts them, for the whole
// drain, so that a drain that returned has inserted every row queued before
// it began, even rows another drain took out first.
struct QueuedBlockRows {
  std::mutex lock;
  std::vector<BlockRow> rows;
  std::mutex draining;
};

}  // namespace

// What the batch keeps for the run (RunState::batchKept).
struct BatchKept {
  KeptStatements statements;
  QueuedBlockRows rows;
};

namespace {

BatchKept& batchKept(const RunState& run) {
  std::call_once(run.batchKeptMade, [&] { run.batchKept = std::make_shared<BatchKept>(); });
  return *run.batchKept;
}

KeptStatements& kept(const RunState& run) { return batchKept(run).statements; }
QueuedBlockRows& queued(const RunState& run) { return batchKept(run).rows; }

DBStatement* keptStatement(const RunState& run, sqlite3* db, const char* sql) {
  if (!run.blocks.batchOpen.load()) return nullptr;
  KeptStatements& k = kept(run);
  std::lock_guard guard(k.lock);
  std::unique_ptr<DBStatement>& st = k.statements[{db, sql}];
  if (!st) st = std::make_unique<DBStatement>(db, sql);
  return st.get();
}

// The block files written without a flush reach the disk; a failure is an
// Error of the run, the blocks it names not being known safe.
void flushOrSay() {
  if (const uint32_t rc = vault_flush_deferred(); rc != 0)
    logMessage(nullptr, kLogError, "could not flush the block files written to disk (error %u)", rc);
}

void dropKeptStatements(const RunState& run) {
  KeptStatements& k = kept(run);
  std::lock_guard guard(k.lock);
  k.statements.clear();
}

// The Blocks row through the statements the open batch keeps: true when it
// is in, or was there already. The row is looked up, then inserted: one
// INSERT whose condition reads Blocks while it writes Blocks makes and drops
// a temporary table for every row. Anything else goes the ordinary way,
// which says what went wrong.
bool insertKeptBlockRow(const RunState& run, DBHandle& h, const BlockRow& row) {
  if (h.db == nullptr) return false;
  {
    RunStatement held(run, h.db, "SELECT 1 FROM Blocks WHERE blockID=? LIMIT 1;");
    if (!held->ok() || held->bindAll(row.blockID) != SQLITE_OK) return false;
    const int rc = held->step();
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) return false;
  }
  RunStatement add(run, h.db, "INSERT INTO Blocks (blockID,i1,i2,i3,i4,bytes,rh) VALUES (?,?,?,?,?,?,?);");
  return add->ok() &&
         add->bindAll(row.blockID, row.words[0], row.words[1], row.words[2], row.words[3], row.bytes, row.rh) ==
             SQLITE_OK &&
         add->step() == SQLITE_DONE;
}

// Makes the objects owed a flush durable every kFlushEvery, and at once when
// a due commit asks for it, until stopped: the flush under the catalogue
// locks at a commit, which every recording thread waits for, then has only
// what was stored since. A failure here is left to that flush, whose result
// is the one that counts.
void flushInBackground(std::stop_token stop, CatalogueBatch& batch) {
  std::unique_lock guard(batch.flushLock);
  for (;;) {
    batch.flushWake.wait_for(guard, stop, kFlushEvery, [&] { return batch.commitAfter > batch.flushesStarted; });
    if (stop.stop_requested()) return;
    const uint64_t number = ++batch.flushesStarted;
    guard.unlock();
    if (vault_flush_owed()) flushOrSay();
    guard.lock();
    batch.flushesEnded = number;
  }
}

// Whether the due batch may be committed now: once a flush that began after
// it fell due has ended (asked for here the first time), so that the
// recording threads go on while it runs.
bool flushedAhead(CatalogueBatch& batch) {
  if (!batch.flusher.joinable()) {
    flushOrSay();
    return true;
  }
  std::lock_guard guard(batch.flushLock);
  if (batch.commitAfter == 0) {
    batch.commitAfter = batch.flushesStarted + 1;
    batch.flushWake.notify_one();
    return false;
  }
  if (batch.flushesEnded < batch.commitAfter) return false;
  batch.commitAfter = 0;
  return true;
}

// The batch is no longer open: from here on every version commits on its
// own, its objects flushed one by one.
void endBatch(CatalogueBatch& batch) {
  if (batch.flusher.joinable()) {
    batch.flusher.request_stop();
    batch.flusher.join();
  }
  batch.settings.run.blocks.batchOpen.store(false);
  dropKeptStatements(batch.settings.run);
  batch.open = false;
}

bool onDisk(const DBHandle& h) { return h.db != nullptr && h.mode == kDBOnDisk; }

// Opens the batch's transaction on one catalogue on disk; the handle then
// knows it is held, so that its loss is seen (transactionLost).
int beginOne(DBHandle& h) {
  if (!onDisk(h)) return 0;
  const int rc = beginDBTransSQL(h.db);
  h.batchHeld = rc == 0 && !sqlite3_get_autocommit(h.db);
  return rc;
}

int beginAll(Settings& s) {
  for (DBHandle& h : s.catalogues.vaultDB)
    if (const int rc = beginOne(h); rc != 0) return rc;
  return beginOne(s.catalogues.fsDB);
}

// A held transaction that is no longer open was rolled back by SQLite (a
// full disk, an I/O error) with every row of the batch in it: that is a
// failure, never a commit with nothing to do. True when h lost it.
bool reportLost(DBHandle& h) {
  if (!transactionLost(h)) return false;
  h.batchHeld = false;
  logMessage(nullptr, kLogError,
             "The catalogue [%s] lost the rows of the last batch of the backup (a full disk or an I/O error)",
             h.path.c_str());
  return true;
}

int endOne(DBHandle& h) {
  if (!h.batchHeld) return 0;
  const int rc = retryDBBusy(kDBStepMs, [&] { return endDBTransSQL(h.db); }, h.db);
  if (rc == 0 || sqlite3_get_autocommit(h.db)) h.batchHeld = false;
  return rc;
}

void rollbackOne(DBHandle& h) {
  // Left open, the transaction would carry the batch's rows into the next commit.
  if (onDisk(h) && !sqlite3_get_autocommit(h.db) && execSQL(h.db, "ROLLBACK;", true) != 0)
    logMessage(nullptr, kLogError, "Could not roll back the rows of the catalogue [%s]", h.path.c_str());
  h.batchHeld = false;
}

void rollbackAll(Settings& s) {
  for (DBHandle& h : s.catalogues.vaultDB) rollbackOne(h);
  rollbackOne(s.catalogues.fsDB);
}

// Whether a catalogue of the batch lost its transaction since it began.
bool anyLost(Settings& s) {
  if (transactionLost(s.catalogues.fsDB)) return true;
  return std::any_of(s.catalogues.vaultDB.begin(), s.catalogues.vaultDB.end(),
                     [](const DBHandle& h) { return transactionLost(h); });
}

// Whether a catalogue that no other thread is using now lost its
// transaction. A file counted in checks the catalogues it can have at once
// and waits for none: waiting for the catalogue another recording thread
// holds, at every file, left the two recording threads taking turns. A loss
// on a catalogue in use is seen by the next file counted in that finds it
// free, or by the commit, which checks every one; meanwhile a recording on
// that catalogue fails at its own begin (DBTransaction).
bool lostSeenInPassing(Settings& s) {
  const auto lostIfFree = [](DBHandle& h) {
    std::unique_lock guard(h.lock, std::try_to_lock);
    return guard.owns_lock() && transactionLost(h);
  };
  if (lostIfFree(s.catalogues.fsDB)) return true;
  return std::any_of(s.catalogues.vaultDB.begin(), s.catalogues.vaultDB.end(), lostIfFree);
}

// The vault databases before fs.db. A failure rolls back what is left, so
// that no handle stays inside a transaction nobody will end; a catalogue
// that lost its transaction before the commit makes every one roll back.
int commitAll(Settings& s) {
  const StepTimer timer("cut and store: catalogue commits");
  if (anyLost(s)) {
    for (DBHandle& h : s.catalogues.vaultDB) reportLost(h);
    reportLost(s.catalogues.fsDB);
    rollbackAll(s);
    logMessage(nullptr, kLogError, "Error committing the catalogues of the backup. err[%d]", kBatchLost);
    return kBatchLost;
  }
  if (const uint32_t err = vault_flush_deferred(); err != 0) {
    logMessage(nullptr, kLogError,
               "Error %u making stored blocks durable; the files of the last batch will be backed up again", err);
    rollbackAll(s);
    return static_cast<int>(err);
  }
  int result = 0;
  for (DBHandle& h : s.catalogues.vaultDB)
    if (const int rc = endOne(h); rc != 0 && result == 0) result = rc;
  if (result != 0) {
    rollbackAll(s);
  } else {
    result = endOne(s.catalogues.fsDB);
    if (result != 0) rollbackOne(s.catalogues.fsDB);
  }
  if (result != 0) logMessage(nullptr, kLogError, "Error committing the catalogues of the backup. err[%d]", result);
  return result;
}

// A batch that could not be committed (rc, logged by commitAll, which
// rolled every catalogue back): its block rows are gone while its blocks
// stay in the run's table, and files still to come may name them. The run
// ends, and the batch's versions stay pending for the next run.
int batchLost(CatalogueBatch& batch, int rc) {
  endBatch(batch);
  batch.settings.run.blocks.batchLost.store(true);
  batch.settings.run.fatalFlag.store(1);
  logMessage(nullptr, kLogFatal, "The catalogues of the backup could not be committed; the backup stops here");
  return rc;
}

}  // namespace

CatalogueBatch::CatalogueBatch(Settings& s) : settings(s) {}

// A failed close is an Error there, which fails the run.
CatalogueBatch::~CatalogueBatch() { (void)closeCatalogueBatch(*this); }

int openCatalogueBatch(CatalogueBatch& batch) {
  std::lock_guard counting(batch.lock);
  auto guards = lockAllCatalogues(batch.settings.catalogues);
  const int rc = beginAll(batch.settings);
  if (rc != 0) {
    rollbackAll(batch.settings);
    return rc;
  }
  batch.open = true;
  batch.files = 0;
  batch.since = std::chrono::steady_clock::now();
  batch.settings.run.blocks.batchLost.store(false);
  batch.settings.run.blocks.batchOpen.store(true);
  batch.commitAfter = 0;
  try {
    batch.flusher = std::jthread(flushInBackground, std::ref(batch));
  } catch (const std::system_error&) {
    // Without the thread every commit flushes all it needs itself.
  }
  return 0;
}

int batchFileDone(CatalogueBatch& batch) {
  std::lock_guard counting(batch.lock);
  if (!batch.open) return 0;
  ++batch.files;
  // Most of what the commit must make durable is flushed before the
  // catalogues are locked: the flush under the locks, which the recording
  // threads wait for, then has only what was stored meanwhile.
  // A catalogue seen to have lost its transaction (lostSeenInPassing) ends
  // the batch there: the files recorded meanwhile would name rows that are
  // gone.
  const uint64_t own = batch.settings.run.catalogueBatchFiles;
  const uint64_t batchFiles = own != 0 ? own : kBatchFiles;
  const bool due = batch.files >= batchFiles || std::chrono::steady_clock::now() - batch.since >= kBatchSeconds;
  if (!due) {
    if (!lostSeenInPassing(batch.settings)) return 0;
    auto guards = lockAllCatalogues(batch.settings.catalogues);
    return batchLost(batch, commitAll(batch.settings));
  }
  if (!flushedAhead(batch)) return 0;
  int rc = insertQueuedBlockRows(batch.settings);
  auto guards = lockAllCatalogues(batch.settings.catalogues);
  if (rc == 0) rc = commitAll(batch.settings);
  if (rc != 0) return batchLost(batch, rc);
  if (beginAll(batch.settings) != 0) {
    rollbackAll(batch.settings);
    endBatch(batch);
    return 0;
  }
  batch.files = 0;
  batch.since = std::chrono::steady_clock::now();
  return 0;
}

int closeCatalogueBatch(CatalogueBatch& batch) {
  std::lock_guard counting(batch.lock);
  if (!batch.open) return 0;
  int rc = insertQueuedBlockRows(batch.settings);
  auto guards = lockAllCatalogues(batch.settings.catalogues);
  if (rc == 0) {
    rc = commitAll(batch.settings);
  } else {
    rollbackAll(batch.settings);
  }
  endBatch(batch);
  return rc;
}

RunStatement::RunStatement(const RunState& run, sqlite3* db, const char* sql) : st_(keptStatement(run, db, sql)) {
  if (st_ != nullptr) return;
  (void)own_.prepare(db, sql);  // the result stays as prepareResult()
  st_ = &own_;
}

RunStatement::~RunStatement() {
  if (st_ != &own_) st_->reset();
}

int insertBlockRow(Settings& s, const BlockRow& row) {
  for (int slot = 0; slot < kVaultSlots; ++slot) {
    if ((row.slots & (1u << slot)) == 0) continue;
    // Inserted outside the lost transaction, the row would commit at once,
    // ahead of the flush of its object.
    if (transactionLost(s.catalogues.vaultDB[static_cast<size_t>(slot)])) return kBatchLost;
    if (insertKeptBlockRow(s.run, s.catalogues.vaultDB[static_cast<size_t>(slot)], row)) continue;
    const int rc = insertBlockInVDB(s.catalogues, row.words, row.blockID, row.rh, row.bytes, slot);
    if (rc != 0) {
      logMessage(nullptr, kLogError, "Error inserting block in VDB. err[%d]", rc);
      return rc;
    }
  }
  return 0;
}

bool queueBlockRow(const RunState& run, const BlockRow& row) {
  QueuedBlockRows& q = queued(run);
  std::lock_guard guard(q.lock);
  if (!run.blocks.batchOpen.load() && !run.blocks.rowsHeld.load()) return false;
  q.rows.push_back(row);
  return true;
}

int lostBatchResult(const RunState& run) { return run.blocks.batchLost.load() ? kBatchLost : 0; }

int insertQueuedBlockRows(Settings& s) {
  if (const int rc = lostBatchResult(s.run); rc != 0) return rc;
  QueuedBlockRows& q = queued(s.run);
  std::lock_guard drain(q.draining);
  std::vector<BlockRow> rows;
  {
    std::lock_guard guard(q.lock);
    rows.swap(q.rows);
  }
  if (rows.empty()) return 0;
  uint32_t slots = 0;
  for (const BlockRow& row : rows) slots |= row.slots;
  std::vector<std::unique_lock<std::recursive_mutex>> guards;
  for (int slot = 0; slot < kVaultSlots; ++slot)
    if ((slots & (1u << slot)) != 0) guards.push_back(lockDB(s.catalogues.vaultDB[static_cast<size_t>(slot)]));
  size_t done = 0;
  int rc = 0;
  // Rows left over from a batch that has ended commit one by one: their
  // objects are made durable first.
  if (const uint32_t err = flushBeforeRows(s); err != 0) rc = static_cast<int>(err);
  for (; rc == 0 && done < rows.size(); ++done)
    if ((rc = insertBlockRow(s, rows[done])) != 0) break;
  if (rc == 0) return 0;
  // What is left goes back in front of what was queued meanwhile.
  std::lock_guard guard(q.lock);
  q.rows.insert(q.rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(done), rows.end());
  return rc;
}

void holdBlockRows(RunState& run, bool held) {
  QueuedBlockRows& q = queued(run);
  std::lock_guard guard(q.lock);
  run.blocks.rowsHeld.store(held);
}

uint32_t flushBeforeRows(const Settings& s) {
  if (objectFlushesDeferred(s) || !vault_flush_owed()) return 0;
  const uint32_t err = vault_flush_deferred();
  if (err != 0) logMessage(nullptr, kLogError, "Error %u making a stored block durable", err);
  return err;
}

bool objectFlushesDeferred(const Settings& s) {
  if (s.run.blocks.batchOpen.load() || s.run.blocks.rowsHeld.load()) return true;
  if (s.catalogues.fsDB.mode != kDBInMemory) return false;
  return std::none_of(s.catalogues.vaultDB.begin(), s.catalogues.vaultDB.end(),
                      [](const DBHandle& h) { return h.mode == kDBOnDisk; });
}

}  // namespace vorn
