#include "scheduler/selections/selection_codes.h"

#include <array>
#include <mutex>
#include <vector>

#include "engine/selection/model/selection_list.h"
#include "engine/selection/model/selection_text.h"
#include "engine/selection/regex/regex.h"
#include "engine/selection/scan/path_resolve.h"
#include "platform/fs/files.h"
#include "scheduler/selections/selections_model.h"

namespace vorn::scheduler {

namespace {

constexpr size_t kMaxCodeLength = 63;

// One entry of the day as codes compare it.
struct Target {
  int16_t type = kSelNone;
  bool user = false;
  bool recursive = false;
  bool imaging = false;  // the disk-image include: its folder and all below
  std::string pattern;   // a pattern exclusion's expression
  std::string text;      // what a path is matched against
};

char separatorOf(std::string_view path) { return !path.empty() && path[0] == '$' ? '\\' : '/'; }

std::string withoutTrailingSeparators(std::string path) {
  const char sep = separatorOf(path);
  while (path.size() > 1 && path.back() == sep) path.pop_back();
  return path;
}

// The entries of types 2 to 5 of the day, copied under the selections lock.
std::vector<Target> targetsOf(SettingsConfig& config, RunState& run, int day) {
  std::vector<Selection> list;
  {
    std::lock_guard<std::mutex> g(selectionsLock());
    list = config.selections[static_cast<size_t>(day)];
  }
  std::vector<Target> out;
  for (const Selection& sel : list) {
    if (sel.type < kSelInclude || sel.type > kSelLegacyInclude) continue;
    Target t;
    t.type = sel.type;
    t.user = isUserSelection(sel);
    t.recursive = sel.recursive != 0;
    if (sel.type == kSelPatternExclude || sel.type == kSelLegacyInclude) {
      t.pattern = sel.path;
      t.imaging = isImagingSelection(config, sel.path);
      t.text = t.imaging ? platform::parentOf(imagingFolder(config)) : withoutTrailingSeparators(sel.path);
    } else {
      t.imaging = resolveSelectionPath(config, run, sel.path, t.text) == 1;
    }
    // The image folder is taken whole: the tree treats the disk-image
    // include as recursive without changing the entry.
    if (t.imaging) t.recursive = true;
    out.push_back(std::move(t));
  }
  return out;
}

bool patternFinds(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return false;
  return trex_match(*compileFilterPattern(pattern), path) == 1;
}

bool stopped(const RunState& run) { return run.cancelFlag.load() != 0 || run.fatalFlag.load() != 0; }

void append(std::string& code, char c) {
  if (code.size() < kMaxCodeLength) code += c;
}

// The parent of a path, or empty at the top ("/a/b" -> "/a" -> "/" -> "").
std::string parentPath(const std::string& path) {
  const char sep = separatorOf(path);
  if (path.size() <= 1) return "";
  size_t cut = path.find_last_of(sep);
  if (cut == std::string::npos) return "";
  if (cut == 0) return sep == '/' ? "/" : "";
  return withoutTrailingSeparators(path.substr(0, cut));
}

bool isExistingFolder(const std::string& path) {
  const platform::FileInfo info = platform::statFollowingLinks(path);
  return info.exists && info.isDir;
}

}  // namespace

int resolveSelectionPath(SettingsConfig& config, RunState& run, std::string_view text, std::string& dst) {
  if (isImagingSelection(config, text)) {
    dst = imagingFolder(config);
    return 1;
  }
  dst = expandedSelectionPath(run, text);
  return 0;
}

bool isInsideFolder(std::string_view folder, std::string_view path) {
  if (folder.empty() || path.size() <= folder.size() || path.substr(0, folder.size()) != folder) return false;
  const char sep = separatorOf(folder);
  return folder.back() == sep || path[folder.size()] == sep;
}

bool isRegexExcludedToday(SettingsConfig& config, RunState& run, std::string_view path) {
  std::array<int, kSelectionDays> slots{};
  int count = getTodaySelectionSlots(config, run, slots);
  for (int i = 0; i < count; ++i)
    for (const Target& t : targetsOf(config, run, slots[static_cast<size_t>(i)]))
      if (t.type == kSelPatternExclude && patternFinds(t.pattern, path)) return true;
  return false;
}

std::string getSelectionCode(SettingsConfig& config, RunState& run, const std::string& path, int day) {
  if (day < 0 || day >= kSelectionDays || path.empty()) return "";
  const bool folder = isExistingFolder(path);
  const std::string p = folder ? withoutTrailingSeparators(path) : path;
  const std::vector<Target> targets = targetsOf(config, run, day);

  // The path itself. A pattern exclusion of the requested day (not of
  // today) searches the path.
  std::string code;
  for (const Target& t : targets) {
    if (stopped(run)) return code;
    if (t.type == kSelPatternExclude) {
      if (patternFinds(t.pattern, p)) return "x";
      continue;
    }
    if (!wildcardMatch(t.text, p)) continue;
    if (t.type == kSelExclude) return t.user ? "-" : "X";
    append(code, t.type == kSelLegacyInclude ? '!' : t.imaging ? 's' : '+');
  }

  // The parents: the direct parent counts every entry, the ones above only
  // recursive entries.
  bool first = true;
  for (std::string q = parentPath(p); !q.empty(); q = parentPath(q), first = false) {
    for (const Target& t : targets) {
      if (stopped(run)) return code;
      if (!first && !t.recursive) continue;
      if (!wildcardMatch(t.text, q)) continue;
      if (t.type == kSelExclude) return t.user ? "x" : "X";
      if (t.type == kSelPatternExclude) return "x";
      append(code, t.type == kSelLegacyInclude ? '!' : '+');
    }
  }

  // Something selected below a folder.
  if (code.empty() && folder) {
    for (const Target& t : targets) {
      if (stopped(run)) return code;
      if (t.type == kSelExclude) continue;
      if (isInsideFolder(p, t.text)) return ">";
    }
  }
  return code;
}

}  // namespace vorn::scheduler
