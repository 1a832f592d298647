#include "engine/runs/restore/restore_plan.h"

#include <optional>
#include <system_error>
#include <thread>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/log/step_times.h"
#include "engine/runs/restore/restore_ownership.h"
#include "engine/runs/restore/restore_run_state.h"
#include "engine/runs/restore/restore_targets.h"

namespace vorn {

namespace {

// The plan of one file version: its target, and the checks that need no
// restore thread. On the planning thread inside the catalogues' read
// transactions, or, when the plan reads no catalogue (planInMemory), on
// whichever thread took it. A failure is logged here; the job then only
// counts.
void planFile(RestoreRun& st, const PlanSources& src, DBStatement* sums, FileJob& job) {
  const FileRow& row = job.row;
  job.state = JobState::kFailed;
  if (!placeTarget(st, row.path, row.date, row.backupDate, "f" + std::to_string(row.inodeID), job.target)) return;
  if (skippedAsPresent(st, job.target, job.number)) {
    job.state = JobState::kSkipped;
    return;
  }
  VersionToRestore& v = job.version;
  v.target = job.target;
  v.displayName = row.path;
  v.inodeID = row.inodeID;
  v.bytes = row.bytes;
  v.modifyTime = row.date;
  v.ownership = ownershipToRestore(row.permission, st.asRoot);
  if (row.ver != 1) {
    logMessage(row.path.c_str(), kLogError,
               "version of [%s] is in the older layout of one encrypted file, which this build cannot restore",
               row.path.c_str());
    return;
  }
  if (!versionDigest(src, sums, row, v.digest)) {
    logMessage(row.path.c_str(), kLogError, "no whole-file digest for sumID [%lld] of [%s]; it cannot be checked",
               static_cast<long long>(row.sumID), row.path.c_str());
    return;
  }
  if (planVersionBlocks(st.s, src.order, v, job.slot, job.blocks, src.index.get()) != 0) return;
  job.state = JobState::kReady;
}

// Where the plan of each job stands.
enum JobPlan : uint8_t { kUnplanned = 0, kPlanning = 1, kPlanned = 2 };

void wakeWaiters(PlanProgress& progress) {
  // Taken so that no waiter is between its test and its wait.
  { std::lock_guard<std::mutex> g(progress.lock); }
  progress.more.notify_all();
}

// Waiting threads are woken once per this many planned files (and at the
// end, and for each job planned after it), not once per file: each wake-up
// takes every waiter through the lock.
constexpr size_t kPlannedPerWakeUp = 32;

// Takes the job to plan unless another thread has. True when taken.
bool claimPlan(PlanProgress& progress, size_t index) {
  uint8_t unplanned = kUnplanned;
  return progress.states[index].compare_exchange_strong(unplanned, kPlanning);
}

}  // namespace

void startPlanIndex(RestoreRun& st) {
  if (st.early.loader.joinable()) return;
  try {
    st.early.loader = std::thread([&st] {
      const StepTimer timer("restore: block maps read for the plan");
      const std::vector<int> order = restoreSlotOrder(st.s);
      std::vector<std::unique_ptr<DBTransaction>> reads;
      for (int slot : order)
        reads.push_back(std::make_unique<DBTransaction>(st.s.catalogues.vaultDB[static_cast<size_t>(slot)]));
      st.early.index = loadRestorePlanIndex(st.s.catalogues, order, kFilesForARestorePlanIndex);
    });
  } catch (const std::system_error&) {
    // The plan reads them.
  }
}

void planClaimed(RestoreRun& st, PlanProgress& progress, DBStatement* sums, FileJob& job, size_t index) {
  planFile(st, progress.sources, sums, job);
  progress.states[index].store(kPlanned);
  const size_t planned = progress.planned.fetch_add(1) + 1;
  if (progress.waiting.load() != 0 && (planned % kPlannedPerWakeUp == 0 || progress.ended.load()))
    wakeWaiters(progress);
}

PlanTurn waitPlanned(PlanProgress& progress, size_t index, bool mayPlan) {
  std::optional<StepTimer> timer;
  std::unique_lock<std::mutex> g(progress.lock, std::defer_lock);
  for (;;) {
    const uint8_t state = progress.states[index].load();
    if (state == kPlanned) return PlanTurn::kPlanned;
    if (state == kUnplanned && mayPlan && progress.anyThread.load()) {
      if (claimPlan(progress, index)) return PlanTurn::kYours;
      continue;  // another thread took it just now
    }
    if (state == kUnplanned && progress.ended.load()) return PlanTurn::kEnded;
    if (!timer) timer.emplace("restore: waits for the plan");
    if (!g.owns_lock()) g.lock();
    progress.waiting.fetch_add(1);
    progress.more.wait(g, [&] {
      return progress.states[index].load() != state ||
             (state == kUnplanned && (progress.ended.load() || (mayPlan && progress.anyThread.load())));
    });
    progress.waiting.fetch_sub(1);
  }
}

void planFiles(RestoreRun& st, std::vector<FileJob>& jobs, PlanProgress& progress) {
  const bool early = st.early.loader.joinable();
  if (early) st.early.loader.join();
  PlanSources& src = progress.sources;
  src.order = restoreSlotOrder(st.s);
  std::optional<DBTransaction> fsRead(std::in_place, st.s.catalogues.fsDB);
  std::vector<std::unique_ptr<DBTransaction>> vaultReads;
  for (int slot : src.order)
    vaultReads.push_back(std::make_unique<DBTransaction>(st.s.catalogues.vaultDB[static_cast<size_t>(slot)]));
  src.index = st.early.index;
  if (!early) {
    const StepTimer timer("restore: block maps read for the plan");
    src.index = loadRestorePlanIndex(st.s.catalogues, src.order, jobs.size());
  }
  {
    const StepTimer timer("restore: digests read for the plan");
    src.digestsRead = readSumDigests(st.s.catalogues.fsDB.db, jobs.size(), src.digests);
  }
  std::optional<DBStatement> sums;
  if (planInMemory(src)) {
    vaultReads.clear();
    fsRead.reset();
    progress.anyThread.store(true);
    wakeWaiters(progress);
  } else {
    sums.emplace(st.s.catalogues.fsDB.db, "SELECT i1,i2,i3,i4 FROM Sums WHERE sumID=?;");
  }
  const StepTimer timer("restore: plan");
  for (size_t i = 0; i < jobs.size() && !stopped(st.s); ++i)
    if (claimPlan(progress, i)) planClaimed(st, progress, sums ? &*sums : nullptr, jobs[i], i);
  progress.ended.store(true);
  wakeWaiters(progress);
}

}  // namespace vorn
