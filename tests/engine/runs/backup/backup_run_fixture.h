// A backup run on a real folder tree: the de-duplication's surroundings
// (dedup_fixture.h) plus a selections file that takes the tree, the scan of
// it into fs.db, the run itself and readers of what the run left: the session
// log, the current version of each file and the vault's objects.
#pragma once
#include <map>
#include <set>
#include <string>

#include "engine/foundation/catalogue/fs_db_lookups.h"
#include "engine/foundation/text/text.h"
#include "engine/runs/backup/backup_run.h"
#include "engine/selection/model/selections_file.h"
#include "engine/selection/scan/scan_driver.h"
#include "engine/runs/backup/dedup_fixture.h"

namespace vorn::test {

class BackupRunTest : public DedupTest {
 protected:
  BackupRunTest() {
    // The program folder is excluded from every scan: the tree lies beside it.
    s->config.path = dir.file("program");
    EXPECT_TRUE(platform::makeDirectory(s->config.path, 0700).ok());
    EXPECT_TRUE(platform::makeDirectory(tree(), 0700).ok());
    writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + tree() + " /s\n");
    EXPECT_EQ(SelectionsFileResult::kRead, readSelections(s->config, s->run, dir.file("vorn.sel")));
  }

  std::string tree() const { return dir.file("tree"); }
  std::string treeFile(const std::string& name) const { return tree() + "/" + name; }
  void put(const std::string& name, const std::string& bytes) { writeFile(treeFile(name), bytes); }

  void scan() { doSelections(*s, 0); }
  // 0 when the run went to its end and no file failed; the whole record is
  // kept in lastRun.
  int runBackup() {
    uint64_t allowance = UINT64_MAX;
    lastRun = backupFilesV2(*s, allowance);
    return lastRun.code != 0 ? lastRun.code : static_cast<int>(lastRun.failedFiles);
  }
  int backup() {
    scan();
    return runBackup();
  }

  // The session log as UTF-8.
  std::string logText() const {
    const std::string bytes = readFile(dir.file("session.html"));
    std::string text;
    if (bytes.size() >= 2) {
      EXPECT_EQ(0, utf16leBytesToUtf8(bytes.substr(2), text));
    }
    return text;
  }

  // The inodeID of every file's latest backed-up version, by path.
  std::map<std::string, int64_t> versions() {
    std::map<std::string, int64_t> out;
    DBStatement st(s->catalogues.fsDB.db, "SELECT dirID,fileID,inodeID FROM Files WHERE inodeID!=0 ORDER BY rowid;");
    while (st.step() == SQLITE_ROW) {
      std::string path;
      EXPECT_EQ(0, getFileFullPathFSDB(s->catalogues, path, st.int64At(0), st.int64At(1)));
      out[path] = st.int64At(2);
    }
    return out;
  }

  int64_t pendingRows() {
    DBStatement st(s->catalogues.fsDB.db, "SELECT count(*) FROM Files WHERE inodeID=0;");
    return st.step() == SQLITE_ROW ? st.int64At(0) : -1;
  }

  std::set<std::string> objectNames() {
    std::vector<platform::DirEntry> entries;
    (void)platform::listDirectory(objectFolder(), entries);  // an absent folder lists nothing
    std::set<std::string> names;
    for (const auto& e : entries) names.insert(e.name);
    return names;
  }

  // The digests (hex) of the Blocks rows of the local vault.
  std::set<std::string> blockRowsHex() {
    std::set<std::string> out;
    DBStatement st(s->catalogues.vaultDB[0].db, "SELECT i1,i2,i3,i4 FROM Blocks;");
    while (st.step() == SQLITE_ROW)
      out.insert(digestToHex(wordsToDigest({st.int64At(0), st.int64At(1), st.int64At(2), st.int64At(3)})));
    return out;
  }

  // Every current file restores from the vault alone to its bytes on disk.
  void expectRestorable(const std::set<std::string>& names) {
    const auto v = versions();
    for (const std::string& name : names) {
      const auto it = v.find(treeFile(name));
      ASSERT_NE(v.end(), it) << name;
      const std::string bytes = readFile(treeFile(name));
      EXPECT_EQ(bytes.empty() ? kEmptyFileInode : idOf(bytes), it->second) << name;
      if (!bytes.empty()) {
        EXPECT_TRUE(restore(it->second) == bytes) << name;
      }
    }
  }

  BackupResult lastRun;
};

}  // namespace vorn::test
