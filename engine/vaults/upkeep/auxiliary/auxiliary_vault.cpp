/*
 * Mirrors the local vault tree into the auxiliary folder with two recursive walks: the first
 * creates folders and copies files, the second removes names gone from the source. The second
 * starts only when the first returned 0, so a failed copy leads to no deletions. Both walks share
 * one running count for progress and test the run's cancel and fatal flags before each entry. A
 * stop returns 0 like a finished walk, while the first error code is passed up through every level
 * and ends the walk.
 */
#include "engine/vaults/upkeep/auxiliary/auxiliary_vault.h"

#include <cstdio>
#include <map>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/config/paths.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/vaults/upkeep/housekeeping_sink.h"
#include "platform/fs/file_copy.h"
#include "platform/fs/file_restore.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

constexpr uint64_t kProgressEvery = 250;

// Called before an entry is handled, so count holds the entries already passed, folders included.
// The stage text and status database are refreshed at counts 250, 500 and so on, which means on
// reaching the 251st entry, the 501st and so on; other calls only touch the run state. The format
// must hold exactly one %llu.
void progress(Settings& settings, uint64_t& count, const char* format) {
  if (count != 0 && count % kProgressEvery == 0) {
    char stage[96];
    std::snprintf(stage, sizeof stage, format, static_cast<unsigned long long>(count));
    housekeepingStage(settings, stage);
    (void)saveMemoryDB(settings.catalogues.statusDB);  // a failure is an Error there
  } else {
    housekeepingTouch(settings.run);
  }
  ++count;
}

// The content is not read: equal size and equal modify time down to the nanosecond count as the
// same file. A target that is not a regular file never matches.
bool sameCopy(const platform::FileInfo& source, const platform::FileInfo& target) {
  return target.isRegular && target.size == source.size && target.mtimeSec == source.mtimeSec &&
         target.mtimeNsec == source.mtimeNsec;
}

int copyFile(const std::string& source, const std::string& target, const platform::FileInfo& info) {
  if (sameCopy(info, platform::statPath(target))) return 0;
  if (uint32_t rc = platform::copyFileAtomic(source, target); rc != 0) return static_cast<int>(rc);
  // The time set is the one from the listing made before the copy. If the source is rewritten in
  // the meantime, its newer time no longer matches the target's, and the next run copies it again.
  return static_cast<int>(platform::setModifyTime(target, info.mtimeSec, info.mtimeNsec));
}

// The names of a local folder, or false when it cannot be listed whole.
bool localEntries(const std::string& folder, std::map<std::string, platform::FileInfo>& out) {
  std::vector<platform::DirEntry> entries;
  if (!platform::listDirectory(folder, entries).ok()) return false;
  for (platform::DirEntry& e : entries) out.emplace(std::move(e.name), e.info);
  return true;
}

// Decides by name and kind alone; size and time were the copy pass's concern. An auxiliary folder
// "a" is walked further if "a" is also a local folder, and deleted with its whole tree if "a" is a
// local file or missing. An auxiliary file "b" stays if the local "b" is anything but a folder,
// and is removed otherwise.
int pruneEntry(Settings& settings, const platform::DirEntry& entry, const std::string& auxPath,
               const std::string& localPath, const std::map<std::string, platform::FileInfo>& local,
               uint64_t& count) {
  const auto it = local.find(entry.name);
  const bool localFolder = it != local.end() && it->second.isDir;
  if (entry.info.isDir) {
    if (localFolder) return prune_auxiliary_folder(settings, auxPath, localPath, count);
    if (settings.config.debug) logMessage(nullptr, kLogSync, "DELETE (%ld) directory [%s]", 2L, auxPath.c_str());
    return static_cast<int>(deleteDirectoryTree(auxPath));
  }
  if (it != local.end() && !localFolder) return 0;
  if (settings.config.debug) logMessage(nullptr, kLogSync, "DELETE (%ld) file [%s]", 2L, auxPath.c_str());
  return static_cast<int>(platform::removeFile(auxPath).code);
}

bool stopped(const Settings& settings) {
  return settings.run.cancelFlag.load() != 0 || settings.run.fatalFlag.load() != 0;
}

}  // namespace

int copy_folder_to_auxiliary(Settings& settings, const std::string& source, const std::string& target,
                             uint64_t& count) {
  const uint32_t made = createDirectoryPath(target);
  // Both 0 and 183, the Windows code for something that already exists, let the walk go on, since
  // on later runs the folder is normally there.
  if (made != 0 && made != 183) return static_cast<int>(made);
  std::vector<platform::DirEntry> entries;
  // A source folder that cannot be listed is passed over without failing the pass, so its siblings
  // are still copied.
  if (!platform::listDirectory(source, entries).ok()) return 0;
  for (const platform::DirEntry& entry : entries) {
    if (stopped(settings)) return 0;
    progress(settings, count, "Synchronizing auxiliary, processed %llu files");
    const std::string from = platform::joinPath(source, entry.name), to = platform::joinPath(target, entry.name);
    // Entries that are neither folder nor regular file keep this 0: they are counted but not
    // copied.
    int rc = 0;
    if (entry.info.isDir)
      rc = copy_folder_to_auxiliary(settings, from, to, count);
    else if (entry.info.isRegular)
      rc = copyFile(from, to, entry.info);
    if (rc != 0) return rc;
  }
  return 0;
}

int prune_auxiliary_folder(Settings& settings, const std::string& auxiliary, const std::string& local,
                           uint64_t& count) {
  // What the local folder holds must be known whole before anything below
  // the auxiliary folder is deleted because of it.
  std::map<std::string, platform::FileInfo> localNames;
  if (!localEntries(local, localNames)) {
    logMessage(nullptr, kLogWarning, "Cannot read local vault folder [%s]; nothing below [%s] is pruned",
               local.c_str(), auxiliary.c_str());
    // Returning 0 confines the refusal to this folder pair; the caller goes on with the next
    // entry.
    return 0;
  }
  if (settings.config.debug) logMessage(nullptr, kLogSync, "SCANNING directory [%s]", auxiliary.c_str());
  std::vector<platform::DirEntry> entries;
  if (!platform::listDirectory(auxiliary, entries).ok()) return 0;
  for (const platform::DirEntry& entry : entries) {
    // After a stop during the copy pass this walk is still entered, and this test ends it before
    // the first deletion.
    if (stopped(settings)) return 0;
    progress(settings, count, "Verifying auxiliary, processed %llu files");
    const int rc = pruneEntry(settings, entry, platform::joinPath(auxiliary, entry.name),
                              platform::joinPath(local, entry.name), localNames, count);
    if (rc != 0) return rc;
  }
  return 0;
}

int sync_auxiliary_vault(Settings& settings) {
  if (settings.config.doauxiliary == 0 || settings.config.dolocal == 0 || settings.config.auxiliary.empty()) return 0;
  const std::string local = vault_slot_path(settings.config, 0, settings.config.baseName);
  if (local.empty()) return 0;
  const std::string copy = platform::joinPath(settings.config.auxiliary, settings.config.baseName);
  try {
    housekeepingStage(settings, "Synchronizing local to auxiliary");
    (void)saveMemoryDB(settings.catalogues.statusDB);  // a failure is an Error there
    logMessage(nullptr, kLogSync, "Synchronizing local [%s] to auxiliary [%s]", local.c_str(), copy.c_str());
    uint64_t count = 0;
    if (int rc = copy_folder_to_auxiliary(settings, local, copy, count); rc != 0) {
      logMessage(nullptr, kLogError,
                 "Unable to sync contents of local vault [%s] to auxiliary vault [%s].  Microsoft Windows System "
                 "Error %ld encountered.",
                 local.c_str(), copy.c_str(), static_cast<long>(rc));
      return 3;
    }
    housekeepingStage(settings, "Synchronizing auxiliary to local");
    (void)saveMemoryDB(settings.catalogues.statusDB);  // a failure is an Error there
    logMessage(nullptr, kLogSync, "Synchronizing auxiliary [%s] to local [%s]", copy.c_str(), local.c_str());
    // The auxiliary copy may be the only one left when the local tree cannot
    // be read: then nothing of it is pruned.
    const platform::FileInfo root = platform::statPath(local);
    std::vector<platform::DirEntry> probe;
    // The root is probed here because prune_auxiliary_folder answers an unreadable local folder
    // with a warning and 0, which would pass for success. The 3 only feeds the error number in the
    // message below; the function itself then returns 4.
    int rc = !root.isDir ? 3 : static_cast<int>(platform::listDirectory(local, probe).code);
    if (rc == 0) rc = prune_auxiliary_folder(settings, copy, local, count);
    if (rc != 0) {
      logMessage(nullptr, kLogError,
                 "Unable to sync contents of auxiliary vault [%s] to local vault [%s].  Microsoft Windows System "
                 "Error %ld encountered.",
                 copy.c_str(), local.c_str(), static_cast<long>(rc));
      return 4;
    }
  } catch (...) {
    // An exception from either pass ends here, so one thrown while copying also gives 4, not 3.
    logCaughtException("sync_auxiliary_vault");
    logMessage(nullptr, kLogError, "Please contact technical support. Trap in sync_auxiliary_vault().");
    return 4;
  }
  return 0;
}

}  // namespace vorn
