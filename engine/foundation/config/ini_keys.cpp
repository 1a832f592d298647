// The INI key table: which keys exist, the field each fills, the form of its
// value and the checks that apply.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "engine/foundation/config/crypto_defaults.h"
#include "engine/foundation/config/ini.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"

namespace vorn {

namespace {

struct KeyContext {
  std::string_view value;
  int& errors;
  std::string source;  // the file (or "COMMAND_LINE") named in messages
};

using Apply = int (*)(Settings&, KeyContext&);

struct Entry {
  const char* name;
  bool full;  // the key must begin with the whole name, not just any part of it
  Apply apply;
};

// "Syntax error encountered in INI file [<source>], <what>" at level 1, and
// one more error for the caller.
void syntaxError(KeyContext& c, const std::string& what) {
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

int64_t unitBase(const Settings& s) { return s.powersoftwo ? 1024 : 1000; }

template <int32_t SettingsConfig::*F>
int setInt(Settings& s, KeyContext& c) {
  s.*F = iniInteger(c.value);
  return 1;
}

template <std::string SettingsConfig::*F>
int setText(Settings& s, KeyContext& c) {
  s.*F = std::string(c.value);
  return 1;
}

// A path value. Windows drive paths ("X:...") took the long-path prefix here;
// POSIX paths need none, so the value is kept unchanged.
template <std::string SettingsConfig::*F>
int setPath(Settings& s, KeyContext& c) {
  s.*F = std::string(c.value);
  return 1;
}

int ignore(Settings&, KeyContext&) { return 1; }

// hh.mm: the first "." after the first character splits hour and minute.
int setTime(KeyContext& c, int32_t& hour, int32_t& minute, const char* name) {
  std::string what = std::string("illegal ") + name + " value (expecting something like 14.30)";
  size_t dot = c.value.size() > 1 ? c.value.find('.', 1) : std::string_view::npos;
  if (dot == std::string_view::npos) {
    syntaxError(c, what);
    return 1;
  }
  hour = iniInteger(c.value);
  minute = iniInteger(c.value.substr(dot + 1));
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) syntaxError(c, what);
  return 1;
}

int setMonfri(Settings& s, KeyContext& c) { return setTime(c, s.monfrihr, s.monfrimin, "monfri"); }
int setSatsun(Settings& s, KeyContext& c) { return setTime(c, s.satsunhr, s.satsunmin, "satsun"); }
int setPauseMonfri(Settings& s, KeyContext& c) {
  return setTime(c, s.pausemonfrihr, s.pausemonfrimin, "pausemonfri");
}
int setPauseSatsun(Settings& s, KeyContext& c) {
  return setTime(c, s.pausesatsunhr, s.pausesatsunmin, "pausesatsun");
}

// dd/mm/yyyy: the first "/" after the first character and the next one.
int setWaituntil(Settings& s, KeyContext& c) {
  size_t first = c.value.size() > 1 ? c.value.find('/', 1) : std::string_view::npos;
  size_t second = first == std::string_view::npos ? first : c.value.find('/', first + 1);
  if (second == std::string_view::npos) {
    syntaxError(c, "illegal waituntil value (expecting something like 01/01/2001 and found '" + std::string(c.value) +
                       "')");
    return 1;
  }
  s.waituntilday = iniInteger(c.value);
  s.waituntilmonth = iniInteger(c.value.substr(first + 1));
  s.waituntilyear = iniInteger(c.value.substr(second + 1));
  if (s.waituntilday < 1 || s.waituntilday > 31 || s.waituntilmonth < 1 || s.waituntilmonth > 12 ||
      s.waituntilyear < 0 || s.waituntilyear > 9999)
    syntaxError(c, "illegal waituntil value (expecting something like 01/01/2001)");
  return 1;
}

// Each character "0" (Sunday) to "6" (Saturday) marks a day; any other
// character is an error and the scan goes on.
int setDays(KeyContext& c, std::array<uint8_t, 7>& days, const char* name) {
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

int setWeekend(Settings& s, KeyContext& c) { return setDays(c, s.weekend, "weekend"); }
int setWeekdays(Settings& s, KeyContext& c) { return setDays(c, s.weekdays, "weekdays"); }

int setInactivity(Settings& s, KeyContext& c) {
  int32_t v = iniInteger(c.value);
  s.inactivity = v < 4 ? 4 : v > 168 ? 168 : v;
  return 1;
}

int setDebug(Settings& s, KeyContext& c) {
  // The logger takes its debug switch from this field when the record is
  // handed to it.
  s.debug = iniInteger(c.value);
  return 1;
}

// keepfreemb is held in bytes but written in megabytes of the unit that
// powersoftwo chooses. Switching the unit keeps the number of megabytes, so
// the value means the same whether powersoftwo stands before or after
// keepfreemb in the file, and a write/read cycle never changes it.
int setPowersoftwo(Settings& s, KeyContext& c) {
  int32_t v = iniInteger(c.value);
  if ((v != 0) != (s.powersoftwo != 0)) {
    int64_t oldBase = unitBase(s), newBase = v ? 1024 : 1000;
    s.keepfreemb = s.keepfreemb / (oldBase * oldBase) * newBase * newBase;
  }
  s.powersoftwo = v;
  return 1;
}

int setKeepfreemb(Settings& s, KeyContext& c) {
  int64_t base = unitBase(s);
  s.keepfreemb = int64_t{iniInteger(c.value)} * base * base;
  return 1;
}

// A value outside [low, high] is an error and the field takes the fallback.
int setInRange(KeyContext& c, int32_t& field, int32_t low, int32_t high, int32_t fallback, const char* what) {
  field = iniInteger(c.value);
  if (field < low || field > high) {
    syntaxError(c, what);
    field = fallback;
  }
  return 1;
}

int setCompression(Settings& s, KeyContext& c) {
  return setInRange(c, s.compression, 0, 9, 5, "illegal compress value (expecting number in range [0..9])");
}

// A lockGUI from the key chain wins over the INI's.
int setLockGUI(Settings& s, KeyContext& c) {
  if (s.lockGUI != 0) return 0;
  s.lockGUI = iniInteger(c.value);
  return 1;
}

int setNotNegative(KeyContext& c, int32_t& field, const char* what) {
  return setInRange(c, field, 0, std::numeric_limits<int32_t>::max(), 0, what);
}

int setNodata(Settings& s, KeyContext& c) {
  return setNotNegative(c, s.nodata, "illegal nodata value (expecting number in range [0..])");
}
int setNoconnect(Settings& s, KeyContext& c) {
  return setNotNegative(c, s.noconnect, "illegal noconnect value (expecting number in range [0..])");
}
int setQuotamb(Settings& s, KeyContext& c) {
  return setNotNegative(c, s.quotamb, "illegal quotamb value (expecting number in range [0...])");
}
int setVersions(Settings& s, KeyContext& c) {
  return setNotNegative(c, s.versions, "versions cannot be negative");
}

// A negative logdays is taken as its unsigned equivalent, so -1 (how the
// writer prints 4,294,967,295) reads back unchanged.
int setLogdays(Settings& s, KeyContext& c) {
  s.logdays = static_cast<uint32_t>(iniInteger(c.value));
  if (s.logdays == 0) {
    syntaxError(c, "illegal logdays value (expecting number in range [1...])");
    s.logdays = std::numeric_limits<uint32_t>::max();
  }
  return 1;
}

int setRetention(Settings& s, KeyContext& c) {
  int64_t v = std::llabs(int64_t{iniInteger(c.value)});
  s.retention = static_cast<int32_t>(std::min<int64_t>(v, std::numeric_limits<int32_t>::max()));
  if (s.retention == 0) {
    syntaxError(c, "retention cannot be zero");
    s.retention = 30;
  }
  return 1;
}

int setFileage(Settings& s, KeyContext& c) {
  return setInRange(c, s.fileage, 0, 24, 4, "illegal fileage hours value (expecting number in range [0..24])");
}

// The crypto defaults. A refused value is an error of the file, so that a run
// never goes on with a record key the operator did not mean; the message
// names the key only, never the value.
int setCryptoSetting(Settings& s, KeyContext& c, std::string_view key) {
  if (applyCryptoSetting(s, key, c.value) != kCryptoSettingApplied)
    syntaxError(c, "illegal " + std::string(key) + " value (not shown)");
  return 1;
}

int setRecordKeyText(Settings& s, KeyContext& c) { return setCryptoSetting(s, c, kIniRecordKeyText); }
int setKeyChainPassword(Settings& s, KeyContext& c) { return setCryptoSetting(s, c, kIniKeyChainPassword); }

int setBackupkeys(Settings& s, KeyContext& c) {
  s.hidekeys = iniInteger(c.value) == 0 ? 1 : 0;
  return 1;
}

#define VORN_INT(name) {#name, false, setInt<&Settings::name>}
#define VORN_TEXT(name) {#name, false, setText<&Settings::name>}
#define VORN_PATH(name) {#name, false, setPath<&Settings::name>}
#define VORN_IGNORED(name) {#name, false, ignore}

// Searched in this order; the first match wins. Some of the ignored keys at
// the end are never reached, because an earlier entry matches them first.
const Entry kKeyTable[] = {
    VORN_TEXT(organization), VORN_TEXT(userfirstname), VORN_TEXT(userlastname), VORN_TEXT(userphone),
    VORN_TEXT(useremail), VORN_TEXT(billcode), VORN_IGNORED(caller), VORN_TEXT(smtp_user), VORN_TEXT(smtp_host),
    VORN_PATH(cache), VORN_PATH(email_to), VORN_PATH(email_from), VORN_PATH(email_cc), VORN_PATH(logs),
    VORN_PATH(vault), VORN_PATH(auxiliary), VORN_PATH(WDIsrc), VORN_PATH(WDIdest), VORN_PATH(plugins),
    VORN_PATH(before), VORN_PATH(after),
    VORN_INT(archive), VORN_INT(threads), VORN_INT(experimental), VORN_INT(showexpert), VORN_INT(showhost),
    VORN_INT(GUITCP), VORN_INT(preservedeleted), VORN_INT(smtp_port), VORN_INT(smtp_ssl), VORN_INT(smtp_tls),
    VORN_INT(doubleencrypt), VORN_INT(donotfollowlinks), VORN_INT(skipEDBValidation), VORN_INT(disableHyperV),
    VORN_INT(maxBackupThreads), VORN_INT(emaillogs), VORN_INT(schedule), VORN_INT(pause), VORN_INT(delay),
    VORN_INT(forcerigorous), VORN_INT(shutdown), VORN_INT(hidesettings), VORN_INT(hiderestore),
    {"inactivity", false, setInactivity},
    VORN_INT(priority), VORN_INT(sync),
    {"debug", false, setDebug},
    VORN_INT(fuzzydates), VORN_INT(portablekey), VORN_INT(restoreemptyfolders), VORN_INT(dbjournal),
    VORN_INT(blockupgrade), VORN_INT(conservememory),
    {"powersoftwo", false, setPowersoftwo},
    {"compression", false, setCompression},
    {"lockGUI", false, setLockGUI},
    {"nodata", false, setNodata},
    {"noconnect", false, setNoconnect},
    {"localfirst", true, setInt<&Settings::localfirst>},
    {"rigoroussync", true, setInt<&Settings::rigoroussync>},
    {"interactiveupgrade", true, setInt<&Settings::interactiveupgrade>},
    VORN_INT(dolocal), VORN_INT(doauxiliary), VORN_INT(doremote), VORN_IGNORED(doWSR), VORN_INT(doWDI),
    {"logdays", false, setLogdays},
    {"monfri", false, setMonfri},
    {"waituntil", false, setWaituntil},
    {"satsun", false, setSatsun},
    {"pausemonfri", false, setPauseMonfri},
    {"pausesatsun", false, setPauseSatsun},
    {"retention", false, setRetention},
    {"quotamb", false, setQuotamb},
    {"keepfreemb", false, setKeepfreemb},
    {"fileage", false, setFileage},
    {"versions", false, setVersions},
    VORN_INT(vss),
    {"weekend", false, setWeekend},
    {"weekdays", false, setWeekdays},
    VORN_INT(vssfix), VORN_INT(maxupspeed), VORN_INT(pausespeed),
    {"backupkeys", false, setBackupkeys},
    VORN_INT(ignorelinkwarn), VORN_INT(keepalives),
    VORN_IGNORED(host), VORN_IGNORED(port), VORN_IGNORED(emailalerts), VORN_IGNORED(emaillogs),
    VORN_IGNORED(localuser), VORN_IGNORED(runasuser), VORN_IGNORED(age), VORN_IGNORED(databases),
    VORN_IGNORED(plugins), VORN_IGNORED(fsize), VORN_IGNORED(minfsize), VORN_IGNORED(restore),
    VORN_IGNORED(differential), VORN_IGNORED(full), VORN_IGNORED(sqluser), VORN_IGNORED(batch), VORN_IGNORED(seed),
    VORN_IGNORED(compress), VORN_IGNORED(expertmode), VORN_IGNORED(legacy), VORN_IGNORED(s3),
    VORN_IGNORED(NETGUI4),
    // Later keys: after every older entry, so that no abbreviation of an
    // older key reaches them first.
    VORN_INT(publicIPLookup),
    {"recordkeytext", false, setRecordKeyText},
    {"keychainpassword", false, setKeyChainPassword},
};

#undef VORN_INT
#undef VORN_TEXT
#undef VORN_PATH
#undef VORN_IGNORED

// A key matches when it is a beginning of the name (an empty key matches the
// first entry); a (full) entry wants the key to begin with its whole name.
bool matches(std::string_view key, const Entry& e) {
  std::string_view name = e.name;
  if (e.full) return key.size() >= name.size() && iequalsAscii(key.substr(0, name.size()), name);
  return key.size() <= name.size() && iequalsAscii(key, name.substr(0, key.size()));
}

}  // namespace

int parseINIKey(Settings& s, std::string_view key, std::string_view value, int& errorCount,
                std::string_view filePath, bool& keyKnown) {
  keyKnown = true;
  for (const Entry& e : kKeyTable) {
    if (!matches(key, e)) continue;
    KeyContext c{value, errorCount, std::string(filePath)};
    return e.apply(s, c);
  }
  keyKnown = false;
  return 0;
}

}  // namespace vorn
