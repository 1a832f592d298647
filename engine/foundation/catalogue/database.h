// The database access layer: every SQLite access of the engine goes through
// it. SQL text is UTF-8 (the files themselves are UTF-16le, which SQLite
// converts). Outside values reach SQL only through bound parameters
// (DBStatement in db_statement.h); the exec helpers are for fixed statements.
//
// Busy rule: a call whose primary result is 5 (busy) or 6 (locked) is tried
// again: another connection holds the file and will let it go. Any other
// failure (an I/O error, a full disk, a read-only file) is returned at once:
// trying again would not change it, or would run a statement on its own
// after SQLite rolled its transaction back. The first try runs at once,
// before each further try the caller sleeps one step (50 ms, 100 ms for an
// open) and a counter that starts at one step grows by one step; no try starts
// once the counter has reached the limit (20 s): at most 400 tries, 200 for an
// open. The result of the last try is returned.
//
// Threads: a connection is opened full-mutex and shared by the threads of a
// run. Callers that share a handle's connection with a thread that may open a
// transaction on it are serialised by the handle's lock: DBTransaction holds
// it from BEGIN to END, lockDB() holds it around single statements, and the
// handle-taking helpers below take it themselves. So a transaction never
// carries, commits or rolls back another thread's statements, and a write-back
// never copies a transaction that is still open.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/config/db_handle.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vorn {

struct SettingsCatalogues;

constexpr int kDBStepMs = 50;
constexpr int kDBOpenStepMs = 100;
constexpr int kDBBusyLimitMs = 20000;

// Connection flags: read-write, create, full mutex / read-write, full mutex.
constexpr int kDBDiskFlags = 0x10006;
constexpr int kDBMemoryFlags = 0x10002;

// The limit of the busy rule; tests shorten it. A value <= 0 restores 20 s.
void setDBBusyLimitMs(int ms);
int dbBusyLimitMs();
// How many busy retries (sleeps) this process has made so far.
uint64_t dbBusyRetryCount();
// Runs call under the busy rule with the given step. Given the connection,
// a try that failed and took the connection out of the transaction it was
// in is not repeated: SQLite rolls the whole transaction back on a full disk
// or an I/O error, and the repeat would run on its own, committed at once,
// outside the transaction its caller counts on.
[[nodiscard]] int retryDBBusy(int stepMs, const std::function<int()>& call, sqlite3* db = nullptr);

// Every line this layer and the schema functions log also goes to the
// observer when one is set (tests).
using DBLogObserver = std::function<void(int level, const std::string& line)>;
void setDBLogObserver(DBLogObserver observer);

// Called with the connection whenever a statement of the calls below meets
// a damaged file (SQLITE_CORRUPT or SQLITE_NOTADB), so that the file is
// checked again before its next use; null: none.
using DBDamageObserver = void (*)(sqlite3* db);
void setDBDamageObserver(DBDamageObserver observer);

// A database path is usable when it names a regular file (a link is
// followed) or nothing yet; anything else (a FIFO, a device, a folder) is
// refused with an error line, before SQLite opens it.
[[nodiscard]] bool isDBFileUsable(const std::string& file);

// Low-level calls, each under the busy rule; a path that is not usable is
// refused at once with SQLITE_CANTOPEN.
[[nodiscard]] int openDBRetry(const std::string& file, sqlite3** db, int flags, const char* vfs = nullptr);
// Sets *stmt to null first; the text ends at its end or its first NUL.
[[nodiscard]] int prepareSQL(sqlite3* db, std::string_view sql, sqlite3_stmt** stmt, const char** tail = nullptr);
[[nodiscard]] int stepSQL(sqlite3_stmt* stmt);
// 0 for a null statement, else the last step's failure again: the result may
// be dropped by a caller that saw the step's.
int finalizeSQL(sqlite3_stmt* stmt);

// Statements without rows. 0, or the SQLite code (100 when the statement
// produced a row). Not quiet, a failure logs "ERROR-2- ..." (prepare) or
// "ERROR-1- ..." (step) at level -5; quiet changes only the logging. An
// exception trapped in it gives kExecSQLTrapped, logged "TRAP SQL ...".
constexpr int kExecSQLTrapped = -706;
[[nodiscard]] int execSQL(sqlite3* db, std::string_view sql, bool quiet);
[[nodiscard]] int execSQLRetry(sqlite3* db, std::string_view sql);       // execSQL under the busy rule
[[nodiscard]] int execSQLRetryQuiet(sqlite3* db, std::string_view sql);  // the same, quiet
// The same on a handle, under the handle's lock.
[[nodiscard]] int execSQLRetry(DBHandle& h, std::string_view sql);
[[nodiscard]] int execSQLRetryQuiet(DBHandle& h, std::string_view sql);

// "BEGIN;" / "END;" through quiet execSQL; result 1 (a transaction already
// open, or none to end) counts as 0. These are the steps of DBTransaction;
// code that shares a connection uses DBTransaction, which holds the lock.
[[nodiscard]] int beginDBTransSQL(sqlite3* db);
[[nodiscard]] int endDBTransSQL(sqlite3* db);

// Holds the handle's lock around statements of a thread that shares the
// connection.
std::unique_lock<std::recursive_mutex> lockDB(DBHandle& h);

// Holds the locks of fs.db and of every vault database, fs.db first and the
// vaults in slot order: the one order of every taker of more than one of
// these locks (the backup's catalogue batch, the self-healing passes that
// write fs.db while they read a vault).
std::vector<std::unique_lock<std::recursive_mutex>> lockAllCatalogues(SettingsCatalogues& catalogues);

// Group commits, for a connection whose rows may reach the disk a moment
// late (status.db's progress and stage rows, a few every second, each
// commit costing several flushes). Every DBTransaction on the handle joins
// one shared transaction, which is committed once it has been open ms
// milliseconds: by the next DBTransaction, or within about ms more by a
// thread of the handle's; and at once by commitGroup and closeDB (a caller
// that copies the file commits first). The connection itself reads its rows
// at once; other connections and processes see them when the group commits.
// A crash loses the open group's rows only: the journal rolls it back whole.
// Until closeDB.
void enableGroupCommit(DBHandle& h, int ms);
// Commits the handle's open group now. 0; the SQLite error of the commit
// (logged; the group stays open for a later try unless the failure rolled
// it back); or SQLITE_ABORT when rows written since the last commit were
// lost: SQLite rolled their group back under its writers (a full disk, an
// I/O error inside it). A loss is reported once, to the first of
// commitGroup or a DBTransaction's commit that comes after it.
[[nodiscard]] int commitGroup(DBHandle& h);
// Commits the open group when it has been open its time: 0 otherwise, or
// the commit's error. A lost group is left for commitGroup or the next
// transaction's commit to report.
[[nodiscard]] int commitAgedGroup(DBHandle& h);
// Whether the handle's open group was rolled back under its writers; if so
// it is closed and its loss kept for the next report.
bool noteLostGroup(DBHandle& h);
// SQLITE_ABORT once for a kept loss of a group (and forgets it), else 0.
[[nodiscard]] int takeGroupLoss(DBHandle& h);

// Whether the transaction a batch keeps open on the handle (batchHeld) is
// gone: a full disk or an I/O error made SQLite roll it back. Nothing may be
// written on the connection then, or it would commit on its own. The caller
// holds the handle's lock.
[[nodiscard]] bool transactionLost(const DBHandle& h);

// A deferred transaction on a shared handle, with the handle's lock held for
// its whole life. commit() runs "END;"; commitAndBegin() commits a batch and
// opens the next one. Leaving the scope without commit() rolls back: a caller
// that stops half-way must not leave half of its work behind.
//
// A transaction that SQLite rolled back under it (a full disk, an I/O error)
// does not commit: commit() gives SQLITE_ABORT. On a handle with group
// commits, commit() gives SQLITE_ABORT when the group it joined, or one
// before it whose loss nobody reported yet, was rolled back. One begun on a handle whose
// batch transaction was lost gives SQLITE_ABORT as its beginResult().
class DBTransaction {
 public:
  explicit DBTransaction(DBHandle& h);
  ~DBTransaction();
  DBTransaction(const DBTransaction&) = delete;
  DBTransaction& operator=(const DBTransaction&) = delete;

  [[nodiscard]] int beginResult() const { return beginResult_; }
  [[nodiscard]] int commit();
  [[nodiscard]] int commitAndBegin();
  [[nodiscard]] int rollback();

 private:
  DBHandle& handle_;
  std::unique_lock<std::recursive_mutex> guard_;
  int beginResult_ = 0;
  bool open_ = false;
  bool grouped_ = false;  // this transaction opened the handle's group
  void joinGroup();
};

// Doubles every double quote. Only for the status statements that a peer
// receives as SQL text; local SQL binds its values instead.
[[nodiscard]] std::string doubleQuotesSQL(std::string_view text);

// The catalogues list every backed-up file name and status.db the account's
// sessions: each database file this layer creates (and the temporary files a
// write-back or rebuild makes) is readable by its owner only (0600). SQLite
// gives a database's journal the mode of its main file, so the journals
// follow. Creates the empty file when path does not exist yet; 0 when it is
// there afterwards, else the Windows error.
[[nodiscard]] uint32_t createPrivateDBFile(const std::string& path);

// Handles. Each takes the handle's lock.
// A file that does not exist yet is created private (createPrivateDBFile).
[[nodiscard]] int openDiskDB(DBHandle& h, const std::string& path);
// An in-memory copy of path (empty when the file is missing or empty; the file
// is then created by the first write-back).
[[nodiscard]] int openMemoryDB(DBHandle& h, const std::string& path);
// Writes the handle's connection to path (copyDBViaBackupAPI to the file).
// A write-back to the handle's own file is left out while nothing was
// committed on the connection since the last one and the file is still the
// one it made (same inode, size and times); the deferred object writes are
// flushed either way.
[[nodiscard]] int writeMemoryDBToFile(DBHandle& h, const std::string& path);
// Copies a whole database with the online-backup interface. To the file: the
// copy goes into a private temporary file beside path (journal off), which is
// flushed
// and renamed over path, so a failure or crash leaves the old file whole; a
// connection with an open transaction is refused with 5 (busy). From the
// file: its main database replaces the connection's.
[[nodiscard]] int copyDBViaBackupAPI(sqlite3* db, const std::string& path, bool toFile);
// Writes an in-memory handle back to its file; nothing for one on disk.
[[nodiscard]] int saveMemoryDB(DBHandle& h);
// Writes an in-memory handle back, then closes; the handle always ends closed.
[[nodiscard]] int closeDB(DBHandle& h);
// closeDB on fsDB, statusDB and the eight vaultDB handles, in that order.
void closeAllDBs(SettingsCatalogues& catalogues);

}  // namespace vorn
