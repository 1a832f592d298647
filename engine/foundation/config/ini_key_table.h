// The INI key table, one row per key for both directions: the reader
// (parseINIKey) searches it for the key of a line, the writer (formatINI)
// walks it section by section. A key the reader takes is therefore one the
// writer writes, and the other way round, unless its row says where else the
// value lives. Internal to the config folder and its tests.
#pragma once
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

struct IniKey {
  const char* name;  // as written; the reader takes any beginning of it
  bool full;         // the reader wants the whole name at the start of the key
  int (*apply)(Settings&, IniKeyContext&);
  IniSection section;
  int place;  // the line's place in its section
  // The value to write; false when the record's value is not written.
  bool (*show)(const Settings&, std::string& value);
};

// In the reader's search order: the first row whose name matches wins.
std::span<const IniKey> iniKeyTable();

}  // namespace vorn
