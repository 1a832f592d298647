// archive_logs: the logs folder mirrored into the logs folder of each vault,
// with the scheduling service's log as "service.log" and, in a remote vault,
// the session log as "sync.html". Local logs older than INI logdays days are
// aged away on the way.
#include <set>

#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/own_files.h"
#include "engine/foundation/time/file_time.h"
#include "engine/vaults/upkeep/archives/archive_places.h"
#include "engine/vaults/upkeep/housekeeping_sink.h"
#include "engine/vaults/upkeep/archives/vault_archive.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/fs/file_copy.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

constexpr const char* kSessionCopy = "sync.html";
constexpr const char* kServiceCopy = "service.log";

struct LogWalk {
  std::set<std::string> kept;  // the files the logs folder still holds
  bool complete = false;       // every entry was seen
  int failures = 0;
};

bool agedAway(const SettingsConfig& config, const platform::DirEntry& entry, const std::string& path) {
  if (path == config.log) return false;
  const int64_t age = fileTimeAgeDays(fileTimeFromPosix(entry.info.mtimeSec, entry.info.mtimeNsec));
  if (age <= static_cast<int64_t>(config.logdays)) return false;
  logMessage(nullptr, kLogDebug, "Aging away old log file [%s] as %llu days old > logdays:%u", path.c_str(),
             static_cast<unsigned long long>(age), config.logdays);
  return platform::removeFile(path).ok();
}

// Walks the logs folder once for the vault: ages old files away and stores
// every non-empty one whose content the vault lacks.
LogWalk walkLogs(Settings& settings, int slot, const std::string& folder, const VaultListing& listing,
                 ArchiveLedger& ledger) {
  LogWalk walk;
  std::vector<platform::DirEntry> entries;
  // A logs folder that cannot be listed is a failed step, not an empty one.
  if (const platform::FileResult listed = platform::listDirectory(settings.config.logs, entries); !listed.ok()) {
    logMessage(nullptr, kLogError, "could not list the logs folder %s", listed.describe().c_str());
    walk.failures = 1;
    return walk;
  }
  for (const platform::DirEntry& entry : entries) {
    if (archiveStopped(settings.run)) return walk;
    housekeepingTouch(settings.run);
    if (!entry.info.isRegular) continue;
    const std::string path = platform::joinPath(settings.config.logs, entry.name);
    if (agedAway(settings.config, entry, path)) continue;
    walk.kept.insert(entry.name);
    if (entry.info.size == 0) continue;
    const std::string object = vaultObject(folder, entry.name);
    const std::string digest = stampedFileDigest(ledger, path, entry.info);
    if (!archiveNeeded(ledger, slot, object, listing, entry.name, digest)) continue;
    if (vault_upload(settings, 0, slot, path, object, entry.name) != 0)
      ++walk.failures;
    else
      recordArchived(ledger, slot, object, entry.info.size, digest);
  }
  walk.complete = true;
  return walk;
}

// The vault's logs that the folder no longer holds. Only a complete walk of
// a folder that still holds files shows that a log is gone: a folder that
// could not be read, or was found empty, deletes nothing.
int pruneVaultLogs(Settings& settings, int slot, const std::string& folder, const VaultListing& listing,
                   const LogWalk& walk) {
  if (!walk.complete || walk.kept.empty()) return 0;
  int failures = 0;
  for (const std::string& name : listing.names) {
    if (name == kSessionCopy || !plainEntryName(name) || walk.kept.count(name) != 0) continue;
    logMessage(nullptr, kLogDebug, "LOG-REMOTE-DELETE[%d] [%s]", slot, name.c_str());
    if (vault_delete(settings, slot, vaultObject(folder, name)) != 0) ++failures;
  }
  return failures;
}

int archiveLogsTo(Settings& settings, int slot, ArchiveLedger& ledger) {
  const std::string folder = vaultFolder(settings, slot, kRpLogs);
  if (prepareVaultFolder(settings.config, slot, kRpLogs) != 0) return 1;
  // A session log that did not reach the vault is a failed step like any other.
  const int sessionFailed =
      slot != 0 && !settings.config.log.empty() &&
      vault_upload(settings, 0, slot, settings.config.log, vaultObject(folder, kSessionCopy), kSessionCopy) != 0;
  VaultListing listing;
  if (listVaultFolder(settings, slot, folder, listing) != 0) return 1 + sessionFailed;
  const LogWalk walk = walkLogs(settings, slot, folder, listing, ledger);
  const int failures = sessionFailed + walk.failures + pruneVaultLogs(settings, slot, folder, listing, walk);
  vault_listing_free(listing);
  return failures;
}

}  // namespace

int archive_logs(Settings& settings, bool checkUpgrade, int* failedSteps) {
  if (checkUpgrade) {
    logMessage(nullptr, kLogInfo, "Checking for upgrade");
    housekeepingUpgradeCheck(settings);
  }
  if (settings.config.logs.empty()) return archiveOutcome(0, failedSteps);
  const std::string service = platform::joinPath(settings.config.logs, kServiceCopy);
  const std::string serviceLog = platform::joinPath(settings.config.path, settings.config.baseName + "_scheduler.log");
  if (platform::statFollowingLinks(serviceLog).isRegular) {
    if (const uint32_t rc = platform::copyFileAtomic(serviceLog, service, false); rc != 0)
      logMessage(nullptr, kLogWarning, "could not copy [%s] to [%s] (error %u)", serviceLog.c_str(), service.c_str(), rc);
  }
  ArchiveLedger ledger = loadArchiveLedger(settings.config);
  int failures = 0;
  for (int slot : archiveSlots(settings)) failures += archiveLogsTo(settings, slot, ledger);
  saveArchiveLedger(settings.config, ledger);
  removeOwnFile(service);
  return archiveOutcome(failures, failedSteps);
}

}  // namespace vorn
