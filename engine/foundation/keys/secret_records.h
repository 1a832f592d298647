// Secret records and file-encryption keys.
//
// Every secret of the installation is a SecretRecord (settings.h): a length
// byte and 512 bytes of AES-256-CBC cipher text (zero IV) of a 512-byte plain
// area under the record key, which is the installation's base name laid over
// the fixed record key text. The plain area holds the text, a zero byte, and
// whatever the field held after that point when it was enciphered. Records
// stay enciphered in Settings; callers decipher into a WipedBuffer and let it
// wipe itself. The record key comes from the configuration alone, so every
// function here takes the configuration part of the record (and, where it
// reads stored records, the secrets part) and works on any copy of them.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/config/secure_wipe.h"
#include "engine/foundation/config/settings.h"

namespace vorn {

constexpr size_t kSecretKeyBytes = 512;
constexpr size_t kSecretPlainBytes = 512;
constexpr size_t kSecretTextMax = 255;  // the length byte's range

using SecretKey = WipedBuffer<kSecretKeyBytes>;
using SecretPlain = WipedBuffer<kSecretPlainBytes>;

// Key types of buildSecretKey and getFileEncryptionKey.
enum SecretKeyType : int {
  kKeyAccount = 0,      // the account; for file keys: the user's encryption key (EKey)
  kKeyBaseName = 1,     // the base name: the record key of the installation
  kKeyBaseAccount = 2,  // the base name followed by the account
  kKeyGivenText = 3,    // a text given by the caller
};

// The 512-byte key buffer: the record key text, with the type's source text
// (UTF-8) copied over its start, byte 511 zero. The AES key is bytes 0..31.
void buildSecretKey(const SettingsConfig& config, SecretKey& key, int type, std::string_view text = {});

// The record's text followed by zeros up to byte L, then (portablekey clear)
// what the decipherment gives, or (portablekey set) zeros. L = 0 gives 512
// zero bytes.
void decipherSecret(const SettingsConfig& config, const SecretRecord& record, SecretPlain& plain);
// The record's text alone (for callers that need it as a string; wipe it).
std::string decipherSecretText(const SettingsConfig& config, const SecretRecord& record);

// Does the record read back as a writer made it under this installation's
// record key? An empty record does; one with text does when its plain text
// holds no zero byte within its length and a zero byte right after it.
// Records enciphered under another key, or bytes that never were a record,
// fail this (but for a chance of about one in 256 per record).
[[nodiscard]] bool secretRecordDecodes(const SettingsConfig& config, const SecretRecord& record);

// Enciphers text into field under the record key. The plain area is the
// field's present 513-byte image with the text and a zero laid over its start
// (clearFirst: a zeroed image), as records have always been made; bytes from
// the text's end up to copied (the length the text had before the caller
// stripped quotes from it) are zero too. 0, or -1
// when the text is longer than 255 bytes (the length byte cannot hold it):
// the field is left unchanged and an Error names the field, never the text.
[[nodiscard]] int encipherSecret(const SettingsConfig& config, SecretRecord& field, std::string_view text,
                                 bool clearFirst, const char* fieldName, size_t copied = 0);

// Key material of the encrypted file format (the AES layer uses bytes 0..31).
// Types 1 to 3: the key buffer of buildSecretKey (type 3 with an empty text).
// Type 0: the EKey record's 512 cipher bytes deciphered under the account key
// (type 0), byte L set to 0, and bytes L..511 cleared when portablekey and
// variant differ (one set, the other clear).
void getFileEncryptionKey(const SettingsConfig& config, const SettingsSecrets& secrets, SecretKey& key, int type,
                          int variant);

// The typed key-chain password against the stored keypass record, or, when
// none is stored, against defaultKeyChainPassword(): same length and equal
// ignoring ASCII case, compared in constant time.
[[nodiscard]] bool checkKeyPassword(const SettingsConfig& config, const SettingsSecrets& secrets,
                                    std::string_view typed);

}  // namespace vorn
