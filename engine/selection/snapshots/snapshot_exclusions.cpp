/*
 * Builds two lists in the session state: the profile folders, then the exclusion patterns made
 * from registry values. Each value is cut into lines, a leading token is replaced by the profile
 * folders or volume paths, and environment variables are expanded last. Order matters: the volume
 * pass and expandUserProfilePatterns must have run before loadFilesNotToSnapshot, since a token
 * with an empty list behind it yields no pattern. createVSSSnapshot keeps that order, and
 * explainMissingCopy later matches missing files against the result.
 */
#include "engine/selection/snapshots/snapshot_exclusions.h"

#include <cctype>
#include <string_view>
#include <vector>

#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"
#include "engine/selection/snapshots/snapshot_session.h"
#include "platform/fs/files.h"
#include "platform/standins/registry.h"
#include "platform/snapshot/snapshot_writers.h"

namespace vorn {

namespace {

constexpr const char* kExclusionsKey = "System\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToSnapshot";
constexpr const char* kProfileListKey = "Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr const char* kDefaultProfilesFolder = "/home";
constexpr size_t kMaxValues = 1023;

// A folder followed by the rest of a pattern, with one '/' between them.
std::string underFolder(const std::string& folder, std::string_view rest) {
  std::string out = folder;
  if (!out.empty() && out.back() == '/' && !rest.empty() && rest.front() == '/') out.pop_back();
  return out.append(rest);
}

void addPattern(const std::string& pattern) {
  std::vector<std::string>& list = vssState().filesNotToSnapshot;
  // Expanded before the limit is checked, so the log shows a pattern that is left out in its final
  // form too.
  const std::string converted = expandSnapshotPattern(pattern);
  if (list.size() >= kMaxSnapshotPatterns) {
    logMessage(nullptr, -kLogDebug, "REGISTRY SNAPSHOT PATTERN LEFT OUT (more than %zu) [%s]", kMaxSnapshotPatterns,
               converted.c_str());
    return;
  }
  logMessage(nullptr, -kLogDebug, "REGISTRY SNAPSHOT CONVERTED PATTERN EXCLUDE [%s]", converted.c_str());
  list.push_back(converted);
}

// One line of a value: its tokens expanded into patterns.
void addLine(std::string_view line) {
  // Tokens count at the start of the line, in either case. They are cut off before addPattern, so
  // the environment expansion doesn't see their '$'.
  static constexpr std::string_view kUserProfile = "$UserProfile$", kAllVolumes = "$AllVolumes$";
  const VSSSnapshotState& st = vssState();
  logMessage(nullptr, -kLogDebug, "REGISTRY SNAPSHOT ORIGINAL PATTERN EXCLUDE [%.*s]", static_cast<int>(line.size()),
             line.data());
  if (startsWithNoCase(line, kUserProfile)) {
    const std::vector<std::string> folders = st.profileFolders;
    for (const std::string& folder : folders) addPattern(underFolder(folder, line.substr(kUserProfile.size())));
  } else if (startsWithNoCase(line, kAllVolumes)) {
    logMessage(nullptr, -kLogDebug, "REGISTRY EXPANDING [%.*s] drives[%u]", static_cast<int>(line.size()), line.data(),
               st.drivesSeen);
    std::vector<std::string> points;
    for (const SnapshotVolume& v : st.volumes)
      if (!v.volumePath.empty()) points.push_back(v.volumePath);
    for (const std::string& point : points) addPattern(underFolder(point, line.substr(kAllVolumes.size())));
  } else {
    addPattern(std::string(line));
  }
}

}  // namespace

std::string expandSnapshotPattern(const std::string& pattern) {
  std::string out = platform::expandEnvironment(pattern);
  // Up to two more passes resolve variables whose values name other variables; the bound keeps a
  // value that names itself from looping forever.
  for (int again = 0; again < 2 && out.find('$') != std::string::npos; ++again) out = platform::expandEnvironment(out);
  return out;
}

void expandUserProfilePatterns() {
  std::vector<std::string>& folders = vssState().profileFolders;
  // resetVSSState leaves this list alone, so it is emptied here; a failed listing then gives no
  // folders instead of the previous run's.
  folders.clear();
  platform::RegValue value;
  std::string root = kDefaultProfilesFolder;
  if (platform::regGetValue(kProfileListKey, "ProfilesDirectory", value) == 0 && value.type == platform::RegType::Sz)
    root = value.text;
  const std::string expanded = platform::expandEnvironment(root);
  logMessage(nullptr, -kLogDebug, "REGISTRY ORIGINAL USER PROFILE [%s] SEARCH [%s]", root.c_str(),
             platform::joinPath(expanded, "*").c_str());
  std::vector<platform::DirEntry> entries;
  if (!platform::listDirectory(expanded, entries).ok()) return;
  for (const platform::DirEntry& e : entries) {
    // Skips "." and "..", and with them any other name that ends in a dot.
    if (e.name.empty() || e.name.back() == '.') continue;
    if (!e.info.isDir) continue;
    const std::string candidate = platform::joinPath(expanded, e.name);
    if (folders.size() >= kMaxProfileFolders) break;
    logMessage(nullptr, -kLogDebug, "REGISTRY ADDED USER PROFILE [%s]", candidate.c_str());
    folders.push_back(candidate);
  }
}

void loadFilesNotToSnapshot() {
  std::vector<std::pair<std::string, platform::RegValue>> values;
  // Patterns are appended; the list was emptied by resetVSSState when the sequence began.
  if (platform::regListValues(kExclusionsKey, values) != 0) return;
  if (values.size() > kMaxValues) values.resize(kMaxValues);
  for (const auto& [name, value] : values) {
    if (value.type != platform::RegType::Sz || value.text.empty() || value.text[0] == '\0') continue;
    const std::string_view data = value.text;
    size_t start = 0;
    while (start < data.size()) {
      // The length 3 is needed: the set starts with NUL, and a view built from the bare literal
      // would be empty.
      size_t end = data.find_first_of(std::string_view("\0\n\r", 3), start);
      if (end == std::string_view::npos) end = data.size();
      // Two separators in a row, as in CR LF, leave an empty piece, which is skipped.
      if (end > start) addLine(data.substr(start, end - start));
      start = end + 1;
    }
  }
}

}  // namespace vorn
