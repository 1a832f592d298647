// The built-in key text of the secret records and the default key-chain
// password, as settings whose default is the built-in value: stored key
// chains and backups stay readable, and an operator can change either.
//
// They come from a private file beside the programs (<base>.keyconf, mode
// 0600, owned by root or the running user) or from the INI's Expert section,
// whose reader hands each key to applyCryptoSetting. Their values are never
// logged.
#pragma once
#include <string>
#include <string_view>

#include "platform/result_codes.h"

namespace vorn {

struct SettingsConfig;

// The fixed 97-byte text under the base name in every record key. Changing
// it makes every existing key chain and backup unreadable.
inline constexpr std::string_view kBuiltInRecordKeyText =
    "vorn secret record key, v1: n=xcsZ.8J1Y/6ixU1+SPOfhItxAuHVj0PA1jwa-wdkDbCuSzGw4v=Pa3GY5ZsOVfm7LxO";
// The character after the base name in the default key-chain password.
inline constexpr char kDefaultKeyPasswordSuffix = '#';

// INI Expert keys (compared without regard to case) and <base>.keyconf keys.
inline constexpr std::string_view kIniRecordKeyText = "recordkeytext";
inline constexpr std::string_view kIniKeyChainPassword = "keychainpassword";

struct CryptoDefaults {
  std::string recordKeyText{kBuiltInRecordKeyText};
  // Empty: the base name followed by kDefaultKeyPasswordSuffix.
  std::string keyChainPassword;
  // Which values the INI file set. Only those are written back to it, so a
  // value of the private file never lands in the INI (which the service
  // rewrites and the vaults keep copies of) and a later change of the
  // private file still takes effect.
  bool recordKeyTextFromIni = false;
  bool keyChainPasswordFromIni = false;
};

// Where a crypto setting came from.
enum class CryptoSource { kIni, kPrivateFile };

// Results of applyCryptoSetting.
constexpr int kCryptoSettingApplied = 0;
constexpr int kCryptoSettingUnknownKey = 1;
constexpr int kCryptoSettingRefused = platform::code(platform::Result::Failed);

// Sets one crypto default from a key=value pair. The record key text must be
// 32 to 511 printable ASCII characters, the password 1 to 255 bytes of UTF-8
// without control characters. A refused value leaves the setting as it was
// and logs a Warning that names the key, never the value.
[[nodiscard]] int applyCryptoSetting(SettingsConfig& config, std::string_view key, std::string_view value,
                                     CryptoSource source = CryptoSource::kIni);

// <folder>/<base>.keyconf
std::string cryptoDefaultsPath(const std::string& folder, const std::string& baseName);

// Results of readCryptoDefaultsFile besides 0.
constexpr int kCryptoFileRefused = platform::code(platform::Result::Failed);  // not private: nothing applied
constexpr int kCryptoFileUnreadable = -2;
constexpr int kCryptoFileLineRefused = -3;  // a line was refused; the others apply

// Reads key=value lines (';' comments, blank lines and "[section]" lines
// skipped) from the private file. 0 when the file was read or is absent;
// kCryptoFileRefused when it exists but is not private (Warning);
// kCryptoFileUnreadable when it cannot be read; kCryptoFileLineRefused when a
// line is refused.
[[nodiscard]] int readCryptoDefaultsFile(SettingsConfig& config, const std::string& path);

// The default key-chain password in force: the configured one, else the
// base name followed by kDefaultKeyPasswordSuffix.
std::string defaultKeyChainPassword(const SettingsConfig& config);

}  // namespace vorn
