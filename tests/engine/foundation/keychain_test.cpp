// The key chain file: its layout read from files of every size, the write
// rules, the setters' password rules and quote stripping, and records checked
// with the openssl command line.
#include "engine/foundation/keys/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "engine/foundation/keys/secret_records.h"
#include "platform/fs/files.h"
#include "support/test_support.h"

namespace vorn {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

using test::hex;

// Reads a little-endian 16-bit value: bytes 05 00 give 5. The casts through uint8_t keep a byte of
// 0x80 or more from being sign-extended into the high half where char is signed. There is no
// bounds check, so img must hold at least off + 2 bytes.
uint16_t u16At(const std::string& img, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(img[off]) | (static_cast<uint8_t>(img[off + 1]) << 8));
}

// gtest builds a new fixture for each test, so each one starts with its own folder and no key
// file. The member order matters: s is initialised by fresh(), which reads dir.path(), so dir has
// to be declared, and thus constructed, first.
class KeyChain : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<Settings> s = fresh();

  // Settings made here share a base name and a folder, so they find the same key file and can
  // decipher each other's records. They share nothing in memory, which lets a test play two
  // programs, or check what really reached the disk.
  std::unique_ptr<Settings> fresh() {
    auto r = std::make_unique<Settings>();
    r->config.baseName = "vorn";
    r->config.path = dir.path();
    return r;
  }
  // The setters take no path. They write to the base name plus ".key" in config.path, so this must
  // stay in step with the values set in fresh().
  std::string keyFile() { return dir.file("vorn.key"); }

  // A key chain with something in every part.
  void fill() {
    // The texts change meaning with the target: for the identity they are computer, account and
    // domain. They are given here in mixed case and with quotes, and come back as pc-01, alice and
    // example.org. A failed ASSERT leaves fill() but not the test that called it.
    ASSERT_EQ(0, setKeyChainEntry(s->config, s->secrets, 104, kKcIdentity, "", "PC-01", "'Alice'", "example.org", "",
                                  "", 0, 0));
    ASSERT_EQ(
        0, setKeyChainEntry(s->config, s->secrets, 0, kKcEncryptionKey, "Local", "", "", "k3y-of-mine", "", "", 0, 0));
    // Slot 3 uses method 1, and no slot here uses method 3. The setter rule tests depend on that,
    // because a method 3 slot relaxes the rule for the encryption key. The flags are passed as the
    // text "3" and stored as a number.
    ASSERT_EQ(0, setKeyChainEntry(s->config, s->secrets, 3, 1, "S3 vault", "s3.example.com", "AKIAEXAMPLE",
                                  "secret/key+long", "\"reg.example.com\"", "3", 443, 8443));
    ASSERT_EQ(0, write_portal(s->config, s->secrets, 2, 2, 443, 0, "portal.example.com", 1, 1));
    // No setter call here carries lockGUI, so it is set in memory and saved by writing the whole
    // key chain. This is also the fifth write that the count of copies relies on.
    s->config.lockGUI = 3;
    ASSERT_EQ(0, writeKeyChain(s->config, s->secrets, keyFile()));
  }
};

TEST_F(KeyChain, WriteReadRoundTripIsByteEqual) {
  fill();
  const std::string image = readFile(keyFile());
  ASSERT_EQ(kKeyChainSize, image.size());
  EXPECT_EQ(0, u16At(image, 0));
  EXPECT_EQ(8, u16At(image, 2));
  // The trailer's offset follows from the slot count. Slot 1 starts at 9318 and each slot takes
  // 3088 bytes; a count of 8 covers slots 1 to 7, so the trailer is at 9318 + 7 * 3088 = 30934.
  // Its two bytes bring the file to 30,936.
  EXPECT_EQ(3, u16At(image, 30934));

  auto other = fresh();
  ASSERT_EQ(0, readKeyChain(other->config, other->secrets, keyFile()));
  EXPECT_EQ("alice", other->config.account);
  EXPECT_EQ("pc-01", other->config.computer);
  EXPECT_EQ("example.org", other->config.domain);
  EXPECT_EQ("S3 vault", other->config.rname[3]);
  EXPECT_EQ(1, other->config.rmethod[3]);
  EXPECT_EQ(3u, other->config.rflags[3]);
  EXPECT_EQ(443, other->config.rdataport[3]);
  EXPECT_EQ(8443, other->config.rregport[3]);
  EXPECT_EQ("AKIAEXAMPLE",
            decipherSecretText(other->config, other->secrets.raccount[3]));  // S3 accounts keep their case
  EXPECT_EQ("reg.example.com", decipherSecretText(other->config, other->secrets.rregfqdn[3]));
  EXPECT_EQ("portal.example.com", decipherSecretText(other->config, other->secrets.portalHost[2]));
  EXPECT_EQ(3, other->config.lockGUI);
  // The image is compared in memory before the copy is written, so a difference in building it
  // shows up apart from one in writing it.
  EXPECT_EQ(image, keyChainImage(other->config, other->secrets));
  ASSERT_EQ(0, writeKeyChain(other->config, other->secrets, dir.file("copy.key")));
  EXPECT_EQ(image, readFile(dir.file("copy.key")));
  struct stat st;
  ASSERT_EQ(0, stat(keyFile().c_str(), &st));
  // The mask drops the file type bits of st_mode and leaves the permissions: the owner may read
  // and write, nobody else has access.
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(KeyChain, ReadsFilesOfEverySize) {
  fill();
  const std::string image = readFile(keyFile());
  struct Case {
    size_t size;
    KeyChainLayout layout;
    int lockGUI;  // expected, with 77 in Settings before the read
  } cases[] = {
      {30934, KeyChainLayout::kCurrent, 77},  // the earlier layout: no trailer, no warning
      {30936, KeyChainLayout::kCurrent, 3},
      {40000, KeyChainLayout::kTooBig, 3},  // the first 30,936 bytes are read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string file = image;
    // One call covers both directions: it cuts 30,936 bytes to 30,934, or appends 9,064 filler
    // bytes to reach 40,000. The filler is not zero, so reading past the trailer would not look
    // like empty data.
    file.resize(c.size, '\x5a');
    writeFile(dir.file("sized.key"), file);
    auto r = fresh();
    // A value found neither in the file nor in a new record: if 77 is still there afterwards, the
    // read left lockGUI alone rather than storing a 0 for the absent trailer.
    r->config.lockGUI = 77;
    KeyChainLayout layout;
    ASSERT_EQ(0, readKeyChain(r->config, r->secrets, dir.file("sized.key"), &layout));
    EXPECT_EQ(c.layout, layout);
    EXPECT_EQ(c.lockGUI, r->config.lockGUI);
    EXPECT_EQ("S3 vault", r->config.rname[3]);
    EXPECT_EQ("k3y-of-mine", decipherSecretText(r->config, r->secrets.EKey));
  }
  // Five slots: slots 1 to 4 are read, the trailer follows slot 4.
  std::string five = image;
  // This changes the low byte of the slot count and leaves the file at 30,936 bytes. The layout
  // reported below is kTooSmall, so it comes from the count and not from the file's length.
  five[2] = 5;
  // With a count of 5 the trailer moves to 9318 + 4 * 3088 = 21670, where slot 5 used to begin.
  // The two bytes 09 00 written there must come back as lockGUI 9; the old trailer at the end of
  // the file still holds 3.
  five[9318 + 4 * 3088] = 9;
  five[9318 + 4 * 3088 + 1] = 0;
  writeFile(dir.file("five.key"), five);
  auto r = fresh();
  // Slot 6 lies beyond the count of 5, so the read has to leave its name as it was instead of
  // clearing it.
  r->config.rname[6] = "kept";
  KeyChainLayout layout;
  ASSERT_EQ(0, readKeyChain(r->config, r->secrets, dir.file("five.key"), &layout));
  EXPECT_EQ(KeyChainLayout::kTooSmall, layout);
  EXPECT_EQ(9, r->config.lockGUI);
  EXPECT_EQ("S3 vault", r->config.rname[3]);
  EXPECT_EQ("kept", r->config.rname[6]);
}

// A file cut anywhere but at the end of the earlier layout is damage: what
// is missing would read as empty records (an empty identity becomes this
// computer's own).
TEST_F(KeyChain, FileCutShortIsRefusedAndChangesNothing) {
  fill();
  const std::string image = readFile(keyFile());
  // The cuts fall in different parts: after the header, before the encryption key's record at
  // 2056, inside that record, inside slot 1, one byte short of the earlier layout's end, and in
  // the middle of the two-byte trailer.
  for (size_t size : {size_t{4}, size_t{1100}, size_t{2056 + 100}, size_t{9318 + 10}, size_t{30933},
                      size_t{30935}}) {
    SCOPED_TRACE(size);
    writeFile(dir.file("cut.key"), image.substr(0, size));
    auto r = fresh();
    r->config.account = "unchanged";
    EXPECT_EQ(kKeyChainTooSmall, readKeyChain(r->config, r->secrets, dir.file("cut.key")));
    EXPECT_EQ("unchanged", r->config.account);
    // At 30,933 bytes the encryption key's record is complete in the file, yet it must not arrive
    // here. A reader that stored each part as it went would fail this check.
    EXPECT_EQ(SecretRecord{}, r->secrets.EKey);
    EXPECT_EQ("", r->config.rname[3]);
  }
}

// A file of the right size whose records do not decode under this
// installation's record key is damage too, or another installation's key
// chain: read, it would give an empty identity (this computer's names then
// stand in for another's) and keys that decipher nothing.
TEST_F(KeyChain, RecordsThatDoNotDecodeAreRefusedAndChangeNothing) {
  fill();
  const std::string image = readFile(keyFile());
  std::string garbage(kKeyChainSize, '\0');
  // A xorshift generator with a fixed seed gives the same garbage on every run, so a failure can
  // be repeated. The seed must not be zero, since the shifts and XORs would then yield zero for
  // ever.
  uint32_t x = 2463534242u;
  for (char& c : garbage) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  auto otherInstallation = fresh();
  // The record key depends on the base name, so another name gives records that this installation
  // cannot decipher. It also sends the setter's output to other.key, which the third case reads.
  otherInstallation->config.baseName = "other";
  ASSERT_EQ(0, setKeyChainEntry(otherInstallation->config, otherInstallation->secrets, 104, kKcIdentity, "", "pc-02",
                                "bob", "example.net", "", "", 0, 0));
  struct Case {
    const char* name;
    // The first case keeps the four header bytes, so it gets as far as the records. The second
    // spoils one password in slot 3: the offset + 1 skips the record's length byte, 512 cipher
    // bytes are replaced, and the rest resumes at + 513. One bad record among good ones is enough
    // to refuse the file.
    std::string file;
  } cases[] = {
      {"every record garbage", image.substr(0, 4) + garbage.substr(4)},
      {"one slot password garbage", image.substr(0, 9318 + 2 * 3088 + 1549 + 1) + garbage.substr(0, 512) +
                                        image.substr(9318 + 2 * 3088 + 1549 + 513)},
      {"another installation's", readFile(dir.file("other.key"))},
      {"zero-filled", std::string(kKeyChainSize, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The size must be exactly right, or the read could be refused for its length and the test
    // would say nothing about decoding.
    ASSERT_EQ(kKeyChainSize, c.file.size());
    writeFile(dir.file("undecodable.key"), c.file);
    auto r = fresh();
    r->config.account = "unchanged";
    r->config.computer = "this-pc";
    EXPECT_EQ(kKeyChainUndecodable, readKeyChain(r->config, r->secrets, dir.file("undecodable.key")));
    EXPECT_EQ("unchanged", r->config.account);
    EXPECT_EQ("this-pc", r->config.computer);
    EXPECT_EQ(SecretRecord{}, r->secrets.EKey);
    EXPECT_EQ("", r->config.rname[3]);
  }
}

TEST_F(KeyChain, HeaderFailuresChangeNothing) {
  fill();
  std::string image = readFile(keyFile());
  // Turns the type field from 0 into 1 and leaves the rest valid, so the type alone must cause the
  // refusal.
  image[0] = 1;
  struct Case {
    std::string content;
    int result;
  } cases[] = {{"", kKeyChainTooSmall}, {"\0", kKeyChainTooSmall}, {std::string("\0\0\x08", 3), kKeyChainCountUnreadable},
               {image, kKeyChainBadType}};
  // The three-byte content holds a whole type field and half of the slot count, which has a result
  // code of its own, distinct from that of an empty file.
  for (const auto& c : cases) {
    writeFile(dir.file("bad.key"), c.content);
    auto r = fresh();
    r->config.account = "unchanged";
    EXPECT_EQ(c.result, readKeyChain(r->config, r->secrets, dir.file("bad.key")));
    EXPECT_EQ("unchanged", r->config.account);
    EXPECT_EQ(SecretRecord{}, r->secrets.EKey);
  }
  EXPECT_EQ(kKeyChainNoFile, readKeyChain(s->config, s->secrets, dir.file("missing.key")));
}

TEST_F(KeyChain, RecordDeciphersWithOpensslCbcAndZeroIv) {
  fill();
  const std::string image = readFile(keyFile());
  // The key is derived from the same settings that wrote the file, then handed to openssl. The
  // record format is thus checked by an independent program and not by this code's own decipher
  // function.
  SecretKey key;
  buildSecretKey(s->config, key, kKeyBaseName);
  // EKey: the record at 2056, its length byte then 512 cipher bytes.
  EXPECT_EQ(11, static_cast<uint8_t>(image[2056]));
  // The length byte is stored in clear ahead of the cipher text, so it must be left out. The
  // remaining 512 bytes are 32 whole AES blocks, and -nopad stops openssl from looking for padding
  // that the record does not carry.
  writeFile(dir.file("cipher"), image.substr(2057, 512));
  ASSERT_EQ(0, test::runShell("openssl enc -d -aes-256-cbc -nopad -K " + hex(key.data(), 32) +
                              " -iv 00000000000000000000000000000000 -in " + dir.file("cipher") + " -out " +
                              dir.file("plain")));
  const std::string plain = readFile(dir.file("plain"));
  ASSERT_EQ(512u, plain.size());
  // The explicit length of 12 takes in the NUL after the 11 characters. Built from the bare
  // literal, the string would end before it and the terminator would go unchecked.
  EXPECT_EQ(std::string("k3y-of-mine\0", 12), plain.substr(0, 12));
}

TEST_F(KeyChain, PasswordRules) {
  struct Case {
    // Some literals in the table are split after a hex escape, as in "\x01" "defg". Joined, the
    // escape would swallow d, e and f as further hex digits.
    std::string text;
    int minimum, maximum;
    bool ok;
    std::string printed;
  } cases[] = {
      {"abcdefg", 7, 32, true, ""},
      {"abcdef", 7, 32, false, "Password must be between 7 and 32 characters long.\n"},
      {std::string(33, 'a'), 7, 32, false, "Password must be between 7 and 32 characters long.\n"},
      {std::string(32, 'a'), 7, 32, true, ""},
      {"abcde", 5, 32, true, ""},
      {"abc|defg", 7, 32, false, "Illegal character [|] found in password.\n"},
      {"abc\"defg", 7, 32, false, "Illegal character [\"] found in password.\n"},
      {"abc'defg", 7, 32, false, "Illegal character ['] found in password.\n"},
      {"abc\\defg", 7, 32, false, "Illegal character [\\] found in password.\n"},
      {"abc`defg", 7, 32, false, "Illegal character [`] found in password.\n"},
      // A control character is named as such, never shown, whatever the length.
      {std::string("abc\0defghij", 11), 7, 32, false, "Illegal control character found in password.\n"},
      {"abc\x01" "defg", 7, 32, false, "Illegal control character found in password.\n"},
      {"abcdefg\x1f", 7, 32, false, "Illegal control character found in password.\n"},
      {"abc\x7f" "defg", 7, 32, false, "Illegal control character found in password.\n"},
      {"ab\tc", 7, 32, false, "Illegal control character found in password.\n"},
      {"abc def\xc3\xa9", 7, 32, true, ""},
  };
  // Both limits are inclusive: 7 and 32 characters pass, 6 and 33 do not. Control characters are
  // looked for before the length, so the four-character text with a tab is reported for the tab.
  // Spaces and bytes from 0x80 up are accepted.
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.ok, checkPasswordRule(c.text, c.minimum, c.maximum)) << c.text;
    EXPECT_EQ(c.printed, testing::internal::GetCapturedStdout());
  }
}

TEST_F(KeyChain, SetterRulesRefuseWithoutChangingAnything) {
  fill();
  const std::string before = readFile(keyFile());
  testing::internal::CaptureStdout();
  // A 6-character encryption key needs a slot of method 3.
  EXPECT_EQ(kKeyChainRuleEncryptionKey,
            setKeyChainEntry(s->config, s->secrets, 0, 0, "Local", "", "", "sixsix", "", "", 0, 0));
  // At 8 characters this key is long enough for the 7..32 rule, so the pipe is what gets it
  // refused.
  EXPECT_EQ(kKeyChainRuleEncryptionKey,
            setKeyChainEntry(s->config, s->secrets, 0, 0, "Local", "", "", "pipe|key", "", "", 0, 0));
  // winsvc with an account: the password must fit 7..32; S3 takes any length.
  EXPECT_EQ(kKeyChainRuleSlotPassword,
            setKeyChainEntry(s->config, s->secrets, 5, 5, "win", "h", "acct", std::string(33, 'p'), "", "1", 0, 0));
  EXPECT_EQ(kKeyChainRuleShareKey,
            setKeyChainEntry(s->config, s->secrets, 101, kKcShareKey, "", "", "", "short", "", "", 0, 0));
  // A text that does not fit a record.
  EXPECT_EQ(kKeyChainTextTooLong, setKeyChainEntry(s->config, s->secrets, 100, kKcSmtpPassword, "", "", "",
                                                   std::string(300, 's'), "", "", 0, 0));
  // Takes the refusal messages off the test's output without comparing them; their wording is
  // checked in PasswordRules.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(before, readFile(keyFile()));
  EXPECT_EQ("k3y-of-mine", decipherSecretText(s->config, s->secrets.EKey));

  EXPECT_EQ(0, setKeyChainEntry(s->config, s->secrets, 1, 1, "s3", "h", "acct", std::string(33, 'p'), "", "1", 0, 0));
  // The order of these calls matters. Slot 2 now has method 3, so the six-character key that was
  // refused above is accepted by the same call below.
  EXPECT_EQ(0, setKeyChainEntry(s->config, s->secrets, 2, 3, "vorn", "h", "", "pw", "", "1", 0, 0));
  EXPECT_EQ(0, setKeyChainEntry(s->config, s->secrets, 0, 0, "Local", "", "", "sixsix", "", "", 0, 0));
  EXPECT_EQ("sixsix", decipherSecretText(s->config, s->secrets.EKey));
}

// Every text a setter stores, with a control character in it (a NUL that
// would cut the stored text short among them): refused with a line that names
// the text but shows none of it, and the file stays as it was.
TEST_F(KeyChain, ControlCharactersAreRefusedInEveryStoredText) {
  fill();
  const std::string before = readFile(keyFile());
  // The length is given because the literal contains a NUL; without it the string would be just
  // "abc". All 11 characters have to reach the setter for the NUL to be noticed.
  const std::string nul("abc\0defghij", 11);
  struct Case {
    int target, code;
    // What these hold depends on the target. A slot takes host, account, password and registration
    // host; the SQL credentials take the user in text7 and the password in text8; the identity
    // takes computer, account and domain in text5 to text7.
    std::string text5, text6, text7, text8;
    int rc;
    // The encryption key, the share key and the method 5 slot password go through the password
    // rule, which says "password" and returns the rule code of the field. The other texts are
    // named one by one and share kKeyChainRuleControlCharacter.
    const char* shownAs;
  };
  const Case cases[] = {
      {0, kKcEncryptionKey, "", "", nul, "", kKeyChainRuleEncryptionKey, "password"},
      {101, kKcShareKey, "", "", "share\x1b" "key1", "", kKeyChainRuleShareKey, "password"},
      {4, 5, "h", "acct", "pass\x7f" "word", "", kKeyChainRuleSlotPassword, "password"},
      {3, 1, "h", "acct", nul, "", kKeyChainRuleControlCharacter, "vault password"},
      {3, 1, "h\r", "acct", "secret-1", "", kKeyChainRuleControlCharacter, "vault host"},
      {3, 1, "h", "ac\nct", "secret-1", "", kKeyChainRuleControlCharacter, "vault account"},
      {3, 1, "h", "acct", "secret-1", "reg\t", kKeyChainRuleControlCharacter, "vault registration host"},
      {100, kKcSmtpPassword, "", "", nul, "", kKeyChainRuleControlCharacter, "smtp password"},
      {102, kKcSqlCredentials, "", "", "sa", nul, kKeyChainRuleControlCharacter, "sql password"},
      {102, kKcSqlCredentials, "", "", "s\x01" "a", "pw", kKeyChainRuleControlCharacter, "sql user"},
      {105, kKcKeyPassword, "", "", nul, "", kKeyChainRuleControlCharacter, "key chain password"},
      {104, kKcIdentity, "pc\x02", "alice", "example.org", "", kKeyChainRuleControlCharacter, "computer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shownAs);
    testing::internal::CaptureStdout();
    // The slot name "n" and the flags "1" are plain in each case, so the refusal must come from
    // the text under test.
    EXPECT_EQ(c.rc, setKeyChainEntry(s->config, s->secrets, c.target, c.code, "n", c.text5, c.text6, c.text7, c.text8,
                                     "1", 0, 0));
    const std::string out = testing::internal::GetCapturedStdout();
    // Comparing the whole output, not searching in it, also proves that no part of the refused
    // text is printed.
    EXPECT_EQ(std::string("Illegal control character found in ") + c.shownAs + ".\n", out);
    EXPECT_EQ(before, readFile(keyFile()));
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(kKeyChainRuleControlCharacter,
            write_portal(s->config, s->secrets, 1, 2, 443, 0, "portal\x03.example.com", 0, 1));
  EXPECT_EQ("Illegal control character found in portal host.\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(before, readFile(keyFile()));
  EXPECT_EQ("k3y-of-mine", decipherSecretText(s->config, s->secrets.EKey));
}

TEST_F(KeyChain, QuotesAreStrippedAndAccountsLowerCased) {
  struct Case {
    int target, code;
    std::string text5, text6, text7, text8;
    // A pointer to member lets each row name the record it should end up in; s->secrets.*c.record
    // below picks that record from the live settings.
    SecretRecord SettingsSecrets::*record;
    std::string expected;
  } cases[] = {
      {104, kKcIdentity, "PC", "'Account'", "dom", "", &SettingsSecrets::EAccount, "account"},
      {104, kKcIdentity, "\"Big-PC\"", "a", "dom", "", &SettingsSecrets::EComputer, "big-pc"},
      {100, kKcSmtpPassword, "", "", "'pa''ss''", "", &SettingsSecrets::smtp_password, "pa''ss"},
      {105, kKcKeyPassword, "", "", "\"Master\"", "", &SettingsSecrets::keypass, "Master"},
      {102, kKcSqlCredentials, "", "", "sa", "'p w'", &SettingsSecrets::sql_pass, "p w"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(
        0, setKeyChainEntry(s->config, s->secrets, c.target, c.code, "", c.text5, c.text6, c.text7, c.text8, "", 0, 0));
    // The smtp row loses its opening quote and both closing ones, while the pair inside stays:
    // 'pa''ss'' becomes pa''ss. Computer and account are lower-cased, but passwords keep their
    // case, as "Master" shows.
    EXPECT_EQ(c.expected, decipherSecretText(s->config, s->secrets.*c.record));
  }
  // A registration host given with a leading quote loses its last character too.
  ASSERT_EQ(0, setKeyChainEntry(s->config, s->secrets, 4, 5, "'Win'", "host", "", "", "'reg.example.comX", "1", 1, 2));
  EXPECT_EQ("reg.example.com", decipherSecretText(s->config, s->secrets.rregfqdn[4]));
  EXPECT_EQ("Win", s->config.rname[4]);
  // The portal host follows the same rule as the registration host: the leading quote costs it the
  // final X, although that is no quote.
  ASSERT_EQ(0, write_portal(s->config, s->secrets, 1, 2, 443, 0, "'portal.example.comX", 1, 1));
  EXPECT_EQ("portal.example.com", decipherSecretText(s->config, s->secrets.portalHost[1]));
}

TEST_F(KeyChain, EveryWriteKeepsAPrivateUniquelyNamedCopy) {
  fill();  // several writes within a second or two
  const std::string last = readFile(keyFile());
  ASSERT_EQ(0, setKeyChainEntry(s->config, s->secrets, 105, kKcKeyPassword, "", "", "", "first", "", "", 0, 0));
  const std::string afterFirst = readFile(keyFile());
  ASSERT_EQ(0, setKeyChainEntry(s->config, s->secrets, 105, kKcKeyPassword, "", "", "", "second", "", "", 0, 0));
  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(platform::listDirectory(dir.path(), entries).ok());
  std::vector<std::string> copies;
  for (const auto& e : entries) {
    // The size test makes the checks on both ends sound. More than 8 characters means that the 5
    // of the prefix and the 4 of the suffix cannot overlap, and that size() - 4 cannot wrap round.
    if (e.name != "vorn.key" && e.name.rfind("vorn2", 0) == 0 && e.name.size() > 8 &&
        e.name.compare(e.name.size() - 4, 4, ".key") == 0) {
      copies.push_back(readFile(dir.file(e.name)));
      EXPECT_EQ(0600u, e.info.mode & 0777) << e.name;
    }
  }
  // fill() wrote five times (the first had nothing to copy), then two more.
  EXPECT_EQ(6u, copies.size());
  // A copy holds the file as it was before a write, so the states before "first" and before
  // "second" must both be among them. Together with the count, this shows that copies made within
  // the same second do not replace each other.
  EXPECT_NE(copies.end(), std::find(copies.begin(), copies.end(), last));
  EXPECT_NE(copies.end(), std::find(copies.begin(), copies.end(), afterFirst));
}

TEST_F(KeyChain, SetterKeepsWhatTheOtherProgramWroteMeanwhile) {
  fill();
  // The service changes a slot through its own settings record...
  auto service = fresh();
  ASSERT_EQ(0, readKeyChain(service->config, service->secrets, keyFile()));
  ASSERT_EQ(0, setKeyChainEntry(service->config, service->secrets, 6, 1, "other", "h6", "acct6", "pw", "", "1", 0, 0));
  // ...then the engine, whose record is older, sets the SMTP password.
  ASSERT_EQ(0, setKeyChainEntry(s->config, s->secrets, 100, kKcSmtpPassword, "", "", "", "mailpw", "", "", 0, 0));
  auto check = fresh();
  ASSERT_EQ(0, readKeyChain(check->config, check->secrets, keyFile()));
  // The engine's record has never seen slot 6. Had its setter simply written its own memory out,
  // the slot would be gone, so the setter must take in the file's current state before changing
  // its one entry. Reading through a third record shows what is in the file, not what either
  // writer remembers.
  EXPECT_EQ("other", check->config.rname[6]);
  EXPECT_EQ("mailpw", decipherSecretText(check->config, check->secrets.smtp_password));
}

TEST_F(KeyChain, DumpShowsSecretsOnlyWhenFilled) {
  fill();
  std::FILE* f = std::tmpfile();
  dumpKeyChain(s->config, s->secrets, false, f);
  // A stream opened for update needs a repositioning call between writing and reading, and the
  // text has to be read from its start.
  std::rewind(f);
  char buf[4096];
  // fread adds no terminator, so the string is built from the count it returns. Output beyond 4096
  // bytes is not looked at; the texts searched for must lie within that.
  std::string empty(buf, std::fread(buf, 1, sizeof buf, f));
  std::fclose(f);
  // Comparing with 0 ties the match to the start of the dump. The unfilled form keeps the section
  // and field names but leaves the values blank, and gives used as 0 although fill() has set up
  // slot 3.
  EXPECT_EQ(0u, empty.find("[Local]\nname = \nencyptionKey = \nshareKey = \nsmtp = \n[Remote]\nslots = 8\nused = 0\n[1]\n"));
  EXPECT_EQ(std::string::npos, empty.find("k3y"));
  f = std::tmpfile();
  dumpKeyChain(s->config, s->secrets, true, f);
  std::rewind(f);
  std::string full(buf, std::fread(buf, 1, sizeof buf, f));
  std::fclose(f);
  EXPECT_NE(std::string::npos, full.find("encryptionKey = k3y-of-mine\n"));
  EXPECT_NE(std::string::npos, full.find("[3]\nname = S3 vault\nmethod = 1\nport  = 443\nflags = 3\naccount = AKIAEXAMPLE\n"));
}

}  // namespace
}  // namespace vorn
