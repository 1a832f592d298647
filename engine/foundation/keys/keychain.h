// The key chain file <program folder>/<base>.key: 30,936 bytes of fixed
// little-endian records holding the installation's secrets (each text an
// enciphered SecretRecord), eight portal entries and vault slots 1 to 7.
//
//   0      u16 type (0)            2     u16 slot count (8)
//   4      10 records x 513: EAccount, EComputer, EDomain, EReserved, EKey,
//          ShareKey, smtp_password, sql_user, sql_pass, keypass
//   5134   8 portal entries x 523: proto, port, version, verifypeer,
//          verifyhost (u16 each), FQDN record
//   9318   7 slots x 3,088: rmethod, rdataport, rregport (u16), rflags (u32),
//          rname (513 UTF-16LE units), raccount, rpass, rhostfqdn, rregfqdn
//   30934  u16 lockGUI (absent in the earlier 30,934-byte layout)
//
// The engine and the service both write it: every write happens under the
// named lock "<file name>.lock" in the file's folder, first copies the old
// file to a uniquely named, private time-stamped copy, and replaces the file
// atomically (temporary file, fsync, rename).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "engine/foundation/config/settings.h"
#include "platform/result_codes.h"

namespace vorn {

constexpr size_t kKeyChainSize = 30936;
constexpr size_t kKeyChainSizeNoTrailer = 30934;
constexpr int kKeyChainSlots = 8;

// Results of the key chain functions.
constexpr int kKeyChainNoFile = -50;
constexpr int kKeyChainTooSmall = -51;
constexpr int kKeyChainTypeUnreadable = -52;
constexpr int kKeyChainBadType = -53;
constexpr int kKeyChainCountUnreadable = -54;
// -55 (the file could not be read whole) is platform::Result::StartBlocked.
constexpr int kKeyChainUndecodable = -56;  // its records do not decode with the record key
// A write that failed gives platform::Result::Failed (-1).
constexpr int kKeyChainRuleEncryptionKey = platform::code(platform::Result::Failed);
constexpr int kKeyChainRuleShareKey = -2;
constexpr int kKeyChainRuleSlotPassword = -3;
constexpr int kKeyChainRuleControlCharacter = -4;  // a text with a C0 control or DEL: refused, nothing written
constexpr int kKeyChainTextTooLong = -260;  // a text over 255 bytes: refused, nothing written

// Setter codes (setKeyChainEntry), besides the slot methods 1 to 5.
enum KeyChainCode : int {
  kKcEncryptionKey = 0,
  kKcSmtpPassword = 100,
  kKcShareKey = 101,
  kKcSqlCredentials = 102,
  kKcIdentity = 104,
  kKcKeyPassword = 105,
  kKcRewrite = 106,
};

// <config.path>/<base>.key (the program folder when path is empty)
std::string keyChainPath(const SettingsConfig& config);

// Fills the key chain's fields of config and secrets from the file. A file of the
// earlier 30,934-byte layout is read without its lockGUI; a longer file, or
// one with more or fewer slots, is read as far as this layout goes with a
// Warning. A file of any other size below 30,936 bytes was cut short:
// kKeyChainTooSmall, like a failed header or read (all fatal); a file whose
// records do not decode with the installation's record key (damaged, or
// another installation's) gives kKeyChainUndecodable. A failed read leaves
// config and secrets as they were. Non-empty account, computer and domain
// records replace config.account, computer and domain.
enum class KeyChainLayout { kCurrent, kTooSmall, kTooBig };
[[nodiscard]] int readKeyChain(SettingsConfig& config, SettingsSecrets& secrets, const std::string& path,
                               KeyChainLayout* layout = nullptr);

// Empties what config and secrets hold of a key chain: every record, the
// portal entries, slots 1 to 7 and lockGUI. For a key chain of another
// installation, which must start from its own file or from nothing, never
// from this installation's secrets.
void clearKeyChain(SettingsConfig& config, SettingsSecrets& secrets);

// The file image of the key chain in config and secrets (always 30,936 bytes).
std::string keyChainImage(const SettingsConfig& config, const SettingsSecrets& secrets);

// Writes the whole file from config and secrets. Records are held enciphered at all
// times, so code and portal (the group that changed, kept for the callers)
// select nothing. 0, or platform::Result::Failed.
[[nodiscard]] int writeKeyChain(const SettingsConfig& config, const SettingsSecrets& secrets, const std::string& path,
                                int code = kKcRewrite, int portal = 0);

// Stores one group of values and rewrites the key chain (keyChainPath). Under
// the file's lock the current file is read again first, so a change made by
// the other program in the meantime is kept. Texts lose one leading quote
// and every trailing quote. A failed rule (-1, -2, -3), a text holding a
// control character (kKeyChainRuleControlCharacter) or a text over 255 bytes
// (kKeyChainTextTooLong) changes nothing.
[[nodiscard]] int setKeyChainEntry(SettingsConfig& config, SettingsSecrets& secrets, int target, int code,
                                   std::string_view name, std::string_view text5, std::string_view text6,
                                   std::string_view text7, std::string_view text8, std::string_view text9, int dataPort,
                                   int registrationPort);

// Stores vault slot 1 to 7 like setKeyChainEntry with method 1 to 5, its
// password empty: the stored one was entered for another vault and is
// asked for again. Anything but a slot method writes nothing (-1).
[[nodiscard]] int setSlotWithoutPassword(SettingsConfig& config, SettingsSecrets& secrets, int slot, int method,
                                         std::string_view name, std::string_view host, std::string_view account,
                                         std::string_view regHost, std::string_view flags, int dataPort,
                                         int registrationPort);

// Stores portal entry 0 to 7 and rewrites the key chain. 0, -1 for an entry
// outside 0..7, kKeyChainRuleControlCharacter, kKeyChainTextTooLong, or the
// writer's result.
[[nodiscard]] int write_portal(SettingsConfig& config, SettingsSecrets& secrets, int entry, int proto, int tcpPort,
                               int version, std::string_view fqdn, int verifyPeer, int verifyHost);

// No control character (C0 or DEL), length between minimum and maximum bytes,
// and none of " ' \ ` |; prints the reason to standard output when it fails,
// never the control character itself.
[[nodiscard]] bool checkPasswordRule(std::string_view text, int minimum, int maximum);

// Prints the key chain (secrets only when filled) to out.
void dumpKeyChain(const SettingsConfig& config, const SettingsSecrets& secrets, bool filled, std::FILE* out = stdout);

}  // namespace vorn
