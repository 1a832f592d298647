// The catalogue batch of a backup run: the versions recorded by the run's
// workers go into one transaction on fs.db and on every vault database on
// disk, committed every kBatchFiles files or kBatchSeconds seconds, not one
// commit (and one flush of each database) per file.
//
// A commit holds every catalogue's lock, so nothing is recorded meanwhile;
// it makes every block object written without a flush durable first
// (vault_flush_deferred, vault_backend.h; most of them already are, by the batch's
// flusher thread every kFlushEvery and by the flush a due commit asks of it
// before the locks are taken), then commits the vault databases and fs.db
// last: a file fs.db records as done has its block rows and its objects on
// disk, whenever the process ends. A run killed before a commit loses the
// versions of the open batch, which the next run backs up again.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/config/settings.h"
#include "engine/foundation/keys/digests.h"

namespace vorn {

// The versions of a batch unless the run sets its own (catalogueBatchFiles).
constexpr uint64_t kBatchFiles = 20000;
constexpr auto kBatchSeconds = std::chrono::seconds(5);
constexpr auto kFlushEvery = std::chrono::milliseconds(500);

struct CatalogueBatch {
  explicit CatalogueBatch(Settings& settings);
  ~CatalogueBatch();  // commits what the batch holds (closeCatalogueBatch)
  CatalogueBatch(const CatalogueBatch&) = delete;
  CatalogueBatch& operator=(const CatalogueBatch&) = delete;

  Settings& settings;
  // The run's thread and the pool's recorder both count files in: the
  // fields below and every commit are under it.
  std::mutex lock;
  bool open = false;
  uint64_t files = 0;  // counted in since the last commit
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  // The flusher thread's: under flushLock. Flushes are numbered as they
  // start; a due commit asks for the next one and is made at the first file
  // counted once that flush has ended.
  std::mutex flushLock;
  std::condition_variable_any flushWake;
  uint64_t flushesStarted = 0, flushesEnded = 0;
  uint64_t commitAfter = 0;  // the flush the due commit waits for; 0 when none is asked
  std::jthread flusher;      // while open: makes stored objects durable ahead of the commits
};

// Opens the batch on every catalogue on disk. 0, or the SQLite code (the
// batch is then not open and every version commits on its own, as before).
[[nodiscard]] int openCatalogueBatch(CatalogueBatch& batch);
// Counts a recorded (or failed) file and commits when the batch is due; the
// next batch opens at once. What the commit must make durable is flushed
// first by the flusher thread while files go on being counted: the due
// batch is committed at the first file counted once that flush has ended
// (at once, after a flush here, when there is no flusher thread). 0, or the
// failure of the commit (logged): the batch's rows are then rolled back
// while its blocks stay in the run's table, so the run is stopped (fatal
// flag) and insertQueuedBlockRows fails from then on: no version that may
// name those blocks is recorded until the next batch opens. A catalogue
// that lost the batch's transaction (SQLite rolls it back on a full disk or
// an I/O error) fails the batch the same way at the next file counted, due
// or not, and nothing of it commits on the other catalogues.
[[nodiscard]] int batchFileDone(CatalogueBatch& batch);
// Commits and ends the batch. 0, or the failure (an Error, which fails the
// run); with a failed flush of the objects or a lost transaction nothing of
// the batch is committed.
[[nodiscard]] int closeCatalogueBatch(CatalogueBatch& batch);

// The statements a run repeats for every file are prepared once per
// connection while a batch is open, and kept until it ends: the caller holds
// the connection's lock while it uses one. Without an open batch the
// statement is prepared for the one use, as before. It comes with no
// bindings and is rewound when the user is done.
class RunStatement {
 public:
  RunStatement(const RunState& run, sqlite3* db, const char* sql);
  ~RunStatement();
  RunStatement(const RunStatement&) = delete;
  RunStatement& operator=(const RunStatement&) = delete;
  DBStatement& operator*() { return *st_; }
  DBStatement* operator->() { return st_; }

 private:
  DBStatement own_;
  DBStatement* st_;
};

// A stored block's row for the vault databases of the slots in `slots` (bit
// n = slot n).
struct BlockRow {
  uint32_t slots = 0;
  DigestWords words{};
  int64_t blockID = 0, rh = 0, bytes = 0;
};

// Inserts a block's row into the vault database of each of its slots (one
// that holds the block already is left as it is). The caller holds those
// databases' locks. 0, or the failure.
[[nodiscard]] int insertBlockRow(Settings& settings, const BlockRow& row);

// While a batch is open the block store does not insert a stored block's
// rows itself, which would make every storing thread wait for the vault
// databases' locks: it queues them here (a short lock of their own) and
// true is returned. False when no batch is open: the caller inserts them.
[[nodiscard]] bool queueBlockRow(const RunState& run, const BlockRow& row);
// SQLITE_ABORT from the moment a batch is lost (batchFileDone) until the
// next one opens, else 0. A version whose block rows were recorded in the
// lost batch must not be recorded after it: its block map went with it.
int lostBatchResult(const RunState& run);

// Inserts every queued row (the vault databases' locks taken here). A
// version is recorded, and a batch committed, only after this returned 0:
// a version names only blocks whose rows went in before it. On a failure
// the rows not inserted stay queued, so every later call fails again and
// no version that may name them is ever recorded. 0, or the failure.
[[nodiscard]] int insertQueuedBlockRows(Settings& settings);

// While held, blocks stored before the run's batch opens (cut ahead of the
// run while the scan goes on) are treated as in a batch: their rows are
// queued and their objects written without a flush. Once the hold ends, the
// batch's commits (or insertQueuedBlockRows without a batch, which flushes
// first) make the objects durable and insert the rows before any version
// names them. A holder ends the hold before it records anything itself.
void holdBlockRows(RunState& run, bool held);

// Whether block objects may be written without a flush of their own: a
// batch is open, rows are held, or every catalogue is held in memory and
// written back (after a flush of the objects) by saveMemoryDB.
bool objectFlushesDeferred(const Settings& settings);

// Block rows inserted while objectFlushesDeferred is false go in one by one:
// the objects owed a flush are made durable first (vault_flush_deferred),
// under the vault databases' locks the caller holds. 0, or the failure of
// the flush (logged), after which no row may go in.
[[nodiscard]] uint32_t flushBeforeRows(const Settings& settings);

}  // namespace vorn
