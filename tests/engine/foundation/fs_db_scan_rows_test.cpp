// The scan's row operations on a real fs.db, with real files and links.
#include "engine/foundation/catalogue/fs_db_scan_rows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/catalogue/fs_db_lookups.h"
#include "engine/foundation/catalogue/fs_db_permission.h"
#include "engine/foundation/config/settings.h"
#include "engine/foundation/time/file_time.h"
#include "engine/foundation/db_test_support.h"
#include "engine/foundation/log_fixture.h"

namespace vorn {
namespace {

using test::firstValue;
using test::sqliteCLI;

class FSDBScanRows : public test::LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    dbPath = dir.file("fs.db");
    ASSERT_EQ(openFSDB(dbPath, s->catalogues.fsDB, 1, true), 0);
    root = dir.file("data") + "/";
    std::filesystem::create_directory(root);
  }
  void TearDown() override {
    closeAllDBs(s->catalogues);
    LogFixture::TearDown();
  }
  // Makes the file folder/name and reports it to the scan; the scan's result.
  uint64_t select(const std::string& folder, const std::string& name, int64_t vssID = 0) {
    std::filesystem::create_directories(folder);
    test::writeFile(folder + name, "content");
    return selectFileInFSDB(s->catalogues, folder + name, folder, name, vssID, errors, 5, nullptr, kSimulated, false);
  }
  void finishScan() { selectFileInFSDB(s->catalogues, "", "", "", 0, errors, 0, nullptr, 0, true); }
  void checkQueuedCleanUp(bool merged);
  std::string query(const std::string& sql) { return sqliteCLI(dbPath, sql); }
  // The scan's list is the connection's own: read through it, in the form
  // the sqlite3 tool prints.
  std::string scanList(const std::string& sql) {
    DBStatement st(s->catalogues.fsDB.db, sql);
    std::string out;
    while (st.step() == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st.get()); ++i) out += (i > 0 ? "|" : "") + st.textAt(i);
      out += "\n";
    }
    return out;
  }
  static int64_t idOf(const std::string& path, int (*identifier)(std::string_view, int64_t&) = pathID64) {
    int64_t id = 0;
    return identifier(path, id) == 0 ? id : 0;
  }

  static constexpr int64_t kSimulated = 133000000000000000LL;
  std::unique_ptr<Settings> s = std::make_unique<Settings>();
  std::string dbPath, root;
  uint64_t errors = 0;
};

// Names that SQL text, case folding or the column names could confuse are
// each their own file, found again by the next scan and by their full path.
TEST_F(FSDBScanRows, AwkwardNamesAreDistinctRowsAndRoundTrip) {
  const std::string folder = root + "sub \"dir\" ü/";
  const std::vector<std::string> names{
      "say \"hi\".txt", "with  space .txt", "ünïcødé €.txt", "Case.txt", "case.txt", "name", "path", "it's.txt"};
  for (int scan = 0; scan < 2; ++scan) {
    for (const auto& name : names) EXPECT_EQ(select(folder, name), 0u) << name;
    finishScan();
  }
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(query("SELECT count(*) FROM Dirs WHERE type=1;"), std::to_string(names.size()) + "\n");
  EXPECT_EQ(scanList("SELECT count(DISTINCT fileID) FROM ScanFileList;"), std::to_string(names.size()) + "\n");
  EXPECT_EQ(query("SELECT count(*) FROM Dirs WHERE type=0 AND path='" + folder + "';"), "1\n");
  for (const auto& name : names) {
    std::string back;
    EXPECT_EQ(getFileFullPathFSDB(s->catalogues, back, idOf(folder, folderID64), idOf(folder + name)), 0) << name;
    EXPECT_EQ(back, folder + name);
  }
}

// The folder rows form one tree from the root, made once for the files of a
// folder; the root's parent is 0.
TEST_F(FSDBScanRows, TwoFilesOfOneFolderShareItsRows) {
  const std::string folder = root + "a/b/";
  ASSERT_EQ(select(folder, "one"), 0u);
  const int64_t rowsAfterFirst = firstValue(s->catalogues.fsDB, "SELECT count(*) FROM Dirs WHERE type=0;");
  ASSERT_EQ(select(folder, "two"), 0u);
  finishScan();
  EXPECT_EQ(firstValue(s->catalogues.fsDB, "SELECT count(*) FROM Dirs WHERE type=0;"), rowsAfterFirst);
  EXPECT_EQ(query("SELECT parentID FROM Dirs WHERE type=0 AND path='/';"), "0\n");
  // Every folder row hangs below the row of its parent text.
  for (std::string f = folder; f != "/";) {
    const std::string parent = f.substr(0, f.find_last_of('/', f.size() - 2) + 1);
    EXPECT_EQ(query("SELECT parentID FROM Dirs WHERE type=0 AND dirID=" + std::to_string(idOf(f, folderID64)) + ";"),
              std::to_string(idOf(parent, folderID64)) + "\n")
        << f;
    f = parent;
  }
  EXPECT_EQ(query("SELECT name, parentID=dirID, dirID FROM Dirs WHERE type=1 ORDER BY name;"),
            "one|1|" + std::to_string(idOf(folder, folderID64)) + "\ntwo|1|" +
                std::to_string(idOf(folder, folderID64)) + "\n");
  EXPECT_EQ(scanList("SELECT count(*) FROM ScanFileList WHERE parentID=dirID;"), "2\n");
}

// A folder's files handed over together end as the same rows as files
// handed over one by one: one Dirs row per name (the known ones found among
// the folder's names, new ones and names that differ only in case added),
// each ScanFileList row below the folder, whichever way the last scan went.
TEST_F(FSDBScanRows, FolderBatchKeepsOneRowPerNameWhicheverWayFilesCame) {
  const std::string folder = root + "batch/deep/";
  std::filesystem::create_directories(folder);
  auto batch = [&](const std::vector<std::string>& names) {
    std::vector<ScanFolderFile> files;
    for (const auto& name : names) {
      test::writeFile(folder + name, "content");
      ScanFolderFile& f = files.emplace_back();
      f.name = name;
      f.info = platform::statPath(folder + name);
      f.identified = pathID64(folder + name, f.fileID) == 0;
    }
    selectFolderFilesInFSDB(s->catalogues, folder, files, 0, errors, 5, kSimulated);
    finishScan();
  };
  const std::vector<std::string> first{"a.txt", "say \"hi\".txt", "ünï.txt"};
  const std::vector<std::string> all{"a.txt", "say \"hi\".txt", "ünï.txt", "A.txt", "new.txt"};
  batch(first);  // a new folder: its rows and its parents' made
  batch(all);    // known names found, new ones looked up and added
  for (const auto& name : all) EXPECT_EQ(select(folder, name), 0u) << name;
  finishScan();
  batch(all);
  EXPECT_EQ(errors, 0u);
  const std::string folderID = std::to_string(idOf(folder, folderID64));
  EXPECT_EQ(query("SELECT count(*), count(DISTINCT name COLLATE BINARY) FROM Dirs WHERE type=1 AND dirID=" + folderID +
                  " AND parentID=dirID;"),
            std::to_string(all.size()) + "|" + std::to_string(all.size()) + "\n");
  EXPECT_EQ(query("SELECT count(*) FROM Dirs WHERE type=0 AND path IN ('" + root + "batch/', '" + folder + "');"), "2\n");
  EXPECT_EQ(scanList("SELECT count(*) FROM ScanFileList WHERE dirID=" + folderID + " AND parentID=dirID;"),
            std::to_string(first.size() + 3 * all.size()) + "\n");
  for (const auto& name : all) {
    std::string back;
    EXPECT_EQ(getFileFullPathFSDB(s->catalogues, back, idOf(folder, folderID64), idOf(folder + name)), 0) << name;
    EXPECT_EQ(back, folder + name);
  }
}

// Each scan row carries its own folder and snapshot, whatever the row added
// before it carried: files of two folders and two snapshots, interleaved.
TEST_F(FSDBScanRows, ScanRowsKeepTheirOwnFolderAndSnapshot) {
  struct Case {
    const char* folder;
    const char* name;
    int64_t vssID;
  };
  const Case cases[] = {{"one/", "a", 0}, {"one/", "b", 0}, {"two/", "c", 0}, {"two/", "d", 3},
                        {"one/", "e", 3}, {"one/", "f", 0}, {"two/", "g", 0}};
  for (const Case& c : cases) ASSERT_EQ(select(root + c.folder, c.name, c.vssID), 0u) << c.name;
  finishScan();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = root + c.folder;
    EXPECT_EQ(scanList("SELECT dirID, vssID, name FROM ScanFileList WHERE fileID=" +
                       std::to_string(idOf(folder + c.name)) + ";"),
              std::to_string(idOf(folder, folderID64)) + "|" + std::to_string(c.vssID) + "|" + c.name + "\n");
  }
  EXPECT_EQ(errors, 0u);
}

// A file whose folder rows cannot be made is an error, not a row that points
// at nothing.
TEST_F(FSDBScanRows, FailedFolderInsertLeavesNoScanRow) {
  ASSERT_EQ(execSQLRetry(s->catalogues.fsDB,
                         "CREATE TRIGGER no_dirs BEFORE INSERT ON Dirs BEGIN SELECT RAISE(ABORT, 'x'); END;"),
            0);
  EXPECT_EQ(select(root + "f/", "lost.txt"), 1u);
  finishScan();
  EXPECT_EQ(errors, 1u);
  EXPECT_EQ(scanList("SELECT count(*) FROM ScanFileList;"), "0\n");
}

// A walk into a catalogue without file rows keeps up only the Dirs indexes
// its lookups read; the others are whole again in what it commits, and a
// failure to make them is an error of the scan.
TEST_F(FSDBScanRows, FirstWalkCommitsItsRowsWithEveryDirsIndex) {
  const std::string dirsIndexes =
      "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='Dirs' "
      "ORDER BY name);";
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "an index cannot be made" : "indexes made");
    ASSERT_EQ(execSQLRetry(s->catalogues.fsDB, "DELETE FROM Dirs;"), 0);
    errors = 0;
    ASSERT_EQ(select(root + "a/", "one.txt"), 0u);
    ASSERT_EQ(select(root + "a/b/", "two.txt"), 0u);
    EXPECT_EQ(scanList(dirsIndexes), "ix2_dirID,ix3_dirID\n");  // while the walk goes on
    if (blocked) {
      ASSERT_EQ(execSQLRetry(s->catalogues.fsDB, "CREATE TABLE ix6_dirID (x);"), 0);
    }
    finishScan();
    EXPECT_EQ(errors, blocked ? 1u : 0u);
    EXPECT_EQ(query(dirsIndexes), blocked ? "ix2_dirID,ix3_dirID,ix4_dirID,ix5_dirID\n"
                                          : "ix2_dirID,ix3_dirID,ix4_dirID,ix5_dirID,ix6_dirID\n");
    EXPECT_EQ(query("SELECT count(*) FROM Dirs WHERE type=1;"), "2\n");
    EXPECT_EQ(query("PRAGMA integrity_check;"), "ok\n");
  }
}

// Database and disk-image files get the scan's start as their date and no
// compression; an .edb file only when its writer is the Exchange writer.
TEST_F(FSDBScanRows, SimulatedDateByExtension) {
  int64_t exchange = 0;
  ASSERT_EQ(insertVSSWriterInFSDB(s->catalogues, "Microsoft Exchange Writer", exchange), 0);
  struct Case {
    const char* name;
    int64_t vssID;
    bool simulated;
  };
  const std::vector<Case> cases{{"db.MDF", 0, true},     {"disk.vhdx", 0, true}, {"log.Ldf", 0, true},
                                {"floppy.vfd", 0, true}, {"mail.edb", 0, false}, {"mail2.edb", exchange, true},
                                {"notes.txt", 0, false}, {"x.md", 0, false},     {"mdf", 0, false}};
  const std::string folder = root + "sql.mdf/";
  for (const auto& c : cases) ASSERT_EQ(select(folder, c.name, c.vssID), 0u) << c.name;
  finishScan();
  for (const auto& c : cases) {
    std::string row = scanList(std::string("SELECT date=") + std::to_string(kSimulated) +
                            ", compress FROM ScanFileList WHERE name='" + c.name + "';");
    EXPECT_EQ(row, c.simulated ? "1|0\n" : "0|5\n") << c.name;
  }
  size_t simulatingLines = 0;
  for (const auto& line : logLines())
    if (line.find("Simulating a file modify date of [") != std::string::npos &&
        line.find("(" + std::to_string(kSimulated) + ") for file [" + folder) != std::string::npos)
      ++simulatingLines;
  EXPECT_EQ(simulatingLines, 5u);
}

// A link is one version per target and date: a changed target adds one, the
// old stays; a target folder reached twice is noted once.
TEST_F(FSDBScanRows, LinkVersionsAndTargets) {
  const std::string target1 = root + "t1", target2 = root + "T1";
  std::filesystem::create_directory(target1);
  std::filesystem::create_directory(target2);
  const std::string link = root + "my \"link\"";
  std::filesystem::create_directory_symlink(target1, link);
  int seen = -1;
  EXPECT_EQ(selectLinkInFSDB(s->catalogues, s->config.fuzzydates != 0, link, target1, 3, errors, nullptr, seen), 0u);
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(selectLinkInFSDB(s->catalogues, s->config.fuzzydates != 0, link, target1, 3, errors, nullptr, seen), 0u);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(scanList("SELECT count(*) FROM ScanLinkList;"), "1\n");
  EXPECT_EQ(query("SELECT count(*) FROM Links;"), "1\n");

  std::filesystem::remove(link);
  std::filesystem::create_directory_symlink(target2, link);
  EXPECT_EQ(selectLinkInFSDB(s->catalogues, s->config.fuzzydates != 0, link, target2, 3, errors, nullptr, seen), 0u);
  EXPECT_EQ(query("SELECT target FROM Links ORDER BY rowid;"), target1 + "\n" + target2 + "\n");
  EXPECT_EQ(query("SELECT count(*) FROM Dirs WHERE type=2;"), "1\n");
  EXPECT_EQ(errors, 0u);

  std::string back;
  ASSERT_EQ(getLinkFullPathFSDB(s->catalogues, back, idOf(root, folderID64), idOf(link)), 0);
  EXPECT_EQ(back, link);

  EXPECT_EQ(setLinkBackupDateInFSDB(s->catalogues, idOf(link), 77), 0);
  EXPECT_EQ(query("SELECT count(*) FROM Links WHERE backup_date=77;"), "2\n");
  // A link already recorded keeps its first date; the statement serves again.
  EXPECT_EQ(setLinkBackupDateInFSDB(s->catalogues, idOf(link), 78), 0);
  EXPECT_EQ(query("SELECT count(*) FROM Links WHERE backup_date=77;"), "2\n");

  EXPECT_EQ(unSelectLinkInFSDB(s->catalogues, link, target2, errors, nullptr, seen), 0u);
  EXPECT_EQ(query("SELECT target FROM Links;"), target1 + "\n");
  EXPECT_EQ(query("SELECT count(*) FROM Dirs WHERE type=2 AND linkID=0;"), "1\n");
}

// A scan that meets again the link to a folder and the file it met before
// writes nothing to fs.db, not even its list of the targets it reached, and
// the next scan's start has nothing to empty there: the file keeps the
// change counter of its header, which the catalogue's look is made of. The
// list still notes each target once per scan.
TEST_F(FSDBScanRows, ScanOfWhatIsKnownLeavesTheFileUntouched) {
  const std::string target = root + "target", link = root + "link";
  std::filesystem::create_directory(target);
  std::filesystem::create_directory_symlink(target, link);
  test::writeFile(root + "file", "content");
  const auto changeCounter = [&] {
    std::ifstream in(dbPath, std::ios::binary);
    std::string header(28, '\0');
    in.read(header.data(), 28);
    return header.substr(24, 4);
  };
  const auto scan = [&] {
    ASSERT_EQ(prepareScanTables(s->catalogues.fsDB), 0);
    int seen = -1;
    EXPECT_EQ(selectFileInFSDB(s->catalogues, root + "file", root, "file", 0, errors, 5, nullptr, kSimulated, false),
              0u);
    EXPECT_EQ(selectLinkInFSDB(s->catalogues, s->config.fuzzydates != 0, link, target, 3, errors, nullptr, seen), 0u);
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(selectLinkInFSDB(s->catalogues, s->config.fuzzydates != 0, link, target, 3, errors, nullptr, seen), 0u);
    EXPECT_EQ(seen, 1);
    finishScan();
    EXPECT_EQ(scanList("SELECT count(*) FROM ScanLinkList;"), "1\n");
  };
  scan();
  ASSERT_EQ(saveMemoryDB(s->catalogues.fsDB), 0);
  const std::string before = changeCounter();
  scan();
  ASSERT_EQ(prepareScanTables(s->catalogues.fsDB), 0);
  ASSERT_EQ(saveMemoryDB(s->catalogues.fsDB), 0);
  EXPECT_EQ(changeCounter(), before);
  EXPECT_EQ(query("SELECT count(*) FROM ScanLinkList;"), "0\n");
  EXPECT_EQ(errors, 0u);
}

// The scan keeps what a restore needs to give back of each file, folder and
// link: mode bits with setuid, setgid and sticky, owner and group (read back
// as they were set); an owner too large for the value keeps the mode alone.
TEST_F(FSDBScanRows, ModeOwnerAndGroupAreRecordedForFilesFoldersAndLinks) {
  const bool asRoot = ::geteuid() == 0;
  const std::string folder = root + "kept/", file = folder + "tool", link = folder + "link";
  std::filesystem::create_directory(folder);
  test::writeFile(file, "#!/bin/sh\n");
  std::filesystem::create_symlink("tool", link);
  ASSERT_EQ(0, ::chmod(file.c_str(), asRoot ? 06751 : 0751));
  ASSERT_EQ(0, ::chmod(folder.c_str(), 01750));
  if (asRoot) {
    ASSERT_EQ(0, ::chown(file.c_str(), 65534, 65533));
    ASSERT_EQ(0, ::lchown(link.c_str(), 4000, 4001));
    ASSERT_EQ(0, ::chmod(file.c_str(), 06751));  // the change of owner cleared them
  }
  EXPECT_EQ(selectFileInFSDB(s->catalogues, file, folder, "tool", 0, errors, 5, nullptr, kSimulated, false), 0u);
  finishScan();
  EXPECT_EQ(recordFolderInFSDB(s->catalogues, folder, platform::statPath(folder)), 0);
  int seen = 0;
  EXPECT_EQ(selectLinkInFSDB(s->catalogues, s->config.fuzzydates != 0, link, "tool", 3, errors, nullptr, seen), 0u);
  ASSERT_EQ(errors, 0u);

  struct Case {
    const char* what;
    std::string path, sql;
  };
  const std::vector<Case> cases = {
      {"file", file, "SELECT permission FROM ScanFileList;"},
      {"folder", folder, "SELECT permission FROM Dirs WHERE type=0 AND path='" + folder + "';"},
      {"link", link, "SELECT permission FROM Links;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::FileInfo info = platform::statPath(c.path);
    const RecordedPermission p = readPermission(std::stoll(scanList(c.sql)));
    EXPECT_TRUE(p.hasMode);
    EXPECT_EQ(p.mode, info.mode & 07777);
    EXPECT_TRUE(p.hasOwner);
    EXPECT_EQ(p.uid, info.uid);
    EXPECT_EQ(p.gid, info.gid);
  }
  if (asRoot) {
    EXPECT_EQ(readPermission(std::stoll(scanList(cases[0].sql))).uid, 65534u);
  }

  // A folder's later change is recorded over the earlier one.
  ASSERT_EQ(0, ::chmod(folder.c_str(), 0700));
  EXPECT_EQ(recordFolderInFSDB(s->catalogues, folder, platform::statPath(folder)), 0);
  EXPECT_EQ(readPermission(std::stoll(scanList(cases[1].sql))).mode, 0700u);
  EXPECT_EQ(query("SELECT count(*) FROM Dirs WHERE type=0 AND path='" + folder + "';"), "1\n");

  platform::FileInfo large = platform::statPath(file);
  large.uid = 1u << 24;
  const RecordedPermission modeOnly = readPermission(permissionValue(large));
  EXPECT_TRUE(modeOnly.hasMode);
  EXPECT_EQ(modeOnly.mode, large.mode & 07777);
  EXPECT_FALSE(modeOnly.hasOwner);
}

// Values no scan of this build wrote: 0 (every row of older builds) records
// nothing, 1 to 07777 are mode bits alone, anything else nothing.
TEST(FSDBPermission, OlderValuesReadBackAsTheyWereMeant) {
  struct Case {
    int64_t value;
    bool hasMode;
    uint32_t mode;
  };
  for (const Case& c : std::vector<Case>{{0, false, 0}, {0644, true, 0644}, {07777, true, 07777},
                                         {010000, false, 0}, {-1, false, 0}, {int64_t{1} << 62, false, 0}}) {
    SCOPED_TRACE(c.value);
    const RecordedPermission p = readPermission(c.value);
    EXPECT_EQ(p.hasMode, c.hasMode);
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_FALSE(p.hasOwner);
  }
}

// A de-selected file loses the versions never backed up; versions backed up
// before the retention date are marked for retention, younger ones stay.
TEST_F(FSDBScanRows, DeselectedFileVersions) {
  s->config.retention = 30;
  const std::string path = root + "gone \"file\".txt";
  const int64_t id = idOf(path), other = idOf(root + "kept.txt");
  const int64_t now = toLocalFileTime(fileTimeNowUtc()), day = 864000000000LL;
  auto version = [&](int64_t fileID, int64_t inode, int64_t backupDate) {
    ASSERT_EQ(execSQLRetry(s->catalogues.fsDB, "INSERT INTO Files (fileID,inodeID,shareBytes,backup_date) VALUES (" +
                                        std::to_string(fileID) + "," + std::to_string(inode) + ",-1," +
                                        std::to_string(backupDate) + ");"),
              0);
  };
  version(id, 0, 0);
  version(id, 11, now - 40 * day);
  version(id, 12, now - 2 * day);
  version(other, 0, 0);
  version(other, 13, now - 40 * day);
  EXPECT_EQ(unSelectFileInFSDB(s->catalogues, s->config.retention, path, errors, false), 0u);
  EXPECT_EQ(unSelectFileInFSDB(s->catalogues, s->config.retention, "", errors, true), 0u);
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(query("SELECT fileID=" + std::to_string(id) + ", inodeID, shareBytes FROM Files ORDER BY inodeID;"),
            "0|0|-1\n1|11|-2\n1|12|-1\n0|13|-1\n");
}

// The clean-up at a scan's start keeps the queued version for the merge to
// judge; a scan that ends without its merge drops it.
TEST_F(FSDBScanRows, CleanUpDropsRowsWithoutCounterpartAndUnmergedScansTheQueue) {
  ASSERT_EQ(select(root, "kept.txt"), 0u);
  ASSERT_EQ(select(root, "no version.txt"), 0u);
  finishScan();
  const int64_t kept = idOf(root + "kept.txt");
  ASSERT_EQ(execSQLRetry(s->catalogues.fsDB, "INSERT INTO Files (fileID,inodeID) VALUES (" + std::to_string(kept) +
                                                 ",5), (" + std::to_string(kept) + ",0), (4242,7);"),
            0);
  ASSERT_EQ(execSQLRetry(s->catalogues.fsDB, "INSERT INTO Dirs (dirID,fileID,type) VALUES (1,0,1);"), 0);
  EXPECT_EQ(cleanUpFSDB(s->catalogues), 0);
  EXPECT_EQ(query("SELECT fileID=" + std::to_string(kept) + ", inodeID FROM Files ORDER BY inodeID;"), "1|0\n1|5\n");
  EXPECT_EQ(dropQueuedVersionsFSDB(s->catalogues), 0);
  EXPECT_EQ(query("SELECT fileID=" + std::to_string(kept) + ", inodeID FROM Files;"), "1|5\n");
  EXPECT_EQ(query("SELECT name FROM Dirs WHERE type=1;"), "kept.txt\n");
}

// The clean-up deletes a version without any Dirs row and a file row
// without a version wherever their fileID falls, keeps what has both (or a
// folder row only), and deletes nothing from a catalogue whose rows all
// match.
TEST_F(FSDBScanRows, CleanUpFindsEveryRowWithoutCounterpart) {
  struct Case {
    const char* what;
    std::vector<std::string> added;  // SQL run before the clean-up
    const char* kept;   // what then stays beyond the scanned files' rows
  };
  const Case cases[] = {
      {"every row matched", {}, "0|0"},
      {"version below every fileID", {"INSERT INTO Files (fileID,inodeID) VALUES (-9223372036854775807,7);"}, "0|0"},
      {"version above every fileID", {"INSERT INTO Files (fileID,inodeID) VALUES (9223372036854775807,7);"}, "0|0"},
      {"file row without a version", {"INSERT INTO Dirs (dirID,fileID,type) VALUES (1,77,1);"}, "0|0"},
      {"folder row and a version beside it",
       {"INSERT INTO Dirs (dirID,fileID,type) VALUES (1,77,0);", "INSERT INTO Files (fileID,inodeID) VALUES (77,7);"},
       "1|1"},
      {"a fileID that is text", {"INSERT INTO Files (fileID,inodeID) VALUES ('x',7);"}, "0|0"},
  };
  ASSERT_EQ(select(root, "kept.txt"), 0u);
  ASSERT_EQ(select(root, "other.txt"), 0u);
  finishScan();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(execSQLRetry(s->catalogues.fsDB, "DELETE FROM Files;"), 0);
    ASSERT_EQ(execSQLRetry(s->catalogues.fsDB, "DELETE FROM Dirs WHERE fileID=77;"), 0);
    ASSERT_EQ(execSQLRetry(s->catalogues.fsDB, "INSERT INTO Files (fileID,inodeID) SELECT fileID,5 FROM Dirs WHERE "
                                               "type=1;"),
              0);
    for (const std::string& sql : c.added) ASSERT_EQ(execSQLRetry(s->catalogues.fsDB, sql), 0) << sql;
    EXPECT_EQ(cleanUpFSDB(s->catalogues), 0);
    EXPECT_EQ(query("SELECT count(*) FROM Files WHERE inodeID=5;"), "2\n");
    EXPECT_EQ(query("SELECT count(*) FROM Dirs WHERE type=1;"), "2\n");
    EXPECT_EQ(query("SELECT (SELECT count(*) FROM Files WHERE inodeID=7) || '|' || (SELECT count(*) FROM Dirs WHERE "
                    "fileID=77);"),
              std::string(c.kept) + "\n");
  }
}

// After a scan that was never backed up, nearly every version is queued:
// they go at once, the stored one stays, and Files keeps the indexes it had
// (all of them after a merge, none before the first).
TEST_F(FSDBScanRows, CleanUpOfMostlyQueuedVersionsKeepsTheStoredOneAndTheIndexes) {
  for (bool merged : {true, false}) {
    SCOPED_TRACE(merged ? "indexes of a merge" : "no indexes");
    checkQueuedCleanUp(merged);
  }
}

void FSDBScanRows::checkQueuedCleanUp(bool merged) {
  ASSERT_EQ(execSQLRetry(s->catalogues.fsDB, "DELETE FROM Files;"), 0);
  ASSERT_EQ(merged ? createFilesIndexes(s->catalogues.fsDB) : dropFilesIndexes(s->catalogues.fsDB), 0);
  ASSERT_EQ(select(root, "kept.txt"), 0u);
  finishScan();
  const std::string kept = std::to_string(idOf(root + "kept.txt"));
  ASSERT_EQ(execSQLRetry(s->catalogues.fsDB,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000) "
                         "INSERT INTO Files (fileID,inodeID,date) SELECT " +
                             kept + ",0,i FROM n;"),
            0);
  ASSERT_EQ(execSQLRetry(s->catalogues.fsDB, "INSERT INTO Files (fileID,inodeID,date) VALUES (" + kept + ",5,7);"), 0);
  EXPECT_EQ(dropQueuedVersionsFSDB(s->catalogues), 0);
  EXPECT_EQ(query("SELECT inodeID, date FROM Files;"), "5|7\n");
  EXPECT_EQ(query("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type='index' AND "
                  "tbl_name='Files' ORDER BY name);"),
            merged ? "ix_fileID,ix_fileID2,ix_fileID4,ix_inodeID,ix_multi2a,ix_multi3,ix_multi4,ix_multi5,ix_multia\n"
                   : "\n");
  EXPECT_EQ(query("PRAGMA integrity_check;"), "ok\n");
}

// Scan threads that share the catalogue: every file gets its row below the
// right folder, whichever thread made the folder rows.
TEST_F(FSDBScanRows, ThreadsShareTheCatalogue) {
  constexpr int kThreads = 4, kFiles = 15;
  std::vector<std::thread> threads;
  std::atomic<uint64_t> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint64_t own = 0;
      platform::FileInfo info;
      for (int i = 0; i < kFiles; ++i) {
        const std::string folder = root + "shared/t" + std::to_string(t % 2) + "/";
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        if (selectFileInFSDB(s->catalogues, folder + name, folder, name, 0, own, 5, &info, 0, false) != own) ++failures;
        int flag = 0;
        std::string path;
        // Reads beside the writers of other threads: only that they run
        // alongside matters here.
        (void)isExchange(&s->catalogues, 7, flag);
        (void)getFileFullPathFSDB(s->catalogues, path, idOf(folder, folderID64), idOf(folder + name));
      }
      failures += own;
    });
  }
  for (auto& thread : threads) thread.join();
  finishScan();
  EXPECT_EQ(failures.load(), 0u);
  EXPECT_EQ(scanList("SELECT count(*) FROM ScanFileList;"), std::to_string(kThreads * kFiles) + "\n");
  EXPECT_EQ(query("SELECT count(*) FROM Dirs WHERE type=1 AND dirID NOT IN (SELECT dirID FROM Dirs WHERE type=0);"),
            "0\n");
  EXPECT_EQ(query("SELECT count(*) FROM Dirs WHERE type=0 AND path LIKE '%/shared/t_/';"), "2\n");
}

TEST(FSDBIsDirectory, FoldersAndLinksToThem) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.file("d"));
  test::writeFile(dir.file("f"), "x");
  std::filesystem::create_directory_symlink(dir.file("d"), dir.file("ld"));
  EXPECT_NE(isDirectory(dir.file("d")), 0);
  EXPECT_NE(isDirectory(dir.file("ld")), 0);
  EXPECT_EQ(isDirectory(dir.file("f")), 0);
  EXPECT_EQ(isDirectory(dir.file("missing")), 0);
}

}  // namespace
}  // namespace vorn
