// A program folder whose local vault holds backups of a small tree, made in
// this process the way a backup run makes them: the files are scanned into
// fs.db (selectFileInFSDB, then the merge), and each queued version is cut,
// stored in the local vault and recorded (blockDifferentialBackupFile). The
// engine then runs as a process on the same folder. backUp() is the one
// place to change once "-upload" can make the backups itself.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/catalogue/fs_db_lookups.h"
#include "engine/foundation/catalogue/fs_db_merge.h"
#include "engine/foundation/catalogue/fs_db_scan_rows.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/keys/secret_records.h"
#include "engine/foundation/time/file_time.h"
#include "engine/runs/backup/block_dedup.h"
#include "engine/runs/format/local_transforms.h"
#include "platform/fs/file_restore.h"
#include "platform/fs/file_names.h"
#include "platform/fs/files.h"

namespace vorn::test {

constexpr const char* kBackupKey = "correct horse battery";

// A local FILETIME of a civil date, as the catalogue stores dates.
inline int64_t catalogueDate(int year, int month, int day) { return fileTimeFromCivil({year, month, day, 12, 0, 0}); }

class BackedUpFolder : public EngineFolder {
 protected:
  void SetUp() override {
    EngineFolder::SetUp();
    ASSERT_EQ(0, run({"-pwe", kBackupKey}).status);
    tree = dir.file("tree");
    ASSERT_TRUE(platform::makeDirectory(tree, 0755).ok());
    s = std::make_unique<Settings>();
    s->config.baseName = "vorn";
    s->config.path = dir.path();
    s->config.account = "acct";
    s->config.domain = "example.com";
    s->config.computer = "pc-one";
    s->config.keepfreemb = 0;
    s->config.dolocal = 1;
    s->config.vault = vaultFolder();
    s->config.cache = dir.file("cache");
    s->config.remotePaths[kRpVault] = "vorn/acct/vault/example.com/pc-one";
    EXPECT_EQ(0, encipherSecret(s->config, s->secrets.EKey, kBackupKey, true, "test"));
    (void)platform::makeDirectory(s->config.cache, 0700);  // one already there serves as well
    ASSERT_TRUE(createFolderPath(objectFolder()));
    table = rhashtab_create();
  }

  void TearDown() override {
    closeAllDBs(s->catalogues);
    EngineFolder::TearDown();
  }

 public:
  std::string objectFolder() const { return s->config.vault + "/" + s->config.remotePaths[kRpVault]; }

  // Writes a file of the tree with its modify time (UTC seconds).
  void put(const std::string& relative, const std::string& bytes, int64_t mtime) {
    const std::string path = tree + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFile(path, bytes);
    ASSERT_EQ(0u, platform::setModifyTime(path, mtime, 0));
  }

  // One backup of the whole tree, recorded with this backup date: new and
  // changed files get a version each.
  void backUp(int64_t backupDate) {
    ASSERT_NO_FATAL_FAILURE(scan());
    for (int64_t linkID : newLinks()) ASSERT_EQ(0, setLinkBackupDateInFSDB(s->catalogues, linkID, backupDate));
    const VaultsInUse vaults = vaultsInUseFor(*s);
    for (const auto& [fileID, dirID, date] : pendingVersions()) {
      DedupRequest r;
      ASSERT_EQ(0, getFileFullPathFSDB(s->catalogues, r.displayPath, dirID, fileID));
      r.readPath = r.displayPath;
      r.fileID = fileID;
      r.modifyDate = date;
      r.backupDate = backupDate;
      auto list = blockDifferentialBackupFile(*s, vaults, *table, r);
      ASSERT_TRUE(list != nullptr);
      ASSERT_EQ(0, list->result) << r.displayPath;
    }
    closeAllDBs(s->catalogues);
  }

  // The scan of a backup that stopped before it stored anything: each new
  // and changed file keeps its version queued (inodeID 0), never stored.
  void scanOnly() {
    ASSERT_NO_FATAL_FAILURE(scan());
    closeAllDBs(s->catalogues);
  }

  // A saved copy of the tree as it is now: relative path -> bytes.
  std::map<std::string, std::string> snapshot() const { return filesBelow(tree); }

  static std::map<std::string, std::string> filesBelow(const std::string& root) {
    std::map<std::string, std::string> out;
    if (!platform::pathExists(root)) return out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
      if (!entry.is_symlink() && entry.is_regular_file())
        out[std::filesystem::relative(entry.path(), root).string()] = readFile(entry.path().string());
    return out;
  }

  // Empty when both hold the same files with the same bytes; else the names
  // and sizes that differ (file contents are too long to print).
  static std::string treeDifference(const std::map<std::string, std::string>& expected,
                                    const std::map<std::string, std::string>& got) {
    std::string out;
    for (const auto& [name, bytes] : expected) {
      auto it = got.find(name);
      if (it == got.end())
        out += "missing " + name + "\n";
      else if (it->second != bytes)
        out += "differs " + name + " (" + std::to_string(it->second.size()) + " bytes, expected " +
               std::to_string(bytes.size()) + ")\n";
    }
    for (const auto& [name, bytes] : got)
      if (expected.find(name) == expected.end()) out += "extra " + name + "\n";
    return out;
  }

  // Where a restore below destination puts the tree.
  std::string restoredTree(const std::string& destination) const { return destination + tree; }

  // Runs a statement on a catalogue of the folder while no engine runs.
  void onCatalogue(const std::string& file, const std::string& sql) {
    openCatalogues();
    DBHandle& h = file == "fs.db" ? s->catalogues.fsDB : s->catalogues.vaultDB[0];
    EXPECT_EQ(0, execSQLRetry(h, sql.c_str())) << sql;
    closeAllDBs(s->catalogues);
  }

  // The block objects of the newest version of a file of the tree.
  std::vector<std::string> objectsOf(const std::string& relative) {
    openCatalogues();
    std::vector<std::string> out;
    int64_t inodeID = 0;
    {
      DBStatement q(s->catalogues.fsDB.db,
                    "SELECT f.inodeID FROM Files f JOIN Dirs d ON d.dirID=f.dirID AND d.fileID=f.fileID AND d.type=1 "
                    "WHERE d.name=? ORDER BY f.backup_date DESC;");
      q.bindAll(std::filesystem::path(relative).filename().string());
      if (q.step() == SQLITE_ROW) inodeID = q.int64At(0);
    }
    std::vector<int64_t> blocks;
    EXPECT_EQ(0, getInodeBlocksFromVDB(s->catalogues, inodeID, blocks, 0));
    for (int64_t id : blocks) {
      DigestWords words{};
      EXPECT_EQ(0, getBlockIDSumFromVDB(s->catalogues, words, id, 0));
      out.push_back(objectFolder() + "/" + digestToHex(wordsToDigest(words)));
    }
    closeAllDBs(s->catalogues);
    return out;
  }

  std::unique_ptr<Settings> s;
  std::string tree;

  // fs.db and the local vault's database, open on s.
  void openCatalogues() {
    ASSERT_EQ(0, openFSDB(dir.file("fs.db"), s->catalogues.fsDB, s->config.dbjournal, true));
    ASSERT_EQ(0, openVaultDB(dir.file(vaultDBFileName(0, 0)), s->catalogues.vaultDB[0], s->config.dbjournal, true));
  }

 private:
  // Scans the whole tree into fs.db as a backup's scan does, and leaves the
  // catalogues open.
  void scan() {
    openCatalogues();
    uint64_t errors = 0, files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
      const std::string path = platform::nameText(entry.path().string());  // as a scan names it
      if (entry.is_symlink()) {
        const platform::FileInfo info = platform::statPath(path);
        int seen = 0;
        const int type = entry.is_directory() ? 2 : 3;
        selectLinkInFSDB(s->catalogues, s->config.fuzzydates != 0, path,
                         std::filesystem::read_symlink(entry.path()).string(), type, errors, &info, seen);
        continue;
      }
      if (!entry.is_regular_file()) continue;
      const platform::FileInfo info = platform::statPath(path);
      const size_t cut = path.find_last_of('/');
      selectFileInFSDB(s->catalogues, path, path.substr(0, cut + 1), path.substr(cut + 1), 0, errors, 5, &info, 0,
                       false);
      ++files;
    }
    selectFileInFSDB(s->catalogues, "", "", "", 0, errors, 5, nullptr, 0, true);
    mergeFileSelectionsInFSDB(*s, errors, files);
    ASSERT_EQ(0u, errors);
  }

  std::vector<std::tuple<int64_t, int64_t, int64_t>> pendingVersions() {
    std::vector<std::tuple<int64_t, int64_t, int64_t>> out;
    DBStatement q(s->catalogues.fsDB.db, "SELECT fileID,dirID,date FROM Files WHERE inodeID=0 ORDER BY fileID;");
    while (q.step() == SQLITE_ROW) out.emplace_back(q.int64At(0), q.int64At(1), q.int64At(2));
    return out;
  }

  std::vector<int64_t> newLinks() {
    std::vector<int64_t> out;
    DBStatement q(s->catalogues.fsDB.db,
                  "SELECT linkID FROM Links WHERE linkID!=0 AND (backup_date IS NULL OR backup_date=0);");
    while (q.step() == SQLITE_ROW) out.push_back(q.int64At(0));
    return out;
  }

  std::unique_ptr<RHashTable> table;
};

}  // namespace vorn::test
