// The diagnostics behind the master password: a wrong password reveals
// nothing and gives 2202, the key comparison never prints key material, and
// the archived key files decrypt back to what was encrypted.
#include <gtest/gtest.h>

#include "engine/control/cli/option_args.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/keys/secret_records.h"
#include "engine/runs/format/key_file_wrappers.h"
#include "option_fixture.h"
#include "platform/fs/files.h"

namespace vorn {
namespace {

using test::OptionRun;
using test::readFile;
using test::StdinFrom;
using test::writeFile;

// Calls the key option handlers directly on a key chain that holds one encryption key and one
// master password. The password comes as a handler's last argument, or from a line of standard
// input when that argument is "-". The tests go from refusal, through listing and comparing keys,
// to decrypting files, and judge both the result code and the exact text printed, since some
// handlers give the same code whatever the password or verdict.
constexpr const char* kKey = "our-encryption-key";

class KeyChecks : public test::OptionFixture {
 protected:
  // Runs before each test, so each starts from a new folder and record with both entries set. The
  // password is stored in mixed case, while the tests mostly give it in lower case.
  void SetUp() override {
    ASSERT_EQ(0, setKeyChainEntry(s->config, s->secrets, 0, kKcEncryptionKey, "Local", "", "", kKey, "", "", 0, 0));
    ASSERT_EQ(0, setKeyChainEntry(s->config, s->secrets, 105, kKcKeyPassword, "", "", "", "Master-Pw", "", "", 0, 0));
  }
  // A key chain in another file with the given encryption key.
  std::string otherKeyChain(const std::string& key, bool tail) {
    // The fresh record has the same base name and account as the fixture's own, so the two key
    // chains differ in the key alone.
    auto other = freshRecord();
    EXPECT_EQ(0, encipherSecret(other->config, other->secrets.EKey, key, !tail, "test"));
    const std::string path = dir.file("other.key");
    EXPECT_EQ(0, writeKeyChain(other->config, other->secrets, path));
    return path;
  }
};

TEST_F(KeyChecks, WrongMasterPasswordRevealsNothing) {
  struct Case {
    OptionHandler handler;
    std::vector<std::string> args;
  };
  // The input is a plain "x" and not an encrypted file. The cases below still expect the
  // password's result code, so the password has to be refused before the content matters.
  writeFile(dir.file("in"), "x");
  const Case cases[] = {
      {option_dkey, {"-dkey", dir.file("in"), dir.file("out"), "wrong"}},
      {option_drdb, {"-drdb", dir.file("in"), dir.file("out"), "other", "bob", "wrong"}},
      {option_comparekey, {"-comparekey", keyFile(), "master-pw!"}},
      {option_comparekey, {"-comparekey", keyFile(), "-"}},
  };
  for (const Case& c : cases) {
    // Only the case ending in "-" needs this line; the others carry their wrong password as an
    // argument.
    StdinFrom in("not-it\n");
    OptionRun r = run(c.handler, c.args);
    EXPECT_EQ(kResultWrongMasterKey, r.rc) << c.args[0];
    EXPECT_EQ("please specify correct master key\n", r.out) << c.args[0];
  }
  // A refused password must not leave even an empty output file behind.
  EXPECT_FALSE(platform::pathExists(dir.file("out")));

  // Unlike the handlers above, this one gives its usual result for a wrong password and still
  // prints a listing, with the key's value left empty. The output therefore has to be searched for
  // the key itself.
  OptionRun keys = run(option_keys, {"-keys", "wrong"});
  EXPECT_EQ(kResultUnchanged, keys.rc);
  EXPECT_EQ(std::string::npos, keys.out.find(kKey));
  EXPECT_NE(std::string::npos, keys.out.find("encyptionKey = \n"));
}

TEST_F(KeyChecks, ListingsForTheMasterPassword) {
  // The master password is compared without regard to case, quotes dropped.
  for (const std::string& pw : {std::string("Master-Pw"), std::string("'MASTER-PW'")}) {
    OptionRun r = run(option_keys, {"-keys", pw});
    EXPECT_NE(std::string::npos, r.out.find(std::string("encryptionKey = ") + kKey + "\n")) << pw;
  }
  {
    StdinFrom in("master-pw\n");
    EXPECT_NE(std::string::npos, run(option_keys, {"-keys", "-"}).out.find(kKey));
  }
  const std::string keyLine = std::string("EKey:            [") + kKey + "]";
  // One feed serves both dumps: the first run takes the right password, the second the wrong one.
  StdinFrom in("master-pw\nwrong\n");
  OptionRun right = run(option_dump, {"-dump", "-"});
  EXPECT_EQ(kResultUnchanged, right.rc);
  EXPECT_NE(std::string::npos, right.out.find(keyLine));
  OptionRun wrong = run(option_dump, {"-dump", "-"});
  // The dump is not refused as a whole: the account still shows, and only the key is withheld.
  EXPECT_NE(std::string::npos, wrong.out.find("account:    [alice]"));
  EXPECT_EQ(std::string::npos, wrong.out.find(kKey));
}

TEST_F(KeyChecks, CompareKeysSaysOnlyWhetherTheyMatch) {
  struct Case {
    std::string key;
    bool tail;
    int portable;
    std::string verdict;
  };
  // The number in brackets grades the match: 2 for the same key, 1 for the same text with other
  // bytes after it, 0 for different text. "our-encryption-kez" differs in its last character only,
  // so comparing just the beginning would not pass.
  const Case cases[] = {
      {kKey, false, 0, "ekey's match [2]\n"},
      {"another-key", false, 0, "ekey's do not match [0]\n"},
      {"our-encryption-kez", false, 0, "ekey's do not match [0]\n"},
      // The same text with other bytes after it: only portablekey helps.
      {kKey, true, 0,
       "ekey's match as text, but not in the bytes after it [1]\n"
       "YOU SHOULD set portablekey=1 in INI file if you get decryption errors\n"},
      // With portablekey the bytes after the text are not part of the key.
      {kKey, true, 1, "ekey's match [2]\n"},
  };
  for (const Case& c : cases) {
    if (c.tail) {
      // A record made over a longer text keeps that text's end after the zero.
      auto other = freshRecord();
      // The order matters: the longer text goes into the record first, then the key itself over
      // it. Passing false the second time leaves the end of the longer text in place, which gives
      // the verdict [1] when portablekey is 0.
      EXPECT_EQ(0, encipherSecret(other->config, other->secrets.EKey, std::string(kKey) + "-and-more", true, "test"));
      EXPECT_EQ(0, encipherSecret(other->config, other->secrets.EKey, c.key, false, "test"));
      ASSERT_EQ(0, writeKeyChain(other->config, other->secrets, dir.file("other.key")));
    } else {
      otherKeyChain(c.key, false);
    }
    // Set for every case so that no value carries over from the one before. Only the comparing
    // side has it; the other record was written without it.
    s->config.portablekey = c.portable;
    OptionRun r = run(option_comparekey, {"-comparekey", dir.file("other.key"), "master-pw"});
    // The code is the same for a match and a mismatch, so the verdict can be read from the output
    // alone.
    EXPECT_EQ(kResultUnchanged, r.rc);
    EXPECT_EQ("read file\n" + c.verdict + "near done\ndone\n", r.out) << c.key;
    EXPECT_EQ(std::string::npos, r.out.find(kKey));
    // "another" begins the second case's key, so this covers the key in the other file as the line
    // before covers our own.
    EXPECT_EQ(std::string::npos, r.out.find("another"));
  }
  // A file that cannot be read does change the result code. The closing lines are still printed,
  // but "read file" and a verdict are not.
  OptionRun missing = run(option_comparekey, {"-comparekey", dir.file("none.key"), "master-pw"});
  EXPECT_EQ(kKeyChainNoFile, missing.rc);
  EXPECT_EQ("cannot read key chain file [" + dir.file("none.key") + "] (-50)\nnear done\ndone\n", missing.out);
}

TEST_F(KeyChecks, ArchivedKeyFilesDecrypt) {
  const std::string plain = "the key file's text\n" + std::string(3000, 'k');
  writeFile(dir.file("plain"), plain);
  ASSERT_EQ(0, encryptFileWithAccountKey(*s, dir.file("plain"), dir.file("own.enc"), 5));
  OptionRun own = run(option_dkey, {"-dkey", dir.file("own.enc"), dir.file("own.out"), "master-pw"});
  EXPECT_EQ(0, own.rc);
  EXPECT_EQ("decrypted ekey successfully\n", own.out);
  EXPECT_EQ(plain, readFile(dir.file("own.out")));

  // Another installation's file is made with its base name and account.
  auto other = freshRecord();
  // Both names have to be changed before encrypting, as the file is made with them.
  other->config.baseName = "branch";
  other->config.account = "bob";
  ASSERT_EQ(0, encryptFileWithAccountKey(*other, dir.file("plain"), dir.file("other.enc"), 5));
  // "-dkey" works with the running settings, "vorn" and "alice", so even the right master password
  // cannot open this file. The test fixes no particular code, only that it is not zero and is the
  // one printed.
  OptionRun wrong = run(option_dkey, {"-dkey", dir.file("other.enc"), dir.file("other.out"), "master-pw"});
  EXPECT_NE(0, wrong.rc);
  EXPECT_EQ("failed to decrypted ekey, problem encountered (" + std::to_string(wrong.rc) + ")\n", wrong.out);
  StdinFrom in("master-pw\n");
  // "-drdb" takes the other base name and account as arguments, which is what opens the same file.
  OptionRun r = run(option_drdb, {"-drdb", dir.file("other.enc"), dir.file("other.out"), "branch", "bob", "-"});
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ(plain, readFile(dir.file("other.out")));
  // The other installation's names must not stay in the settings after the run, or later work with
  // them would use the wrong base name and account.
  EXPECT_EQ("vorn", s->config.baseName);
  EXPECT_EQ("alice", s->config.account);
}

}  // namespace
}  // namespace vorn
