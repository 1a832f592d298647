// The legacy folder-pattern form: a folder, then '<' pattern '>' and maybe
// more path (with further patterns), expanded into one selection for every
// entry of the folder whose full path matches.
#include <algorithm>
#include <vector>

#include "engine/foundation/log/logger.h"
#include "engine/selection/model/selection_convert.h"
#include "engine/selection/model/selection_convert_internal.h"
#include "engine/selection/model/selection_list.h"
#include "engine/selection/regex/regex.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Why a legacy text cannot be expanded, or null when it can.
const char* malformedLegacyText(const std::string& text) {
  if (endsWith(text, "/.") || endsWith(text, "/..") || endsWith(text, "\\.") || endsWith(text, "\\.."))
    return "it ends in a '.' or '..' folder";
  if (std::count(text.begin(), text.end(), '<') != std::count(text.begin(), text.end(), '>'))
    return "its '<' and '>' do not pair";
  for (size_t i = 1; i < text.size(); ++i)
    if (text[i] == '<' && text[i - 1] != '/') return "a '<' must begin a folder or file name";
  size_t lt = text.find('<');
  if (lt == 0) return "a pattern needs the folder it looks in before its '<'";
  if (lt != std::string::npos && text.find('>', lt) == std::string::npos) return "its '<' and '>' do not pair";
  return nullptr;
}

}  // namespace

int addLegacy2Selections(SettingsConfig& config, RunState& run, int day, char op, std::string_view input,
                         const std::string& origin, int recursive, int64_t vssID) {
  std::string text(input);
  if (const char* why = malformedLegacyText(text)) {
    logMessage(nullptr, kLogError, "Syntax error in legacy selection [%c %s] from %s: %s", op, text.c_str(),
               origin.c_str(), why);
    return 0;
  }
  logMessage(nullptr, kLogDebug, "addLegacy2Selections(day=%d) [%c {%s} %d %d] to selections at slot %d", day, op,
             text.c_str(), recursive, static_cast<int>(vssID), day);
  int16_t type = typeOfOperator(op);
  size_t lt = text.find('<');
  if (lt == std::string::npos) return appendSelection(config, day, type, text, origin, recursive, vssID);

  size_t gt = text.find('>', lt);
  std::string folder = text.substr(0, lt);
  std::string pattern = text.substr(lt + 1, gt - lt - 1);
  std::string remainder = text.substr(gt + 1);
  bool furtherPattern = std::count(text.begin(), text.end(), '<') >= 2;

  std::vector<platform::DirEntry> entries;
  if (!platform::listDirectory(folder, entries).ok()) {
    // An include that can select nothing is worth an error; an exclusion of
    // a folder that is not there is not.
    if (op == '+') selectionError(run, "Could not find a matching file/folder/share for selection [%s]", text.c_str());
    return 1;
  }
  std::sort(entries.begin(), entries.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  auto re = compileFilterPattern(pattern);
  if (re->mark != kRegexValidMark) logMessage(nullptr, kLogDebug, "legacy pattern [%s] does not compile", pattern.c_str());

  int result = 1;
  for (const auto& entry : entries) {
    // Links are never followed into; sockets, FIFOs and devices are no data.
    if (entry.name.back() == '.' || entry.info.isSpecial || entry.info.isLink) continue;
    std::string full = folder + entry.name + (entry.info.isDir ? "/" : "");
    if (!pattern.empty() && !trex_match(*re, full)) continue;
    if (!entry.info.isDir) {
      if (remainder.empty()) result = appendSelection(config, day, type, folder + entry.name, origin, 0, vssID);
    } else if (furtherPattern) {
      result = addLegacy2Selections(config, run, day, op, folder + entry.name + remainder, origin, recursive, vssID);
    } else {
      // A matching folder that lacks the rest of the path selects nothing.
      std::string target = folder + entry.name + remainder;
      if (remainder.empty() || platform::pathExists(target))
        result = appendSelection(config, day, type, target, origin, recursive, vssID);
    }
  }
  return result;
}

}  // namespace vorn
