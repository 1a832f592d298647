// The scan of today's selections over real folders: what reaches fs.db, with
// awkward names, links, loops, special files, wildcards and exclusions.
#include "engine/selection/scan/scan_walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/foundation/catalogue/fs_db_permission.h"
#include "engine/foundation/catalogue/fs_db_scan_rows.h"
#include "engine/selection/scan/scan_driver.h"
#include "engine/selection/scan/scan_fixture.h"
#include "engine/selection/scan/scan_links.h"

namespace vorn::test {
namespace {

class ScanThreads : public ScanTest, public ::testing::WithParamInterface<int> {};

// Every regular file comes back from the catalogue under its real path, on
// scan threads or without them; links are recorded with their own text,
// loops end, a FIFO is passed over without being opened, and an unreadable
// folder is one error that leaves the scan incomplete.
TEST_P(ScanThreads, AwkwardTreeComesBackUnderRealPaths) {
  settings->config.threads = GetParam();
  const bool root_user = geteuid() == 0;
  std::set<std::string> expected;
  for (const char* name : {"with space.txt", "say \"hi\".txt", "\xC3\xBCn\xC3\xAF \xE2\x82\xAC.txt", "name", "path",
                           "Case.txt", "case.txt", "it's.txt", "sub dir/deep/x.txt", "sub dir/name/path"})
    expected.insert(file(name));
  link("say \"hi\".txt", "quote \"link\"");
  const std::string top = root.substr(0, root.size() - 1);
  link(top, "sub dir/up");
  ASSERT_EQ(mkfifo((root + "pipe").c_str(), 0600), 0);
  const std::string locked = file("locked/hidden.txt");
  if (root_user) expected.insert(locked);
  chmod((root + "locked").c_str(), 0);
  select({"+ " + top + " /s"});
  settings->run.scanIncomplete = true;  // a scan starts afresh

  doSelections(*settings, 1);
  chmod((root + "locked").c_str(), 0755);

  EXPECT_EQ(catalogueFiles(), expected);
  const std::map<std::string, std::string> links{{root + "quote \"link\"", "3 say \"hi\".txt"},
                                                 {root + "sub dir/up", "2 " + top}};
  EXPECT_EQ(catalogueLinks(), links);
  // Each file, each link and the file that the quote link names once more;
  // the loop is not walked round again.
  EXPECT_EQ(lastScanFileCount(*settings), expected.size() + links.size() + 1);
  EXPECT_EQ(lastScanErrorCount(*settings), root_user ? 0u : 1u);
  EXPECT_EQ(settings->run.scanIncomplete.load(), !root_user);
  EXPECT_EQ(errorLinesWith("Could not find a matching file/folder/share for selection"), root_user ? 0u : 1u);
  EXPECT_FALSE(workTableExists("ScanFileList"));  // a complete scan drops its work table
}

INSTANTIATE_TEST_SUITE_P(Threads, ScanThreads, ::testing::Values(0, 1));

struct WalkCase {
  const char* name;
  std::vector<std::string> lines;  // "R" stands for the tree's folder
  std::set<std::string> files;     // relative to the tree
  uint64_t errors;
};

// The selection forms over one tree.
const WalkCase kWalkCases[] = {
    {"folder without /s", {"+ R"}, {"a.txt", "b.log"}, 0},
    {"folder with /s", {"+ R /s"},
     {"a.txt", "b.log", "sub/c.txt", "sub/deep/d.txt", "users/ann/Documents/e.txt", "users/bob/Documents/f.txt",
      "users/cy/Music/g.txt"}, 0},
    {"folder's entries", {"+ R/*"}, {"a.txt", "b.log"}, 0},
    {"wildcard file names", {"+ R/*.txt"}, {"a.txt"}, 0},
    {"wildcard folder", {"+ R/users/*/Documents /s"}, {"users/ann/Documents/e.txt", "users/bob/Documents/f.txt"}, 0},
    {"wildcards only in the last component", {"+ R/users/*/Documents/*.txt"}, {}, 0},
    {"'?' is one character", {"+ R/?.txt"}, {"a.txt"}, 0},
    {"one file", {"+ R/sub/c.txt"}, {"sub/c.txt"}, 0},
    {"missing include", {"+ R/missing"}, {}, 1},
    {"missing exclude is silent", {"+ R", "- R/missing /s"}, {"a.txt", "b.log"}, 0},
};

std::string expandTree(const std::string& line, const std::string& top) {
  std::string out = line;
  const size_t at = out.find('R');
  return at == std::string::npos ? out : out.replace(at, 1, top);
}

class ScanCases : public ScanTest {};

TEST_F(ScanCases, SelectionForms) {
  for (const char* f : {"a.txt", "b.log", "sub/c.txt", "sub/deep/d.txt", "users/ann/Documents/e.txt",
                        "users/bob/Documents/f.txt", "users/cy/Music/g.txt"})
    file(f);
  const std::string top = root.substr(0, root.size() - 1);
  for (const auto& c : kWalkCases) {
    SCOPED_TRACE(c.name);
    closeAllDBs(settings->catalogues);
    std::filesystem::remove(tmp.file("fs.db"));
    ASSERT_EQ(openFSDB(tmp.file("fs.db"), settings->catalogues.fsDB, 1, true), 0);
    freeSelections(settings->config);
    std::vector<std::string> lines;
    for (const auto& line : c.lines) lines.push_back(expandTree(line, top));
    select(lines);
    doSelections(*settings, 1);
    std::set<std::string> expected;
    for (const auto& f : c.files) expected.insert(root + f);
    EXPECT_EQ(catalogueFiles(), expected);
    EXPECT_EQ(lastScanErrorCount(*settings), c.errors);
    EXPECT_EQ(settings->run.scanIncomplete.load(), c.errors != 0);
  }
}

// Without /s the subfolders are recorded as folders but not entered.
TEST_F(ScanCases, FolderWithoutSubfoldersRecordsThemOnly) {
  file("a.txt");
  file("sub/c.txt");
  select({"+ " + root.substr(0, root.size() - 1)});
  doSelections(*settings, 1);
  int found = 0;
  EXPECT_EQ(isFolderInFSDB(settings->catalogues, root + "sub/", found), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(catalogueFiles(), std::set<std::string>{root + "a.txt"});
}

// A second scan meets the folder rows of the first: a subfolder whose mode
// changed takes its new value, one whose row the catalogue lost gets it
// again, and the others stay as they are, one row each.
TEST_F(ScanCases, RescanKeepsFolderRowsCurrent) {
  for (const char* f : {"same/a.txt", "changed/b.txt", "lost/c.txt", "changed/inner/d.txt"}) file(f);
  select({"+ " + root.substr(0, root.size() - 1) + " /s"});
  doSelections(*settings, 1);
  ASSERT_EQ(chmod((root + "changed").c_str(), 0700), 0);
  ASSERT_EQ(chmod((root + "changed/inner").c_str(), 0711), 0);
  DBStatement lose(settings->catalogues.fsDB.db, "DELETE FROM Dirs WHERE type=0 AND path=?;");
  ASSERT_EQ(lose.bindAll(root + "lost/"), SQLITE_OK);
  ASSERT_EQ(lose.step(), SQLITE_DONE);

  doSelections(*settings, 1);
  for (const char* sub : {"same/", "changed/", "lost/", "changed/inner/"}) {
    SCOPED_TRACE(sub);
    DBStatement st(settings->catalogues.fsDB.db,
                   "SELECT COUNT(*), MIN(permission), MAX(permission) FROM Dirs WHERE type=0 AND path=?;");
    ASSERT_EQ(st.bindAll(root + sub), SQLITE_OK);
    ASSERT_EQ(st.step(), SQLITE_ROW);
    const int64_t now = permissionValue(platform::statPath(root + sub));
    EXPECT_EQ(st.int64At(0), 1);
    EXPECT_EQ(st.int64At(1), now);
    EXPECT_EQ(st.int64At(2), now);
  }
  EXPECT_EQ(lastScanErrorCount(*settings), 0u);
}

class ScanExclude : public ScanTest {
 protected:
  // Walks the tree as an include and queues each of its files as Files rows.
  void queueTree() {
    ScanShared scan;
    ScanCounters counters;
    scanSelection(*settings, scan, kEveryday, root, 1, '+', 0, counters);
    selectFileInFSDB(settings->catalogues, "", "", "", 0, counters.errors, 5, nullptr, 0, true);
    ASSERT_EQ(execSQLRetry(settings->catalogues.fsDB,
                           "INSERT INTO Files (fileID,shareBytes,inodeID,sumID,dirID,vssID,bytes,date,compress,"
                           "efs_encrypted,permission,delete_date) SELECT fileID,-1,0,0,parentID,0,bytes,date,5,0,0,0 "
                           "FROM ScanFileList;"),
              0);
  }
  int64_t queued() {
    DBStatement st(settings->catalogues.fsDB.db, "SELECT COUNT(*) FROM Files WHERE inodeID=0;");
    return st.step() == SQLITE_ROW ? st.int64At(0) : -1;
  }
};

// An exclude takes the queued files of a recorded folder out, and touches
// nothing under a folder that the catalogue never recorded.
TEST_F(ScanExclude, TakesOutOnlyWhatWasRecorded) {
  file("keep.txt");
  file("drop/one.txt");
  file("drop/deep/two.txt");
  queueTree();
  ASSERT_EQ(queued(), 3);
  const std::string elsewhere = tmp.file("never");
  std::filesystem::create_directories(elsewhere);
  writeFile(elsewhere + "/n.txt", "n");

  ScanShared scan;
  ScanCounters counters;
  scanSelection(*settings, scan, kEveryday, elsewhere + "/", 1, '-', 0, counters);
  EXPECT_EQ(queued(), 3);
  EXPECT_EQ(counters.files, 0u);
  scanSelection(*settings, scan, kEveryday, root + "drop/", 1, '-', 0, counters);
  unSelectFileInFSDB(settings->catalogues, settings->config.retention, "", counters.errors, true);
  EXPECT_EQ(queued(), 1);
  EXPECT_EQ(counters.errors, 0u);
}

class ScanLinks : public ScanTest, public ::testing::WithParamInterface<int> {};

// A link to a folder outside the selections is recorded either way; only
// when links are followed does its target become a selection and get walked.
TEST_P(ScanLinks, DoNotFollowLinksDecides) {
  settings->config.donotfollowlinks = GetParam();
  const std::string outside = tmp.file("outside");
  std::filesystem::create_directories(outside);
  writeFile(outside + "/t.txt", "t");
  file("a.txt");
  link(outside, "out");
  select({"+ " + root.substr(0, root.size() - 1) + " /s"});
  doSelections(*settings, 1);

  std::set<std::string> expected{root + "a.txt"};
  if (GetParam() == 0) expected.insert(outside + "/t.txt");
  EXPECT_EQ(catalogueFiles(), expected);
  EXPECT_EQ(catalogueLinks(), (std::map<std::string, std::string>{{root + "out", "2 " + outside}}));
  bool added = false;
  for (const auto& sel : settings->config.selections[kEveryday])
    added = added || (sel.origin == "@symlink-folder: " + root + "out" && sel.path == outside + "/");
  EXPECT_EQ(added, GetParam() == 0);
  EXPECT_EQ(lastScanErrorCount(*settings), 0u);
}

INSTANTIATE_TEST_SUITE_P(Follow, ScanLinks, ::testing::Values(0, 1));

// Two links to one folder, one written relative: the folder is walked once.
TEST_F(ScanCases, FolderReachedTwiceThroughLinksIsWalkedOnce) {
  const std::string outside = tmp.file("outside");
  std::filesystem::create_directories(outside);
  writeFile(outside + "/x", "x");
  writeFile(outside + "/y", "y");
  link(outside, "l1");
  link("../outside", "l2");
  select({"+ " + root.substr(0, root.size() - 1) + " /s"});
  settings->config.threads = 1;
  doSelections(*settings, 1);
  EXPECT_EQ(catalogueFiles(), (std::set<std::string>{outside + "/x", outside + "/y"}));
  EXPECT_EQ(lastScanFileCount(*settings), 4u);  // two links and two files, each handled once
  EXPECT_EQ(catalogueLinks().size(), 2u);
}

// A stop before the walk: nothing is merged or dropped, and the scan says it
// is incomplete.
TEST_F(ScanCases, StopSkipsTheMergeAndTheRest) {
  file("a.txt");
  select({"+ " + root.substr(0, root.size() - 1) + " /s"});
  settings->run.cancelFlag = 1;
  doSelections(*settings, 1);
  EXPECT_TRUE(settings->run.scanIncomplete.load());
  EXPECT_TRUE(catalogueFiles().empty());
  EXPECT_TRUE(workTableExists("ScanFileList"));
}

// The queue of an earlier scan is not backed up in place of a scan that
// stopped before its merge.
TEST_F(ScanCases, StopBeforeTheMergeLeavesNoEarlierQueue) {
  file("a.txt");
  select({"+ " + root.substr(0, root.size() - 1) + " /s"});
  auto queued = [&] {
    DBStatement st(settings->catalogues.fsDB.db, "SELECT COUNT(*) FROM Files WHERE inodeID=0;");
    return st.step() == SQLITE_ROW ? st.int64At(0) : -1;
  };
  doSelections(*settings, 1);
  ASSERT_EQ(queued(), 1);
  settings->run.cancelFlag = 1;
  doSelections(*settings, 1);
  EXPECT_TRUE(settings->run.scanIncomplete.load());
  EXPECT_EQ(queued(), 0);
}

// A scan thread the system refuses: the selection is walked on the calling
// thread, with a warning, instead of being skipped.
TEST_F(ScanCases, RefusedThreadWalksOnTheCallingThread) {
  file("a.txt");
  file("sub/b.txt");
  settings->config.threads = 1;
  settings->run.selection.scanThreadStarter = [](std::function<void()>) -> std::thread {
    throw std::system_error(ENOMEM, std::generic_category());
  };
  select({"+ " + root.substr(0, root.size() - 1) + " /s"});
  doSelections(*settings, 1);
  EXPECT_EQ(catalogueFiles(), (std::set<std::string>{root + "a.txt", root + "sub/b.txt"}));
  EXPECT_EQ(errorLinesWith("Unable to launch scan thread (ENOMEM)"), 1u);
}

TEST(ScanThreadCount, FollowsProcessors) {
  for (const auto& [processors, threads] : std::vector<std::pair<unsigned, int>>{{8, 16}, {2, 7}, {1, 4}, {0, 4}})
    EXPECT_EQ(scanThreadCount(processors), threads) << processors;
}

TEST(ScanLinkTargets, RelativeTargetsResolveOnTheTexts) {
  struct Case {
    const char* link;
    const char* target;
    const char* resolved;
    int result;
  };
  const Case cases[] = {{"/a/b/link", "../sib", "/a/sib", 0},
                        {"/a/b/link", "x/./y/", "/a/b/x/y/", 0},
                        {"/a/link", "../../..", "/", 0},
                        {"/a/link", "/abs/../t", "/t", 1},
                        {"/a/link", "", "", 1}};
  Settings s;
  for (const auto& c : cases) {
    std::string target = c.target, resolved;
    EXPECT_EQ(resolveRelativeLinkTarget(s, target, c.link, resolved), c.result) << c.link << " " << c.target;
    EXPECT_EQ(resolved, c.resolved) << c.link << " " << c.target;
  }
}

}  // namespace
}  // namespace vorn::test
