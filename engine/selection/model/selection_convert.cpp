#include "engine/selection/model/selection_convert.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <vector>

#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/printf_text.h"
#include "engine/foundation/text/text.h"
#include "engine/selection/model/selection_convert_internal.h"
#include "engine/selection/model/selection_list.h"
#include "engine/selection/model/selection_text.h"
#include "platform/fs/mounts.h"

namespace vorn {


namespace {


// The line being converted on this thread. Every entry made from it that is
// not written the same way as the line (a spread drive-less path, a legacy
// expansion, a token, a quoted form) remembers the line, so that the
// selections can be written back as they were read. Scan threads that add
// link targets convert no line and stamp nothing.
thread_local const std::string* t_lineSource = nullptr;
// The thread's open collector of selection errors.
thread_local SelectionErrorCollector* t_collector = nullptr;

class LineSourceScope {
 public:
  explicit LineSourceScope(const std::string& line) : previous_(t_lineSource) { t_lineSource = &line; }
  ~LineSourceScope() { t_lineSource = previous_; }
  LineSourceScope(const LineSourceScope&) = delete;
  LineSourceScope& operator=(const LineSourceScope&) = delete;

 private:
  const std::string* previous_;
};

bool findSqlDatabaseFile(RunState& run, const std::string& selection, std::string& file) {
  const SqlDatabaseFileFinder& finder = run.sinks.sqlDatabaseFile;
  return finder && finder(selection, file);
}

// A path as the resolution sees it: repeated separators are one, and a
// trailing separator names the same place as none.
std::string_view normalPathForm(std::string_view path, std::string& buffer) {
  if (path.empty() || path[0] != '/') return path;
  buffer.clear();
  for (char c : path)
    if (c != '/' || buffer.empty() || buffer.back() != '/') buffer += c;
  if (buffer.size() > 1 && buffer.back() == '/') buffer.pop_back();
  return buffer;
}

// Special tokens compare without regard to case; paths never do (file names
// are case-sensitive here), but compare in their normal form; patterns
// compare exactly.
bool sameSelectionText(int16_t type, std::string_view a, std::string_view b) {
  if (!a.empty() && (a[0] == '$' || a[0] == '"')) return iequalsAscii(a, b);
  if (type == kSelPatternExclude || type == kSelNoCompress) return a == b;
  std::string bufferA, bufferB;
  return normalPathForm(a, bufferA) == normalPathForm(b, bufferB);
}

bool slotHolds(SettingsConfig& config, int day, int16_t type, std::string_view path) {
  std::lock_guard<std::mutex> g(selectionsLock());
  for (const auto& sel : config.selections[static_cast<size_t>(day)])
    if (sel.type == type && sameSelectionText(type, sel.path, path)) return true;
  return false;
}

int appendUnlessHeld(SettingsConfig& config, int day, int16_t type, std::string path, const std::string& origin,
                     int recursive, int64_t vssID, int& duplicate) {
  if (slotHolds(config, day, type, path)) {
    duplicate = 1;
    return 1;
  }
  return appendSelection(config, day, type, std::move(path), origin, recursive, vssID);
}

// A trailing blank (or tab, or non-breaking space) and "/s" asks for the
// subfolders too; the suffix is cut off.
bool cutRecursiveSuffix(std::string& t) {
  if (t.size() < 4 || t[t.size() - 2] != '/' || (t.back() != 's' && t.back() != 'S')) return false;
  size_t blank = 0;
  char c = t[t.size() - 3];
  if (c == ' ' || c == '\t') blank = 1;
  else if (t.size() >= 5 && t.compare(t.size() - 4, 2, "\xC2\xA0") == 0) blank = 2;
  if (blank == 0 || t.size() < 3 + blank) return false;
  t.resize(t.size() - 2 - blank);
  trimTrailingBlanks(t, true);
  return true;
}

bool isDriveLess(std::string_view t) { return !t.empty() && t[0] == '\\' && (t.size() == 1 || t[1] != '\\'); }

// A drive-less text names the same place on every local disk: the root file
// system and every other mounted local disk file system.
std::vector<std::string> spreadOverLocalDisks(std::string_view text) {
  std::string rest(text.substr(1));
  std::replace(rest.begin(), rest.end(), '\\', '/');
  std::vector<std::string> roots;
  if (platform::listLocalVolumes(roots) != 0) roots.clear();
  if (std::find(roots.begin(), roots.end(), "/") == roots.end()) roots.insert(roots.begin(), "/");
  std::vector<std::string> out;
  for (const auto& root : roots) out.push_back(root + (root.back() == '/' ? "" : "/") + rest);
  return out;
}

bool isSystemStateToken(std::string_view t) {
  return iequalsAscii(t, "$SYSTEMSTATE") || iequalsAscii(t, "\"$SYSTEMSTATE\"");
}

bool isWdiToken(std::string_view t) { return startsWithNoCase(t, "$WDI") || startsWithNoCase(t, "\"$WDI\""); }

int convertSystemState(SettingsConfig& config, RunState& run, int day, char op, const std::string& origin,
                       int recursive, int64_t vssID, int& duplicate) {
  logMessage(nullptr, kLogDebug, "$SYSTEMSTATE encountered major:%d minor:%d desktop:%d os: [%s] arch:%d", config.major,
             config.minor, 0, config.OS.c_str(), config.arch);
  const char* writer = "$VSS:\\System Writer";
  logMessage(nullptr, kLogWarning,
             "substituting selection '%s' --- for Legacy '$SYSTEMSTATE' because Microsoft dropped support for "
             "ntbackup System State backup.",
             writer);
  return addSelection(config, run, day, op, writer, origin, recursive, vssID, duplicate);
}

int convertWdi(SettingsConfig& config, int day, char op, const std::string& text, const std::string& origin,
               int& duplicate) {
  logMessage(nullptr, kLogDebug, "$WDI encountered major:%d minor:%d desktop:%d os: [%s] arch:%d", config.major,
             config.minor, 0, config.OS.c_str(), config.arch);
  if (op != '+') return 1;
  std::string token = text;
  token.erase(std::remove(token.begin(), token.end(), '"'), token.end());
  return appendUnlessHeld(config, day, kSelInclude, token, origin, 0, 0, duplicate);
}

// The whole-server forms of a legacy SQL Server selection, which the SQL
// Server writer covers as a whole.
bool isWholeServerSqlText(std::string_view stripped) {
  static const char* kForms[] = {"$SQL:\\<.*>", "$SQL:\\<.*>\\", "$SQL:\\\\<.*>", "$SQL:\\<.*>\\<.*>"};
  static const char* kTails[] = {"", "-<tempdb>", "-<tempdb>-<model>-<msdb>", "-<model>-<msdb>-<tempdb>",
                                 "-<msdb>-<tempdb>-<model>"};
  for (const char* form : kForms)
    for (const char* tail : kTails)
      if (startsWithNoCase(std::string(form) + "\"" + tail, stripped)) return true;
  return false;
}

// A legacy SQL Server selection while the SQL Server writer is present.
// Returns false when the text is to be read as an ordinary quoted text.
bool convertSqlWithWriter(SettingsConfig& config, RunState& run, int day, char op, const std::string& text,
                          const std::string& examined, size_t angles, const std::string& origin, int recursive,
                          int64_t vssID, int& duplicate, int& result) {
  if (angles == 0) {
    std::string sqlText = examined.substr(0, examined.find('"'));
    std::string after = sqlText.substr(5);  // past "$SQL:"
    std::string server = config.computer + (startsWithNoCase(after, "\\(local)") ? after.substr(8) : after);
    std::string file;
    if (!findSqlDatabaseFile(run, server, file)) {
      selectionError(run, "could not find a matching MDF file for legacy SQL selection %s", text.c_str());
      result = 1;
      return true;
    }
    logMessage(nullptr, kLogScan, "Converted selection [%s] to [%s]", text.c_str(), file.c_str());
    result = addSelection(config, run, day, op, file, origin, recursive, vssID, duplicate);
    return true;
  }
  std::string stripped;
  for (char c : examined)
    if (c != ' ' && c != '\t' && c != '(' && c != ')') stripped += c;
  if (!isWholeServerSqlText(stripped)) return false;
  logMessage(nullptr, kLogScan, "Converted selection [%s] to [$VSS:\\SqlServerWriter]", text.c_str());
  result = addSelection(config, run, day, op, "$VSS:\\SqlServerWriter", origin, recursive, vssID, duplicate);
  return true;
}

// The quoted special forms ("$SQL...", "$VSS:\...", other '$' tokens).
// Returns false when the text is an ordinary quoted path.
bool convertQuotedToken(SettingsConfig& config, RunState& run, int day, char op, const std::string& text, size_t angles,
                        const std::string& origin, int recursive, int64_t vssID, int& duplicate, int& result) {
  std::string examined = text.substr(1);
  if (config.vss && run.sqlServerWriterPresent.load() && startsWithNoCase(examined, "$SQL:\\") &&
      convertSqlWithWriter(config, run, day, op, text, examined, angles, origin, recursive, vssID, duplicate, result))
    return true;
  std::replace(examined.begin(), examined.end(), '"', ' ');
  while (!examined.empty() && (examined.back() == ' ' || examined.back() == '\t')) examined.pop_back();
  if (startsWithNoCase(examined, "$VSS:\\") && examined.size() > 6 && examined.back() == '\\') examined.pop_back();
  if (examined.empty() || examined[0] != '$' || iequalsAscii(examined, "$SYSTEMSTATE")) return false;
  if (startsWithNoCase(examined, "$SQL")) {
    // Kept as written; the scan expands it through the SQL Server tool.
    result = appendUnlessHeld(config, day, op == '+' ? kSelSqlInclude : kSelSqlExclude, text, origin, 0, 0, duplicate);
    return true;
  }
  if (angles != 0) return false;
  result = addSelection(config, run, day, op, examined, origin, recursive, vssID, duplicate);
  return true;
}

// The path of the quoted form: from after the opening quote to the next one.
std::string quotedPath(const std::string& text) {
  std::string inner = text.substr(1);
  return inner.substr(0, inner.find('"'));
}

bool isBracketPattern(std::string_view t) { return t.size() >= 2 && t.front() == '<' && t.back() == '>'; }

int addBracketPattern(SettingsConfig& config, RunState& run, int day, char op, const std::string& text,
                      const std::string& origin, int recursive, int64_t vssID, int& duplicate) {
  std::string pattern = text.substr(1, text.size() - 2);
  if (pattern.empty()) {
    // An empty pattern matches every path: as an exclusion it would take
    // every queued file out of the backup.
    selectionError(run,
                   "Syntax error in selection [%c%s] from %s: an empty pattern between '<' and '>' would match "
                   "every file, the selection is ignored",
                   op, text.c_str(), origin.c_str());
    return 1;
  }
  return appendUnlessHeld(config, day, op == '-' ? kSelPatternExclude : kSelNoCompress, pattern, origin, recursive,
                          vssID, duplicate);
}

int convertText(SettingsConfig& config, RunState& run, int day, char op, const std::string& text,
                const std::string& origin, int recursive, int64_t vssID, int& duplicate) {
  size_t quotes = static_cast<size_t>(std::count(text.begin(), text.end(), '"'));
  size_t angles = static_cast<size_t>(std::count(text.begin(), text.end(), '<') +
                                      std::count(text.begin(), text.end(), '>'));
  if (text[0] == '"' || text[0] == '$') logMessage(nullptr, kLogDebug, "CHECK [%s]", text.c_str());
  if (isSystemStateToken(text)) return convertSystemState(config, run, day, op, origin, recursive, vssID, duplicate);
  if (isWdiToken(text)) return convertWdi(config, day, op, text, origin, duplicate);
  int result = 1;
  if (text[0] == '"' && quotes == 2 &&
      convertQuotedToken(config, run, day, op, text, angles, origin, recursive, vssID, duplicate, result))
    return result;
  // A do-not-compress pattern in brackets may hold quotes: the brackets
  // are what the writer puts around every such pattern.
  if (isBracketPattern(text) && (op == '%' || (op == '-' && quotes == 0)))
    return addBracketPattern(config, run, day, op, text, origin, recursive, vssID, duplicate);
  if (op == '%') {
    // A do-not-compress text is a pattern as written, every character kept.
    std::string pattern = text[0] == '"' ? quotedPath(text) : text;
    if (pattern.empty()) return 1;
    return appendUnlessHeld(config, day, kSelNoCompress, pattern, origin, recursive, vssID, duplicate);
  }
  if (text[0] == '"') {
    // The legacy quoted form: walked like the same path written plainly,
    // with its subfolders.
    std::string path = quotedPath(text);
    if (path.empty()) return 1;
    if (path.find('<') != std::string::npos) return addLegacy2Selections(config, run, day, op, path, origin, 1, vssID);
    return appendUnlessHeld(config, day, typeOfOperator(op), path, origin, 1, vssID, duplicate);
  }
  if (angles != 0) return addLegacy2Selections(config, run, day, op, text, origin, 1, vssID);
  return appendUnlessHeld(config, day, typeOfOperator(op), text, origin, recursive, vssID, duplicate);
}

}  // namespace

int16_t typeOfOperator(char op) {
  switch (op) {
    case '!': return kSelPatternExclude;
    case '#': return kSelComment;
    case '%': return kSelNoCompress;
    case '+': return kSelInclude;
    case '-': return kSelExclude;
    case '@': return kSelLegacyInclude;
    default: return kSelNone;
  }
}

int appendSelection(SettingsConfig& config, int day, int16_t type, std::string path, const std::string& origin,
                    int recursive, int64_t vssID) {
  try {
    Selection sel;
    sel.type = type;
    sel.path = std::move(path);
    sel.origin = origin;
    sel.recursive = recursive;
    sel.vssID = vssID;
    if (t_lineSource && *t_lineSource != sel.path) sel.source = *t_lineSource;
    return growSelections(config.selections[static_cast<size_t>(day)], std::move(sel));
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

void selectionError(RunState& run, const char* format, ...) {
  std::va_list ap;
  va_start(ap, format);
  const std::string text = vtextf(format, ap);
  va_end(ap);
  logMessage(nullptr, kLogError, "%s", text.c_str());
  countSelectionError(run);
  if (t_collector) t_collector->texts.push_back(text);
}

SelectionErrorCollector::SelectionErrorCollector() : outer_(t_collector) { t_collector = this; }
SelectionErrorCollector::~SelectionErrorCollector() { t_collector = outer_; }
SelectionErrorCollector* selectionErrorCollector() { return t_collector; }

int addSelectionString(SettingsConfig& config, RunState& run, int day, char op, long line, std::string_view text,
                       const std::string& origin, int64_t vssID) {
  (void)line;
  int failures = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = std::min(text.find('\0', start), text.size());
    std::string one(text.substr(start, end - start));
    start = end + 1;
    trimTrailingBlanks(one, true);
    int recursive = cutRecursiveSuffix(one) ? 1 : 0;
    if (one.empty()) continue;
    LineSourceScope scope(one);
    // Only paths spread over the disks; a do-not-compress text is a pattern.
    bool spread = op != '%' && isDriveLess(one);
    std::vector<std::string> targets = spread ? spreadOverLocalDisks(one) : std::vector<std::string>{one};
    for (const auto& target : targets) {
      int duplicate = 0;
      if (addSelection(config, run, day, op, target, origin, recursive, vssID, duplicate) == 0) ++failures;
    }
  }
  return failures;
}

int addSelection(SettingsConfig& config, RunState& run, int day, char op, std::string_view input,
                 const std::string& origin, int recursive, int64_t vssID, int& duplicate) {
  duplicate = 0;
  if (day < 0 || day >= kSelectionDays) return 1;
  if (op != '+' && op != '-' && op != '%' && op != '&') return 1;
  try {
    std::string text(input);
    trimTrailingBlanks(text);
    if (text.empty()) return 1;
    if (op == '&') return appendUnlessHeld(config, day, kSelNone, text, origin, recursive, vssID, duplicate);
    return convertText(config, run, day, op, text, origin, recursive, vssID, duplicate);
  } catch (const std::bad_alloc&) {
    return 0;
  } catch (const std::exception& e) {
    logMessage(nullptr, kLogDebug, "TRAP in addSelection [%s]: %s", std::string(input).c_str(), e.what());
    return 1;
  }
}

}  // namespace vorn
