// The shell's output: the stream, and how a result row is printed in each
// output mode.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/foundation/catalogue/sqlshell/sql_shell_internal.h"
#include "engine/foundation/text/printf_text.h"

namespace vorn {

namespace {

// Text held for a file before it is written: a dump's rows go out in large
// writes, not one per value.
constexpr size_t kHeldBytes = size_t{64} << 10;

}  // namespace

ShellOutput::~ShellOutput() { (void)close(); }  // nobody is left to tell

bool ShellOutput::open(const std::string& path) {
  (void)close();  // the file held before belonged to the command that opened it
  // Created as the C library creates files: the umask takes the rest away.
  return file_.open(path, platform::OpenMode::kCreateAlways, 0666) == 0;
}

// Gives -1 when the close or an earlier write to the file failed; this is how a write error
// reaches the caller, since write and drain return nothing. Held text must go out first, while the
// file is open.
int ShellOutput::close() {
  int rc = 0;
  if (file_.valid()) {
    drain();
    // The close stands first in the test, so the file is closed even when a write has failed.
    if (file_.close() != 0 || failed_) rc = -1;
  }
  held_.clear();
  failed_ = false;
  return rc;
}

void ShellOutput::write(std::string_view text) {
  if (text.empty()) return;
  // Standard output is not held back here: the C library has its own buffer for it.
  if (!file_.valid()) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) failed_ = true;
    return;
  }
  held_ += text;
  if (held_.size() >= kHeldBytes) drain();
}

void ShellOutput::flush() {
  if (file_.valid()) {
    drain();
  } else if (std::fflush(stdout) != 0) {
    failed_ = true;
  }
}

void ShellOutput::drain() {
  if (!held_.empty() && !file_.write(held_.data(), held_.size())) failed_ = true;
  // Emptied even after a failed write: failed_ keeps the failure, and held_ would otherwise grow
  // with each later write.
  held_.clear();
}

// A connection with statements not yet finalized is released after the last of them, where
// sqlite3_close would refuse and leave it open.
void SqliteCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

namespace shell {

namespace {

const char* orNull(const ShellState& state, const char* value) { return value ? value : state.nullValue.c_str(); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Optional sign, digits, optional point with digits after it, optional
// exponent with optional sign and digits: printed bare by insert mode.
bool looksLikeNumber(const char* z) {
  if (*z == '-' || *z == '+') ++z;
  if (!isDigit(*z)) return false;
  while (isDigit(*z)) ++z;
  if (*z == '.') {
    ++z;
    if (!isDigit(*z)) return false;
    while (isDigit(*z)) ++z;
  }
  if (*z == 'e' || *z == 'E') {
    ++z;
    if (*z == '-' || *z == '+') ++z;
    if (!isDigit(*z)) return false;
    while (isDigit(*z)) ++z;
  }
  // The whole text must be used up: -12.5e3 passes, while 12abc, 1e, 12. and .5 do not, and
  // printInsert then quotes them.
  return *z == 0;
}

// "%-*.*s": the text cut to width bytes, then padded with blanks.
std::string padded(const char* text, int width) {
  // strnlen stops at width, so a long value is not read to its end. At width 4, abcdef gives abcd
  // and ab gets two blanks.
  std::string out(text, strnlen(text, static_cast<size_t>(width < 0 ? 0 : width)));
  if (static_cast<int>(out.size()) < width) out.append(static_cast<size_t>(width) - out.size(), ' ');
  return out;
}

// Replaces the less-than sign and the ampersand, which is enough for text that stands between
// tags.
std::string htmlEscaped(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (*p == '<') {
      out += "&lt;";
    } else if (*p == '&') {
      out += "&amp;";
    } else {
      out += *p;
    }
  }
  return out;
}

bool csvNeedsQuotes(const ShellState& state, std::string_view text) {
  // Quotes tell an empty text from NULL, which csvField prints bare.
  if (text.empty()) return true;
  for (unsigned char c : text)
    if (c < 33 || c == '"' || c == '\'' || c >= 127) return true;
  // The separator can be longer than one character, so it is searched for as a whole. An empty one
  // is found in any text and would put quotes around every field.
  return !state.separator.empty() && text.find(state.separator) != std::string_view::npos;
}

std::string csvField(const ShellState& state, const char* value) {
  if (!value) return state.nullValue;
  std::string_view text(value);
  if (!csvNeedsQuotes(state, text)) return std::string(text);
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

void printLine(ShellState& state, const std::vector<const char*>& values, const std::vector<const char*>& names) {
  // Names are right-aligned to the longest, at least 5, so the equals signs line up.
  size_t width = 5;
  for (const char* name : names) width = std::max(width, std::strlen(name));
  if (state.rowCount++ > 0) state.output.write("\n");
  for (size_t i = 0; i < values.size(); ++i)
    printOut(state, "%*s = %s\n", static_cast<int>(width), names[i], orNull(state, values[i]));
}

// Widths come from ".width", or from the longer of the name (at least 10)
// and the first row's value.
void fixColumnWidths(ShellState& state, const std::vector<const char*>& values,
                     const std::vector<const char*>& names) {
  for (size_t i = 0; i < values.size() && i < kShellWidthCount; ++i) {
    // Zero or less means not set. Name id with value 7 then gives 10, and with a value of 15 bytes
    // it gives 15. The result goes to actualWidths, so columnWidths stays unset and the next
    // statement measures again.
    int w = state.columnWidths[i];
    if (w <= 0) {
      w = std::max(10, static_cast<int>(std::strlen(names[i])));
      w = std::max(w, static_cast<int>(std::strlen(orNull(state, values[i]))));
    }
    state.actualWidths[i] = w;
  }
}

// Columns past the array have no measured width and take 10.
int actualWidth(const ShellState& state, size_t i) { return i < kShellWidthCount ? state.actualWidths[i] : 10; }

void printColumns(ShellState& state, const std::vector<const char*>& values, const std::vector<const char*>& names) {
  const size_t n = values.size();
  auto gap = [n](size_t i) { return i + 1 == n ? "\n" : "  "; };
  // executeSQL sets rowCount to 0 for each statement, so widths are fixed and the header is
  // printed once per result, and a result without rows prints no header. The widths must come
  // first, because the header uses them.
  if (state.rowCount++ == 0) {
    fixColumnWidths(state, values, names);
    if (state.showHeader) {
      for (size_t i = 0; i < n; ++i) state.output.write(padded(names[i], actualWidth(state, i)) + gap(i));
      for (size_t i = 0; i < n; ++i) {
        const int w = actualWidth(state, i);
        state.output.write(std::string(static_cast<size_t>(std::max(w, 0)), '-') + gap(i));
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const char* value = orNull(state, values[i]);
    int w = actualWidth(state, i);
    // Explain mode widens the cell instead of cutting the value; the rest of that row moves right.
    if (state.mode == kShellExplain) w = std::max(w, static_cast<int>(std::strlen(value)));
    state.output.write(padded(value, w) + gap(i));
  }
}

void printList(ShellState& state, const std::vector<const char*>& values, const std::vector<const char*>& names) {
  const size_t n = values.size();
  // The count stands on the left so that it goes up with headers off too; behind showHeader it
  // would stay at 0.
  if (state.rowCount++ == 0 && state.showHeader) {
    for (size_t i = 0; i < n; ++i) {
      state.output.write(names[i]);
      state.output.write(i + 1 == n ? "\n" : state.separator);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    state.output.write(orNull(state, values[i]));
    if (i + 1 < n) {
      state.output.write(state.separator);
    } else {
      // Semi mode is list mode but for this ending, which closes each statement in the ".schema"
      // listing.
      state.output.write(state.mode == kShellSemi ? ";\n" : "\n");
    }
  }
}

void printHtml(ShellState& state, const std::vector<const char*>& values, const std::vector<const char*>& names) {
  if (state.rowCount++ == 0 && state.showHeader) {
    state.output.write("<TR>");
    for (const char* name : names) printOut(state, "<TH>%s</TH>", name);
    state.output.write("</TR>\n");
  }
  state.output.write("<TR>");
  for (const char* value : values) state.output.write("<TD>" + htmlEscaped(orNull(state, value)) + "</TD>\n");
  state.output.write("</TR>\n");
}

void printInsert(ShellState& state, const std::vector<const char*>& values) {
  ++state.rowCount;
  // Values come in as text without their type, so their form decides: 42 goes bare, it's becomes
  // 'it''s', and a null pointer becomes NULL, whatever nullValue says.
  std::string line = "INSERT INTO " + state.insertTable + " VALUES(";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) line += ",";
    if (!values[i]) {
      line += "NULL";
    } else if (looksLikeNumber(values[i])) {
      line += values[i];
    } else {
      line += quotedText(values[i]);
    }
  }
  state.output.write(line + ");\n");
}

void printTcl(ShellState& state, const std::vector<const char*>& values, const std::vector<const char*>& names) {
  if (state.rowCount++ == 0 && state.showHeader) {
    for (const char* name : names) state.output.write(cQuoted(name) + state.separator);
    state.output.write("\n");
  }
  // The separator follows the last value as well, unlike in list and csv modes.
  for (const char* value : values) state.output.write(cQuoted(orNull(state, value)) + state.separator);
  state.output.write("\n");
}

void printCsv(ShellState& state, const std::vector<const char*>& values, const std::vector<const char*>& names) {
  const size_t n = values.size();
  if (state.rowCount++ == 0 && state.showHeader) {
    for (size_t i = 0; i < n; ++i) state.output.write(csvField(state, names[i]) + (i + 1 < n ? state.separator : ""));
    state.output.write("\n");
  }
  for (size_t i = 0; i < n; ++i) state.output.write(csvField(state, values[i]) + (i + 1 < n ? state.separator : ""));
  state.output.write("\n");
}

// Finalizes the statement on each way out of the loop body in executeSQL, the error returns
// included.
struct StatementCloser {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

}  // namespace

void printOut(ShellState& state, const char* format, ...) {
  va_list args;
  va_start(args, format);
  state.output.write(vtextf(format, args));
  va_end(args);
}

// Does not go through state.output, so messages stay out of a file set by ".output".
void printErr(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

std::string cQuoted(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned: byte 0xE9 is 233 and prints as \351, where a negative char would turn into a
  // much longer octal number.
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      char octal[8];
      // Three digits even for small values, so a digit that follows is not taken into the escape:
      // byte 1 and then the character 2 give \0012.
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string quotedName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string quotedText(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

const char* modeName(int mode) {
  // Indexed by the mode, so the order must be that of the mode constants, with explain last. Other
  // numbers give list, which is also how printRow treats them.
  static constexpr const char* kNames[] = {"line", "column", "list", "semi", "html",
                                           "insert", "tcl", "csv", "explain"};
  return mode >= 0 && mode <= kShellExplain ? kNames[mode] : "list";
}

void printRow(ShellState& state, const std::vector<const char*>& values, const std::vector<const char*>& names) {
  switch (state.mode) {
    case kShellLine: printLine(state, values, names); break;
    case kShellColumn:
    case kShellExplain: printColumns(state, values, names); break;
    case kShellHtml: printHtml(state, values, names); break;
    case kShellInsert: printInsert(state, values); break;
    case kShellTcl: printTcl(state, values, names); break;
    case kShellCsv: printCsv(state, values, names); break;
    default: printList(state, values, names); break;
  }
}

int executeSQL(ShellState& state, std::string_view sql, std::string& error) {
  sqlite3* db = state.connection.get();
  const char* rest = sql.data();
  const char* end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    // The length is passed because a string_view need not end in a NUL byte. next is set to where
    // the following statement begins.
    int rc = sqlite3_prepare_v2(db, rest, static_cast<int>(end - rest), &raw, &next);
    if (rc != SQLITE_OK) {
      // Earlier statements have already run; later ones are not tried.
      error = sqlite3_errmsg(db);
      return rc;
    }
    std::unique_ptr<sqlite3_stmt, StatementCloser> st(raw);
    // SQLite reads the text only up to a NUL byte: a prepare that takes
    // nothing stands at one, and would stand there forever.
    if (!raw && next == rest) {
      error = "NUL byte in the SQL text; what follows it was not run";
      return SQLITE_ERROR;
    }
    rest = next ? next : end;
    if (!raw) continue;  // only blanks or comments
    state.rowCount = 0;
    const int columns = sqlite3_column_count(raw);
    std::vector<const char*> values(static_cast<size_t>(columns)), names(static_cast<size_t>(columns));
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      for (int i = 0; i < columns; ++i) {
        // These pointers last only until the next step, so printRow must be done with them within
        // this pass.
        values[static_cast<size_t>(i)] = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
        const char* name = sqlite3_column_name(raw, i);
        names[static_cast<size_t>(i)] = name ? name : "";
      }
      printRow(state, values, names);
    }
    if (rc != SQLITE_DONE) {
      // The message is copied before st finalizes the statement on return.
      error = sqlite3_errmsg(db);
      return rc;
    }
  }
  return SQLITE_OK;
}

}  // namespace shell
}  // namespace vorn
