// archive_keys: every key chain of the program folder (<name>.key, the
// current one and the copies kept before each rewrite) as <name>.rkey in the
// keys folder of each vault, encrypted with the account key.
#include "engine/foundation/config/own_files.h"
#include "engine/vaults/slots/vault_slots.h"

#include "engine/foundation/log/logger.h"
#include "engine/vaults/upkeep/archives/archive_places.h"
#include "engine/vaults/upkeep/housekeeping_sink.h"
#include "engine/vaults/upkeep/archives/vault_archive.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

struct KeyVault {
  int slot = 0;
  VaultListing listing;
};

bool isKeyChainName(const std::string& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".key") == 0;
}

// The vaults whose keys folder could be listed; each other one counts a
// failure.
std::vector<KeyVault> listedKeyVaults(Settings& settings, int& failures) {
  std::vector<KeyVault> vaults;
  for (int slot : archiveSlots(settings)) {
    KeyVault v;
    v.slot = slot;
    // A folder that could not be made fails the uploads into it, which count.
    (void)prepareVaultFolder(settings.config, slot, kRpKeys);
    if (listVaultFolder(settings, slot, vaultFolder(settings, slot, kRpKeys), v.listing) != 0) {
      ++failures;
      continue;
    }
    vaults.push_back(std::move(v));
  }
  return vaults;
}

// One key chain to every vault that lacks its present content. It is
// encrypted once, when the first vault needs it.
int archiveKeyFile(Settings& settings, std::vector<KeyVault>& vaults, ArchiveLedger& ledger,
                   const platform::DirEntry& entry) {
  const std::string local = platform::joinPath(settings.config.path, entry.name);
  const std::string name = entry.name.substr(0, entry.name.size() - 4) + ".rkey";
  const std::string digest = stampedFileDigest(ledger, local, entry.info);
  const std::string sealed = archiveWorkPath(settings.config, name);
  int failures = 0;
  bool encrypted = false;
  for (KeyVault& v : vaults) {
    const std::string object = vaultObject(vaultFolder(settings, v.slot, kRpKeys), name);
    if (!archiveNeeded(ledger, v.slot, object, v.listing, name, digest)) continue;
    if (!encrypted) {
      removeOwnFile(sealed);
      if (int rc = housekeepingEncrypt(settings, local, sealed, 5); rc != 0) {
        logMessage(nullptr, kLogFatal, "Unable to backup encryption key chain, please contact technical support [code %d]",
                   rc);
        removeOwnFile(sealed);
        return failures + 1;
      }
      encrypted = true;
    }
    if (vault_upload(settings, 0, v.slot, sealed, object, name) != 0) {
      ++failures;
      continue;
    }
    recordArchived(ledger, v.slot, object, platform::statPath(sealed).size, digest);
  }
  if (encrypted) removeOwnFile(sealed);
  return failures;
}

// The number of steps that failed.
int archiveKeys(Settings& settings) {
  int failures = 0;
  std::vector<KeyVault> vaults = listedKeyVaults(settings, failures);
  if (vaults.empty()) return failures;
  std::vector<platform::DirEntry> entries;
  if (!platform::listDirectory(settings.config.path, entries).ok()) return failures + 1;
  ArchiveLedger ledger = loadArchiveLedger(settings.config);
  for (const platform::DirEntry& entry : entries) {
    if (archiveStopped(settings.run)) break;
    housekeepingTouch(settings.run);
    if (!entry.info.isRegular || entry.info.size == 0 || !isKeyChainName(entry.name)) continue;
    failures += archiveKeyFile(settings, vaults, ledger, entry);
  }
  saveArchiveLedger(settings.config, ledger);
  for (KeyVault& v : vaults) vault_listing_free(v.listing);
  return failures;
}

}  // namespace

int archive_keys(Settings& settings, int* failedSteps) { return archiveOutcome(archiveKeys(settings), failedSteps); }

}  // namespace vorn
