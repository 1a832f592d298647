// validateVDB and shrinkVDB: a vault database held against a complete
// listing of what its vault stores.
#include <sqlite3.h>

#include <chrono>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db_lookups.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/time/file_time.h"
#include "engine/vaults/vault_check_listing.h"
#include "engine/vaults/vault_slots.h"
#include "engine/vaults/vault_sync_internal.h"
#include "platform/files.h"

namespace vorn {

namespace {

// Blocks checked between two reports of the check's progress.
constexpr uint64_t kProgressEvery = 64;

// The printf formats need exactly these types, while the fixed-width ones may be a different type
// of the same size on some platforms.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }
long long ll(int64_t v) { return static_cast<long long>(v); }

// A Blocks row the vault does not hold as recorded.
struct BadBlock {
  // The walk fills blockID, hex and expected; blockHeld sets actual and present, which later
  // choose between the "Corrupted" and the "Could not find" wording.
  int64_t blockID = 0;
  std::string hex;
  uint64_t expected = 0, actual = 0;
  bool present = false;  // stored, with another size
};

void progress(Settings& s, uint64_t block, uint64_t bytes) {
  // The sink's callback is optional, so it is tested before the call.
  if (vaultSyncSink().syncProgress) vaultSyncSink().syncProgress(s, block, bytes);
}

// The local vault's listing by object name: the folder was listed with the
// sizes a moment ago, and looking each block up there spares a path lookup
// per block in a folder of tens of thousands of files.
using LocalObjects = std::unordered_map<std::string_view, uint64_t>;

// The keys are views into c.listing.names, so the listing must neither change nor go away while
// the map is in use. If a name occurs twice, emplace keeps the size met first. A remote check gets
// an empty map, as it looks blocks up in DSTBlocks.
LocalObjects indexLocalListing(const VaultCheck& c) {
  LocalObjects objects;
  if (c.remote()) return objects;
  objects.reserve(c.listing.names.size());
  for (size_t i = 0; i < c.listing.names.size(); ++i) objects.emplace(c.listing.names[i], c.listing.sizes[i]);
  return objects;
}

// Is the block held as its row says? For the local vault the folder's
// listing with sizes; for a remote vault the loaded listing.
bool blockHeld(VaultCheck& c, const LocalObjects& local, DBStatement& lookup, BadBlock& b) {
  if (!c.remote()) {
    // A stored size of 900 against a recorded 1000 leaves present true and actual 900, so the
    // block is reported as corrupted rather than missing.
    const auto it = local.find(b.hex);
    b.present = it != local.end();
    b.actual = b.present ? it->second : 0;
    if (!b.present)
      logMessage(nullptr, kLogDebug, "Integrity ERROR local block [%s] not present at [%s]", b.hex.c_str(),
                 c.folder.c_str());
    else if (b.actual != b.expected)
      logMessage(nullptr, kLogDebug, "Integrity ERROR local block [%s] of wrong size (expected:%llu != actual:%llu)",
                 b.hex.c_str(), ull(b.expected), ull(b.actual));
    return b.present && b.actual == b.expected;
  }
  // One prepared statement serves the whole walk. It has to be reset before the next blockID is
  // bound, as SQLite refuses a bind on a statement that is still stepping.
  lookup.reset();
  lookup.bindAll(b.blockID);
  if (lookup.step() != SQLITE_ROW) return false;
  b.present = true;
  b.actual = static_cast<uint64_t>(lookup.int64At(0));
  return b.actual == b.expected;
}

// The wording follows two questions: remote or local vault, and wrong size or absent. The local
// texts also give the file's backup and modification times. The closing nElements is the size of
// the listing the verdict rests on.
void warnFile(VaultCheck& c, const BadBlock& b, int64_t inodeID, const std::string& path, int64_t date,
              int64_t backupDate) {
  const unsigned long long n = ull(c.listing.count());
  if (c.remote() && b.present)
    logMessage(nullptr, kLogWarning,
               "Corrupted block [%s] found of wrong size (%llu != %llu) in remote vault [%s] (affected file [%s]), "
               "removing reference so syncronization or next backup can try and recover it (A; inodeID: %lld, "
               "blockID:%lld, nElements:%llu)",
               b.hex.c_str(), ull(b.expected), ull(b.actual), c.name.c_str(), path.c_str(), ll(inodeID), ll(b.blockID), n);
  else if (c.remote())
    logMessage(nullptr, kLogWarning,
               "Could not find block [%s] in remote vault [%s] (affected file [%s]), removing reference so "
               "syncronization or next backup can try and recover it (A; inodeID: %lld, blockID:%lld, nElements:%llu)",
               b.hex.c_str(), c.name.c_str(), path.c_str(), ll(inodeID), ll(b.blockID), n);
  else if (b.present)
    logMessage(nullptr, kLogWarning,
               "Corrupted block [%s] found of wrong size (%llu != %llu) in local vault (affected file [%s] backed up on "
               "[%s] and modified on [%s]), removing reference so syncronization or next backup can try and recover "
               "it (A; inodeID: %lld, blockID:%lld, nElements:%llu)",
               b.hex.c_str(), ull(b.expected), ull(b.actual), path.c_str(), fileTimeText(backupDate).c_str(),
               fileTimeText(date).c_str(), ll(inodeID), ll(b.blockID), n);
  else
    logMessage(nullptr, kLogWarning,
               "Could not find block [%s] in local vault (affected file [%s] backed up on [%s] and modified on [%s]), "
               "removing reference so syncronization or next backup can try and recover it (A; inodeID: %lld, "
               "blockID:%lld, nElements:%llu)",
               b.hex.c_str(), path.c_str(), fileTimeText(backupDate).c_str(), fileTimeText(date).c_str(), ll(inodeID),
               ll(b.blockID), n);
}

// Used when nameInodeFiles could name no file; its code is printed in brackets after the vault, 1
// for no usable path and 2 for a failed query.
void warnNoFile(VaultCheck& c, const BadBlock& b, int64_t inodeID, int code) {
  const unsigned long long n = ull(c.listing.count());
  if (c.remote())
    logMessage(nullptr, kLogWarning,
               "Could not find block [%s] in remote vault(%d) [%s], removing reference so syncronization or next "
               "backup can try and recover it (B; inodeID: %lld, blockID:%lld, nElements:%llu)",
               b.hex.c_str(), code, c.name.c_str(), ll(inodeID), ll(b.blockID), n);
  else
    logMessage(nullptr, kLogWarning,
               "Could not find block [%s] in local vault(%d), removing reference so syncronization or next backup can "
               "try and recover it (B; inodeID: %lld, blockID:%lld, nElements:%llu)",
               b.hex.c_str(), code, ll(inodeID), ll(b.blockID), n);
}

// Names the files of one content that used the block. Code 0 when a file was
// named, 1 when none had a path, 2 when the query failed.
int nameInodeFiles(VaultCheck& c, const BadBlock& b, int64_t inodeID) {
  // The inodeID comes from the slot's own database, but the files that use it are looked up in
  // fsDB.
  DBStatement files(c.s.fsDB.db, "SELECT DISTINCT dirID,fileID,date,backup_date FROM Files WHERE inodeID=?;");
  if (!files.ok()) return 2;
  files.bindAll(inodeID);
  int code = 1;
  while (!syncStopped(c.s) && files.step() == SQLITE_ROW) {
    syncTouch();
    std::string path;
    if (getFileFullPathFSDB(c.s, path, files.int64At(0), files.int64At(1)) != 0) {
      logMessage(nullptr, kLogDebug, "Could not find path for block [%s] in %s vault (B; inodeID: %lld, blockID:%lld, "
                 "dirID:%lld, fileID:%lld)", b.hex.c_str(), c.remote() ? "remote" : "local", ll(inodeID),
                 ll(b.blockID), ll(files.int64At(0)), ll(files.int64At(1)));
      // A file without a path is passed over, and code stays 1 unless another file of the same
      // content can be named.
      continue;
    }
    warnFile(c, b, inodeID, path, files.int64At(2), files.int64At(3));
    code = 0;
  }
  return code;
}

// Goes from the block to its contents in the slot's Inodes table, then to the files of each
// content. It only writes log lines; the Blocks row is already gone when removeBadBlocks calls it.
void nameAffectedFiles(VaultCheck& c, const BadBlock& b) {
  DBStatement inodes(c.s.vaultDB[static_cast<size_t>(c.slot)].db,
                     "SELECT DISTINCT inodeID FROM Inodes WHERE blockID=?;");
  if (!inodes.ok()) {
    // Both formats are given the same arguments. The local text has no place for the vault name,
    // so %.0s takes that argument and prints nothing, which keeps the later ones in step.
    logMessage(nullptr, kLogWarning,
               c.remote() ? "Could not find block [%s] in remote vault [%s], removing reference so syncronization or "
                            "next backup can try and recover it (C; inodeID: N/A, blockID:%lld, nElements:%llu)"
                          : "Could not find matching block [%s] in local vault DB%.0s, removing reference so "
                            "syncronization or next backup can try and recover it (C; inodeID: N/A, blockID:%lld, "
                            "nElements:%llu)",
               b.hex.c_str(), c.name.c_str(), ll(b.blockID), ull(c.listing.count()));
    return;
  }
  inodes.bindAll(b.blockID);
  while (!syncStopped(c.s) && inodes.step() == SQLITE_ROW) {
    syncTouch();
    const int64_t inodeID = inodes.int64At(0);
    if (const int code = nameInodeFiles(c, b, inodeID); code != 0) warnNoFile(c, b, inodeID, code);
  }
}

// Walks Blocks and gathers the rows the vault does not hold as recorded.
int findBadBlocks(VaultCheck& c, std::vector<BadBlock>& bad) {
  sqlite3* db = c.s.vaultDB[static_cast<size_t>(c.slot)].db;
  DBStatement walk(db, "SELECT blockID,i1,i2,i3,i4,bytes FROM Blocks;");
  // The lookup stays unprepared for a local vault, where DSTBlocks has not been loaded, so its
  // state is tested for remote vaults only.
  DBStatement lookup;
  if (c.remote()) (void)lookup.prepare(db, "SELECT bytes FROM DSTBlocks WHERE blockID=?;");  // checked below
  if (!walk.ok() || (c.remote() && !lookup.ok())) {
    logMessage(nullptr, kLogDebug, "SQL error %d for statement [%s], reason [%s]", sqlite3_errcode(db),
               "SELECT blockID,i1,i2,i3,i4,bytes FROM Blocks;", sqlite3_errmsg(db));
    return kCheckRemoteEmpty;
  }
  // Built once before the walk, from a listing that is not changed again during the check.
  const LocalObjects local = indexLocalListing(c);
  uint64_t checked = 0, checkedBytes = 0;
  int step = SQLITE_DONE;
  while (!syncStopped(c.s) && (step = walk.step()) == SQLITE_ROW) {
    BadBlock b;
    b.blockID = walk.int64At(0);
    b.hex = digestToHex(wordsToDigest({walk.int64At(1), walk.int64At(2), walk.int64At(3), walk.int64At(4)}));
    // A negative size in the row counts as 0, since the cast would otherwise turn it into a huge
    // unsigned number.
    b.expected = static_cast<uint64_t>(std::max<int64_t>(0, walk.int64At(5)));
    ++checked;
    checkedBytes += b.expected;
    // Keeps the log to about a hundred lines: 1000 rows give a line every 11 blocks, 90 in all.
    // The added 1 keeps the divisor above zero for fewer than 100 rows.
    if (checked % (c.rows / 100 + 1) == 0)
      logMessage(nullptr, kLogDebug, "Checking %llu of %llu: DB(%d)    block[%s]", ull(checked), ull(c.rows), c.slot,
                 b.hex.c_str());
    // Bad rows are gathered, not deleted here, so the walk over Blocks is finished before the
    // table changes.
    if (!blockHeld(c, local, lookup, b)) bad.push_back(std::move(b));
    // The status rows are throttled to a row every so many blocks anyway:
    // asking for each block cost a tenth of the whole check.
    if (checked % kProgressEvery == 0) {
      progress(c.s, checked, checkedBytes);
      syncTouch();
    }
  }
  logMessage(nullptr, kLogDebug, "Wrapping up validation step 1");
  // A stopped walk must not return 0, because validateChecked goes on to delete rows on that
  // result.
  if (syncStopped(c.s)) return kCheckListingFailed;
  // Only SQLITE_DONE proves that the walk reached the last row. Another code is kept in sqlError
  // for reportSQLError.
  if (step != SQLITE_DONE) {
    c.sqlError = step;
    return kCheckListingFailed;
  }
  // The loop reports at multiples of 64, so for 150 blocks it reports 64 and 128, and this call
  // adds the final 150.
  progress(c.s, checked, checkedBytes);
  return 0;
}

// Deletes one row at a time and counts it in missing once it is gone. After a stop or an error,
// missing therefore still tells how many rows were removed.
int removeBadBlocks(VaultCheck& c, const std::vector<BadBlock>& bad, uint64_t& missing) {
  DBHandle& h = c.s.vaultDB[static_cast<size_t>(c.slot)];
  for (const BadBlock& b : bad) {
    if (syncStopped(c.s)) return kCheckListingFailed;
    {
      // The lock covers a single delete. The inner block ends it, and finalises the statement,
      // before the slower naming of files begins.
      auto guard = lockDB(h);
      DBStatement del(h.db, "DELETE FROM Blocks WHERE blockID=?;");
      // If the statement could not be prepared, its prepare code takes the place of the step
      // result, so both kinds of failure meet the same test.
      const int rc = del.ok() ? (del.bindAll(b.blockID), del.step()) : del.prepareResult();
      if (rc != SQLITE_DONE) {
        c.sqlError = rc;
        return kCheckListingFailed;
      }
    }
    ++missing;
    nameAffectedFiles(c, b);
  }
  return 0;
}

// Writes nothing unless a step has stored a code in sqlError, so callers can call it after success
// or a stop as well.
void reportSQLError(VaultCheck& c, int result, const char* what) {
  if (c.sqlError == 0) return;
  sqlite3* db = c.s.vaultDB[static_cast<size_t>(c.slot)].db;
  logMessage(nullptr, kLogFatal, "Internal error (SQL %d %d) encountered when %s VDB [%d] to [%d], reason [%s]",
             c.sqlError, result, what, c.slot, c.slot, db ? sqlite3_errmsg(db) : "no database");
}

// The common first half. 1 when the check is over with nothing to do.
int prepareCheck(VaultCheck& c, bool loadListing) {
  // Counting comes first, so a database without Blocks rows ends the check before the vault is
  // listed. For the clean-up this also means that no object is deleted on the strength of an empty
  // table.
  if (const int rc = countCheckedBlocks(c); rc != 0) return rc;
  if (c.rows == 0) return 1;
  if (const int rc = listCheckedVault(c); rc != 0) return rc;
  if (!loadListing) return 0;
  if (const int rc = loadCheckedListing(c); rc != 0) {
    // A stop is not an SQL error, so it is passed on without being put into sqlError or logged as
    // fatal.
    if (rc == kCheckStopped) return rc;
    c.sqlError = rc;
    reportSQLError(c, kCheckListingFailed, c.validating ? "validating" : "cleaning up");
    return kCheckListingFailed;
  }
  return 0;
}

int validateChecked(VaultCheck& c, uint64_t& missing) {
  // Only a remote vault needs the scratch table here; a local one is compared through the map in
  // memory.
  const int first = prepareCheck(c, c.remote());
  // The 1 from prepareCheck means nothing to do and becomes success. Other codes go out unchanged,
  // and an SQL error among them has already been logged there.
  if (first != 0) return first == 1 ? 0 : first;
  syncTouch();
  if (syncStopped(c.s)) return kCheckStopped;
  if (vaultSyncSink().sync) vaultSyncSink().sync(c.s, 0, c.rows, 0, c.bytes, "rigorous vault validation");
  std::vector<BadBlock> bad;
  int rc = findBadBlocks(c, bad);
  // Rows are removed only after a walk that came to its end.
  if (rc == 0) rc = removeBadBlocks(c, bad, missing);
  reportSQLError(c, rc, "validating");
  return rc;
}

// Works the other way round from the validation: it looks for stored objects that no Blocks row
// refers to. Candidates are collected first and deleted after the query is closed, so no read
// statement stays open during the vault calls.
int deleteUnreferenced(VaultCheck& c, uint64_t& blocksDeleted, uint64_t& bytesDeleted) {
  sqlite3* db = c.s.vaultDB[static_cast<size_t>(c.slot)].db;
  const char* sql =
      "SELECT blockID,bytes,name FROM DSTBlocks WHERE blockID NOT IN (SELECT DISTINCT blockID FROM Blocks);";
  std::vector<std::pair<std::string, uint64_t>> doomed;
  {
    DBStatement st(db, sql);
    if (!st.ok() || syncStopped(c.s)) {
      logMessage(nullptr, kLogDebug, "SQL error %d for statement [%s], reason [%s]", sqlite3_errcode(db), sql,
                 sqlite3_errmsg(db));
      return kCheckRemoteEmpty;
    }
    int step = SQLITE_DONE;
    while ((step = st.step()) == SQLITE_ROW) {
      // The name is read from the listing because vault_block_object needs it to build the path
      // that is deleted.
      const std::string name = st.textAt(2);
      // Only a block's own name: anything else under the folder is not ours.
      if (isBlockObjectName(name)) doomed.emplace_back(name, static_cast<uint64_t>(std::max<int64_t>(0, st.int64At(1))));
    }
    // A query that broke off returns before the first object is deleted.
    if (step != SQLITE_DONE) {
      c.sqlError = step;
      return kCheckListingFailed;
    }
  }
  uint64_t done = 0;
  for (const auto& [name, size] : doomed) {
    // A stop ends the deleting but not with an error: the result is 0 and the two counters hold
    // what was done so far.
    if (syncStopped(c.s)) break;
    ++done;
    progress(c.s, done, 0);
    // An object that cannot be deleted is not counted and does not hold up the rest. For three
    // objects of 100 bytes with one failure the result is 2 blocks and 200 bytes.
    if (vault_delete(c.s, c.slot, vault_block_object(c.s, c.slot, name)) == 0) {
      ++blocksDeleted;
      bytesDeleted += size;
    }
    syncTouch();
  }
  logMessage(nullptr, kLogDebug, "Wrapping up cleanup step 1");
  return 0;
}

// What the last complete validation of a vault left on its database's
// connection: the count of rows the connection had changed by then. Every
// block the run stores or removes changes a Blocks row on this connection,
// so the same count means the vault and its database are as that validation
// left them, and a second one in the same run (after a backup that stored
// nothing) would find nothing. A connection closed and opened again starts
// with no record.
struct LastValidation {
  // The start value -1 matches no real count, as SQLite's total never falls below zero.
  int64_t changes = -1;
};

// The record is looked up without creating one, so a connection that has not been validated
// answers false.
bool unchangedSinceValidation(DBHandle& h) {
  if (h.db == nullptr) return false;
  auto guard = lockDB(h);
  const auto it = h.connectionState.find(std::type_index(typeid(LastValidation)));
  // The state is stored under its type, which is what makes this cast valid.
  return it != h.connectionState.end() &&
         static_cast<const LastValidation*>(it->second.get())->changes == sqlite3_total_changes64(h.db);
}

void rememberValidation(DBHandle& h) {
  if (h.db == nullptr) return;
  auto guard = lockDB(h);
  // Taken after the validation's own deletes, so those do not count as a change the next time.
  fsdbCatalogueState<LastValidation>(h).changes = sqlite3_total_changes64(h.db);
}

}  // namespace

int validateVDB(Settings& s, int slot, std::string& statusText, uint64_t& missing, const std::string& name) {
  // Reset before the shortcut below, so a skipped validation reports 0 missing blocks.
  missing = 0;
  const DBHandle& h = s.vaultDB[static_cast<size_t>(slot)];
  if (h.db != nullptr)
    logMessage(nullptr, kLogDebug, "validateVDB(%d,[%s],%d", slot, h.path.c_str(), h.mode);
  else
    logMessage(nullptr, kLogDebug, "!validateVDB(%d,%d)!", slot, h.mode);
  DBHandle& handle = s.vaultDB[static_cast<size_t>(slot)];
  if (unchangedSinceValidation(handle)) {
    logMessage(nullptr, kLogDebug, "Vault [%s] unchanged since its validation in this run", name.c_str());
    return 0;
  }
  try {
    // Built inside the try, so an exception destroys it, and with it drops the scratch table,
    // before the handler runs.
    VaultCheck c(s, slot, name, statusText, true);
    const int rc = validateChecked(c, missing);
    // Only a full success is remembered. After a stop or an error the next call validates again.
    if (rc == 0) rememberValidation(handle);
    return rc;
  } catch (...) {
    logMessage(nullptr, kLogFatal, "TRAP in validateVDB(): MSDN: %d", 0);
    return kCheckTrapped;
  }
}

// The counters are set to 0 first and filled as objects go, so they are valid for each way out.
// Unlike validateVDB it takes no shortcut for an unchanged database.
int shrinkVDB(Settings& s, int slot, std::string& statusText, uint64_t& blocksDeleted, uint64_t& bytesDeleted,
              const std::string& name) {
  blocksDeleted = 0;
  bytesDeleted = 0;
  try {
    VaultCheck c(s, slot, name, statusText, false);
    // The listing is loaded for the local vault too, because the unreferenced objects are found by
    // an SQL query over DSTBlocks.
    const int first = prepareCheck(c, true);
    if (first != 0) return first == 1 ? 0 : first;
    syncTouch();
    // Announces the expected number of surplus objects: 120 listed against 100 rows gives 20. The
    // min keeps the unsigned subtraction from wrapping when fewer objects than rows exist.
    if (vaultSyncSink().sync)
      vaultSyncSink().sync(s, 0, c.listing.count() - std::min(c.listing.count(), c.rows), 0, c.bytes,
                           "clean-up vault validation");
    const int rc = deleteUnreferenced(c, blocksDeleted, bytesDeleted);
    reportSQLError(c, rc, "cleaning up");
    return rc;
  } catch (...) {
    logMessage(nullptr, kLogFatal, "TRAP in shrinkVDB(): MSDN: %d", 0);
    return kCheckTrapped;
  }
}

}  // namespace vorn
