// The key chain options called directly on a program folder of their own:
// what reaches the key chain file, what is refused without writing, and the
// "-" form that reads the secret from standard input.
#include <gtest/gtest.h>

#include "engine/control/cli/option_args.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/keys/secret_records.h"
#include "option_fixture.h"
#include "platform/fs/files.h"

namespace vorn {
namespace {

using test::OptionRun;
using test::readFile;
using test::StdinFrom;

class KeyOptions : public test::OptionFixture {
 protected:
  // The key chain file as another run reads it.
  std::unique_ptr<Settings> stored() {
    auto r = freshRecord();
    EXPECT_EQ(0, readKeyChain(r->config, r->secrets, keyFile()));
    return r;
  }
  std::string storedText(SecretRecord SettingsSecrets::*field) {
    auto r = stored();
    return decipherSecretText(r->config, r->secrets.*field);
  }
  std::vector<std::string> pwr(const std::string& method, const std::string& slot) {
    return {"-pwr", method, slot, "Offsite", "s3.example.com", "Owner", "pass-word-1", "reg.example.com", "1", "443",
            "8443"};
  }
};

TEST_F(KeyOptions, EncryptionKeyFromArgumentOrStandardInput) {
  EXPECT_EQ(0, run(option_pwe, {"-pwe", "first-key-1"}).rc);
  EXPECT_EQ("first-key-1", storedText(&SettingsSecrets::EKey));
  EXPECT_EQ("Local", s->config.rname[0]);  // slot 0 has no name in the file
  {
    StdinFrom in("second-key-2\r\nnot read\n");
    EXPECT_EQ(0, run(option_pwe, {"-pwe", "-"}).rc);
  }
  EXPECT_EQ("second-key-2", storedText(&SettingsSecrets::EKey));
  StdinFrom empty("");
  OptionRun r = run(option_pwe, {"-pwe", "-"});
  EXPECT_EQ(kResultNoSecret, r.rc);
  EXPECT_EQ("second-key-2", storedText(&SettingsSecrets::EKey));
}

TEST_F(KeyOptions, RefusedTextsWriteNothing) {
  struct Case {
    OptionHandler handler;
    std::vector<std::string> args;
    int rc;
    std::string out;
  };
  const Case cases[] = {
      {option_pwe, {"-pwe", "short"}, kKeyChainRuleEncryptionKey,
       "Password must be between 7 and 32 characters long.\nCode (-1).\n"},
      {option_pwz, {"-pwz", "with|bar"}, kKeyChainRuleShareKey,
       "Illegal character [|] found in password.\nCode (-2).\n"},
      {option_pwe, {"-pwe", "bad\xff" "utf8"}, kResultArgumentNotText, ""},
      {option_ident, {"-ident", "alice", "..", "example"}, 87,
       "Bad name specified [..], should be a plain folder name\n"},
      {option_ident, {"-ident", "alice", "pc/01", "example"}, 87,
       "Bad name specified [pc/01], should be a plain folder name\n"},
  };
  for (const Case& c : cases) {
    OptionRun r = run(c.handler, c.args);
    EXPECT_EQ(c.rc, r.rc) << c.args[1];
    EXPECT_EQ(c.out, r.out) << c.args[1];
    EXPECT_FALSE(platform::pathExists(keyFile())) << c.args[1];
  }
}

TEST_F(KeyOptions, IdentityAndSqlCredentials) {
  EXPECT_EQ(0, run(option_ident, {"-ident", "Alice", "PC-01", "'Example.ORG'"}).rc);
  auto r = stored();
  EXPECT_EQ("alice", r->config.account);
  EXPECT_EQ("pc-01", r->config.computer);
  EXPECT_EQ("example.org", r->config.domain);
  StdinFrom in("sql secret\n");
  EXPECT_EQ(0, run(option_pwq, {"-pwq", "sa", "-"}).rc);
  EXPECT_EQ("sa", storedText(&SettingsSecrets::sql_user));
  EXPECT_EQ("sql secret", storedText(&SettingsSecrets::sql_pass));
}

TEST_F(KeyOptions, RemoteSlotMethodsAndRefusals) {
  ASSERT_EQ(0, run(option_pwe, {"-pwe", "my-own-key"}).rc);
  EXPECT_EQ(0, run(option_pwr, pwr("WIN", "2")).rc);
  EXPECT_EQ(0, run(option_pwr, pwr("vorn", "3")).rc);
  EXPECT_EQ(0, run(option_pwr, pwr("s3", "4")).rc);
  auto r = stored();
  EXPECT_EQ(5, r->config.rmethod[2]);
  EXPECT_EQ(3, r->config.rmethod[3]);
  EXPECT_EQ(1, r->config.rmethod[4]);
  EXPECT_EQ("owner", decipherSecretText(r->config, r->secrets.raccount[2]));  // lower-cased but for S3
  EXPECT_EQ("Owner", decipherSecretText(r->config, r->secrets.raccount[4]));
  EXPECT_EQ("Offsite", r->config.rname[2]);
  EXPECT_EQ(443, r->config.rdataport[2]);
  EXPECT_EQ(8443, r->config.rregport[2]);

  // Every refusal leaves the file, and above all the encryption key, alone.
  const std::string before = readFile(keyFile());
  struct Case {
    std::string method, slot, out;
  };
  const Case cases[] = {
      {"", "1", "Unknown method specified [], should be one of [s3,ftp,sftp,vorn,win]\n"},
      {"local", "1", "Unknown method specified [local], should be one of [s3,ftp,sftp,vorn,win]\n"},
      {"s3", "8", "Bad slot specified [8], should be one in range 1..7\n"},
      {"s3", "0", "Bad slot specified [0], should be one in range 1..7\n"},
      {"xx", "9",
       "Unknown method specified [xx], should be one of [s3,ftp,sftp,vorn,win]\n"
       "Bad slot specified [9], should be one in range 1..7\n"},
  };
  for (const Case& c : cases) {
    OptionRun out = run(option_pwr, pwr(c.method, c.slot));
    EXPECT_EQ(87, out.rc) << c.method << c.slot;
    EXPECT_EQ(c.out, out.out);
  }
  EXPECT_EQ(before, readFile(keyFile()));
  EXPECT_EQ("my-own-key", storedText(&SettingsSecrets::EKey));
}

TEST_F(KeyOptions, RemoteSlotOfAnotherInstallation) {
  ASSERT_EQ(0, run(option_pwe, {"-pwe", "my-own-key"}).rc);
  const std::string own = readFile(keyFile());
  auto args = pwr("s3", "1");
  args.push_back("\"other\"");
  EXPECT_EQ(0, run(option_pwr, args).rc);
  EXPECT_EQ(own, readFile(keyFile()));
  EXPECT_EQ("vorn", s->config.baseName);
  EXPECT_EQ("my-own-key", decipherSecretText(s->config, s->secrets.EKey));  // the record holds its own key chain again
  auto other = freshRecord();
  other->config.baseName = "other";
  ASSERT_EQ(0, readKeyChain(other->config, other->secrets, dir.file("other.key")));
  EXPECT_EQ("s3.example.com", decipherSecretText(other->config, other->secrets.rhostfqdn[1]));
  EXPECT_EQ(SecretRecord{}, other->secrets.EKey);  // this installation's key stays in its own key chain

  for (const char* bad : {"..", "a/b", "''"}) {
    args.back() = bad;
    OptionRun r = run(option_pwr, args);
    EXPECT_EQ(87, r.rc) << bad;
    EXPECT_NE(std::string::npos, r.out.find("Bad installation name specified")) << bad;
  }
}

TEST_F(KeyOptions, PortalEntryChecksEveryArgument) {
  EXPECT_EQ(0, run(option_pwp, {"-pwp", "0", "2", "portal.example.com", "443", "0", "2"}).rc);
  auto r = stored();
  EXPECT_EQ(2, r->config.portalProtocol[0]);
  EXPECT_EQ(443, r->config.portalPort[0]);
  EXPECT_EQ(2, r->config.portalVerifyHost[0]);
  EXPECT_EQ("portal.example.com", decipherSecretText(r->config, r->secrets.portalHost[0]));

  const std::string before = readFile(keyFile());
  OptionRun bad = run(option_pwp, {"-pwp", "8", "3", "h\xff", "0", "2", "3"});
  EXPECT_EQ(87, bad.rc);
  EXPECT_EQ(
      "Bad slot specified [8], should be one in range 1..7\n"
      "Bad proto specified [3], should be one in range 0..2 (0=disabled,1=http,2=https)\n"
      "Bad TCP port specified [0], should be one in range 1..65535\n"
      "Bad version specified [2], should be one in range 0..1 (0=cross-platform, 1=legacy-ubuntu)\n"
      "Bad veryify-host specified [3], should be one in range 0..2 (0=ignore host name in certificate, 1=check "
      "certificate has host name, 2=verify hostname in certificate is the FQDN)\n"
      "h\xEF\xBF\xBD: MSDN error 1113 encountered in command line conversion 1 to utf8.\n",
      bad.out);
  EXPECT_EQ(before, readFile(keyFile()));
}

}  // namespace
}  // namespace vorn
