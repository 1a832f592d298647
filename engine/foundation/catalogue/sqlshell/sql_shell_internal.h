// What the parts of the SQL shell share among themselves.
#pragma once
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/catalogue/sqlshell/sql_shell.h"
#include "platform/fs/line_reader.h"

namespace vorn::shell {

// Formatted text to the state's output / to standard error.
void printOut(ShellState& state, const char* format, ...) __attribute__((format(printf, 2, 3)));
void printErr(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A text as a C string: in double quotes, backslash, tab, line feed and
// carriage return escaped, other non-printable bytes as three octal digits.
std::string cQuoted(std::string_view text);
// An SQL identifier in double quotes, inner double quotes doubled.
std::string quotedName(std::string_view name);
// An SQL text literal in single quotes, inner single quotes doubled.
std::string quotedText(std::string_view text);

const char* modeName(int mode);

// A file the shell reads, opened: none after a failure (the last error
// says why).
std::optional<platform::LineReader> openInputFile(const std::string& path);

// One line of any length without its line feed, from in or, when in is
// null, from standard input. kEnd at the end of input when nothing was
// read; a read of in that failed gives kFailed and no line (a part of one
// is never run); one of standard input that failed ends it.
[[nodiscard]] platform::LineRead readLine(platform::LineReader* in, std::string& line);

// One result row through the output mode: values (null pointer for NULL)
// and column names. Counts the row.
void printRow(ShellState& state, const std::vector<const char*>& values, const std::vector<const char*>& names);

// Runs every statement of sql on the state's connection, each result row
// through the output mode (rowCount starts again for each statement). 0, or
// the SQLite code of the first failure with its text in error; a NUL byte
// ends the statements there with SQLITE_ERROR.
[[nodiscard]] int executeSQL(ShellState& state, std::string_view sql, std::string& error);

// Keeps mode, headers and widths while a command prints its own way.
class ModeGuard {
 public:
  explicit ModeGuard(ShellState& state)
      : state_(state), mode_(state.mode), header_(state.showHeader), widths_(state.columnWidths) {}
  ~ModeGuard() {
    state_.mode = mode_;
    state_.showHeader = header_;
    state_.columnWidths = widths_;
  }
  ModeGuard(const ModeGuard&) = delete;
  ModeGuard& operator=(const ModeGuard&) = delete;

 private:
  ShellState& state_;
  int mode_;
  bool header_;
  std::array<int, kShellWidthCount> widths_;
};

// Sets shellstatic()'s text while a pattern command runs.
class StaticText {
 public:
  StaticText(ShellState& state, std::string text) : state_(state) { state_.staticText = std::move(text); }
  ~StaticText() { state_.staticText.reset(); }
  StaticText(const StaticText&) = delete;
  StaticText& operator=(const StaticText&) = delete;

 private:
  ShellState& state_;
};

using Args = std::vector<std::string>;

// The commands that list the schema (sql_shell_listings.cpp).
void schemaCommand(ShellState& state, const Args& args);
void tablesCommand(ShellState& state, const Args& args);
void indicesCommand(ShellState& state, const Args& args);
void databasesCommand(ShellState& state);
void showCommand(ShellState& state);

// ".dump" (sql_shell_dump.cpp): 0, or 1 when the database could not be read
// for a reason other than damage, or the output could not be written.
[[nodiscard]] int dumpCommand(ShellState& state, const Args& patterns);

// The commands that copy data in and out (sql_shell_copy.cpp); each returns
// the meta-command result.
[[nodiscard]] int backupCommand(ShellState& state, const Args& args);
[[nodiscard]] int restoreCommand(ShellState& state, const Args& args);
[[nodiscard]] int importCommand(ShellState& state, const Args& args);
void loadCommand(ShellState& state, const Args& args);

}  // namespace vorn::shell
