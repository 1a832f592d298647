#include "engine/runs/restore/restore_links.h"

#include <atomic>
#include <string>

#include "engine/foundation/config/summaries.h"
#include "engine/foundation/log/logger.h"
#include "engine/runs/restore/folder_runs.h"
#include "engine/runs/restore/restore_ownership.h"
#include "engine/runs/restore/restore_pool.h"
#include "engine/runs/restore/restore_run_state.h"
#include "engine/runs/restore/restore_targets.h"
#include "engine/runs/restore/restore_threads.h"
#include "engine/selection/scan/scan_links.h"
#include "platform/fs/file_owner.h"
#include "platform/fs/file_restore.h"

namespace vorn {

namespace {

// Replaces what stands at name in the folder (a file, a link or an empty
// folder; never a folder with content) by a symbolic link. 0 or the Windows
// error. The link is made first and what stands there removed only when the
// system says the name is taken: a restore into an empty folder asks once
// per link.
uint32_t makeLinkIn(const platform::OpenFolder& folder, const std::string& name, const std::string& target) {
  const uint32_t made = platform::makeSymbolicLinkIn(folder, name, target);
  if (made != platform::kErrorFileExists) return made;
  if (const uint32_t rc = platform::removeEntryIn(folder, name); rc != 0 && rc != platform::kErrorFileNotFound)
    return rc;
  return platform::makeSymbolicLinkIn(folder, name, target);
}

// Makes one link; number is its item's number in the run's lines.
bool restoreOneLink(RestoreRun& st, const LinkRow& row, uint64_t number) {
  std::string location;
  if (!placeTarget(st, row.path, row.date, row.backupDate, "l" + std::to_string(row.type) + row.target, location))
    return false;
  if (skippedAsPresent(st, location, number)) return true;
  // What was mounted there was not backed up with it: the mount point comes
  // back as the empty folder it was before the mount.
  if (row.type == kLinkMountVolume) {
    uint32_t rc = 0;
    (void)st.folders.open(location, true, rc);  // rc says whether it was made
    if (rc != 0)
      logMessage(row.path.c_str(), kLogError, "could not make the folder [%s] of a mount point (error %u)",
                 location.c_str(), rc);
    return rc == 0;
  }
  if (row.type != kLinkFolder && row.type != kLinkFile) {
    logMessage(row.path.c_str(), kLogError,
               "unsupported link type %lld for [%s] -> [%s], it is neither a symbolic link nor a junction point",
               static_cast<long long>(row.type), location.c_str(), row.target.c_str());
    return false;
  }
  const std::string name = location.substr(location.find_last_of('/') + 1);
  uint32_t rc = 0;
  const FolderCache::Handle folder = targetFolder(st, location, rc);
  if (folder != nullptr) rc = makeLinkIn(*folder, name, row.target);
  if (rc != 0) {
    logMessage(row.path.c_str(), kLogError,
               row.type == 2 ? "could not create Apple symbolic link to folder [%s] from [%s]"
                             : "could not create APPLE symbolic link to file [%s] from [%s]",
               row.target.c_str(), location.c_str());
    return false;
  }
  if (const uint32_t e = platform::setLinkOwnershipIn(*folder, name, ownershipToRestore(row.permission, st.asRoot));
      e != 0)
    logMessage(row.path.c_str(), kLogWarning, "could not give the link [%s] its backed-up owner and group (error %u)",
               location.c_str(), e);
  {
    std::lock_guard<std::mutex> g(st.lock);
    ++st.restored;
  }
  queueRestoreLine(st.lines, kLogRestore,
                   restoreFileLineText(st.s.config, kLogRestore, location, 0, 0, 0, static_cast<int64_t>(number),
                                       static_cast<int64_t>(st.counters.totalCount)));
  return true;
}

}  // namespace

void restoreLinks(RestoreRun& st, const std::vector<LinkRow>& links) {
  const uint64_t numbered = st.lastNumber;
  std::atomic<uint64_t> taken{0};
  const RestoreJob one = [&](size_t k, int) {
    taken.fetch_add(1);
    countFile(st, restoreOneLink(st, links[k], numbered + k + 1));
  };
  if (st.s.config.threads != 0) {
    const RestorePoolShare pool = wholeRestorePool();
    FolderRuns runs(folderStartsOf(links, [](const LinkRow& link) { return link.dirID; }), links.size(), pool.threads);
    runRestoreWorkers(pool, links.size(), [&](int thread) {
      for (size_t k; !stopped(st.s) && runs.next(static_cast<size_t>(thread - pool.firstThread), k);) one(k, thread);
    });
  } else {
    for (size_t k = 0; k < links.size() && !stopped(st.s); ++k) one(k, 0);
  }
  st.lastNumber = numbered + taken.load();
  st.counters.number = st.lastNumber;
}

}  // namespace vorn
