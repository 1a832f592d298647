/*
 * Turns SQL Server selections into selections of single database files. expandSqlSelections walks
 * the day slots, picks the entries that fit the operator and puts this computer's name in front.
 * addSQLToSelections then splits that text into server, database and exclusions, asks the server
 * for its databases and passes each match through takeDatabase to selectDatabase, which changes
 * the catalogue. A pattern in the instance name takes a detour through expandInstances, which
 * calls addSQLToSelections again for each matching instance. The exclusions, the file count and
 * the error count are passed by reference through all these steps.
 */
#include "engine/selection/sources/sql_expansion.h"

#include <algorithm>

#include "engine/foundation/catalogue/fs_db_scan_rows.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"
#include "engine/selection/model/selection_convert_internal.h"
#include "engine/selection/model/selection_list.h"
#include "engine/selection/model/selection_text.h"
#include "engine/selection/regex/regex.h"
#include "engine/selection/sources/sql_source.h"

namespace vorn {

namespace {

constexpr size_t kMaxExclusions = 1024;

// The shortest pattern is "<>", which leaves an empty expression once the brackets are cut off.
bool isPattern(std::string_view t) { return t.size() >= 2 && t.front() == '<' && t.back() == '>'; }

// A pattern that throws while it is compiled or matched is logged and counts as no match: as a
// selection it selects nothing, as an exclusion it excludes nothing.
bool patternMatches(const std::string& pattern, const std::string& text) {
  try {
    auto re = compileFilterPattern(pattern);
    const int matched = trex_match(*re, text);
    logMessage(nullptr, kLogDebug, "addSQLToSelections: <%d> = trex_match( [%s] to [%s] )", matched,
               pattern.c_str(), text.c_str());
    return matched == 1;
  } catch (...) {
    logCaughtException("patternMatches");
    return false;
  }
}

uint64_t syntaxError(RunState& run, const char* format, const std::string& text, uint64_t& errors) {
  selectionError(run, format, text.c_str());
  return ++errors;
}

// The exclusions after the quote: "-<pattern>" (kept as "<pattern") or
// "-name"; blanks and tabs between them are ignored; anything else ends the
// list.
void readExclusions(std::string_view list, std::vector<std::string>& exclusions) {
  // For "-<^tmp> -model-x" the entries become "<^tmp", "model" and "x". A plain name ends at a
  // blank, a tab or the next "-", so a database name that holds one of these needs a pattern to be
  // excluded in full.
  size_t i = 0;
  while (i < list.size()) {
    if (list[i] == ' ' || list[i] == '\t') {
      ++i;
      continue;
    }
    // Stopping is silent: entries read so far stay in force and the rest of the text is ignored.
    if (list[i] != '-' || i + 1 >= list.size()) return;
    ++i;
    std::string entry;
    if (list[i] == '<') {
      const size_t close = list.find('>', i);
      if (close == std::string_view::npos) return;
      entry = std::string(list.substr(i, close - i));
      i = close + 1;
    } else {
      const size_t end = std::min(list.find_first_of(" \t-", i), list.size());
      entry = std::string(list.substr(i, end - i));
      i = end;
    }
    // Empty entries must not get in: excluded() reads the first character of each one, and an
    // empty name would be a prefix of every database.
    if (entry.empty() || entry == "<" || exclusions.size() >= kMaxExclusions) return;
    exclusions.push_back(entry);
  }
}

bool excluded(const std::string& name, const std::vector<std::string>& exclusions) {
  for (const std::string& e : exclusions) {
    // The leading "<" that readExclusions kept tells a pattern from a name prefix. The prefix
    // "test" excludes both "Test" and "TESTING".
    const bool applies = e[0] == '<' ? patternMatches(e.substr(1), name) : startsWithNoCase(name, e);
    if (applies) {
      logMessage(nullptr, kLogDebug, "excluding [%s].", name.c_str());
      return true;
    }
  }
  return false;
}

void selectDatabase(Settings& s, const SqlDatabase& db, char op, uint64_t& files, uint64_t& errors,
                    int64_t scanTime) {
  for (const std::string& path : db.files) {
    logMessage(nullptr, kLogDebug, "addSQLToSelections: BACKUP [%s]", path.c_str());
    // The folder keeps its closing slash: "/data/sales.mdf" is selected as "/data/" and
    // "sales.mdf". A path without a slash is passed over and not counted.
    const size_t cut = path.rfind('/');
    if (cut == std::string::npos) continue;
    if (op == '+')
      selectFileInFSDB(s.catalogues, path, path.substr(0, cut + 1), path.substr(cut + 1), 0, errors,
                       s.config.compression, nullptr, scanTime, false);
    else
      unSelectFileInFSDB(s.catalogues, s.config.retention, path, errors, false);
    ++files;
  }
}

// Steps for a plain database name (already checked) of the listed ones.
void takeDatabase(Settings& s, const std::vector<SqlDatabase>& listed, const std::string& name, char op,
                  uint64_t& files, const std::vector<std::string>& exclusions, uint64_t& errors, int64_t scanTime) {
  // Exclusions are tested before the lookup, so they apply to a plainly named database as well as
  // to one found by a pattern.
  if (excluded(name, exclusions)) return;
  // Names are compared without regard to case and the first hit ends the search. A name the server
  // did not list selects nothing and is not counted as an error.
  for (const SqlDatabase& db : listed)
    if (db.name.size() == name.size() && iequalsAscii(db.name, name)) {
      selectDatabase(s, db, op, files, errors, scanTime);
      return;
    }
}

uint64_t expandInstances(Settings& s, const std::string& text, const std::string& computer,
                         const std::string& instancePattern, const std::string& database, char op, uint64_t& files,
                         std::vector<std::string>& exclusions, uint64_t& errors, int64_t scanTime) {
  logMessage(nullptr, kLogDebug, "addSQLToSelections: regexp in instance name[%s]", text.c_str());
  const std::string pattern = instancePattern.substr(1, instancePattern.size() - 2);
  logMessage(nullptr, kLogDebug, "addSQLToSelections: regex[%s]", pattern.c_str());
  std::vector<std::string> instances;
  querySQLDBServers(s, instances, computer);
  // The pattern is tried on the whole listed name, such as "PC\SQL1", not on "SQL1" alone. The
  // text built for the recursive call has a plain instance name, so it does not come back here. It
  // has no quote part either, which is why the exclusions already read are handed on.
  for (const std::string& instance : instances) {
    const bool matched = patternMatches(pattern, instance);
    logMessage(nullptr, kLogDebug, "addSQLToSelections comparing Instance: [%s] to [%s] returns %d",
               instance.c_str(), pattern.c_str(), matched ? 1 : 0);
    if (matched) addSQLToSelections(s, instance + "\\" + database, op, files, exclusions, errors, scanTime);
  }
  return errors;
}

}  // namespace

uint64_t addSQLToSelections(Settings& s, const std::string& text, char op, uint64_t& files,
                            std::vector<std::string>& exclusions, uint64_t& errors, int64_t scanTime) {
  logMessage(nullptr, kLogDebug, "addSQLToSelections: [%s]", text.c_str());
  const size_t quote = text.find('"');
  std::string names = text.substr(0, quote);
  const auto slashes = std::count(names.begin(), names.end(), '\\');
  // With one or two backslashes present, names cannot be empty, so the call of back() below is
  // valid.
  if (slashes != 1 && slashes != 2) return syntaxError(s.run, "syntax error in SQL selection [%s].", text, errors);
  if (quote != std::string::npos) readExclusions(std::string_view(text).substr(quote + 1), exclusions);
  // A closing backslash is dropped before the split: "PC\SQL1\" becomes server "PC" and database
  // "SQL1", while "PC\" has no backslash left and is a syntax error.
  if (names.back() == '\\') names.pop_back();
  const size_t cut = names.rfind('\\');
  if (cut == std::string::npos) return syntaxError(s.run, "syntax error in SQL selection [%s].", text, errors);
  // "PC\SQL1\Sales" gives server "PC\SQL1" and database "Sales"; the computer name is then "PC".
  const std::string server = names.substr(0, cut), database = names.substr(cut + 1);
  logMessage(nullptr, kLogDebug, "addSQLToSelections: Server[%s]", server.c_str());
  logMessage(nullptr, kLogDebug, "addSQLToSelections: child[%s]", database.c_str());
  logMessage(nullptr, kLogDebug, "addSQLToSelections: numexcludes[%ld]", static_cast<long>(exclusions.size()));
  const size_t instanceCut = server.find('\\');
  const std::string computer = server.substr(0, instanceCut);
  if (computer.find_first_of("<>") != std::string::npos)
    return syntaxError(s.run,
                       "syntax error in SQL selection since regular expression in computer name not supported [%s].",
                       text, errors);
  // This must come before the name check below, which refuses "<" and ">" in an instance name.
  if (instanceCut != std::string::npos && isPattern(server.substr(instanceCut + 1)))
    return expandInstances(s, text, computer, server.substr(instanceCut + 1), database, op, files, exclusions, errors,
                           scanTime);
  const bool databasePattern = isPattern(database);
  // Both names are checked before the server is queried. A database pattern skips the name check
  // because it is matched here and not sent to the tool.
  if (!isSqlInstanceName(server) || (!databasePattern && !isSqlDatabaseName(database)))
    return syntaxError(s.run, "syntax error in SQL selection [%s].", text, errors);
  std::vector<SqlDatabase> listed;
  querySQLDBsOnServer(s, listed, server);
  if (!databasePattern) {
    takeDatabase(s, listed, database, op, files, exclusions, errors, scanTime);
    return errors;
  }
  logMessage(nullptr, kLogDebug, "addSQLToSelections regexp in database name [%s]", text.c_str());
  const std::string pattern = database.substr(1, database.size() - 2);
  logMessage(nullptr, kLogDebug, "addSQLToSelections regex [%s]", pattern.c_str());
  for (const SqlDatabase& db : listed)
    if (patternMatches(pattern, db.name)) takeDatabase(s, listed, db.name, op, files, exclusions, errors, scanTime);
  return errors;
}

void expandSqlSelections(Settings& s, const std::array<int, kSelectionDays>& days, int dayCount, int64_t scanTime,
                         char op) {
  logMessage(nullptr, kLogDebug, "scan - sql conversion");
  Selection sel;
  for (int k = 0; k < dayCount; ++k) {
    const int day = days[static_cast<size_t>(k)];
    for (size_t i = 0, n = selectionCount(s.config, day); i < n; ++i) {
      if (!selectionAt(s.config, day, i, sel) || !startsWithNoCase(sel.path, "\"$SQL:\\")) continue;
      const bool include = sel.type == kSelSqlInclude || sel.type == kSelInclude;
      const bool exclude = sel.type == kSelSqlExclude || sel.type == kSelExclude;
      // Each call handles one direction, so entries of the other kind are left for the call with
      // the other operator.
      if (!(op == '+' ? include : exclude)) continue;
      logMessage(nullptr, kLogDebug, "converting SQL [%s] to folder/file selections", sel.path.c_str());
      std::string shown = sel.path;
      std::replace(shown.begin(), shown.end(), '"', ' ');
      if (const auto& stage = s.run.sinks.scan.sessionStage) stage(s, "scanning " + shown, 0);
      // Skips the quote and "$SQL:" (six characters) and keeps the backslash. With computer "PC",
      // "\(local)\Sales" loses its first eight characters and becomes "PC\Sales", and
      // "\SQL1\Sales" becomes "PC\SQL1\Sales".
      const std::string after = sel.path.substr(6);
      std::string server;
      if (startsWithNoCase(after, "\\(local)")) {
        server = s.config.computer + after.substr(8);
        logMessage(nullptr, kLogDebug, "scan-SQL: string1 now[%s]", server.c_str());
      } else if (after[0] == '\\') {
        server = s.config.computer + after;
        logMessage(nullptr, kLogDebug, "scan-SQL: string2 now[%s]", server.c_str());
      } else {
        server = after;
        logMessage(nullptr, kLogDebug, "scan-SQL: string3 now[%s]", server.c_str());
      }
      // Fresh for each selection, so the exclusions of one do not reach the next. The counts are
      // dropped here; syntax errors have already been reported through selectionError.
      uint64_t files = 0, errors = 0;
      std::vector<std::string> exclusions;
      addSQLToSelections(s, server, op, files, exclusions, errors, scanTime);
      logMessage(nullptr, kLogDebug, "SQL added file selections/de-selections for selection [%s]", sel.path.c_str());
    }
  }
}

}  // namespace vorn
