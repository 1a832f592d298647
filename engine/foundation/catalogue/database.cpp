// Busy rule, statements, execution and transactions of the database layer.
#include "engine/foundation/catalogue/database.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/foundation/catalogue/db_log.h"
#include "engine/foundation/catalogue/db_vfs.h"
#include "engine/foundation/config/settings.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "platform/errors.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// SQLite counts every allocation it makes for its memory statistics under
// one mutex for the whole process, which nothing here reads; with several
// threads recording into their own catalogues at once, that mutex was the
// lock they waited for most. It can only be turned off before SQLite
// starts: before main.
const bool g_sqliteMemoryStatisticsOff = [] {
  return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
}();

// Every database's I/O passes the fault seam (db_vfs.h). Registering
// starts SQLite, so it comes after the configuration above.
const bool g_seamFileLayer = registerSeamVFS() == SQLITE_OK;

// The busy limit is a setting of the process (tests shorten it); the retries
// are counted for the whole process, on every connection.
std::atomic<int> g_busyLimitMs{kDBBusyLimitMs};
std::atomic<uint64_t> g_busyRetries{0};

bool isRetryable(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

long lastWinError() { return static_cast<long>(platform::getLastError()); }

}  // namespace

void setDBBusyLimitMs(int ms) { g_busyLimitMs = ms > 0 ? ms : kDBBusyLimitMs; }
int dbBusyLimitMs() { return g_busyLimitMs; }
uint64_t dbBusyRetryCount() { return g_busyRetries; }

int retryDBBusy(int stepMs, const std::function<int()>& call, sqlite3* db) {
  const int limit = g_busyLimitMs;
  const bool inTransaction = db != nullptr && !sqlite3_get_autocommit(db);
  int rc = call();
  for (int waited = stepMs; isRetryable(rc) && waited < limit; waited += stepMs) {
    if (inTransaction && sqlite3_get_autocommit(db)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    ++g_busyRetries;
    rc = call();
  }
  return rc;
}

bool isDBFileUsable(const std::string& file) {
  if (file.empty() || file == ":memory:" || file.starts_with("file:")) return true;
  const platform::FileInfo info = platform::statFollowingLinks(file);
  if (!info.exists || info.isRegular) return true;
  dbLog(kLogError, "database [%s] is not a regular file (a FIFO, a device or a folder); it is not opened",
        file.c_str());
  platform::setLastError(platform::kErrorAccessDenied);
  return false;
}

int openDBRetry(const std::string& file, sqlite3** db, int flags, const char* vfs) {
  *db = nullptr;
  // Waiting would not turn it into a database: fail at once, not after the
  // busy rule's 20 s (a FIFO would block the open itself).
  if (!isDBFileUsable(file)) return SQLITE_CANTOPEN;
  int rc = retryDBBusy(kDBOpenStepMs, [&] {
    if (*db) sqlite3_close(*db);  // a failed open still hands back a connection
    *db = nullptr;
    return sqlite3_open_v2(file.c_str(), db, flags, vfs);
  });
  if (rc != SQLITE_OK && *db) {
    sqlite3_close(*db);
    *db = nullptr;
  }
  return rc;
}

namespace {

// One try of each; the exported forms below repeat them under the busy rule.
int prepareOnce(sqlite3* db, std::string_view sql, sqlite3_stmt** stmt, const char** tail) {
  if (*stmt) sqlite3_finalize(*stmt);
  *stmt = nullptr;
  return sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), stmt, tail);
}

int stepOnce(sqlite3_stmt* stmt) { return stmt ? sqlite3_step(stmt) : SQLITE_MISUSE; }

// Damage is met on a connection that carries no run: the observer told of it is the process's.
std::atomic<DBDamageObserver> g_damageObserver{nullptr};

// Passes rc through; a damaged file is reported to the observer first.
int noteDamage(sqlite3* db, int rc) {
  const int primary = rc & 0xff;
  if (db && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB))
    if (DBDamageObserver observer = g_damageObserver.load()) observer(db);
  return rc;
}

}  // namespace

void setDBDamageObserver(DBDamageObserver observer) { g_damageObserver.store(observer); }

int prepareSQL(sqlite3* db, std::string_view sql, sqlite3_stmt** stmt, const char** tail) {
  *stmt = nullptr;
  if (tail) *tail = nullptr;
  if (!db) return SQLITE_MISUSE;
  return noteDamage(db, retryDBBusy(kDBStepMs, [&] { return prepareOnce(db, sql, stmt, tail); }));
}

int stepSQL(sqlite3_stmt* stmt) {
  sqlite3* db = stmt ? sqlite3_db_handle(stmt) : nullptr;
  return noteDamage(db, retryDBBusy(kDBStepMs, [&] { return stepOnce(stmt); }, db));
}

int finalizeSQL(sqlite3_stmt* stmt) { return stmt ? sqlite3_finalize(stmt) : SQLITE_OK; }

int execSQL(sqlite3* db, std::string_view sql, bool quiet) {
  try {
    // One try each: execSQLRetry applies the busy rule to the whole statement.
    sqlite3_stmt* stmt = nullptr;
    int rc = db ? noteDamage(db, prepareOnce(db, sql, &stmt, nullptr)) : SQLITE_MISUSE;
    if (rc != SQLITE_OK) {
      int code = db ? sqlite3_errcode(db) : rc;
      if (!quiet && code != 0)
        dbLog(-5, "ERROR-2- SQL [%d] (SQL:%d;MSDN:%ld) statement[%.*s]", rc, code, lastWinError(),
              static_cast<int>(sql.size()), sql.data());
      finalizeSQL(stmt);
      return rc;
    }
    rc = noteDamage(db, stepOnce(stmt));
    if (rc == SQLITE_DONE) {
      finalizeSQL(stmt);
      return 0;
    }
    // The step's own result: on a connection shared by threads the
    // connection's last error code may already belong to another statement.
    int code = sqlite3_errcode(db);
    if (!quiet && rc != 0)
      dbLog(-5, "ERROR-1- SQL [%d] (SQL:%d;MSDN:%ld) statement[%.*s]", rc, code, lastWinError(),
            static_cast<int>(sql.size()), sql.data());
    finalizeSQL(stmt);
    return rc;
  } catch (...) {
    logCaughtException("execSQL", false);
    dbLog(-5, "TRAP SQL [%d] (SQL:%d;MSDN:%ld) statement[%.*s]\n", 0, db ? sqlite3_errcode(db) : 0, lastWinError(),
          static_cast<int>(sql.size()), sql.data());
    return kExecSQLTrapped;
  }
}

int execSQLRetry(sqlite3* db, std::string_view sql) {
  return retryDBBusy(kDBStepMs, [&] { return execSQL(db, sql, false); }, db);
}

int execSQLRetryQuiet(sqlite3* db, std::string_view sql) {
  return retryDBBusy(kDBStepMs, [&] { return execSQL(db, sql, true); }, db);
}

int execSQLRetry(DBHandle& h, std::string_view sql) {
  auto guard = lockDB(h);
  return execSQLRetry(h.db, sql);
}

int execSQLRetryQuiet(DBHandle& h, std::string_view sql) {
  auto guard = lockDB(h);
  return execSQLRetryQuiet(h.db, sql);
}

int beginDBTransSQL(sqlite3* db) {
  int rc = execSQL(db, "BEGIN;", true);
  return rc == SQLITE_ERROR ? 0 : rc;
}

int endDBTransSQL(sqlite3* db) {
  int rc = execSQL(db, "END;", true);
  return rc == SQLITE_ERROR ? 0 : rc;
}

std::unique_lock<std::recursive_mutex> lockDB(DBHandle& h) { return std::unique_lock<std::recursive_mutex>(h.lock); }

std::vector<std::unique_lock<std::recursive_mutex>> lockAllCatalogues(SettingsCatalogues& catalogues) {
  std::vector<std::unique_lock<std::recursive_mutex>> guards;
  guards.push_back(lockDB(catalogues.fsDB));
  for (DBHandle& h : catalogues.vaultDB) guards.push_back(lockDB(h));
  return guards;
}

bool transactionLost(const DBHandle& h) { return h.batchHeld && h.db != nullptr && sqlite3_get_autocommit(h.db); }

// A transaction begun while this thread already has one open on the
// connection joins it: the outer owner commits or rolls back.
DBTransaction::DBTransaction(DBHandle& h) : handle_(h), guard_(h.lock) {
  if (!h.db) return;
  if (transactionLost(h)) {
    beginResult_ = SQLITE_ABORT;
    return;
  }
  if (h.groupCommitMs > 0) {
    joinGroup();
    return;
  }
  if (!sqlite3_get_autocommit(h.db)) return;
  beginResult_ = beginDBTransSQL(h.db);
  open_ = beginResult_ == 0 && !sqlite3_get_autocommit(h.db);
}

// An aged group is committed first; then this transaction joins the open
// group, or opens the next one.
void DBTransaction::joinGroup() {
  DBHandle& h = handle_;
  // A failed commit is logged and leaves the group open for this
  // transaction to join; a group it lost is reported by this transaction's
  // commit.
  (void)commitAgedGroup(h);
  noteLostGroup(h);
  if (!sqlite3_get_autocommit(h.db)) return;
  beginResult_ = beginDBTransSQL(h.db);
  if (beginResult_ != 0 || sqlite3_get_autocommit(h.db)) return;
  h.groupOpen = true;
  h.groupSince = std::chrono::steady_clock::now();
  grouped_ = true;
}

DBTransaction::~DBTransaction() {
  if (!open_ && !grouped_) return;
  // Left open, the transaction would carry this work into the next commit.
  if (const int rc = rollback(); rc != 0)
    dbLog(kLogError, "could not roll back an unfinished transaction: %s", sqlite3_errstr(rc));
}

int DBTransaction::commit() {
  // The group's commit makes it durable; until then it is this
  // connection's, and no longer this transaction's to roll back. A group
  // rolled back meanwhile took this transaction's rows (or earlier ones).
  grouped_ = false;
  if (handle_.groupCommitMs > 0) {
    noteLostGroup(handle_);  // reported just below
    return takeGroupLoss(handle_);
  }
  if (!open_) return 0;
  if (sqlite3_get_autocommit(handle_.db)) {
    open_ = false;
    return SQLITE_ABORT;  // rolled back under us: nothing of it is left to commit
  }
  // END can meet a busy reader in another process: retried, and the
  // transaction stays ours until it went through.
  int rc = retryDBBusy(kDBStepMs, [&] { return endDBTransSQL(handle_.db); }, handle_.db);
  if (rc == 0 || sqlite3_get_autocommit(handle_.db)) open_ = false;
  return rc;
}

int DBTransaction::commitAndBegin() {
  grouped_ = false;
  if (!open_) return 0;
  int rc = commit();
  if (rc != 0) return rc;
  rc = beginDBTransSQL(handle_.db);
  open_ = rc == 0 && !sqlite3_get_autocommit(handle_.db);
  return rc;
}

int DBTransaction::rollback() {
  if (grouped_) {
    // Nothing joined the group this transaction opened but its own rows.
    grouped_ = false;
    handle_.groupOpen = false;
  } else if (open_) {
    open_ = false;
  } else {
    return 0;
  }
  // SQLite may have rolled it back already (a full disk, an I/O error).
  return handle_.db == nullptr || sqlite3_get_autocommit(handle_.db) ? 0 : execSQL(handle_.db, "ROLLBACK;", true);
}

std::string doubleQuotesSQL(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  return out;
}

}  // namespace vorn
