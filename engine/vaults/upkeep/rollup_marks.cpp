#include "engine/vaults/upkeep/rollup_marks.h"

#include <cstdlib>
#include <map>
#include <utility>

#include "engine/vaults/upkeep/tabbed_lines.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// Slot -> (fs.db look, vault database look).
using RollUpMarks = std::map<int, std::pair<std::string, std::string>>;

// The roll-up's marks, and those of the check of the catalogue against
// each vault's block maps (self_heal.cpp): one file each, of one form.
constexpr const char* kRollUpSuffix = ".rolledup";
constexpr const char* kCatalogueCheckSuffix = ".checked";

std::string marksPath(const SettingsConfig& config, const char* suffix) {
  return platform::joinPath(config.path, config.baseName + suffix);
}

// Lines "<slot>\t<fs.db look>\t<vault look>"; a line of another form is left out.
RollUpMarks loadMarks(const SettingsConfig& config, const char* suffix) {
  RollUpMarks marks;
  for (const auto& [slot, fsLook, vaultLook] : readTabbedLines(marksPath(config, suffix))) {
    char* rest = nullptr;
    const long n = std::strtol(slot.c_str(), &rest, 10);
    if (slot.empty() || *rest != '\0' || n < 0 || n >= kVaultSlots || fsLook.empty() || vaultLook.empty()) continue;
    marks[static_cast<int>(n)] = {fsLook, vaultLook};
  }
  return marks;
}

// A mark that cannot be written leaves the old file or none: a later run
// then rolls up in full, or, with an older mark, meets looks that no longer
// match it.
void saveMarks(const SettingsConfig& config, const char* suffix, const RollUpMarks& marks) {
  std::string text;
  for (const auto& [slot, looks] : marks) text += std::to_string(slot) + "\t" + looks.first + "\t" + looks.second + "\n";
  if (!platform::writeFileAtomic(marksPath(config, suffix), text, 0600).ok())
    (void)platform::removeFileIfPresent(marksPath(config, suffix));  // its failure: the old marks no longer match
}

bool markCurrent(const SettingsConfig& config, const char* suffix, int slot, const std::string& fsLook,
                 const std::string& vaultLook) {
  if (fsLook.empty() || vaultLook.empty()) return false;
  const RollUpMarks marks = loadMarks(config, suffix);
  const auto it = marks.find(slot);
  return it != marks.end() && it->second.first == fsLook && it->second.second == vaultLook;
}

void recordMark(const SettingsConfig& config, const char* suffix, int slot, const std::string& fsLook,
                const std::string& vaultLook) {
  RollUpMarks marks = loadMarks(config, suffix);
  if (fsLook.empty() || vaultLook.empty())
    marks.erase(slot);
  else
    marks[slot] = {fsLook, vaultLook};
  saveMarks(config, suffix, marks);
}

void carryLook(const SettingsConfig& config, const char* suffix, const std::string& before, const std::string& after) {
  RollUpMarks marks = loadMarks(config, suffix);
  bool changed = false;
  for (auto& [slot, looks] : marks)
    for (std::string* look : {&looks.first, &looks.second})
      if (*look == before) {
        *look = after;
        changed = true;
      }
  if (!changed) return;
  // A look that cannot be taken after the compaction ends the mark.
  if (after.empty())
    for (auto it = marks.begin(); it != marks.end();)
      it = it->second.first.empty() || it->second.second.empty() ? marks.erase(it) : std::next(it);
  saveMarks(config, suffix, marks);
}

}  // namespace

bool rollUpCurrent(const SettingsConfig& config, int slot, const std::string& fsLook, const std::string& vaultLook) {
  return markCurrent(config, kRollUpSuffix, slot, fsLook, vaultLook);
}

void recordRollUp(const SettingsConfig& config, int slot, const std::string& fsLook, const std::string& vaultLook) {
  recordMark(config, kRollUpSuffix, slot, fsLook, vaultLook);
}

bool catalogueCheckCurrent(const SettingsConfig& config, int slot, const std::string& fsLook,
                           const std::string& vaultLook) {
  return markCurrent(config, kCatalogueCheckSuffix, slot, fsLook, vaultLook);
}

void recordCatalogueCheck(const SettingsConfig& config, int slot, const std::string& fsLook,
                          const std::string& vaultLook) {
  recordMark(config, kCatalogueCheckSuffix, slot, fsLook, vaultLook);
}

void carryRollUpLook(const SettingsConfig& config, const std::string& before, const std::string& after) {
  if (before.empty() || before == after) return;
  for (const char* suffix : {kRollUpSuffix, kCatalogueCheckSuffix}) carryLook(config, suffix, before, after);
}

}  // namespace vorn
