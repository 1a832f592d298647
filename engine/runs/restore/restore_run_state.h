// The state of one restore run that its parts share: the request, the
// counters the restore threads add to, the open folders of its targets,
// the queued lines, the block maps read early for the plan and the names of
// mode 4. Internal to the restore run (restore_run.h): nothing outside
// engine/runs/restore includes it.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "engine/foundation/config/settings.h"
#include "engine/runs/restore/restore_lines.h"
#include "engine/runs/restore/restore_plan_index.h"
#include "engine/runs/restore/restore_run.h"
#include "engine/runs/restore/restore_targets.h"
#include "engine/runs/restore/version_fetch.h"
#include "platform/host/identity.h"

namespace vorn {

// The block maps for the plan, read on a thread of their own while fs.db is
// still being read: from the start of a selection of every folder of a
// catalogue large enough for them, else once the selection has reached
// enough files.
// The thread is joined before the plan starts, or when the run ends.
struct EarlyPlanIndex {
  std::thread loader;
  RestorePlanIndexPtr index;
  ~EarlyPlanIndex() {
    if (loader.joinable()) loader.join();
  }
};

struct RestoreRun {
  RestoreRun(Settings& settings, const RestoreRequest& r, bool o)
      : s(settings), request(r), overwrite(o), asRoot(platform::isRoot()), folders(r.destination) {}
  Settings& s;
  const RestoreRequest& request;
  bool overwrite = true;
  bool asRoot = false;  // owners and groups are given back only then
  // Guards counters, restored and bytesRestored, which the restore threads
  // share.
  std::mutex lock;
  RestoreCounters counters;
  uint64_t restored = 0, bytesRestored = 0, lastNumber = 0;
  FolderCache folders;
  RestoreLines lines;  // the "restored" line of each item, written in batches
  EarlyPlanIndex early;
  // Every version's name (mode 4): what each name holds, so that two
  // versions whose dates share their second are kept apart.
  std::mutex namesLock;
  std::map<std::string, std::string> versionNames;
};

// Has the run been asked to stop (cancelled, or a fatal error)?
inline bool stopped(const Settings& s) { return s.run.cancelFlag.load() != 0 || s.run.fatalFlag.load() != 0; }

}  // namespace vorn
