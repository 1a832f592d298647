// The fs.db lookups on real catalogues filled by the scan's row operations.
#include "engine/foundation/catalogue/fs_db_lookups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/catalogue/fs_db_scan_rows.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/config/settings.h"
#include "engine/foundation/db_test_support.h"

namespace vorn {
namespace {

using test::DBLogCapture;
using test::TempDir;

int64_t idOf(const std::string& path, int (*identifier)(std::string_view, int64_t&) = pathID64) {
  int64_t id = 0;
  return identifier(path, id) == 0 ? id : 0;
}

// Records one file in the catalogue the way a scan does (the file itself
// need not exist: its attributes are given).
void scanFile(Settings& s, const std::string& folder, const std::string& name) {
  uint64_t errors = 0;
  platform::FileInfo info;
  ASSERT_EQ(selectFileInFSDB(s.catalogues, folder + name, folder, name, 0, errors, 5, &info, 0, false), 0u);
  ASSERT_EQ(selectFileInFSDB(s.catalogues, "", "", "", 0, errors, 0, nullptr, 0, true), 0u);
}

class FSDBLookups : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(openFSDB(dir.file("fs.db"), s->catalogues.fsDB, 1, true), 0); }
  void TearDown() override { closeAllDBs(s->catalogues); }
  TempDir dir;
  std::unique_ptr<Settings> s = std::make_unique<Settings>();
};

// Each result of the full-path lookup, with its line; a folder that was not
// found is asked again afterwards, not taken from a half-emptied cache.
TEST_F(FSDBLookups, FileFullPathResults) {
  scanFile(*s, "/srv/a/", "x \"1\".txt");
  scanFile(*s, "/srv/b/", "y.txt");
  struct Case {
    std::string folder, file;
    int result;
    std::string line;
  };
  const Case cases[] = {
      {"/srv/a/", "/srv/a/x \"1\".txt", 0, ""},
      {"/srv/none/", "/srv/none/z", 2, "5 No dirID found when querying for fullpath for dirID ["},
      {"/srv/a/", "/srv/a/x \"1\".txt", 0, ""},
      {"/srv/a/", "/srv/a/missing", 4, "5 orphan? No fileID found when querying for fullpath for dirID ["},
      {"/srv/b/", "/srv/a/x \"1\".txt", 4, "5 orphan? No fileID found"},
      {"/srv/b/", "/srv/b/y.txt", 0, ""},
      {"/srv/A/", "/srv/A/x \"1\".txt", 2, "5 No dirID found"},
  };
  for (const auto& c : cases) {
    DBLogCapture log;
    std::string path = "untouched";
    EXPECT_EQ(getFileFullPathFSDB(s->catalogues, path, idOf(c.folder, folderID64), idOf(c.file)), c.result) << c.file;
    EXPECT_EQ(path, c.result == 0 ? c.file : "untouched");
    if (c.line.empty()) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(log.countStartingWith(c.line), 1u) << c.file;
    }
  }
}

// The paths of many files of one folder, the folder's names read at once,
// agree file by file with the lookup one at a time: also for a file with two
// name rows, one with an empty name and one the folder does not hold.
TEST_F(FSDBLookups, FolderFilesFullPathsAgreeWithOneByOne) {
  const std::string folder = "/srv/many/";
  std::vector<int64_t> fileIDs;
  for (int i = 0; i < 12; ++i) {
    scanFile(*s, folder, "f" + std::to_string(i));
    fileIDs.push_back(idOf(folder + "f" + std::to_string(i)));
  }
  scanFile(*s, "/srv/other/", "elsewhere");
  fileIDs.push_back(idOf("/srv/other/elsewhere"));
  ASSERT_EQ(0, execSQLRetry(s->catalogues.fsDB,
                            "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,type) SELECT dirID,parentID,"
                            "fileID,linkID,'twice',type FROM Dirs WHERE fileID=" +
                                std::to_string(fileIDs[3]) + ";"));
  ASSERT_EQ(
      0, execSQLRetry(s->catalogues.fsDB, "UPDATE Dirs SET name='' WHERE fileID=" + std::to_string(fileIDs[5]) + ";"));
  const int64_t dirID = idOf(folder, folderID64);
  std::vector<std::string> paths;
  std::vector<int> results;
  getFolderFilesFullPathsFSDB(s->catalogues, dirID, fileIDs, paths, results);
  ASSERT_EQ(paths.size(), fileIDs.size());
  for (size_t i = 0; i < fileIDs.size(); ++i) {
    std::string one;
    const int rc = getFileFullPathFSDB(s->catalogues, one, dirID, fileIDs[i]);
    EXPECT_EQ(results[i], rc) << i;
    if (rc == 0) {
      EXPECT_EQ(paths[i], one) << i;
    }
  }
  EXPECT_EQ(paths[0], folder + "f0");
  EXPECT_NE(results[5], 0);
  EXPECT_NE(results[12], 0);
}

// The paths of many links of one folder, their names read at once, agree
// link by link with the lookup one at a time: also for a link with two name
// rows, one with an empty name, one the folder does not hold, and a folder
// with too few links to read its names at once.
TEST_F(FSDBLookups, FolderLinksFullPathsAgreeWithOneByOne) {
  const std::string folder = dir.file("many") + "/", other = dir.file("other") + "/";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(other);
  const auto link = [&](const std::string& path) {
    std::filesystem::create_symlink("target", path);
    uint64_t errors = 0;
    int seen = 0;
    EXPECT_EQ(selectLinkInFSDB(s->catalogues, s->config.fuzzydates != 0, path, "target", 3, errors, nullptr, seen), 0u);
    return idOf(path);
  };
  std::vector<int64_t> linkIDs;
  for (int i = 0; i < 12; ++i) linkIDs.push_back(link(folder + "l" + std::to_string(i)));
  linkIDs.push_back(idOf(folder + "never"));
  const int64_t alone = link(other + "alone");
  ASSERT_EQ(0, execSQLRetry(s->catalogues.fsDB,
                            "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,type) SELECT dirID,parentID,"
                            "fileID,linkID,'twice',type FROM Dirs WHERE linkID=" +
                                std::to_string(linkIDs[3]) + ";"));
  ASSERT_EQ(
      0, execSQLRetry(s->catalogues.fsDB, "UPDATE Dirs SET name='' WHERE linkID=" + std::to_string(linkIDs[5]) + ";"));
  const auto agree = [&](int64_t dirID, const std::vector<int64_t>& ids) {
    std::vector<std::string> paths;
    std::vector<int> results;
    getFolderLinksFullPathsFSDB(s->catalogues, dirID, ids, paths, results);
    EXPECT_EQ(paths.size(), ids.size());
    EXPECT_EQ(results.size(), ids.size());
    for (size_t i = 0; i < ids.size() && i < paths.size() && i < results.size(); ++i) {
      std::string one;
      EXPECT_EQ(results[i], getLinkFullPathFSDB(s->catalogues, one, dirID, ids[i])) << i;
      EXPECT_EQ(paths[i], one) << i;
    }
    return paths;
  };
  const std::vector<std::string> paths = agree(idOf(folder, folderID64), linkIDs);
  EXPECT_EQ(paths[0], folder + "l0");
  EXPECT_EQ(paths[3], folder + "l3");
  EXPECT_EQ(paths[12], folder);  // no name row: the folder's text alone, as one by one
  EXPECT_EQ(agree(idOf(other, folderID64), {alone}), std::vector<std::string>{other + "alone"});
}

// The attached form keeps its own folder cache: alternating calls answer
// from each catalogue's own rows.
TEST_F(FSDBLookups, AttachedCatalogueHasItsOwnCache) {
  scanFile(*s, "/main/", "m.txt");
  Settings other;
  ASSERT_EQ(openFSDB(dir.file("other.db"), other.catalogues.fsDB, 1, true), 0);
  scanFile(other, "/attached/", "a.txt");
  (void)closeDB(other.catalogues.fsDB);
  DBHandle& connection = s->catalogues.vaultDB[0];
  ASSERT_EQ(openVaultDB(dir.file("vault0000.db"), connection, 1, true), 0);
  DBStatement attach(connection.db, "ATTACH DATABASE ? AS fsb;");
  ASSERT_EQ(attach.bindAll(dir.file("other.db")), SQLITE_OK);
  ASSERT_EQ(attach.step(), SQLITE_DONE);
  for (int round = 0; round < 2; ++round) {
    std::string path;
    ASSERT_EQ(getFileFullPathFSDB(s->catalogues, path, idOf("/main/", folderID64), idOf("/main/m.txt")), 0);
    EXPECT_EQ(path, "/main/m.txt");
    ASSERT_EQ(getAttachedFileFullPathFSDB(s->catalogues, connection, path, idOf("/attached/", folderID64),
                                          idOf("/attached/a.txt")),
              0);
    EXPECT_EQ(path, "/attached/a.txt");
  }
  DBLogCapture log;
  std::string path;
  EXPECT_EQ(
      getAttachedFileFullPathFSDB(s->catalogues, connection, path, idOf("/main/", folderID64), idOf("/main/m.txt")), 2);
  EXPECT_EQ(log.countStartingWith("5 No dirID found when querying for attached fullpath"), 1u);
}

// Folder and path presence compare exactly: a name that differs in case is
// another folder, and the stored text is matched as it is, quotes and all.
TEST_F(FSDBLookups, FolderAndPathPresence) {
  scanFile(*s, "/data/say \"hi\"/", "f");
  struct Case {
    std::string path;
    int folder, pathRow;
  };
  const Case cases[] = {
      {"/data/say \"hi\"/", 1, 1},
      {"/data/say \"hi\"", 1, 0},
      {"/data/SAY \"HI\"/", 0, 0},
      {"/data/", 1, 1},
      {"/", 1, 1},
      {"/data/say \"\"hi\"\"/", 0, 0},
  };
  for (const auto& c : cases) {
    int found = -1;
    EXPECT_EQ(isFolderInFSDB(s->catalogues, c.path, found), 0);
    EXPECT_EQ(found, c.folder) << c.path;
    EXPECT_EQ(findPathInFSDB(s->catalogues, c.path, found), 0);
    EXPECT_EQ(found, c.pathRow) << c.path;
  }
}

TEST_F(FSDBLookups, QueryErrorsAreResultOneWithTheirLines) {
  ASSERT_EQ(execSQLRetry(s->catalogues.fsDB, "DROP TABLE Dirs;"), 0);
  ASSERT_EQ(execSQLRetry(s->catalogues.fsDB, "DROP TABLE VSS;"), 0);
  DBLogCapture log;
  std::string path;
  int found = 0;
  int64_t id = 0;
  EXPECT_EQ(getFileFullPathFSDB(s->catalogues, path, 1, 2), 1);
  EXPECT_EQ(getLinkFullPathFSDB(s->catalogues, path, 1, 2), 1);
  EXPECT_EQ(isFolderInFSDB(s->catalogues, "/x/", found), 1);
  EXPECT_EQ(findPathInFSDB(s->catalogues, "/x/", found), 1);
  EXPECT_EQ(insertVSSWriterInFSDB(s->catalogues, "NTDS", id), 1);
  EXPECT_EQ(isNTDS(&s->catalogues, 5, found), 1);
  EXPECT_EQ(log.countStartingWith("1 Internal error (SQL 1 - 1) encountered when querying for fullpath for dirID [1] "
                                  "and fileID [2] in fs.db"),
            1u);
  EXPECT_EQ(log.countStartingWith("1 Internal error (SQL 1 - 1) encountered when querying for fullpath for dirID [1] "
                                  "and linkID [2] in fs.db"),
            1u);
  EXPECT_EQ(log.countStartingWith("1 Internal error (SQL 1 - 2) encountered when querying for presence of folder "
                                  "[/x/] in fs.db"),
            1u);
  EXPECT_EQ(log.countStartingWith("1 Internal error (SQL 1 - 1) encountered when querying for presence of path "
                                  "[/x/] in fs.db"),
            1u);
  EXPECT_EQ(log.countStartingWith("1 offsending statement [SELECT vssID FROM VSS"), 1u);
  EXPECT_EQ(log.countStartingWith("1 Internal error (SQL 1 - 1) encountered when querying for presence of NTDS [5]"),
            1u);
}

// A writer is registered once whatever the case of its name; the writer
// tests answer "no" for identifier 0 without remembering anything, so the
// writer's own files are still recognised afterwards.
TEST_F(FSDBLookups, WritersAndTheirTests) {
  int64_t ntds = 0, again = 0, exchange = 0, other = 0;
  int before = -1;
  EXPECT_EQ(isNTDS(&s->catalogues, 0, before), 0);  // asked before the writer is registered
  EXPECT_EQ(before, 0);
  ASSERT_EQ(insertVSSWriterInFSDB(s->catalogues, "NTDS", ntds), 0);
  ASSERT_EQ(insertVSSWriterInFSDB(s->catalogues, "ntds", again), 0);
  ASSERT_EQ(insertVSSWriterInFSDB(s->catalogues, "Microsoft Exchange Writer", exchange), 0);
  ASSERT_EQ(insertVSSWriterInFSDB(s->catalogues, "SqlServerWriter", other), 0);
  EXPECT_NE(ntds, 0);
  EXPECT_EQ(again, ntds);
  EXPECT_EQ(test::firstValue(s->catalogues.fsDB, "SELECT count(*) FROM VSS;"), 3);

  struct Case {
    int64_t vssID;
    int ntdsFlag, exchangeFlag;
  };
  const Case cases[] = {{0, 0, 0}, {ntds, 1, 0}, {exchange, 0, 1}, {other, 0, 0}, {ntds, 1, 0}, {exchange, 0, 1}};
  for (const auto& c : cases) {
    int flag = -1;
    EXPECT_EQ(isNTDS(&s->catalogues, c.vssID, flag), 0);
    EXPECT_EQ(flag, c.ntdsFlag) << c.vssID;
    EXPECT_EQ(isExchange(&s->catalogues, c.vssID, flag), 0);
    EXPECT_EQ(flag, c.exchangeFlag) << c.vssID;
  }
  int flag = -1;
  EXPECT_EQ(isExchange(nullptr, exchange, flag), 0);
  EXPECT_EQ(flag, 0);
}

}  // namespace
}  // namespace vorn
