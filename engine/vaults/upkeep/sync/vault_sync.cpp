// synchronizeVDB and synchronizeVaults: the blocks and contents one vault
// lacks are copied from another, through a hub.
#include "engine/foundation/config/own_files.h"
#include "engine/vaults/upkeep/sync/vault_sync.h"

#include <sqlite3.h>

#include <array>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/catalogue/rebuild/verified_open.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/summaries.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/vaults/upkeep/sync/vault_sync_internal.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// The %llu in the log formats needs exactly unsigned long long, which uint64_t need not be on
// every platform.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// In these statements main is the source's own database and attached_db the destination's file,
// attached to the same connection. Blocks are compared by blockID alone: with 1, 2 and 3 in the
// source and 2 in the destination, rows 1 and 3 come back.
constexpr const char* kMissingBlocksSQL =
    "SELECT blockID,i1,i2,i3,i4,bytes,rh FROM main.Blocks WHERE main.Blocks.blockID NOT IN (SELECT blockID from "
    "attached_db.Blocks) ORDER BY bytes DESC;";
// A content reaches the destination only with every block it uses there.
constexpr const char* kCopyInodesSQL =
    "INSERT INTO attached_db.Inodes (inodeID,blockID,blocknum) SELECT inodeID,blockID,blocknum FROM main.Inodes "
    "WHERE inodeID NOT IN (SELECT DISTINCT inodeID FROM attached_db.Inodes) AND inodeID NOT IN (SELECT DISTINCT "
    "inodeID FROM main.Inodes WHERE blockID NOT IN (SELECT blockID FROM attached_db.Blocks));";
// Run before the copy, this counts every content the destination lacks; run after it, only those
// still held back by a block that is not there.
constexpr const char* kHeldBackInodesSQL =
    "SELECT COUNT(DISTINCT inodeID) FROM main.Inodes WHERE inodeID NOT IN (SELECT DISTINCT inodeID FROM "
    "attached_db.Inodes);";

// The state of one source-to-destination pass, handed by reference from step to step. It holds
// references to synchronizeVDB's arguments, so it must not outlive that call.
struct Pair {
  Settings& s;
  int source, destination;
  const std::string& description;
  bool verbose;
  // The connection the destination is attached to: the SQL in this file for both databases runs
  // through it, under its lock.
  DBHandle& src;
  // Counts rows, not contents: a content of three blocks adds three. Stays 0 unless copyInodes
  // succeeds.
  uint64_t inodeRows = 0;
};

// Reads the connection's last error, so call it before anything else runs on db. The format must
// take an int and two strings, in that order.
void logSQL(sqlite3* db, const char* format, const char* sql) {
  logMessage(nullptr, kLogDebug, format, sqlite3_errcode(db), sql, sqlite3_errmsg(db));
}

// The blocks the destination lacks, largest first. 0, or a step code.
int missingBlocks(Pair& p, std::vector<SyncBlock>& blocks, uint64_t& bytes) {
  // The whole list is read into memory first, so that neither this lock nor the open SELECT lasts
  // into the transfers.
  auto guard = lockDB(p.src);
  DBStatement st(p.src.db, kMissingBlocksSQL);
  if (!st.ok()) {
    logMessage(nullptr, kLogFatal, "synchronization DB error encountered [%s], please contact technical support.",
               p.description.c_str());
    return syncCode(SyncResult::kCountFailed);
  }
  int step = SQLITE_DONE;
  while ((step = st.step()) == SQLITE_ROW) {
    SyncBlock b;
    b.blockID = st.int64At(0);
    b.words = {st.int64At(1), st.int64At(2), st.int64At(3), st.int64At(4)};
    b.bytes = st.int64At(5);
    // NULL becomes -1, which keeps it apart from a stored 0.
    b.rh = st.isNullAt(6) ? -1 : st.int64At(6);
    b.hex = digestToHex(wordsToDigest(b.words));
    // A negative size counts as 0; cast as it is, -1 would add 2^64 - 1 to the total.
    bytes += static_cast<uint64_t>(std::max<int64_t>(0, b.bytes));
    blocks.push_back(std::move(b));
    if (blocks.size() % 5000 == 0) syncTouch(p.s.run);
  }
  // The loop ends on an error as well as at the last row. A list cut short is given up here and
  // not transferred as if it were complete.
  if (step != SQLITE_DONE) {
    logSQL(p.src.db, "SQL error %d for statement [%s], reason [%s]", kMissingBlocksSQL);
    logMessage(nullptr, kLogFatal, "synchronization DB error encountered [%s], please contact technical support.",
               p.description.c_str());
    return syncCode(SyncResult::kCountFailed);
  }
  return 0;
}

// The block as a local file: the local vault's own object, or a cache copy
// fetched from the remote source (deleteAfter). 0, VAULT_RC_NOT_FOUND when
// the source answered that it lacks the object, or another failure.
int getBlock(Pair& p, const SyncBlock& b, std::string& file, bool& deleteAfter) {
  const std::string object = vault_block_object(p.s.config, p.source, b.hex);
  if (p.source == 0) {
    file = object;
    // The file is the vault's own object, not a copy: deleting it after use would destroy the
    // source's block.
    deleteAfter = false;
    if (platform::statPath(file).isRegular) return 0;
    logMessage(nullptr, kLogDebug, "synchronization download problem [%d]->[%d], could not find block [%s] in cache",
               p.source, p.destination, b.hex.c_str());
    return VAULT_RC_NOT_FOUND;
  }
  file = platform::joinPath(p.s.config.cache, b.hex);
  deleteAfter = true;
  const int rc = vault_download(p.s, 0, p.source, file, object, b.hex);
  if (rc == 0) return 0;
  // A failed download may leave part of a file, and fetchBlock removes nothing when it gets a
  // failure code.
  removeOwnFile(file);
  if (rc == 2 || rc == VAULT_RC_NOT_FOUND)
    logMessage(nullptr, kLogDebug,
               "synchronization download problem [%d]->[%d], could not find block [%s] or write file locally in cache",
               p.source, p.destination, b.hex.c_str());
  else
    logMessage(nullptr, kLogDebug, "synchronization download problem [%d]->[%d], problem %d encountered downloading block [%s]",
               p.source, p.destination, rc, b.hex.c_str());
  // Code 2 is folded into "not found", so fetchBlock tries it a second time; other failures are
  // returned as they are and end the fetch at once.
  return rc == 2 ? VAULT_RC_NOT_FOUND : rc;
}

// The block as a local file that reads back as its digest: a damaged copy
// is never spread to another vault. A copy that is missing or not sound is
// fetched once more, afresh, before the block may be dropped from the
// source's records (a download spoilt on its way, or a service that once
// answered that it lacks the object, says nothing of the object); a stop
// fetches nothing more and drops nothing.
bool fetchBlock(Pair& p, const SyncBlock& b, std::string& file, bool& deleteAfter) {
  // The hook may be unset; a block is then accepted as soon as getBlock delivers it.
  const auto& check = p.s.run.sinks.vaultSync.checkBlock;
  // Two rounds at most. Not found on read 1 leads to read 2; not found again returns false. The
  // check is told of the second read by its last argument, which a stop after read 1 keeps from
  // being reached.
  for (int read = 1;; ++read) {
    const int rc = getBlock(p, b, file, deleteAfter);
    const bool again = read == 1 && !syncStopped(p.s.run);
    if (rc == VAULT_RC_NOT_FOUND && again) continue;
    if (rc != 0) return false;
    if (!check || check(p.s, p.source, b.blockID, file, b.words, read == 2) == 0) return true;
    // Removes the cache copy so that the next read starts afresh. After a false return the caller
    // has no file left to delete.
    if (deleteAfter) removeOwnFile(file);
    if (!again) break;
  }
  logMessage(nullptr, kLogError, "synchronization problem [%d]->[%d], block [%s] does not read back as its digest",
             p.source, p.destination, b.hex.c_str());
  return false;
}

// Into the local vault on this thread: stored first, then recorded.
int storeLocally(Pair& p, SyncPool& pool, const SyncBlock& b, const std::string& file, bool deleteAfter) {
  const std::string target = vault_block_object(p.s.config, 0, b.hex);
  const int rc = vault_upload(p.s, 0, 0, file, target, b.hex);
  // The cache copy goes whether or not the upload succeeded, as the caller does not touch the file
  // again.
  if (deleteAfter) removeOwnFile(file);
  std::lock_guard<std::mutex> guard(pool.lock);
  if (rc != 0) {
    logMessage(nullptr, kLogDebug, "synchronization upload problem [%d]->[%d], problem %d encountered copying block [%s]->[%s]",
               p.source, p.destination, rc, file.c_str(), target.c_str());
    ++pool.counters.errors;
    // A failed upload is only counted and gets no Blocks row; returning 0 lets the loop go on with
    // the next block.
    return 0;
  }
  if (const int sql = recordSyncedBlock(p.src, b); sql != SQLITE_OK) {
    logMessage(nullptr, kLogDebug, "SQL error %d on index: %d for statement [%s], reason [%s]", sql, p.destination,
               "INSERT INTO attached_db.Blocks", sqlite3_errstr(sql));
    ++pool.counters.errors;
    // Unlike a failed upload, this ends the transfer loop and skips copyInodes. As the error is
    // counted too, synchronizeVDB returns kBlocksFailed in place of this code.
    return syncCode(SyncResult::kLocalInsertFailed);
  }
  ++pool.counters.transferred;
  pool.counters.transferredBytes += static_cast<uint64_t>(std::max<int64_t>(0, b.bytes));
  if (p.verbose && p.s.config.debug != 0) logMessage(nullptr, kLogSync, "Transfered block [%s]", b.hex.c_str());
  return 0;
}

// This thread fetches the blocks one after another. For a remote destination it hands the storing
// to the pool; for the local vault it stores and records them itself.
int transferBlocks(Pair& p, const std::vector<SyncBlock>& blocks, uint64_t totalBytes, SyncCounters& counters) {
  SyncPool pool;
  init_sync_threads(pool, p.s, p.src, p.source, p.destination, p.verbose);
  logMessage(nullptr, kLogDebug, "%s -- %llu blocks (%llu bytes) will be transferred", p.description.c_str(),
             ull(blocks.size()), ull(totalBytes));
  if (const auto& report = p.s.run.sinks.vaultSync.sync) report(p.s, 0, blocks.size(), 0, totalBytes, p.description);
  int rc = 0;
  for (const SyncBlock& b : blocks) {
    // A stop leaves rc at 0, so copyAttached asks again before it copies contents.
    if (syncStopped(p.s.run)) break;
    // No lock is held while the blackout check may wait.
    if (const auto& pause = p.s.run.sinks.vaultSync.pause; p.destination == 0 && pause) pause(p.s, 1);
    std::string file;
    bool deleteAfter = false;
    if (!fetchBlock(p, b, file, deleteAfter)) {
      std::lock_guard<std::mutex> guard(pool.lock);
      ++pool.counters.errors;
      continue;
    }
    // The pool takes over the file together with deleteAfter, so this loop must not use or remove
    // it afterwards.
    if (p.destination != 0)
      spawn_sync_thread(pool, deleteAfter, vault_block_object(p.s.config, p.destination, b.hex), file, b);
    else if ((rc = storeLocally(p, pool, b, file, deleteAfter)) != 0)
      break;
    // The counters are copied under the lock so that the report runs without it. With a remote
    // destination they may lag behind the loop, as uploads finish later.
    SyncCounters now;
    {
      std::lock_guard<std::mutex> guard(pool.lock);
      now = pool.counters;
    }
    if (const auto& report = p.s.run.sinks.vaultSync.syncProgress) report(p.s, now.transferred, now.transferredBytes);
    syncTouch(p.s.run);
  }
  logMessage(nullptr, kLogDebug, "Wrapping up sync step 1");
  // The pool must be closed first: the counters are read next without the lock, and copyInodes
  // then judges by the Blocks rows which contents are complete.
  close_sync_threads(pool);
  counters = pool.counters;
  return rc;
}

// Copies a content's rows all together or not at all. If content 7 uses blocks 1 and 2 and the
// destination has only 1, neither row is copied. A content with any row in the destination already
// is passed over.
int copyInodes(Pair& p) {
  auto guard = lockDB(p.src);
  logMessage(nullptr, kLogDebug,
             "NOTE-in-attached-db total_block_count:%lld, total_inodes_in_blocks_count:%lld, missing_inodes_count=%lld",
             static_cast<long long>(queryCount(p.src.db, "SELECT COUNT(*) FROM attached_db.Blocks;")),
             static_cast<long long>(queryCount(p.src.db, "SELECT COUNT(inodeID) FROM attached_db.Inodes;")),
             static_cast<long long>(queryCount(p.src.db, kHeldBackInodesSQL)));
  const int rc = execSQLRetry(p.src.db, kCopyInodesSQL);
  if (rc != 0) {
    logSQL(p.src.db, "2:SQL error %d for statement [%s], reason [%s]", kCopyInodesSQL);
    return syncCode(SyncResult::kInodeInsertFailed);
  }
  // Read under the same lock, before another write on this connection replaces the number.
  p.inodeRows = static_cast<uint64_t>(sqlite3_changes(p.src.db));
  if (const int64_t held = queryCount(p.src.db, kHeldBackInodesSQL); held > 0)
    logMessage(nullptr, kLogDebug, "%lld contents wait for blocks the destination does not hold yet",
               static_cast<long long>(held));
  return 0;
}

// The path is bound as a parameter, so a quote in it needs no escaping. ATTACH yields no rows:
// SQLITE_DONE is its success.
int attach(Pair& p, const std::string& file) {
  logMessage(nullptr, kLogDebug, "Attaching for joins [ %s ]", file.c_str());
  auto guard = lockDB(p.src);
  DBStatement st(p.src.db, "ATTACH DATABASE ? AS attached_db;");
  const int rc = st.ok() ? (st.bindAll(file), st.step()) : st.prepareResult();
  if (rc == SQLITE_DONE) return 0;
  logMessage(nullptr, kLogDebug, "SQL error %d for statement [%s]", rc, "ATTACH DATABASE ? AS attached_db;");
  logMessage(nullptr, kLogFatal,
             "Internal error (SQL %d msdn %d) (return %d) encountered when synchronizing VDB [%d] to [%d], reason [%s]",
             rc, 0, syncCode(SyncResult::kAttachFailed), p.source, p.destination, sqlite3_errmsg(p.src.db));
  return syncCode(SyncResult::kAttachFailed);
}

// No statement may still be reading attached_db here, or SQLite refuses the DETACH. The name has
// to be freed because the next pair that uses this source attaches its destination under it.
int detach(Pair& p) {
  auto guard = lockDB(p.src);
  const int rc = execSQLRetry(p.src.db, "DETACH DATABASE attached_db;");
  if (rc == 0) return 0;
  logMessage(nullptr, kLogFatal,
             "Internal error (SQL %d %d) encountered when synchronizing VDB [%d] to [%d], statement [%s], reason [%s]",
             rc, syncCode(SyncResult::kDetachFailed), p.source, p.destination, "DETACH DATABASE attached_db;",
             sqlite3_errmsg(p.src.db));
  return syncCode(SyncResult::kDetachFailed);
}

int copyAttached(Pair& p, SyncCounters& counters) {
  std::vector<SyncBlock> blocks;
  uint64_t bytes = 0;
  if (const int rc = missingBlocks(p, blocks, bytes); rc != 0) return rc;
  int rc = blocks.empty() ? 0 : transferBlocks(p, blocks, bytes, counters);
  // Runs even when no block was missing, since contents can be lacking on their own, and after
  // counted block errors, since the statement holds incomplete contents back itself.
  if (rc == 0 && !syncStopped(p.s.run)) rc = copyInodes(p);
  // Nothing moved and nothing failed: no summary line for this pair.
  if (counters.transferred == 0 && p.inodeRows == 0 && counters.errors == 0) return rc;
  const std::string& name = p.s.config.rname[static_cast<size_t>(p.destination)];
  if (counters.errors != 0)
    logMessage(nullptr, kLogError,
               "%s: %llu errors encountered, transferred (synchronized) %llu blocks (%llu files).  You can run in "
               "verbose mode to determine which blocks are missing.  We suggest you run engine with -sync 1 to try and "
               "recover the bad blocks.",
               name.c_str(), ull(counters.errors), ull(counters.transferred), ull(p.inodeRows));
  else
    logMessage(nullptr, kLogSync, "%s: transferred (synchronized) %llu blocks (%llu files)", name.c_str(),
               ull(counters.transferred), ull(p.inodeRows));
  return rc;
}

}  // namespace

// Source and destination must differ, as the destination's connection is closed while the source's
// does the work. The destination is closed, attached to the source, filled, detached and opened
// again.
int synchronizeVDB(Settings& s, int source, int destination, const std::string& description, bool verbose) {
  DBHandle& dst = s.catalogues.vaultDB[static_cast<size_t>(destination)];
  // A copy of the path, since dst is closed and reopened below; a handle without a path gets the
  // vault's standard file name.
  const std::string file =
      dst.path.empty()
          ? platform::joinPath(s.config.path, vaultDBFileName(static_cast<unsigned>(destination),
                                                              s.config.rmethod[static_cast<size_t>(destination)]))
          : dst.path;
  logMessage(nullptr, kLogDebug, "synchronizeVDB() [%d] -> [%d] [%s]", source, destination, file.c_str());
  Pair p{s, source, destination, description, verbose, s.catalogues.vaultDB[static_cast<size_t>(source)]};
  SyncCounters counters;
  // The copy goes into the file: rows of the destination that could not be
  // written back first (an Error there) fail the pair instead.
  int rc = closeDB(dst);
  try {
    if (rc == 0) rc = attach(p, file);
    if (rc == 0) {
      rc = copyAttached(p, counters);
      // Detaches whatever copyAttached returned, but keeps the earlier failure: a detach code
      // counts only when rc was 0.
      if (const int detached = detach(p); rc == 0) rc = detached;
    }
  } catch (...) {
    logCaughtException("synchronizeVDB");
    rc = platform::code(platform::Result::Exception);
  }
  // Reached after a failure or an exception too, so that an attempt is always made to give the run
  // its destination database back. Its own code counts only if nothing failed before.
  if (const int reopened = openVaultDBVerified(s.run, file, dst, s.config.dbjournal, s.config.conservememory != 0);
      rc == 0)
    rc = reopened;
  // Counted block errors outrank any other code: one failed block with rc 0 still gives
  // kBlocksFailed.
  return counters.errors != 0 ? syncCode(SyncResult::kBlocksFailed) : rc;
}

}  // namespace vorn
