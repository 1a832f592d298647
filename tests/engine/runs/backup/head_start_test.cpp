// Large files cut while the scan walks, on a real tree with the catalogues
// on disk: the run takes their cuts (and only the cuts of files that are as
// they were), unchanged and excluded files are not cut, and the blocks of a
// head start that no run took are recorded all the same.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>
#include <thread>

#include "engine/runs/backup/catalogue_batch.h"
#include "engine/runs/backup/head_start.h"
#include "engine/selection/model/selection_list.h"
#include "platform/fs/file_sync.h"
#include "engine/runs/backup/backup_run_fixture.h"

namespace vorn {
namespace {

using test::kMiB;
using test::noise;

class HeadStartTest : public test::BackupRunTest {
 protected:
  HeadStartTest() {
    closeAllDBs(s->catalogues);
    EXPECT_EQ(0, openFSDB(dir.file("fs.db"), s->catalogues.fsDB, s->config.dbjournal, true));
    EXPECT_EQ(0, openVaultDB(dir.file("vault0000.db"), s->catalogues.vaultDB[0], s->config.dbjournal, true));
  }

  void select(const std::string& lines) {
    freeSelections(s->config);
    test::writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + tree() + " /s\n" + lines);
    ASSERT_EQ(SelectionsFileResult::kRead, readSelections(s->config, s->run, dir.file("vorn.sel")));
  }

  // The scan with a head start, as "-upload" makes it; returns once every
  // file offered is taken up by a cutter (a run closing it earlier would
  // cut the rest itself).
  std::unique_ptr<HeadStart> scanAhead() {
    auto h = startHeadStart(*s, -1);
    EXPECT_TRUE(h);
    if (!h) return h;
    doSelections(*s, 0, &h->sink);
    std::unique_lock guard(h->lock);
    EXPECT_TRUE(h->changed.wait_for(guard, std::chrono::seconds(10), [&] { return h->waiting.empty(); }));
    return h;
  }

  // Waits until `count` cuts have begun, then for their end.
  void awaitCuts(HeadStart& h, uint64_t count) {
    for (int i = 0; i < 1000 && headStartCutsBegun(h) < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(count, headStartCutsBegun(h));
    joinHeadStart(h);
  }

  // A scan and a run with a head start; the cuts it began.
  uint64_t backupAhead() {
    auto h = scanAhead();
    if (!h) return UINT64_MAX;
    uint64_t allowance = UINT64_MAX;
    const BackupResult r = backupFilesV2(*s, allowance, h.get());
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(0u, r.failedFiles);
    return headStartCutsBegun(*h);
  }

  int64_t blockRowsOnDisk() {
    std::string out;
    EXPECT_EQ(0, test::runShell("sqlite3 '" + dir.file("vault0000.db") + "' 'SELECT COUNT(*) FROM Blocks;'", &out));
    return std::stoll(out);
  }
};

TEST_F(HeadStartTest, CutsNewAndChangedLargeFilesOnly) {
  const std::string big = noise(6 * kMiB + 5, 1);
  put("big.bin", big);
  put("half.bin", big.substr(0, 3 * kMiB) + noise(3 * kMiB, 2));  // three blocks the big file has
  put("small.txt", noise(70000, 3));
  put("tiny.txt", noise(9000, 4));  // below the head start's files
  EXPECT_EQ(3u, backupAhead());
  expectRestorable({"big.bin", "half.bin", "small.txt", "tiny.txt"});
  EXPECT_EQ(0, pendingRows());
  EXPECT_EQ(objectNames(), blockRowsHex());
  EXPECT_EQ(static_cast<int64_t>(objectNames().size()), blockRowsOnDisk());
  EXPECT_EQ(7u + 3u + 1u + 1u, objectNames().size());  // big: 6 blocks and its tail; half: 3 new; 1 each
  EXPECT_FALSE(platform::flushOwed());

  EXPECT_EQ(0u, backupAhead());
  EXPECT_NE(std::string::npos, logText().find("No files selected for backup have changed since last backup"));

  put("half.bin", big.substr(0, 3 * kMiB) + noise(3 * kMiB, 5));
  EXPECT_EQ(1u, backupAhead());
  expectRestorable({"big.bin", "half.bin", "small.txt", "tiny.txt"});
  EXPECT_EQ(objectNames(), blockRowsHex());
}

// A file written again after its cut is cut again by the run: its version is
// the new bytes, and the blocks of the cut it did not take still have rows.
TEST_F(HeadStartTest, AFileChangedSinceItsCutIsCutAgain) {
  put("big.bin", noise(5 * kMiB, 5));
  auto h = scanAhead();
  ASSERT_TRUE(h);
  awaitCuts(*h, 1);
  put("big.bin", noise(5 * kMiB, 6));
  uint64_t allowance = UINT64_MAX;
  const BackupResult r = backupFilesV2(*s, allowance, h.get());
  EXPECT_EQ(0, r.code);
  EXPECT_EQ(0u, r.failedFiles);
  expectRestorable({"big.bin"});
  EXPECT_EQ(10u, objectNames().size());  // five blocks of each content
  EXPECT_EQ(objectNames(), blockRowsHex());
}

// Files that today's exclusions take out are never read ahead, nor the
// program's own folder (the catalogues) when a selection takes it in.
TEST_F(HeadStartTest, ExcludedFilesAreNotCut) {
  struct Case {
    const char* name;
    std::string lines, file;
  };
  const Case cases[] = {
      {"exclude selection", "- " + tree() + "/private /s\n", treeFile("private/disk.img")},
      {"pattern exclusion", "- <\\.iso$>\n", treeFile("disk.iso")},
      {"program folder", "+ " + s->config.path + " /s\n", s->config.path + "/catalogue.db"},
  };
  ASSERT_TRUE(platform::makeDirectory(treeFile("private"), 0700).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(c.file, noise(5 * kMiB, 7));
    select(c.lines);
    EXPECT_EQ(0u, backupAhead());
    EXPECT_EQ(0u, objectNames().size());
    EXPECT_TRUE(platform::removeFileIfPresent(c.file).ok());
  }
}

// A file whose modify date is not trusted (a disk image, say) is never cut
// ahead: the run cuts it.
TEST_F(HeadStartTest, AFileOfUntrustedDateIsLeftToTheRun) {
  put("disk.vhd", noise(100000, 10));
  auto h = startHeadStart(*s, -1);
  ASSERT_TRUE(h);
  h->sink.seen(treeFile("disk.vhd"), platform::statPath(treeFile("disk.vhd")), 1);
  std::unique_ptr<BlockList> list;
  EXPECT_EQ(HeadStartResult::none, takeHeadStartCut(*h, treeFile("disk.vhd"), true, list));
  EXPECT_EQ(0u, headStartCutsBegun(*h));
}

// However large the selection, a head start holds a bounded list of files:
// a full list keeps the largest, and no cut begins while the most are held.
TEST_F(HeadStartTest, HoldsABoundedListOfTheLargestFiles) {
  auto h = startHeadStart(*s, -1);
  ASSERT_TRUE(h);
  h->mostWaiting = 2;
  h->mostHeld = 0;
  for (const uint64_t size : {100000, 300000, 200000, 150000}) {
    put(std::to_string(size), noise(size, 11));
    h->sink.seen(treeFile(std::to_string(size)), platform::statPath(treeFile(std::to_string(size))), 1);
  }
  {
    std::lock_guard guard(h->lock);
    std::vector<uint64_t> waiting;
    for (const auto& [bytes, path] : h->waiting) waiting.push_back(bytes);
    EXPECT_EQ((std::vector<uint64_t>{300000, 200000}), waiting);
    EXPECT_EQ(2u, h->cuts.size());
  }
  joinHeadStart(*h);
  EXPECT_EQ(0u, headStartCutsBegun(*h));
}

// A head start that ends without a run (the scan was stopped, say) records
// the rows of the blocks it stored, their objects made durable first.
TEST_F(HeadStartTest, BlocksOfAnUntakenHeadStartAreRecorded) {
  put("big.bin", noise(5 * kMiB, 8));
  {
    auto h = scanAhead();
    ASSERT_TRUE(h);
    awaitCuts(*h, 1);
    EXPECT_TRUE(platform::flushOwed());
    EXPECT_EQ(0, blockRowsOnDisk());
  }
  EXPECT_FALSE(platform::flushOwed());
  EXPECT_FALSE(objectFlushesDeferred(*s));
  EXPECT_EQ(5u, objectNames().size());
  EXPECT_EQ(5, blockRowsOnDisk());
}

}  // namespace
}  // namespace vorn
