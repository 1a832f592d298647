#include "engine/runs/backup/head_start.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <system_error>
#include <utility>

#include "engine/foundation/catalogue/fs_db_scan_rows.h"
#include "engine/foundation/config/stop_request.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/time/file_time.h"
#include "engine/runs/backup/backup_run.h"
#include "engine/runs/backup/catalogue_batch.h"
#include "engine/runs/backup/small_file_pool.h"
#include "engine/selection/model/selection_list.h"
#include "engine/selection/model/selection_text.h"
#include "engine/selection/snapshots/snapshot_path.h"
#include "platform/host/host.h"

namespace vorn {

namespace {

bool sameFile(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.exists && b.exists && a.isRegular && b.isRegular && a.size == b.size && a.mtimeSec == b.mtimeSec &&
         a.mtimeNsec == b.mtimeNsec && a.ctimeSec == b.ctimeSec &&
         a.ctimeNsec == b.ctimeNsec && a.inode == b.inode && a.device == b.device;
}

// Today's exclude selections, each up to its first wildcard, and today's
// pattern exclusions, compiled. False when an exclude selection names
// something other than a path (a database or writer selection): what it
// takes out cannot be told from a path.
bool readExclusions(Settings& s, std::vector<std::string>& out, FilterSet& patterns) {
  std::array<int, kSelectionDays> days{};
  const int count = getTodaysSelectionDays(s.config, s.run, false, days);
  Selection sel;
  for (int k = 0; k < count; ++k)
    for (size_t i = 0, end = selectionCount(s.config, days[static_cast<size_t>(k)]); i < end; ++i) {
      if (!selectionAt(s.config, days[static_cast<size_t>(k)], i, sel)) continue;
      if (sel.type == kSelSqlExclude) return false;
      if (sel.type == kSelPatternExclude && !sel.path.empty())
        patterns.push_back({days[static_cast<size_t>(k)], i, sel.path, sel.origin, compileFilterPattern(sel.path)});
      if (sel.type != kSelExclude) continue;
      if (sel.path.find('$') != std::string::npos || sel.path.find('"') != std::string::npos) return false;
      out.push_back(sel.path.substr(0, sel.path.find_first_of("*?")));
    }
  return true;
}

bool excludedToday(const HeadStart& h, const std::string& path) {
  for (const std::string& prefix : h.excluded)
    if (startsWithNoCase(path, prefix)) return true;
  return firstMatchingFilter(h.patterns, path) != nullptr;
}

// Whether the run will back the file up: no backed-up version of it has its
// size and date (a forced full backup takes every file).
bool queuedByTheMerge(HeadStart& h, int64_t fileID, const platform::FileInfo& info) {
  if (h.settings.run.forceFullBackup.load() != 0) return true;
  bool found = false;
  return recordedVersionFound(h.settings.catalogues, h.settings.config.fuzzydates != 0, fileID, info, found) == 0 &&
         !found;
}

// The table of the stored blocks, loaded by the first cut while the others
// wait for it. False when it cannot be made.
bool tableReady(HeadStart& h) {
  std::unique_lock guard(h.lock);
  if (h.tableState == HeadStart::Table::none) {
    h.tableState = HeadStart::Table::loading;
    guard.unlock();
    std::unique_ptr<RHashTable> table = rhashtab_create();
    if (table) (void)rhashtab_load(h.settings, h.hashVault, *table);  // a table loaded in part only finds fewer blocks
    guard.lock();
    h.table = std::move(table);
    h.tableState = h.table ? HeadStart::Table::loaded : HeadStart::Table::none;
    h.changed.notify_all();
  }
  h.changed.wait(guard, [&] { return h.tableState != HeadStart::Table::loading; });
  return h.tableState == HeadStart::Table::loaded;
}

DedupRequest requestFor(HeadStart& h, const std::string& path, const std::string& readPath, uint64_t size,
                        ScannedIdentity scanned) {
  DedupRequest q;
  q.displayPath = path;
  q.readPath = readPath;
  scanned.live = readPath == path;
  if (!scanned.live) scanned.copyDevice = snapshotCopyDevice(path);
  q.scanned = scanned;
  q.backupDate = toLocalFileTime(fileTimeNowUtc());
  q.blockSize = kDedupBlockSize;
  q.transferThreads = size > kSmallFileLimit ? h.transferThreads : 0;
  q.progress = false;
  q.catalogue = false;
  return q;
}

// One file's cut, read from readPath: the list when every block is stored
// and the file did not change while read, else null.
std::unique_ptr<BlockList> cutOne(HeadStart& h, const std::string& path, const std::string& readPath, uint64_t size,
                                  const ScannedIdentity& scanned) {
  if (stopRequested(h.settings) || !tableReady(h)) return nullptr;
  std::unique_ptr<BlockList> list;
  try {
    list = blockDifferentialBackupFile(h.settings, h.vaults, *h.table, requestFor(h, path, readPath, size, scanned));
  } catch (...) {
    // Not an error of the run: the file is cut again in its turn.
    logMessage(nullptr, kLogDebug, "head start: [%s] trapped: %s", path.c_str(), caughtExceptionText().c_str());
    list.reset();
  }
  if (list && list->result == 0 && !list->changedWhileRead) return list;
  logMessage(nullptr, kLogDebug, "head start: [%s] not cut ahead (%d)", path.c_str(), list ? list->result : -1);
  return nullptr;
}

// Whether an offered file is to be cut: the run will back it up, and no
// exclusion takes it out.
bool worthCutting(HeadStart& h, const std::string& path, const platform::FileInfo& info, int64_t fileID) {
  return !untrustedModifyDate(path) && !excludedToday(h, path) && queuedByTheMerge(h, fileID, info);
}

void cutterMain(HeadStart& h) {
  pthread_setname_np(pthread_self(), "vorn-ahead");
  lowerThreadPriority();
  std::unique_lock guard(h.lock);
  for (;;) {
    h.changed.wait(guard, [&] { return h.closed || (!h.waiting.empty() && h.held < h.mostHeld); });
    if (h.closed) return;
    const uint64_t size = h.waiting.begin()->first;
    const std::string path = std::move(h.waiting.begin()->second);
    h.waiting.erase(h.waiting.begin());
    if (h.waiting.empty()) h.changed.notify_all();
    ++h.begun;
    ++h.held;
    const ScannedIdentity scanned = h.cuts[path].scanned;
    guard.unlock();
    const std::string readPath = snapshotReadPath(h.settings.config, path);
    std::unique_ptr<BlockList> list = cutOne(h, path, readPath, size, scanned);
    guard.lock();
    HeadStart::Cut& cut = h.cuts[path];
    cut.list = std::move(list);
    cut.done = true;
    h.changed.notify_all();
  }
}

// Queues a file the scan found (on a scan thread) and starts a cutter for
// it while fewer than cuttersAtMost run.
void offer(HeadStart& h, const std::string& path, const platform::FileInfo& info, int64_t fileID) {
  if (!worthCutting(h, path, info, fileID)) return;
  std::lock_guard guard(h.lock);
  if (h.closed || h.cuts.count(path) != 0) return;
  if (h.waiting.size() >= h.mostWaiting) {
    const auto smallest = std::prev(h.waiting.end());
    if (smallest->first >= info.size) return;
    h.cuts.erase(smallest->second);
    h.waiting.erase(smallest);
  }
  // Cutting from now on, as the run sees it.
  h.cuts[path].scanned = ScannedIdentity{true, true, info.inode, info.device, 0, 0};
  h.waiting.emplace(info.size, path);
  if (static_cast<int>(h.cutters.size()) < h.cuttersAtMost) {
    try {
      h.cutters.emplace_back(cutterMain, std::ref(h));
    } catch (const std::system_error&) {
      // The cutters started go on; with none, the run cuts every file.
    }
  }
  h.changed.notify_one();
}

}  // namespace

HeadStart::HeadStart(Settings& s, const VaultsInUse& v, int hash) : settings(s), vaults(v), hashVault(hash) {
  const int processors = static_cast<int>(platform::usableProcessors());
  cuttersAtMost = processors;
  transferThreads = std::max(1, processors / kHeadStartTransferShare);
  sink.minBytes = kHeadStartFrom;
  sink.seen = [this](const std::string& path, const platform::FileInfo& info, int64_t fileID) {
    offer(*this, path, info, fileID);
  };
  holdBlockRows(settings.run, true);
  rowsHeld = true;
}

HeadStart::~HeadStart() { endHeadStart(*this); }

std::unique_ptr<HeadStart> startHeadStart(Settings& s, int64_t remainingBytes) {
  if (s.config.threads == 0 || remainingBytes >= 0) return nullptr;
  const VaultsInUse vaults = vaultsInUseFor(s);
  // A run that cuts every file itself takes no cut made ahead: one made
  // anyway would store the blocks, and the run's own cut would then find
  // them stored and report the new file as a duplicate with nothing stored.
  if (!blocksOnlyToLocalVault(s, vaults) || serialFilesWanted(s, vaults)) return nullptr;
  std::vector<std::string> excluded;
  FilterSet patterns;
  if (!readExclusions(s, excluded, patterns)) return nullptr;
  auto h = std::make_unique<HeadStart>(s, vaults, hashVaultOf(s.config, vaults));
  h->excluded = std::move(excluded);
  h->patterns = std::move(patterns);
  return h;
}

void closeHeadStart(HeadStart& h) {
  std::lock_guard guard(h.lock);
  h.closed = true;
  for (const auto& [bytes, path] : h.waiting) h.cuts.erase(path);
  h.waiting.clear();
  h.changed.notify_all();
}

void releaseHeadStartRows(HeadStart& h) {
  if (std::exchange(h.rowsHeld, false)) holdBlockRows(h.settings.run, false);
}

RHashTable* headStartTable(HeadStart& h) {
  std::unique_lock guard(h.lock);
  h.changed.wait(guard, [&] { return h.tableState != HeadStart::Table::loading; });
  return h.tableState == HeadStart::Table::loaded ? h.table.get() : nullptr;
}

HeadStartResult takeHeadStartCut(HeadStart& h, const std::string& path, bool wait, std::unique_ptr<BlockList>& list) {
  std::unique_lock guard(h.lock);
  auto it = h.cuts.find(path);
  // A file offered and not begun leaves when the head start closes: it is
  // looked up again after every wait.
  const auto until = std::chrono::steady_clock::now() + kHeadStartWaitSlice;
  for (; it != h.cuts.end() && !it->second.done; it = h.cuts.find(path))
    if (!wait || h.changed.wait_until(guard, until) == std::cv_status::timeout) {
      it = h.cuts.find(path);
      if (it != h.cuts.end() && !it->second.done) return HeadStartResult::cutting;
      break;
    }
  if (it == h.cuts.end()) return HeadStartResult::none;
  HeadStart::Cut cut = std::move(it->second);
  h.cuts.erase(it);
  --h.held;
  h.changed.notify_all();
  guard.unlock();
  if (!cut.list || !sameFile(cut.list->readFacts, platform::statPath(cut.list->readPath)))
    return HeadStartResult::none;
  list = std::move(cut.list);
  return HeadStartResult::ready;
}

void joinHeadStart(HeadStart& h) {
  closeHeadStart(h);
  std::vector<std::thread> cutters;
  {
    std::lock_guard guard(h.lock);
    cutters.swap(h.cutters);
  }
  for (std::thread& t : cutters)
    if (t.joinable()) t.join();
  releaseHeadStartRows(h);
}

void endHeadStart(HeadStart& h) {
  joinHeadStart(h);
  // Rows of blocks no run took in its batch (none when no cut began): their
  // objects are flushed first (no batch is open and no rows are held any
  // more).
  if (h.begun != 0)
    if (const int rc = insertQueuedBlockRows(h.settings); rc != 0)
      logMessage(nullptr, kLogError, "Error recording the blocks cut ahead of the backup. err[%d]", rc);
  if (h.table) rhashtab_free(h.table);
}

uint64_t headStartCutsBegun(HeadStart& h) {
  std::lock_guard guard(h.lock);
  return h.begun;
}

}  // namespace vorn
