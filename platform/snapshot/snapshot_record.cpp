#include "platform/snapshot/snapshot_record.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/fs/files.h"
#include "platform/process/named_mutex.h"
#include "platform/process/processes.h"
#include "platform/process/program.h"

namespace platform {

namespace {

// The folder names the providers give their snapshots.
constexpr std::string_view kSnapshotNamePrefix = ".vorn-snapshot-";

struct Entry {
  long pid = 0;
  uint64_t started = 0;
  std::string folder;
};

std::string recordName() { return programBaseName() + ".snapshots"; }
std::string recordPath() { return joinPath(programFolder(), recordName()); }

std::string entryText(const Entry& e) {
  return std::to_string(e.pid) + " " + std::to_string(e.started) + " " + e.folder + '\0';
}

bool isNumber(std::string_view text) {
  return !text.empty() && text.size() <= 19 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<Entry> readEntries(const std::string& bytes) {
  std::vector<Entry> out;
  size_t at = 0;
  for (size_t end; (end = bytes.find('\0', at)) != std::string::npos; at = end + 1) {
    const std::string_view line(bytes.data() + at, end - at);
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || !isNumber(line.substr(0, first)) ||
        !isNumber(line.substr(first + 1, second - first - 1)) || line.size() < second + 2 || line[second + 1] != '/')
      continue;
    out.push_back({std::strtol(std::string(line.substr(0, first)).c_str(), nullptr, 10),
                   std::strtoull(std::string(line.substr(first + 1, second - first - 1)).c_str(), nullptr, 10),
                   std::string(line.substr(second + 1))});
  }
  return out;
}

// The record as it stands (no entry when there is none). False when it is
// there but cannot be read: it must not be replaced then.
bool loadRecord(std::vector<Entry>& entries) {
  entries.clear();
  std::string bytes;
  if (readWholeFile(recordPath(), bytes).ok()) {
    entries = readEntries(bytes);
    return true;
  }
  return !pathExists(recordPath());
}

// Writes the entries in place of the record (none: the record goes).
bool storeRecord(const std::vector<Entry>& entries) {
  if (entries.empty()) {
    (void)removeFile(recordPath());  // the check below says whether it went
    return !pathExists(recordPath());
  }
  std::string bytes;
  for (const Entry& e : entries) bytes += entryText(e);
  return writeFileAtomic(recordPath(), bytes, 0600).ok();
}

Entry ownEntry(const std::string& folder) {
  const long pid = static_cast<long>(::getpid());
  return {pid, processStartTicks(static_cast<int>(pid)), folder};
}

// The maker of the entry still runs: the same pid, started at the same time.
// Without a process list every maker would look gone, so none counts as gone.
bool makerRuns(const Entry& e) {
  if (!pathExists("/proc/self")) return true;
  const uint64_t started = processStartTicks(static_cast<int>(e.pid));
  return started != 0 && started == e.started;
}

bool namedAsOurs(const std::string& folder) {
  const std::string name = folder.substr(folder.find_last_of('/') + 1);
  return name.size() > kSnapshotNamePrefix.size() && name.compare(0, kSnapshotNamePrefix.size(), kSnapshotNamePrefix) == 0;
}

}  // namespace

bool recordSnapshot(const std::string& folder) {
  NamedMutex lock(programFolder(), recordName());
  NamedMutexGuard guard(lock);
  std::vector<Entry> entries;
  if (!loadRecord(entries)) return false;
  entries.push_back(ownEntry(folder));
  return storeRecord(entries);
}

void forgetSnapshot(const std::string& folder) {
  NamedMutex lock(programFolder(), recordName());
  NamedMutexGuard guard(lock);
  const Entry own = ownEntry(folder);
  std::vector<Entry> entries, kept;
  if (!loadRecord(entries)) return;
  for (Entry& e : entries)
    if (e.pid != own.pid || e.started != own.started || e.folder != folder) kept.push_back(std::move(e));
  storeRecord(kept);
}

void removeOrphanedSnapshots(bool (*remove)(const std::string& folder)) {
  NamedMutex lock(programFolder(), recordName());
  NamedMutexGuard guard(lock);
  std::vector<Entry> entries, kept;
  if (!loadRecord(entries)) return;
  for (Entry& e : entries) {
    if (makerRuns(e)) {
      kept.push_back(std::move(e));
      continue;
    }
    const FileInfo info = statPath(e.folder);
    if (!info.exists || !namedAsOurs(e.folder)) continue;
    if (!remove(e.folder)) kept.push_back(std::move(e));
  }
  storeRecord(kept);
}

}  // namespace platform
