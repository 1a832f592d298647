// The open catalogues of a run: fs.db (the files and folders backed up),
// status.db (the sessions and their rows) and one vault database per vault
// slot. The settings record holds them as its catalogues part; a function
// that works on the catalogues alone takes this record.
#pragma once
#include <array>

#include "engine/foundation/config/db_handle.h"

namespace vorn {

// A run stores blocks in at most this many vaults, each with its database.
constexpr int kVaultSlots = 8;

struct SettingsCatalogues {
  DBHandle fsDB, statusDB;
  std::array<DBHandle, kVaultSlots> vaultDB{};
};

}  // namespace vorn
