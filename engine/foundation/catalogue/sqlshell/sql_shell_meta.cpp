// The shell's meta-commands: the lines that begin with ".".
#include <cstdlib>
#include <cstring>

#include "engine/foundation/catalogue/sqlshell/genfkey.h"
#include "engine/foundation/catalogue/sqlshell/sql_shell_internal.h"
#include "engine/foundation/text/text.h"

namespace vorn {

namespace {

using shell::Args;

// Runs one line that begins with a dot. shellMetaCommand cuts it into words and offers them to
// databaseCommand, then to settingCommand; -1 from either means that no entry fits the command
// word and the number of words. Database commands first open the connection and then hand over to
// the functions that list or copy, while most setting commands change fields of ShellState that
// the printing code reads later. The result is 0 to carry on, 1 for a failure and 2 for a request
// to leave the shell.
constexpr size_t kMaxArgs = 50;
constexpr size_t kShortText = 19;      // separator, null value, prompts
constexpr size_t kOutputNameMax = 259;

constexpr const char* kHelp =
    ".backup ?DB? FILE      Backup DB (default \"main\") to FILE\n"
    ".bail ON|OFF           Stop after hitting an error.  Default OFF\n"
    ".databases             List names and files of attached databases\n"
    ".dump ?TABLE? ...      Dump the database in an SQL text format\n"
    ".echo ON|OFF           Turn command echo on or off\n"
    ".exit                  Exit this program\n"
    ".explain ON|OFF        Turn output mode suitable for EXPLAIN on or off.\n"
    ".genfkey ?OPTIONS?     Options are:\n"
    "                         --no-drop: Do not drop old fkey triggers.\n"
    "                         --ignore-errors: Ignore tables with fkey errors\n"
    "                         --exec: Execute generated SQL immediately\n"
    "                       See file tool/genfkey.README in the source\n"
    "                       distribution for further information.\n"
    ".header(s) ON|OFF      Turn display of headers on or off\n"
    ".help                  Show this message\n"
    ".import FILE TABLE     Import data from FILE into TABLE\n"
    ".indices TABLE         Show names of all indices on TABLE\n"
    ".load FILE ?ENTRY?     Load an extension library\n"
    ".mode MODE ?TABLE?     Set output mode where MODE is one of:\n"
    "                         csv      Comma-separated values\n"
    "                         column   Left-aligned columns.  (See .width)\n"
    "                         html     HTML <table> code\n"
    "                         insert   SQL insert statements for TABLE\n"
    "                         line     One value per line\n"
    "                         list     Values delimited by .separator string\n"
    "                         tabs     Tab-separated values\n"
    "                         tcl      TCL list elements\n"
    ".nullvalue STRING      Print STRING in place of NULL values\n"
    ".output FILENAME       Send output to FILENAME\n"
    ".output stdout         Send output to the screen\n"
    ".prompt MAIN CONTINUE  Replace the standard prompts\n"
    ".quit                  Exit this program\n"
    ".read FILENAME         Execute SQL in FILENAME\n"
    ".restore ?DB? FILE     Restore content of DB (default \"main\") from FILE\n"
    ".schema ?TABLE?        Show the CREATE statements\n"
    ".separator STRING      Change separator used by output mode and .import\n"
    ".show                  Show the current values for various settings\n"
    ".tables ?PATTERN?      List names of tables matching a LIKE pattern\n"
    ".timeout MS            Try opening locked tables for MS milliseconds\n"
    ".width NUM NUM ...     Set column widths for \"column\" mode\n";

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// Backslash escapes of an argument: \n, \t, \r, one to three octal digits;
// any other character after a backslash stands for itself.
std::string resolveBackslashes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      // A lone backslash at the end has nothing to escape and is dropped.
      if (++i >= text.size()) break;
      c = text[i];
      if (c == 'n') {
        c = '\n';
      } else if (c == 't') {
        c = '\t';
      } else if (c == 'r') {
        c = '\r';
      } else if (isOctal(c)) {
        int value = c - '0';
        // Each further digit shifts the value by three bits: \101 goes through 1 and 8 to 65, the
        // letter A. At most two more digits are taken, so \1012 is A and then the digit 2.
        for (int more = 0; more < 2 && i + 1 < text.size() && isOctal(text[i + 1]); ++more)
          value = (value << 3) + (text[++i] - '0');
        c = static_cast<char>(value);
      }
    }
    out += c;
  }
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The words of a meta-command line (after its "."): blanks separate them,
// single or double quotes enclose one (the rest of a longer line is
// ignored after 50).
Args splitArguments(std::string_view line) {
  Args args;
  // Starts past the dot. Each pass takes one word, and an empty pair of quotes still counts as
  // one, so ".nullvalue ''" has two words.
  size_t i = 1;
  while (i < line.size() && args.size() < kMaxArgs) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size()) break;
    if (line[i] == '\'' || line[i] == '"') {
      const char delim = line[i++];
      const size_t start = i;
      while (i < line.size() && line[i] != delim) ++i;
      std::string_view word = line.substr(start, i - start);
      // Steps over the closing quote; a quote left open takes the rest of the line. No blank is
      // needed after it, so 'a'b makes two words.
      if (i < line.size()) ++i;
      // Backslashes are resolved in double quotes and in bare words, but single quotes keep the
      // text as it is: '\t' stays two characters.
      args.push_back(delim == '"' ? resolveBackslashes(word) : std::string(word));
    } else {
      const size_t start = i;
      while (i < line.size() && !isBlank(line[i])) ++i;
      args.push_back(resolveBackslashes(line.substr(start, i - start)));
    }
  }
  return args;
}

// The command word is a prefix of name at least minLength long.
bool is(const std::string& word, std::string_view name, size_t minLength) {
  // minLength keeps commands with a common start apart: with 3 for both read and restore, "re"
  // fits neither.
  return word.size() >= minLength && word.size() <= name.size() && name.substr(0, word.size()) == word;
}

// "on" and "yes" (any case) are on; anything else is read as a number.
int onOff(const std::string& text) {
  if (iequalsAscii(text, "on") || iequalsAscii(text, "yes")) return 1;
  // "off", "no" and other words without leading digits give 0. A number comes back as it is, so
  // callers choose their test: bail, echo and headers take any non-zero value as on,
  // explainCommand only 1.
  return std::atoi(text.c_str());
}

std::string shortText(const std::string& text) { return text.substr(0, kShortText); }

// A letter or underscore, then letters, digits or underscores, ASCII only: t1 passes; 1t, my-table
// and an empty name do not.
bool isPlainName(const std::string& name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (name.empty() || !letter(name[0])) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// A prefix of a mode name is enough, and the order of the tests settles the shared ones: "l" and
// "li" give line and only "lis" reaches list, "c" gives column, "t" gives tcl. Moving a test
// changes what the short forms mean.
void modeCommand(ShellState& state, const Args& args) {
  const std::string& m = args[1];
  auto fits = [&m](std::string_view name) { return m.size() <= name.size() && name.substr(0, m.size()) == m; };
  if (fits("line") || fits("lines")) {
    state.mode = kShellLine;
  } else if (fits("column") || fits("columns")) {
    state.mode = kShellColumn;
  } else if (fits("list")) {
    state.mode = kShellList;
  } else if (fits("html")) {
    state.mode = kShellHtml;
  } else if (fits("tcl")) {
    state.mode = kShellTcl;
  } else if (fits("csv")) {
    state.mode = kShellCsv;
    // The separator outlives the mode: a later ".mode list" goes on using the comma until
    // something sets it again.
    state.separator = ",";
  } else if (fits("tabs")) {
    state.mode = kShellList;
    state.separator = "\t";
  } else if (fits("insert")) {
    state.mode = kShellInsert;
    const std::string table = args.size() > 2 ? args[2] : "table";
    // printInsert puts this text into its SQL unchanged, so a name that is not plain is quoted
    // here.
    state.insertTable = isPlainName(table) ? table : shell::quotedText(table);
  } else {
    shell::printErr("mode should be one of: column csv html insert line list tabs tcl\n");
  }
}

void explainCommand(ShellState& state, const Args& args) {
  static constexpr int kExplainWidths[] = {4, 13, 4, 4, 4, 13, 2, 13};
  const int value = args.size() >= 2 ? onOff(args[1]) : 1;
  ShellState::SavedExplain& saved = state.savedExplain;
  if (value == 1) {
    // Saved only on the first switch to explain. A second ".explain on" would otherwise save the
    // explain settings over the user's own, and ".explain off" could not bring them back.
    if (!saved.active) {
      saved.active = true;
      saved.mode = state.mode;
      saved.showHeader = state.showHeader;
      saved.widths = state.columnWidths;
    }
    state.mode = kShellExplain;
    state.showHeader = true;
    // Zero lets the columns after the eighth take their size from the first row.
    state.columnWidths.fill(0);
    for (size_t i = 0; i < std::size(kExplainWidths); ++i) state.columnWidths[i] = kExplainWidths[i];
  } else if (saved.active) {
    saved.active = false;
    state.mode = saved.mode;
    state.showHeader = saved.showHeader;
    state.columnWidths = saved.widths;
  }
}

// Columns without a number on the line keep the width they had. Zero, or text that is not a
// number, leaves the choice to fixColumnWidths.
void widthCommand(ShellState& state, const Args& args) {
  for (size_t j = 1; j < args.size() && j < kShellWidthCount; ++j)
    state.columnWidths[j - 1] = std::atoi(args[j].c_str());
}

// A file that cannot be opened is only reported, as it always was; a read
// refused for nesting, or a file that could not be read to its end (only a
// part of it ran), fails this ".read" and, through it, every one around it.
int readCommand(ShellState& state, const std::string& path) {
  // A change of this count during the read, however deep the refused ".read" was, makes this one
  // fail too.
  const int refusedBefore = state.readsRefused;
  // The errors in the file were reported as they were met.
  int errors = 0;
  const int rc = shellReadFile(state, path, errors);
  if (rc == kShellReadNotOpened) shell::printErr("cannot open \"%s\"\n", path.c_str());
  return state.readsRefused != refusedBefore || rc == kShellReadFailed ? 1 : 0;
}

// The commands that need no database; -1 when the line is none of them.
int settingCommand(ShellState& state, const Args& a) {
  // An entry fits by word and number of words together, and the tests run in order. A known
  // command with a wrong count falls through to -1: ".echo" alone ends in the message about
  // invalid arguments.
  const std::string& w = a[0];
  const size_t n = a.size();
  if (is(w, "bail", 3) && n == 2) {
    state.bailOnError = onOff(a[1]) != 0;
  } else if (is(w, "echo", 1) && n == 2) {
    state.echo = onOff(a[1]) != 0;
  } else if ((w == "e" && n == 1) || is(w, "exit", 2)) {
    // ".e" alone exits while ".e on" was taken by echo above, and ".ex" is exit because explain
    // needs three letters.
    return 2;
  } else if (is(w, "explain", 3) && n <= 2) {
    explainCommand(state, a);
  } else if ((is(w, "header", 1) || is(w, "headers", 1)) && n == 2) {
    state.showHeader = onOff(a[1]) != 0;
  } else if ((w == "h" && n == 1) || is(w, "help", 3)) {
    shell::printErr("%s", kHelp);
  } else if (is(w, "mode", 1) && (n == 2 || n == 3)) {
    modeCommand(state, a);
  } else if (is(w, "nullvalue", 1) && n == 2) {
    state.nullValue = shortText(a[1]);
  } else if (is(w, "output", 1) && n == 2) {
    (void)shellSetOutput(state, a[1]);  // a file that cannot be opened is printed; output stays standard
  } else if (is(w, "prompt", 1) && (n == 2 || n == 3)) {
    state.mainPrompt = shortText(a[1]);
    if (n == 3) state.continuePrompt = shortText(a[2]);
  } else if (is(w, "quit", 1)) {
    return 2;
  } else if (is(w, "read", 3) && n == 2) {
    return readCommand(state, a[1]);
  } else if (is(w, "separator", 2) && n == 2) {
    state.separator = shortText(a[1]);
  } else if (is(w, "show", 2)) {
    shell::showCommand(state);
  } else if (is(w, "width", 1)) {
    widthCommand(state, a);
  } else {
    return -1;
  }
  return 0;
}

// The commands that work on the database; -1 when the line is none of them.
int databaseCommand(ShellState& state, const Args& a) {
  const std::string& w = a[0];
  const size_t n = a.size();
  // Called in each branch only after the words fit, so a setting command or a mistyped word does
  // not open the database from here.
  auto openFailed = [&state] { return shellOpenDatabase(state) != 0; };
  if (is(w, "backup", 3) && (n == 2 || n == 3)) return openFailed() ? 1 : shell::backupCommand(state, a);
  if (is(w, "databases", 2)) {
    if (openFailed()) return 1;
    shell::databasesCommand(state);
  } else if (is(w, "dump", 1)) {
    // ".d" is dump, since databases needs two letters. The command word is taken off, and
    // dumpCommand gets only the patterns.
    return openFailed() ? 1 : shell::dumpCommand(state, Args(a.begin() + 1, a.end()));
  } else if (is(w, "genfkey", 1)) {
    if (openFailed()) return 1;
    (void)genfkeyCommand(state, Args(a.begin() + 1, a.end()));  // prints its own errors, as a meta-command does
  } else if (is(w, "import", 1) && n == 3) {
    // The number of words settles the short form: ".i" with two arguments is import, with one it
    // is indices.
    return openFailed() ? 1 : shell::importCommand(state, a);
  } else if (is(w, "indices", 1) && n == 2) {
    if (openFailed()) return 1;
    shell::indicesCommand(state, a);
  } else if (is(w, "load", 1) && (n == 2 || n == 3)) {
    if (openFailed()) return 1;
    shell::loadCommand(state, a);
  } else if (is(w, "restore", 3) && (n == 2 || n == 3)) {
    return openFailed() ? 1 : shell::restoreCommand(state, a);
  } else if (is(w, "schema", 1) && n <= 2) {
    if (openFailed()) return 1;
    shell::schemaCommand(state, a);
  } else if (is(w, "tables", 2) && n <= 2) {
    if (openFailed()) return 1;
    shell::tablesCommand(state, a);
  } else if (is(w, "timeout", 5) && n == 2) {
    if (openFailed()) return 1;
    // Text without a number gives 0, and zero or less turns the waiting off.
    sqlite3_busy_timeout(state.connection.get(), std::atoi(a[1].c_str()));
  } else {
    return -1;
  }
  return 0;
}

}  // namespace

int shellSetOutput(ShellState& state, const std::string& name) {
  (void)state.output.close();  // the old output's failure was the old command's
  if (name.empty() || name == "stdout") {
    state.outputName = "stdout";
    return 0;
  }
  // The old output is closed by now, so after a failure writes go to standard output, and the name
  // kept for ".show" must say so.
  if (!state.output.open(name)) {
    shell::printErr("cannot write to \"%s\"\n", name.c_str());
    state.outputName = "stdout";
    return 1;
  }
  state.outputName = name.substr(0, kOutputNameMax);
  return 0;
}

int shellMetaCommand(std::string_view line, ShellState& state) {
  const Args args = splitArguments(line);
  if (args.empty()) return 0;
  // No word fits both a database command and a setting command, so the two
  // groups can be tried one after the other.
  int rc = databaseCommand(state, args);
  if (rc >= 0) return rc;
  rc = settingCommand(state, args);
  if (rc >= 0) return rc;
  shell::printErr("unknown command or invalid arguments:  \"%s\". Enter \".help\" for help\n", args[0].c_str());
  // An unknown command is only reported; the result is 0, as for one that worked.
  return 0;
}

}  // namespace vorn
