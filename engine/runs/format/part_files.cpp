#include "engine/runs/format/part_files.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <vector>

#include "engine/foundation/config/settings.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/own_files.h"
#include "platform/errors.h"
#include "platform/fs/file_append.h"
#include "platform/fs/file_sync.h"
#include "platform/fs/files.h"
#include "platform/process/processes.h"

namespace vorn {

namespace {

constexpr size_t kTokenDigits = 16;
constexpr std::string_view kHexDigits = "0123456789abcdef";

// The counter that keeps the names of the process's own parts apart: their
// token is the process's, so two runs of one process count on from each other.
std::atomic<uint64_t> g_partCounter{0};

const std::string& processToken() {
  static const std::string token = [] {
    std::random_device rd;
    char buf[24];
    std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
    return std::string(buf);
  }();
  return token;
}

std::string listPath(const SettingsConfig& config) {
  return platform::joinPath(config.path, config.baseName + ".parts");
}

// One entry of the list: the token, a space, the absolute folder, a NUL (no
// path holds one). An entry cut short by a crash has no NUL and is ignored.
std::string listEntry(const std::string& token, const std::string& folder) { return token + " " + folder + '\0'; }

// Adds the folder to the list, flushed to disk, before any part file is made
// in it. A list that cannot be written does not stop the transform. Under
// the list's lock.
void listFolder(const SettingsConfig& config, const RunState& run, const std::string& folder) {
  if (config.path.empty()) return;
  const std::string absolute = platform::resolvedPath(folder);
  if (absolute.empty() || !run.partList.listedFolders.insert(absolute).second) return;
  const std::string list = listPath(config);
  uint32_t rc = platform::appendToFile(list, listEntry(processToken(), absolute), 0600);
  if (rc == 0) rc = platform::syncFile(list);
  if (rc != 0) logMessage(nullptr, kLogDebug, "could not add [%s] to the part file list (%u)", absolute.c_str(), rc);
}

struct ListedFolder {
  std::string token, folder;
};

std::vector<ListedFolder> readList(const std::string& bytes) {
  std::vector<ListedFolder> out;
  size_t at = 0;
  for (size_t end; (end = bytes.find('\0', at)) != std::string::npos; at = end + 1) {
    const std::string_view entry(bytes.data() + at, end - at);
    if (entry.size() < kTokenDigits + 2 || entry[kTokenDigits] != ' ' || entry[kTokenDigits + 1] != '/') continue;
    if (entry.substr(0, kTokenDigits).find_first_not_of(kHexDigits) != std::string_view::npos) continue;
    out.push_back({std::string(entry.substr(0, kTokenDigits)), std::string(entry.substr(kTokenDigits + 1))});
  }
  return out;
}

// Removes the token's part files from the folder: false when the folder is
// there but cannot be read, so that it is tried again next time.
bool removePartsIn(const ListedFolder& listed) {
  std::vector<platform::DirEntry> entries;
  const platform::FileResult read = platform::listDirectory(listed.folder, entries);
  if (read.code == platform::kErrorPathNotFound || read.code == platform::kErrorFileNotFound) return true;
  if (!read.ok()) return false;
  for (const auto& e : entries) {
    if (e.info.isDir || !isPartNameOf(e.name, listed.token)) continue;
    const std::string path = platform::joinPath(listed.folder, e.name);
    if (platform::removeFile(path).ok()) logMessage(nullptr, kLogDebug, "removed stale part file [%s]", path.c_str());
  }
  return true;
}

}  // namespace

std::string partPathBeside(const SettingsConfig& config, const RunState& run, const std::string& target) {
  const std::string folder = platform::parentOf(target);
  const std::string name = target.substr(target.find_last_of('/') + 1);
  {
    std::lock_guard<std::mutex> lock(run.partList.lock);
    listFolder(config, run, folder.empty() ? "." : folder);
  }
  return platform::joinPath(folder, "." + name + "." + processToken() + "-" + std::to_string(++g_partCounter) + ".part");
}

bool isPartNameOf(std::string_view name, std::string_view token) {
  // "." + at least one character + "." + token + "-" + digits + ".part"
  constexpr std::string_view kEnd = ".part";
  if (name.size() < 1 + 1 + 1 + token.size() + 1 + 1 + kEnd.size() || name.front() != '.') return false;
  if (name.substr(name.size() - kEnd.size()) != kEnd) return false;
  name.remove_suffix(kEnd.size());
  const size_t dash = name.find_last_of('-');
  if (dash == std::string_view::npos || dash + 1 == name.size() ||
      name.substr(dash + 1).find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  name = name.substr(0, dash);
  return name.size() > token.size() + 2 && name.substr(name.size() - token.size()) == token &&
         name[name.size() - token.size() - 1] == '.';
}

void removeStalePartFiles(const SettingsConfig& config, const RunState& run) {
  if (config.path.empty()) return;
  std::lock_guard<std::mutex> lock(run.partList.lock);
  const std::string list = listPath(config);
  std::string bytes;
  if (!platform::readWholeFile(list, bytes).ok()) return;
  // This process's own entries stay: its part files may still be in use.
  std::string kept;
  for (const ListedFolder& listed : readList(bytes)) {
    if (listed.token == processToken() || !removePartsIn(listed)) kept += listEntry(listed.token, listed.folder);
  }
  if (kept.empty()) {
    removeOwnFile(list);
  } else {
    if (const platform::FileResult written = platform::writeFileAtomic(list, kept, 0600); !written.ok())
      logMessage(nullptr, kLogWarning, "could not rewrite the list of part files %s", written.describe().c_str());
  }
}

}  // namespace vorn
