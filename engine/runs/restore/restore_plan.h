// The plan of a restore run: each selected file version's target, checks,
// vault and blocks worked out before a restore thread restores it, on a
// planning thread of its own or, once its sources are in memory, on the
// restore threads themselves. Internal to the restore run.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/runs/restore/restore_query.h"
#include "engine/runs/restore/restore_threads.h"
#include "engine/runs/restore/version_fetch.h"

namespace vorn {

class DBStatement;
struct RestoreRun;

// What the plan found for a file version before any restore thread starts.
enum class JobState { kReady, kSkipped, kFailed };

// One file version of the work list; a restore thread owns it while it
// restores it.
struct FileJob {
  FileRow row;
  uint64_t number = 0;  // the item's number in the run's lines
  JobState state = JobState::kFailed;  // until planned
  std::string target;
  VersionToRestore version;
  int slot = -1;
  std::vector<BlockFetch> blocks;
};

// How far the plan has come: the restore threads start on the first files
// while the rest are still being planned. The planning thread plans the
// jobs in order; once its sources are in memory (planInMemory), a restore
// thread that comes to a job not yet taken plans it itself, so the plan
// runs on every thread that would wait for it. A thread whose job is
// planned reads its state without the lock; only one that must wait takes
// it, and waiters are woken only when there are some.
struct PlanProgress {
  explicit PlanProgress(size_t jobs) : states(std::make_unique<std::atomic<uint8_t>[]>(jobs)) {}
  std::mutex lock;
  std::condition_variable more;
  std::unique_ptr<std::atomic<uint8_t>[]> states;  // JobPlan of each job
  std::atomic<size_t> planned{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> anyThread{false};  // sources complete and in memory
  std::atomic<int> waiting{0};
  PlanSources sources;  // fixed once anyThread is set
};

// Reads the block maps as the plan would, each vault database inside a read
// transaction, once a run; a system that refuses the thread leaves them to
// the plan.
void startPlanIndex(RestoreRun& st);

// Plans a job the caller has claimed and publishes it.
void planClaimed(RestoreRun& st, PlanProgress& progress, DBStatement* sums, FileJob& job, size_t index);

// What a thread that needs a job finds: planned, its own to plan (claimed
// for it), or never to be planned (the plan stopped).
enum class PlanTurn { kPlanned, kYours, kEnded };

// Waits until the job is planned or, with mayPlan, until the caller may
// plan it itself (kYours: it is claimed for the caller, who plans it with
// planClaimed). kEnded when the plan ended (stopped) before it.
PlanTurn waitPlanned(PlanProgress& progress, size_t index, bool mayPlan);

// Plans every file in order. The block maps (read early, or here) and the
// digests are read inside one read transaction of fs.db and of each vault
// database the run may ask. When they hold all the plan needs, the
// transactions end and any thread may plan a job (PlanProgress); else the
// plan keeps them and asks the catalogues without a lock per statement,
// and the restore threads wait for it. Each planned job is published at
// once.
void planFiles(RestoreRun& st, std::vector<FileJob>& jobs, PlanProgress& progress);

}  // namespace vorn
