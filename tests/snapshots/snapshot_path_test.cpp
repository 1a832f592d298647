// Path substitution against a volume table: which path a file is read from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/selection/snapshot_path.h"
#include "engine/selection/snapshot_session.h"
#include "support/test_support.h"

namespace vorn::test {
namespace {

class SnapshotPath : public ::testing::Test {
 protected:
  void SetUp() override {
    copy = dir.file("copy");
    runShell("mkdir -p '" + copy + "/docs' && echo x > '" + copy + "/docs/in-copy.txt'");
    VSSSnapshotState& st = vssState();
    st.volumes = {{"", "/", "/"}, {"id-1", "/mnt/a", copy}, {"", "/mnt/ab", "/mnt/ab"}};
  }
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
  s.vss = 1;
  std::string out;
  EXPECT_TRUE(vssSnapFile(s, out, "/mnt/a/docs/in-copy.txt"));
  EXPECT_EQ(copy + "/docs/in-copy.txt", out);
  // Created after the snapshot: the live file.
  EXPECT_FALSE(vssSnapFile(s, out, "/mnt/a/docs/new.txt"));
  EXPECT_EQ("/mnt/a/docs/new.txt", out);
  // INI vss 0: never the copy.
  s.vss = 0;
  EXPECT_FALSE(vssSnapFile(s, out, "/mnt/a/docs/in-copy.txt"));
  EXPECT_EQ("/mnt/a/docs/in-copy.txt", out);
}

}  // namespace
}  // namespace vorn::test
