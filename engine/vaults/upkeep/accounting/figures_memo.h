// Inside the vault housekeeping only: figures summed over a whole database
// (the storage report's counts of fs.db, a vault's stored blocks), kept in
// the program folder as <base>.figures with the look (databaseLook) the
// database had when they were read. While it still looks so, its rows are
// as they were and the figures are too: an unchanged catalogue is not read
// again to report what it holds. A missing or damaged file only means that
// the figures are read afresh.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/config/settings.h"

namespace vorn {

// The look that stands for the rows the connection sees: none (empty) for a
// copy held in memory or while a transaction is open on it, whose rows the
// file may not hold yet, and none while another thread holds the handle
// (never waited for: the status writers call it under their lock).
std::string settledLook(DBHandle& h);
// The figures kept under the name for this look; false when none are (an
// empty look never has any).
[[nodiscard]] bool recallFigures(const SettingsConfig& config, const std::string& name, const std::string& look,
                                 std::vector<uint64_t>& figures);
// Keeps the figures under the name when the database still has the look it
// had before they were read (taken by the caller).
void keepFigures(const SettingsConfig& config, const std::string& name, const std::string& look, DBHandle& h,
                 const std::vector<uint64_t>& figures);

}  // namespace vorn
