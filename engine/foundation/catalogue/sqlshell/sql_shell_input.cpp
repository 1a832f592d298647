// The shell's reading loop and the shell as a program.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "engine/foundation/config/file_facts.h"
#include "engine/foundation/catalogue/sqlshell/sql_shell_internal.h"
#include "platform/process/stdin_facts.h"

namespace vorn {

namespace {

// The most bytes that "-separator" and "-nullvalue" keep of their value. applyOption cuts a longer
// one here without a message, so a text of 25 bytes keeps its first 19.
constexpr size_t kShortText = 19;
// Virtual machine steps between two looks at the stop flag: often enough to
// stop any statement at once, seldom enough to cost nothing.
constexpr int kStopCheckSteps = 1000;

// Must be kept in step with applyOption, which does the actual matching, and with takesValue for
// the options that are followed by a value.
constexpr const char* kUsageOptions =
    "   -init filename       read/process named file\n"
    "   -echo                print commands before execution\n"
    "   -[no]header          turn headers on or off\n"
    "   -bail                stop after hitting an error\n"
    "   -interactive         force interactive I/O\n"
    "   -batch               force batch I/O\n"
    "   -column              set output mode to 'column'\n"
    "   -csv                 set output mode to 'csv'\n"
    "   -html                set output mode to HTML\n"
    "   -line                set output mode to 'line'\n"
    "   -list                set output mode to 'list'\n"
    "   -separator 'x'       set output field separator (|)\n"
    "   -nullvalue 'text'    set text string for NULL values\n"
    "   -version             show version\n";

// SQL function shellstatic(): looks up the state's text at the time of the call, so one
// registration serves every pattern that ".dump" sets in turn. With no text set it answers NULL,
// and a LIKE against NULL matches no row.
void shellStatic(sqlite3_context* context, int, sqlite3_value**) {
  const auto* state = static_cast<const ShellState*>(sqlite3_user_data(context));
  if (state->staticText) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the result does not depend on staticText
    // staying set.
    sqlite3_result_text(context, state->staticText->c_str(), static_cast<int>(state->staticText->size()),
                        SQLITE_TRANSIENT);
  } else {
    sqlite3_result_null(context);
  }
}

// A state without a flag can never be stopped. The flag is only read here, not cleared, so once
// raised it ends nested reading loops too.
bool stopRequested(const ShellState& state) { return state.stopFlag && state.stopFlag->load() != 0; }

// SQLite's progress handler: a non-zero answer interrupts the statement.
int interruptOnStop(void* state) { return stopRequested(*static_cast<const ShellState*>(state)) ? 1 : 0; }

// The cast matters: std::isspace is undefined for negative values, which a plain char can hold for
// bytes above 127.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Only blanks and comments ("--" to the line end, "/*" to "*/").
bool blankOrComment(std::string_view z) {
  size_t i = 0;
  while (i < z.size()) {
    if (isSpace(z[i])) {
      ++i;
    } else if (z.compare(i, 2, "/*") == 0) {
      const size_t end = z.find("*/", i + 2);
      // A comment still open at the end of the text may go on in the next line, so the line must
      // not be dropped as blank: it starts a pending statement instead.
      if (end == std::string_view::npos) return false;
      i = end + 2;
    } else if (z.compare(i, 2, "--") == 0) {
      const size_t end = z.find('\n', i + 2);
      if (end == std::string_view::npos) return true;
      // Stays on the line end itself, which the next round skips as a blank.
      i = end;
    } else {
      return false;
    }
  }
  return true;
}

// "go" (any case) or "/" alone, with blanks and comments around it.
bool isTerminatorLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && isSpace(line[i])) ++i;
  std::string_view rest = line.substr(i);
  if (!rest.empty() && rest[0] == '/') return blankOrComment(rest.substr(1));
  if (rest.size() >= 2 && std::tolower(static_cast<unsigned char>(rest[0])) == 'g' &&
      std::tolower(static_cast<unsigned char>(rest[1])) == 'o')
    return blankOrComment(rest.substr(2));
  return false;
}

// Tells whether a semicolon added now would end the statement. Inside an open string, comment or
// trigger body it would not, and a "go" line there stays part of the text.
bool completeWithSemicolon(const std::string& sql) { return sqlite3_complete((sql + ";").c_str()) != 0; }

// One complete statement text: run, rows printed, a failure reported.
bool runStatement(ShellState& state, const std::string& sql, bool fromStandardInput, int startLine) {
  state.rowCount = 0;
  if (shellOpenDatabase(state) != 0) return false;
  std::string error;
  if (shell::executeSQL(state, sql, error) == SQLITE_OK) return true;
  if (state.showSQLErrors) {
    // The line number is that of the statement's first line, not of the line holding the error. It
    // is left out only for statements typed at a prompt.
    if (!fromStandardInput || !state.interactive) {
      std::printf("SQL error near line %d: %s\n", startLine, error.c_str());
    } else {
      std::printf("SQL error: %s\n", error.c_str());
    }
  }
  return false;
}

// An empty variable counts as unset. An empty result means there is no home folder, and
// runStartupFile then does nothing.
std::string homeFolder() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

void reportReadFailure(const std::string& path) {
  shell::printErr("Error: reading \"%s\" failed; the rest of it was not run\n", path.c_str());
}

// A startup file that cannot be opened is skipped without a message, even one named with "-init".
// Its commands run before the options are applied, so the command line overrides what the file
// sets.
void runStartupFile(ShellState& state, const std::string& initFile) {
  std::string path = initFile;
  if (path.empty()) {
    const std::string home = homeFolder();
    if (home.empty()) return;
    path = home + "/.sqliterc";
  }
  std::optional<platform::LineReader> in = shell::openInputFile(path);
  if (!in) return;
  if (state.interactive) shell::printErr("-- Loading resources from %s\n", path.c_str());
  bool readFailed = false;
  (void)shellProcessInput(state, &*in, readFailed);  // the resource file's errors are printed as they happen
  if (readFailed) reportReadFailure(path);
}

// sqlShellMain uses this to decide whether the next argument belongs to the option. An option
// missing here would leave its value to be read as the database name or as another option.
bool takesValue(const std::string& option) {
  return option == "-init" || option == "-separator" || option == "-nullvalue";
}

void printUsage(const ShellState& state) {
  shell::printErr("Usage: %s [OPTIONS] FILENAME [SQL]\nFILENAME is the name of a database. A new database is created\n"
                  "if the file does not previously exist.\n",
                  state.programName.c_str());
  shell::printErr("OPTIONS include:\n%s", kUsageOptions);
}

// Applies one option: 0 go on, else the result the shell ends with (-2 for
// "-version", which ends it with 0).
int applyOption(ShellState& state, const std::string& option, const std::string& value) {
  // Accepted without effect: sqlShellMain has already picked out the file name and run the file by
  // the time options are applied.
  if (option == "-init") {
  } else if (option == "-html") {
    state.mode = kShellHtml;
  } else if (option == "-list") {
    state.mode = kShellList;
  } else if (option == "-line") {
    state.mode = kShellLine;
  } else if (option == "-column") {
    state.mode = kShellColumn;
  } else if (option == "-csv") {
    state.mode = kShellCsv;
    // Options apply in order, so "-csv -separator ;" ends with ";" while "-separator ; -csv" ends
    // with ",".
    state.separator = ",";
  } else if (option == "-separator") {
    state.separator = value.substr(0, kShortText);
  } else if (option == "-nullvalue") {
    state.nullValue = value.substr(0, kShortText);
  } else if (option == "-header") {
    state.showHeader = true;
  } else if (option == "-noheader") {
    state.showHeader = false;
  } else if (option == "-echo") {
    state.echo = true;
  } else if (option == "-bail") {
    state.bailOnError = true;
  } else if (option == "-interactive") {
    state.interactive = true;
  } else if (option == "-batch") {
    state.interactive = false;
  } else if (option == "-version") {
    std::printf("%s\n", sqlite3_libversion());
    return -2;
  } else if (option == "-help") {
    printUsage(state);
    return 1;
  } else {
    shell::printErr("%s: unknown option: %s\n", state.programName.c_str(), option.c_str());
    shell::printErr("Use -help for a list of options.\n");
    return 1;
  }
  return 0;
}

// An option as collected from the arguments, held back until the startup file has run. The value
// stays empty for options without one, or when the arguments end before it.
struct Option {
  std::string name, value;
};

// "--x" counts as "-x".
std::string optionName(const std::string& arg) { return arg.rfind("--", 0) == 0 ? arg.substr(1) : arg; }

}  // namespace

namespace shell {

// Standard input is read through the platform, whose wait for input ends at
// a stop signal whenever it comes; stdio's would wait on when the signal
// came just before its read. What was read beyond a line waits here.
bool readStandardInputLine(std::string& line) {
  // Shared by the whole process, not kept per state: bytes read ahead by one reading loop go to
  // the next caller. For input "a\nb" the first call returns "a" and leaves "b" here.
  static std::string held;
  line.clear();
  for (;;) {
    if (const size_t end = held.find('\n'); end != std::string::npos) {
      line.assign(held, 0, end);
      held.erase(0, end + 1);
      return true;
    }
    char chunk[65536];
    const long n = platform::readStandardInput(chunk, sizeof chunk);
    if (n > 0) {
      held.append(chunk, static_cast<size_t>(n));
      continue;
    }
    // A read that failed or a stop gives no line: a part of one is never run.
    if (n < 0) {
      held.clear();
      return false;
    }
    // End of input: what is held is a last line without a line end and is handed out once. The
    // swap leaves held empty, so the next call at the end returns false.
    line.swap(held);
    return !line.empty();
  }
}

// Prints nothing on failure, as callers differ: ".import" reports it, the startup file does not.
// On success the reader takes over the file handle.
std::optional<platform::LineReader> openInputFile(const std::string& path) {
  platform::FileHandle file;
  if (file.open(path, platform::OpenMode::kRead) != 0) return std::nullopt;
  return std::optional<platform::LineReader>(std::in_place, std::move(file));
}

// A null reader stands for standard input. There a failed read comes back as kEnd, so only files
// can yield kFailed.
platform::LineRead readLine(platform::LineReader* in, std::string& line) {
  if (in) return in->next(line);
  return readStandardInputLine(line) ? platform::LineRead::kLine : platform::LineRead::kEnd;
}

}  // namespace shell

// Callers must set their own values after this call, since it resets them: sqlShellMain sets
// stopFlag, interactive and extensionLoadingAllowed afterwards. programName is left alone.
void shellInitState(ShellState& state) {
  // A fresh state: whatever the old one held is let go, its failures printed.
  (void)shellCloseDatabase(state);
  (void)state.output.close();
  state.echo = false;
  state.rowCount = 0;
  state.writableSchemaOn = false;
  state.mode = kShellList;
  state.showHeader = false;
  state.insertTable.clear();
  state.separator = "|";
  state.columnWidths.fill(0);
  state.actualWidths.fill(0);
  state.nullValue.clear();
  state.savedExplain = {};
  state.outputName.clear();
  state.databaseName.clear();
  state.bailOnError = false;
  state.interactive = false;
  state.mainPrompt = "db> ";
  state.continuePrompt = "   ...> ";
  state.staticText.reset();
  state.showSQLErrors = true;
  state.extensionLoadingAllowed = false;
  state.stopFlag = nullptr;
  state.readDepth = 0;
  state.readsRefused = 0;
}

// Does nothing when a connection exists, so it can be called before every statement. The state's
// address is handed to SQLite, so the state must neither move nor go away while the connection is
// open.
int shellOpenDatabase(ShellState& state) {
  if (state.connection) return 0;
  const std::string name = state.databaseName.empty() ? ":memory:" : state.databaseName;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open(name.c_str(), &raw);
  // Owned before rc is checked, because sqlite3_open usually gives a handle even when it fails,
  // and that handle must be closed too. It also keeps raw valid for the message below.
  ShellConnection db(raw);
  if (rc != SQLITE_OK) {
    shell::printErr("Unable to open database \"%s\": %s\n", name.c_str(), raw ? sqlite3_errmsg(raw) : "out of memory");
    return 1;
  }
  sqlite3_create_function(raw, "shellstatic", 0, SQLITE_UTF8, &state, shellStatic, nullptr, nullptr);
  // A signal handler may only raise the flag; the statement notices it here,
  // on the thread that runs it.
  if (state.stopFlag) sqlite3_progress_handler(raw, kStopCheckSteps, interruptOnStop, &state);
  // Stored only once it is set up. The progress handler is installed only if stopFlag was set by
  // then, so a flag set later would not interrupt running statements on this connection.
  state.connection = std::move(db);
  return 0;
}

int shellCloseDatabase(ShellState& state) {
  state.insertTable.clear();
  // Released first, so the state ends up without a connection whether or not closing succeeds.
  sqlite3* db = state.connection.release();
  if (!db || sqlite3_close(db) == SQLITE_OK) return 0;
  shell::printErr("error closing database: %s\n", sqlite3_errmsg(db));
  // sqlite3_close refuses while statements or backups are unfinished. This call lets SQLite free
  // the connection when the last of them ends, and the message must be read before it, as db may
  // be gone afterwards.
  sqlite3_close_v2(db);
  return 1;
}

// Reads lines until the end, a stop, a command's request to quit or, with bailOnError, the first
// error. Lines gather in pending until they form complete SQL, which is then run at once. Returns
// the number of failed commands and statements; a read failure is reported through readFailed and
// not counted.
int shellProcessInput(ShellState& state, platform::LineReader* in, bool& readFailed) {
  const bool fromStandardInput = in == nullptr;
  readFailed = false;
  int errors = 0, lineNo = 0, startLine = 0;
  std::string pending, line;
  bool hasPending = false;
  // Bailing out is waived only for standard input in interactive mode. A file read from an
  // interactive session still stops at its first error.
  while ((errors == 0 || !state.bailOnError || (fromStandardInput && state.interactive)) && !stopRequested(state)) {
    state.output.flush();
    if (fromStandardInput && state.interactive) {
      std::fputs((hasPending ? state.continuePrompt : state.mainPrompt).c_str(), stdout);
      std::fflush(stdout);
    }
    if (const platform::LineRead r = shell::readLine(in, line); r != platform::LineRead::kLine) {
      readFailed = r == platform::LineRead::kFailed;
      break;
    }
    ++lineNo;
    if (state.echo) std::printf("%s\n", line.c_str());
    // Skipped only between statements: within one, a blank line may belong to a string and is
    // kept. lineNo has already counted it.
    if (!hasPending && blankOrComment(line)) continue;
    // The test above has dropped empty lines, so line[0] exists. Within a pending statement a
    // leading dot is plain SQL text.
    if (!hasPending && line[0] == '.') {
      const int rc = shellMetaCommand(line, state);
      // Result 2 ends this input without counting as an error.
      if (rc == 2) break;
      if (rc != 0) ++errors;
      continue;
    }
    if (isTerminatorLine(line) && completeWithSemicolon(pending)) line = ";";
    // Where this line's text will begin in pending, so the search below looks only at what is new.
    // After "SELECT 1" prior is 8, and a following ";" is found at 9, behind the added line end.
    size_t prior = pending.size();
    if (!hasPending) {
      size_t i = 0;
      while (i < line.size() && isSpace(line[i])) ++i;
      if (i == line.size()) continue;
      pending = line.substr(i);
      hasPending = true;
      startLine = lineNo;
      prior = 0;
    } else {
      pending += '\n';
      pending += line;
    }
    // The cheap search comes first, so a long statement is not parsed again for each line. A
    // semicolon alone is not enough: it may stand in a string or a trigger body, which
    // sqlite3_complete tells apart.
    if (pending.find(';', prior) == std::string::npos || !sqlite3_complete(pending.c_str())) continue;
    if (!runStatement(state, pending, fromStandardInput, startLine)) ++errors;
    pending.clear();
    hasPending = false;
  }
  // Text left without its semicolon is reported but neither run nor added to the errors.
  if (hasPending && !blankOrComment(pending)) shell::printErr("Incomplete SQL: %s\n", pending.c_str());
  state.output.flush();
  return errors;
}

// The result tells how the reading went, while errors counts what failed inside the file. After
// kShellReadFailed errors still holds the count for the lines that were run.
int shellReadFile(ShellState& state, const std::string& path, int& errors) {
  errors = 0;
  // Checked before the file is opened, so a file that reads itself ends here. The startup file
  // does not pass through this function and does not count towards the depth.
  if (state.readDepth >= kShellReadDepthMax) {
    shell::printErr("Error: .read files nested more than %d deep; \"%s\" not read\n", kShellReadDepthMax,
                    path.c_str());
    ++state.readsRefused;
    return kShellReadTooDeep;
  }
  std::optional<platform::LineReader> in = shell::openInputFile(path);
  if (!in) return kShellReadNotOpened;
  ++state.readDepth;
  bool readFailed = false;
  errors = shellProcessInput(state, &*in, readFailed);
  --state.readDepth;
  if (!readFailed) return 0;
  reportReadFailure(path);
  return kShellReadFailed;
}

int sqlShellMain(const std::vector<std::string>& args, const std::atomic<int32_t>* stopFlag) {
  ShellState state;
  shellInitState(state);
  // Must come after shellInitState, which clears it, and before the database is opened, which
  // installs the handler that checks it.
  state.stopFlag = stopFlag;
  if (!args.empty()) state.programName = args[0];
  state.interactive = platform::standardInputIsTerminal();
  state.extensionLoadingAllowed = true;
  std::vector<Option> options;
  size_t i = 1;
  // Options end at the first argument that is empty or does not begin with "-"; that argument
  // becomes the database name.
  for (; i < args.size() && !args[i].empty() && args[i][0] == '-'; ++i) {
    Option option{optionName(args[i]), {}};
    // The next argument is taken whatever it looks like: "-separator -csv" makes "-csv" the
    // separator. Stepping i keeps it from being read as an option again.
    if (takesValue(option.name) && i + 1 < args.size()) option.value = args[++i];
    options.push_back(option);
  }
  std::string initFile;
  // The last "-init" wins. It is looked up ahead of the others because its file must run before
  // they are applied.
  for (const Option& option : options)
    if (option.name == "-init") initFile = option.value;
  if (i < args.size()) {
    state.databaseName = args[i];
    // An existing database is opened at once, so a failure ends the shell before any input is
    // read. A new name waits for first use, so its file is not created merely by starting the
    // shell.
    if (fileExists(state.databaseName) && shellOpenDatabase(state) != 0) return 1;
  }
  runStartupFile(state, initFile);
  for (const Option& option : options) {
    const int rc = applyOption(state, option.name, option.value);
    // Turns applyOption's marker for "-version" into success. Any other non-zero result becomes
    // the shell's own.
    if (rc == -2) return 0;
    if (rc != 0) return rc;
  }
  if (state.interactive)
    std::printf("Version %s\nEnter \".help\" for instructions\nEnter SQL statements terminated with a \";\"\n",
                sqlite3_libversion());
  bool readFailed = false;  // standard input that fails ends as its end does
  const int errors = shellProcessInput(state, nullptr, readFailed);
  // The exit code counts the input's errors, as it always has.
  (void)shellCloseDatabase(state);
  (void)state.output.close();
  return errors;
}

}  // namespace vorn
