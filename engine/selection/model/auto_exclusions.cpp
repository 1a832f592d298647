// Exclusions that every run applies: the registry's FilesNotToBackup values
// and the program's own folders (program, cache, local and auxiliary vault).
#include <vector>

#include "engine/foundation/log/logger.h"
#include "engine/selection/model/selection_convert.h"
#include "engine/selection/model/selection_text.h"
#include "platform/standins/registry.h"

namespace vorn {

const char* const kFilesNotToBackupKey = "System\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToBackup";

namespace {

// Returns the sum of what addSelectionString reports. A key that can't be listed adds no
// exclusions and is not a failure.
int addRegistryExclusions(SettingsConfig& config, RunState& run, int day) {
  int failures = 0;
  std::vector<std::pair<std::string, platform::RegValue>> values;
  if (platform::regListValues(kFilesNotToBackupKey, values) != 0) return 0;
  for (const auto& [name, value] : values) {
    if (value.type != platform::RegType::Sz) continue;
    size_t start = 0;
    const std::string& data = value.text;
    // One value can hold several paths, parted by NUL or line ends. For "a", NUL, "b", NUL (size
    // 4) start goes 0, 2, 4: the pieces are "a", "b" and an empty one that is skipped, then start
    // is 5 and the loop ends.
    while (start <= data.size()) {
      // The explicit length 3 keeps the NUL in the set; without it the string would end at its
      // first character.
      size_t end = data.find_first_of(std::string_view("\0\n\r", 3), start);
      if (end == std::string::npos) end = data.size();
      std::string piece = data.substr(start, end - start);
      start = end + 1;
      if (piece.empty()) continue;
      logMessage(nullptr, kLogDebug, "REGISTRY EXCLUDE [%s]", piece.c_str());
      failures += addSelectionString(config, run, day, '-', 0, piece, name, 0);
    }
  }
  return failures;
}

// An empty folder is never excluded: its exclusion text would name the root.
int addFolderExclusion(SettingsConfig& config, RunState& run, int day, const std::string& folder, const char* label) {
  if (folder.empty()) return 0;
  std::string text = recursiveFolderText(folder);
  logMessage(nullptr, kLogDebug, "%s [%s]", label, text.c_str());
  return addSelectionString(config, run, day, '-', 0, text, "internal", 0);
}

// The folder must not be empty, because back() is undefined on an empty string. "/v" and "/v/"
// with base name "b" both give "/v/b".
std::string vaultFolderOf(const std::string& folder, const std::string& baseName) {
  return (folder.back() == '/' ? folder : folder + "/") + baseName;
}

}  // namespace

// A failure doesn't stop the later exclusions; the failures are summed.
int readRegistrySelectionExclusions(SettingsConfig& config, RunState& run, int day) {
  int failures = addRegistryExclusions(config, run, day);
  failures += addFolderExclusion(config, run, day, config.path, "AUTO INSTALL-FOLDER EXCLUDE");
  failures += addFolderExclusion(config, run, day, config.cache, "AUTO CACHE EXCLUDE");
  // Tested here because addFolderExclusion's own check comes too late for vaultFolderOf. What is
  // excluded is the base name's folder inside the vault folder, so other content beside it can
  // still be selected.
  if (!config.vault.empty() && config.dolocal)
    failures +=
        addFolderExclusion(config, run, day, vaultFolderOf(config.vault, config.baseName), "AUTO VAULT EXCLUDE");
  if (!config.auxiliary.empty() && config.dolocal && config.doauxiliary)
    failures += addFolderExclusion(config, run, day, vaultFolderOf(config.auxiliary, config.baseName),
                                   "AUTO AUXILIARY EXCLUDE");
  logMessage(nullptr, kLogDebug, "COMPLETED AUTO EXCLUDE");
  return failures;
}

}  // namespace vorn
