// The SQL shell over SQLite databases: for inspecting and repairing the
// catalogues (fs.db, the vault databases, status.db) by hand, and the
// machinery the database rebuild uses to dump a database as SQL text and
// read it back.
//
// Lines are read, SQL statements collected until SQLite judges them complete
// and run, and their rows printed in one of nine output modes; a line that
// begins with "." is a meta-command (".help" lists them). SQL typed into the
// shell is run as it is: that is what the shell is for.
//
// Everything a run needs lives in its ShellState, so a rebuild never shares
// prompts, flags or a connection with a shell. Nothing here ends the
// process: failures are printed and returned.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/file_handle.h"
#include "platform/result_codes.h"

struct sqlite3;

namespace platform {
class LineReader;
}

namespace vorn {

// Output modes, in the order ".show" names them.
enum ShellMode : int {
  kShellLine = 0,     // one "name = value" line per column, rows apart
  kShellColumn = 1,   // left-aligned columns (".width")
  kShellList = 2,     // values joined by the separator
  kShellSemi = 3,     // list, each row ended by ";"
  kShellHtml = 4,     // <TR><TD>..</TD></TR>
  kShellInsert = 5,   // INSERT INTO <table> VALUES(..);
  kShellTcl = 6,      // C-quoted values, each followed by the separator
  kShellCsv = 7,      // comma-separated values
  kShellExplain = 8,  // column, long values printed whole
};
constexpr int kShellWidthCount = 100;

// Where the shell writes: standard output, or a file it opened (binary).
// What goes to a file is gathered and written in large pieces: at a
// flush, when much is held, and at the close.
class ShellOutput {
 public:
  ShellOutput() = default;
  ~ShellOutput();
  ShellOutput(const ShellOutput&) = delete;
  ShellOutput& operator=(const ShellOutput&) = delete;

  bool toStandardOutput() const { return !file_.valid(); }
  // Opens path for writing (truncated); false when it cannot be opened,
  // standard output is then selected. A file held before is closed first.
  [[nodiscard]] bool open(const std::string& path);
  // Closes an opened file and selects standard output: 0, or -1 when a
  // write or the close itself failed (the file is then incomplete).
  [[nodiscard]] int close();
  void write(std::string_view text);
  // Pushes held text out; a failure counts as a failed write.
  void flush();
  // A write since the last open failed.
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  // Writes what the file's text held; a failure counts as a failed write.
  void drain();

  platform::FileHandle file_;  // none for standard output
  std::string held_;
  bool failed_ = false;
};

struct SqliteCloser {
  void operator()(sqlite3* db) const;
};
using ShellConnection = std::unique_ptr<sqlite3, SqliteCloser>;

struct ShellState {
  ShellConnection connection;  // none until first needed
  bool echo = false;           // print every input line first
  int rowCount = 0;            // rows printed by the current statement
  ShellOutput output;
  bool writableSchemaOn = false;  // ".dump" wrote "PRAGMA writable_schema=ON;"
  int mode = kShellList;
  bool showHeader = false;
  std::string insertTable;  // insert mode's table, already quoted as needed
  std::string separator = "|";
  std::array<int, kShellWidthCount> columnWidths{};  // ".width"; 0 automatic
  std::array<int, kShellWidthCount> actualWidths{};  // of the current result
  std::string nullValue;
  struct SavedExplain {
    bool active = false;
    int mode = kShellList;
    bool showHeader = false;
    std::array<int, kShellWidthCount> widths{};
  } savedExplain;
  std::string outputName;    // "stdout" or empty for standard output
  std::string databaseName;  // the database file (UTF-8)

  bool bailOnError = false;
  bool interactive = false;  // prompts, "SQL error:" without a line number
  std::string programName = "vorn";
  std::string mainPrompt = "db> ";
  std::string continuePrompt = "   ...> ";
  // What shellstatic() returns: the pattern of the running ".dump",
  // ".schema", ".tables" or ".indices"; NULL when none runs.
  std::optional<std::string> staticText;
  // SQL errors are printed on standard output; a quiet rebuild keeps them
  // to its own result.
  bool showSQLErrors = true;
  // ".load" may load an extension library. Only the shell a person runs
  // allows it; SQL itself can never load one (load_extension() stays off).
  bool extensionLoadingAllowed = false;
  // The run's stop request (its cancel flag); none when null. Once raised,
  // the running statement is interrupted and no further input is read.
  const std::atomic<int32_t>* stopFlag = nullptr;
  // Files being read through shellReadFile, one inside the other.
  int readDepth = 0;
  // Reads refused for being nested too deep, ever: a ".read" fails when this
  // grew while its file was read, so the refusal reaches every level.
  int readsRefused = 0;
};

// How deep ".read" files may be nested: a file that reads itself, directly
// or through others, ends with an error here instead of exhausting the stack.
constexpr int kShellReadDepthMax = 25;

// Back to the start: no connection, standard output, list mode, separator
// "|", prompts "db> " and "   ...> ", every flag off, no stop flag.
void shellInitState(ShellState& state);

// Opens the state's database file unless a connection is open: makes it the
// state's connection and registers shellstatic() on it, and with a stop flag
// a progress handler that interrupts a statement once the flag is raised. 0,
// or 1 after "Unable to open database "%s": %s\n" on standard error.
[[nodiscard]] int shellOpenDatabase(ShellState& state);
// Closes the connection (insertTable is cleared); a failure prints
// "error closing database: %s\n" on standard error and gives 1.
[[nodiscard]] int shellCloseDatabase(ShellState& state);

// One meta-command line (with its "."): 0 done (also when it only printed a
// failure), 1 when ".backup", ".restore" or ".import" could not start,
// ".dump" could not read or write the database, or a ".read" was refused for
// nesting or its file could not be read to its end (its own or one inside
// it), 2 for ".exit" and ".quit".
[[nodiscard]] int shellMetaCommand(std::string_view line, ShellState& state);

// Reads and runs lines from `in`, or from standard input (with prompts when
// interactive) when `in` is null, until the end, an exit, a bail, a stop
// request or a read of `in` that failed (readFailed tells: the input was
// cut short there, for the caller to report). The number of errors.
[[nodiscard]] int shellProcessInput(ShellState& state, platform::LineReader* in, bool& readFailed);

// ".read": runs a file as input, errors receiving the number of errors in it
// (0 when it was not read). 0 when it was read; kShellReadNotOpened when it
// cannot be opened; kShellReadTooDeep after "Error: .read files nested more
// than 25 deep; "%s" not read\n" on standard error when kShellReadDepthMax
// files are being read already; kShellReadFailed after "Error: reading "%s"
// failed; the rest of it was not run\n" on standard error when a read of the
// file failed (what came before the failure was run).
constexpr int kShellReadNotOpened = platform::code(platform::Result::Failed);
constexpr int kShellReadTooDeep = -2;
constexpr int kShellReadFailed = -3;
[[nodiscard]] int shellReadFile(ShellState& state, const std::string& path, int& errors);
// ".output": "stdout" (or empty) selects standard output, any other name a
// file opened for writing. 0, or 1 after "cannot write to "%s"\n" on
// standard error (standard output is then selected).
[[nodiscard]] int shellSetOutput(ShellState& state, const std::string& name);

// The shell as a program: args are the program name, then options and the
// database file name (all UTF-8). The number of errors of the input read; 1
// for a bad option, "-help" or a database that cannot be opened; 0 for
// "-version". A raised stop flag interrupts the running statement and ends
// the input (the caller reports the stop).
[[nodiscard]] int sqlShellMain(const std::vector<std::string>& args, const std::atomic<int32_t>* stopFlag = nullptr);

}  // namespace vorn
