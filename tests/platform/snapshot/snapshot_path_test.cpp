// Path substitution against a volume table: which path a file is read from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/log/logger.h"
#include "engine/selection/snapshots/snapshot_exclusions.h"
#include "engine/selection/snapshots/snapshot_path.h"
#include "engine/selection/snapshots/snapshot_session.h"
#include "platform/fs/files.h"
#include "platform/standins/registry.h"
#include "support/test_support.h"

namespace vorn::test {
namespace {

// Checks which path a file is read from when a volume has a snapshot copy, using a hand-made
// volume table instead of a real snapshot. The table sits in the state that vssState() returns,
// which the path functions consult and TearDown resets. The plain fixture covers the mapping and
// the fallback to the live file. The derived one adds a value store of its own and a message sink,
// to check how exclusion patterns are expanded and when they lead to a Warning.
class SnapshotPath : public ::testing::Test {
 protected:
  void SetUp() override {
    copy = dir.file("copy");
    runShell("mkdir -p '" + copy + "/docs' && echo x > '" + copy + "/docs/in-copy.txt'");
    VSSSnapshotState& st = vssState();
    // Only /mnt/a has a copy; the other two volumes map to themselves. /mnt/ab is there to catch a
    // match on bare text: /mnt/abc begins with both /mnt/a and /mnt/ab, yet belongs to "/".
    st.volumes = {{"", "/", "/"}, {"id-1", "/mnt/a", copy}, {"", "/mnt/ab", "/mnt/ab"}};
  }
  // The state outlives the fixture, so without the reset a later test in the same process would
  // start with these volumes.
  void TearDown() override { resetVSSState(); }

  TempDir dir;
  std::string copy;
};

TEST_F(SnapshotPath, MapsAFileIntoTheCopyOfItsVolume) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/mnt/a/docs/in-copy.txt", copy + "/docs/in-copy.txt"},
      {"/mnt/a", copy},
      {"/mnt/ab/docs/in-copy.txt", "/mnt/ab/docs/in-copy.txt"},  // a sibling sharing the prefix
      {"/mnt/abc", "/mnt/abc"},                                  // on "/", read live
      {"/srv/file", "/srv/file"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(expected, snapshotPathOf(path)) << path;
}

TEST_F(SnapshotPath, ReadsTheCopyOnlyWhenTheFileIsThere) {
  Settings s;
  s.config.vss = 1;
  std::string out;
  EXPECT_TRUE(vssSnapFile(s.config, out, "/mnt/a/docs/in-copy.txt"));
  EXPECT_EQ(copy + "/docs/in-copy.txt", out);
  // Created after the snapshot: the live file.
  EXPECT_FALSE(vssSnapFile(s.config, out, "/mnt/a/docs/new.txt"));
  // out still held the copy's path from the call before, so this also shows that a false result
  // overwrites it with the live path.
  EXPECT_EQ("/mnt/a/docs/new.txt", out);
  // INI vss 0: never the copy.
  s.config.vss = 0;
  // The same path was read from the copy above, so the setting alone makes the difference.
  EXPECT_FALSE(vssSnapFile(s.config, out, "/mnt/a/docs/in-copy.txt"));
  EXPECT_EQ("/mnt/a/docs/in-copy.txt", out);
}

// FilesNotToSnapshot: the patterns in the value store, their profile and
// volume tokens expanded, explain in a Warning (with INI debug) why a file
// was read live.
class SnapshotExclusions : public SnapshotPath {
 protected:
  void SetUp() override {
    SnapshotPath::SetUp();
    // Has to be read before the next line redirects the store, or TearDown would have nothing to
    // put back.
    savedRegistry = platform::registryFile();
    platform::setRegistryFile(dir.file("vorn.reg"));
    setenv("VORN_EVENTLOG_FILE", dir.file("events.txt").c_str(), 1);
    setSessionLogPath(dir.file("log.html"));
    setLogHeaderPending(true);
    // Keeps Warnings only, each as "file: text", which is why the expected message below begins
    // with the path.
    setMessageSink([this](int level, const std::string& text, const std::string& fname, uint32_t) {
      std::lock_guard<std::mutex> g(lock);
      if (level == kLogWarning) warnings.push_back(fname + ": " + text);
      return 0;
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it is removed before the members it writes to are
    // destroyed.
    setMessageSink(nullptr);
    setSessionLogPath("");
    setLogHeaderPending(true);
    unsetenv("VORN_EVENTLOG_FILE");
    unsetenv("VORN_TEST_SPOOL");
    platform::setRegistryFile(savedRegistry);
    SnapshotPath::TearDown();
  }

  std::string savedRegistry;
  std::mutex lock;
  std::vector<std::string> warnings;
};

TEST_F(SnapshotExclusions, PatternsExpandTheirTokensAndExplainAFileMissingFromTheCopy) {
  const std::string profiles = dir.file("profiles");
  // Four entries, but only alice and bob are expected to give patterns: "old.", a folder whose
  // name ends in a dot, and the plain file notes.txt give none.
  runShell("mkdir -p '" + profiles + "/alice' '" + profiles + "/bob' '" + profiles + "/old.' && touch '" + profiles +
           "/notes.txt'");
  const char* key = "System\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToSnapshot";
  ASSERT_EQ(0u, platform::regSetString("Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList",
                                       "ProfilesDirectory", profiles));
  ASSERT_EQ(0u, platform::regSetString(key, "App", "$UserProfile$/cache/*"));
  ASSERT_EQ(0u, platform::regSetString(key, "Db", "$allvolumes$/db/*.lock"));
  ASSERT_EQ(0u, platform::regSetString(key, "Spool", "${VORN_TEST_SPOOL}/*.tmp"));
  setenv("VORN_TEST_SPOOL", "/var/spool/app", 1);
  for (int sequence = 0; sequence < 2; ++sequence) {
    SCOPED_TRACE(sequence);
    // Only the list is emptied. The value store stays as the first pass left it, which is what
    // could make profiles appear twice.
    vssState().filesNotToSnapshot.clear();  // as every sequence starts
    expandUserProfilePatterns();
    loadFilesNotToSnapshot();
    std::vector<std::string> patterns = vssState().filesNotToSnapshot;
    std::sort(patterns.begin(), patterns.end());
    // Six patterns: three volumes, one spool folder and two profiles. Both lists are sorted, so
    // the order of loading is not checked.
    std::vector<std::string> expected{"/db/*.lock", "/mnt/a/db/*.lock", "/mnt/ab/db/*.lock", "/var/spool/app/*.tmp",
                                      profiles + "/alice/cache/*", profiles + "/bob/cache/*"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, patterns)
        << "a second sequence gives the same patterns, not each profile twice";
  }

  Settings s;
  s.config.vss = 1;
  std::string out;
  EXPECT_FALSE(vssSnapFile(s.config, out, "/mnt/a/db/x.lock"));
  EXPECT_TRUE(warnings.empty()) << "only with INI debug";
  s.config.debug = 1;
  EXPECT_FALSE(vssSnapFile(s.config, out, "/mnt/a/db/x.lock"));
  EXPECT_EQ("/mnt/a/db/x.lock", out) << "the patterns never change which path is read";
  // Also missing from the copy, but no pattern matches it, so it is read live without a Warning.
  EXPECT_FALSE(vssSnapFile(s.config, out, "/mnt/a/docs/new.txt"));
  EXPECT_TRUE(vssSnapFile(s.config, out, "/mnt/a/docs/in-copy.txt"));
  ASSERT_EQ(1u, warnings.size());
  EXPECT_EQ("/mnt/a/db/x.lock: An entry in the Windows registry intentionally excludes [/mnt/a/db/x.lock] from VSS "
            "Snapshots, thus if the file is locked or inuse it cannot be backed up because the application is "
            "preventing it from being backed up in its current state.  You may wish to de-select this file from "
            "backing up.",
            warnings[0]);
}

}  // namespace
}  // namespace vorn::test
