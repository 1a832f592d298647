#include "engine/vaults/upkeep/archives/vault_flush.h"

#include <algorithm>
#include <string>

#include "engine/foundation/config/vault_slot_rule.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/vaults/upkeep/archives/archive_places.h"
#include "engine/vaults/core/vault_backend.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/fs/files.h"
#include "platform/result_codes.h"

namespace vorn {

namespace {

// A day folder: the name's leading decimal number is 1 to 31.
bool numberedName(const std::string& name) {
  int number = 0;
  size_t i = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) number = std::min(number * 10 + (name[i] - '0'), 100);
  return i > 0 && number >= 1 && number <= 31;
}

void logDeletion(const SettingsConfig& config, int slot, const char* what, const std::string& path, int rc) {
  const char* name = config.rname[static_cast<size_t>(slot)].c_str();
  if (rc != 0)
    logMessage(nullptr, kLogDebug, "ERROR: %d %s deleting-%s [%s]", rc, name, what, path.c_str());
  else
    logMessage(nullptr, kLogDebug, "%s: deleting-%s [%s]", name, what, path.c_str());
}

int deleteEntry(Settings& s, int slot, const std::string& path) {
  return slot == 0 ? static_cast<int>(platform::removeFile(path).code) : vault_delete(s, slot, path);
}

int deleteFolder(Settings& s, int slot, const std::string& path) {
  return slot == 0 ? static_cast<int>(platform::removeDirectory(path).code) : vault_delete(s, slot, path);
}

// Does the slot store objects under flat names (S3)?
bool flatNames(const Settings& s, int slot) {
  return slot != 0 && vault_backend_for(s.config, slot).capabilities.flatNames;
}

// One day folder: its entries, then the folder itself. A listing of flat
// names (S3) names each object below the folder ("01/vorn.sel"), so there
// the "folder" is the object and deleting it is all there is to do.
void flushDayFolder(Settings& s, int slot, const std::string& folder, const std::string& name) {
  const std::string sub = folder + "/" + name;
  if (!flatNames(s, slot)) {
    VaultListing entries;
    if (listVaultFolder(s, slot, sub, entries) == 0)
      for (const std::string& entry : entries.names) {
        if (!plainEntryName(entry)) continue;
        const std::string path = sub + "/" + entry;
        const int rc = deleteEntry(s, slot, path);
        logDeletion(s.config, slot, "node  ", path, rc);
      }
    vault_listing_free(entries);
  }
  const int rc = deleteFolder(s, slot, sub);
  logDeletion(s.config, slot, "parent", sub, rc);
}

// The numbered names of the slot's folder; 0 with them, or the listing's
// failure.
int flushSlot(Settings& s, int slot, const std::string& folder) {
  VaultListing listing;
  const int rc = listVaultFolder(s, slot, folder, listing);
  if (rc == 0)
    for (const std::string& name : listing.names) {
      const bool fits = flatNames(s, slot) ? platform::isSafeRelativePath(name) : plainEntryName(name);
      if (fits && numberedName(name.substr(0, name.find('/')))) flushDayFolder(s, slot, folder, name);
    }
  vault_listing_free(listing);
  return rc;
}

}  // namespace

int flushVaultFolder(Settings& settings, int folderIndex) {
  if (folderIndex < 1 || folderIndex > 7) return kFlushBadFolder;
  int result = 0;
  try {
    for (int slot = 0; slot < kVaultSlots; ++slot) {
      if (slot == 0) {
        if (settings.config.dolocal == 0 || !vault_slot_in_use(settings, 0)) continue;
        result = flushSlot(settings, 0, vaultFolder(settings, 0, folderIndex));
      } else if (((settings.config.rindices >> (slot - 1)) & 1u) != 0 && vault_slot_in_use(settings, slot)) {
        flushSlot(settings, slot, vaultFolder(settings, slot, folderIndex));
      }
    }
  } catch (...) {
    logCaughtException("flushVaultFolder");
    return platform::code(platform::Result::Exception);
  }
  return result;
}

}  // namespace vorn
