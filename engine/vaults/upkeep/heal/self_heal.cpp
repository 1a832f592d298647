// The self-healing checks. Each pass reads what it needs first and changes
// the catalogues afterwards, so no statement writes to a table another one
// is still walking.
#include "engine/vaults/upkeep/heal/self_heal.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db_lookups.h"
#include "engine/foundation/catalogue/rebuild/verified_open.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/log/step_times.h"
#include "engine/foundation/time/file_time.h"
#include "engine/vaults/upkeep/database_look.h"
#include "engine/vaults/upkeep/heal/heal_mark.h"
#include "engine/vaults/upkeep/heal/self_heal_internal.h"
#include "engine/vaults/upkeep/housekeeping_sink.h"
#include "engine/vaults/upkeep/rollup_marks.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/vaults/upkeep/sync/vault_sync.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Contents without blocks: 0 a version not stored, -1 none, -2 an empty file.
bool hasBlocks(int64_t inodeID) { return inodeID != 0 && inodeID != -1 && inodeID != -2; }

// An Inodes row i whose block the vault does not list (the Blocks index
// answers each row); a row without a block id is one too.
constexpr const char* kUnheldRow = "NOT EXISTS (SELECT 1 FROM Blocks b WHERE b.blockID=i.blockID)";

struct Heal {
  Settings& s;
  std::string fsPath;  // kept: closing fs.db forgets its path
  std::vector<int> vaults;  // in use, with an open database
  // The same before the synchronisation left out the vaults it could not
  // list: what their databases record they still hold.
  std::vector<int> holders;
  uint64_t flagged = 0, missing = 0;
  // Per vault: the Inodes rows past this rowid are checked (0: all), on the
  // full walk made at fullWalk; judged while every pass ran through.
  std::array<int64_t, kVaultSlots> from{}, fullWalk{};
  std::array<bool, kVaultSlots> judged{};
  // Older versions whose content no vault can restore any more: each named
  // once per run; and whether one was left to a copy from another vault.
  std::set<std::pair<int64_t, int64_t>> lost;  // (fileID, inodeID)
  bool heldElsewhere = false;
  // The files flagged: their current versions are read again by this run's
  // backup (RunState::readAgainFiles); what fs.db records of them stays.
  std::set<int64_t> readAgain;
};

// Flags a file's current version to be read again: counted once per file.
void flagFile(Heal& h, int64_t fileID) {
  if (h.readAgain.insert(fileID).second) ++h.flagged;
}

void logSQLError(sqlite3* db, const char* sql) {
  logMessage(nullptr, kLogDebug, "SQL error %d for statement [%s], reason [%s]", sqlite3_errcode(db), sql,
             sqlite3_errmsg(db));
}

// The writes of a pass go in one transaction per catalogue: a statement per
// file, each made durable on its own, cost a flush of the disk per file. A
// commit that fails is a Fatal Error (what it held is rolled back).
void commitPass(DBTransaction& batch, sqlite3* db) {
  if (const int rc = batch.commit(); rc != 0)
    logMessage(nullptr, kLogFatal, "Internal error (SQL %d msdn %ld) encountered, reason [%s]", rc, 0L,
               sqlite3_errmsg(db));
}

// The first column of every row of a query on the connection (its ?1, when
// it has one, bound to from); false (and the SQL line) when the query failed.
bool readIDs(const Settings& s, sqlite3* db, const char* sql, std::vector<int64_t>& ids, int64_t from) {
  DBStatement st(db, sql);
  if (st.ok() && sqlite3_bind_parameter_count(st.get()) == 1) st.bindAll(from);
  int rc = st.ok() ? SQLITE_ROW : st.prepareResult();
  while (st.ok() && (rc = st.step()) == SQLITE_ROW) {
    ids.push_back(st.int64At(0));
    if (ids.size() % 1000 == 0) housekeepingTouch(s.run);
  }
  if (rc == SQLITE_DONE) return true;
  logSQLError(db, sql);
  return false;
}

void saveVaults(Heal& h) {
  for (int slot : h.vaults)
    (void)saveMemoryDB(h.s.catalogues.vaultDB[static_cast<size_t>(slot)]);  // a failure is an Error there
}

// One content's block map as read back: (block number, block id) pairs,
// distinct, in order.
using BlockMap = std::vector<std::pair<int64_t, int64_t>>;

// Sound only when the restore can follow it: block numbers exactly 0..n-1,
// each with one non-zero block id (the restore's own rule).
bool blockMapDamaged(Heal& h, int64_t inodeID, const BlockMap& map) {
  int64_t distinct = 0, previous = -1;
  for (const auto& [num, blockID] : map)
    if (num != previous || distinct == 0) ++distinct, previous = num;
  const auto n = ull(static_cast<uint64_t>(distinct));
  int64_t expected = 0;
  bool damaged = false;
  for (const auto& [num, blockID] : map) {
    if (num != expected) {
      logMessage(nullptr, kLogDebug, "Missing block(s) between %llu and %llu (of %llu) for InodeID=%lld",
                 ull(static_cast<uint64_t>(expected)), ull(static_cast<uint64_t>(num)), n,
                 static_cast<long long>(inodeID));
      h.missing += num > expected ? static_cast<uint64_t>(num - expected) : 1;
      damaged = true;
    } else if (blockID == 0) {
      logMessage(nullptr, kLogDebug, "Suspect block at %llu (of %llu) found for InodeID=%lld",
                 ull(static_cast<uint64_t>(num)), n, static_cast<long long>(inodeID));
      ++h.missing;
      damaged = true;
    }
    expected = num + 1;
  }
  return damaged;
}

// A map that gives one block number two blocks: rows of two cuts of the
// content under one inodeID.
bool blockMapMixed(const BlockMap& map) {
  for (size_t i = 1; i < map.size(); ++i)
    if (map[i].first == map[i - 1].first) return true;
  return false;
}

struct DamagedMap {
  int64_t inodeID = 0;
  bool mixed = false;
};

// A bound of the process, like the busy limit: tests lower it for every run (setHealMemoryWalkRows).
std::atomic<int64_t> g_memoryWalkRows{8'000'000};

// Judges the maps of a walk that gives their rows ordered by inodeID,
// blocknum and blockID, each distinct row once.
class MapJudge {
 public:
  MapJudge(Heal& h, std::vector<DamagedMap>& damaged) : h_(h), damaged_(damaged) {}
  void add(int64_t inodeID, int64_t blocknum, int64_t blockID) {
    if (inodeID != inodeID_) judge();
    inodeID_ = inodeID;
    map_.emplace_back(blocknum, blockID);
    if (++rows_ % 1000 == 0) housekeepingTouch(h_.s.run);
  }
  void judge() {
    if (!map_.empty() && blockMapDamaged(h_, inodeID_, map_)) damaged_.push_back({inodeID_, blockMapMixed(map_)});
    map_.clear();
  }

 private:
  Heal& h_;
  std::vector<DamagedMap>& damaged_;
  BlockMap map_;
  int64_t inodeID_ = 0;
  uint64_t rows_ = 0;
};

// The rows of the maps (inodeID not 0 or -1) as the walk judges them.
constexpr const char* kMapRows = "FROM Inodes WHERE inodeID!=0 AND inodeID!=-1";

using MapRow = std::tuple<int64_t, int64_t, int64_t>;  // inodeID, blocknum, blockID

// Every row of the maps in the table's own order (a scan, where the ordered
// walk looks each row up from the inodeID index): false when there are more
// than the bound, a value is not a whole number (the database orders and
// tells those apart), or the read failed; the ordered walk then answers.
bool readMapRows(Heal& h, sqlite3* db, std::vector<MapRow>& rows) {
  static const std::string kRows = std::string("SELECT inodeID,blocknum,blockID ") + kMapRows + ";";
  const auto bound = static_cast<size_t>(std::max<int64_t>(g_memoryWalkRows.load(), 0));
  // Rows are only added at the end or deleted: the highest rowid is their most.
  rows.reserve(static_cast<size_t>(
      std::clamp<int64_t>(queryCount(db, "SELECT MAX(rowid) FROM Inodes;"), 0, static_cast<int64_t>(bound))));
  DBStatement st(db, kRows.c_str());
  if (!st.ok()) return false;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    for (int i = 0; i < 3; ++i)
      if (sqlite3_column_type(st.get(), i) != SQLITE_INTEGER) return false;
    if (rows.size() == bound) return false;
    rows.emplace_back(st.int64At(0), st.int64At(1), st.int64At(2));
    if (rows.size() % 1000 == 0) housekeepingTouch(h.s.run);
  }
  return rc == SQLITE_DONE;
}

// The full walk in memory: the rows sorted and each distinct one judged
// once, as the ordered walk gives them. false when it was left to that walk.
bool judgeAllMapsInMemory(Heal& h, sqlite3* db, std::vector<DamagedMap>& damaged) {
  std::vector<MapRow> rows;
  if (!readMapRows(h, db, rows)) return false;
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  MapJudge judge(h, damaged);
  for (const auto& [inodeID, blocknum, blockID] : rows) judge.add(inodeID, blocknum, blockID);
  judge.judge();
  return true;
}

// Every block map of the vault in one ordered walk (a statement per content
// took a read lock on the database file each time), or the whole maps of
// the contents with a row past rowid from. false when the walk failed:
// nothing is judged on a partial read.
bool findDamagedMaps(Heal& h, sqlite3* db, int64_t from, std::vector<DamagedMap>& damaged) {
  if (from == 0 && judgeAllMapsInMemory(h, db, damaged)) return true;
  static const std::string kAll = std::string("SELECT DISTINCT inodeID,blocknum,blockID ") + kMapRows +
                                  " ORDER BY inodeID ASC,blocknum ASC,blockID ASC;";
  static constexpr const char* kSince =
      "SELECT DISTINCT inodeID,blocknum,blockID FROM Inodes WHERE inodeID IN (SELECT inodeID FROM Inodes WHERE "
      "rowid>?1) AND inodeID!=0 AND inodeID!=-1 ORDER BY inodeID ASC,blocknum ASC,blockID ASC;";
  const char* kWalk = from == 0 ? kAll.c_str() : kSince;
  DBStatement st(db, kWalk);
  if (st.ok() && from != 0) st.bindAll(from);
  if (!st.ok()) {
    logSQLError(db, kWalk);
    return false;
  }
  MapJudge judge(h, damaged);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) judge.add(st.int64At(0), st.int64At(1), st.int64At(2));
  if (rc != SQLITE_DONE) {
    logSQLError(db, kWalk);
    damaged.clear();
    return false;
  }
  judge.judge();
  return true;
}

// A version of a damaged content as the catalogue lists it. A backup can
// store the content again only through the file as it is now: when the
// version is its file's newest, still selected and not deleted. An older
// version that no vault can restore is lost; reading the file again cannot
// bring it back.
struct DamagedVersion {
  int64_t dirID = 0, fileID = 0, inodeID = 0, date = 0, backupDate = 0;
  bool current = false;
};

// The columns of a DamagedVersion, for the Files table of fs.db under the
// given schema name ("main" or "fsb").
std::string damagedVersionColumns(const std::string& schema) {
  return "f.dirID,f.fileID,f.inodeID,f.date,f.backup_date,f.shareBytes=-1 AND IFNULL(f.delete_date,0)=0 AND NOT "
         "EXISTS (SELECT 1 FROM " + schema + ".Files n WHERE n.fileID=f.fileID AND n.inodeID NOT IN (0,f.inodeID) "
         "AND n.shareBytes<0 AND n.backup_date>f.backup_date)";
}

DamagedVersion damagedVersionAt(const DBStatement& st) {
  return {st.int64At(0), st.int64At(1), st.int64At(2), st.int64At(3), st.int64At(4), st.int64At(5) != 0};
}

// Does a vault in use other than slot hold the content whole: its block map,
// with every block listed? A synchronisation then brings it back (this run's,
// or a later one's for a vault this run could not list).
bool heldByAnotherVault(Heal& h, int slot, int64_t inodeID) {
  static const std::string kHeld =
      std::string("SELECT COUNT(*),SUM(") + kUnheldRow + ") FROM Inodes i WHERE inodeID=?;";
  for (int other : h.holders) {
    if (other == slot) continue;
    DBHandle& vdb = h.s.catalogues.vaultDB[static_cast<size_t>(other)];
    auto guard = lockDB(vdb);
    DBStatement st(vdb.db, kHeld.c_str());
    if (st.ok() && st.bindAll(inodeID) == SQLITE_OK && st.step() == SQLITE_ROW && st.int64At(0) > 0 &&
        st.int64At(1) == 0)
      return true;
  }
  return false;
}

// An older version of a damaged content is never flagged: another vault
// holding it gives it back, else it is named as lost (once per run).
void judgeOlderVersion(Heal& h, int slot, const DamagedVersion& v, const std::string& path) {
  if (heldByAnotherVault(h, slot, v.inodeID)) {
    h.heldElsewhere = true;
    return;
  }
  if (!h.lost.insert({v.fileID, v.inodeID}).second) return;
  logMessage(nullptr, kLogWarning,
             "The version of [%s] backed up on [%s] and modified on [%s] can no longer be restored from any vault: a "
             "block of its content is lost, and no backup can store it again since the file has changed or is gone "
             "(inodeID: %lld)",
             path.c_str(), fileTimeText(v.backupDate).c_str(), fileTimeText(v.date).c_str(),
             static_cast<long long>(v.inodeID));
}

// Flags the current version of the content whose path can be built; its
// older versions are judged instead. pass names the check in the Info line
// ("(a) ", "(b) ").
void flagFilesOfInode(Heal& h, int slot, int64_t inodeID, const char* pass) {
  static const std::string kRows = "SELECT " + damagedVersionColumns("main") + " FROM Files f WHERE f.inodeID=?;";
  std::vector<DamagedVersion> rows;
  {
    auto guard = lockDB(h.s.catalogues.fsDB);
    DBStatement st(h.s.catalogues.fsDB.db, kRows.c_str());
    int rc = st.ok() ? st.bindAll(inodeID) : st.prepareResult();
    while (rc == SQLITE_OK && (rc = st.step()) == SQLITE_ROW) {
      rows.push_back(damagedVersionAt(st));
      rc = SQLITE_OK;
    }
    if (rc != SQLITE_DONE) return logSQLError(h.s.catalogues.fsDB.db, kRows.c_str());
  }
  // A file with its current version among the rows is flagged once.
  std::set<std::pair<int64_t, int64_t>> flagged;
  for (const DamagedVersion& v : rows)
    if (v.current) flagged.insert({v.dirID, v.fileID});
  std::set<std::pair<int64_t, int64_t>> done;
  for (const DamagedVersion& v : rows) {
    const bool current = flagged.count({v.dirID, v.fileID}) != 0;
    if (current && !done.insert({v.dirID, v.fileID}).second) continue;
    std::string path;
    if (getFileFullPathFSDB(h.s.catalogues, path, v.dirID, v.fileID) != 0) continue;
    if (!current) {
      judgeOlderVersion(h, slot, v, path);
      continue;
    }
    logMessage(nullptr, kLogInfo,
               "Triggering %sre-backup of file [%s] for next run to attempt recovery of missing or suspect block(s).",
               pass, path.c_str());
    flagFile(h, v.fileID);
  }
}

// The one size that the versions of a content record; false when none does
// or they disagree.
bool contentSize(Heal& h, int64_t inodeID, int64_t& size) {
  static constexpr const char* kSizes = "SELECT DISTINCT bytes FROM Files WHERE inodeID=?;";
  auto guard = lockDB(h.s.catalogues.fsDB);
  DBStatement st(h.s.catalogues.fsDB.db, kSizes);
  if (!st.ok() || st.bindAll(inodeID) != SQLITE_OK || st.step() != SQLITE_ROW) return false;
  size = st.int64At(0);
  return st.step() == SQLITE_DONE;
}

// The rowid of the last row of a mixed map's first cut when that cut is
// whole: its rows in the order written number 0..k-1, each block is held,
// and the plain lengths add up to the content's size. 0 otherwise.
int64_t wholeFirstCutEnd(Heal& h, int slot, sqlite3* db, int64_t inodeID) {
  const PlainBlockLengthReader reader = h.s.run.sinks.plainBlockLength;
  int64_t size = 0;
  if (reader == nullptr || !contentSize(h, inodeID, size) || size <= 0) return 0;
  std::vector<int64_t> blocks;
  int64_t last = 0;
  {
    DBStatement st(db, "SELECT blocknum,blockID,rowid FROM Inodes WHERE inodeID=? ORDER BY rowid ASC;");
    int rc = st.ok() ? st.bindAll(inodeID) : st.prepareResult();
    while (rc == SQLITE_OK && (rc = st.step()) == SQLITE_ROW && st.int64At(0) == static_cast<int64_t>(blocks.size())) {
      blocks.push_back(st.int64At(1));
      last = st.int64At(2);
      rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) return 0;
  }
  uint64_t total = 0;
  for (int64_t blockID : blocks) {
    uint64_t length = 0;
    if (blockID == 0 || reader(h.s, slot, blockID, length) != 0) return 0;
    total += length;
    housekeepingTouch(h.s.run);
  }
  return !blocks.empty() && total == static_cast<uint64_t>(size) ? last : 0;
}

// A mixed map whose first cut is whole keeps that cut alone: the content
// stays restorable from this vault. false when it was not trimmed.
bool trimToFirstCut(Heal& h, int slot, DBHandle& vdb, int64_t inodeID) {
  const int64_t last = wholeFirstCutEnd(h, slot, vdb.db, inodeID);
  if (last == 0) return false;
  static constexpr const char* kTrim = "DELETE FROM Inodes WHERE inodeID=? AND rowid>?;";
  DBStatement st(vdb.db, kTrim);
  const int rc = st.ok() ? (st.bindAll(inodeID, last), st.step()) : st.prepareResult();
  if (rc != SQLITE_DONE) {
    logMessage(nullptr, kLogDebug, "SQL error %d for statement [%s]", rc, kTrim);
    return false;
  }
  logMessage(nullptr, kLogWarning,
             "The block map of inodeID [%lld] in vault [%s] held two cuts of its content; it is trimmed to its first, "
             "which is whole",
             static_cast<long long>(inodeID), h.s.config.rname[static_cast<size_t>(slot)].c_str());
  return true;
}

// Pass A on one vault: a damaged map is dropped from this vault only; the
// other vaults keep theirs, so a synchronisation can bring a sound copy back.
// A mixed map whose first cut is whole is trimmed to it instead.
void checkBlockMaps(Heal& h, int slot) {
  DBHandle& vdb = h.s.catalogues.vaultDB[static_cast<size_t>(slot)];
  logMessage(nullptr, kLogDebug, "Checking for missing blocks in [%s]",
             h.s.config.rname[static_cast<size_t>(slot)].c_str());
  std::vector<DamagedMap> damaged;
  // fs.db is written while the vault is read: every catalogue in the one order.
  auto guards = lockAllCatalogues(h.s.catalogues);
  if (!findDamagedMaps(h, vdb.db, h.from[static_cast<size_t>(slot)], damaged)) return;
  h.judged[static_cast<size_t>(slot)] = true;
  DBTransaction maps(vdb);
  for (const auto& [inodeID, mixed] : damaged) {
    if (mixed && trimToFirstCut(h, slot, vdb, inodeID)) continue;
    static constexpr const char* kDrop = "DELETE FROM Inodes WHERE inodeID=?;";
    DBStatement st(vdb.db, kDrop);
    const int rc = st.ok() ? (st.bindAll(inodeID), st.step()) : st.prepareResult();
    if (rc != SQLITE_DONE) {
      h.judged[static_cast<size_t>(slot)] = false;
      logMessage(nullptr, kLogDebug, "SQL error %d for statement [%s]", rc, kDrop);
      logMessage(nullptr, kLogFatal, "Internal error (SQL %d msdn %ld) encountered, reason [%s]", rc, 0L,
                 sqlite3_errmsg(vdb.db));
      continue;
    }
    logMessage(nullptr, kLogDebug, "Reset history-a [ %s ] on DB %d", kDrop, slot);
    flagFilesOfInode(h, slot, inodeID, "(a) ");
  }
  commitPass(maps, vdb.db);
  logMessage(nullptr, kLogDebug, "Wrapping up validation step X");
  if (!damaged.empty()) (void)saveMemoryDB(vdb);  // a failure is an Error there
}

// The contents of such rows, in the table's order: the caller sorts them (a
// DISTINCT would look every row up from the inodeID index).
const std::string kUnheldInodes = std::string("SELECT i.inodeID FROM Inodes i WHERE ") + kUnheldRow + ";";
// The same, each once, for the rows past a rowid.
const std::string kUnheldInodesSince =
    std::string("SELECT DISTINCT +i.inodeID FROM Inodes i WHERE i.rowid>?1 AND ") + kUnheldRow + ";";
const std::string kDropUnheld =
    std::string("DELETE FROM Inodes WHERE inodeID IN (SELECT i.inodeID FROM Inodes i WHERE ") + kUnheldRow + ");";

// The block ids the vault lists, ascending; false when there are more than
// the bound or one is not a whole number (rows without one hold nothing).
bool readHeldBlocks(Heal& h, sqlite3* db, std::vector<int64_t>& blocks) {
  static constexpr const char* kHeld = "SELECT blockID FROM Blocks WHERE blockID IS NOT NULL ORDER BY blockID;";
  const auto bound = static_cast<size_t>(std::max<int64_t>(g_memoryWalkRows.load(), 0));
  DBStatement st(db, kHeld);
  if (!st.ok()) return false;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    if (sqlite3_column_type(st.get(), 0) != SQLITE_INTEGER || blocks.size() == bound) return false;
    blocks.push_back(st.int64At(0));
    if (blocks.size() % 1000 == 0) housekeepingTouch(h.s.run);
  }
  return rc == SQLITE_DONE;
}

// Pass B's full walk in memory: the contents of the rows whose block the
// vault does not list, as kUnheldInodes gives them, each Inodes row read in
// the table's order and looked up among the held block ids (the database
// looks each one up in its index). false when it was left to the database;
// inodes is then empty.
bool findUnheldInMemory(Heal& h, sqlite3* db, std::vector<int64_t>& inodes) {
  std::vector<int64_t> blocks;
  if (!readHeldBlocks(h, db, blocks)) return false;
  DBStatement st(db, "SELECT inodeID,blockID FROM Inodes;");
  if (!st.ok()) return false;
  int rc;
  uint64_t rows = 0;
  while ((rc = st.step()) == SQLITE_ROW) {
    const int type = sqlite3_column_type(st.get(), 1);
    if (type != SQLITE_INTEGER && type != SQLITE_NULL) break;
    if (type == SQLITE_NULL || !std::binary_search(blocks.begin(), blocks.end(), st.int64At(1)))
      inodes.push_back(st.int64At(0));
    if (++rows % 1000 == 0) housekeepingTouch(h.s.run);
  }
  if (rc == SQLITE_DONE) return true;
  inodes.clear();
  return false;
}

// Passes B and C on one vault: contents using a block the vault does not
// list.
void checkUnheldBlocks(Heal& h, int slot) {
  DBHandle& vdb = h.s.catalogues.vaultDB[static_cast<size_t>(slot)];
  logMessage(nullptr, kLogDebug, "Checking for files in vault %d (Count=%llu) to re-backup [ %s ]", slot,
             ull(h.flagged), kUnheldInodes.c_str());
  std::vector<int64_t> inodes;
  // fs.db is written while the vault is read: every catalogue in the one order.
  auto guards = lockAllCatalogues(h.s.catalogues);
  const int64_t from = h.from[static_cast<size_t>(slot)];
  if (!(from == 0 && findUnheldInMemory(h, vdb.db, inodes)) &&
      !readIDs(h.s, vdb.db, from == 0 ? kUnheldInodes.c_str() : kUnheldInodesSince.c_str(), inodes, from)) {
    h.judged[static_cast<size_t>(slot)] = false;
    return;
  }
  std::sort(inodes.begin(), inodes.end());
  inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
  for (int64_t inodeID : inodes) {
    if (!hasBlocks(inodeID)) continue;
    ++h.missing;
    logMessage(nullptr, kLogDebug, "Reset history-aa(%d) [ %lld ]", 0, static_cast<long long>(inodeID));
    flagFilesOfInode(h, slot, inodeID, "(b) ");
  }
  if (inodes.empty()) return;
  if (const int rc = execSQLRetryQuiet(vdb.db, kDropUnheld); rc != 0) {
    h.judged[static_cast<size_t>(slot)] = false;
    logMessage(nullptr, kLogDebug, "SQL error %d for statement [%s]", rc, kDropUnheld.c_str());
    logMessage(nullptr, kLogFatal, "Internal error (SQL %d msdn %ld) encountered, reason [%s] statement [%s]", rc, 0L,
               sqlite3_errmsg(vdb.db), kDropUnheld.c_str());
    return;
  }
  logMessage(nullptr, kLogDebug, "Reset history-bb(%d) [ %s ]", slot, kDropUnheld.c_str());
  (void)saveMemoryDB(vdb);  // a failure is an Error there
}

// Pass D takes every vault in use with an open database, an empty one too:
// a vault database that lost its rows (a full disk rolled back the batch
// that wrote them) holds no data while fs.db still lists the versions, and
// only this check flags them for the backup that follows.
bool checkedForLackedContents(Heal& h, int slot) {
  return vault_slot_in_use(h.s, slot) && h.s.catalogues.vaultDB[static_cast<size_t>(slot)].db != nullptr;
}

// The versions of fs.db (attached as "fsb") whose content the vault's maps
// lack altogether; those with blocks (hasBlocks) are pass D's findings.
constexpr const char* kLackedVersions =
    " FROM fsb.Files f WHERE f.shareBytes=-1 AND f.inodeID NOT IN (SELECT DISTINCT inodeID FROM Inodes)";

// Pass D on one vault, fs.db attached as "fsb". false when the attach or the
// detach failed (the pass ends).
bool checkLackedContents(Heal& h, int slot, const std::string& fsPath, bool& clean) {
  static const std::string kLacked = "SELECT " + damagedVersionColumns("fsb") + kLackedVersions +
                                     " GROUP BY f.dirID,f.fileID,f.inodeID ORDER BY f.inodeID DESC;";
  DBHandle& vdb = h.s.catalogues.vaultDB[static_cast<size_t>(slot)];
  logMessage(nullptr, kLogDebug, "Performing Inode consistency check between fs.db and DB {%d}", slot);
  // Another vault is asked while this one is read: every catalogue in the one order.
  auto guards = lockAllCatalogues(h.s.catalogues);
  DBStatement attach(vdb.db, "ATTACH DATABASE ? AS fsb;");
  int rc = attach.ok() ? (attach.bindAll(fsPath), attach.step()) : attach.prepareResult();
  attach.finalize();
  if (rc != SQLITE_DONE) {
    logMessage(nullptr, kLogDebug, "SQL error %d for statement [%s]", rc, "ATTACH DATABASE ? AS fsb;");
    logMessage(nullptr, kLogFatal, "Internal error (SQL %d %d) encountered when performing rollup on [%d], reason [%s]",
               rc, -7, slot, sqlite3_errmsg(vdb.db));
    return false;
  }
  std::vector<DamagedVersion> rows;
  {
    DBStatement st(vdb.db, kLacked.c_str());
    rc = st.ok() ? SQLITE_ROW : st.prepareResult();
    while (st.ok() && (rc = st.step()) == SQLITE_ROW)
      if (hasBlocks(st.int64At(2))) rows.push_back(damagedVersionAt(st));
    if (rc != SQLITE_DONE) logSQLError(vdb.db, kLacked.c_str());
  }
  clean = rc == SQLITE_DONE && rows.empty();
  DBTransaction reads(vdb);  // the paths below under one read lock
  for (const DamagedVersion& f : rows) {
    std::string path;
    if (getAttachedFileFullPathFSDB(h.s.catalogues, vdb, path, f.dirID, f.fileID) != 0) continue;
    if (!f.current) {
      judgeOlderVersion(h, slot, f, path);
      continue;
    }
    logMessage(nullptr, kLogInfo,
               "Triggering re-backup of file [%s] for next run to attempt recovery of missing or suspect inodes(s).",
               path.c_str());
    logMessage(nullptr, kLogDebug, "Reset history-dd(%d) [ %lld ]", slot, static_cast<long long>(f.fileID));
    flagFile(h, f.fileID);
  }
  commitPass(reads, vdb.db);  // the catalogue is detached outside a transaction only
  if (const int d = execSQLRetryQuiet(vdb.db, "DETACH DATABASE fsb;"); d != 0) {
    logMessage(nullptr, kLogDebug, "SQL error %d for statement [%s]", d, "DETACH DATABASE fsb;");
    logMessage(nullptr, kLogFatal, "Internal error (SQL %d %d) encountered when performing rollup on [%d], reason [%s]",
               d, -11, slot, sqlite3_errmsg(vdb.db));
    return false;
  }
  return true;
}

// Pass D reads every current version of fs.db against each vault's block
// maps. Where the last pass over a vault found nothing and neither database
// has changed since (both look as that pass left them: rollup_marks.h), it
// would find nothing again, and fs.db stays open. A vault whose blocks go
// missing loses its Blocks or Inodes rows to the checks before this one,
// which changes its look. The number of vaults so found unchanged, or 0
// when any vault is to be checked.
uint64_t catalogueChecksCurrent(Heal& h) {
  const std::string fsLook = databaseLook(h.s.catalogues.fsDB);
  uint64_t vaults = 0;
  for (int slot = 0; slot < kVaultSlots; ++slot) {
    if (!checkedForLackedContents(h, slot)) continue;
    if (!catalogueCheckCurrent(h.s.config, slot, fsLook,
                               databaseLook(h.s.catalogues.vaultDB[static_cast<size_t>(slot)])))
      return 0;
    ++vaults;
  }
  return vaults;
}

// Pass D with fs.db written back and closed (the vaults attach the file);
// fs.db is open again afterwards. The number of vaults checked.
uint64_t checkCatalogueAgainstVaults(Heal& h) {
  const std::string& fsPath = h.fsPath;
  uint64_t vaults = 0;
  // A catalogue that could not be written back would be checked as it was,
  // and closing it would lose the copy in memory: it stays open, unchecked.
  const bool saved = saveMemoryDB(h.s.catalogues.fsDB) == 0;
  if (saved && (vaults = catalogueChecksCurrent(h)) != 0) {
    logMessage(nullptr, kLogDebug, "No catalogue check against the vaults: neither changed since the last clean one");
  } else if (saved && closeDB(h.s.catalogues.fsDB) == 0) {
    for (int slot = 0; slot < kVaultSlots; ++slot) {
      if (!checkedForLackedContents(h, slot)) continue;
      ++vaults;
      bool clean = false;
      if (!checkLackedContents(h, slot, fsPath, clean)) {
        recordCatalogueCheck(h.s.config, slot, "", "");
        break;
      }
      DBHandle& vdb = h.s.catalogues.vaultDB[static_cast<size_t>(slot)];
      recordCatalogueCheck(h.s.config, slot, clean ? databaseLook(fsPath) : "", clean ? databaseLook(vdb) : "");
    }
    logMessage(nullptr, kLogDebug, "proceeding after validation");
  }
  retentionStatus(h.s);
  if (h.s.catalogues.fsDB.db == nullptr &&
      openFSDBVerified(h.s.run, fsPath, h.s.catalogues.fsDB, h.s.config.dbjournal, h.s.config.conservememory != 0) != 0)
    logMessage(nullptr, kLogError, "Could not open the catalogue [%s] again after the validation", fsPath.c_str());
  saveVaults(h);
  return vaults;
}

// Where each vault's checks start: past its mark when the mark stands.
void readMarks(Heal& h) {
  const int64_t now = posixSecondsFromFileTime(fileTimeNowUtc());
  for (int slot : h.vaults) {
    const auto i = static_cast<size_t>(slot);
    auto guard = lockDB(h.s.catalogues.vaultDB[i]);
    h.from[i] = healCheckFrom(h.s.config, h.s.catalogues.vaultDB[i], now, h.fullWalk[i]);
    if (h.from[i] == 0)
      logMessage(nullptr, kLogDebug, "Checking every block map of [%s]", h.s.config.rname[i].c_str());
    else
      logMessage(nullptr, kLogDebug, "Checking the block maps of [%s] written after row %lld",
                 h.s.config.rname[i].c_str(), static_cast<long long>(h.from[i]));
  }
}

// A vault whose passes all ran through is marked healed up to its last row;
// any other walks every map at its next check.
void writeMarks(Heal& h) {
  for (int slot : h.vaults) {
    const auto i = static_cast<size_t>(slot);
    auto guard = lockDB(h.s.catalogues.vaultDB[i]);
    if (!h.judged[i] || markHealed(h.s.config, h.s.catalogues.vaultDB[i], h.fullWalk[i]) != 0)
      dropHealMark(h.s.config, h.s.catalogues.vaultDB[i]);
  }
}

void runChecks(Heal& h) {
  readMarks(h);
  for (int slot : h.vaults) checkBlockMaps(h, slot);
  (void)saveMemoryDB(h.s.catalogues.fsDB);  // a failure is an Error there
  for (int slot : h.vaults) checkUnheldBlocks(h, slot);
  writeMarks(h);
  if (h.flagged != 0)
    logMessage(nullptr, kLogDebug, "%llu file(s) have been flagged to be backed up again due to %llu missing blocks",
               ull(h.flagged), ull(h.missing));
  const uint64_t checked = checkCatalogueAgainstVaults(h);
  if (h.flagged != 0)
    logMessage(nullptr, kLogWarning,
               "Flagged %llu files (listed in log) across %llu vaults to backup again as part of self-healing check.",
               ull(h.flagged), ull(checked));
  // Data the user trusted us with is gone: the run must not end as a clean
  // one, and says so again at every backup while the versions are listed.
  if (!h.lost.empty())
    logMessage(nullptr, kLogError,
               "%llu older versions of files (listed in log) can no longer be restored from any vault; they stay "
               "listed until they are aged away or a vault holds their blocks again",
               ull(h.lost.size()));
}

}  // namespace

int64_t setHealMemoryWalkRows(int64_t rows) { return g_memoryWalkRows.exchange(rows); }

bool catalogueLacksNoContent(DBHandle& vdb) {
  static const std::string kInodes = std::string("SELECT f.inodeID") + kLackedVersions + ";";
  DBStatement st(vdb.db, kInodes.c_str());
  if (!st.ok()) return false;
  int rc = SQLITE_DONE;
  while ((rc = st.step()) == SQLITE_ROW)
    if (hasBlocks(st.int64At(0))) return false;
  return rc == SQLITE_DONE;
}

int reportUnheldContents(Settings& s) {
  static const std::string kUnheld =
      std::string("SELECT COUNT(DISTINCT inodeID) FROM Inodes i WHERE inodeID NOT IN (0,-1,-2) AND ") + kUnheldRow +
      ";";
  int vaults = 0;
  for (int slot = 0; slot < kVaultSlots; ++slot) {
    DBHandle& vdb = s.catalogues.vaultDB[static_cast<size_t>(slot)];
    if (!syncVaultInUse(s, slot) || vdb.db == nullptr) continue;
    int64_t unheld = 0;
    {
      auto guard = lockDB(vdb);
      unheld = queryCount(vdb.db, kUnheld.c_str());
    }
    if (unheld <= 0) continue;
    ++vaults;
    logMessage(nullptr, kLogError,
               "%lld backed-up file contents in vault [%s] use blocks that no vault could give back to it; they "
               "cannot be restored from it until the next backup stores their files again",
               static_cast<long long>(unheld), s.config.rname[static_cast<size_t>(slot)].c_str());
  }
  return vaults;
}

bool backupSyncWanted(const SettingsConfig& config) {
  bool syncing = false;
  for (int slot = 1; slot < kVaultSlots; ++slot)
    if (((config.rindices >> (slot - 1)) & 1u) != 0 && vault_backend_for(config, slot).capabilities.syncAfterBackup)
      syncing = true;
  return (config.forcerigorous != -1 && config.doremote != 0 && syncing) || config.rigoroussync != 0 ||
         (config.dolocal != 0 && config.localfirst != 0 && config.rindices != 0);
}

int self_heal_vaults(Settings& s) {
  logMessage(nullptr, kLogDebug, "Performing self-healing checks");
  Heal h{s,    s.catalogues.fsDB.path.empty() ? platform::joinPath(s.config.path, "fs.db") : s.catalogues.fsDB.path,
         {},   {},
         0,    0,
         {},   {},
         {},   {},
         false, {}};
  int result = 0;
  bool skip = false;
  try {
    for (int slot = 0; slot < kVaultSlots; ++slot)
      if (syncVaultInUse(s, slot) && s.catalogues.vaultDB[static_cast<size_t>(slot)].db != nullptr)
        h.vaults.push_back(slot);
    h.holders = h.vaults;
    saveVaults(h);
    (void)saveMemoryDB(s.catalogues.fsDB);  // a failure is an Error there
    // A vault an earlier run left out lacks what that run stored: it is
    // brought up to date whatever the settings ask for.
    if (!h.vaults.empty() && (backupSyncWanted(s.config) || anyVaultBehind(s))) {
      logMessage(nullptr, kLogDebug, "Performing self-healing sync");
      const StepTimer timer("vault check: synchronisation and validation");
      // A vault this leaves out stays marked behind and is synchronised first
      // by the next run; a pair that failed is reported by the sync itself.
      (void)synchronizeVaults(s, 1, false, skip, false);
      // A vault that could not be listed is out of this run.
      std::erase_if(h.vaults, [&s](int slot) { return !syncVaultInUse(s, slot); });
    }
    {
      const StepTimer timer("vault check: block maps and catalogue");
      runChecks(h);
    }
    s.run.readAgainFiles.assign(h.readAgain.begin(), h.readAgain.end());
    if (!h.vaults.empty() && (h.flagged != 0 || h.heldElsewhere)) {
      logMessage(nullptr, kLogDebug, "Performing vault sync");
      (void)synchronizeVaults(s, 1, false, skip, false);  // as above
    }
  } catch (...) {
    logCaughtException("self_heal_vaults");
    result = platform::code(platform::Result::Exception);
    if (s.catalogues.fsDB.db == nullptr &&
        openFSDBVerified(s.run, h.fsPath, s.catalogues.fsDB, s.config.dbjournal, s.config.conservememory != 0) != 0)
      logMessage(nullptr, kLogError, "Could not open the catalogue [%s] again", h.fsPath.c_str());
  }
  logMessage(nullptr, kLogDebug, "Self-healing checks completed");
  return result;
}

}  // namespace vorn
