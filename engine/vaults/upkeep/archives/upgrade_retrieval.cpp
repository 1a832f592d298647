/*
 * Takes new settings files that were placed in the upgrade folders of the vaults, and puts them
 * into force in the running program. For each slot in use the folder is listed, and each name is
 * sorted by kind, downloaded with its signature, checked, copied into the program folder and
 * applied. A file that fails to load is replaced by the copy kept beforehand. The vault's objects
 * are deleted only once the file has been applied, so one that failed remains there. The Settings
 * object is shared by the whole pass and can change midway, when a new INI file is loaded.
 */
#include "platform/result_codes.h"
#include "engine/vaults/upkeep/archives/upgrade_retrieval.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "engine/foundation/setup/read_ini.h"
#include "engine/foundation/config/settings_life.h"
#include "engine/foundation/config/paths.h"
#include "engine/foundation/config/retrieved_settings.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/keys/upgrade_signature.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/own_files.h"
#include "engine/foundation/time/dates.h"
#include "engine/vaults/upkeep/archives/archive_places.h"
#include "engine/vaults/upkeep/housekeeping_sink.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/fs/file_copy.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// The program folder's file of the name and the copy of it kept before it
// was replaced (empty when there was none).
struct Replacement {
  // An empty kept makes putBack delete the target instead of restoring it, so it must stay empty
  // when there was no earlier file.
  std::string target, kept;
};

// The local time goes in front of the name, as year, month, day, hour, minute and second joined by
// underscores, so kept copies sort by age.
std::string keptName(const Settings& settings, const std::string& name) {
  const std::tm t = currentTime(false);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d_%02d_%02d_%02d_%02d_%02d-", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return platform::joinPath(platform::joinPath(settings.config.path, "upgraded"), stamp + name);
}

// Keeps a copy of the present file and puts the downloaded one in its place
// (the file is there, old or new, at every moment). 0 or the Windows error.
uint32_t replaceFile(const Settings& settings, const std::string& name, const std::string& downloaded,
                     Replacement& r) {
  r.target = platform::joinPath(settings.config.path, name);
  (void)createDirectoryPath(platform::joinPath(settings.config.path, "upgraded"));  // the move into it checks
  if (platform::statPath(r.target).isRegular) {
    r.kept = keptName(settings, name);
    // The time in the name goes only to the second, so a file of that name may already exist and
    // is cleared first.
    removeOwnFile(r.kept);
    // If the old file cannot be kept, the call ends before the target is touched, since putBack
    // would have nothing to restore.
    if (uint32_t rc = platform::copyFileAtomic(r.target, r.kept); rc != 0) return rc;
  }
  return platform::copyFileAtomic(downloaded, r.target, true, 0600);
}

// Undoes replaceFile. A failure is logged and not returned, as the callers are already reporting a
// failed upgrade.
void putBack(const Replacement& r) {
  if (r.kept.empty()) {
    if (const platform::FileResult removed = platform::removeFileIfPresent(r.target); !removed.ok())
      logMessage(nullptr, kLogError, "could not remove [%s] after a failed upgrade (error %u)", removed.path.c_str(),
                 removed.code);
  } else if (const uint32_t rc = platform::copyFileAtomic(r.kept, r.target); rc != 0)
    logMessage(nullptr, kLogError, "could not put back [%s] from [%s] (error %u)", r.target.c_str(), r.kept.c_str(), rc);
}

// The new chain is read from its final place into the live secrets, so a bad one has to be undone
// both on disk and in memory.
bool applyKeyChain(Settings& settings, const std::string& name, const Replacement& r) {
  const int rc = readKeyChain(settings.config, settings.secrets, r.target);
  if (rc == 0) {
    logMessage(nullptr, kLogUpgrade, "Loaded new %s", name.c_str());
    return true;
  }
  logMessage(nullptr, kLogError, "New downloaded %s has errors (code %d), reverting to previous version", name.c_str(),
             rc);
  // The file must be restored before the second read, or that read would load the rejected chain
  // again. Without a kept copy there is no earlier chain to read.
  putBack(r);
  // The old key chain is back on disk; a failed read is logged by the reader.
  if (!r.kept.empty()) (void)readKeyChain(settings.config, settings.secrets, r.target);
  return false;
}

int rereadSettings(Settings& settings) {
  // Saved before readINI, which works on the same Settings, and merged back afterwards. If slot 2
  // was dropped (4) and the mask reads 1 after the load, the result is 5.
  const uint16_t dropped = settings.run.droppedSlots;
  bool folderFailure = false, localVaultFailure = false;
  const int rc = readINI(settings, false, {}, nullptr, nullptr, folderFailure, localVaultFailure);
  // The slots this run found unusable stay out of it.
  settings.run.droppedSlots = static_cast<uint16_t>(settings.run.droppedSlots | dropped);
  return rc;
}

// The run keeps logging to the session log it began.
void keepSessionLog(SettingsConfig& config, const std::string& log) {
  // Loading the INI file may have set another log path. That log is removed and the earlier path
  // restored; the comparison keeps the log still in use from being deleted.
  if (config.log != log && !config.log.empty()) removeOwnFile(config.log);
  config.log = log;
  setSessionLogPath(log);
}

bool applySettings(Settings& settings, const std::string& name, const Replacement& r) {
  // Copied before the settings are read again, because config.log may be replaced by that.
  const std::string log = settings.config.log;
  const int rc = rereadSettings(settings);
  if (rc == 0) {
    keepSessionLog(settings.config, log);
    logMessage(nullptr, kLogUpgrade, "Loaded new %s", name.c_str());
    return true;
  }
  putBack(r);
  // Loads the restored file, so the settings in memory match the disk again. The session log is
  // put back before the error is logged, so that the message goes there.
  rereadSettings(settings);
  keepSessionLog(settings.config, log);
  logMessage(nullptr, kLogError, "New downloaded %s has errors (code %d), reverting to old version", name.c_str(), rc);
  return false;
}

// The result decides what happens in the vault: true lets retrieveOne delete the file and its
// signature, false leaves them there.
bool apply(Settings& settings, UpgradeFile kind, const std::string& name, const Replacement& r) {
  switch (kind) {
    case UpgradeFile::kKeyChain: return applyKeyChain(settings, name, r);
    case UpgradeFile::kSettings: return applySettings(settings, name, r);
    // The selections are just replaced on disk; nothing in memory is reloaded here.
    case UpgradeFile::kSelections:
      logMessage(nullptr, kLogUpgrade, "Replaced %s with new version", name.c_str());
      return true;
    // The sealed keys are put in the program folder but not opened. Completing the upgrade needs a
    // person, hence the warning, and the file still counts as applied.
    case UpgradeFile::kSealedKeys:
      logMessage(nullptr, kLogWarning, "Downloaded %s, please contact customer support for instructions on completing upgrade",
                 name.c_str());
      return true;
    default: return false;
  }
}

// Logs the reason and returns true for a name that must not be taken. Program files get their own
// message, because they have another way in.
bool refused(int slot, UpgradeFile kind, const std::string& name) {
  if (kind == UpgradeFile::kProgram) {
    logMessage(nullptr, kLogWarning,
               "Upgrade file [%s] of vault %d refused: program files come only with the self-upgrade (-upgrade)",
               name.c_str(), slot);
    return true;
  }
  if (kind != UpgradeFile::kRefused) return false;
  logMessage(nullptr, kLogWarning, "Upgrade file [%s] of vault %d refused: not a file this installation takes",
             name.c_str(), slot);
  return true;
}

struct Retrieval {
  // Holds the listing result of slot 0 until a deletion in a vault overwrites it.
  int result = 0;
  int downloadFailure = 0;  // the first failed download's result
  int failedDownloads = 0;
  // Counts files that passed their checks, before they are put in place.
  int retrieved = 0;
};

// One listed name and what it takes to apply it.
struct UpgradeObject {
  // retrieveOne fills this struct by position, and five of the members are strings, so a changed
  // order would compile and silently mix up the paths.
  int slot = 0;
  std::string name, object, signatureObject;
  std::string downloaded, signature;  // the work files
};

bool isSettingsFile(UpgradeFile kind) {
  return kind == UpgradeFile::kKeyChain || kind == UpgradeFile::kSettings || kind == UpgradeFile::kSelections ||
         kind == UpgradeFile::kSealedKeys;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  // The size is compared first, since the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "<settings file>.sig": taken with its file, never on its own.
bool isSettingsSignature(const SettingsConfig& config, const std::string& name) {
  const std::string suffix = kSignatureSuffix;
  // For "base.ini.sig" the suffix is cut off and "base.ini" is classified, which gives a settings
  // file. The endsWith test must come first, as it ensures the name is long enough to cut.
  return endsWith(name, suffix) && isSettingsFile(upgradeFileKind(config, name.substr(0, name.size() - suffix.size())));
}

void refuseUnsigned(const UpgradeObject& u, const std::string& why) {
  logMessage(nullptr, kLogWarning, "Upgrade file [%s] of vault %d refused: %s", u.name.c_str(), u.slot, why.c_str());
}

void removeWorkFiles(const UpgradeObject& u) {
  removeOwnFile(u.downloaded);
  removeOwnFile(u.signature);
}

// Both files downloaded: 0, else the download's result (nothing is kept).
int downloadSigned(Settings& settings, const UpgradeObject& u) {
  int rc = vault_download(settings, 0, u.slot, u.downloaded, u.object, u.name);
  // The signature is fetched only after its file arrived. If either download fails, both work
  // files are removed, so no half of a pair stays behind.
  if (rc == 0) rc = vault_download(settings, 0, u.slot, u.signature, u.signatureObject, u.name + kSignatureSuffix);
  if (rc != 0) removeWorkFiles(u);
  return rc;
}

// Does the downloaded file's signature check against the upgrade key?
bool signatureHolds(const SettingsConfig& config, const UpgradeObject& u) {
  // why carries the verdict: a failed read or a failed verification fills it, and an empty text
  // means the signature holds.
  std::string content, signature, why;
  if (!platform::readWholeFile(u.downloaded, content).ok() ||
      !platform::readWholeFile(u.signature, signature, kSignatureCap).ok())
    why = "the downloaded file or its signature cannot be read";
  else
    (void)verify_package_signature(config, content, signature, why);  // why is empty only when it verified
  if (why.empty()) return true;
  refuseUnsigned(u, why);
  return false;
}

// A new INI file is taken only when it loads and names an organization (an
// empty file would leave the run to defaults); its before and after
// commands are never brought into force.
bool settingsLoad(Settings& settings, const UpgradeObject& u) {
  // The file is parsed into a separate Settings object, so its values can be judged before the
  // file replaces the present one.
  auto scratch = std::make_unique<Settings>();
  bool namesOrganization = false;
  int rc = parseRetrievedINI(settings, settings.config.path, u.downloaded, *scratch, namesOrganization);
  // A file that parses but names no organization gets an error code of its own, so it is refused
  // and logged like one that does not load.
  if (rc == 0 && !namesOrganization) rc = kReadIniNoOrganization;
  if (rc != 0) {
    logMessage(nullptr, kLogError, "New downloaded %s has errors (code %d), reverting to old version", u.name.c_str(),
               rc);
    return false;
  }
  // Done on the downloaded work file, before it is copied into the program folder. If it fails,
  // the file is refused, so its commands do not reach the INI file in use.
  rc = setCommandsAside(settings, settings.config.path, u.downloaded);
  if (rc != 0)
    logMessage(nullptr, kLogError, "New downloaded %s cannot be taken: its before/after commands cannot be set aside (%d)",
               u.name.c_str(), rc);
  return rc == 0;
}

// One settings file of the listing: taken only with its signature, both
// downloaded, checked, put in place, applied, and only then removed from the
// vault.
void retrieveOne(Settings& settings, int slot, const std::string& folder, const std::vector<std::string>& listed,
                 const std::string& name, Retrieval& out) {
  housekeepingTouch(settings.run);
  // A signature is listed as an entry of its own, and is passed over silently here because it is
  // handled with its file.
  if (isSettingsSignature(settings.config, name)) return;
  const UpgradeFile kind = upgradeFileKind(settings.config, name);
  if (refused(slot, kind, name)) return;
  UpgradeObject u{slot,
                  name,
                  vaultObject(folder, name),
                  vaultObject(folder, name + kSignatureSuffix),
                  archiveWorkPath(settings.config, name),
                  archiveWorkPath(settings.config, name + kSignatureSuffix)};
  // The listing already shows whether the signature exists, so an unsigned file is refused without
  // being downloaded.
  if (std::find(listed.begin(), listed.end(), name + kSignatureSuffix) == listed.end()) {
    refuseUnsigned(u, "it has no signature [" + name + kSignatureSuffix + "]");
    return;
  }
  // The first failure is kept for the final result while the other names are still tried. The
  // objects stay in the vault.
  if (const int rc = downloadSigned(settings, u); rc != 0) {
    out.downloadFailure = platform::firstFailure(out.downloadFailure, rc);
    ++out.failedDownloads;
    return;
  }
  // The order matters: the signature is checked before the INI file is parsed, so unverified
  // content does not reach the parser.
  const bool taken =
      signatureHolds(settings.config, u) && (kind != UpgradeFile::kSettings || settingsLoad(settings, u));
  removeOwnFile(u.signature);
  if (!taken) {
    removeOwnFile(u.downloaded);
    return;
  }
  ++out.retrieved;
  logMessage(nullptr, kLogDebug, "Retrieved upgrade %s", u.downloaded.c_str());
  Replacement r;
  const uint32_t placed = replaceFile(settings, name, u.downloaded, r);
  // replaceFile has copied the file by now, so the work copy is removed whether or not that
  // succeeded.
  removeOwnFile(u.downloaded);
  if (placed != 0) {
    logMessage(nullptr, kLogError, "Cannot put upgrade file [%s] in place (%u)", name.c_str(), placed);
    return;
  }
  // A file that was put back stays in the vault together with its signature, so a later run finds
  // it again.
  if (!apply(settings, kind, name, r)) return;
  // The file goes first. If its deletion fails, the signature remains and the pair is still
  // complete; a signature left alone is ignored by isSettingsSignature. The other way round, a
  // file could remain that is refused as unsigned.
  out.result = vault_delete(settings, slot, u.object);
  if (out.result == 0) out.result = vault_delete(settings, slot, u.signatureObject);
}

bool upgradeSlot(const Settings& settings, int slot) {
  // The local vault needs dolocal as well as being in use; remote slots need only the second.
  if (slot == 0) return settings.config.dolocal != 0 && vault_slot_in_use(settings, 0);
  return vault_slot_in_use(settings, slot);
}

// A failed listing of slot 0 becomes the result of the pass, while that of a remote slot is only
// logged for debugging.
void retrieveFromSlot(Settings& settings, int slot, Retrieval& out) {
  const std::string folder = vaultFolder(settings, slot, kRpUpgrade);
  VaultListing listing;
  const int rc = listVaultFolder(settings, slot, folder, listing);
  if (slot == 0)
    out.result = rc;
  else
    logMessage(nullptr, kLogDebug, "query[%d] of [%s] returned %d with nelements=%d",
               settings.config.rmethod[static_cast<size_t>(slot)], folder.c_str(), rc,
               static_cast<int>(listing.count()));
  // The names are taken before anything is applied: a new INI file may
  // change the record the listing was made for.
  const std::vector<std::string> names = listing.names;
  vault_listing_free(listing);
  // names is passed twice in effect: one name to handle, and the whole list in which its signature
  // is looked up.
  for (const std::string& name : names) retrieveOne(settings, slot, folder, names, name, out);
}

// Accepts six exact names: the base alone, with "_scheduler" or with "_gui", each with and without
// ".exe".
bool isProgramName(const std::string& base, const std::string& name) {
  for (const char* suffix : {"", "_scheduler", "_gui"})
    for (const char* extension : {"", ".exe"})
      if (name == base + suffix + extension) return true;
  return false;
}

}  // namespace

UpgradeFile upgradeFileKind(const SettingsConfig& config, const std::string& name) {
  const std::string& base = config.baseName;
  // With an empty base name, a file called just ".ini" would pass as the settings file, so nothing
  // is accepted then. Names with a separator are refused before they are compared.
  if (base.empty() || !plainEntryName(name)) return UpgradeFile::kRefused;
  if (name == base + ".key") return UpgradeFile::kKeyChain;
  if (name == base + ".ini") return UpgradeFile::kSettings;
  if (name == base + ".sel") return UpgradeFile::kSelections;
  if (name == base + ".rkey") return UpgradeFile::kSealedKeys;
  return isProgramName(base, name) ? UpgradeFile::kProgram : UpgradeFile::kRefused;
}

// Goes through the slots in order and returns a failure of the pass or 0. An exception is caught
// here, logged and turned into a result code, so it does not reach the caller.
int retrieve_vault_upgrade(Settings& settings, int* failedDownloads) {
  try {
    housekeepingStage(settings, "checking for upgrade");
    Retrieval out;
    // upgradeSlot is asked anew for each slot, because an INI file applied from an earlier one may
    // have changed which slots are in use.
    for (int slot = 0; slot < kVaultSlots; ++slot)
      if (upgradeSlot(settings, slot)) retrieveFromSlot(settings, slot, out);
    if (out.retrieved > 0) {
      logMessage(nullptr, kLogUpgrade, "%d files have been retrieved", out.retrieved);
      logLineBreak();
    }
    if (failedDownloads != nullptr) *failedDownloads = out.failedDownloads;
    return platform::firstFailure(out.downloadFailure, out.result);
  } catch (...) {
    logCaughtException("retrieve_vault_upgrade");
    logMessage(nullptr, kLogError, "Please contact technical support. Trap in retrieve_vault_upgrade().");
    return platform::code(platform::Result::Exception);
  }
}

}  // namespace vorn
