// The INI key table: which keys exist, the field each fills, the form of its
// value, the checks that apply, and where and when the writer writes it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "engine/foundation/config/crypto_defaults.h"
#include "engine/foundation/config/ini.h"
#include "engine/foundation/config/ini_key_table.h"
#include "engine/foundation/config/paths.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"
#include "platform/fs/files.h"
#include "platform/process/program.h"

namespace vorn {

struct IniKeyContext {
  const char* key;  // the row's name
  std::string_view value;
  int& errors;
  std::string source;  // the file (or "COMMAND_LINE") named in messages
  // Cleared when the value could not be taken apart at all (already counted):
  // the row's bounds are then not checked.
  bool parsed = true;
};

namespace {

// "Syntax error encountered in INI file [<source>], <what>" at level 1, and
// one more error for the caller.
void syntaxError(IniKeyContext& c, const std::string& what) {
  logMessage(c.source.c_str(), kLogFatal, "Syntax error encountered in INI file [%s], %s", c.source.c_str(),
             what.c_str());
  ++c.errors;
}

// The decimal number at the start of the text: leading white space, an
// optional sign, digits up to the first other character; 0 when there are
// none. Values beyond 32 bits stop at the nearest limit.
int32_t iniInteger(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || (v[i] >= '\t' && v[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  int64_t n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    n = n * 10 + (v[i] - '0');
    if (n > int64_t{1} << 32) break;
  }
  n = negative ? -n : n;
  if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (n < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(n);
}

int64_t unitBase(const SettingsConfig& config) { return config.powersoftwo ? 1024 : 1000; }

// The value could not be taken apart: counted here, and the row's bounds are
// not checked on fields that kept their old values.
int unparsed(IniKeyContext& c, const std::string& what) {
  syntaxError(c, what);
  c.parsed = false;
  return 1;
}

// A number key's value: blanks, an optional sign and decimal digits, within
// 32 bits, and nothing else. Anything else ("3h", "soon", "1e10") is an
// error of the key, which keeps what it held: read as the number it begins
// with, "3h" would be 3 minutes and "soon" 0.
bool wholeNumber(IniKeyContext& c, int32_t& out) {
  std::string_view v = c.value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  size_t i = v.empty() || (v[0] != '+' && v[0] != '-') ? 0 : 1;
  bool fits = i < v.size() && v.size() - i <= 10;
  for (size_t d = i; fits && d < v.size(); ++d) fits = v[d] >= '0' && v[d] <= '9';
  const int64_t n = fits ? std::strtoll(std::string(v).c_str(), nullptr, 10) : 0;
  if (!fits || n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
    unparsed(c, std::string("illegal ") + c.key + " value [" + std::string(c.value) + "] (expecting a whole number)");
    return false;
  }
  out = static_cast<int32_t>(n);
  return true;
}

template <int32_t SettingsConfig::*F>
int setInt(SettingsConfig& s, IniKeyContext& c) {
  (void)wholeNumber(c, s.*F);
  return 1;
}

template <std::string SettingsConfig::*F>
int setText(SettingsConfig& s, IniKeyContext& c) {
  s.*F = std::string(c.value);
  return 1;
}

// A path value. Windows drive paths ("X:...") took the long-path prefix here;
// POSIX paths need none, so the value is kept unchanged.
template <std::string SettingsConfig::*F>
int setPath(SettingsConfig& s, IniKeyContext& c) {
  s.*F = std::string(c.value);
  return 1;
}

// The local vault folder is kept absolute: a relative one would be taken
// against each run's current folder, and runs started from different places
// would each back up into a vault of their own. Given on the command line it
// is taken against that command's current folder; found in a file (an INI
// written by hand or by an older version, a pending settings file) against
// the program folder, the one base that stays the same for every run.
int setVaultFolder(SettingsConfig& s, IniKeyContext& c) {
  const std::string base = c.source == "COMMAND_LINE" ? platform::currentDirectory() : s.path;
  s.vault = absoluteFolder(std::string(c.value), base);
  return 1;
}

int ignore(SettingsConfig&, IniKeyContext&) { return 1; }

// A GUITCP line is the user's own choice of the console port.
int setGUITCP(SettingsConfig& s, IniKeyContext& c) {
  if (wholeNumber(c, s.GUITCP)) s.GUITCPFromService = false;
  return 1;
}

// hh.mm: the first "." after the first character splits hour and minute
// (their bounds are the row's).
int setTime(IniKeyContext& c, int32_t& hour, int32_t& minute, const char* name) {
  size_t dot = c.value.size() > 1 ? c.value.find('.', 1) : std::string_view::npos;
  if (dot == std::string_view::npos)
    return unparsed(c, std::string("illegal ") + name + " value (expecting something like 14.30)");
  hour = iniInteger(c.value);
  minute = iniInteger(c.value.substr(dot + 1));
  return 1;
}

int setMonfri(SettingsConfig& s, IniKeyContext& c) { return setTime(c, s.monfrihr, s.monfrimin, "monfri"); }
int setSatsun(SettingsConfig& s, IniKeyContext& c) { return setTime(c, s.satsunhr, s.satsunmin, "satsun"); }
int setPauseMonfri(SettingsConfig& s, IniKeyContext& c) {
  return setTime(c, s.pausemonfrihr, s.pausemonfrimin, "pausemonfri");
}
int setPauseSatsun(SettingsConfig& s, IniKeyContext& c) {
  return setTime(c, s.pausesatsunhr, s.pausesatsunmin, "pausesatsun");
}

// dd/mm/yyyy: the first "/" after the first character and the next one
// (their bounds are the row's).
int setWaituntil(SettingsConfig& s, IniKeyContext& c) {
  size_t first = c.value.size() > 1 ? c.value.find('/', 1) : std::string_view::npos;
  size_t second = first == std::string_view::npos ? first : c.value.find('/', first + 1);
  if (second == std::string_view::npos)
    return unparsed(c, "illegal waituntil value (expecting something like 01/01/2001 and found '" +
                           std::string(c.value) + "')");
  s.waituntilday = iniInteger(c.value);
  s.waituntilmonth = iniInteger(c.value.substr(first + 1));
  s.waituntilyear = iniInteger(c.value.substr(second + 1));
  return 1;
}

// Each character "0" (Sunday) to "6" (Saturday) marks a day; any other
// character is an error and the scan goes on.
int setDays(IniKeyContext& c, std::array<uint8_t, 7>& days, const char* name) {
  days.fill(0);
  for (size_t i = 0; i < c.value.size();) {
    char ch = c.value[i];
    if (ch >= '0' && ch <= '6') {
      days[static_cast<size_t>(ch - '0')] = 1;
      ++i;
      continue;
    }
    size_t len = 1;  // the whole UTF-8 character goes into the message
    while (i + len < c.value.size() && (static_cast<unsigned char>(c.value[i + len]) & 0xC0) == 0x80) ++len;
    syntaxError(c, std::string("illegal ") + name + " value [" + std::string(c.value.substr(i, len)) +
                       "] (expecting only numbers in range [0..6] == [Sun, Mon, ..., Fri, Sat)");
    i += len;
  }
  return 1;
}

int setWeekend(SettingsConfig& s, IniKeyContext& c) { return setDays(c, s.weekend, "weekend"); }
int setWeekdays(SettingsConfig& s, IniKeyContext& c) { return setDays(c, s.weekdays, "weekdays"); }

int setInactivity(SettingsConfig& s, IniKeyContext& c) {
  int32_t v = 0;
  if (wholeNumber(c, v)) s.inactivity = v < 4 ? 4 : v > 168 ? 168 : v;
  return 1;
}

int setDebug(SettingsConfig& s, IniKeyContext& c) {
  // The logger takes its debug switch from this field when the record is
  // handed to it.
  (void)wholeNumber(c, s.debug);
  return 1;
}

// keepfreemb is held in bytes but written in megabytes of the unit that
// powersoftwo chooses. Switching the unit keeps the number of megabytes, so
// the value means the same whether powersoftwo stands before or after
// keepfreemb in the file, and a write/read cycle never changes it.
int setPowersoftwo(SettingsConfig& s, IniKeyContext& c) {
  int32_t v = 0;
  if (!wholeNumber(c, v)) return 1;
  if ((v != 0) != (s.powersoftwo != 0)) {
    int64_t oldBase = unitBase(s), newBase = v ? 1024 : 1000;
    s.keepfreemb = s.keepfreemb / (oldBase * oldBase) * newBase * newBase;
  }
  s.powersoftwo = v;
  return 1;
}

int setKeepfreemb(SettingsConfig& s, IniKeyContext& c) {
  int64_t base = unitBase(s);
  int32_t v = 0;
  if (wholeNumber(c, v)) s.keepfreemb = int64_t{v} * base * base;
  return 1;
}

// A lockGUI from the key chain wins over the INI's.
int setLockGUI(SettingsConfig& s, IniKeyContext& c) {
  if (s.lockGUI != 0) return 0;
  (void)wholeNumber(c, s.lockGUI);
  return 1;
}

// A negative logdays is taken as its unsigned equivalent, so -1 (how the
// writer prints 4,294,967,295) reads back unchanged.
int setLogdays(SettingsConfig& s, IniKeyContext& c) {
  int32_t v = 0;
  if (wholeNumber(c, v)) s.logdays = static_cast<uint32_t>(v);
  return 1;
}

// A negative retention is taken as its absolute value.
int setRetention(SettingsConfig& s, IniKeyContext& c) {
  int32_t read = 0;
  if (!wholeNumber(c, read)) return 1;
  int64_t v = std::llabs(int64_t{read});
  s.retention = static_cast<int32_t>(std::min<int64_t>(v, std::numeric_limits<int32_t>::max()));
  return 1;
}

// The crypto defaults. A refused value is an error of the file, so that a run
// never goes on with a record key the operator did not mean; the message
// names the key only, never the value.
int setCryptoSetting(SettingsConfig& config, IniKeyContext& c, std::string_view key) {
  if (applyCryptoSetting(config, key, c.value) != kCryptoSettingApplied)
    syntaxError(c, "illegal " + std::string(key) + " value (not shown)");
  return 1;
}

int setRecordKeyText(SettingsConfig& s, IniKeyContext& c) { return setCryptoSetting(s, c, kIniRecordKeyText); }
int setKeyChainPassword(SettingsConfig& s, IniKeyContext& c) { return setCryptoSetting(s, c, kIniKeyChainPassword); }

int setBackupkeys(SettingsConfig& s, IniKeyContext& c) {
  int32_t v = 0;
  if (wholeNumber(c, v)) s.hidekeys = v == 0 ? 1 : 0;
  return 1;
}

// The values as the writer shows them.

template <int32_t SettingsConfig::*F>
bool number(const SettingsConfig& s, std::string& v) {
  v = std::to_string(s.*F);
  return true;
}

template <int32_t SettingsConfig::*F>
bool numberIfSet(const SettingsConfig& s, std::string& v) {
  return s.*F != 0 && number<F>(s, v);
}

// Written only when switched off: on is what a missing line means.
template <int32_t SettingsConfig::*F>
bool numberIfOff(const SettingsConfig& s, std::string& v) {
  return s.*F == 0 && number<F>(s, v);
}

template <int32_t SettingsConfig::*F, int32_t Usual>
bool numberIfUnusual(const SettingsConfig& s, std::string& v) {
  return s.*F != Usual && number<F>(s, v);
}

template <int32_t SettingsConfig::*F>
bool numberIfPositive(const SettingsConfig& s, std::string& v) {
  return s.*F > 0 && number<F>(s, v);
}

template <std::string SettingsConfig::*F>
bool textIfSet(const SettingsConfig& s, std::string& v) {
  v = s.*F;
  return !v.empty();
}

std::string twoDigits(int32_t a, const char* sep, int32_t b) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%s%02d", a, sep, b);
  return buf;
}

template <int32_t SettingsConfig::*Hour, int32_t SettingsConfig::*Minute>
bool showTime(const SettingsConfig& s, std::string& v) {
  v = twoDigits(s.*Hour, ".", s.*Minute);
  return true;
}

bool showWaituntil(const SettingsConfig& s, std::string& v) {
  char date[64];
  std::snprintf(date, sizeof date, "%02d/%02d/%04d", s.waituntilday, s.waituntilmonth, s.waituntilyear);
  v = date;
  return true;
}

template <std::array<uint8_t, 7> SettingsConfig::*F>
bool showDays(const SettingsConfig& s, std::string& v) {
  v.clear();
  for (int d = 0; d < 7; ++d)
    if ((s.*F)[static_cast<size_t>(d)]) v += static_cast<char>('0' + d);
  return true;
}

// Only a port the user set goes into the file (settings.h).
bool showGUITCP(const SettingsConfig& s, std::string& v) {
  return !s.GUITCPFromService && numberIfSet<&SettingsConfig::GUITCP>(s, v);
}

bool showBackupkeys(const SettingsConfig& s, std::string& v) {
  v = s.hidekeys == 0 ? "1" : "0";
  return true;
}

// 4,294,967,295 is written as -1, which setLogdays reads back unchanged.
bool showLogdays(const SettingsConfig& s, std::string& v) {
  v = std::to_string(static_cast<int32_t>(s.logdays));
  return true;
}

bool showKeepfreemb(const SettingsConfig& s, std::string& v) {
  const int64_t base = unitBase(s);
  v = std::to_string(static_cast<int32_t>(s.keepfreemb / base / base));
  return true;
}

// Only what the INI file itself set goes back into it (crypto_defaults.h).
bool showRecordKeyText(const SettingsConfig& s, std::string& v) {
  if (!s.crypto.recordKeyTextFromIni || s.crypto.recordKeyText == kBuiltInRecordKeyText) return false;
  v = s.crypto.recordKeyText;
  return true;
}

bool showKeyChainPassword(const SettingsConfig& s, std::string& v) {
  if (!s.crypto.keyChainPasswordFromIni) return false;
  v = s.crypto.keyChainPassword;
  return !v.empty();
}

// The numbers each ranged key keeps within. A number with no upper limit
// goes up to the largest its field holds.
constexpr int64_t kIntTop = std::numeric_limits<int32_t>::max();
constexpr int64_t kUnsignedTop = std::numeric_limits<uint32_t>::max();

constexpr IniBound whole(int32_t SettingsConfig::*field, int64_t low, int64_t high, std::optional<int64_t> fallback) {
  return {"", field, nullptr, low, high, fallback};
}
constexpr IniBound part(const char* name, int32_t SettingsConfig::*field, int64_t low, int64_t high) {
  return {name, field, nullptr, low, high, std::nullopt};
}

constexpr IniBound kCompressionBounds[] = {whole(&SettingsConfig::compression, 0, 9, 5)};
constexpr IniBound kNodataBounds[] = {whole(&SettingsConfig::nodata, 0, kIntTop, 0)};
constexpr IniBound kNoconnectBounds[] = {whole(&SettingsConfig::noconnect, 0, kIntTop, 0)};
constexpr IniBound kQuotambBounds[] = {whole(&SettingsConfig::quotamb, 0, kIntTop, 0)};
constexpr IniBound kVersionsBounds[] = {whole(&SettingsConfig::versions, 0, kIntTop, 0)};
constexpr IniBound kFileageBounds[] = {whole(&SettingsConfig::fileage, 0, 24, 4)};
constexpr IniBound kRetentionBounds[] = {whole(&SettingsConfig::retention, 1, kIntTop, 30)};
constexpr IniBound kLogdaysBounds[] = {{"", nullptr, &SettingsConfig::logdays, 1, kUnsignedTop, kUnsignedTop}};
constexpr IniBound kMonfriBounds[] = {part("hr", &SettingsConfig::monfrihr, 0, 23),
                                      part("min", &SettingsConfig::monfrimin, 0, 59)};
constexpr IniBound kSatsunBounds[] = {part("hr", &SettingsConfig::satsunhr, 0, 23),
                                      part("min", &SettingsConfig::satsunmin, 0, 59)};
constexpr IniBound kPauseMonfriBounds[] = {part("hr", &SettingsConfig::pausemonfrihr, 0, 23),
                                           part("min", &SettingsConfig::pausemonfrimin, 0, 59)};
constexpr IniBound kPauseSatsunBounds[] = {part("hr", &SettingsConfig::pausesatsunhr, 0, 23),
                                           part("min", &SettingsConfig::pausesatsunmin, 0, 59)};
constexpr IniBound kWaituntilBounds[] = {part("day", &SettingsConfig::waituntilday, 1, 31),
                                         part("month", &SettingsConfig::waituntilmonth, 1, 12),
                                         part("year", &SettingsConfig::waituntilyear, 0, 9999)};
constexpr IniBound kThreadsBounds[] = {whole(&SettingsConfig::threads, 0, kIntTop, 1)};
// schedule: bit 0 the weekdays, bit 1 the weekend, 0 continuous.
constexpr IniBound kScheduleBounds[] = {whole(&SettingsConfig::schedule, 0, 3, 0)};
constexpr IniBound kDelayBounds[] = {whole(&SettingsConfig::delay, 0, kIntTop, 180)};
// The reader brings inactivity within its hours itself; the bounds are what
// the console and "-settings" take.
constexpr IniBound kInactivityBounds[] = {whole(&SettingsConfig::inactivity, 4, 168, 12)};

// The "no backup before" date must be one the calendar has: an impossible
// one would not convert, and the wait would silently not apply.
bool waituntilIsADate(const SettingsConfig& s) {
  const int32_t day = s.waituntilday, month = s.waituntilmonth, year = s.waituntilyear;
  if (month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}
constexpr IniRowCheck kWaituntilCheck{waituntilIsADate, "a date of the calendar (dd/mm/yyyy)"};

// Copies a key's field from one record into another (IniKey::own).
template <auto F>
void copyField(SettingsConfig& to, const SettingsConfig& from) {
  to.*F = from.*F;
}

constexpr auto kAlerts = IniSection::kAlerts;
constexpr auto kBackup = IniSection::kBackup;
constexpr auto kEMail = IniSection::kEMail;
constexpr auto kLogs = IniSection::kLogs;
constexpr auto kSchedule = IniSection::kSchedule;
constexpr auto kUser = IniSection::kUser;
constexpr auto kExpert = IniSection::kExpert;

// A number always written, one written when not 0, a text or path written
// when not empty, a key accepted and ignored.
#define VORN_INT(name, section, place) \
  { #name, false, setInt < &SettingsConfig::name>, section, place, number < &SettingsConfig::name> }
#define VORN_INT_IF_SET(name, section, place) \
  {#name, false, setInt<&SettingsConfig::name>, section, place, numberIfSet<&SettingsConfig::name>}
#define VORN_TEXT(name, section, place) \
  {#name, false, setText<&SettingsConfig::name>, section, place, textIfSet<&SettingsConfig::name>}
#define VORN_PATH(name, section, place) \
  {#name, false, setPath<&SettingsConfig::name>, section, place, textIfSet<&SettingsConfig::name>}
#define VORN_IGNORED(name) {#name, false, ignore, IniSection::kIgnored, 0, nullptr}
// A number with bounds and the reader's message when outside them.
#define VORN_RANGED(name, section, place, bounds, refusal) \
  {#name, false, setInt<&SettingsConfig::name>, section, place, number<&SettingsConfig::name>, bounds, refusal}
// Keys only this installation sets (IniKey::own): a path or command, a
// folder the engine writes into, a switch or number.
#define VORN_OWN_PATH(name, section, place)                                                                   \
  {#name, false, setPath<&SettingsConfig::name>, section, place, textIfSet<&SettingsConfig::name>, {}, nullptr, \
   nullptr, false, copyField<&SettingsConfig::name>}
#define VORN_OWN_FOLDER(name, section, place)                                                                 \
  {#name, false, setPath<&SettingsConfig::name>, section, place, textIfSet<&SettingsConfig::name>, {}, nullptr, \
   nullptr, true, copyField<&SettingsConfig::name>}
#define VORN_OWN_TEXT(name, section, place)                                                                   \
  {#name, false, setText<&SettingsConfig::name>, section, place, textIfSet<&SettingsConfig::name>, {}, nullptr, \
   nullptr, false, copyField<&SettingsConfig::name>}

// Searched in this order; the first match wins. Some of the ignored keys at
// the end are never reached, because an earlier entry matches them first.
// The writer orders the lines by section and place.
constexpr IniKey kKeyTable[] = {
    VORN_TEXT(organization, kUser, 2),
    VORN_TEXT(userfirstname, kUser, 3),
    VORN_TEXT(userlastname, kUser, 4),
    VORN_TEXT(userphone, kUser, 6),
    VORN_TEXT(useremail, kUser, 5),
    VORN_TEXT(billcode, kUser, 1),
    VORN_IGNORED(caller),
    VORN_TEXT(smtp_user, kEMail, 8),
    VORN_TEXT(smtp_host, kEMail, 4),
    VORN_OWN_FOLDER(cache, kBackup, 6),
    VORN_PATH(email_to, kEMail, 3),
    VORN_PATH(email_from, kEMail, 2),
    VORN_PATH(email_cc, kEMail, 1),
    VORN_OWN_FOLDER(logs, kLogs, 1),
    {"vault", false, setVaultFolder, kBackup, 17, textIfSet<&SettingsConfig::vault>, {}, nullptr, nullptr, true,
     copyField<&SettingsConfig::vault>},
    VORN_OWN_FOLDER(auxiliary, kBackup, 3),
    VORN_OWN_PATH(WDIsrc, kBackup, 19),
    VORN_OWN_FOLDER(WDIdest, kBackup, 20),
    VORN_OWN_FOLDER(plugins, kBackup, 14),
    VORN_OWN_PATH(before, kBackup, 4),
    VORN_OWN_PATH(after, kBackup, 2),
    VORN_INT_IF_SET(archive, kBackup, 1),
    VORN_RANGED(threads, kExpert, 29, kThreadsBounds, "illegal threads value (expecting number in range [0..])"),
    VORN_INT_IF_SET(experimental, kExpert, 9),
    VORN_INT_IF_SET(showexpert, kExpert, 15),
    VORN_INT_IF_SET(showhost, kExpert, 16),
    {"GUITCP", false, setGUITCP, kExpert, 12, showGUITCP},
    VORN_INT(preservedeleted, kExpert, 25),
    VORN_INT(smtp_port, kEMail, 5),
    VORN_INT(smtp_ssl, kEMail, 6),
    VORN_INT(smtp_tls, kEMail, 7),
    VORN_INT(doubleencrypt, kExpert, 8),
    VORN_INT(donotfollowlinks, kExpert, 5),
    VORN_INT_IF_SET(skipEDBValidation, kExpert, 6),
    VORN_INT_IF_SET(disableHyperV, kExpert, 7),
    {"maxBackupThreads", false, setInt<&SettingsConfig::maxBackupThreads>, kExpert, 30,
     numberIfPositive<&SettingsConfig::maxBackupThreads>},
    VORN_INT(emaillogs, kAlerts, 1),
    VORN_RANGED(schedule, kSchedule, 9, kScheduleBounds, "illegal schedule value (expecting number in range [0..3])"),
    VORN_INT(pause, kSchedule, 4),
    VORN_RANGED(delay, kSchedule, 1, kDelayBounds, "illegal delay value (expecting number in range [0..])"),
    VORN_INT_IF_SET(forcerigorous, kExpert, 10),
    VORN_INT(shutdown, kSchedule, 10),
    VORN_INT(hidesettings, kExpert, 18),
    VORN_INT(hiderestore, kExpert, 17),
    {"inactivity", false, setInactivity, kExpert, 20, number<&SettingsConfig::inactivity>, kInactivityBounds,
     "illegal inactivity value (expecting number in range [4..168])"},
    VORN_INT_IF_SET(priority, kExpert, 26),
    VORN_INT(sync, kExpert, 28),
    {"debug", false, setDebug, kExpert, 4, numberIfSet<&SettingsConfig::debug>},
    VORN_INT_IF_SET(fuzzydates, kExpert, 11),
    VORN_INT_IF_SET(portablekey, kExpert, 13),
    VORN_INT_IF_SET(restoreemptyfolders, kExpert, 14),
    {"dbjournal", false, setInt<&SettingsConfig::dbjournal>, kExpert, 3,
     numberIfUnusual<&SettingsConfig::dbjournal, 3>},
    VORN_INT_IF_SET(blockupgrade, kExpert, 1),
    {"conservememory", false, setInt<&SettingsConfig::conservememory>, kExpert, 2,
     numberIfOff<&SettingsConfig::conservememory>},
    {"powersoftwo", false, setPowersoftwo, kExpert, 24, numberIfSet<&SettingsConfig::powersoftwo>},
    {"compression", false, setInt<&SettingsConfig::compression>, kBackup, 7, number<&SettingsConfig::compression>,
     kCompressionBounds, "illegal compress value (expecting number in range [0..9])"},
    // The key chain holds lockGUI and wins over the INI's (setLockGUI).
    {"lockGUI", false, setLockGUI, IniSection::kKeyChain, 0, nullptr},
    {"nodata", false, setInt<&SettingsConfig::nodata>, kAlerts, 3, number<&SettingsConfig::nodata>, kNodataBounds,
     "illegal nodata value (expecting number in range [0..])"},
    {"noconnect", false, setInt<&SettingsConfig::noconnect>, kAlerts, 2, number<&SettingsConfig::noconnect>,
     kNoconnectBounds, "illegal noconnect value (expecting number in range [0..])"},
    {"localfirst", true, setInt<&SettingsConfig::localfirst>, kBackup, 12, number<&SettingsConfig::localfirst>},
    {"rigoroussync", true, setInt<&SettingsConfig::rigoroussync>, kBackup, 16, number<&SettingsConfig::rigoroussync>},
    {"interactiveupgrade", true, setInt<&SettingsConfig::interactiveupgrade>, kExpert, 21,
     numberIfOff<&SettingsConfig::interactiveupgrade>},
    VORN_INT(dolocal, kBackup, 9),
    VORN_INT(doauxiliary, kBackup, 8),
    VORN_INT(doremote, kBackup, 10),
    VORN_IGNORED(doWSR),
    {"doWDI", false, setInt<&SettingsConfig::doWDI>, kBackup, 11, number<&SettingsConfig::doWDI>, {}, nullptr, nullptr,
     false, copyField<&SettingsConfig::doWDI>},
    {"logdays", false, setLogdays, kLogs, 2, showLogdays, kLogdaysBounds,
     "illegal logdays value (expecting number in range [1...])"},
    {"monfri", false, setMonfri, kSchedule, 3, showTime<&SettingsConfig::monfrihr, &SettingsConfig::monfrimin>,
     kMonfriBounds, "illegal monfri value (expecting something like 14.30)"},
    {"waituntil", false, setWaituntil, kSchedule, 11, showWaituntil, kWaituntilBounds,
     "illegal waituntil value (expecting something like 01/01/2001)", &kWaituntilCheck},
    {"satsun", false, setSatsun, kSchedule, 8, showTime<&SettingsConfig::satsunhr, &SettingsConfig::satsunmin>,
     kSatsunBounds, "illegal satsun value (expecting something like 14.30)"},
    {"pausemonfri", false, setPauseMonfri, kSchedule, 6,
     showTime<&SettingsConfig::pausemonfrihr, &SettingsConfig::pausemonfrimin>, kPauseMonfriBounds,
     "illegal pausemonfri value (expecting something like 14.30)"},
    {"pausesatsun", false, setPauseSatsun, kSchedule, 7,
     showTime<&SettingsConfig::pausesatsunhr, &SettingsConfig::pausesatsunmin>, kPauseSatsunBounds,
     "illegal pausesatsun value (expecting something like 14.30)"},
    {"retention", false, setRetention, kBackup, 15, number<&SettingsConfig::retention>, kRetentionBounds,
     "retention cannot be zero"},
    {"quotamb", false, setInt<&SettingsConfig::quotamb>, kExpert, 27, number<&SettingsConfig::quotamb>, kQuotambBounds,
     "illegal quotamb value (expecting number in range [0...])"},
    {"keepfreemb", false, setKeepfreemb, kExpert, 23, showKeepfreemb},
    {"fileage", false, setInt<&SettingsConfig::fileage>, kSchedule, 2, number<&SettingsConfig::fileage>, kFileageBounds,
     "illegal fileage hours value (expecting number in range [0..24])"},
    {"versions", false, setInt<&SettingsConfig::versions>, kBackup, 18, number<&SettingsConfig::versions>,
     kVersionsBounds, "versions cannot be negative"},
    VORN_INT(vss, kExpert, 31),
    {"weekend", false, setWeekend, kSchedule, 13, showDays<&SettingsConfig::weekend>},
    {"weekdays", false, setWeekdays, kSchedule, 12, showDays<&SettingsConfig::weekdays>},
    VORN_INT_IF_SET(vssfix, kExpert, 32),
    VORN_INT(maxupspeed, kBackup, 13),
    VORN_INT(pausespeed, kSchedule, 5),
    {"backupkeys", false, setBackupkeys, kBackup, 5, showBackupkeys},
    VORN_INT(ignorelinkwarn, kExpert, 19),
    VORN_INT(keepalives, kExpert, 22),
    VORN_IGNORED(host),
    VORN_IGNORED(port),
    VORN_IGNORED(emailalerts),
    VORN_IGNORED(emaillogs),
    VORN_IGNORED(localuser),
    VORN_IGNORED(runasuser),
    VORN_IGNORED(age),
    VORN_IGNORED(databases),
    VORN_IGNORED(plugins),
    VORN_IGNORED(fsize),
    VORN_IGNORED(minfsize),
    VORN_IGNORED(restore),
    VORN_IGNORED(differential),
    VORN_IGNORED(full),
    VORN_IGNORED(sqluser),
    VORN_IGNORED(batch),
    VORN_IGNORED(seed),
    VORN_IGNORED(compress),
    VORN_IGNORED(expertmode),
    VORN_IGNORED(legacy),
    VORN_IGNORED(s3),
    VORN_IGNORED(NETGUI4),
    // Later keys: after every older entry, so that no abbreviation of an
    // older key reaches them first.
    {"publicIPLookup", false, setInt<&SettingsConfig::publicIPLookup>, kExpert, 33,
     numberIfUnusual<&SettingsConfig::publicIPLookup, 1>},
    {"recordkeytext", false, setRecordKeyText, kExpert, 34, showRecordKeyText},
    {"keychainpassword", false, setKeyChainPassword, kExpert, 35, showKeyChainPassword},
    VORN_OWN_PATH(WDItool, kExpert, 36),
    VORN_OWN_PATH(EDBtool, kExpert, 37),
    VORN_OWN_PATH(upgradekey, kExpert, 38),
    VORN_OWN_TEXT(upgradeserver, kExpert, 39),
    VORN_OWN_TEXT(rmgrportal, kExpert, 40),
    {"rmgrallow", false, setInt<&SettingsConfig::rmgrallow>, kExpert, 41, numberIfSet<&SettingsConfig::rmgrallow>, {},
     nullptr, nullptr, false, copyField<&SettingsConfig::rmgrallow>},
    VORN_OWN_TEXT(GUIhosts, kExpert, 42),
};

#undef VORN_INT
#undef VORN_INT_IF_SET
#undef VORN_TEXT
#undef VORN_PATH
#undef VORN_IGNORED
#undef VORN_RANGED
#undef VORN_OWN_PATH
#undef VORN_OWN_FOLDER
#undef VORN_OWN_TEXT

// A key matches when it is a beginning of the name (an empty key matches the
// first entry); a (full) entry wants the key to begin with its whole name.
bool matches(std::string_view key, const IniKey& e) {
  std::string_view name = e.name;
  return e.full ? startsWithNoCase(key, name) : startsWithNoCase(name, key);
}

const IniKey* findRow(std::string_view key) {
  for (const IniKey& e : kKeyTable)
    if (matches(key, e)) return &e;
  return nullptr;
}

void setBoundValue(SettingsConfig& config, const IniBound& b, int64_t v) {
  if (b.field)
    config.*b.field = static_cast<int32_t>(v);
  else
    config.*b.unsignedField = static_cast<uint32_t>(v);
}

// A value outside the row's bounds is one error of the file, whichever of
// its numbers are out; each of those takes its fallback, when it has one.
void enforceBounds(SettingsConfig& s, const IniKey& row, IniKeyContext& c) {
  bool refused = false;
  for (const IniBound& b : row.bounds) {
    if (withinBound(s, b)) continue;
    refused = true;
    if (b.fallback) setBoundValue(s, b, *b.fallback);
  }
  if (refused) {
    syntaxError(c, row.refusal);
  } else if (row.check != nullptr && !row.check->holds(s)) {
    syntaxError(c, std::string("illegal ") + row.name + " value (expecting " + row.check->allowed + ")");
  }
}

// A number that may be as large as its field holds has no upper limit.
bool openAbove(const IniBound& b) { return b.high == (b.field ? kIntTop : kUnsignedTop); }

std::string allowedText(const IniBound& b) {
  return "[" + std::to_string(b.low) + ".." + (openAbove(b) ? "" : std::to_string(b.high)) + "]";
}

// The row's value as the writer writes it; "" when it writes none.
std::string shownValue(const SettingsConfig& s, const IniKey& row) {
  std::string v;
  if (row.show == nullptr || !row.show(s, v)) v.clear();
  return v;
}

// The first value of the row that the engine would not take: a number out
// of its bounds, values that do not hold together, or (with folders) a
// folder it cannot use.
bool rowRefusal(const SettingsConfig& s, const IniKey& row, bool folders, IniRefusal& found) {
  for (const IniBound& b : row.bounds) {
    if (withinBound(s, b)) continue;
    found.field = std::string(row.name) + b.part;
    found.allowed = allowedText(b);
    return true;
  }
  if (row.check != nullptr && !row.check->holds(s)) {
    found.field = row.name;
    found.allowed = row.check->allowed;
    return true;
  }
  if (folders && row.folder && !usableFolder(shownValue(s, row))) {
    found.field = row.name;
    found.allowed = kUsableFolderText;
    return true;
  }
  return false;
}

}  // namespace

std::span<const IniKey> iniKeyTable() { return kKeyTable; }

int64_t boundValue(const SettingsConfig& config, const IniBound& b) {
  return b.field ? int64_t{config.*b.field} : int64_t{config.*b.unsignedField};
}

bool withinBound(const SettingsConfig& config, const IniBound& b) {
  const int64_t v = boundValue(config, b);
  return v >= b.low && v <= b.high;
}

int parseINIKey(SettingsConfig& s, std::string_view key, std::string_view value, int& errorCount,
                std::string_view filePath, bool& keyKnown) {
  const IniKey* row = findRow(key);
  keyKnown = row != nullptr;
  if (!row) return 0;
  IniKeyContext c{row->name, value, errorCount, std::string(filePath)};
  const int rc = row->apply(s, c);
  if (c.parsed) enforceBounds(s, *row, c);
  return rc;
}

bool findRefusedIniValue(const SettingsConfig& s, IniRefusal& found) {
  for (const IniKey& row : kKeyTable)
    if (rowRefusal(s, row, false, found)) return true;
  return false;
}

bool findRefusedIniKey(const SettingsConfig& s, std::string_view key, IniRefusal& found) {
  const IniKey* row = findRow(key);
  return row != nullptr && rowRefusal(s, *row, true, found);
}

bool findRefusedFolderChange(const SettingsConfig& before, const SettingsConfig& s, IniRefusal& found) {
  for (const IniKey& row : kKeyTable) {
    if (!row.folder || shownValue(s, row) == shownValue(before, row) || usableFolder(shownValue(s, row))) continue;
    found.field = row.name;
    found.allowed = kUsableFolderText;
    return true;
  }
  return false;
}

std::vector<IniKeyValue> differingOwnKeys(const SettingsConfig& s, const SettingsConfig& own) {
  std::vector<IniKeyValue> differing;
  for (const IniKey& row : kKeyTable) {
    if (row.own == nullptr) continue;
    const std::string value = shownValue(s, row);
    if (value != shownValue(own, row)) differing.push_back({row.name, value});
  }
  return differing;
}

void keepOwnKeys(SettingsConfig& to, const SettingsConfig& from) {
  for (const IniKey& row : kKeyTable)
    if (row.own != nullptr) row.own(to, from);
}

std::vector<IniRange> iniRanges() {
  std::vector<IniRange> ranges;
  for (const IniKey& row : kKeyTable) {
    for (const IniBound& b : row.bounds)
      ranges.push_back({std::string(row.name) + b.part, b.low, openAbove(b) ? std::nullopt : std::optional(b.high)});
  }
  return ranges;
}

void keepIniKey(SettingsConfig& s, const SettingsConfig& good, std::string_view key) {
  const IniKey* row = findRow(key);
  if (row == nullptr) return;
  if (!row->bounds.empty()) {
    for (const IniBound& b : row->bounds) setBoundValue(s, b, boundValue(good, b));
    return;
  }
  std::string value;
  if (row->show == nullptr || !row->show(good, value)) return;
  int errors = 0;
  bool known = false;
  (void)parseINIKey(s, key, value, errors, "", known);
}

std::string iniKeyBounds(std::string_view key) {
  const IniKey* row = findRow(key);
  std::string text;
  if (!row) return text;
  for (const IniBound& b : row->bounds)
    text += (text.empty() ? "" : ", ") + std::string(row->name) + b.part + " " + allowedText(b);
  if (row->check != nullptr) text += (text.empty() ? "" : ", ") + std::string(row->name) + " " + row->check->allowed;
  if (row->folder) text += std::string(row->name) + " " + kUsableFolderText;
  return text;
}

}  // namespace vorn
