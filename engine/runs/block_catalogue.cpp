#include "engine/runs/block_catalogue.h"

#include <sqlite3.h>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/log/logger.h"
#include "engine/runs/catalogue_batch.h"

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
int runBound(sqlite3* db, const char* sql, const T&... values) {
  RunStatement st(db, sql);
  if (!st->ok()) return st->prepareResult();
  if (const int rc = st->bindAll(values...); rc != SQLITE_OK) return rc;
  const int rc = st->step();
  return rc == SQLITE_DONE ? 0 : rc;
}

// Entry k of the list is block number k of the content; rows that a
// content stored before already has are not added twice.
int addInodeRows(sqlite3* db, const BlockList& list) {
  RunStatement has(db, "SELECT inodeID FROM Inodes WHERE inodeID=? AND blockID=? AND blocknum=?;");
  RunStatement add(db, "INSERT INTO Inodes (inodeID,blockID,blocknum) values (?,?,?);");
  if (!has->ok()) return has->prepareResult();
  if (!add->ok()) return add->prepareResult();
  for (size_t k = 0; k < list.entries.size(); ++k) {
    has->reset();
    has->bindAll(list.inodeID, list.entries[k].blockID, static_cast<int64_t>(k));
    int rc = has->step();
    if (rc == SQLITE_ROW) continue;
    if (rc != SQLITE_DONE) return rc;
    add->reset();
    add->bindAll(list.inodeID, list.entries[k].blockID, static_cast<int64_t>(k));
    if ((rc = add->step()) != SQLITE_DONE) return rc;
  }
  return 0;
}

int recordInodes(Settings& s, int slot, const BlockList& list) {
  DBHandle& h = s.vaultDB[static_cast<size_t>(slot)];
  DBTransaction tx(h);
  if (!h.db) return inodesFailed(list, SQLITE_MISUSE);
  if (tx.beginResult() != 0) return inodesFailed(list, tx.beginResult());
  if (const int rc = addInodeRows(h.db, list); rc != 0) return inodesFailed(list, rc);
  if (const int rc = tx.commit(); rc != 0) return inodesFailed(list, rc);
  return 0;
}

// The whole-file digest's Sums row, unless fs.db has it: 0 or the failure.
int recordSum(Settings& s, const BlockList& list, int64_t sumID) {
  const DigestWords w = digestToWords(list.fileDigest);
  int64_t found = 0;
  int rc;
  {
    RunStatement q(s.fsDB.db, "SELECT sumID FROM Sums WHERE i1=? AND i2=? AND i3=? AND i4=?;");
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
  rc = runBound(s.fsDB.db, "INSERT INTO Sums (sumID,i1,i2,i3,i4) values (?,?,?,?,?);", sumID, w[0], w[1], w[2], w[3]);
  if (rc != 0) return logged(list, kLogError, "Error inserting int Sums table in database. err[%d]", rc, 18);
  return 0;
}

int recordVersion(Settings& s, const BlockList& list, const DedupRequest& request) {
  // An empty file keeps the zero digest: sumID 0 and no Sums row.
  const bool empty = list.inodeID == kEmptyFileInode;
  const int64_t sumID = empty ? 0 : digestToID64(list.fileDigest);
  DBTransaction tx(s.fsDB);
  if (!s.fsDB.db) return filesFailed(list, SQLITE_MISUSE);
  if (tx.beginResult() != 0) return filesFailed(list, tx.beginResult());
  if (!empty)
    if (const int rc = recordSum(s, list, sumID); rc != 0) return rc;
  // The size and modify date are those of the bytes read, which the next
  // scan compares with the file: the scanned ones may be of another state.
  const int rc = runBound(s.fsDB.db,
                          "UPDATE Files SET inodeID=?, sumID=?, bytes=?, date=?, backup_date=?, ver=? WHERE fileID=? "
                          "AND inodeID=0;",
                          list.inodeID, sumID, static_cast<int64_t>(list.sourceBytes), list.modifyDate,
                          request.backupDate, 1, request.fileID);
  if (rc != 0) return filesFailed(list, rc);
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
  return recordVersion(settings, list, request);
}

int recordFileVersion(Settings& settings, const VaultsInUse& vaults, const BlockList& list,
                      const DedupRequest& request) {
  if (const int rc = recordFileBlocks(settings, vaults, list); rc != 0) return rc;
  return recordFileVersionRows(settings, list, request);
}

}  // namespace vorn
