// The files of a restore handed to its threads a folder at a time: every
// index exactly once, one folder per thread while untaken folders are left,
// and a folder much longer than the rest shared out once nothing else is.
#include "engine/runs/restore/folder_runs.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vorn {
namespace {

// The folder of each index: the number of the last start at or before it.
std::vector<size_t> folderOfEach(const std::vector<size_t>& starts, size_t count) {
  std::vector<size_t> folder(count, 0);
  for (size_t f = 0; f < starts.size(); ++f)
    for (size_t i = starts[f]; i < count; ++i) folder[i] = f;
  return folder;
}

TEST(FolderRuns, WorkersInTurnTakeEveryIndexOnceAndAFolderEachWhileOnesAreLeft) {
  const struct {
    const char* name;
    std::vector<size_t> starts;
    size_t count, workers;
  } cases[] = {
      {"OneFolderPerFile", {0, 1, 2, 3, 4, 5}, 6, 3},
      {"OneLongFolderAmongShortOnes", {0, 2, 4, 1004, 1006}, 1010, 4},
      {"TheLongFolderLast", {0, 1, 2, 3, 5000}, 9000, 8},
      {"OneFolderForAll", {0}, 777, 5},
      {"MoreWorkersThanFiles", {0, 2}, 3, 16},
      {"NoFolderStartsGiven", {}, 40, 3},
      {"StartsPastTheEnd", {0, 10, 50, 70}, 30, 2},
      {"NothingToDo", {}, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FolderRuns runs(c.starts, c.count, c.workers);
    const std::vector<size_t> folderOf = folderOfEach(c.starts, c.count);
    std::vector<int> handed(c.count, 0);
    std::vector<bool> done(c.workers, false);
    std::vector<size_t> last(c.workers, SIZE_MAX);
    std::set<size_t> foldersTaken;
    size_t idle = 0;
    for (size_t turn = 0; idle < c.workers; turn = (turn + 1) % c.workers) {
      if (done[turn]) continue;
      size_t index = 0;
      if (!runs.next(turn, index)) {
        done[turn] = true;
        ++idle;
        continue;
      }
      ASSERT_LT(index, c.count);
      ++handed[index];
      // A worker that moves to another folder takes an untaken one while
      // any is left: no folder is shared before then.
      if (last[turn] == SIZE_MAX || folderOf[last[turn]] != folderOf[index]) {
        const bool fresh = foldersTaken.insert(folderOf[index]).second;
        const bool untakenLeft = foldersTaken.size() < std::set<size_t>(folderOf.begin(), folderOf.end()).size();
        EXPECT_TRUE(fresh || !untakenLeft) << "folder " << folderOf[index] << " shared while others were left";
      }
      last[turn] = index;
      EXPECT_LE(index + 1, runs.front());
    }
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(1, handed[i]) << "index " << i;
  }
}

// One folder of 3000 files among a few short ones: once the short ones are
// taken, every worker gets a part of the long one.
TEST(FolderRuns, ALongFolderIsSharedOutOnceNothingElseIsLeft) {
  FolderRuns runs({0, 1, 2, 3003}, 3005, 6);
  std::map<size_t, size_t> perWorker;
  for (size_t round = 0; round < 40; ++round)
    for (size_t w = 0; w < 6; ++w) {
      size_t index = 0;
      if (runs.next(w, index)) ++perWorker[w];
    }
  EXPECT_EQ(6u, perWorker.size());
  for (const auto& [worker, count] : perWorker) EXPECT_EQ(40u, count) << "worker " << worker << " ran dry";
}

// Real threads, each taking until none is left and doing a little work on
// some indexes: every index exactly once.
TEST(FolderRuns, ThreadsTakeEveryIndexOnce) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < 2000; i += 1 + (i % 7)) starts.push_back(i);
  starts.push_back(2000);  // a long folder at the end
  const size_t count = 12000, workers = 8;
  FolderRuns runs(starts, count, workers);
  std::vector<std::vector<size_t>> taken(workers);
  std::vector<std::thread> threads;
  for (size_t w = 0; w < workers; ++w)
    threads.emplace_back([&, w] {
      for (size_t index; runs.next(w, index);) {
        taken[w].push_back(index);
        if (index % 97 == 0) std::this_thread::yield();
      }
    });
  for (std::thread& t : threads) t.join();
  std::vector<int> handed(count, 0);
  for (const auto& list : taken)
    for (size_t index : list) ++handed[index];
  for (size_t i = 0; i < count; ++i) ASSERT_EQ(1, handed[i]) << "index " << i;
  EXPECT_EQ(count, runs.front());
}

}  // namespace
}  // namespace vorn
