/*
 * Finds SQL Server instances, their databases and the files behind them by running sqlcmd and
 * reading its printed answer. Names are checked before they go into a command, and names and paths
 * in the answers are checked again before they are used. Success is judged by known texts in the
 * output and not by sqlcmd's exit code. querySQLDBServers and querySQLDBsOnServer run without the
 * stored credentials; findSQLDatabaseFile and testSQLCredentials add them for a single call.
 */
#include "engine/selection/sources/sql_source.h"

#include <algorithm>
#include <atomic>

#include "engine/foundation/keys/secret_records.h"
#include "engine/foundation/config/secure_wipe.h"
#include "engine/foundation/log/logger.h"
#include "engine/selection/model/selection_convert.h"
#include "engine/selection/sources/source_tools.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

constexpr size_t kShortAnswer = 32767;
// 4 MiB, for lists whose length grows with the number of servers or databases.
constexpr size_t kLongAnswer = 4194304;
constexpr const char* kSqlcmd = "sqlcmd";
// Doubles as the sign that master was opened and as the mark after which the rows begin, so it
// must match sqlcmd's text exactly.
constexpr const char* kContextChanged = "Changed database context to 'master'.";
constexpr const char* kDatabaseVariable = "vornDatabase";
// The database's files, data and logs, from master's file table.
constexpr const char* kFilesQuery = "use master; select filename from sysaltfiles where dbid = db_id('$(vornDatabase)')";
// sqlcmd puts the variable's value into the query as plain text. The name must therefore have
// passed isSqlDatabaseName, which lets no quote through that could end the literal.
constexpr const char* kPrimaryQuery = "use master; select filename from sysdatabases where name = '$(vornDatabase)'";

bool isLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isComputerName(std::string_view t) {
  if (t.empty() || t.size() > 255 || t.front() == '.' || t.back() == '.' || t.front() == '-') return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    // Reading t[i + 1] stays in range because a name ending in a dot was refused above.
    if (c == '.' && t[i + 1] == '.') return false;
    if (!isLetterOrDigit(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

bool isInstancePart(std::string_view t) {
  if (t.empty() || t.size() > 128) return false;
  for (char c : t)
    if (!isLetterOrDigit(c) && c != '_' && c != '-' && c != '$') return false;
  return true;
}

// The key chain's SQL credentials for one call, wiped when it ends.
struct SqlCredentials {
  std::string user, password;
  explicit SqlCredentials(Settings& s)
      : user(decipherSecretText(s.config, s.secrets.sql_user)),
        password(decipherSecretText(s.config, s.secrets.sql_pass)) {}
  // Callers keep the object in a small block around the sqlcmd call, so the plain text is gone
  // before the answer is parsed.
  ~SqlCredentials() {
    secureWipe(user);
    secureWipe(password);
  }
  // Copying is barred so that the plain text does not spread to further objects.
  SqlCredentials(const SqlCredentials&) = delete;
  SqlCredentials& operator=(const SqlCredentials&) = delete;
  bool present() const { return !user.empty() && !password.empty(); }
  // The credentials go to sqlcmd through its environment only.
  void addTo(SourceToolRun& run) const {
    // User and password go together: if either is empty, neither is passed.
    if (!present()) return;
    run.environment.push_back("SQLCMDUSER=" + user);
    run.environment.push_back("SQLCMDPASSWORD=" + password);
  }
};

int runSqlcmd(Settings& s, std::vector<std::string> args, std::string& output, size_t limit,
              const SqlCredentials* credentials = nullptr) {
  args.insert(args.begin(), kSqlcmd);
  SourceToolRun run;
  run.outputLimit = limit;
  if (credentials != nullptr) credentials->addTo(run);
  return runSourceTool(s, args, output, run);
}

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

void trimBlanks(std::string& t) {
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  size_t start = 0;
  while (start < t.size() && (t[start] == ' ' || t[start] == '\t')) ++start;
  t.erase(0, start);
}

// The lines of the answer after the context change, blank lines skipped, up
// to the row-count line ("(n rows affected)"). Each line ends at a tab.
std::vector<std::string> rowsAfterContext(const std::string& output) {
  // An answer of the context line, "/data/a.mdf   ", a blank line and "(1 rows affected)" yields
  // the single row "/data/a.mdf". Without the context line the result is empty, so a failed login
  // looks like a query without rows. The pair "\r\n" makes an extra empty line, which is skipped.
  std::vector<std::string> rows;
  size_t pos = output.find(kContextChanged);
  if (pos == std::string::npos) return rows;
  pos += std::string_view(kContextChanged).size();
  while (pos < output.size()) {
    size_t end = pos;
    while (end < output.size() && !isLineEnd(output[end])) ++end;
    std::string line = output.substr(pos, end - pos);
    pos = end + 1;
    line = line.substr(0, line.find('\t'));
    trimBlanks(line);
    if (line.empty()) continue;
    // A row that itself begins with "(" ends the list too.
    if (line[0] == '(') break;
    rows.push_back(line);
  }
  return rows;
}

// A file path from the tool: absolute, with no ".." step, or nothing.
bool acceptableFile(const std::string& path) {
  if (!platform::isAbsolute(path)) return false;
  // Looks for ".." as a whole path step, so "/data/a..b.mdf" is accepted while "/data/../x" and
  // "/data/.." are not.
  return path.find("/../") == std::string::npos && !(path.size() >= 3 && path.ends_with("/.."));
}

bool opensMaster(Settings& s, const std::string& instance) {
  std::string output;
  runSqlcmd(s, {"-S", instance, "-Q", "use master"}, output, kShortAnswer);
  logMessage(nullptr, kLogDebug, "querySQLDBServers checking SQL server: [%s]", instance.c_str());
  return output.find(kContextChanged) != std::string::npos;
}

// The caller must have checked both names. The option -h-1 suppresses column headings, which would
// otherwise be read as rows. Rows that are no acceptable path are dropped without a message.
std::vector<std::string> filesOf(Settings& s, const std::string& instance, const std::string& database) {
  std::string output;
  runSqlcmd(s, {"-h-1", "-S", instance, "-v", std::string(kDatabaseVariable) + "=" + database, "-Q", kFilesQuery},
            output, kShortAnswer);
  std::vector<std::string> files;
  for (std::string& f : rowsAfterContext(output))
    if (acceptableFile(f)) files.push_back(std::move(f));
  return files;
}

}  // namespace

// Accepts "PC" or "PC\SQL1". A second backslash fails because isInstancePart does not allow that
// character.
bool isSqlInstanceName(std::string_view text) {
  const size_t cut = text.find('\\');
  if (cut == std::string_view::npos) return isComputerName(text);
  return isComputerName(text.substr(0, cut)) && isInstancePart(text.substr(cut + 1));
}

// Blanks are allowed inside the name but not at its ends, since trimBlanks would have removed them
// from a listed name.
bool isSqlDatabaseName(std::string_view text) {
  if (text.empty() || text.size() > 128 || text.front() == ' ' || text.back() == ' ') return false;
  for (char c : text)
    if (!isLetterOrDigit(c) && std::string_view(" _-.$#@").find(c) == std::string_view::npos) return false;
  return true;
}

int checkSqlcmdPresent(Settings& s) {
  auto& present = s.run.selection.sqlcmdPresent;
  // Only a positive answer is remembered; while sqlcmd is not found, each call runs the probe
  // again.
  if (present.load()) return 1;
  std::string output;
  runSqlcmd(s, {"-?"}, output, kShortAnswer);
  if (output.find("SQL Server Command Line Tool") != std::string::npos) present = true;
  return present.load() ? 1 : 0;
}

int querySQLDBServers(Settings& s, std::vector<std::string>& instances, const std::string& computer) {
  instances.clear();
  std::string output;
  runSqlcmd(s, {"-L"}, output, kLongAnswer);
  logMessage(nullptr, kLogDebug, "querySQLDBServers sqcmd returned {%s}", output.c_str());
  size_t pos = output.find("Servers:");
  while (pos != std::string::npos && pos < output.size()) {
    size_t end = pos;
    while (end < output.size() && !isLineEnd(output[end])) ++end;
    std::string line = output.substr(pos, end - pos);
    pos = end + 1;
    trimBlanks(line);
    // The added backslash keeps "PC2" from passing as an instance of "PC". The comparison is
    // case-sensitive.
    const bool ours = line == computer || (line.size() > computer.size() && line.starts_with(computer + "\\"));
    if (!ours || !isComputerName(computer)) continue;
    if (!isSqlInstanceName(line)) {
      logMessage(nullptr, kLogDebug, "querySQLDBServers ignoring a listed name that is no instance name");
      continue;
    }
    logMessage(nullptr, kLogDebug, "querySQLDBServers on server: [%s] computer: [%s]", line.c_str(),
               computer.c_str());
    // Starts sqlcmd once more for each candidate, and keeps just the instances that open master
    // without the stored credentials.
    if (!opensMaster(s, line)) continue;
    instances.push_back(line);
    logMessage(nullptr, kLogDebug, "querySQLDBServers server: [%s]", line.c_str());
  }
  logMessage(nullptr, kLogDebug, "querySQLDBServers returning");
  return 0;
}

int querySQLDBsOnServer(Settings& s, std::vector<SqlDatabase>& databases, const std::string& instance) {
  databases.clear();
  // A refusal also returns 0, so callers must look at the list, which is then empty, and not at
  // the result.
  if (!isSqlInstanceName(instance)) {
    logMessage(nullptr, kLogDebug, "querySQLDBsOnServer refusing an instance name that is not in its exact form");
    return 0;
  }
  std::string output;
  runSqlcmd(s, {"-h-1", "-S", instance, "-Q", "use master; select name from sysdatabases"}, output, kLongAnswer);
  for (const std::string& name : rowsAfterContext(output)) {
    if (!isSqlDatabaseName(name)) {
      logMessage(nullptr, kLogDebug, "querySQLDBsOnServer ignoring a listed name that is no database name");
      continue;
    }
    // One more sqlcmd run per database. A database without any acceptable file is left out, so
    // each listed one has at least one.
    SqlDatabase db{name, filesOf(s, instance, name)};
    if (db.files.empty()) continue;
    for (const std::string& f : db.files)
      logMessage(nullptr, kLogDebug, "querySQLDBsOnServer SQL server[%s] file[%s]", instance.c_str(), f.c_str());
    databases.push_back(std::move(db));
  }
  return 0;
}

int findSQLDatabaseFile(Settings& s, const std::string& selection, std::string& file) {
  std::string text = selection;
  const auto slashes = std::count(text.begin(), text.end(), '\\');
  // The same split as in addSQLToSelections, but without patterns or exclusions: "<", ">" or a
  // quote in a name fails the checks below.
  if (slashes != 1 && slashes != 2) {
    logMessage(nullptr, kLogError, "syntax error in SQL selection [%s].", selection.c_str());
    return 0;
  }
  if (text.back() == '\\') text.pop_back();
  const size_t cut = text.rfind('\\');
  if (cut == std::string::npos) return 0;
  const std::string instance = text.substr(0, cut), database = text.substr(cut + 1);
  if (!isSqlInstanceName(instance) || !isSqlDatabaseName(database)) {
    logMessage(nullptr, kLogError, "syntax error in SQL selection [%s].", selection.c_str());
    return 0;
  }
  std::string output;
  {
    const SqlCredentials credentials(s);
    runSqlcmd(s, {"-h-1", "-S", instance, "-v", std::string(kDatabaseVariable) + "=" + database, "-Q", kPrimaryQuery},
              output, kShortAnswer, &credentials);
  }
  // Exactly one row must have been found; file is left untouched on every path that returns 0.
  if (output.find("(1 rows affected)") == std::string::npos) return 0;
  const std::vector<std::string> rows = rowsAfterContext(output);
  if (rows.empty() || !acceptableFile(rows[0])) return 0;
  file = rows[0];
  return 1;
}

int testSQLCredentials(Settings& s, std::FILE* out) {
  if (checkSqlcmdPresent(s) == 0) {
    std::fprintf(out, "Unable to test credentials because Microsoft's SQLCMD.EXE is not in user's Path\n");
    return 0;
  }
  std::vector<std::string> instances;
  // The instances are found without the credentials, and the first of them serves for the test.
  querySQLDBServers(s, instances, s.config.computer);
  if (instances.empty()) {
    std::fprintf(out, "No SQL servers were found running on this machine. Is the SQLBrowser service running?\n");
    return 0;
  }
  std::string output;
  {
    const SqlCredentials credentials(s);
    runSqlcmd(s, {"-S", instances[0], "-Q", "use master"}, output, kLongAnswer, &credentials);
  }
  if (output.find(kContextChanged) != std::string::npos) {
    std::fprintf(out, "SQL credentials are good\n");
    return 1;
  }
  // sqlcmd's own message is shown to the user as the reason for the failure.
  std::fprintf(out, "%s\n", output.c_str());
  return 0;
}

void installSqlDatabaseFileFinder(Settings& settings) {
  // The function holds a reference to settings, so settings must outlive it. Only a result of 1
  // counts as found.
  settings.run.sinks.sqlDatabaseFile = [&settings](const std::string& selection, std::string& file) {
    return findSQLDatabaseFile(settings, selection, file) == 1;
  };
}


}  // namespace vorn
