#include "engine/runs/catalogue_batch.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <stop_token>
#include <system_error>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/log/logger.h"
#include "platform/file_sync.h"

namespace vorn {

namespace {

// Set while a run's batch is open: block stores read it from every thread.
std::atomic<bool> g_batchOpen{false};

// The statements kept while the batch is open, by connection and text (a
// literal of the caller). They are finalized when the batch ends, under
// every catalogue's lock, so no user holds one then.
struct KeptStatements {
  std::mutex lock;
  std::map<std::pair<sqlite3*, const char*>, std::unique_ptr<DBStatement>> statements;
};

KeptStatements& kept() {
  static KeptStatements k;
  return k;
}

DBStatement* keptStatement(sqlite3* db, const char* sql) {
  if (!g_batchOpen.load()) return nullptr;
  KeptStatements& k = kept();
  std::lock_guard guard(k.lock);
  std::unique_ptr<DBStatement>& st = k.statements[{db, sql}];
  if (!st) st = std::make_unique<DBStatement>(db, sql);
  return st.get();
}

void dropKeptStatements() {
  KeptStatements& k = kept();
  std::lock_guard guard(k.lock);
  k.statements.clear();
}

// Makes the objects owed a flush durable every kFlushEvery until stopped, so
// that the flush under the catalogue locks at a commit, which every worker
// waits for, has only what was stored since. A failure here is left to that
// flush, whose result is the one that counts.
void flushInBackground(std::stop_token stop) {
  std::mutex lock;
  std::condition_variable_any wake;
  std::unique_lock guard(lock);
  for (;;) {
    wake.wait_for(guard, stop, kFlushEvery, [] { return false; });
    if (stop.stop_requested()) return;
    if (platform::flushOwed()) platform::flushDeferredWrites();
  }
}

// The batch is no longer open: from here on every version commits on its
// own, its objects flushed one by one.
void endBatch(CatalogueBatch& batch) {
  if (batch.flusher.joinable()) {
    batch.flusher.request_stop();
    batch.flusher.join();
  }
  g_batchOpen.store(false);
  dropKeptStatements();
  batch.open = false;
}

bool onDisk(const DBHandle& h) { return h.db != nullptr && h.mode == kDBOnDisk; }

// fs.db first, then the vault databases in slot order: the order of every
// taker of more than one of these locks.
std::vector<std::unique_lock<std::recursive_mutex>> lockAll(Settings& s) {
  std::vector<std::unique_lock<std::recursive_mutex>> guards;
  guards.push_back(lockDB(s.fsDB));
  for (DBHandle& h : s.vaultDB) guards.push_back(lockDB(h));
  return guards;
}

int beginAll(Settings& s) {
  for (DBHandle& h : s.vaultDB)
    if (onDisk(h))
      if (const int rc = beginDBTransSQL(h.db); rc != 0) return rc;
  return onDisk(s.fsDB) ? beginDBTransSQL(s.fsDB.db) : 0;
}

int endOne(DBHandle& h) {
  if (!onDisk(h) || sqlite3_get_autocommit(h.db)) return 0;
  return retryDBBusy(kDBStepMs, [&] { return endDBTransSQL(h.db); });
}

void rollbackOne(DBHandle& h) {
  if (onDisk(h) && !sqlite3_get_autocommit(h.db)) execSQL(h.db, "ROLLBACK;", true);
}

// The vault databases before fs.db. A failure rolls back what is left, so
// that no handle stays inside a transaction nobody will end.
int commitAll(Settings& s) {
  if (const uint32_t err = platform::flushDeferredWrites(); err != 0) {
    logMessage(nullptr, kLogError,
               "Error %u making stored blocks durable; the files of the last batch will be backed up again", err);
    for (DBHandle& h : s.vaultDB) rollbackOne(h);
    rollbackOne(s.fsDB);
    return static_cast<int>(err);
  }
  int result = 0;
  for (DBHandle& h : s.vaultDB)
    if (const int rc = endOne(h); rc != 0 && result == 0) result = rc;
  if (result != 0) {
    for (DBHandle& h : s.vaultDB) rollbackOne(h);
    rollbackOne(s.fsDB);
  } else {
    result = endOne(s.fsDB);
    if (result != 0) rollbackOne(s.fsDB);
  }
  if (result != 0) logMessage(nullptr, kLogError, "Error committing the catalogues of the backup. err[%d]", result);
  return result;
}

}  // namespace

CatalogueBatch::CatalogueBatch(Settings& s) : settings(s) {}

CatalogueBatch::~CatalogueBatch() { closeCatalogueBatch(*this); }

int openCatalogueBatch(CatalogueBatch& batch) {
  auto guards = lockAll(batch.settings);
  const int rc = beginAll(batch.settings);
  if (rc != 0) {
    for (DBHandle& h : batch.settings.vaultDB) rollbackOne(h);
    rollbackOne(batch.settings.fsDB);
    return rc;
  }
  batch.open = true;
  batch.files = 0;
  batch.since = std::chrono::steady_clock::now();
  g_batchOpen.store(true);
  try {
    batch.flusher = std::jthread(flushInBackground);
  } catch (const std::system_error&) {
    // Without the thread every commit flushes all it needs itself.
  }
  return 0;
}

int batchFileDone(CatalogueBatch& batch) {
  if (!batch.open) return 0;
  ++batch.files;
  if (batch.files < kBatchFiles && std::chrono::steady_clock::now() - batch.since < kBatchSeconds) return 0;
  auto guards = lockAll(batch.settings);
  const int rc = commitAll(batch.settings);
  if (rc != 0 || beginAll(batch.settings) != 0) {
    for (DBHandle& h : batch.settings.vaultDB) rollbackOne(h);
    rollbackOne(batch.settings.fsDB);
    endBatch(batch);
    return rc;
  }
  batch.files = 0;
  batch.since = std::chrono::steady_clock::now();
  return 0;
}

int closeCatalogueBatch(CatalogueBatch& batch) {
  if (!batch.open) return 0;
  auto guards = lockAll(batch.settings);
  const int rc = commitAll(batch.settings);
  endBatch(batch);
  return rc;
}

RunStatement::RunStatement(sqlite3* db, const char* sql) : st_(keptStatement(db, sql)) {
  if (st_ != nullptr) return;
  own_.prepare(db, sql);
  st_ = &own_;
}

RunStatement::~RunStatement() {
  if (st_ != &own_) st_->reset();
}

bool objectFlushesDeferred(const Settings& s) {
  if (g_batchOpen.load()) return true;
  if (s.fsDB.mode != kDBInMemory) return false;
  return std::none_of(s.vaultDB.begin(), s.vaultDB.end(), [](const DBHandle& h) { return h.mode == kDBOnDisk; });
}

}  // namespace vorn
