#include "engine/control/run/stale_files.h"

#include <string_view>
#include <vector>

#include "engine/foundation/log/logger.h"
#include "engine/runs/format/part_files.h"
#include "platform/fs/files.h"
#include "platform/process/processes.h"

namespace vorn {

namespace {

constexpr std::string_view kDigits = "0123456789";

bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of(kDigits) == std::string_view::npos;
}

// "<pid>-<n>" with both numbers in decimal: the process, or 0 when the text
// is not of that form.
long processOf(std::string_view pidAndCount) {
  const size_t dash = pidAndCount.find('-');
  if (dash == std::string_view::npos || !allDigits(pidAndCount.substr(0, dash)) ||
      !allDigits(pidAndCount.substr(dash + 1)) || dash > 9)
    return 0;
  return std::stol(std::string(pidAndCount.substr(0, dash)));
}

// The process that made the temporary name, or 0 when the name is not one
// of the platform's: "<name>.tmp-<pid>-<n>" (atomic writes) or
// ".vorn-copy-<pid>-<n>.tmp" (copies).
long writerOf(std::string_view name) {
  constexpr std::string_view kCopy = ".vorn-copy-", kCopyEnd = ".tmp", kAtomic = ".tmp-";
  if (name.starts_with(kCopy) && name.ends_with(kCopyEnd) && name.size() > kCopy.size() + kCopyEnd.size())
    return processOf(name.substr(kCopy.size(), name.size() - kCopy.size() - kCopyEnd.size()));
  const size_t at = name.rfind(kAtomic);
  if (at == std::string_view::npos || at == 0) return 0;
  return processOf(name.substr(at + kAtomic.size()));
}

bool processRuns(long pid) { return platform::pathExists("/proc/" + std::to_string(pid)); }

void removeDeadWritersTemps(const std::string& folder) {
  std::vector<platform::DirEntry> entries;
  if (folder.empty() || !platform::listDirectory(folder, entries).ok()) return;
  for (const auto& e : entries) {
    if (!e.info.isRegular) continue;
    const long pid = writerOf(e.name);
    if (pid <= 0 || processRuns(pid)) continue;
    const std::string path = platform::joinPath(folder, e.name);
    if (platform::removeFile(path).ok()) logMessage(nullptr, kLogDebug, "removed stale temporary file [%s]", path.c_str());
  }
}

}  // namespace

void removeStaleTemporaryFiles(const Settings& settings) {
  const SettingsConfig& config = settings.config;
  removeStalePartFiles(config, settings.run);
  // Without a process list every writer would look gone.
  if (!platform::pathExists("/proc/self")) return;
  removeDeadWritersTemps(config.path);
  if (platform::resolvedPath(config.cache) != platform::resolvedPath(config.path))
    removeDeadWritersTemps(config.cache);
}

}  // namespace vorn
