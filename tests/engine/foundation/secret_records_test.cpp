// Secret records, record keys, file-encryption key material, the key-chain
// password and the crypto settings that replace built-in keys.
#include "engine/foundation/keys/secret_records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "engine/foundation/keys/aes_buffer.h"
#include "engine/foundation/config/crypto_defaults.h"
#include "support/test_support.h"

namespace vorn {
namespace {

// Checks that secret records give back the text put into them, that keys follow the base name, the
// account and the record key text, and that crypto settings can replace the built-in key text and
// password. The tests start from makeSettings, whose base name "vorn" and account "alice" go into
// the keys. A test that needs another name, account or key text changes the record in place, and
// keys built afterwards follow the change.
std::unique_ptr<Settings> makeSettings() {
  auto s = std::make_unique<Settings>();
  s->config.baseName = "vorn";
  s->config.account = "alice";
  return s;
}

// Takes the first 32 bytes of the key material as an array, so that two results can be compared as
// a whole.
std::array<uint8_t, 32> keyBytes(const Settings& s, int type, int variant = 0) {
  SecretKey key;
  getFileEncryptionKey(s.config, s.secrets, key, type, variant);
  std::array<uint8_t, 32> out{};
  std::copy(key.bytes.begin(), key.bytes.begin() + 32, out.begin());
  return out;
}

TEST(SecretRecords, EmptyShortAndLongTexts) {
  auto s = makeSettings();
  SecretRecord r;
  // The record is made dirty first, so the comparison below shows that an empty text overwrites
  // both the length and the cipher bytes.
  r.length = 9;
  r.cipher.fill(0x77);
  ASSERT_EQ(0, encipherSecret(s->config, r, "", false, "t"));
  EXPECT_EQ(SecretRecord{}, r);  // 513 zero bytes
  SecretPlain plain;
  decipherSecret(s->config, r, plain);
  EXPECT_TRUE(std::all_of(plain.bytes.begin(), plain.bytes.end(), [](uint8_t b) { return b == 0; }));

  const std::string text200(200, 'x');
  ASSERT_EQ(0, encipherSecret(s->config, r, text200, true, "t"));
  EXPECT_EQ(200, r.length);
  EXPECT_EQ(text200, decipherSecretText(s->config, r));

  // Over 255 bytes: refused, the record unchanged.
  const SecretRecord before = r;
  EXPECT_EQ(-1, encipherSecret(s->config, r, std::string(256, 'y'), true, "t"));
  EXPECT_EQ(before, r);
  // 255 is the longest text accepted, one byte less than the refused one above; both the length
  // and the full text must survive.
  ASSERT_EQ(0, encipherSecret(s->config, r, std::string(255, 'y'), true, "t"));
  EXPECT_EQ(std::string(255, 'y'), decipherSecretText(s->config, r));
}

TEST(SecretRecords, TailAfterTheTextFollowsPortableKey) {
  auto s = makeSettings();
  SecretRecord r;
  r.cipher.fill(0xA5);  // a field that held something before
  ASSERT_EQ(0, encipherSecret(s->config, r, "secret", false, "t"));
  SecretPlain plain;
  decipherSecret(s->config, r, plain);
  // "secret" fills bytes 0 to 5, so byte 6 is the zero that ends the text and the leftovers begin
  // at byte 7.
  EXPECT_EQ(0, plain[6]);
  EXPECT_FALSE(std::all_of(plain.bytes.begin() + 7, plain.bytes.end(), [](uint8_t b) { return b == 0; }));
  // The record is not enciphered again: the setting acts while deciphering, so the same stored
  // bytes now give a cleared tail.
  s->config.portablekey = 1;
  decipherSecret(s->config, r, plain);
  EXPECT_TRUE(std::all_of(plain.bytes.begin() + 6, plain.bytes.end(), [](uint8_t b) { return b == 0; }));
}

TEST(SecretRecords, RecordKeyIsTheBaseNameOverTheFixedText) {
  auto s = makeSettings();
  s->config.baseName = "abc";
  SecretKey key;
  buildSecretKey(s->config, key, kKeyBaseName);
  const std::string fixed(kBuiltInRecordKeyText);
  // The length is pinned because the zero check below starts at byte 97. A key chain made under a
  // different record key text does not decode, so the built-in text must stay as it is.
  ASSERT_EQ(97u, fixed.size());
  EXPECT_EQ("abc", std::string(key.bytes.begin(), key.bytes.begin() + 3));
  // The base name replaces characters instead of pushing them along: "abc" covers positions 0 to
  // 2, and the fixed text goes on from its own position 3, 29 characters up to byte 31.
  EXPECT_EQ(fixed.substr(3, 29), std::string(key.bytes.begin() + 3, key.bytes.begin() + 32));
  EXPECT_TRUE(std::all_of(key.bytes.begin() + 97, key.bytes.end(), [](uint8_t b) { return b == 0; }));
  buildSecretKey(s->config, key, kKeyBaseAccount);
  // The account follows the base name directly, with no separator.
  EXPECT_EQ("abcalice", std::string(key.bytes.begin(), key.bytes.begin() + 8));

  // An operator's record key text takes the fixed text's place.
  ASSERT_EQ(kCryptoSettingApplied, applyCryptoSetting(s->config, "RecordKeyText", std::string(40, 'k')));
  buildSecretKey(s->config, key, kKeyBaseName);
  EXPECT_EQ("abc" + std::string(29, 'k'), std::string(key.bytes.begin(), key.bytes.begin() + 32));
}

TEST(SecretRecords, UserKeyMaterialIsStableAndDependsOnTheAccount) {
  auto s = makeSettings();
  ASSERT_EQ(0, encipherSecret(s->config, s->secrets.EKey, "my key 123", true, "t"));
  const auto first = keyBytes(*s, kKeyAccount);
  EXPECT_EQ(first, keyBytes(*s, kKeyAccount));
  // The material is the record deciphered under the account key, byte L zero.
  SecretKey accountKey;
  buildSecretKey(s->config, accountKey, kKeyAccount);
  std::array<uint8_t, 512> expected{};
  std::copy(s->secrets.EKey.cipher.begin(), s->secrets.EKey.cipher.end(), expected.begin());
  ASSERT_EQ(0, aes_decrypt_buffer(accountKey.data(), expected.data(), expected.size()));
  // "my key 123" has ten characters, so L is 10 and the ending zero goes to byte 10.
  expected[10] = 0;
  EXPECT_TRUE(std::equal(first.begin(), first.end(), expected.begin()));
  // Variant 1 (portablekey clear) clears the tail after the key's length.
  const auto cleared = keyBytes(*s, kKeyAccount, 1);
  EXPECT_TRUE(std::equal(cleared.begin(), cleared.begin() + 10, first.begin()));
  EXPECT_TRUE(std::all_of(cleared.begin() + 10, cleared.end(), [](uint8_t b) { return b == 0; }));
  // EKey itself stays untouched; the account key that deciphers it changes, and so does the
  // resulting material.
  s->config.account = "bob";
  EXPECT_NE(first, keyBytes(*s, kKeyAccount));
}

TEST(SecretRecords, KeyPasswordComparesIgnoringCase) {
  auto s = makeSettings();
  struct Case {
    const char* typed;
    bool ok;
  } defaults[] = {{"vorn#", true}, {"VORN#", true}, {"vorn", false}, {"vorn##", false}, {"", false}};
  // With no password stored and none set, the default is the base name followed by "#", here
  // "vorn#".
  for (const auto& c : defaults) EXPECT_EQ(c.ok, checkKeyPassword(s->config, s->secrets, c.typed)) << c.typed;
  ASSERT_EQ(kCryptoSettingApplied, applyCryptoSetting(s->config, "keychainpassword", "Operator-Set"));
  EXPECT_TRUE(checkKeyPassword(s->config, s->secrets, "operator-set"));
  // A configured default replaces the built-in one; the two are not accepted side by side.
  EXPECT_FALSE(checkKeyPassword(s->config, s->secrets, "vorn#"));

  // A stored password comes before either default, so "operator-set" stops working below.
  ASSERT_EQ(0, encipherSecret(s->config, s->secrets.keypass, "Tr0ub4dor", false, "t"));
  EXPECT_TRUE(checkKeyPassword(s->config, s->secrets, "tR0UB4DOR"));
  EXPECT_FALSE(checkKeyPassword(s->config, s->secrets, "Tr0ub4dor!"));
  EXPECT_FALSE(checkKeyPassword(s->config, s->secrets, "operator-set"));
}

TEST(CryptoDefaults, SettingsAndThePrivateFile) {
  auto s = makeSettings();
  const CryptoDefaults before = s->config.crypto;
  EXPECT_EQ(kCryptoSettingUnknownKey, applyCryptoSetting(s->config, "compression", "5"));
  EXPECT_EQ(kCryptoSettingRefused, applyCryptoSetting(s->config, "recordkeytext", "too short"));
  EXPECT_EQ(kCryptoSettingRefused, applyCryptoSetting(s->config, "keychainpassword", std::string(256, 'p')));
  EXPECT_EQ(kCryptoSettingRefused, applyCryptoSetting(s->config, "keychainpassword", "bad\x01"));
  // A refused value must leave the earlier setting in force, not a cleared or partly written one.
  EXPECT_EQ(before.recordKeyText, s->config.crypto.recordKeyText);
  EXPECT_TRUE(s->config.crypto.keyChainPassword.empty());

  test::TempDir dir;
  const std::string path = cryptoDefaultsPath(dir.path(), "vorn");
  EXPECT_EQ(dir.file("vorn.keyconf"), path);
  EXPECT_EQ(0, readCryptoDefaultsFile(s->config, path));  // absent: nothing to do
  // The comment line, the section header, the spaces around "=" and the CR LF ending must all be
  // tolerated without becoming part of the value.
  test::writeFile(path, "; operator's keys\n[Expert]\nkeychainpassword = hunter22\r\n");
  // The mode is set explicitly because that of a newly written file depends on the umask.
  chmod(path.c_str(), 0644);
  EXPECT_EQ(kCryptoFileRefused, readCryptoDefaultsFile(s->config, path));  // readable by others: refused
  EXPECT_TRUE(s->config.crypto.keyChainPassword.empty());
  chmod(path.c_str(), 0600);
  EXPECT_EQ(0, readCryptoDefaultsFile(s->config, path));
  EXPECT_EQ("hunter22", defaultKeyChainPassword(s->config));
}

}  // namespace
}  // namespace vorn
