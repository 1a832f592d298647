// Writing the INI file: UTF-16LE with a byte-order mark, CR LF line ends, the
// keys of the key table grouped in sections in a fixed order.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/time/dates.h"
#include "engine/foundation/config/ini.h"
#include "engine/foundation/config/ini_key_table.h"
#include "engine/foundation/config/secure_wipe.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"
#include "platform/errors.h"
#include "platform/fs/files.h"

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

constexpr std::pair<IniSection, const char*> kSections[] = {
    {IniSection::kAlerts, "Alerts"}, {IniSection::kBackup, "Backup"},     {IniSection::kEMail, "EMail"},
    {IniSection::kLogs, "Logs"},     {IniSection::kSchedule, "Schedule"}, {IniSection::kUser, "User"},
    {IniSection::kExpert, "Expert"},
};

// The rows of one section in the order of their lines.
std::vector<const IniKey*> sectionRows(IniSection section) {
  std::vector<const IniKey*> rows;
  for (const IniKey& k : iniKeyTable())
    if (k.section == section) rows.push_back(&k);
  std::sort(rows.begin(), rows.end(), [](const IniKey* a, const IniKey* b) { return a->place < b->place; });
  return rows;
}

struct IniFormatter {
  Utf16File f;
  int failed = 0;
  std::string refusedKeys;  // the keys whose values could not be written, for the message

  void comment(const std::string& text) {
    // A comment carries no setting: one that cannot be written (a name
    // with a line break) is left out and the settings are still written.
    if (iniWriteComment(f, text) != 0)
      logMessage(nullptr, kLogWarning, "INI comment [%s] left out: its text cannot be written",
                 toValidUtf8(text.substr(0, text.find_first_of("\r\n\t"))).c_str());
  }
  void line(int rc) { failed += rc != 0; }
  void key(const char* name, const std::string& value) {
    if (iniWriteTextKey(f, name, value) == 0) return;
    ++failed;
    refusedKeys += (refusedKeys.empty() ? "" : ", ") + std::string(name);
  }
};

void formatInfo(IniFormatter& w, const SettingsConfig& config, const std::tm& now) {
  w.line(iniWriteSection(w.f, "Info"));
  w.comment(std::string("Version\t") + kBuildText + " (" + formatDateTimeA(now) + ")");
  w.comment("Account\t" + config.account + " (" + config.organization + ")");
  w.comment("System \t" + config.domain + "\\" + config.computer + " (" + kBuildText + ")");
}

void formatSection(IniFormatter& w, const SettingsConfig& s, IniSection section, const char* name) {
  w.line(iniWriteEmptyLine(w.f));
  w.line(iniWriteSection(w.f, name));
  std::string value;
  for (const IniKey* k : sectionRows(section)) {
    if (k->show(s, value)) w.key(k->name, value);
    secureWipe(value);  // a crypto setting's value is a secret
  }
}

IniFormatter format(const SettingsConfig& s, const std::tm& now) {
  IniFormatter w;
  formatInfo(w, s, now);
  for (const auto& [section, name] : kSections) formatSection(w, s, section, name);
  w.line(iniWriteEmptyLine(w.f));
  return w;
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
  return platform::writeFileAtomic(path, std::string(kUtf16Bom, 2) + f.bytes, 0600).code;
}

std::string iniPathOf(const SettingsConfig& config) {
  return platform::joinPath(config.path, config.baseName + ".ini");
}

std::string formatINI(const SettingsConfig& s, const std::tm& now, int& failedLines) {
  IniFormatter w = format(s, now);
  failedLines = w.failed;
  return std::string(kUtf16Bom, 2) + w.f.bytes;
}

int writeINI(const SettingsConfig& s) {
  std::string path = iniPathOf(s);
  if (s.path.empty() || s.baseName.empty()) {
    logMessage(path.c_str(), kLogError, "ERROR: Unable to write INI file [%s]", path.c_str());
    return -1;
  }
  IniFormatter w = format(s, currentTime(false));
  // A file without the refused lines would read back with their defaults, and
  // the next write would make that permanent: the file keeps what it holds.
  if (w.failed != 0) {
    logMessage(path.c_str(), kLogFatal, "%d errors encountered writing INI file [%s]", w.failed, path.c_str());
    logMessage(path.c_str(), kLogFatal,
               "INI file [%s] left unchanged: the value of [%s] holds a line break or is not valid UTF-8",
               path.c_str(), w.refusedKeys.c_str());
    return w.failed;
  }
  if (commitUtf16File(w.f, path) != 0) {
    logMessage(path.c_str(), kLogError, "ERROR: Unable to write INI file [%s]", path.c_str());
    return -1;
  }
  return 0;
}

}  // namespace vorn
