// Eight workers cutting files that share blocks at the same time, as the
// backup run's workers do (half of them with transfer threads): every block
// is stored once, has one Blocks row and one object, and every file's
// Inodes rows rebuild it. Run under ThreadSanitizer in the build-tsan tree.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "engine/runs/backup/block_dedup.h"
#include "engine/runs/backup/dedup_fixture.h"

namespace vorn {
namespace {

using test::DedupTest;
using test::idOf;
using test::noise;

constexpr uint32_t kBlock = 64 * 1024;
constexpr int kWorkers = 8;
constexpr int kFilesEach = 4;
constexpr int kPool = 6;

TEST_F(DedupTest, EightWorkersStoreEachSharedBlockOnce) {
  std::vector<std::string> pool;
  // Seeds 100 to 105 make the pool and 200 to 231 the tails, so no two pieces are generated from
  // the same seed.
  for (int i = 0; i < kPool; ++i) pool.push_back(noise(kBlock, 100 + i));

  struct Job {
    std::string content;
    DedupRequest request;
    int result = -1;
    int64_t inodeID = 0;
  };
  std::vector<Job> jobs;
  std::set<int64_t> distinct;
  for (int w = 0; w < kWorkers; ++w) {
    for (int f = 0; f < kFilesEach; ++f) {
      const int k = w * kFilesEach + f;
      const std::string tail = noise(1000 + k, 200 + k);
      std::string content;
      // Files overlap across workers, and one file can repeat a block: k = 1 with w = 0 picks 1,
      // 2, 1.
      for (int b : {k % kPool, (k + 1 + w) % kPool, (k * 5 + 2) % kPool}) {
        content += pool[static_cast<size_t>(b)];
        distinct.insert(idOf(pool[static_cast<size_t>(b)]));
      }
      content += tail;
      // The set ends with 38 ids: 6 pool blocks and 32 tails, each shorter than a block and of its
      // own length.
      distinct.insert(idOf(tail));
      const std::string name = "w" + std::to_string(k);
      // addFile advances lastFileID without a lock, so every row is made here, before the threads
      // start.
      Job job{content, request(name, addFile(name, content), kBlock)};
      job.request.threadNumber = w;
      job.request.transferThreads = w % 2 ? 2 : 0;
      jobs.push_back(std::move(job));
    }
  }

  const uint64_t storesBefore = blockCounterValue();
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int f = 0; f < kFilesEach; ++f) {
        // Each worker writes only its own four slots and the vector no longer grows, so jobs needs
        // no lock; the results are read after the joins.
        Job& job = jobs[static_cast<size_t>(w * kFilesEach + f)];
        auto list = blockDifferentialBackupFile(*s, vaults, *table, job.request);
        job.result = list ? list->result : -1;
        job.inodeID = list ? list->inodeID : 0;
      }
    });
  }
  for (auto& t : workers) t.join();

  for (const Job& job : jobs) {
    ASSERT_EQ(0, job.result) << job.request.displayPath;
    EXPECT_EQ(idOf(job.content), job.inodeID);
    EXPECT_EQ(job.inodeID, filesRow(job.request.fileID).first);
    EXPECT_TRUE(restore(job.inodeID) == job.content) << job.request.displayPath;
  }
  // Objects are named by digest, so a block stored twice would still leave one file; the
  // difference in the counter is what would show the second store.
  EXPECT_EQ(distinct.size(), blockCounterValue() - storesBefore);
  EXPECT_EQ(distinct.size(), objectsInVault());
  DBStatement rows(s->catalogues.vaultDB[0].db, "SELECT count(*), count(DISTINCT blockID) FROM Blocks;");
  ASSERT_EQ(SQLITE_ROW, rows.step());
  // The total catches a surplus or missing row, the distinct count a blockID entered twice in
  // place of another.
  EXPECT_EQ(static_cast<int64_t>(distinct.size()), rows.int64At(0));
  EXPECT_EQ(static_cast<int64_t>(distinct.size()), rows.int64At(1));
  EXPECT_EQ(0u, errorLines().size());
}

}  // namespace
}  // namespace vorn
