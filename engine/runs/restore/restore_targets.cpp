/*
 * Works out the path each restored item is written to and whether an item already there is kept.
 * placeTarget adds the dates in mode 4 and passes the result to restoreTargetFor, which checks it
 * and joins it to the destination; targetFolder then opens the folder of that target. The names
 * given out in mode 4 are shared by the restore threads through the run.
 */
#include "engine/runs/restore/restore_targets.h"

#include <cstdio>
#include <string_view>

#include "engine/foundation/log/logger.h"
#include "engine/foundation/time/file_time.h"
#include "engine/runs/restore/restore_run_state.h"
#include "platform/fs/files.h"
#include "platform/fs/path_rule.h"

namespace vorn {

namespace {

// Fields are padded with zeros, so names sort by time, as in "modify_date_2024_03_07_09_05_02".
// Fractions of a second are lost.
std::string dateText(const char* label, int64_t fileTime) {
  const CivilTime t = civilFromFileTime(fileTime);
  char text[64];
  std::snprintf(text, sizeof text, "%s_%04d_%02d_%02d_%02d_%02d_%02d", label, t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

// Mode 4 keeps each version apart: "<backup date>_<modify date>_<name>".
// Dates are named to the second: a second version of the same second that
// holds something else (held: its content or link target) takes
// "<dates>_2_<name>", a third "_3", and so on, so none is written over
// another.
std::string withDatesInName(RestoreRun& st, const std::string& path, int64_t date, int64_t backupDate,
                            const std::string& held) {
  const std::string dates = dateText("backup_date", backupDate) + "_" + dateText("modify_date", date);
  const size_t cut = path.find_last_of('/');
  const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  std::lock_guard<std::mutex> guard(st.namesLock);
  // The lock is held over the whole search, so two threads cannot take one name for different
  // contents. If A and then B share their dates, B gets "_2"; A asked for again finds its own
  // entry and gets its first name back.
  for (int n = 1;; ++n) {
    const std::string tag = n == 1 ? dates : dates + "_" + std::to_string(n);
    std::string named = cut == std::string::npos ? path + "_" + tag : folder + tag + "_" + name;
    const auto [it, added] = st.versionNames.try_emplace(named, held);
    if (added || it->second == held) return named;
  }
}

}  // namespace

// For "/hosts" the cut leaves an empty string, which the folder cache takes as "/" when there is
// no destination.
FolderCache::Handle targetFolder(RestoreRun& st, const std::string& target, uint32_t& error) {
  return st.folders.open(target.substr(0, target.find_last_of('/')), true, error);
}

bool placeTarget(RestoreRun& st, const std::string& path, int64_t date, int64_t backupDate, const std::string& held,
                 std::string& target) {
  // The dates go in before the check, so the path checked is the one used. On failure target is
  // left unchanged.
  const std::string named =
      st.request.mode == kRestoreEvery ? withDatesInName(st, path, date, backupDate, held) : path;
  if (!restoreTargetFor(st.request.destination, named, target)) {
    logMessage(path.c_str(), kLogError, "catalogue path [%s] cannot be restored: it would leave the folder it belongs in",
               path.c_str());
    return false;
  }
  return true;
}

bool skippedAsPresent(RestoreRun& st, const std::string& target, uint64_t number) {
  if (st.overwrite || !platform::statPath(target).exists) return false;
  // Pads the number to the digits of the total so the lines align: with 1500 items, 7 is printed
  // as "   7".
  const int width = static_cast<int>(std::to_string(st.counters.totalCount).size());
  logMessage(nullptr, kLogRestore,
             "   [%*llu] \"%s\" skipped since already present and restore overwrite option was set to false", width,
             static_cast<unsigned long long>(number), target.c_str());
  return true;
}

bool restoreTargetFor(const std::string& destination, const std::string& cataloguePath, std::string& target) {
  // Refuses "/" alone, which names no item, and relative paths.
  if (cataloguePath.size() < 2 || cataloguePath.front() != '/') return false;
  const std::string relative = cataloguePath.substr(1);
  if (!platform::staysInsideBase(relative, {.noDotSteps = true, .noEmptySteps = true})) return false;
  if (destination.empty()) {
    target = cataloguePath;
  } else {
    target = destination;
    // Both "/mnt/out" and "/mnt/out/" turn "/home/a.txt" into "/mnt/out/home/a.txt".
    if (target.back() != '/') target += '/';
    target += relative;
  }
  return true;
}

}  // namespace vorn
