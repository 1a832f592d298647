// Writing the INI file: UTF-16LE with a byte-order mark, CR LF line ends, the
// keys grouped in sections in a fixed order.
#include <cstdio>
#include <string>

#include "engine/foundation/config/crypto_defaults.h"
#include "engine/foundation/time/dates.h"
#include "engine/foundation/config/ini.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace vorn {

namespace {

constexpr const char* kBuildText = "26.12.01.5e0c9a17.64";
constexpr const char kUtf16Bom[] = "\xFF\xFE";

int addUtf8(Utf16File& f, std::string_view text) {
  std::string bytes;
  int rc = utf8ToUtf16leBytes(text, bytes);
  if (rc != 0) return rc;
  f.bytes += bytes;
  return 0;
}

bool isBlankOrQuote(char c) { return c == ' ' || c == '\t' || c == '"' || c == '\''; }

// The reader drops blanks around a value and one quote at each end of a
// quoted value; a value that begins or ends with a blank or a quote is
// therefore written in double quotes, so that it reads back unchanged.
std::string protectedValue(std::string_view text) {
  if (!text.empty() && (isBlankOrQuote(text.front()) || isBlankOrQuote(text.back())))
    return "\"" + std::string(text) + "\"";
  return std::string(text);
}

std::string twoDigits(int32_t a, const char* sep, int32_t b) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%s%02d", a, sep, b);
  return buf;
}

std::string dayDigits(const std::array<uint8_t, 7>& days) {
  std::string r;
  for (int d = 0; d < 7; ++d)
    if (days[static_cast<size_t>(d)]) r += static_cast<char>('0' + d);
  return r;
}

struct IniFormatter {
  Utf16File f;
  int failed = 0;

  void count(int rc) { failed += rc != 0; }
  void section(const char* name, bool first = false) {
    if (!first) count(iniWriteEmptyLine(f));
    count(iniWriteSection(f, name));
  }
  void comment(const std::string& text) { count(iniWriteComment(f, text)); }
  void text(const char* key, const std::string& value) { count(iniWriteTextKey(f, key, value)); }
  void textIfSet(const char* key, const std::string& value) {
    if (!value.empty()) text(key, value);
  }
  void num(const char* key, int32_t value) { count(iniWriteIntKey(f, key, value)); }
  void numIfSet(const char* key, int32_t value) {
    if (value != 0) num(key, value);
  }
};

void formatInfo(IniFormatter& w, const Settings& s, const std::tm& now) {
  w.section("Info", true);
  w.comment(std::string("Version\t") + kBuildText + " (" + formatDateTimeA(now) + ")");
  w.comment("Account\t" + s.account + " (" + s.organization + ")");
  w.comment("System \t" + s.domain + "\\" + s.computer + " (" + kBuildText + ")");
}

void formatBackup(IniFormatter& w, const Settings& s) {
  w.section("Alerts");
  w.num("emaillogs", s.emaillogs);
  w.num("noconnect", s.noconnect);
  w.num("nodata", s.nodata);
  w.section("Backup");
  w.numIfSet("archive", s.archive);
  w.textIfSet("after", s.after);
  w.textIfSet("auxiliary", s.auxiliary);
  w.textIfSet("before", s.before);
  w.num("backupkeys", s.hidekeys == 0 ? 1 : 0);
  w.textIfSet("cache", s.cache);
  w.num("compression", s.compression);
  w.num("doauxiliary", s.doauxiliary);
  w.num("dolocal", s.dolocal);
  w.num("doremote", s.doremote);
  w.num("doWDI", s.doWDI);
  w.num("localfirst", s.localfirst);
  w.num("maxupspeed", s.maxupspeed);
  w.textIfSet("plugins", s.plugins);
  w.num("retention", s.retention);
  w.num("rigoroussync", s.rigoroussync);
  w.textIfSet("vault", s.vault);
  w.num("versions", s.versions);
  w.textIfSet("WDIsrc", s.WDIsrc);
  w.textIfSet("WDIdest", s.WDIdest);
}

void formatMailAndLogs(IniFormatter& w, const Settings& s) {
  w.section("EMail");
  w.textIfSet("email_cc", s.email_cc);
  w.textIfSet("email_from", s.email_from);
  w.textIfSet("email_to", s.email_to);
  w.textIfSet("smtp_host", s.smtp_host);
  w.num("smtp_port", s.smtp_port);
  w.num("smtp_ssl", s.smtp_ssl);
  w.num("smtp_tls", s.smtp_tls);
  w.textIfSet("smtp_user", s.smtp_user);
  w.section("Logs");
  w.textIfSet("logs", s.logs);
  w.num("logdays", static_cast<int32_t>(s.logdays));  // 4,294,967,295 is written as -1
}

void formatSchedule(IniFormatter& w, const Settings& s) {
  w.section("Schedule");
  w.num("delay", s.delay);
  w.num("fileage", s.fileage);
  w.text("monfri", twoDigits(s.monfrihr, ".", s.monfrimin));
  w.num("pause", s.pause);
  w.num("pausespeed", s.pausespeed);
  w.text("pausemonfri", twoDigits(s.pausemonfrihr, ".", s.pausemonfrimin));
  w.text("pausesatsun", twoDigits(s.pausesatsunhr, ".", s.pausesatsunmin));
  w.text("satsun", twoDigits(s.satsunhr, ".", s.satsunmin));
  w.num("schedule", s.schedule);
  w.num("shutdown", s.shutdown);
  char date[64];
  std::snprintf(date, sizeof date, "%02d/%02d/%04d", s.waituntilday, s.waituntilmonth, s.waituntilyear);
  w.text("waituntil", date);
  w.text("weekdays", dayDigits(s.weekdays));
  w.text("weekend", dayDigits(s.weekend));
  w.section("User");
  w.textIfSet("billcode", s.billcode);
  w.textIfSet("organization", s.organization);
  w.textIfSet("userfirstname", s.userfirstname);
  w.textIfSet("userlastname", s.userlastname);
  w.textIfSet("useremail", s.useremail);
  w.textIfSet("userphone", s.userphone);
}

void formatExpert(IniFormatter& w, const Settings& s) {
  w.section("Expert");
  w.numIfSet("blockupgrade", s.blockupgrade);
  if (s.conservememory == 0) w.num("conservememory", 0);
  if (s.dbjournal != 3) w.num("dbjournal", s.dbjournal);
  w.numIfSet("debug", s.debug);
  w.num("donotfollowlinks", s.donotfollowlinks);
  w.numIfSet("skipEDBValidation", s.skipEDBValidation);
  w.numIfSet("disableHyperV", s.disableHyperV);
  w.num("doubleencrypt", s.doubleencrypt);
  w.numIfSet("experimental", s.experimental);
  w.numIfSet("forcerigorous", s.forcerigorous);
  w.numIfSet("fuzzydates", s.fuzzydates);
  w.numIfSet("GUITCP", s.GUITCP);
  w.numIfSet("portablekey", s.portablekey);
  w.numIfSet("restoreemptyfolders", s.restoreemptyfolders);
  w.numIfSet("showexpert", s.showexpert);
  w.numIfSet("showhost", s.showhost);
  w.num("hiderestore", s.hiderestore);
  w.num("hidesettings", s.hidesettings);
  w.num("ignorelinkwarn", s.ignorelinkwarn);
  w.num("inactivity", s.inactivity);
  if (s.interactiveupgrade == 0) w.num("interactiveupgrade", 0);
  w.num("keepalives", s.keepalives);
  int64_t base = s.powersoftwo ? 1024 : 1000;
  w.num("keepfreemb", static_cast<int32_t>(s.keepfreemb / base / base));
  w.numIfSet("powersoftwo", s.powersoftwo);
  w.num("preservedeleted", s.preservedeleted);
  w.numIfSet("priority", s.priority);
  w.num("quotamb", s.quotamb);
  w.num("sync", s.sync);
  w.num("threads", s.threads);
  if (s.maxBackupThreads > 0) w.num("maxBackupThreads", s.maxBackupThreads);
  w.num("vss", s.vss);
  w.numIfSet("vssfix", s.vssfix);
  if (s.publicIPLookup != 1) w.num("publicIPLookup", s.publicIPLookup);
  // Only what the INI file itself set goes back into it (crypto_defaults.h).
  if (s.crypto.recordKeyTextFromIni && s.crypto.recordKeyText != kBuiltInRecordKeyText)
    w.text(kIniRecordKeyText.data(), s.crypto.recordKeyText);
  if (s.crypto.keyChainPasswordFromIni) w.textIfSet(kIniKeyChainPassword.data(), s.crypto.keyChainPassword);
}

}  // namespace

int iniWriteEmptyLine(Utf16File& f) { return addUtf8(f, "\r\n"); }

int iniWriteComment(Utf16File& f, std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return platform::kErrorInvalidData;
  return addUtf8(f, ";" + std::string(text) + "\r\n");
}

int iniWriteSection(Utf16File& f, std::string_view name) { return addUtf8(f, "[" + std::string(name) + "]\r\n"); }

int iniWriteTextKey(Utf16File& f, std::string_view key, std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return platform::kErrorInvalidData;
  return addUtf8(f, std::string(key) + (key.size() < 8 ? "\t\t=\t" : "\t=\t") + protectedValue(text) + "\r\n");
}

int iniWriteIntKey(Utf16File& f, std::string_view key, int32_t value) {
  return addUtf8(f, std::string(key) + (key.size() < 8 ? "\t\t=\t" : "\t=\t") + std::to_string(value) + "\r\n");
}

int writeTextFoldCRLF(Utf16File& f, std::string_view text, int expectedBytes) {
  std::string folded;
  folded.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      folded += "\r\n";
    } else if (text[i] == '\n') {
      folded += "\r\n";
    } else {
      folded += text[i];
    }
  }
  return addUtf8(f, folded) == 0 ? expectedBytes : -1;
}

uint32_t commitUtf16File(const Utf16File& f, const std::string& path) {
  return platform::writeFileAtomic(path, std::string(kUtf16Bom, 2) + f.bytes, 0600);
}

std::string iniPathOf(const Settings& s) { return platform::joinPath(s.path, s.baseName + ".ini"); }

std::string formatINI(const Settings& s, const std::tm& now, int& failedLines) {
  IniFormatter w;
  formatInfo(w, s, now);
  formatBackup(w, s);
  formatMailAndLogs(w, s);
  formatSchedule(w, s);
  formatExpert(w, s);
  w.count(iniWriteEmptyLine(w.f));
  failedLines = w.failed;
  return std::string(kUtf16Bom, 2) + w.f.bytes;
}

int writeINI(const Settings& s) {
  std::string path = iniPathOf(s);
  if (s.path.empty() || s.baseName.empty()) {
    logMessage(path.c_str(), kLogError, "ERROR: Unable to write INI file [%s]", path.c_str());
    return -1;
  }
  int failed = 0;
  std::string bytes = formatINI(s, currentTime(false), failed);
  if (platform::writeFileAtomic(path, bytes, 0600) != 0) {
    logMessage(path.c_str(), kLogError, "ERROR: Unable to write INI file [%s]", path.c_str());
    return -1;
  }
  if (failed != 0) logMessage(path.c_str(), kLogFatal, "%d errors encountered writing INI file [%s]", failed, path.c_str());
  return failed;
}

}  // namespace vorn
