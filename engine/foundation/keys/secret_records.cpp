/*
 * Turns short texts into fixed-size enciphered records and back, and checks a typed key password
 * against the stored or default one. Record keys are rebuilt on each call from the config's fixed
 * key text overlaid with the base name, so the config must hold the same values for reading as for
 * writing. The length byte stays outside the cipher and tells readers where the text ends. File
 * encryption keys take another path: for the account type, the EKey record is deciphered with a
 * key built from the account.
 */
#include "engine/foundation/keys/secret_records.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "engine/foundation/keys/aes_buffer.h"
#include "engine/foundation/log/logger.h"

namespace vorn {

namespace {

// The 513-byte image of a record field: the length byte, then the cipher.
void fieldImage(const SecretRecord& field, uint8_t (&image)[513]) {
  image[0] = field.length;
  std::memcpy(image + 1, field.cipher.data(), field.cipher.size());
}

// Bytes outside A to Z pass unchanged, so non-ASCII letters must match exactly.
uint8_t asciiFold(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

// Equal ignoring ASCII case, in time that depends on the lengths only.
bool equalsFoldedConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<uint8_t>(asciiFold(static_cast<uint8_t>(a[i])) ^ asciiFold(static_cast<uint8_t>(b[i])));
  }
  return diff == 0;
}

}  // namespace

void buildSecretKey(const SettingsConfig& config, SecretKey& key, int type, std::string_view text) {
  std::string source;
  switch (type) {
    case kKeyAccount: source = config.account; break;
    case kKeyBaseName: source = config.baseName; break;
    case kKeyBaseAccount: source = config.baseName + config.account; break;
    default: source.assign(text); break;
  }
  key.bytes.fill(0);
  const std::string& fixed = config.crypto.recordKeyText;
  // The source is laid over the fixed text, which stays wherever the source does not reach: fixed
  // "abcdef" with source "XY" gives "XYcdef" and then zeros. In the reverse order the fixed text
  // would hide the source.
  std::memcpy(key.data(), fixed.data(), std::min(fixed.size(), kSecretKeyBytes));
  std::memcpy(key.data(), source.data(), std::min(source.size(), kSecretKeyBytes));
  // The last byte is zero whatever the inputs, so a source that fills the key loses its final
  // byte.
  key[kSecretKeyBytes - 1] = 0;
  secureWipe(source);
}

void decipherSecret(const SettingsConfig& config, const SecretRecord& record, SecretPlain& plain) {
  plain.bytes.fill(0);
  const size_t length = record.length;
  if (length == 0) return;
  SecretKey key;
  buildSecretKey(config, key, kKeyBaseName);
  std::memcpy(plain.data(), record.cipher.data(), kSecretPlainBytes);
  // Whole blocks of a fixed size: the cipher fails only without memory.
  (void)aes_decrypt_buffer(key.data(), plain.data(), kSecretPlainBytes);
  // Without portablekey, deciphered padding stays behind this terminator, so readers must stop at
  // the record's length.
  plain[length] = 0;
  if (config.portablekey) std::fill(plain.bytes.begin() + static_cast<long>(length), plain.bytes.end(), 0);
}

bool secretRecordDecodes(const SettingsConfig& config, const SecretRecord& record) {
  const size_t length = record.length;
  // An empty record has no cipher to test, so it passes with any key.
  if (length == 0) return true;
  SecretKey key;
  buildSecretKey(config, key, kKeyBaseName);
  SecretPlain plain;
  std::memcpy(plain.data(), record.cipher.data(), kSecretPlainBytes);
  // Whole blocks of a fixed size: the cipher fails only without memory.
  (void)aes_decrypt_buffer(key.data(), plain.data(), kSecretPlainBytes);
  const char* text = reinterpret_cast<const char*>(plain.data());
  // The text must run for exactly its length and be followed by a zero: with length 3, "abc" and a
  // zero passes, while "ab" and two zeros fails.
  return strnlen(text, length) == length && plain[length] == 0;
}

std::string decipherSecretText(const SettingsConfig& config, const SecretRecord& record) {
  SecretPlain plain;
  decipherSecret(config, record, plain);
  return std::string(reinterpret_cast<const char*>(plain.data()), strnlen(reinterpret_cast<const char*>(plain.data()), record.length));
}

int encipherSecret(const SettingsConfig& config, SecretRecord& field, std::string_view text, bool clearFirst,
                   const char* fieldName, size_t copied) {
  if (text.size() > kSecretTextMax) {
    logMessage(nullptr, kLogError, "secret text for [%s] is %zu bytes long; at most %zu bytes fit in a key chain record",
               fieldName ? fieldName : "?", text.size(), kSecretTextMax);
    return -1;
  }
  uint8_t image[513];
  if (clearFirst) {
    std::memset(image, 0, sizeof image);
  } else {
    // The old record's bytes stay in the buffer here, and those that neither the text nor the zero
    // fill covers are enciphered again as padding.
    fieldImage(field, image);
  }
  std::memcpy(image, text.data(), text.size());
  // The + 1 ends the text even when copied is the smaller: a 3-byte text clears bytes 3 to 10 with
  // copied 10, and just byte 3 with copied 0. The cap of 512 keeps the fill inside the image.
  std::memset(image + text.size(), 0, std::min(std::max(copied, text.size()), size_t{512}) - text.size() + 1);
  // The length is that of the text up to its first zero byte, as a reader sees it.
  const size_t length = strnlen(reinterpret_cast<const char*>(image), text.size());
  // An empty text, or one that starts with a zero byte, resets the whole record instead of storing
  // enciphered padding.
  if (length == 0) {
    field = SecretRecord{};
  } else {
    SecretKey key;
    buildSecretKey(config, key, kKeyBaseName);
    // Whole blocks of a fixed size: the cipher fails only without memory.
    (void)aes_encrypt_buffer(key.data(), image, kSecretPlainBytes);
    field.length = static_cast<uint8_t>(length);
    std::memcpy(field.cipher.data(), image, kSecretPlainBytes);
  }
  secureWipe(image, sizeof image);
  return 0;
}

void getFileEncryptionKey(const SettingsConfig& config, const SettingsSecrets& secrets, SecretKey& key, int type,
                          int variant) {
  if (type != kKeyAccount) {
    buildSecretKey(config, key, type, {});
    return;
  }
  SecretKey accountKey;
  buildSecretKey(config, accountKey, kKeyAccount);
  const size_t length = secrets.EKey.length;
  std::memcpy(key.data(), secrets.EKey.cipher.data(), kSecretKeyBytes);
  // Whole blocks of a fixed size: the cipher fails only without memory.
  (void)aes_decrypt_buffer(accountKey.data(), key.data(), kSecretKeyBytes);
  key[length] = 0;
  // The tail is cleared when exactly one of portablekey and variant is set: 1 and 0 clear it, 1
  // and 1 keep it. The tail is part of the key, so the same pairing is needed to get the same key
  // again.
  if ((config.portablekey != 0) != (variant != 0)) {
    std::fill(key.bytes.begin() + static_cast<long>(length), key.bytes.end(), 0);
  }
}

bool checkKeyPassword(const SettingsConfig& config, const SettingsSecrets& secrets, std::string_view typed) {
  // The default password counts only while no password is stored; a stored one replaces it
  // entirely.
  if (secrets.keypass.length != 0) {
    SecretPlain plain;
    decipherSecret(config, secrets.keypass, plain);
    std::string_view stored(reinterpret_cast<const char*>(plain.data()),
                            strnlen(reinterpret_cast<const char*>(plain.data()), secrets.keypass.length));
    return equalsFoldedConstantTime(stored, typed);
  }
  std::string fallback = defaultKeyChainPassword(config);
  bool ok = equalsFoldedConstantTime(fallback, typed);
  secureWipe(fallback);
  return ok;
}

}  // namespace vorn
