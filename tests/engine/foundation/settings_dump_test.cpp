// The "-dump" listing: golden output of a fixture record with and without
// the secrets, and the password that unlocks them, from the command line or
// from standard input.
#include "engine/foundation/keys/settings_dump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "engine/foundation/keys/secret_records.h"
#include "support/test_support.h"

namespace vorn {
namespace {

// Fills a record with fixed values, prints it through dumpSettings into a temporary file and
// compares the text with golden listings, character for character. The plain block comes first,
// and the secret block follows when secrets are asked for, so a change to a label, the order or a
// fixture value needs the same change in the golden text. The password tests use the same record
// and call dumpPasswordAccepted with a password given directly or read from standard input.
void secret(Settings& s, SecretRecord& field, const char* text) {
  ASSERT_EQ(0, encipherSecret(s.config, field, text, true, "test"));
}

// Fields not set here keep the defaults of Settings, and the golden text pins those too, such as
// compress 5 and retention 30. Changing a default therefore breaks the dump tests.
std::unique_ptr<Settings> fixtureRecord() {
  auto s = std::make_unique<Settings>();
  // The base name and the account are set before any secret is enciphered, because keys are built
  // from them; changing them later could leave the records unreadable.
  s->config.baseName = "vorn";
  s->config.account = "acct";
  s->config.userfirstname = "Ann";
  s->config.userlastname = "Lee";
  s->config.userphone = "555 0100";
  s->config.useremail = "ann@example.com";
  s->config.billcode = "vorn1A2B";
  s->config.organization = "Org";
  s->config.cache = "/opt/vorn/cache";
  s->config.logs = "/opt/vorn/logs";
  s->config.log = "/opt/vorn/logs/20240102-030405.html";
  s->config.experimental = 391;
  s->config.dolocal = 1;
  // The largest 32-bit unsigned value shows that the field is printed unsigned; a signed format
  // would print -1.
  s->config.logdays = 4294967295u;
  s->config.GUITCP = 4321;
  s->config.smtp_host = "smtp.example";
  s->config.smtp_user = "mailer";
  s->config.vault = "/srv/vault";
  s->config.IP = "192.0.2.7";
  s->config.domain = "example.com";
  s->config.computer = "pc-one";
  s->config.user = "root";
  s->config.arch = 64;
  s->config.major = 6;
  s->config.minor = 1;
  s->config.OS = "Debian_12";
  s->config.memory = "RAM: 1MB of 2MB available; VM: 3MB of 4MB available";
  s->config.CPU = "Test CPU";
  s->config.rebooted = "2024-01-02 03:04:05";
  s->config.path = "/opt/vorn";

  secret(*s, s->secrets.keypass, "Pass-Word1");
  secret(*s, s->secrets.EAccount, "acct");
  secret(*s, s->secrets.EComputer, "pc-one");
  secret(*s, s->secrets.EDomain, "example.com");
  secret(*s, s->secrets.EKey, "file-key-1");
  secret(*s, s->secrets.ShareKey, "share-key");
  secret(*s, s->secrets.smtp_password, "mail-pw");
  secret(*s, s->secrets.sql_user, "sa");
  secret(*s, s->secrets.sql_pass, "sql-pw");
  // Portal 0 in use, 1 not (shown anyway), 2 not (left out), 3 in use.
  s->config.portalProtocol[0] = 2;
  s->config.portalPort[0] = 443;
  s->config.portalVersion[0] = 2;
  s->config.portalVerifyHost[0] = 2;
  s->config.portalVerifyPeer[0] = 1;
  secret(*s, s->secrets.portalHost[0], "portal.example");
  // This host is stored although portal 1 is disabled; the golden text expects an empty FQDN
  // there, so the name must not appear.
  secret(*s, s->secrets.portalHost[1], "not-shown.example");
  s->config.portalProtocol[3] = 1;
  s->config.portalPort[3] = 80;
  // Version 1 is listed as "legacy Ubuntu", while the 2 of portal 0 is listed as "cross-platform".
  s->config.portalVersion[3] = 1;
  secret(*s, s->secrets.portalHost[3], "legacy.example");
  // Slot 1 an S3 vault, slot 2 empty (left out), slot 4 an unknown method.
  s->config.rindices = 1;
  s->config.rname[1] = "cloud";
  s->config.rmethod[1] = 1;
  s->config.rdataport[1] = 443;
  s->config.rflags[1] = 4294967295u;
  secret(*s, s->secrets.raccount[1], "AKIA");
  secret(*s, s->secrets.rpass[1], "s3-secret");
  secret(*s, s->secrets.rhostfqdn[1], "s3.example");
  // Slot 4 lies beyond the rindices value of 1 and is still listed, so that count does not limit
  // which slots are shown.
  s->config.rname[4] = "odd";
  // Method 9 has no name to print, so the listing gives "[?]" followed by the number.
  s->config.rmethod[4] = 9;
  return s;
}

// The uneven spacing, the tabs after some labels and the missing space in "doauxiliary:[0]" are
// part of the expected output. Tidying them here makes the comparison fail.
const char* const kPlainDump =
    "account:    [acct]\n"
    "firstname:  [Ann]\n"
    "lastname:   [Lee]\n"
    "phone:      [555 0100]\n"
    "email:      [ann@example.com]\n"
    "billcode:   [vorn1A2B]\n"
    "org:        [Org]\n"
    "cache:      [/opt/vorn/cache]\n"
    "logs:       [/opt/vorn/logs]\n"
    "log:        [/opt/vorn/logs/20240102-030405.html]\n"
    "archive:    [0]\n"
    "beta:       [391]\n"
    "blockupgrade: [0]\n"
    "compress:   [5]\n"
    "conservememory:\t[1]\n"
    "dbjournal:\t[3]\n"
    "debug:      [0]\n"
    "disabled:   [0]\n"
    "doubleencrypt:   [0]\n"
    "donotfollowlinks:   [0]\n"
    "skipEDBValidation:   [0]\n"
    "disableHyperV:   [0]\n"
    "email_to:   []\n"
    "email_from: []\n"
    "email_cc:   []\n"
    "fileage:    [4]\n"
    "fuzzydates: [0]\n"
    "hidekeys:   [0]\n"
    "ignorelinkwarn:      [0]\n"
    "interactiveupgrade: [1]\n"
    "keepalives: [1]\n"
    "dolocal:    [1]\n"
    "doauxiliary:[0]\n"
    "localfirst: [1]\n"
    "lockGUI:    [0]\n"
    "logdays:    [4294967295]\n"
    "noconnect:  [7]\n"
    "nodata:     [7]\n"
    "powersoftwo:[0]\n"
    "preservedeleted: [1]\n"
    "rigoroussync: [1]\n"
    "GUITCP: [4321]\n"
    "showexpert: [0]\n"
    "showhost: [0]\n"
    "quotamb:    [0]\n"
    "retention:  [30]\n"
    "emaillogs:  [0]\n"
    "smtp_host:  [smtp.example]\n"
    "smtp_port:  [25]\n"
    "smtp_ssl:   [0]\n"
    "smtp_tls:   [0]\n"
    "smtp_user:  [mailer]\n"
    "forcerigorous:[0]\n"
    "sync:       [1]\n"
    "threads:    [1]\n"
    "maxBackupThreads:   [0]\n"
    "auxiliary:  []\n"
    "vault:      [/srv/vault]\n"
    "WDIdest:    []\n"
    "WDIsrc:     []\n"
    "plugins:    []\n"
    "versions:   [0]\n"
    "vss:        [1]\n"
    "vssfix:     [0]\n"
    "IP:         [192.0.2.7]\n"
    "domain:     [example.com]\n"
    "computer:   [pc-one]\n"
    "user:       [root]\n"
    "arch:       [64]\n"
    "platform:   [0]\n"
    "major:      [6]\n"
    "minor:      [1]\n"
    "OS:         [Debian_12]\n"
    "memory:     [RAM: 1MB of 2MB available; VM: 3MB of 4MB available]\n"
    "CPU:        [Test CPU]\n"
    "rebooted:   [2024-01-02 03:04:05]\n"
    "brand:      [vorn]\n"
    "path:       [/opt/vorn]\n"
    "portablekey:   [0]\n"
    "restoreemptyfolders:   [0]\n";

// This is a printf format, not plain text: secretBlock fills its one %s, so a literal percent sign
// added here must be doubled. Labels such as "rpass:[1]:" and "verifyhost [2]" are expected
// exactly as written.
const char* const kSecretDump =
    "\n"
    "keypass:            [Pass-Word1]\n"
    "portal0          proto:     [https]\n"
    "portal0          tcp port:  [443]\n"
    "portal0          version:   [cross-platform]\n"
    "portal0          verifyhost [2]\n"
    "portal0          verifypeer [1]\n"
    "portal0          FQDN:      [portal.example]\n"
    "portal1          proto:     [disabled]\n"
    "portal1          tcp port:  [0]\n"
    "portal1          version:   [cross-platform]\n"
    "portal1          verifyhost [0]\n"
    "portal1          verifypeer [0]\n"
    "portal1          FQDN:      []\n"
    "portal3          proto:     [http]\n"
    "portal3          tcp port:  [80]\n"
    "portal3          version:   [legacy Ubuntu]\n"
    "portal3          verifyhost [0]\n"
    "portal3          verifypeer [0]\n"
    "portal3          FQDN:      [legacy.example]\n"
    "EAccount:        [acct]\n"
    "EComputer:       [pc-one]\n"
    "EDomain:         [example.com]\n"
    "EKey:            [file-key-1]\n"
    "ShareKey:        [share-key]\n"
    "%s"  // the SMTP password line, only while emaillogs is set
    "sql_user:        [sa]\n"
    "sql_pass:        [sql-pw]\n"
    "\n"
    "rindices:        [1]\n"
    "\n"
    "rname[1]:        [cloud]\n"
    "rmethod[1]:      [s3]\n"
    "rdataport[1]:    [443]\n"
    "rregport[1]:     [0]\n"
    "rflags[1]:       [4294967295]\n"
    "raccount[1]:     [AKIA]\n"
    "rpass:[1]:       [s3-secret]\n"
    "rhostfqdn[1]:    [s3.example]\n"
    "rregfqdn:[1]:    []\n"
    "\n"
    "rname[4]:        [odd]\n"
    "rmethod[4]:      [?] [9]\n"
    "rdataport[4]:    [0]\n"
    "rregport[4]:     [0]\n"
    "rflags[4]:       [0]\n"
    "raccount[4]:     []\n"
    "rpass:[4]:       []\n"
    "rhostfqdn[4]:    []\n"
    "rregfqdn:[4]:    []\n";

// Returns what dumpSettings writes, captured through a temporary file that disappears when it is
// closed.
std::string dumpText(Settings& s, bool showSecrets) {
  std::FILE* f = std::tmpfile();
  dumpSettings(s, showSecrets, f);
  std::string out;
  // A stream open for update must be repositioned between writing and reading, and the reading has
  // to start at the first byte.
  std::rewind(f);
  // c is an int so that EOF stays distinct from a byte of value 0xFF.
  for (int c; (c = std::fgetc(f)) != EOF;) out.push_back(static_cast<char>(c));
  std::fclose(f);
  return out;
}

// Puts the given SMTP line, or nothing, into the golden secret block. snprintf cuts off text that
// exceeds the buffer, so a golden text grown past 4095 characters would need a larger one.
std::string secretBlock(const char* smtpLine) {
  char buf[4096];
  std::snprintf(buf, sizeof buf, kSecretDump, smtpLine);
  return buf;
}

TEST(SettingsDump, PlainBlockOnlyWithoutThePassword) {
  auto s = fixtureRecord();
  std::string out = dumpText(*s, false);
  EXPECT_EQ(kPlainDump, out);
  // Looks for the secrets by themselves, so one that slipped into the golden text along with the
  // output would still be caught.
  for (const char* secretText : {"Pass-Word1", "file-key-1", "s3-secret", "portal.example", "sql-pw"})
    EXPECT_EQ(std::string::npos, out.find(secretText)) << secretText;
}

TEST(SettingsDump, SecretsFollowWithThePassword) {
  auto s = fixtureRecord();
  // The fixture stores an SMTP password, but emaillogs is 0, so its line must be absent.
  EXPECT_EQ(std::string(kPlainDump) + secretBlock(""), dumpText(*s, true));
  s->config.emaillogs = 1;
  std::string expected = std::string(kPlainDump) + secretBlock("smtp_password    [mail-pw]\n");
  // The plain block prints emaillogs as well, so the expected text is patched there: "emaillogs:
  // [0]" is 15 characters long and is replaced by one of equal length.
  size_t at = expected.find("emaillogs:  [0]");
  expected.replace(at, 15, "emaillogs:  [1]");
  EXPECT_EQ(expected, dumpText(*s, true));
}

// Standard input replaced by a pipe holding the given bytes for one call.
bool acceptedFromStdin(const Settings& s, const std::string& input) {
  int fds[2];
  EXPECT_EQ(0, pipe(fds));
  // The input is written before anything reads the pipe, so it must fit into the pipe's buffer; a
  // larger one would block here.
  EXPECT_EQ(static_cast<ssize_t>(input.size()), write(fds[1], input.data(), input.size()));
  // With the write end closed, the reader meets end of file after the given bytes. Left open, the
  // empty input would make it wait forever.
  close(fds[1]);
  // Keeps a duplicate of the real standard input, which is put back after the call so that later
  // tests do not read from the pipe.
  int saved = dup(STDIN_FILENO);
  dup2(fds[0], STDIN_FILENO);
  close(fds[0]);
  // A null password makes the check read it from standard input.
  bool accepted = dumpPasswordAccepted(s, nullptr);
  dup2(saved, STDIN_FILENO);
  close(saved);
  return accepted;
}

TEST(SettingsDump, PasswordFromTheCommandLineOrStandardInput) {
  auto s = fixtureRecord();
  const std::string right = "Pass-Word1", wrong = "Pass-Word2";
  EXPECT_TRUE(dumpPasswordAccepted(*s, &right));
  EXPECT_FALSE(dumpPasswordAccepted(*s, &wrong));
  // Just the first line counts, without its CR LF; the text after it does not spoil the match.
  EXPECT_TRUE(acceptedFromStdin(*s, "Pass-Word1\r\nmore input\n"));
  EXPECT_FALSE(acceptedFromStdin(*s, "Pass-Word2\n"));
  EXPECT_FALSE(acceptedFromStdin(*s, ""));

  // Without a stored password the default one opens the dump.
  s->secrets.keypass = SecretRecord{};
  // The fixture's base name is "vorn", so the default password is "vorn#".
  const std::string fallback = "vorn#";
  EXPECT_TRUE(dumpPasswordAccepted(*s, &fallback));
  // The former password must fail once its record is cleared.
  EXPECT_FALSE(dumpPasswordAccepted(*s, &right));
}

}  // namespace
}  // namespace vorn
