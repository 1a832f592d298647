// The INI file "<program folder>/<base>.ini": flat key=value lines read into
// the settings record's configuration (sections and ';' comments carry no
// meaning when read), written back from it as UTF-16LE with a byte-order mark
// and CR LF line ends in the sections Info, Alerts, Backup, EMail, Logs,
// Schedule, User and Expert. The reader and the writer take the configuration
// alone: nothing else of the record is ever read from or written to the file.
#pragma once
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/config/settings.h"

namespace vorn {

// Reads the file into the record. Accepts UTF-16LE (with or without a
// byte-order mark) and UTF-8; a UTF-8 file that parsed without errors is
// rewritten as UTF-16LE. 0; -1 the file cannot be read; -3 its text is
// neither valid UTF-16LE nor valid UTF-8, holds a NUL character, or is
// UTF-16LE with an odd number of bytes (nothing applied, the file left as it
// is); -100 - n for n syntax errors. An empty file gives 0 and changes
// nothing. A last line without a line end is reported as perhaps cut short,
// with its number, and keeps a UTF-8 file from being rewritten.
[[nodiscard]] int parseINI(SettingsConfig& s, const std::string& path);

// The syntax errors of a parseINI, by kind: values that their key's check
// refused (the record holds the key's fallback, or the value as read when
// the key has none) and lines whose key the table does not know.
struct IniErrors {
  int refusedValues = 0;
  int unknownKeys = 0;
  std::vector<std::string> refusedKeys;  // the key of each refused value, as the file names it
};
[[nodiscard]] int parseINI(SettingsConfig& s, const std::string& path, IniErrors& errors);

// Applies one key. The key may be any beginning of a table entry's name (case
// ignored); the first matching entry wins. 1 when an entry matched (also for
// keys accepted and ignored, and for values that failed their check, which
// add one to errorCount); 0 when none matched (keyKnown cleared) or when
// lockGUI is already set (keyKnown stays set). filePath names the source in
// messages ("COMMAND_LINE" for the -settings command).
[[nodiscard]] int parseINIKey(SettingsConfig& s, std::string_view key, std::string_view value, int& errorCount,
                              std::string_view filePath, bool& keyKnown);

// A number of the record that the reader would refuse: its field, named as
// the key with the part of the value it holds ("compression", "monfrihr"
// for monfri's hour), and the values allowed ("[0..9]"; "[1..]" has no
// upper limit).
struct IniRefusal {
  std::string field;
  std::string allowed;
};
// The first such number (or values of one key that do not hold together,
// such as a date the calendar lacks), in the key table's order; false when
// every number of the record would be taken as it is.
[[nodiscard]] bool findRefusedIniValue(const SettingsConfig& s, IniRefusal& found);

// The same for the one key that parseINIKey would apply, and, for a folder
// key, the folder itself (usableFolder): what "-settings" checks before it
// writes.
[[nodiscard]] bool findRefusedIniKey(const SettingsConfig& s, std::string_view key, IniRefusal& found);

// The first folder key whose folder s changes from before's to one the
// engine cannot use (usableFolder): what a console save checks. A folder
// left as it was is not looked at again.
[[nodiscard]] bool findRefusedFolderChange(const SettingsConfig& before, const SettingsConfig& s, IniRefusal& found);

// The keys that only this installation sets (the key table marks them: a
// key that runs or names a program, a folder the engine writes into, the
// peers and keys that bring programs in): those whose value in s differs
// from own's, each with its value in s as the writer writes it.
struct IniKeyValue {
  std::string key;
  std::string value;
};
std::vector<IniKeyValue> differingOwnKeys(const SettingsConfig& s, const SettingsConfig& own);
// Gives to every such key's value that from holds.
void keepOwnKeys(SettingsConfig& to, const SettingsConfig& from);

// Every number of the record that the reader takes only within bounds, in
// the key table's order, named as findRefusedIniValue names it: the console
// shows these ranges beside its fields. high is empty when the number has
// no upper limit but its field's own.
struct IniRange {
  std::string field;
  int64_t low = 0;
  std::optional<int64_t> high;
};
std::vector<IniRange> iniRanges();

// Gives the key that parseINIKey would apply the value it has in good: each
// number of its bounds, or else the value as the writer writes it. A reader
// that keeps a last good value for a refused one (the service) uses it.
void keepIniKey(SettingsConfig& s, const SettingsConfig& good, std::string_view key);

// The values the key that parseINIKey would apply takes ("compression [0..9]",
// "monfrihr [0..23], monfrimin [0..59]", "logs an absolute folder ..."); empty
// for a key without bounds.
std::string iniKeyBounds(std::string_view key);

// "<path>/<baseName>.ini".
std::string iniPathOf(const SettingsConfig& config);

// Writes the whole file atomically (temporary file, fsync, rename). 0; the
// number of values that cannot be written (a line break in a text, text that
// is not UTF-8), and the file is then left as it was; -1 when the file cannot
// be written at all.
[[nodiscard]] int writeINI(const SettingsConfig& s);

// A UTF-16LE text file being assembled in memory; commitUtf16File writes it
// with its byte-order mark atomically.
struct Utf16File {
  std::string bytes;  // UTF-16LE, without the byte-order mark
};
[[nodiscard]] uint32_t commitUtf16File(const Utf16File& f, const std::string& path);

// The INI file's bytes (byte-order mark first) as writeINI writes them, with
// the given local time in the Version comment. failedLines counts the values
// that cannot be written (they are missing from the bytes); a comment that
// cannot be written is left out and not counted, as it carries no setting.
std::string formatINI(const SettingsConfig& s, const std::tm& now, int& failedLines);

// The line writers: 0 when the line was added, else the Windows error (1113
// for text that is not valid UTF-8, 13 for a value holding a line break,
// which would smuggle further keys into the file).
[[nodiscard]] int iniWriteEmptyLine(Utf16File& f);
int iniWriteComment(Utf16File& f, std::string_view text);
int iniWriteSection(Utf16File& f, std::string_view name);
int iniWriteTextKey(Utf16File& f, std::string_view key, std::string_view text);
int iniWriteIntKey(Utf16File& f, std::string_view key, int32_t value);

// Adds text with every line ending in exactly one CR LF: each CR LF pair and
// each lone CR or LF becomes CR LF. Returns expectedBytes when the whole text
// was added, -1 when it is not valid UTF-8 (nothing added).
[[nodiscard]] int writeTextFoldCRLF(Utf16File& f, std::string_view text, int expectedBytes);

}  // namespace vorn
