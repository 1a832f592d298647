// Reading the INI file: decoding its bytes and cutting its text into keys and
// values for the key table.
#include <string>

#include "engine/foundation/config/ini.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"
#include "platform/errors.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

int undecodable(const SettingsConfig& s, size_t size, int code, const char* reason) {
  logMessage(nullptr, kLogError,
             "B: file %s.ini (%u) does not appear to be UTF8 or Unicode, attempting to proceed anyways (MSDN code: "
             "%d, reason: %s)",
             s.baseName.c_str(), static_cast<unsigned>(size), code, reason);
  return -3;
}

// The number of the line that begins at the end of the text (1 for the first).
unsigned lineNumberAtEnd(std::string_view text) {
  unsigned line = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++line;
  }
  return line;
}

void reportCutLine(std::string_view text, const std::string& path, const char* how) {
  logMessage(path.c_str(), kLogWarning, "INI file [%s]: line %u is cut short (%s); the file may be incomplete",
             path.c_str(), lineNumberAtEnd(text), how);
}

// UTF-16LE with an odd number of bytes has lost the half of its last
// character, and perhaps everything after it.
bool looksLikeCutUtf16le(std::string_view bytes) {
  return bytes.size() % 2 != 0 && looksLikeUtf16le(bytes.substr(0, bytes.size() - 1));
}

// The file's text as UTF-8. UTF-16LE is recognised by looksLikeUtf16le (a
// byte-order mark, or the zero high bytes of mostly-Latin text); anything
// else must be UTF-8. Text that is neither, text cut inside a UTF-16
// character and text holding a NUL (which would end the text there and
// drop every later setting) are refused rather than guessed at: parsing them
// would store defaults or mangled values and the next write would make that
// permanent.
int decodeIniText(const SettingsConfig& s, const std::string& path, std::string bytes, std::string& text,
                  bool& fromUtf8) {
  fromUtf8 = false;
  const size_t size = bytes.size();
  int rc;
  if (looksLikeCutUtf16le(bytes)) {
    if (utf16leBytesToUtf8(std::string_view(bytes).substr(0, bytes.size() - 1), text) == 0)
      reportCutLine(text, path, "half a character at the end");
    return undecodable(s, size, kConvInvalid, "The text ends in half a UTF-16 character.");
  }
  if (looksLikeUtf16le(bytes)) {
    rc = utf16leBytesToUtf8(bytes, text);
  } else {
    rc = isValidUtf8(bytes) ? 0 : kConvInvalid;
    if (rc == 0) {
      text = std::move(bytes);
      fromUtf8 = true;
      std::u16string units;
      (void)UTF8ToUnicode(text, units);  // only the count for the debug line below
      logMessage(nullptr, kLogDebug, "Converted file %s.ini to Unicode from UTF8, requested:%d converted:%d",
                 s.baseName.c_str(), static_cast<int>(text.size()), static_cast<int>(units.size()));
    }
  }
  if (rc != 0) return undecodable(s, size, rc, "Invalid Unicode was found in a string.");
  if (text.find('\0') != std::string::npos)
    return undecodable(s, size, kConvInvalid, "A NUL character was found in the text.");
  return 0;
}

// A last line without a line end is reported: the file may have been cut
// there. True when the line holds more than blanks.
bool lastLineIsCut(std::string_view text, const std::string& path) {
  const size_t lineEnd = text.find_last_of("\r\n");
  const std::string_view last = lineEnd == std::string_view::npos ? text : text.substr(lineEnd + 1);
  if (last.find_first_not_of(" \t") == std::string_view::npos) return false;
  reportCutLine(text.substr(0, text.size() - last.size()), path, "no line end");
  return true;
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

int parseIniText(SettingsConfig& s, std::string_view t, const std::string& path, IniErrors& found) {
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
    const int errorsBefore = errors;
    int rc = parseINIKey(s, line.key, line.value, errors, path, known);
    if (known && errors != errorsBefore) found.refusedKeys.emplace_back(line.key);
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
    ++found.unknownKeys;
  }
  found.refusedValues = errors - found.unknownKeys;
  return errors;
}

}  // namespace

int parseINI(SettingsConfig& s, const std::string& path) {
  IniErrors errors;
  return parseINI(s, path, errors);
}

int parseINI(SettingsConfig& s, const std::string& path, IniErrors& found) {
  found = IniErrors{};
  std::string bytes;
  if (!platform::readWholeFile(path, bytes).ok()) {
    logMessage(path.c_str(), kLogError, "ERROR: Unable to open INI file in parseINI() [%s]", path.c_str());
    return -1;
  }
  if (bytes.empty()) return 0;
  std::string text;
  bool fromUtf8 = false;
  int rc = decodeIniText(s, path, std::move(bytes), text, fromUtf8);
  if (rc != 0) return rc;
  const bool cut = lastLineIsCut(text, path);
  if (text.empty() || !isLineEnd(text.back())) text += "\r\n";
  int errors = parseIniText(s, text, path, found);
  // A UTF-8 file becomes UTF-16 from now on. A file with errors is left as
  // the user wrote it: rewriting it would drop the lines that failed; so is a
  // file whose last line was cut, so that reading it never makes the cut
  // permanent.
  // A file that names no organization stops every run: it is left as it
  // is, never written back in the settings' own form as if it were whole.
  // A failed rewrite is logged by the writer; the record read stands.
  if (fromUtf8 && errors == 0 && !cut && !s.organization.empty()) (void)writeINI(s);
  return errors == 0 ? 0 : -100 - errors;
}

}  // namespace vorn
