/*
 * Checks and stores the two crypto defaults, the record key text and the key-chain password, in
 * the settings record. The file reader splits its lines into pairs and passes each to
 * applyCryptoSetting, so both sources meet the same checks. The last accepted value wins, and its
 * source decides the FromIni flag.
 */
#include "engine/foundation/config/crypto_defaults.h"

#include "engine/foundation/log/logger.h"
#include "engine/foundation/config/secure_wipe.h"
#include "engine/foundation/config/settings.h"
#include "engine/foundation/text/text.h"
#include "platform/errors.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

bool validRecordKeyText(std::string_view v) {
  if (v.size() < 32 || v.size() > 511) return false;
  // Bytes above 0x7e fail whether char is signed or not: as negative values they fall below 0x20.
  for (char c : v) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool validPassword(std::string_view v) {
  if (v.empty() || v.size() > 255 || !isValidUtf8(v)) return false;
  // Unsigned, so that the bytes of multi-byte UTF-8 characters, 0x80 and up, are not taken for
  // control characters.
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

int applyCryptoSetting(SettingsConfig& config, std::string_view key, std::string_view value, CryptoSource source) {
  key = trim(key);
  std::string* target = nullptr;
  bool* fromIni = nullptr;
  bool ok = false;
  if (iequalsAscii(key, kIniRecordKeyText)) {
    target = &config.crypto.recordKeyText;
    fromIni = &config.crypto.recordKeyTextFromIni;
    ok = validRecordKeyText(value);
  } else if (iequalsAscii(key, kIniKeyChainPassword)) {
    target = &config.crypto.keyChainPassword;
    fromIni = &config.crypto.keyChainPasswordFromIni;
    ok = validPassword(value);
  } else {
    return kCryptoSettingUnknownKey;
  }
  if (!ok) {
    std::string name(key);
    logMessage(nullptr, kLogWarning, "setting [%s] refused: its value does not meet the rules for it", name.c_str());
    return kCryptoSettingRefused;
  }
  // The old secret is wiped before assign, which may move to a new buffer or leave the tail of a
  // longer value behind.
  secureWipe(*target);
  target->assign(value);
  *fromIni = source == CryptoSource::kIni;
  return kCryptoSettingApplied;
}

std::string cryptoDefaultsPath(const std::string& folder, const std::string& baseName) {
  return platform::joinPath(folder, baseName + ".keyconf");
}

int readCryptoDefaultsFile(SettingsConfig& config, const std::string& path) {
  if (!platform::pathExists(path)) return 0;
  if (!platform::isPrivateFile(path)) {
    logMessage(path.c_str(), kLogWarning,
               "crypto settings file [%s] ignored: it must be a regular file of root or this user with mode 0600",
               path.c_str());
    return kCryptoFileRefused;
  }
  std::string content;
  if (const platform::FileResult read = platform::readWholeFile(path, content); !read.ok()) {
    logMessage(path.c_str(), kLogWarning, "crypto settings file [%s] could not be read (%u)", read.path.c_str(),
               read.code);
    return kCryptoFileUnreadable;
  }
  int result = 0;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string_view line = trim(std::string_view(content).substr(pos, end - pos));
    // Steps past the line feed; for a last line without one, pos ends beyond the size and the loop
    // stops.
    pos = end + 1;
    if (line.empty() || line.front() == ';' || line.front() == '[') continue;
    // Only the first '=' splits, so a value may hold more: "recordkeytext=a=b" gives "a=b" to the
    // check.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // An unknown key counts as a refused line too, but reading goes on.
    if (applyCryptoSetting(config, line.substr(0, eq), trim(line.substr(eq + 1)), CryptoSource::kPrivateFile) !=
        kCryptoSettingApplied)
      result = kCryptoFileLineRefused;
  }
  secureWipe(content);
  return result;
}

std::string defaultKeyChainPassword(const SettingsConfig& config) {
  // An empty password can only mean unset, because validPassword refuses empty values.
  if (!config.crypto.keyChainPassword.empty()) return config.crypto.keyChainPassword;
  return config.baseName + kDefaultKeyPasswordSuffix;
}

}  // namespace vorn
