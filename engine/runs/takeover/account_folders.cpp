/*
 * Finds the vault that holds the account's shared folders, builds the paths inside it and turns
 * its listings into names fit for local use. Callers choose a slot, pass accountFolder through
 * slotFolder to get the path as that slot names it, list it, and reduce the listing with
 * listedFolderNames. That last step matters because the names come from outside and end up as
 * local folders.
 */
#include "engine/runs/takeover/account_folders.h"

#include <algorithm>

#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/fs/files.h"

namespace vorn {

int chooseHistoryVault(const Settings& settings) {
  int chosen = kNoHistoryVault;
  // Starting at 0 with a strict comparison leaves out slots without a measured rate and keeps the
  // lower slot on a tie.
  double best = 0.0;
  for (int slot = 1; slot < kVaultSlots; ++slot) {
    const size_t i = static_cast<size_t>(slot);
    if (!vault_slot_in_use(settings, slot) || (settings.config.rflags[i] & kVaultFlagBackup) == 0) continue;
    const double rate = settings.run.mbpsDown[i];
    if (rate > best) {
      best = rate;
      chosen = slot;
    }
  }
  if (chosen == kNoHistoryVault && vault_slot_in_use(settings, 0) && !settings.config.vault.empty()) chosen = 0;
  return chosen;
}

const char* historyVaultName(const SettingsConfig& config, int slot) {
  if (slot < 0 || slot >= kVaultSlots) return "?";
  return config.rname[static_cast<size_t>(slot)].c_str();
}

// Base name and account are lowered too: "Base", "Acme", "meta", "DOM", "PC1" give
// "base/acme/meta/dom/pc1".
std::string accountFolder(const SettingsConfig& config, std::string_view kind, std::string_view domain,
                          std::string_view computer) {
  std::string folder = config.baseName + "/" + config.account + "/" + std::string(kind);
  if (!domain.empty()) folder += "/" + std::string(domain);
  if (!computer.empty()) folder += "/" + std::string(computer);
  lowerCaseInPlace(folder);
  return folder;
}

std::string slotFolder(const Settings& settings, int slot, const std::string& folder) {
  return vault_slot_path(settings.config, slot, folder);
}

std::string slotObject(const std::string& folder, const std::string& name) { return folder + "/" + name; }

bool localNameSafe(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  for (char c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

int listAccountFolder(Settings& settings, int slot, const std::string& folder, VaultListing& listing) {
  // Initialised first, so the listing is usable even when the method is not supported.
  vault_listing_init(listing);
  if (!vault_slot_supported(settings.config, slot)) return 0;
  return vault_query(settings, 0, slot, listing, folder);
}

std::vector<std::string> listedFolderNames(const VaultListing& listing, const char* what) {
  std::vector<std::string> names;
  for (const std::string& listed : listing.names) {
    // "pc1/fs.rdb" gives "pc1"; a name without a slash is kept whole, and one that starts with a
    // slash is dropped as empty.
    const std::string name = listed.substr(0, listed.find('/'));
    if (name.empty()) continue;
    if (!localNameSafe(name)) {
      logMessage(nullptr, kLogWarning, "Skipping %s [%s] of a vault listing: not a plain folder name", what,
                 name.c_str());
      continue;
    }
    names.push_back(name);
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<VaultDatabaseName> remoteVaultDatabases(const Settings& settings) {
  std::vector<VaultDatabaseName> out;
  for (int slot = 1; slot < kVaultSlots; ++slot)
    if (vault_slot_in_use(settings, slot))
      out.push_back(
          {slot, vaultDBFileName(static_cast<unsigned>(slot), settings.config.rmethod[static_cast<size_t>(slot)])});
  return out;
}

bool historyStopped(const RunState& run) {
  return run.cancelFlag.load() != 0 || run.fatalFlag.load() != 0;
}

}  // namespace vorn
