/*
 * Turns the bytes of a selections file into entries of the day lists. The bytes are decoded as
 * UTF-16LE or UTF-8, cut into numbered lines and handed in file order to one Reader, which
 * remembers the current day section from line to line. readSelections and checkSelectionsText
 * share this path: the first fills the caller's settings and reports how many errors were added,
 * the second works on scratch settings and gives back the messages. A refused line is reported and
 * the reading goes on.
 */
#include "engine/selection/model/selections_file.h"

#include <new>
#include <string_view>
#include <vector>

#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"
#include "engine/selection/model/selection_convert.h"
#include "engine/selection/model/selection_convert_internal.h"
#include "engine/selection/model/selection_list.h"
#include "platform/errors.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

// The longest line text the file format allows (in characters); a longer line is
// reported instead of being cut into a different path.
constexpr size_t kMaxLineText = 32766;

struct FileLine {
  long number = 0;    // counted by line feeds, from 1
  std::string text;   // UTF-8
  bool decoded = true;
};

// Carriage returns and line feeds end lines, in any mix (the service's files
// end lines with CR CR LF); line feeds count the lines.
template <class Char>
std::vector<std::pair<long, std::basic_string_view<Char>>> splitLines(std::basic_string_view<Char> text) {
  std::vector<std::pair<long, std::basic_string_view<Char>>> out;
  long number = 1;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == Char('\n')) ++number;
    if (text[i] == Char('\n') || text[i] == Char('\r')) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && text[end] != Char('\r') && text[end] != Char('\n')) ++end;
    // The pieces are views into the caller's text, which must outlive them.
    out.emplace_back(number, text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::vector<FileLine> decodeUtf16(const std::string& bytes) {
  // An odd last byte is dropped: 7 bytes give 3 units.
  std::u16string units(bytes.size() / 2, u'\0');
  // The low byte comes first whatever the machine's byte order: 0x41 0x04 becomes 0x0441. The
  // unsigned casts keep bytes above 0x7F from being sign-extended into the other half.
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  std::u16string_view view(units);
  if (!view.empty() && view[0] == 0xFEFF) view.remove_prefix(1);
  std::vector<FileLine> lines;
  for (const auto& [number, piece] : splitLines(view)) {
    FileLine line;
    line.number = number;
    // Converted line by line, so one broken surrogate spoils its own line and not the file.
    line.decoded = UnicodeToUTF8(piece, line.text) == kConvOk;
    lines.push_back(std::move(line));
  }
  return lines;
}

// UTF-8 text is read as UTF-8. A line that is not valid UTF-8 is reported on
// its own; it is never reinterpreted as UTF-16 bytes.
std::vector<FileLine> decodeUtf8(SettingsConfig& config, RunState& run, const std::string& bytes) {
  std::string_view view(bytes);
  if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  std::u16string wide;
  // The converted text serves only this check and the length in the message; the lines below are
  // cut from the UTF-8 bytes.
  if (UTF8ToUnicode(view, wide) == kConvOk) {
    logMessage(nullptr, kLogDebug, "Converted file %s.sel to Unicode from UTF8, requested:%d converted:%d",
               config.baseName.c_str(), static_cast<int>(bytes.size()), static_cast<int>(wide.size()));
  } else {
    selectionError(run,
                   "B: file %s.sel (%u) does not appear to be UTF8 or Unicode, attempting to proceed anyways (MSDN "
                   "code: %d, reason: %s)",
                   config.baseName.c_str(), static_cast<unsigned>(bytes.size()), kConvInvalid,
                   "Invalid Unicode was found in a string.");
  }
  std::vector<FileLine> lines;
  for (const auto& [number, piece] : splitLines(view)) {
    FileLine line;
    line.number = number;
    line.text.assign(piece);
    line.decoded = isValidUtf8(piece);
    lines.push_back(std::move(line));
  }
  return lines;
}

// Takes the length from the lead byte alone: 0xC2 gives 2. It relies on valid UTF-8, since a stray
// continuation byte would give 4.
size_t utf8CharLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

// Whoever checks a text learns the line of every selection refused: a
// message of the conversion gets the line's number in front, and a refusal
// without a message gets one.
void nameLine(SelectionErrorCollector& collector, size_t said, int failed, long number, const std::string& line) {
  // Messages from index said on belong to this line, as said was the collector's size before the
  // line was taken. Those that already contain " on line " are left as they are.
  const std::string where = "Line " + std::to_string(number) + ": ";
  for (size_t i = said; i < collector.texts.size(); ++i)
    if (collector.texts[i].find(" on line ") == std::string::npos) collector.texts[i].insert(0, where);
  if (failed > 0 && collector.texts.size() == said)
    collector.texts.push_back(where + "the selection cannot be taken: " + line);
}

// Holds what lasts from one line to the next. Settings, run and path are references, so a Reader
// must not outlive them.
struct Reader {
  SettingsConfig& config;
  RunState& run;
  const std::string& path;
  std::string origin;
  SelectionsSyntax syntax;
  // Entries before the first section header go to Everyday.
  int day = kEveryday;

  // Formats must take the number, the path, then a and, where used, b, in this order. File text is
  // passed as an argument and never as the format, so a % in a path is not read as a conversion.
  void syntaxError(const char* format, long number, const std::string& a, const std::string& b = "") {
    selectionError(run, format, number, path.c_str(), a.c_str(), b.c_str());
  }

  void section(long number, const std::string& text) {
    // The opening bracket was already cut off as the operator. For "[Monday] x" the name is
    // "Monday", and what follows the closing bracket is ignored.
    size_t close = text.find(']');
    if (close == std::string::npos) {
      syntaxError("Syntax error on line %ld of selection file %s, missing a closing ] for line %s", number, text);
      return;
    }
    std::string name = text.substr(0, close);
    for (int i = 0; i < kSelectionDays; ++i) {
      if (iequalsAscii(name, kSelectionDayNames[static_cast<size_t>(i)])) {
        day = i;
        logMessage(nullptr, kLogDebug, "Selection line %ld Seperator [%s]", number, name.c_str());
        return;
      }
    }
    // day keeps its value here, as it does for a missing bracket, so the lines that follow still
    // go to the section before.
    syntaxError("Syntax error on line %ld of selection file %s, unknown day name found in line %s", number,
                text);
  }

  void line(const FileLine& l, bool first) {
    std::string_view t = l.text;
    while (!t.empty() && (t[0] == ' ' || t[0] == '\t' || t[0] == '\0')) t.remove_prefix(1);
    if (t.empty()) return;
    if (!l.decoded) {
      syntaxError("Syntax error on line %ld of selection file %s, the line is not valid UTF-8 or UTF-16 text%s",
                  l.number, "");
      return;
    }
    // A second byte-order mark in front of the header comment.
    if (first && t.substr(0, 4) == "\xEF\xBB\xBF#") t.remove_prefix(3);
    // The operator is one whole character, not one byte, so a message about an unknown one shows
    // it uncut.
    size_t opLength = std::min(utf8CharLength(static_cast<unsigned char>(t[0])), t.size());
    std::string opText(t.substr(0, opLength));
    std::string_view rest = t.substr(opLength);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    // The text ends at the first NUL; without one, find gives npos and substr keeps everything.
    std::string text(rest.substr(0, rest.find('\0')));
    if (text.size() > kMaxLineText) {
      syntaxError("Syntax error on line %ld of selection file %s, the line is longer than 32766 characters%s",
                  l.number, "");
      return;
    }
    // A multi-byte character becomes NUL, which matches no case and ends up as a bad operator.
    char op = opLength == 1 ? t[0] : '\0';
    switch (op) {
      case '[':
        section(l.number, text);
        break;
      case '&':
        // Only the service's syntax lets '&' fall through to be added like the other operators.
        if (syntax != SelectionsSyntax::kService) {
          badOperator(l.number, opText, text);
          break;
        }
        [[fallthrough]];
      case '+':
      case '-':
      case '%': {
        SelectionErrorCollector* collector = selectionErrorCollector();
        // Remembered before the call, so that nameLine can tell this line's messages from earlier
        // ones.
        const size_t said = collector ? collector->texts.size() : 0;
        int failed = addSelectionString(config, run, day, op, l.number, text, origin, 0);
        for (int i = 0; i < failed; ++i) countSelectionError(run);
        if (collector) nameLine(*collector, said, failed, l.number, opText + " " + text);
        break;
      }
      case '#':
      case '$':
      case '^':
        break;  // accepted, adds nothing
      default:
        badOperator(l.number, opText, text);
    }
  }

  void badOperator(long number, const std::string& opText, const std::string& text) {
    if (syntax == SelectionsSyntax::kService)
      syntaxError("Syntax error on line %ld of selection file [%s], found a '%s' and expecting a '+','-','&', or "
                  "'#' ; line [%s]",
                  number, opText, text);
    else
      syntaxError("Syntax error on line %ld of selection file [%s], found a '%s' and expecting a '+','-', or '#' "
                  "; line [%s]",
                  number, opText, text);
  }
};

// Every line of the file's bytes into the day lists; path names the file in
// messages and origins.
void readLines(SettingsConfig& config, RunState& run, const std::string& path, const std::string& bytes,
               SelectionsSyntax syntax) {
  // Every line's origin: the file's name from its last separator on.
  size_t slash = path.find_last_of('/');
  // The separator stays in the origin: "/data/day.sel" gives "/day.sel".
  Reader reader{config, run, path, slash == std::string::npos ? path : path.substr(slash), syntax};
  std::vector<FileLine> lines = looksLikeUtf16le(bytes) ? decodeUtf16(bytes) : decodeUtf8(config, run, bytes);
  for (size_t i = 0; i < lines.size(); ++i) reader.line(lines[i], i == 0);
}

SelectionsFileResult readFile(SettingsConfig& config, RunState& run, const std::string& path, SelectionsSyntax syntax) {
  std::string bytes;
  const platform::FileResult read = platform::readWholeFile(path, bytes);
  // A file that exists but holds no bytes is treated like a missing one.
  if (read.code == platform::kErrorFileNotFound || read.code == platform::kErrorPathNotFound ||
      (read.ok() && bytes.empty())) {
    logMessage(nullptr, kLogFatal, "Selection file is missing: %s", path.c_str());
    return SelectionsFileResult::kMissing;
  }
  if (!read.ok()) return SelectionsFileResult::kOpenFailed;
  readLines(config, run, path, bytes, syntax);
  return SelectionsFileResult::kRead;
}

}  // namespace

SelectionsFileResult readSelections(SettingsConfig& config, RunState& run, const std::string& path, int64_t* errors,
                                    SelectionsSyntax syntax) {
  if (path.empty()) return SelectionsFileResult::kNoPath;
  // Every problem met while reading is reported once and counted in the
  // run's errors; the file's error count is what this reading added.
  uint64_t before = selectionErrorCount(run);
  SelectionsFileResult result = SelectionsFileResult::kRead;
  try {
    // Runs before the file is opened, so the automatic exclusions are in the Everyday list even
    // when the file turns out to be missing. Their failures count towards this reading.
    int failed = readRegistrySelectionExclusions(config, run, kEveryday);
    for (int i = 0; i < failed; ++i) countSelectionError(run);
    result = readFile(config, run, path, syntax);
  } catch (const std::bad_alloc&) {
    result = SelectionsFileResult::kNoMemory;
  } catch (const std::exception&) {
    logMessage(nullptr, kLogInterrupt, "INTERRUPTED");
    result = SelectionsFileResult::kInterrupted;
  }
  int64_t count = static_cast<int64_t>(selectionErrorCount(run) - before);
  if (result == SelectionsFileResult::kRead && count > 0)
    logMessage(nullptr, kLogError, "%ld syntax errors encountered while parsing selection file [%s]",
               static_cast<long>(count), path.c_str());
  // Set on failures too, except for an empty path, which returned earlier and leaves errors
  // untouched.
  if (errors) *errors = count;
  return result;
}

std::vector<std::string> checkSelectionsText(const std::string& path, std::string_view text) {
  Settings scratch;
  scratch.config.path = platform::parentOf(path);
  // The reader's messages name the file by its base name.
  scratch.config.baseName = path.substr(path.find_last_of('/') + 1);
  if (scratch.config.baseName.ends_with(".sel")) scratch.config.baseName.resize(scratch.config.baseName.size() - 4);
  // Must exist before readLines runs: it is not passed along, and the reader finds it through
  // selectionErrorCollector().
  SelectionErrorCollector collector;
  try {
    readLines(scratch.config, scratch.run, path, std::string(text), SelectionsSyntax::kEngine);
  } catch (const std::bad_alloc&) {
    collector.texts.push_back("The selections could not be checked: out of memory");
  }
  freeSelections(scratch.config);
  // A member is not moved implicitly on return, so without std::move the messages would be copied.
  return std::move(collector.texts);
}

}  // namespace vorn
