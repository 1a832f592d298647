// The INI key table, one row per key for both directions: the reader
// (parseINIKey) searches it for the key of a line, the writer (formatINI)
// walks it section by section. A key the reader takes is therefore one the
// writer writes, and the other way round, unless its row says where else the
// value lives. Internal to the config folder and its tests.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn {

// One value being applied to the record (defined in ini_keys.cpp).
struct IniKeyContext;

// Where a key is written. kKeyChain: read from the INI, but stored in the key
// chain, never written to the INI; kIgnored: accepted when read, carries no
// setting.
enum class IniSection { kAlerts, kBackup, kEMail, kLogs, kSchedule, kUser, kExpert, kKeyChain, kIgnored };

// A number of the record that the reader takes only within [low, high]. The
// console and "-settings" check the same bounds, so that nothing they store
// is refused when read. A refused number takes the fallback, when there is
// one, and otherwise stays as read.
struct IniBound {
  const char* part;                          // added to the key's name: "" for the whole value, "hr", "day"...
  int32_t SettingsConfig::*field;            // the number checked,
  uint32_t SettingsConfig::*unsignedField;   // or this one (exactly one of the two is set)
  int64_t low, high;
  std::optional<int64_t> fallback;
};

// What the values of a row must hold together, beyond each number's bounds
// (a date that exists): checked where bounds are, refused with the row's
// name and the text allowed.
struct IniRowCheck {
  bool (*holds)(const SettingsConfig&);
  const char* allowed;
};

struct IniKey {
  const char* name;  // as written; the reader takes any beginning of it
  bool full;         // the reader wants the whole name at the start of the key
  int (*apply)(SettingsConfig&, IniKeyContext&);
  IniSection section;
  int place;  // the line's place in its section
  // The value to write; false when the record's value is not written.
  bool (*show)(const SettingsConfig&, std::string& value);
  // The numbers the value must keep within, and the reader's message (after
  // "Syntax error encountered in INI file [<source>], ") when one does not.
  std::span<const IniBound> bounds = {};
  const char* refusal = nullptr;
  const IniRowCheck* check = nullptr;
  // A folder the engine makes, reads or writes: the console and "-settings"
  // take only one it can use (usableFolder).
  bool folder = false;
  // Set for the keys that only this installation may set: a key that runs or
  // names a program, a folder the engine writes into, or the peers and keys
  // that bring programs and commands in. An INI file that comes from
  // elsewhere (a take-over) keeps this installation's values of them, and
  // the console changes them only with its password. Copies the key's
  // fields from the second record into the first.
  void (*own)(SettingsConfig& to, const SettingsConfig& from) = nullptr;
};

// In the reader's search order: the first row whose name matches wins.
std::span<const IniKey> iniKeyTable();

// The record's number that the bound checks.
int64_t boundValue(const SettingsConfig& config, const IniBound& b);
bool withinBound(const SettingsConfig& config, const IniBound& b);

}  // namespace vorn
