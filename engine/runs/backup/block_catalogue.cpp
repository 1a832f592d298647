#include "engine/runs/backup/block_catalogue.h"

#include <sqlite3.h>

#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db_permission.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/log/logger.h"
#include "engine/runs/backup/catalogue_batch.h"

namespace vorn {

namespace {

int logged(const BlockList& list, int level, const char* text, int rc, int number) {
  const char* path = list.displayPath.c_str();
  logMessage(path, level, text, rc);
  logMessage(path, kLogDebug, "%d: src[%s] retcode[%d]", number, path, rc);
  return rc;
}

int inodesFailed(const BlockList& list, int rc) {
  return logged(list, kLogError, "Error inserting into Inodes table in database. err[%d]", rc, 16);
}

int filesFailed(const BlockList& list, int rc) {
  return logged(list, kLogError, "Error updating Files table in database. err[%d]", rc, 19);
}

// Runs a statement that returns no row with the values bound: 0 or the
// SQLite code.
template <class... T>
int runBound(const RunState& run, sqlite3* db, const char* sql, const T&... values) {
  RunStatement st(run, db, sql);
  if (!st->ok()) return st->prepareResult();
  if (const int rc = st->bindAll(values...); rc != SQLITE_OK) return rc;
  const int rc = st->step();
  return rc == SQLITE_DONE ? 0 : rc;
}

// Entry k of the list is block number k of the content.
int addInodeRows(const RunState& run, sqlite3* db, const BlockList& list) {
  RunStatement add(run, db, "INSERT INTO Inodes (inodeID,blockID,blocknum) values (?,?,?);");
  if (!add->ok()) return add->prepareResult();
  for (size_t k = 0; k < list.entries.size(); ++k) {
    add->reset();
    add->bindAll(list.inodeID, list.entries[k].blockID, static_cast<int64_t>(k));
    if (const int rc = add->step(); rc != SQLITE_DONE) return rc;
  }
  return 0;
}

// A content's block map is written once, whole: a content the database maps
// already keeps its map (another cut of the same bytes may have chosen
// other block boundaries, and rows of two cuts under one content restore
// neither). Only a map that cannot be followed (two blocks at one number, a
// hole, left by an older engine) is replaced by this cut. 0, or the SQLite
// code.
int writeBlockMap(const RunState& run, sqlite3* db, int slot, const BlockList& list) {
  int rc;
  std::vector<int64_t> stored;
  // A content the database has no row of (most of a first backup) is
  // written at once: the map's read sorts in two temporary trees, which
  // cost more than the rows themselves.
  {
    RunStatement any(run, db, "SELECT 1 FROM Inodes WHERE inodeID=? LIMIT 1;");
    rc = any->ok() ? any->bindAll(list.inodeID) : any->prepareResult();
    if (rc == SQLITE_OK) rc = any->step();
    if (rc == SQLITE_DONE) return addInodeRows(run, db, list);
    if (rc != SQLITE_ROW) return rc;
  }
  {
    RunStatement q(run, db, "SELECT DISTINCT blocknum,blockID FROM Inodes WHERE inodeID=? ORDER BY blocknum ASC;");
    rc = q->ok() ? q->bindAll(list.inodeID) : q->prepareResult();
    if (rc == SQLITE_OK) rc = readBlockMap(*q, stored);
  }
  if (rc == 0 && !stored.empty()) return 0;
  if (rc == kBlockMapHole || rc == kBlockMapConflict) {
    logMessage(list.displayPath.c_str(), kLogWarning,
               "the block map of inodeID [%lld] in vault DB[%d] cannot be followed; it is replaced by the map of [%s]",
               static_cast<long long>(list.inodeID), slot, list.displayPath.c_str());
    rc = runBound(run, db, "DELETE FROM Inodes WHERE inodeID=?;", list.inodeID);
  }
  return rc != 0 ? rc : addInodeRows(run, db, list);
}

int recordInodes(Settings& s, int slot, const BlockList& list) {
  DBHandle& h = s.catalogues.vaultDB[static_cast<size_t>(slot)];
  DBTransaction tx(h);
  if (!h.db) return inodesFailed(list, SQLITE_MISUSE);
  if (tx.beginResult() != 0) return inodesFailed(list, tx.beginResult());
  if (const int rc = writeBlockMap(s.run, h.db, slot, list); rc != 0) return inodesFailed(list, rc);
  if (const int rc = tx.commit(); rc != 0) return inodesFailed(list, rc);
  return 0;
}

// The whole-file digest's Sums row, unless fs.db has it: 0 or the failure.
int recordSum(Settings& s, const BlockList& list, int64_t sumID) {
  const DigestWords w = digestToWords(list.fileDigest);
  int64_t found = 0;
  int rc;
  {
    RunStatement q(s.run, s.catalogues.fsDB.db, "SELECT sumID FROM Sums WHERE i1=? AND i2=? AND i3=? AND i4=?;");
    rc = q->ok() ? q->bindAll(w[0], w[1], w[2], w[3]) : q->prepareResult();
    if (rc == SQLITE_OK) rc = q->step();
    if (rc == SQLITE_ROW) found = q->int64At(0);
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    logMessage(list.displayPath.c_str(), kLogFatal,
               "Internal error (SQL %d - 3) encountered when querying for presence of sumID [%lld] in fs.db [%s]", rc,
               static_cast<long long>(sumID), list.displayPath.c_str());
    logMessage(list.displayPath.c_str(), kLogDebug, "17: src[%s] retcode[%d]", list.displayPath.c_str(), rc);
    return rc;
  }
  if (found == sumID) return 0;
  rc = runBound(s.run, s.catalogues.fsDB.db, "INSERT INTO Sums (sumID,i1,i2,i3,i4) values (?,?,?,?,?);", sumID, w[0],
                w[1], w[2], w[3]);
  if (rc != 0) return logged(list, kLogError, "Error inserting int Sums table in database. err[%d]", rc, 18);
  return 0;
}

// A row of the file that waits for its version (inodeID 0), by rowid: the
// version's UPDATE then names its rows by rowid. Finding them through the
// (fileID, inodeID) index in the UPDATE itself, which changes inodeID, makes
// and drops a temporary table for every file. A row queued with the size
// and modify date of a recorded version is that version read again (a
// forced full backup, the self-healing checks): the recorded one gives way
// to the version read, in the same transaction, so that it stays
// restorable until then.
struct WaitingRow {
  int64_t rowid = 0, bytes = 0, date = 0;
  bool readAgain = false;
};

// The file's waiting rows: 0 or the SQLite code.
int waitingRows(Settings& s, int64_t fileID, std::vector<WaitingRow>& rows) {
  RunStatement q(s.run, s.catalogues.fsDB.db,
                 "SELECT w.rowid,w.bytes,w.date,EXISTS (SELECT 1 FROM Files o WHERE o.fileID=w.fileID AND "
                 "o.inodeID!=0 AND o.bytes=w.bytes AND o.date=w.date) FROM Files w WHERE w.fileID=? AND w.inodeID=0;");
  int rc = q->ok() ? q->bindAll(fileID) : q->prepareResult();
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = q->step();
    if (rc == SQLITE_ROW) rows.push_back({q->int64At(0), q->int64At(1), q->int64At(2), q->int64At(3) != 0});
  }
  return rc == SQLITE_DONE ? 0 : rc;
}

// The recorded versions that a waiting row reads again: 0 or the SQLite code.
int dropReadAgain(Settings& s, int64_t fileID, const WaitingRow& row) {
  if (!row.readAgain) return 0;
  return runBound(s.run, s.catalogues.fsDB.db,
                  "DELETE FROM Files WHERE fileID=? AND inodeID!=0 AND bytes=? AND date=?;", fileID, row.bytes,
                  row.date);
}

int recordVersion(Settings& s, const BlockList& list, const DedupRequest& request) {
  // An empty file keeps the zero digest: sumID 0 and no Sums row.
  const bool empty = list.inodeID == kEmptyFileInode;
  const int64_t sumID = empty ? 0 : digestToID64(list.fileDigest);
  DBTransaction tx(s.catalogues.fsDB);
  if (!s.catalogues.fsDB.db) return filesFailed(list, SQLITE_MISUSE);
  if (tx.beginResult() != 0) return filesFailed(list, tx.beginResult());
  if (!empty)
    if (const int rc = recordSum(s, list, sumID); rc != 0) return rc;
  // The size, modify date, mode, owner and group are those of the file read
  // (its open descriptor), which the next scan compares with the file: the
  // scanned ones may be of another state. A version read without its facts
  // keeps what the scan recorded.
  std::vector<WaitingRow> rows;
  if (const int rc = waitingRows(s, request.fileID, rows); rc != 0) return filesFailed(list, rc);
  for (const WaitingRow& row : rows)
    if (const int rc = dropReadAgain(s, request.fileID, row); rc != 0) return filesFailed(list, rc);
  for (const WaitingRow& row : rows) {
    const int rc = runBound(s.run, s.catalogues.fsDB.db,
                            "UPDATE Files SET inodeID=?1, sumID=?2, bytes=?3, date=?4, backup_date=?5, ver=?6, "
                            "permission=CASE WHEN ?7 THEN ?8 ELSE permission END WHERE rowid=?9 AND inodeID=0;",
                            list.inodeID, sumID, static_cast<int64_t>(list.sourceBytes), list.modifyDate,
                            request.backupDate, 1, list.readFacts.exists ? 1 : 0, permissionValue(list.readFacts), row.rowid);
    if (rc != 0) return filesFailed(list, rc);
  }
  if (const int c = tx.commit(); c != 0) return filesFailed(list, c);
  return 0;
}

}  // namespace

int recordFileBlocks(Settings& settings, const VaultsInUse& vaults, const BlockList& list) {
  // The rows of the blocks it names may still wait in the batch's queue.
  if (const int rc = insertQueuedBlockRows(settings); rc != 0)
    return logged(list, kLogError, "Error inserting block in VDB. err[%d]", rc, 15);
  for (int slot = 0; slot < kVaultSlots; ++slot) {
    if (!blockGoesToSlot(settings, vaults, slot)) continue;
    if (const int rc = recordInodes(settings, slot, list); rc != 0) return rc;
  }
  return 0;
}

int recordFileVersionRows(Settings& settings, const BlockList& list, const DedupRequest& request) {
  // Its block rows were recorded apart, maybe in a batch lost since.
  if (const int rc = lostBatchResult(settings.run); rc != 0) return filesFailed(list, rc);
  return recordVersion(settings, list, request);
}

int recordFileVersion(Settings& settings, const VaultsInUse& vaults, const BlockList& list,
                      const DedupRequest& request) {
  if (const int rc = recordFileBlocks(settings, vaults, list); rc != 0) return rc;
  return recordFileVersionRows(settings, list, request);
}

}  // namespace vorn
