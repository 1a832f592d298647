// The roll-up of retention: per vault, the block maps no version uses and
// then the blocks no block map uses.
//
// Order: a block's Blocks row leaves the vault database, and that database
// is written back, before its object is deleted. A run stopped in between
// leaves an object no row names, which only takes space until a clean-up
// ("-cleanupvaults") removes it. The other order could leave a row naming a
// deleted object, and a later backup would take that block as stored and
// record new versions on it.
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/keys/digests.h"
#include "engine/foundation/log/logger.h"
#include "engine/vaults/upkeep/archives/vault_writers.h"
#include "engine/vaults/upkeep/database_look.h"
#include "engine/vaults/upkeep/heal/self_heal.h"
#include "engine/vaults/upkeep/housekeeping_sink.h"
#include "engine/vaults/upkeep/retention/retention.h"
#include "engine/vaults/upkeep/retention/retention_internal.h"
#include "engine/vaults/upkeep/rollup_marks.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/errors.h"

namespace vorn {

namespace {

constexpr const char* kDropInodes =
    "DELETE FROM Inodes WHERE inodeID NOT IN (SELECT DISTINCT inodeID FROM fsb.Files WHERE inodeID IS NOT NULL);";
// Whether kDropInodes has anything to drop: the usual run drops nothing, and
// this walk of the vault's maps costs a third of the DELETE. It may answer
// yes where the DELETE then drops nothing (a map without an inode), never no
// where the DELETE would drop a row.
constexpr const char* kAnyUnusedInode =
    "SELECT EXISTS (SELECT 1 FROM Inodes i WHERE NOT EXISTS (SELECT 1 FROM fsb.Files f WHERE f.inodeID=i.inodeID));";
constexpr const char* kUnusedBlocks =
    "SELECT blockID,i1,i2,i3,i4 FROM Blocks WHERE blockID NOT IN (SELECT DISTINCT blockID FROM Inodes WHERE blockID "
    "IS NOT NULL);";
constexpr const char* kDropBlocks =
    "DELETE FROM Blocks WHERE blockID NOT IN (SELECT DISTINCT blockID FROM Inodes WHERE blockID IS NOT NULL);";

unsigned long long ull(int64_t v) { return static_cast<unsigned long long>(v); }

int stepFailed(sqlite3* db, int slot, const char* sql, int rc, int code) {
  logMessage(nullptr, kLogDebug, "SQL error %d for statement [%s]", rc, sql);
  logMessage(nullptr, kLogFatal, "Internal error (SQL %d %d) encountered when performing rollup on [%d], reason [%s]",
             rc, code, slot, sqlite3_errmsg(db));
  return code;
}

void noteCounts(sqlite3* db, int slot) {
  const int64_t total = queryCount(db, "SELECT COUNT(*) FROM Blocks;");
  const int64_t used = queryCount(db, "SELECT COUNT(DISTINCT blockID) FROM Inodes;");
  const int64_t unused = queryCount(
      db, "SELECT COUNT(*) FROM Blocks WHERE blockID NOT IN (SELECT DISTINCT blockID FROM Inodes WHERE blockID IS "
          "NOT NULL);");
  logMessage(nullptr, kLogDebug,
             "NOTE DB[%d] total_block_count:%llu, total_blocks_in_inodes_count:%llu, delete_block_count:%llu, "
             "delete_inode_count:%llu",
             slot, ull(total), ull(used), ull(unused), ull(unused));
}

// Inside one transaction on the vault database with fs.db attached: the
// unused block maps and Blocks rows go, and the objects of those blocks are
// listed. 0, or the roll-up code of the failing step (nothing is changed).
int dropUnusedRows(Settings& s, int slot, std::vector<std::string>& objects) {
  DBHandle& vdb = s.catalogues.vaultDB[static_cast<size_t>(slot)];
  DBTransaction tx(vdb);
  if (tx.beginResult() != 0) return stepFailed(vdb.db, slot, "BEGIN;", tx.beginResult(), -8);
  logMessage(nullptr, kLogDebug, "Rolling up Inodes in DB {%d}", slot);
  if (queryCount(vdb.db, kAnyUnusedInode) != 0)
    if (const int rc = execSQLRetryQuiet(vdb.db, kDropInodes); rc != 0)
      return stepFailed(vdb.db, slot, kDropInodes, rc, -8);
  retentionStatus(s);
  logMessage(nullptr, kLogDebug, "Rolling up Blocks in DB {%d}", slot);
  if (debugLogging() != 0) noteCounts(vdb.db, slot);  // three counts for a debug line alone
  const size_t listedBefore = objects.size();
  {
    DBStatement st(vdb.db, kUnusedBlocks);
    if (!st.ok()) return stepFailed(vdb.db, slot, kUnusedBlocks, st.prepareResult(), -10);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW)
      objects.push_back(vault_block_object(
          s.config, slot, digestToHex(wordsToDigest({st.int64At(1), st.int64At(2), st.int64At(3), st.int64At(4)}))));
    if (rc != SQLITE_DONE) return stepFailed(vdb.db, slot, kUnusedBlocks, rc, -10);
  }
  // The rows the walk above found unused are the rows this deletes: with
  // none found (a run that aged nothing away) the second pass is left out.
  if (objects.size() != listedBefore)
    if (const int rc = execSQLRetryQuiet(vdb.db, kDropBlocks); rc != 0)
      return stepFailed(vdb.db, slot, kDropBlocks, rc, -9);
  if (const int rc = tx.commit(); rc != 0) return stepFailed(vdb.db, slot, "END;", rc, -9);
  retentionStatus(s);
  return 0;
}

// The rows' changes of one vault, with fs.db attached for them. 0 or a code.
// lacksNothing: the self-healing check of fs.db against the vault's maps,
// made on the rows the roll-up left while fs.db is attached (and read)
// anyway, found nothing.
int rollUpRows(Settings& s, int slot, const std::string& fsPath, std::vector<std::string>& objects,
               bool& lacksNothing) {
  DBHandle& vdb = s.catalogues.vaultDB[static_cast<size_t>(slot)];
  auto guard = lockDB(vdb);
  DBStatement attach(vdb.db, "ATTACH DATABASE ? AS fsb;");
  const int rc = attach.ok() ? (attach.bindAll(fsPath), attach.step()) : attach.prepareResult();
  attach.finalize();
  if (rc != SQLITE_DONE) return stepFailed(vdb.db, slot, "ATTACH DATABASE ? AS fsb;", rc, -7);
  int result = dropUnusedRows(s, slot, objects);
  lacksNothing = result == 0 && catalogueLacksNoContent(vdb);
  if (const int d = execSQLRetryQuiet(vdb.db, "DETACH DATABASE fsb;"); d != 0) {
    stepFailed(vdb.db, slot, "DETACH DATABASE fsb;", d, -11);
    if (result == 0) result = -11;
  }
  return result;
}

// Deletes the objects; a missing object is already gone. The failures.
uint64_t deleteObjects(Settings& s, int slot, const std::vector<std::string>& objects) {
  const bool remote = slot != 0;
  uint64_t failed = 0, n = 0;
  for (const std::string& object : objects) {
    retentionStatus(s);
    ++n;
    if (remote)
      logMessage(nullptr, kLogDebug, "BEGIN: Retention process [%llu]: deleting block in store[%d] name: [%s]",
                 static_cast<unsigned long long>(n), slot, object.c_str());
    const int rc = vault_delete(s, slot, object);
    if (remote)
      logMessage(nullptr, kLogDebug, "END: Retention process [%llu]: deleting block in store[%d] name: [%s]",
                 static_cast<unsigned long long>(n), slot, object.c_str());
    if (rc == 0 || rc == platform::kErrorFileNotFound || rc == VAULT_RC_NOT_FOUND) continue;
    ++failed;
    logMessage(nullptr, kLogWarning,
               "Cannot delete the unused block [%s] from storage vault %d (%d); it stays until the storage vaults are "
               "cleaned up",
               object.c_str(), slot, rc);
  }
  return failed;
}

}  // namespace

int rollUpVaults(Settings& s, const std::string& fsPath, uint64_t& blocks, int& vaults) {
  uint64_t failed = 0;
  for (int slot = 0; slot < kVaultSlots; ++slot) {
    DBHandle& vdb = s.catalogues.vaultDB[static_cast<size_t>(slot)];
    if (!vault_slot_in_use(s, slot) || vdb.db == nullptr) continue;
    // The walks below read every block map and every Blocks row: a vault
    // whose database and fs.db both look as its last complete roll-up left
    // them has nothing to roll up. A database held in memory may hold rows
    // its file lacks, so its file says nothing.
    if (vdb.mode != kDBInMemory && rollUpCurrent(s.config, slot, databaseLook(fsPath), databaseLook(vdb))) {
      logMessage(nullptr, kLogDebug, "No roll-up in DB {%d}: neither it nor fs.db changed since the last one", slot);
      ++vaults;
      continue;
    }
    logMessage(nullptr, kLogDebug, "Rolling up Inodes & Blocks in DB {%d}", slot);
    std::vector<std::string> objects;
    bool lacksNothing = false;
    if (const int rc = rollUpRows(s, slot, fsPath, objects, lacksNothing); rc != 0) return rc;
    ++vaults;
    if (!objects.empty()) {
      if (const int rc = saveMemoryDB(vdb); rc != 0) {
        logMessage(nullptr, kLogError,
                   "Cannot save the database of storage vault %d (%d); its unused blocks stay in the vault", slot, rc);
        ++failed;
        continue;
      }
      // Blocks this catalogue no longer uses may still be another's: they
      // stay until a clean-up may delete them.
      if (vaultSharedWithAnotherCatalogue(s, slot)) {
        reportSharedVault(s, slot, "retention", kLogWarning);
      } else {
        blocks += objects.size();
        const uint64_t undeleted = deleteObjects(s, slot, objects);
        failed += undeleted;
        if (undeleted != 0) continue;
      }
    }
    const std::string fsLook = databaseLook(fsPath), vaultLook = databaseLook(vdb);
    recordRollUp(s.config, slot, fsLook, vaultLook);
    // The next run's self-healing check stands on this one: a backup that
    // stored files leaves both databases as its roll-up left them. A file
    // held in memory says nothing of the rows.
    if (lacksNothing && vdb.mode != kDBInMemory) recordCatalogueCheck(s.config, slot, fsLook, vaultLook);
  }
  return static_cast<int>(std::min<uint64_t>(failed, INT_MAX));
}

}  // namespace vorn
