#include "engine/vaults/upkeep/archives/vault_db_copies.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_check.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/catalogue/rebuild/verified_open.h"
#include "engine/foundation/config/own_files.h"
#include "engine/foundation/log/logger.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/vaults/upkeep/archives/vault_archive.h"

namespace vorn {

namespace {

// Far fewer: less than half of the copy's block records.
constexpr int64_t kFarFewerShare = 2;
constexpr int kJournalDelete = 1;

bool farFewer(int64_t records, int64_t copyRecords) {
  return copyRecords > 0 && records >= 0 && records * kFarFewerShare < copyRecords;
}

// The block records of each slot's database as the run took it up (after
// any taking back), for the guard at the end of the job.
void noteTakenUp(RunState& run, int slot, int64_t records) {
  std::lock_guard<std::mutex> guard(run.vaultDBsTakenUp.lock);
  run.vaultDBsTakenUp.records[slot] = records;
}

// The vault databases rebuilt after the run took them up.
bool renewedSinceTakenUp(RunState& run, const std::string& path) {
  const std::vector<std::string> renewed = takeRenewedVaultDatabases();
  std::lock_guard<std::mutex> guard(run.vaultDBsTakenUp.lock);
  run.vaultDBsTakenUp.renewedLater.insert(renewed.begin(), renewed.end());
  return run.vaultDBsTakenUp.renewedLater.count(path) > 0;
}

// The vaults whose meta folder listed and held no copy of the database at
// the run's start: a copy deleted outside the engine leaves nothing to
// protect, whatever the archive ledger remembers of it.
void noteCopyGone(RunState& run, int slot) {
  std::lock_guard<std::mutex> guard(run.vaultDBsTakenUp.lock);
  run.vaultDBsTakenUp.copyGone.insert(slot);
}

bool copyGone(RunState& run, int slot) {
  std::lock_guard<std::mutex> guard(run.vaultDBsTakenUp.lock);
  return run.vaultDBsTakenUp.copyGone.count(slot) > 0;
}

int64_t takenUpRecords(RunState& run, int slot) {
  std::lock_guard<std::mutex> guard(run.vaultDBsTakenUp.lock);
  const auto it = run.vaultDBsTakenUp.records.find(slot);
  return it == run.vaultDBsTakenUp.records.end() ? -1 : it->second;
}

int64_t blockRecords(DBHandle& h) {
  auto guard = lockDB(h);
  return h.db != nullptr ? queryCount(h.db, "SELECT count(*) FROM Blocks;") : -1;
}

// A vault database opened on disk with the current schema, closed with the
// scope.
class OpenedCopy {
 public:
  explicit OpenedCopy(const std::string& path) : rc_(openVaultDB(path, h_, kJournalDelete, true)) {}
  ~OpenedCopy() { (void)closeDB(h_); }  // a copy only read: nothing to lose on a failed close
  OpenedCopy(const OpenedCopy&) = delete;
  OpenedCopy& operator=(const OpenedCopy&) = delete;
  // The copy reads whole: the block records it holds, else -1.
  int64_t soundRecords() {
    if (rc_ != 0 || !quickCheckPasses(h_.db)) return -1;
    return blockRecords(h_);
  }

 private:
  DBHandle h_;
  int rc_;
};

// The rows of the copy that the open database lacks: block records it does
// not hold, and the block maps of contents it lacks or holds only in part
// (every row it holds agrees with the copy's map).
constexpr const char* kMergeSteps[] = {
    "INSERT INTO main.Blocks (blockID,i1,i2,i3,i4,bytes,rh) SELECT blockID,i1,i2,i3,i4,bytes,rh FROM "
    "vault_copy.Blocks c WHERE c.blockID IS NOT NULL AND NOT EXISTS (SELECT 1 FROM main.Blocks b WHERE "
    "b.blockID=c.blockID);",
    "DELETE FROM main.Inodes WHERE inodeID IN (SELECT inodeID FROM vault_copy.Inodes) AND inodeID NOT IN (SELECT "
    "m.inodeID FROM main.Inodes m WHERE NOT EXISTS (SELECT 1 FROM vault_copy.Inodes c WHERE c.inodeID=m.inodeID AND "
    "c.blocknum=m.blocknum AND c.blockID=m.blockID));",
    "INSERT INTO main.Inodes (inodeID,blockID,blocknum) SELECT DISTINCT inodeID,blockID,blocknum FROM "
    "vault_copy.Inodes c WHERE c.inodeID IS NOT NULL AND c.blockID IS NOT NULL AND c.blocknum IS NOT NULL AND "
    "c.inodeID NOT IN (SELECT inodeID FROM main.Inodes WHERE inodeID IS NOT NULL);",
};

// Merges the copy's rows into the open database: 0, or the SQLite error
// (nothing merged then). taken receives the block records added.
int mergeCopy(DBHandle& h, const std::string& copy, int64_t& taken) {
  auto guard = lockDB(h);
  const int64_t before = queryCount(h.db, "SELECT count(*) FROM Blocks;");
  {
    DBStatement attach(h.db, "ATTACH DATABASE ? AS vault_copy;");
    (void)attach.bindAll(copy);  // a failure is returned by the step
    if (const int rc = attach.step(); rc != SQLITE_DONE) return rc == SQLITE_ROW ? SQLITE_ERROR : rc;
  }
  int rc = 0;
  {
    DBTransaction tx(h);
    rc = tx.beginResult();
    for (const char* step : kMergeSteps)
      if (rc == 0) rc = execSQLRetryQuiet(h, step);
    if (rc == 0) rc = tx.commit();
  }
  (void)execSQLRetryQuiet(h, "DETACH DATABASE vault_copy;");  // the connection closes with the run otherwise
  if (rc == 0) {
    taken = queryCount(h.db, "SELECT count(*) FROM Blocks;") - before;
    (void)saveMemoryDB(h);  // a failure is an Error there
  }
  return rc;
}

struct TakeBack {
  Settings& s;
  int slot;
  DBHandle& h;
  std::string name;  // the database's file name
  std::string work;  // where a copy is fetched to

  const char* vaultName() const { return s.config.rname[static_cast<size_t>(slot)].c_str(); }

  // The meta folder's copy, else the newest day folder's that reads whole;
  // nothing when the vault holds no copy at all (nothing was archived yet,
  // or the copy was deleted), which is noted for the job's end.
  void run() {
    VaultListing listing;
    uint64_t size = 0;
    const int rc = listVaultFolder(s, slot, vaultFolder(s, slot, kRpMeta), listing);
    const bool held = rc == 0 && listedSize(listing, name, size);
    vault_listing_free(listing);
    if (rc != 0) {
      logMessage(nullptr, kLogError,
                 "The database %s of vault [%s] is missing records, and the vault's copy of it cannot be listed "
                 "(%d); it is not stored over that copy",
                 h.path.c_str(), vaultName(), rc);
      return;
    }
    if (!held) {
      noteCopyGone(s.run, slot);
      return;
    }
    const ArchivedCopy copy = fetchNewestUsableCopy(s, slot, vaultFolder(s, slot, kRpMeta), name, work, name,
                                                    [&] { return OpenedCopy(work).soundRecords() >= 0 ? 0 : 1; });
    if (copy.rc == 0) {
      int64_t taken = 0;
      const int merged = mergeCopy(h, work, taken);
      removeOwnFile(work);
      if (merged != 0) {
        logMessage(nullptr, kLogError, "The database %s could not take back the rows of the vault's copy [%s] (SQL %d)",
                   h.path.c_str(), copy.object.c_str(), merged);
        return;
      }
      logMessage(nullptr, kLogWarning,
                 "The database %s was missing records: %lld block records taken back from vault [%s], copy [%s]",
                 h.path.c_str(), static_cast<long long>(taken), vaultName(), copy.object.c_str());
      return;
    }
    removeOwnFile(work);
    logMessage(nullptr, kLogError,
               "The database %s of vault [%s] is missing records, and no copy of it in the vault reads whole; it is "
               "not stored over those copies",
               h.path.c_str(), vaultName());
  }
};

bool renewed(const std::vector<std::string>& paths, const std::string& path) {
  for (const std::string& p : paths)
    if (p == path) return true;
  return false;
}

std::string fileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int64_t vaultCopyRecords(const Settings& settings, const ArchiveLedger& ledger, int slot, const std::string& name) {
  const int64_t recorded = archivedBlockRecords(ledger, slot, name);
  if (recorded >= 0 || slot != 0) return recorded;
  return databaseFileCount(vaultObject(vaultFolder(settings, 0, kRpMeta), name), "SELECT count(*) FROM Blocks;");
}

void takeBackVaultDatabases(Settings& settings) {
  const std::vector<std::string> renewedPaths = takeRenewedVaultDatabases();
  const ArchiveLedger ledger = loadArchiveLedger(settings.config);
  for (int slot : archiveSlots(settings)) {
    DBHandle& h = settings.catalogues.vaultDB[static_cast<size_t>(slot)];
    if (h.db == nullptr || h.path.empty()) continue;
    const std::string name = fileNameOf(h.path);
    int64_t records = blockRecords(h);
    if (renewed(renewedPaths, h.path) || farFewer(records, vaultCopyRecords(settings, ledger, slot, name))) {
      TakeBack take{settings, slot, h, name, archiveWorkPath(settings.config, name + ".copy")};
      take.run();
      records = blockRecords(h);
    }
    noteTakenUp(settings.run, slot, records);
  }
}

int64_t vaultBlockRecords(SettingsCatalogues& catalogues, int slot) {
  return blockRecords(catalogues.vaultDB[static_cast<size_t>(slot)]);
}

bool mayStoreVaultDatabase(Settings& settings, int slot, int64_t copyRecords) {
  DBHandle& h = settings.catalogues.vaultDB[static_cast<size_t>(slot)];
  // A database rebuilt after the run took it up (damage met in the middle
  // of the job) counts with what it holds now.
  RunState& run = settings.run;
  if (renewedSinceTakenUp(run, h.path)) noteTakenUp(run, slot, std::min(takenUpRecords(run, slot), blockRecords(h)));
  const int64_t takenUp = takenUpRecords(run, slot);
  const int64_t records = takenUp >= 0 ? takenUp : blockRecords(h);
  if (copyGone(run, slot) || !farFewer(records, copyRecords)) return true;
  logMessage(nullptr, kLogError,
             "The database %s holds %lld block records, far fewer than the %lld of its copy in vault [%s]; the copy "
             "is kept and not written over",
             h.path.c_str(), static_cast<long long>(records), static_cast<long long>(copyRecords),
             settings.config.rname[static_cast<size_t>(slot)].c_str());
  return false;
}

}  // namespace vorn
