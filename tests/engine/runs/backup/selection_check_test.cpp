// The "-sel" check on a real fs.db filled by a scan and its merge, over real
// files. The refused cases need an account that the kernel checks: as root
// the check runs in a child process under the "nobody" account.
#include "engine/runs/backup/selection_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/catalogue/fs_db_merge.h"
#include "engine/foundation/catalogue/fs_db_scan_rows.h"
#include "engine/foundation/config/settings.h"
#include "support/test_support.h"

namespace vorn {
namespace {

struct PermissionsCall {
  std::string file;
  uint64_t number, total, unreadable;
  bool force;
};

class SelectionCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    dbPath = dir.file("fs.db");
    root = dir.file("data") + "/";
    std::filesystem::create_directory(root);
    s->run.sinks.runStatus = {[this](Settings&, const std::string& stage, int) {
                                stages.push_back(stage);
                                return 0;
                              },
                              nullptr,
                              [this](Settings&, const std::string& file, uint64_t number, uint64_t total,
                                     uint64_t unreadable, bool force) {
                                calls.push_back({file, number, total, unreadable, force});
                                return 0;
                              }};
  }
  void TearDown() override { closeAllDBs(s->catalogues); }

  // Scans the files into the catalogue (the content makes a new version).
  void scan(const std::vector<std::pair<std::string, std::string>>& files) {
    if (s->catalogues.fsDB.db == nullptr) {
      ASSERT_EQ(openFSDB(dbPath, s->catalogues.fsDB, 1, true), 0);
    }
    ASSERT_EQ(execSQLRetry(s->catalogues.fsDB.db, "DELETE FROM ScanFileList;"), 0);
    uint64_t errors = 0;
    for (const auto& [name, content] : files) {
      test::writeFile(root + name, content);
      selectFileInFSDB(s->catalogues, root + name, root, name, 0, errors, 5, nullptr, 0, false);
    }
    selectFileInFSDB(s->catalogues, "", "", "", 0, errors, 0, nullptr, 0, true);
    mergeFileSelectionsInFSDB(*s, errors, files.size());
    ASSERT_EQ(errors, 0u);
    ASSERT_EQ(keepSelectedFilesFSDB(s->catalogues), 0);  // as a dry-run scan ends
  }

  test::TempDir dir;
  std::unique_ptr<Settings> s = std::make_unique<Settings>();
  std::string dbPath, root;
  std::vector<std::string> stages;
  std::vector<PermissionsCall> calls;
};

// Each file counts once however many versions it has; a file gone since the
// scan counts neither way and leaves the total.
TEST_F(SelectionCheck, CountsEachFileOnceAndLeavesVanishedOnesOut) {
  scan({{"a", "one"}, {"b", "two"}, {"gone", "three"}});
  scan({{"a", "one more"}, {"b", "two"}, {"gone", "three"}});
  std::filesystem::remove(root + "gone");
  EXPECT_EQ(checkSelectedFiles(*s), 0);
  EXPECT_EQ(stages, (std::vector<std::string>{"counting selected files", "verifying file permissions"}));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].force);
  EXPECT_FALSE(calls[1].force);
  const PermissionsCall& last = calls.back();
  EXPECT_TRUE(last.force);
  EXPECT_EQ(last.number, 2u);
  EXPECT_EQ(last.total, 2u);
  EXPECT_EQ(last.unreadable, 0u);
  EXPECT_EQ(last.file.rfind(root, 0), 0u);
}

// A file the account may not read is counted; with INI archive a file it may
// not write is too, since the backup would reset its archive state.
TEST_F(SelectionCheck, RefusedFilesAreCountedAndWriteIsAskedWithArchive) {
  scan({{"open", "readable"}, {"readonly", "readable, not writable"}, {"secret", "not readable"}});
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root + "open").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((root + "readonly").c_str(), 0444), 0);
  ASSERT_EQ(::chmod((root + "secret").c_str(), 0), 0);
  struct Case {
    int archive;
    int unreadable;
  };
  for (const Case c : {Case{0, 1}, Case{1, 2}}) {
    SCOPED_TRACE(c.archive);
    s->config.archive = c.archive;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The kernel grants root everything: check as an account it restricts.
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
      _exit(checkSelectedFiles(*s) & 0x7f);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "cannot switch to an unprivileged account here";
    EXPECT_EQ(WEXITSTATUS(status), c.unreadable);
  }
}

}  // namespace
}  // namespace vorn
