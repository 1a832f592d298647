#include "engine/foundation/catalogue/fs_db_merge.h"

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/config/settings.h"

namespace vorn {

namespace {
uint64_t lastAgedVersions = 0;
}

// Interim merge: queues new and changed files only; ageing comes later.
uint64_t mergeFileSelectionsInFSDB(Settings& s, uint64_t& errors, uint64_t /*estimatedFiles*/) {
  lastAgedVersions = 0;
  auto guard = lockDB(s.fsDB);
  // One statement per call: execSQLRetry runs only the first of a text.
  if (execSQLRetry(s.fsDB,
                   "DELETE FROM ScanFileList WHERE rowid NOT IN (SELECT MAX(rowid) FROM ScanFileList GROUP BY fileID);") != 0)
    ++errors;
  if (execSQLRetry(s.fsDB,
                   "INSERT INTO Files (fileID,shareBytes,inodeID,sumID,dirID,vssID,bytes,date,compress,efs_encrypted,"
                   "permission,delete_date) SELECT fileID,-1,0,0,parentID,vssID,bytes,date,compress,efs_encrypted,0,0 "
                   "FROM ScanFileList WHERE fileID NOT IN (SELECT t.fileID FROM Files f JOIN ScanFileList t "
                   "WHERE f.fileID=t.fileID AND f.bytes=t.bytes AND f.date=t.date);") != 0)
    ++errors;
  return errors;
}

uint64_t agedVersionCount() { return lastAgedVersions; }

}  // namespace vorn
