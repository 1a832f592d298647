#include "engine/runs/restore/restore_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/summaries.h"
#include "engine/runs/restore/folder_runs.h"
#include "engine/runs/restore/restore_run_state.h"
#include "engine/runs/restore/restore_targets.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// A version of more blocks than this is restored after the others, its
// blocks fetched on a share of the restore threads; smaller ones are
// restored many at once, each on one thread.
constexpr size_t kBlocksOfALargeVersion = 8;
// Large versions restored side by side: each one's ordered writing and
// hashing keeps one core busy, so one at a time leaves the pool waiting.
constexpr size_t kLargeVersionsAtOnce = 4;

// Restores one planned version: on the share's first restore thread, or
// with its blocks fetched on the whole share. False when it failed.
bool restorePlanned(RestoreRun& st, FileJob& job, const RestorePoolShare& share, bool blocksOnThreads,
                    RestoreHelpBoard* board = nullptr) {
  const FileRow& row = job.row;
  if (job.state != JobState::kReady) return job.state == JobState::kSkipped;
  uint32_t folderError = 0;
  job.version.folder = targetFolder(st, job.target, folderError);
  if (job.version.folder == nullptr) {
    logMessage(row.path.c_str(), kLogError, "could not make the folder of [%s] to restore [%s] (error %u)",
               job.target.c_str(), row.path.c_str(), folderError);
    return false;
  }
  RestoreCounters counters;
  {
    std::lock_guard<std::mutex> g(st.lock);
    counters = st.counters;
    counters.number = job.number;
    counters.bytesRestored = st.bytesRestored;
  }
  const uint64_t before = counters.transferred;
  double seconds = 0;
  const int rc =
      blocksOnThreads
          ? restorePlannedFileOnThreads(st.s, job.version, job.slot, job.blocks, share, counters, seconds, board)
          : restorePlannedFile(st.s, job.version, job.slot, job.blocks, share.firstThread, counters, seconds);
  job.version.folder.reset();  // a run keeps no more folders open than its cache
  const uint64_t fetched = counters.transferred - before;
  {
    std::lock_guard<std::mutex> g(st.lock);
    st.counters.transferred += fetched;
    if (rc == 0) {
      st.bytesRestored += row.bytes;
      ++st.restored;
    }
  }
  if (rc != 0) {
    logMessage(row.path.c_str(), kLogError, "Error %d encountered restoring file [%s] fileID [%lld] dirID [%lld]", rc,
               row.path.c_str(), static_cast<long long>(row.fileID), static_cast<long long>(row.dirID));
    return false;
  }
  queueRestoreLine(st.lines, kLogRestore,
                   restoreFileLineText(st.s.config, kLogRestore, job.target, row.bytes, fetched, seconds,
                                       static_cast<int64_t>(job.number), static_cast<int64_t>(counters.totalCount)));
  return true;
}

// Files this far ahead of the restore threads have their local block
// objects asked for in advance.
constexpr uint64_t kFilesReadAhead = 512;

// Walks the planned files a little ahead of the restore threads and asks the
// system to read their blocks from the local vault in the background: the
// threads then find most blocks in memory instead of each waiting for the
// disk in turn.
void adviseLocalBlocks(std::vector<FileJob>& jobs, PlanProgress& progress, FolderRuns& runs,
                       std::stop_token stop) {
  for (size_t i = 0; i < jobs.size() && !stop.stop_requested(); ++i) {
    if (waitPlanned(progress, i, false) != PlanTurn::kPlanned) return;
    while (i > runs.front() + kFilesReadAhead && !stop.stop_requested())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (jobs[i].state != JobState::kReady || jobs[i].slot != 0) continue;
    for (const BlockFetch& b : jobs[i].blocks) platform::adviseWillRead(b.source);
  }
}

// The large versions the restore threads have found and not yet handed to
// a runner, in the order found. Closed once every file has been looked at.
struct LargeVersions {
  std::mutex lock;
  std::condition_variable more;
  std::deque<size_t> found;
  bool closed = false;
};

void offerLarge(LargeVersions& large, size_t index) {
  {
    std::lock_guard<std::mutex> g(large.lock);
    large.found.push_back(index);
  }
  large.more.notify_one();
}

void closeLarge(LargeVersions& large) {
  {
    std::lock_guard<std::mutex> g(large.lock);
    large.closed = true;
  }
  large.more.notify_all();
}

// Waits for the next large version. False once none is left and none can
// come, or the run is stopped.
bool takeLarge(const Settings& s, LargeVersions& large, size_t& index) {
  std::unique_lock<std::mutex> g(large.lock);
  large.more.wait(g, [&] { return !large.found.empty() || large.closed; });
  if (large.found.empty() || stopped(s)) return false;
  index = large.found.front();
  large.found.pop_front();
  return true;
}

// Large versions restored side by side on a part of the pool: up to
// kLargeVersionsAtOnce runners each take the next one and fetch its blocks
// on the runner's own share of the part, so no two blocks in flight share a
// thread number; with a board, idle restore threads help them. A stop ends
// the taking of new versions; every thread is joined before the return.
void runLargeVersions(RestoreRun& st, std::vector<FileJob>& jobs, LargeVersions& large, const RestorePoolShare& part,
                      size_t runners, std::atomic<uint64_t>& started, RestoreHelpBoard* board = nullptr) {
  std::vector<RestorePoolShare> shares = splitRestorePool(part.threads, std::min(runners, kLargeVersionsAtOnce));
  for (RestorePoolShare& share : shares) share.firstThread += part.firstThread;
  // The runners' own numbers only pick their shares.
  runRestoreWorkers(RestorePoolShare{shares.size(), 0}, shares.size(), [&](int runner) {
    for (size_t i; takeLarge(st.s, large, i);) {
      started.fetch_add(1);
      countFile(st, restorePlanned(st, jobs[i], shares[static_cast<size_t>(runner)], true, board));
    }
  });
}

// Threads of the pool kept for large versions while the other files are
// restored: two for each of the runners, at most a third of the pool.
RestorePoolShare largeVersionsPart(const RestorePoolShare& pool) {
  const size_t threads = std::min(pool.threads / 3, 2 * kLargeVersionsAtOnce);
  return {threads, pool.firstThread + static_cast<int>(pool.threads - threads)};
}

}  // namespace

void countFile(RestoreRun& st, bool ok) {
  if (ok) return;
  std::lock_guard<std::mutex> g(st.lock);
  ++st.counters.errors;
}

void runFilesInTurn(RestoreRun& st, std::vector<FileJob>& jobs) {
  PlanProgress progress(jobs.size());
  planFiles(st, jobs, progress);
  for (size_t i = 0; i < progress.planned && !stopped(st.s); ++i) {
    st.lastNumber = i + 1;
    countFile(st, restorePlanned(st, jobs[i], RestorePoolShare{1, 0}, false));
  }
}

void runFilesOnThreads(RestoreRun& st, std::vector<FileJob>& jobs) {
  PlanProgress progress(jobs.size());
  std::thread planner;
  try {
    planner = std::thread([&] { planFiles(st, jobs, progress); });
  } catch (const std::system_error&) {
    planFiles(st, jobs, progress);
  }
  const RestorePoolShare pool = wholeRestorePool();
  const RestorePoolShare largePart = largeVersionsPart(pool);
  const RestorePoolShare rest{pool.threads - largePart.threads, pool.firstThread};
  FolderRuns runs(folderStartsOf(jobs, [](const FileJob& job) { return job.row.dirID; }), jobs.size(), rest.threads);
  LargeVersions large;
  RestoreHelpBoard board;
  std::atomic<uint64_t> started{0};
  std::thread largeRunners;
  if (largePart.threads > 0) {
    try {
      largeRunners =
          std::thread([&] { runLargeVersions(st, jobs, large, largePart, kLargeVersionsAtOnce, started, &board); });
    } catch (const std::system_error&) {
      // The large versions then wait for the rest of the pool.
    }
  }
  std::jthread readAhead;
  if (st.s.config.dolocal != 0) {
    try {
      readAhead = std::jthread([&](std::stop_token stop) { adviseLocalBlocks(jobs, progress, runs, stop); });
    } catch (const std::system_error&) {
      // Without it the blocks are read when they are needed.
    }
  }
  runRestoreWorkers(rest, jobs.size(), [&](int thread) {
    for (size_t i; !stopped(st.s) && runs.next(static_cast<size_t>(thread - rest.firstThread), i);) {
      const PlanTurn turn = waitPlanned(progress, i, true);
      if (turn == PlanTurn::kEnded) return;
      if (turn == PlanTurn::kYours) planClaimed(st, progress, nullptr, jobs[i], i);
      if (jobs[i].state == JobState::kReady && jobs[i].blocks.size() > kBlocksOfALargeVersion) {
        offerLarge(large, i);
        continue;
      }
      started.fetch_add(1);
      countFile(st, restorePlanned(st, jobs[i], RestorePoolShare{1, thread}, false));
    }
    board.help(st.s, thread);
  });
  closeLarge(large);
  if (planner.joinable()) planner.join();
  if (readAhead.joinable()) {
    readAhead.request_stop();
    readAhead.join();
  }
  size_t left = 0;
  {
    std::lock_guard<std::mutex> g(large.lock);
    left = large.found.size();
  }
  if (left > 0) runLargeVersions(st, jobs, large, rest, left, started);
  if (largeRunners.joinable()) largeRunners.join();
  st.lastNumber = started.load();
}

}  // namespace vorn
