// Inside the vault housekeeping only: the marks of the last completed
// roll-up of each vault (retention_rollup.cpp), kept in the program folder
// as <base>.rolledup. A mark holds the looks (databaseLook) of fs.db and of
// the vault's database as the roll-up left them. While both still look so,
// no version, block map or Blocks row has changed since, and a roll-up
// would find nothing to remove: time passing alone makes no block unused.
// A missing or damaged file only means that every vault is rolled up in full.
#pragma once
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

// Does the slot's mark hold these looks? Never for an empty look.
bool rollUpCurrent(const SettingsConfig& config, int slot, const std::string& fsLook, const std::string& vaultLook);
// The slot's roll-up completed, leaving the databases with these looks (an
// empty look removes the mark).
void recordRollUp(const SettingsConfig& config, int slot, const std::string& fsLook, const std::string& vaultLook);
// The same marks for the self-healing check of fs.db against a vault's
// block maps, kept as <base>.checked: a mark says that the check, with the
// databases as they look in it, found no current or older version whose
// content the vault's maps lack. The check reads the rows of the two
// databases alone, so while both still look so it would find none again.
bool catalogueCheckCurrent(const SettingsConfig& config, int slot, const std::string& fsLook,
                           const std::string& vaultLook);
void recordCatalogueCheck(const SettingsConfig& config, int slot, const std::string& fsLook,
                          const std::string& vaultLook);
// A compaction keeps every row: a database that looked as a completed
// roll-up (or a clean check) left it just before its compaction keeps that
// standing under the look it has after it.
void carryRollUpLook(const SettingsConfig& config, const std::string& before, const std::string& after);

}  // namespace vorn
