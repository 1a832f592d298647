/*
 * Turns the folder rows of the catalogue's Dirs table into target folders at two moments of a
 * restore. Beforehand, selectedFolders lists the targets and makeFolders opens each so that it is
 * made; afterwards, finishFolders applies the stored modes and owners, one depth after another.
 * Both queries copy what they need into a vector under the catalogue's lock and release it before
 * a target folder is opened. Each loop over targets looks for a stop before it takes more work.
 */
#include "engine/runs/restore/restore_folders.h"

#include <algorithm>
#include <utility>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/log/logger.h"
#include "engine/runs/restore/restore_ownership.h"
#include "engine/runs/restore/restore_run_state.h"
#include "engine/runs/restore/restore_threads.h"
#include "platform/fs/file_owner.h"

namespace vorn {

namespace {

// Whether a restore of the selections gives a catalogue folder (its path
// ends in '/') its mode, owner and group: a folder a selection names, or
// one below a selection with subfolders; never the root (nor, below a
// destination, the destination itself).
bool folderCovered(const std::string& folder, const std::vector<PreparedSelection>& sels) {
  if (folder == "/") return false;
  for (const PreparedSelection& sel : sels) {
    // A selection of "/a/" without subfolders covers "/a/" itself, where the sizes are equal, but
    // not "/a/b/". A folder above the selection fails the prefix test, and a selection that names
    // a file covers no folder.
    if (sel.namesFile || folder.compare(0, sel.path.size(), sel.path) != 0) continue;
    if (sel.withSubfolders || folder.size() == sel.path.size()) return true;
  }
  return false;
}

// The number of '/' in a path: a folder below another has more.
size_t depthOf(const std::string& path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '/')); }

// The covered folders that keep a mode or owner, by target, the deepest
// first.
std::vector<std::pair<std::string, platform::FileOwnership>> foldersToFinish(RestoreRun& st,
                                                                             const std::vector<PreparedSelection>& sels) {
  std::vector<std::pair<std::string, platform::FileOwnership>> out;
  {
    // The guard is declared before the statement, so the statement is destroyed while the lock is
    // still held; the sort below runs without it.
    auto guard = lockDB(st.s.catalogues.fsDB);
    DBStatement q(st.s.catalogues.fsDB.db, "SELECT path, permission FROM Dirs WHERE type=0 AND permission!=0;");
    while (q.ok() && q.step() == SQLITE_ROW) {
      const std::string folder = q.textAt(0);
      std::string target;
      // The closing '/' is cut off to get the target, so a row without one, or with nothing before
      // it, is passed over first.
      if (folder.size() < 2 || folder.back() != '/' || !folderCovered(folder, sels) ||
          !restoreTargetFor(st.request.destination, folder.substr(0, folder.size() - 1), target))
        continue;
      const platform::FileOwnership o = ownershipToRestore(q.int64At(1), st.asRoot);
      if (o.hasMode || o.hasOwner) out.emplace_back(std::move(target), o);
    }
  }
  // finishFolders needs equal depths side by side to cut the list into ranges. A target "/r/a/b"
  // counts 3 and comes before "/r/a" with 2.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return depthOf(a.first) > depthOf(b.first); });
  return out;
}

}  // namespace

void finishFolders(RestoreRun& st, const std::vector<PreparedSelection>& sels) {
  const auto folders = foldersToFinish(st, sels);
  const RestoreJob one = [&](size_t k, int) {
    const auto& [target, ownership] = folders[k];
    uint32_t rc = 0;
    // rc holds the error of whichever step failed, the opening or the setting. The handle keeps
    // the folder open while its ownership is set.
    if (const FolderCache::Handle folder = st.folders.open(target, false, rc); folder != nullptr)
      rc = platform::setOpenFolderOwnership(*folder, ownership);
    if (rc != 0 && rc != platform::kErrorFileNotFound)
      logMessage(target.c_str(), kLogWarning,
                 "could not give the folder [%s] its backed-up mode, owner and group (error %u)", target.c_str(), rc);
  };
  // Each round takes the range [from, to) of one depth: depths 3, 3, 2 give [0, 2) and then [2,
  // 3). Mixing depths in a round could close a parent before the folders below it were reached.
  for (size_t from = 0, to; from < folders.size() && !stopped(st.s); from = to) {
    const size_t depth = depthOf(folders[from].first);
    for (to = from + 1; to < folders.size() && depthOf(folders[to].first) == depth;) ++to;
    if (st.s.config.threads == 0) {
      for (size_t k = from; k < to && !stopped(st.s); ++k) one(k, 0);
      continue;
    }
    // The pool counts its jobs from 0, so from is added to reach the entry in the whole list.
    runOnRestoreThreads(st.s, to - from, wholeRestorePool(), [&](size_t k, int thread) { one(from + k, thread); });
  }
}

std::vector<std::string> selectedFolders(RestoreRun& st, const std::vector<PreparedSelection>& sels) {
  std::vector<std::string> folders;
  {
    auto guard = lockDB(st.s.catalogues.fsDB);
    DBStatement q(st.s.catalogues.fsDB.db, "SELECT path, permission FROM Dirs WHERE type=0 ORDER BY path ASC;");
    int rc = q.prepareResult();
    while (rc == 0 && (rc = q.step()) == SQLITE_ROW) {
      // Setting rc back to 0 after a row keeps the loop going; once it ends, rc holds SQLITE_DONE
      // or the error that ended it.
      rc = 0;
      folders.push_back(q.textAt(0));
    }
    if (rc != 0 && rc != SQLITE_DONE) logMessage(nullptr, kLogDebug, "** Dir EMPTY!!! (%d)", rc);
  }
  std::vector<std::string> targets;
  for (const std::string& folder : folders) {
    bool under = false;
    // Unlike folderCovered, this looks at neither namesFile nor withSubfolders: a folder counts as
    // soon as its path starts with a selection's path.
    for (const PreparedSelection& sel : sels) under = under || folder.compare(0, sel.path.size(), sel.path) == 0;
    std::string target;
    if (!under || folder == "/" || !restoreTargetFor(st.request.destination, folder.substr(0, folder.size() - 1), target))
      continue;
    targets.push_back(std::move(target));
  }
  return targets;
}

void makeFolders(RestoreRun& st, const std::vector<std::string>& targets) {
  for (const std::string& target : targets) {
    if (stopped(st.s)) return;
    uint32_t error = 0;
    (void)st.folders.open(target, true, error);  // a folder that cannot be made fails each item restored into it
  }
}

}  // namespace vorn
