#include "engine/foundation/catalogue/vault_db.h"

#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_log.h"
#include "engine/foundation/catalogue/db_schema.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db_lookups.h"
#include "engine/foundation/config/settings.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

DBHandle* vaultHandle(SettingsCatalogues& catalogues, int slot) {
  if (slot < 0 || slot >= kVaultSlots) return nullptr;
  return &catalogues.vaultDB[static_cast<size_t>(slot)];
}

std::unique_lock<std::recursive_mutex> lockSlot(DBHandle* h) {
  return h ? lockDB(*h) : std::unique_lock<std::recursive_mutex>();
}

// One statement on a slot's connection with its values bound, under the
// handle's lock. A slot out of range or not open gives SQLITE_MISUSE.
// The statements of these lookups, prepared once per connection: a restore
// asks for the blocks of every file it plans.
struct VaultQueries {
  std::map<const char*, DBStatement> kept;
};

// One statement on a slot's vault database, run under its lock through the
// connection's kept statement for sql (a literal of the caller), which is
// rewound for the next use when the query ends.
class SlotQuery {
 public:
  template <class... T>
  SlotQuery(SettingsCatalogues& catalogues, int slot, const char* sql, const T&... values)
      : handle_(vaultHandle(catalogues, slot)), guard_(lockSlot(handle_)) {
    if (!handle_) {
      result_ = SQLITE_MISUSE;
      return;
    }
    st_ = &fsdbCatalogueState<VaultQueries>(*handle_).kept[sql];
    result_ = st_->ok() ? SQLITE_OK : st_->prepare(handle_->db, sql);
    if (result_ == SQLITE_OK) result_ = st_->bindAll(values...);
  }
  ~SlotQuery() {
    if (st_ != nullptr) st_->reset();
  }
  SlotQuery(const SlotQuery&) = delete;
  SlotQuery& operator=(const SlotQuery&) = delete;
  int result() const { return result_; }  // of the prepare and the binding
  int step() { return result_ == SQLITE_OK ? st_->step() : result_; }
  DBStatement& statement() { return *st_; }

 private:
  DBHandle* handle_;
  std::unique_lock<std::recursive_mutex> guard_;
  DBStatement* st_ = nullptr;
  int result_;
};

}  // namespace

int readBlockMap(DBStatement& st, std::vector<int64_t>& blocks) {
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    const int64_t number = st.int64At(0);
    const int64_t expected = static_cast<int64_t>(blocks.size());
    if (number != expected) return number == expected - 1 ? kBlockMapConflict : kBlockMapHole;
    blocks.push_back(st.int64At(1));
  }
  return rc == SQLITE_DONE ? 0 : rc;
}

std::string vaultDBFileName(unsigned slot, unsigned method) {
  char name[32];
  std::snprintf(name, sizeof name, "vault%02u%02u.db", slot, method);
  return name;
}

int createVaultIndexes(DBHandle& h) {
  return schemaOptional(h, {"CREATE INDEX IF NOT EXISTS ix_blockid ON Blocks (blockID);",
                            "CREATE INDEX IF NOT EXISTS ix_inodeIDI ON Inodes (inodeID);",
                            "CREATE INDEX IF NOT EXISTS ix_blockIDB ON Inodes (blockID);"});
}

int openVaultDB(const std::string& path, DBHandle& h, int journalType, bool onDisk) {
  int rc = openCatalogueHandle(h, path, onDisk);
  if (rc != 0) return rc;
  rc = catalogueSettings(h);
  if (rc != 0) return rc;
  dbLog(5, onDisk ? "openVaultDB(%s) on disk" : "openVaultDB(%s) in memory", path.c_str());
  setJournalMode(h, journalType);
  schemaOptional(h, {"CREATE TABLE IF NOT EXISTS Blocks (blockID INTEGER, i1 INTEGER, i2 INTEGER, i3 INTEGER, "
                     "i4 INTEGER, bytes INTEGER);",
                     "ALTER TABLE Blocks ADD COLUMN rh INTEGER DEFAULT -1;",
                     "CREATE TABLE IF NOT EXISTS Inodes (inodeID INTEGER, blockID INTEGER, blocknum INTEGER);"});
  (void)createVaultIndexes(h);  // a missing index makes reads slower, not wrong; the next open makes it
  return 0;
}

int64_t countRecordedBlocks(const std::string& path) {
  const platform::FileInfo info = platform::statFollowingLinks(path);
  if (!info.exists || (info.isRegular && info.size == 0)) return 0;
  sqlite3* db = nullptr;
  if (openDBRetry(path, &db, SQLITE_OPEN_READONLY) != SQLITE_OK) return -1;
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> owned(db, sqlite3_close);
  DBStatement st(db, "SELECT COUNT(*) FROM Blocks;");
  if (!st.ok() || st.step() != SQLITE_ROW) return -1;
  return st.int64At(0);
}

int getBlockIDSumFromVDB(SettingsCatalogues& catalogues, DigestWords& words, int64_t blockID, int slot) {
  words.fill(0);
  SlotQuery q(catalogues, slot, "SELECT i1,i2,i3,i4 FROM Blocks WHERE blockID=?;", blockID);
  int rc = q.step();
  if (rc == SQLITE_ROW) {
    for (int i = 0; i < 4; ++i) words[static_cast<size_t>(i)] = q.statement().int64At(i);
    return 0;
  }
  if (rc != SQLITE_DONE)
    dbLog(1, "Internal error (SQL %d - 1) encountered when querying blockID sum [%lld] in vault DB[%d]", rc,
          static_cast<long long>(blockID), slot);
  return 1;
}

namespace {

// The map a content got when it was first recorded: its rows in the order
// they were written, as long as they number its blocks 0, 1, 2... Rows
// added later by another cut of the same content follow them. 0, or the
// SQLite code.
int firstWrittenMap(SettingsCatalogues& catalogues, int64_t inodeID, std::vector<int64_t>& blocks, int slot) {
  blocks.clear();
  SlotQuery q(catalogues, slot, "SELECT blocknum,blockID FROM Inodes WHERE inodeID=? ORDER BY rowid ASC;", inodeID);
  int rc = q.result();
  while (rc == SQLITE_OK && (rc = q.step()) == SQLITE_ROW) {
    if (q.statement().int64At(0) != static_cast<int64_t>(blocks.size())) return 0;
    blocks.push_back(q.statement().int64At(1));
    rc = SQLITE_OK;
  }
  return rc == SQLITE_DONE ? 0 : rc;
}

}  // namespace

int getInodeBlocksFromVDB(SettingsCatalogues& catalogues, int64_t inodeID, std::vector<int64_t>& blocks, int slot) {
  blocks.clear();
  int rc;
  {
    SlotQuery q(catalogues, slot, "SELECT DISTINCT blocknum,blockID FROM Inodes WHERE inodeID=? ORDER BY blocknum ASC;",
                inodeID);
    rc = q.result() == SQLITE_OK ? readBlockMap(q.statement(), blocks) : q.result();
  }
  const auto number = static_cast<long long>(blocks.size()) - (rc == kBlockMapConflict ? 1 : 0);
  std::vector<int64_t> first;
  // Two cuts of the content recorded over each other: the first one was
  // written whole, and the restore checks what it assembles against the
  // version's size and digest.
  if (rc == kBlockMapConflict && firstWrittenMap(catalogues, inodeID, first, slot) == 0 && !first.empty()) {
    dbLog(3, "block number %lld of inodeID [%lld] names two blocks in vault DB[%d]; its first map (%zu blocks) is used",
          number, static_cast<long long>(inodeID), slot, first.size());
    blocks = std::move(first);
    return 0;
  }
  if (rc == kBlockMapConflict)
    dbLog(2, "Internal error: block number %lld of inodeID [%lld] names two blocks in vault DB[%d]", number,
          static_cast<long long>(inodeID), slot);
  else if (rc == kBlockMapHole)
    dbLog(2, "Internal error: block number %lld of inodeID [%lld] is missing in vault DB[%d]", number,
          static_cast<long long>(inodeID), slot);
  if (rc == 0) return 0;
  if (rc > 0)
    dbLog(1, "Internal error (SQL %d - 2) encountered when querying inodeID [%lld] blocks in vault DB[%d]", rc,
          static_cast<long long>(inodeID), slot);
  blocks.clear();
  return 1;
}

int insertBlockInVDB(SettingsCatalogues& catalogues, const DigestWords& words, int64_t blockID, int64_t rh,
                     int64_t bytes, int slot) {
  SlotQuery q(catalogues, slot,
              "INSERT INTO Blocks (blockID,i1,i2,i3,i4,bytes,rh) SELECT ?1,?2,?3,?4,?5,?6,?7 "
              "WHERE NOT EXISTS (SELECT 1 FROM Blocks WHERE blockID=?1);",
              blockID, words[0], words[1], words[2], words[3], bytes, rh);
  if (q.result() != SQLITE_OK) {
    dbLog(1, "Internal error (SQL %d - 1) encountered when querying/inserting blockID [%lld] in vault DB[%d]",
          q.result(), static_cast<long long>(blockID), slot);
    return 1;
  }
  int rc = q.step();
  if (rc == SQLITE_DONE) return 0;
  dbLog(5,
        "YIKES!!!!  insertBlockInVDB(): Inserting Block SQL[%d] INSERT INTO Blocks (blockID,i1,i2,i3,i4,bytes,rh) "
        "values (%lld,%lld,%lld,%lld,%lld,%lld,%lld); (%d)",
        slot, static_cast<long long>(blockID), static_cast<long long>(words[0]), static_cast<long long>(words[1]),
        static_cast<long long>(words[2]), static_cast<long long>(words[3]), static_cast<long long>(bytes),
        static_cast<long long>(rh), rc);
  return 1;
}

int dropBlockFromVDB(SettingsCatalogues& catalogues, int64_t blockID, int slot) {
  SlotQuery q(catalogues, slot, "DELETE FROM Blocks WHERE blockID=?;", blockID);
  const int rc = q.step();
  if (rc == SQLITE_DONE) return 0;
  dbLog(1, "Internal error (SQL %d - 1) encountered when dropping blockID [%lld] from vault DB[%d]", rc,
        static_cast<long long>(blockID), slot);
  return 1;
}

int isInodeInVDB(SettingsCatalogues& catalogues, int64_t inodeID, int& found, int slot) {
  found = 0;
  SlotQuery q(catalogues, slot, "SELECT inodeID FROM Inodes WHERE inodeID=? LIMIT 1;", inodeID);
  int rc = q.step();
  if (rc == SQLITE_ROW) found = q.statement().int64At(0) == inodeID ? 1 : 0;
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return 0;
  dbLog(1, "Internal error (SQL %d - 1) encountered when querying for presence of inodeID [%lld] in vault DB[%d]", rc,
        static_cast<long long>(inodeID), slot);
  return 1;
}

}  // namespace vorn
