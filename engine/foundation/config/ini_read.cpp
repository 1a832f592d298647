// Reading the INI file: decoding its bytes and cutting its text into keys and
// values for the key table.
#include <string>

#include "engine/foundation/config/ini.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace vorn {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

// The file's text as UTF-8. UTF-16LE is recognised by looksLikeUtf16le (a
// byte-order mark, or the zero high bytes of mostly-Latin text); anything
// else must be UTF-8. Text that is neither is refused rather than guessed at:
// parsing it would store mangled values and the rewrite would make that
// permanent.
int decodeIniText(const Settings& s, std::string bytes, std::string& text, bool& fromUtf8) {
  fromUtf8 = false;
  int rc;
  if (looksLikeUtf16le(bytes)) {
    if (bytes.size() % 2 != 0) bytes.push_back('\0');  // a cut-off last unit: its low byte
    rc = utf16leBytesToUtf8(bytes, text);
  } else {
    rc = isValidUtf8(bytes) ? 0 : kConvInvalid;
    if (rc == 0) {
      text = std::move(bytes);
      fromUtf8 = true;
      std::u16string units;
      UTF8ToUnicode(text, units);
      logMessage(nullptr, kLogDebug, "Converted file %s.ini to Unicode from UTF8, requested:%d converted:%d",
                 s.baseName.c_str(), static_cast<int>(text.size()), static_cast<int>(units.size()));
    }
  }
  if (rc != 0) {
    logMessage(nullptr, kLogError,
               "B: file %s.ini (%u) does not appear to be UTF8 or Unicode, attempting to proceed anyways (MSDN code: "
               "%d, reason: %s)",
               s.baseName.c_str(), static_cast<unsigned>(bytes.size()), rc, "Invalid Unicode was found in a string.");
    return -3;
  }
  // The text ends at its first NUL, as a terminated text does.
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return 0;
}

struct KeyLine {
  std::string_view key, value;
};

// Cuts the key and value of the line at i and moves i past the value and the
// blanks and line ends after it.
KeyLine cutKeyLine(std::string_view t, size_t& i) {
  KeyLine line;
  size_t k = i;
  while (i < t.size() && !isBlank(t[i]) && t[i] != '=') ++i;
  line.key = t.substr(k, i - k);
  while (i < t.size() && isBlank(t[i])) ++i;
  if (i < t.size() && t[i] == '=') ++i;
  while (i < t.size() && isBlank(t[i])) ++i;
  size_t v = i;
  while (i < t.size() && !isLineEnd(t[i])) ++i;
  size_t end = i;
  while (end > v + 1 && isBlank(t[end - 1])) --end;  // the first character always stays
  std::string_view value = t.substr(v, end - v);
  if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
    value.remove_prefix(1);
    if (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
  }
  line.value = value;
  while (i < t.size() && (isBlank(t[i]) || isLineEnd(t[i]))) ++i;
  return line;
}

int parseIniText(Settings& s, std::string_view t, const std::string& path) {
  int errors = 0;
  size_t i = 0;
  if (t.substr(0, 3) == "\xEF\xBB\xBF") i = 3;  // U+FEFF
  for (;;) {
    while (i < t.size() && isBlank(t[i])) ++i;
    if (i >= t.size()) break;
    if (t[i] == ';' || t[i] == '[') {  // comments and section lines mean nothing when read
      while (i < t.size() && !isLineEnd(t[i])) ++i;
      while (i < t.size() && isLineEnd(t[i])) ++i;
      continue;
    }
    size_t lineStart = i;
    KeyLine line = cutKeyLine(t, i);
    bool known = true;
    int rc = parseINIKey(s, line.key, line.value, errors, path, known);
    if (known) continue;
    if (i >= t.size()) break;  // an unknown key on the last line is let pass
    if (rc != 0) continue;
    // The message names the unknown key but never shows its value: a
    // misspelt secret setting must not put the secret into the session log.
    std::string shown(line.key);
    std::string ch = lineStart < t.size() ? std::string(1, t[lineStart]) : std::string();
    logMessage(path.c_str(), kLogFatal,
               "i:[%u] length[%u]==length[%u] char[%s] Syntax error encountered in INI file [%s] starting with line "
               "[%s]",
               static_cast<unsigned>(lineStart), static_cast<unsigned>(t.size()), static_cast<unsigned>(t.size()),
               ch.c_str(), path.c_str(), shown.c_str());
    ++errors;
  }
  return errors;
}

}  // namespace

int parseINI(Settings& s, const std::string& path) {
  std::string bytes;
  if (platform::readWholeFile(path, bytes) != 0) {
    logMessage(path.c_str(), kLogError, "ERROR: Unable to open INI file in parseINI() [%s]", path.c_str());
    return -1;
  }
  if (bytes.empty()) return 0;
  std::string text;
  bool fromUtf8 = false;
  int rc = decodeIniText(s, std::move(bytes), text, fromUtf8);
  if (rc != 0) return rc;
  if (text.empty() || !isLineEnd(text.back())) text += "\r\n";
  int errors = parseIniText(s, text, path);
  // A UTF-8 file becomes UTF-16 from now on. A file with errors is left as
  // the user wrote it: rewriting it would drop the lines that failed.
  if (fromUtf8 && errors == 0) writeINI(s);
  return errors == 0 ? 0 : -100 - errors;
}

}  // namespace vorn
