// A program folder whose catalogues are written row by row through the
// catalogue code: fs.db with its folder and file rows, one vault database per
// slot with Blocks and Inodes rows, and for slot 0 a block object of the
// right size in the local vault folder for every Blocks row. The databases
// stay on disk (INI conservememory), as the checks and retention reopen them.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/config/settings.h"
#include "engine/foundation/keys/digests.h"
#include "engine/vaults/slots/vault_slots.h"
#include "support/test_support.h"

namespace vorn::test {

constexpr int64_t kFolderID = 7001;
constexpr int64_t kDay = 864000000000;

class CatalogueFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    s = std::make_unique<Settings>();
    s->config.baseName = "vorn";
    s->config.path = dir.path();
    s->config.cache = dir.file("cache");
    s->config.vault = dir.file("vault");
    s->config.remotePaths[kRpVault] = "data";
    s->config.rname[0] = "local";
    s->config.dolocal = 1;
    s->config.doremote = 0;
    s->config.conservememory = 1;
    std::filesystem::create_directories(s->config.cache);
    std::filesystem::create_directories(s->config.vault + "/data");
    ASSERT_EQ(0, openFSDB(dir.file("fs.db"), s->catalogues.fsDB, s->config.dbjournal, true));
    ASSERT_EQ(0, openVaultDB(dir.file(vaultDBFileName(0, 0)), s->catalogues.vaultDB[0], s->config.dbjournal, true));
    exec(s->catalogues.fsDB, "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,path,type) VALUES (" +
                      std::to_string(kFolderID) + ",0,0,0,'data','/data/',0);");
  }
  void TearDown() override { closeAllDBs(s->catalogues); }

 public:
  static void exec(DBHandle& h, const std::string& sql) { ASSERT_EQ(0, execSQLRetry(h, sql)) << sql; }

  // A file of the folder "/data/" with one version; named files have a
  // folder row, so that their path can be built.
  void addFile(int64_t fileID, int64_t inodeID, int64_t shareBytes = -1, int64_t date = 100,
               int64_t backupDate = 100, bool named = true) {
    if (named)
      exec(s->catalogues.fsDB, "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,path,type) VALUES (" +
                        std::to_string(kFolderID) + ",0," + std::to_string(fileID) + ",0,'f" +
                        std::to_string(fileID) + "','',1);");
    addVersion(fileID, inodeID, shareBytes, date, backupDate);
  }
  void addVersion(int64_t fileID, int64_t inodeID, int64_t shareBytes, int64_t date, int64_t backupDate) {
    exec(s->catalogues.fsDB, "INSERT INTO Files (fileID,inodeID,shareBytes,sumID,dirID,vssID,bytes,date,backup_date,"
                  "delete_date,permission) VALUES (" +
                      std::to_string(fileID) + "," + std::to_string(inodeID) + "," + std::to_string(shareBytes) +
                      ",1," + std::to_string(kFolderID) + ",0,10," + std::to_string(date) + "," +
                      std::to_string(backupDate) + ",0,0);");
  }

  // A stored block of the slot: its Blocks row and, for slot 0, its object.
  int64_t addBlock(int slot, uint32_t seed) {
    const std::string bytes = noise(32, seed);
    Digest d{};
    std::copy(bytes.begin(), bytes.end(), d.begin());
    const DigestWords w = digestToWords(d);
    const int64_t id = digestToID64(d);
    DBStatement st(s->catalogues.vaultDB[static_cast<size_t>(slot)].db,
                   "INSERT INTO Blocks (blockID,i1,i2,i3,i4,bytes,rh) VALUES (?,?,?,?,?,?,-1);");
    st.bindAll(id, w[0], w[1], w[2], w[3], 100 + seed);
    EXPECT_EQ(SQLITE_DONE, st.step());
    if (slot == 0) writeFile(object(id, d), std::string(100 + seed, 'b'));
    hexOf.emplace_back(id, digestToHex(d));
    return id;
  }
  std::string object(int64_t, const Digest& d) const { return s->config.vault + "/data/" + digestToHex(d); }
  std::string objectOf(int64_t blockID) const {
    for (const auto& [id, hex] : hexOf)
      if (id == blockID) return s->config.vault + "/data/" + hex;
    return "";
  }

  // Inodes rows: (blocknum, blockID) pairs of one content.
  void addMap(int slot, int64_t inodeID, const std::vector<std::pair<int64_t, int64_t>>& rows) {
    for (const auto& [num, block] : rows)
      exec(s->catalogues.vaultDB[static_cast<size_t>(slot)], "INSERT INTO Inodes (inodeID,blockID,blocknum) VALUES (" +
                                                    std::to_string(inodeID) + "," + std::to_string(block) + "," +
                                                    std::to_string(num) + ");");
  }

  int64_t count(DBHandle& h, const std::string& sql) {
    DBStatement st(h.db, sql);
    return st.step() == SQLITE_ROW ? st.int64At(0) : -1;
  }
  int64_t mapRows(int slot, int64_t inodeID) {
    return count(s->catalogues.vaultDB[static_cast<size_t>(slot)],
                 "SELECT COUNT(*) FROM Inodes WHERE inodeID=" + std::to_string(inodeID) + ";");
  }
  // A content's rows as "blockID|blocknum,..." in block-number order.
  std::string map(int slot, int64_t inodeID) {
    DBStatement st(s->catalogues.vaultDB[static_cast<size_t>(slot)].db,
                   "SELECT blockID,blocknum FROM Inodes WHERE inodeID=? ORDER BY blocknum;");
    st.bindAll(inodeID);
    std::string out;
    while (st.step() == SQLITE_ROW)
      out += (out.empty() ? "" : ",") + std::to_string(st.int64At(0)) + "|" + std::to_string(st.int64At(1));
    return out;
  }
  int64_t inodeOf(int64_t fileID) {
    return count(s->catalogues.fsDB, "SELECT inodeID FROM Files WHERE fileID=" + std::to_string(fileID) + ";");
  }
  // The dates of a file's remaining versions, newest first, as "d1,d2".
  std::string versions(int64_t fileID, const char* column = "backup_date") {
    DBStatement st(s->catalogues.fsDB.db, std::string("SELECT ") + column + " FROM Files WHERE fileID=" +
                                   std::to_string(fileID) + " ORDER BY " + column + " DESC;");
    std::string out;
    while (st.step() == SQLITE_ROW) out += (out.empty() ? "" : ",") + std::to_string(st.int64At(0));
    return out;
  }

  TempDir dir;
  std::unique_ptr<Settings> s;
  std::vector<std::pair<int64_t, std::string>> hexOf;
};

}  // namespace vorn::test
