/*
 * Routes each vault operation on a slot to the back-end that vault_backend_for picks, and tests
 * which slots a run can use. Uploads, downloads, deletes and queries check the slot number first,
 * then the object name, and only then reach the back-end; what it throws is logged and becomes a
 * result code. The slot test sets up and measures the slots in order and drops the unusable ones
 * from the run. Throughput figures are kept by slot in settings.run, where the measurement writes
 * them and the log line reads them.
 */
#include "engine/vaults/slots/vault_slots.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sstream>

#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/vault_slot_rule.h"
#include "engine/foundation/time/file_time.h"
#include "engine/vaults/backends/local/local_vault.h"
#include "platform/fs/files.h"
#include "platform/process/program.h"
#include "platform/standins/registry.h"

namespace vorn {


namespace {

bool validSlot(int slot) { return slot >= 0 && slot < kVaultSlots; }

// Gives "?" for a slot out of range, so a log line can name any slot. The pointer is into settings
// and lasts only while that name is unchanged.
const char* slotName(const Settings& settings, int slot) {
  return validSlot(slot) ? settings.config.rname[static_cast<size_t>(slot)].c_str() : "?";
}

// Object names of a back-end with relative names come from listings and
// catalogues: they must stay inside the vault before any back-end sees them.
bool nameAccepted(const Settings& settings, const VaultBackend& backend, int slot, const std::string& name) {
  // A back-end that does not use relative names gets its paths unchecked.
  if (!backend.relativeNames || platform::isSafeRelativePath(name)) return true;
  logMessage(name.c_str(), kLogError, "%s: refused a vault path that leaves the vault [%s]", slotName(settings, slot),
             name.c_str());
  return false;
}

// The results a get reports as they are; anything else is a failure.
int downloadResult(int rc) {
  // A retry, a missing object and an unsupported method stay distinct, so that the caller can
  // treat them differently from a plain failure.
  const bool passed = rc == 0 || rc == VAULT_RC_RETRY || rc == VAULT_RC_NOT_FOUND || rc == VAULT_RC_UNSUPPORTED;
  return passed ? rc : VAULT_RC_FAILED;
}

void logDownload(const Settings& settings, int slot, const VaultBackend& backend, int rc,
                 const std::string& displayName, const std::string& remotePath, const std::string& localPath) {
  // A back-end without a log tag leaves no line for its downloads.
  if (backend.logTag == nullptr) return;
  logMessage(nullptr, kLogDebug,
             "%s: %d = (%s) vault_download( indx:%d, %s, name: \"%s\", remote: \"%s\", local: \"%s\" )",
             slotName(settings, slot), rc, backend.logTag, slot, backend.methodName, displayName.c_str(),
             remotePath.c_str(), localPath.c_str());
}

int dispatchUpload(Settings& settings, int thread, int slot, const std::string& localPath,
                   const std::string& remotePath, const std::string& displayName) {
  if (!validSlot(slot)) return VAULT_RC_BAD_PATH;
  const VaultBackend& backend = vault_backend_for(settings.config, slot);
  if (!nameAccepted(settings, backend, slot, remotePath)) return VAULT_RC_BAD_PATH;
  return backend.put(settings, thread, slot, localPath, remotePath, displayName);
}

int dispatchDownload(Settings& settings, int thread, int slot, const std::string& localPath,
                     const std::string& remotePath, const std::string& displayName) {
  // A bad slot or a refused name is VAULT_RC_FAILED here, not VAULT_RC_BAD_PATH as in the other
  // operations, in keeping with the few results downloadResult lets through.
  if (!validSlot(slot)) return VAULT_RC_FAILED;
  const VaultBackend& backend = vault_backend_for(settings.config, slot);
  if (!nameAccepted(settings, backend, slot, remotePath)) return VAULT_RC_FAILED;
  const int rc = backend.get(settings, thread, slot, localPath, remotePath, displayName);
  const int result = downloadResult(rc);
  // The line shows the result the caller gets, not the back-end's own code where downloadResult
  // replaced it.
  logDownload(settings, slot, backend, result, displayName, remotePath, localPath);
  return result;
}

// The method names of the delete log line, by method code.
const char* deleteMethodLabel(uint16_t method) {
  // The method code is the index, so the order matters. Code 0 and codes past the end give
  // nullptr, for which vault_delete writes no line.
  static const char* const kLabels[] = {nullptr, "VDB_S3", "VDB_FTP", "VDB_VORN", "VDB_VORN", "VDB_WINSVC"};
  return method < std::size(kLabels) ? kLabels[method] : nullptr;
}

int dispatchDelete(Settings& settings, int slot, const std::string& remotePath) {
  if (!validSlot(slot)) return VAULT_RC_BAD_PATH;
  const VaultBackend& backend = vault_backend_for(settings.config, slot);
  if (!nameAccepted(settings, backend, slot, remotePath)) return VAULT_RC_BAD_PATH;
  return backend.remove(settings, slot, remotePath);
}

int dispatchQuery(Settings& settings, int thread, int slot, VaultListing& listing, const std::string& folder) {
  if (!validSlot(slot)) return VAULT_RC_BAD_PATH;
  const VaultBackend& backend = vault_backend_for(settings.config, slot);
  if (!nameAccepted(settings, backend, slot, folder)) return VAULT_RC_BAD_PATH;
  return backend.list(settings, thread, slot, listing, folder);
}

void logThroughput(const Settings& settings, int slot) {
  logMessage(nullptr, kLogNetwork, "%s: throughput upload (write): %0.03f Mbs, download (read): %0.03f Mbs",
             slotName(settings, slot), settings.run.mbpsUp[slot], settings.run.mbpsDown[slot]);
}

void announce(const Settings& settings, int slot, bool connectTest) {
  if (connectTest) std::printf("Trying: %s\n", slotName(settings, slot));
}

// The local vault's figures, kept in the value store as "<seconds since
// 1970> <up> <down> <vault folder>".
std::string keptRatesKey() { return "SOFTWARE\\" + platform::programBaseName() + "\\Throughput"; }
constexpr const char* kKeptRatesName = "local";

// File time counts ticks from an earlier epoch: the division makes whole seconds of them, and the
// subtraction moves the start to 1970.
int64_t secondsNow() { return fileTimeNowUtc() / kFileTimeTicksPerSecond - kFileTimeUnixEpochSeconds; }

// Figures measured less than kKeptRatesLifeSeconds ago for this same vault
// folder, which is still reachable: true with them in slot 0's rates.
bool useKeptRates(Settings& settings) {
  platform::RegValue value;
  // No kept value, or one that is not a string, means a fresh measurement.
  if (platform::regGetValue(keptRatesKey(), kKeptRatesName, value) != 0 || value.type != platform::RegType::Sz)
    return false;
  std::istringstream in(value.text);
  int64_t measured = 0;
  double up = 0, down = 0;
  std::string folder;
  // The folder comes last because it may hold spaces: getline takes the whole rest of the line, so
  // "1700000000 95.5 120.25 D:\My Vault" yields the folder "D:\My Vault". Figures kept for another
  // folder do not count.
  if (!(in >> measured >> up >> down) || !std::getline(in >> std::ws, folder) || folder != settings.config.vault)
    return false;
  const int64_t age = secondsNow() - measured;
  // A negative age means the clock was set back since the measurement. The rates are tested by
  // negated comparisons so that a NaN would be refused too.
  if (age < 0 || age >= kKeptRatesLifeSeconds || !(up >= 0.1) || !(down >= 0.1)) return false;
  // Kept figures replace the test that would have read and written the vault, so its presence has
  // to be checked here. The rates in settings are set only once every check has passed.
  if (!local_vault_reachable(settings.config)) return false;
  settings.run.mbpsUp[0] = up;
  settings.run.mbpsDown[0] = down;
  return true;
}

void keepRates(const Settings& settings) {
  if (settings.config.vault.find('\n') != std::string::npos) return;  // the store keeps one value a line
  char figures[96];
  // The trailing space parts the figures from the folder appended below, in the order useKeptRates
  // reads them.
  std::snprintf(figures, sizeof figures, "%lld %.6f %.6f ", static_cast<long long>(secondsNow()),
                settings.run.mbpsUp[0], settings.run.mbpsDown[0]);
  (void)platform::regSetString(keptRatesKey(), kKeptRatesName,
                               figures + settings.config.vault);  // only a hint for the next run
}

// Slot 0: measured (up to five times while a figure stays below 0.1), or
// the figures of an earlier measurement of the same folder while they are
// fresh; a connection test always measures.
bool testLocalSlot(Settings& settings, bool connectTest) {
  // A test size of 0 turns the measurement off; the slot then counts as usable without being
  // touched.
  if (settings.run.throughput_test_mib.load() == 0) return true;
  announce(settings, 0, connectTest);
  if (!connectTest && useKeptRates(settings)) {
    logThroughput(settings, 0);
    return true;
  }
  // Clearing both rates makes the loop below run at least once, whatever figures were there
  // before.
  settings.run.mbpsUp[0] = settings.run.mbpsDown[0] = 0;
  int rc = 0;
  // One slow direction is enough for another try: 40 up and 0.05 down measures again. An error
  // code ends the loop at once, while five slow results with code 0 still leave the slot usable.
  for (int tries = 0; tries < 5 && rc == 0 && (settings.run.mbpsUp[0] < 0.1 || settings.run.mbpsDown[0] < 0.1); ++tries)
    rc = vault_bandwidth(settings, 0);
  if (rc != 0) {
    logMessage(nullptr, kLogError, "Cannot read/write test bandwidth file (%d)", rc);
    return false;
  }
  // Figures below 0.1 are not kept, as useKeptRates would refuse them anyway.
  if (settings.run.mbpsUp[0] >= 0.1 && settings.run.mbpsDown[0] >= 0.1) keepRates(settings);
  logThroughput(settings, 0);
  return true;
}

bool testRemoteSlot(Settings& settings, int slot, bool connectTest) {
  // A slot whose flags are 0 passes untested and is not dropped.
  if (settings.config.rflags[slot] == 0) return true;
  announce(settings, slot, connectTest);
  const char* name = slotName(settings, slot);
  // The set-up comes before the measurement and runs even when the throughput test is off, so a
  // refused login is found in either case.
  int rc = vault_initialise(settings, slot);
  // A refused login gets its own message, with the back-end's word for the secret the user has to
  // correct.
  if (rc == VAULT_RC_LOGIN_DENIED) {
    logMessage(nullptr, kLogError,
               "Cannot access %s, invalid account/%s provided (%d); skipping backup/restore with this server", name,
               vault_backend_for(settings.config, slot).capabilities.loginSecret, rc);
    return false;
  }
  // Any other failure (the network, the server's certificate, its clock) is
  // no refused login: the set-up has named it in the lines before.
  if (rc != 0) {
    logMessage(nullptr, kLogError, "Cannot access %s (%d); skipping backup/restore with this server", name, rc);
    return false;
  }
  // With the measurement off, a successful set-up is all that is asked of the slot.
  if (settings.run.throughput_test_mib.load() == 0) return true;
  logMessage(nullptr, kLogDebug, "%s: authentication test successful", name);
  rc = vault_bandwidth(settings, slot);
  if (rc != 0) {
    logMessage(nullptr, kLogError, "Cannot test throughput to %s (%d); skipping backup/restore with this server", name,
               rc);
    return false;
  }
  logThroughput(settings, slot);
  return true;
}

// The slot's data folder by its '/'-separated name.
std::string dataFolderName(const SettingsConfig& config) {
  // Works on a copy, so the configured path keeps its backslashes.
  std::string folder = config.remotePaths[kRpVault];
  std::replace(folder.begin(), folder.end(), '\\', '/');
  return folder;
}

}  // namespace

// The range test must come first, since it guards the index into rmethod.
bool vault_slot_supported(const SettingsConfig& config, int slot) {
  return validSlot(slot) && slotMethodStoresData(slot, config.rmethod[static_cast<size_t>(slot)]);
}

bool vault_slot_in_use(const Settings& settings, int slot) {
  return slotInUse(settings, slot) && vault_slot_supported(settings.config, slot);
}

// Slot 0 is the local vault and needs a path on disk; the other slots take the name as it is.
std::string vault_slot_path(const SettingsConfig& config, int slot, const std::string& name) {
  return slot == 0 ? local_object_path(config, name) : name;
}

std::string vault_data_folder(const SettingsConfig& config, int slot) {
  return vault_slot_path(config, slot, dataFolderName(config));
}

// An empty data folder gives the hex name alone, without a leading '/'; with the folder "data" the
// name "3f" becomes "data/3f". Slot 0 then turns the result into a local path.
std::string vault_block_object(const SettingsConfig& config, int slot, std::string_view hex) {
  const std::string folder = dataFolderName(config);
  return vault_slot_path(config, slot, folder.empty() ? std::string(hex) : folder + "/" + std::string(hex));
}

int vault_upload(Settings& settings, int thread, int slot, const std::string& localPath, const std::string& remotePath,
                 const std::string& displayName) {
  try {
    return dispatchUpload(settings, thread, slot, localPath, remotePath, displayName);
  } catch (...) {
    logCaughtException("vault_upload");
    // An upload reports an exception by its own code, unlike the other operations here.
    return VAULT_RC_UPLOAD_EXCEPTION;
  }
}

int vault_download(Settings& settings, int thread, int slot, const std::string& localPath,
                   const std::string& remotePath, const std::string& displayName) {
  try {
    return dispatchDownload(settings, thread, slot, localPath, remotePath, displayName);
  } catch (...) {
    logCaughtException("vault_download");
    return platform::code(platform::Result::Exception);
  }
}

int vault_delete(Settings& settings, int slot, const std::string& remotePath) {
  int rc;
  try {
    rc = dispatchDelete(settings, slot, remotePath);
  } catch (...) {
    logCaughtException("vault_delete");
    return platform::code(platform::Result::Exception);
  }
  // Deletes in slot 0 have no label and so are not logged. The range is tested again because a bad
  // slot reaches this point with only an error code in rc.
  const char* label =
      slot > 0 && validSlot(slot) ? deleteMethodLabel(settings.config.rmethod[static_cast<size_t>(slot)]) : nullptr;
  if (settings.config.debug && label)
    logMessage(nullptr, kLogDebug, "%d = vault_delete( %s, name: \"%s\", )", rc, label, remotePath.c_str());
  return rc;
}

int vault_query(Settings& settings, int thread, int slot, VaultListing& listing, const std::string& folder) {
  // The listing may already hold entries of earlier queries, so the count at the start marks what
  // this call may undo.
  const uint64_t before = listing.count();
  int rc;
  try {
    rc = dispatchQuery(settings, thread, slot, listing, folder);
  } catch (...) {
    logCaughtException("vault_query");
    rc = platform::code(platform::Result::Exception);
  }
  // A failed query leaves nothing of its own behind, after an exception too: with 10 entries
  // before and 4 added, the listing goes back to 10.
  if (rc != 0) vault_listing_truncate(listing, before);
  return rc;
}

int vault_initialise(Settings& settings, int slot) {
  // The slot is checked before the back-end is looked up, as the lookup and the back-end both take
  // the slot number.
  if (!validSlot(slot)) return VAULT_RC_BAD_PATH;
  try {
    return vault_backend_for(settings.config, slot).initialise(settings, slot);
  } catch (...) {
    logCaughtException("vault_initialise");
    return platform::code(platform::Result::Exception);
  }
}

int vault_bandwidth(Settings& settings, int slot) {
  if (!validSlot(slot)) return VAULT_RC_BAD_PATH;
  const size_t i = static_cast<size_t>(slot);
  try {
    // The back-end gets references to the slot's two rates and writes its figures straight into
    // settings.run.
    return vault_backend_for(settings.config, slot)
        .throughput(settings, slot, settings.run.mbpsUp[i], settings.run.mbpsDown[i]);
  } catch (...) {
    logCaughtException("vault_bandwidth");
    return platform::code(platform::Result::Exception);
  }
}

// Returns how many slots were dropped; 0 means that every slot in use passed.
int vault_test_slots(Settings& settings, bool connectTest) {
  int dropped = 0;
  for (int slot = 0; slot < kVaultSlots; ++slot) {
    // Slots not in use are neither tested nor counted as dropped.
    if (!slotInUse(settings, slot)) continue;
    bool usable;
    // An unsupported method is sorted out before any back-end is asked to set up the slot.
    if (!vault_slot_supported(settings.config, slot)) {
      logMessage(nullptr, kLogError, "%s: vault method %u is not supported; this vault is not used",
                 slotName(settings, slot), static_cast<unsigned>(settings.config.rmethod[slot]));
      usable = false;
    } else {
      usable = slot == 0 ? testLocalSlot(settings, connectTest) : testRemoteSlot(settings, slot, connectTest);
    }
    if (!usable) {
      // Only the run's state is passed on here, and the loop goes on, so one unusable vault does
      // not keep the others from being tested.
      dropSlotForRun(settings.run, slot);
      ++dropped;
    }
  }
  return dropped;
}

}  // namespace vorn
