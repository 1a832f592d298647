/*
 * Replaces installed programs and the web console folder by renames, keeping the previous ones for
 * a way back. A program is first copied beside the installed one, then older copies are rotated,
 * the installed program is moved aside and the staged copy takes its name. The console folder
 * skips the staging and rotation and is renamed straight from the work folder. If the last rename
 * fails, the old one is renamed back, and the result code tells which names now hold what.
 */
#include "engine/control/upgrade/program_swap.h"

#include "engine/foundation/config/paths.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/own_files.h"
#include "platform/errors.h"
#include "platform/fs/file_copy.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

constexpr uint32_t kProgramMode = 0755;

// The copies of earlier upgrades move one place down; the oldest goes.
void rotateOldCopies(const ProgramSwap& swap) {
  // The order matters: old2 must be free before old moves there, and old must be free before the
  // installed program does. If the move fails, old is deleted, so one earlier copy is lost but the
  // swap can go on.
  removeOwnFile(swap.old2);
  if (platform::pathExists(swap.old) && !platform::renamePath(swap.old, swap.old2).ok()) removeOwnFile(swap.old);
}

// The new program under the installed name; when that fails, the old one is
// put back. A put-back that fails leaves the installed name empty: that is
// said at Error with where each copy is, since the program will not start.
int placeNewProgram(const ProgramSwap& swap, const std::string& staged, bool setAside) {
  logMessage(nullptr, kLogDebug, "[%s] -> [%s]", swap.source.c_str(), swap.installed.c_str());
  if (platform::renamePath(staged, swap.installed).ok()) return kSwapDone;
  if (setAside && !platform::renamePath(swap.old, swap.installed).ok()) {
    logMessage(nullptr, kLogError,
               "Failed to restore %s [%s] after a failed upgrade: no program is installed under that name; the "
               "previous program is [%s], the new one [%s]",
               swap.word.c_str(), swap.installed.c_str(), swap.old.c_str(), staged.c_str());
    return kSwapRollBackFailed;
  }
  // The staged copy is deleted only here, after the old program is back or when there was none.
  // The failed put-back above keeps it, since its log line points to it as the new program.
  removeOwnFile(staged);
  logMessage(nullptr, kLogNote, "Failed to upgrade %s [%s]", swap.word.c_str(), swap.installed.c_str());
  return kSwapRolledBack;
}

}  // namespace

int swap_program(const ProgramSwap& swap) {
  // Staged in the installed program's own folder, so the final rename stays on one file system and
  // cannot expose a half-copied program.
  const std::string staged = swap.installed + ".upgrade";
  if (!platform::statPath(swap.source).isRegular ||
      platform::copyFileAtomic(swap.source, staged, true, kProgramMode) != 0) {
    logMessage(nullptr, kLogNote, "Failed to upgrade %s [%s]", swap.word.c_str(), swap.installed.c_str());
    return kSwapNotStaged;
  }
  // Only after staging succeeded: a missing or uncopied source costs none of the kept copies.
  rotateOldCopies(swap);
  // A first installation of a program has nothing to keep.
  const bool setAside = platform::pathExists(swap.installed);
  if (setAside) {
    logMessage(nullptr, kLogDebug, "[%s] -> [%s]", swap.installed.c_str(), swap.old.c_str());
    if (!platform::renamePath(swap.installed, swap.old).ok()) {
      removeOwnFile(staged);
      logMessage(nullptr, kLogNote, "Failed to overwrite old %s [%s]", swap.word.c_str(), swap.old.c_str());
      return kSwapNotSetAside;
    }
  }
  return placeNewProgram(swap, staged, setAside);
}

int swap_www(const SettingsConfig& config, const std::string& workFolder) {
  const std::string installed = platform::joinPath(config.path, "WWW");
  const std::string fresh = platform::joinPath(workFolder, "WWW");
  const std::string old = platform::joinPath(workFolder, "WWW-old");
  // A folder cannot be renamed onto one that still has content, so the last WWW-old goes first. A
  // failed delete is only logged; the rename below then decides.
  if (const uint32_t rc = deleteDirectoryTree(old); rc != 0)
    logMessage(nullptr, kLogDebug, "ERROR: FAILED TO DELETE WWW-old: error code: %u", rc);
  else
    logMessage(nullptr, kLogDebug, "[%s] -> [%s]", installed.c_str(), old.c_str());
  const bool setAside = platform::pathExists(installed);
  if (setAside && !platform::renamePath(installed, old).ok()) {
    logMessage(nullptr, kLogNote, "Failed to overwrite old WWW [%s]", old.c_str());
    return kSwapNotSetAside;
  }
  logMessage(nullptr, kLogDebug, "[%s] -> [%s]", fresh.c_str(), installed.c_str());
  // Kept in a variable because the put-back runs another rename before this error code is logged.
  const platform::FileResult placed = platform::renamePath(fresh, installed);
  if (placed.ok()) return kSwapDone;
  if (setAside && !platform::renamePath(old, installed).ok()) {
    logMessage(nullptr, kLogError,
               "Failed to restore WWW [%s] after a failed upgrade: the web console has no folder; the previous one "
               "is [%s], the new one [%s]",
               installed.c_str(), old.c_str(), fresh.c_str());
    return kSwapRollBackFailed;
  }
  logMessage(nullptr, kLogNote, "Failed to upgrade WWW [%s] - ERROR [%u]", installed.c_str(), placed.code);
  return kSwapRolledBack;
}

}  // namespace vorn
