// "-email", "-support" and the report at the end of a job, run as the engine
// program against a real SMTP server on loopback.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "engine/control/engine_fixture.h"
#include "engine/control/mail/smtp_server.h"
#include "engine/control/mail/email.h"
#include "engine/control/mail/mail_message.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/keys/secret_records.h"
#include "platform/fs/files.h"

using namespace vorn;
using vorn::test::EngineExit;
using vorn::test::exitByte;
using vorn::test::readFile;
using vorn::test::SmtpServer;
using vorn::test::writeFile;

namespace {

constexpr const char* kUser = "mailer";
constexpr const char* kPassword = "Sm7p-pa55word";

std::string base64(const std::string& bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

class EmailEngine : public vorn::test::EngineFolder {
 protected:
  // The engine's e-mail settings for the server, the test CA as its bundle.
  void useServer(const SmtpServer& server, std::vector<std::string> lines = {}) {
    lines.insert(lines.begin(), {"[EMail]", "email_from=vorn@example.org", "smtp_host=127.0.0.1",
                                 "smtp_port=" + std::to_string(server.port()), "smtp_user=" + std::string(kUser)});
    bool to = false;
    for (const std::string& line : lines) to = to || line.rfind("email_to=", 0) == 0;
    if (!to) lines.push_back("email_to=ops@example.org");
    writeIni(lines);
    writeFile(dir.file("vorn.crt"), readFile(server.caFile()));
  }
  void setPassword(const std::string& password) { ASSERT_EQ(0, run({"-pws", password}).status); }
};

TEST(MailAddresses, ListsAreCutAtBlanksCommasAndSemicolons) {
  struct Case {
    const char* list;
    bool valid;
    std::vector<std::string> addresses;
  };
  const std::vector<Case> cases = {
      {"a@x.org;b@y.org, c@z.org", true, {"a@x.org", "b@y.org", "c@z.org"}},
      {";;a@x.org,,\t b@x.org;", true, {"a@x.org", "b@x.org"}},
      {"", true, {}},
      {"first.last+tag@mail.example.com", true, {"first.last+tag@mail.example.com"}},
      {"a@x.org\r\nBcc: evil@y.org", false, {}},
      {"a@x.org\nb@y.org", false, {}},
      {"alice", false, {}},
      {"<a@x.org>", false, {}},
      {"a@b@x.org", false, {}},
      {"a@x..org", false, {}},
      {"a@", false, {}},
      {"@x.org", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    EXPECT_EQ(c.valid, splitMailAddresses(c.list, got)) << c.list;
    if (c.valid) {
      EXPECT_EQ(c.addresses, got) << c.list;
    }
  }
}

TEST_F(EmailEngine, TestMailGoesToEveryAddressOverStartTlsWithLogin) {
  SmtpServer server("starttls", kUser, kPassword);
  useServer(server, {"smtp_ssl=1", "email_to=a@x.org;b@y.org, c@z.org", "email_cc=d@x.org,e@x.org"});
  setPassword(kPassword);
  writeFile(dir.file("vorn.hlp"), "\xEF\xBB\xBFhttps://help.example.org/<desk>\r\nsecond line\n");
  const EngineExit out = run({"-email"});
  EXPECT_EQ(0, out.status) << out.output;
  EXPECT_EQ("please check your inbox\n", out.output);
  ASSERT_EQ(1, server.count());
  const auto mail = server.summary(1);
  EXPECT_EQ("<a@x.org>, <b@y.org>, <c@z.org>", mail.at("to"));
  EXPECT_EQ("<d@x.org>, <e@x.org>", mail.at("cc"));
  EXPECT_EQ("a@x.org\nb@y.org\nc@z.org\nd@x.org\ne@x.org", mail.at("rcpt"));
  EXPECT_EQ("1", mail.at("tls"));
  EXPECT_EQ(kUser, mail.at("login"));
  EXPECT_EQ("Test email // vorn // acct // example.com // pc-one", mail.at("subject"));
  EXPECT_NE(std::string::npos, mail.at("message-id").find("@example.org>"));
  EXPECT_NE(std::string::npos,
            server.html(1).find("For assistance please visit https://help.example.org/&lt;desk&gt;</p>"));
}

// TLS that was asked for is required and verified: a server that offers no
// STARTTLS, or whose certificate no trusted CA issued, gets nothing.
TEST_F(EmailEngine, TlsIsRequiredAndVerifiedWhenConfigured) {
  struct Case {
    const char* mode;
    std::vector<std::string> lines;
    bool trusted;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"plain", {"smtp_ssl=1"}, true, false},
      {"starttls", {"smtp_ssl=1"}, false, false},
      {"smtps", {"smtp_tls=1"}, false, false},
      {"smtps", {"smtp_tls=1"}, true, true},
      {"plain", {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.trusted ? " trusted" : " untrusted"));
    SmtpServer server(c.mode);
    useServer(server, c.lines);
    if (!c.trusted) {
      EXPECT_TRUE(platform::removeFileIfPresent(dir.file("vorn.crt")).ok());
    }
    const EngineExit out = run({"-email"});
    EXPECT_EQ(c.sent ? 0 : exitByte(mailCode(MailResult::kTransferFailed)), out.status) << out.output;
    EXPECT_EQ(c.sent ? 1 : 0, server.count());
    if (c.sent) {
      EXPECT_EQ(c.lines.empty() ? "0" : "1", server.summary(1).at("tls"));
    }
  }
}

// A login never goes out unencrypted: without smtp_ssl or smtp_tls the mail
// is refused with a line naming them.
TEST_F(EmailEngine, ALoginIsNeverSentWithoutTls) {
  SmtpServer server("plain", kUser, kPassword);
  useServer(server);
  setPassword(kPassword);
  const EngineExit refused = run({"-email", "0"});
  EXPECT_EQ(exitByte(mailCode(MailResult::kLoginNeedsTls)), refused.status) << refused.output;
  EXPECT_NE(std::string::npos, refused.output.find("set smtp_ssl=1 (STARTTLS) or smtp_tls=1 (SMTPS)")) << refused.output;
  EXPECT_EQ(std::string::npos, refused.output.find(kPassword));
  EXPECT_EQ(0, server.count());
  // Without a login the mail goes in the clear: TlsIsRequiredAndVerifiedWhenConfigured.
}

// The password and the AUTH exchange reach neither the output nor the trace,
// at every trace level and when the login fails.
TEST_F(EmailEngine, PasswordNeverShown) {
  SmtpServer server("starttls", kUser, kPassword);
  const std::string plain = base64(std::string(1, '\0') + kUser + std::string(1, '\0') + kPassword);
  // A hex dump cuts a line after 16 characters: "AUTH PLAIN " leaves room
  // for 5 of the credentials, a line of its own for 16.
  const std::vector<std::string> secrets = {kPassword, base64(kPassword).substr(0, 16), plain.substr(0, 5)};
  useServer(server, {"smtp_ssl=1"});
  setPassword(kPassword);
  int sent = 0;
  for (const char* level : {"0", "1", "2"}) {
    SCOPED_TRACE(level);
    EXPECT_TRUE(platform::removeFileIfPresent(dir.file("email_debug.txt")).ok());
    const EngineExit out = run({"-email", level});
    EXPECT_EQ(0, out.status) << out.output;
    EXPECT_EQ(++sent, server.count());
    const std::string trace = std::string(level) == "0" ? out.output : readFile(dir.file("email_debug.txt"));
    EXPECT_NE(std::string::npos, trace.find("AUTH")) << trace;
    for (const std::string& secret : secrets) {
      EXPECT_EQ(std::string::npos, out.output.find(secret));
      EXPECT_EQ(std::string::npos, trace.find(secret)) << trace;
    }
  }
  setPassword("Wrong-pa55word");
  const EngineExit failed = run({"-email", "0"});
  EXPECT_EQ(exitByte(mailCode(MailResult::kTransferFailed)), failed.status);
  EXPECT_NE(std::string::npos, failed.output.find("account: [mailer]")) << failed.output;
  EXPECT_EQ(std::string::npos, failed.output.find("Wrong-pa55word"));
  EXPECT_EQ(std::string::npos, failed.output.find(base64("Wrong-pa55word")));
}

TEST_F(EmailEngine, RecipientWithALineBreakIsRefused) {
  SmtpServer server("starttls");
  useServer(server, {"smtp_ssl=1"});
  const EngineExit out = run({"-support", "a@x.org\r\nBcc: b@y.org", "confirm"});
  EXPECT_EQ(exitByte(mailCode(MailResult::kAddressRefused)), out.status) << out.output;
  EXPECT_NE(std::string::npos, out.output.find("problem (-6) encountered in sending email"));
  EXPECT_EQ(0, server.count());
}

// The support archive: everything support needs but the key chain, sent only
// to the support address or to one the user confirmed, and gone afterwards.
TEST_F(EmailEngine, SupportArchiveLeavesOutTheKeyChainAndIsDeleted) {
  SmtpServer server("starttls");
  useServer(server, {"smtp_ssl=1"});
  writeFile(dir.file("vorn.hlp"), "Write to mailto:help@vendor.example.org.\n");
  writeFile(dir.file("vorn.sel"), "[Everyday]\n+ /srv /s\n");
  writeFile(dir.file("vorn_scheduler.log"), "service log\n");
  (void)platform::makeDirectory(dir.file("logs"));  // one already there serves as well
  writeFile(dir.file("logs/20261214-080000.html"), "<html>log</html>\n");
  const std::string archive = dir.file("vorn.acct.example.com.pc-one.rename2zip");

  const EngineExit refused = run({"-support", "someone@else.example.org"});
  EXPECT_EQ(87, refused.status) << refused.output;
  EXPECT_NE(std::string::npos, refused.output.find("is not the support address help@vendor.example.org"))
      << refused.output;
  EXPECT_EQ(0, server.count());

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-support", "help@vendor.example.org"},
        std::vector<std::string>{"-support", "someone@else.example.org", "confirm"}}) {
    const EngineExit out = run(args);
    EXPECT_EQ(0, out.status) << out.output;
    EXPECT_EQ("zip file generated and successfully sent\n", out.output);
    EXPECT_FALSE(platform::pathExists(archive));
  }
  ASSERT_EQ(2, server.count());
  EXPECT_EQ("help@vendor.example.org", server.summary(1).at("rcpt"));
  EXPECT_EQ("someone@else.example.org", server.summary(2).at("rcpt"));
  const auto mail = server.summary(2);
  EXPECT_EQ("Client logs for 'vorn' -- 'acct' -- 'example.com\\pc-one' (sent from client)", mail.at("subject"));
  EXPECT_NE(std::string::npos,
            mail.at("part").find("application/zip attachment vorn.acct.example.com.pc-one.zip.RENAMEME"));

  writeFile(dir.file("got.zip"), server.attachment(2));
  std::string names;
  ASSERT_EQ(
      0,
      vorn::test::runShell(
          "/usr/bin/python3 -c \"import sys, zipfile; print('\\n'.join(zipfile.ZipFile(sys.argv[1]).namelist()))\" " +
              vorn::test::shellQuote(dir.file("got.zip")),
          &names));
  // The files named, in this order, then the logs and catalogues the run
  // itself left; never the key chain.
  const std::string folder = "vorn\\acct\\example.com\\pc-one";
  EXPECT_EQ(0u, names.find(folder + "/vorn_scheduler.log\n" + folder + "\\vorn.sel\n" + folder + "\\vorn.ini\n" +
                           folder + "\\logs\\20261214-080000.html\n"))
      << names;
  EXPECT_NE(std::string::npos, names.find(folder + "\\status.db\n")) << names;
  EXPECT_EQ(std::string::npos, names.find("vorn.key")) << names;
  EXPECT_TRUE(platform::pathExists(dir.file("vorn.key")));
}

// A backup that ends sends its report, with its session log.
TEST_F(EmailEngine, BackupEndSendsTheReport) {
  SmtpServer server("starttls");
  useServer(server, {"smtp_ssl=1", "[Alerts]", "emaillogs=1"});
  (void)platform::makeDirectory(dir.file("data"));  // one already there serves as well
  writeFile(dir.file("data/one.txt"), "one\n");
  writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + dir.file("data") + " /s\n");
  setenv("VORN_CA_SOURCE", server.caFile().c_str(), 1);
  const EngineExit out = run({"-upload", "0"});
  unsetenv("VORN_CA_SOURCE");
  EXPECT_EQ(0, out.status) << out.output;
  ASSERT_EQ(1, server.count()) << out.output;
  const auto mail = server.summary(1);
  EXPECT_EQ("Backup status - success // vorn // acct // example.com // pc-one", mail.at("subject"));
  EXPECT_NE(std::string::npos, mail.at("part").find("text/html attachment")) << mail.at("part");
  EXPECT_NE(std::string::npos, server.html(1).find("<tr><td class='e' align='center'>Backup</td>"));
}

}  // namespace

namespace {

std::string storedSmtpPassword(const std::string& folder) {
  Settings s;
  s.config.path = folder;
  s.config.baseName = "vorn";
  if (readKeyChain(s.config, s.secrets, keyChainPath(s.config)) != 0) return "<no key chain>";
  return decipherSecretText(s.config, s.secrets.smtp_password);
}

}  // namespace

// The SMTP password goes only to the server, port and TLS mode it was
// entered for: "-settings" that moves the mail elsewhere clears it (and says
// so), so the other server gets no login; typed again, it goes there.
TEST_F(EmailEngine, SettingsThatMoveTheMailElsewhereClearTheSmtpPassword) {
  SmtpServer theirs("starttls", kUser, kPassword);
  struct Case {
    const char* key;
    std::string value;
    bool cleared;
  };
  const std::vector<Case> cases = {
      {"smtp_host", "localhost", true},
      {"smtp_port", "2525", true},
      {"smtp_ssl", "0", true},
      {"smtp_tls", "1", true},
      {"smtp_port", std::to_string(theirs.port()), false},
      {"smtp_user", "other", false},
      {"email_to", "ops2@example.org", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    useServer(theirs, {"smtp_ssl=1"});
    setPassword(kPassword);
    const EngineExit out = run({"-settings", c.key, c.value});
    EXPECT_EQ(0, out.status) << out.output;
    EXPECT_EQ(c.cleared, out.output.find("SMTP password was entered for another") != std::string::npos) << out.output;
    EXPECT_EQ(c.cleared ? "" : kPassword, storedSmtpPassword(dir.path()));
  }

  // Entered for another server; moved to theirs without it.
  useServer(theirs, {"smtp_ssl=1"});
  ASSERT_EQ(0, run({"-settings", "smtp_port", "2526"}).status);
  setPassword(kPassword);
  const EngineExit moved = run({"-settings", "smtp_port", std::to_string(theirs.port())});
  ASSERT_EQ(0, moved.status) << moved.output;
  EXPECT_EQ("", storedSmtpPassword(dir.path())) << moved.output;
  run({"-email"});
  for (int n = 1; n <= theirs.count(); ++n)
    EXPECT_NE(kUser, theirs.summary(n).at("login")) << "no login reached the other server";

  setPassword(kPassword);
  const int before = theirs.count();
  const EngineExit typed = run({"-email"});
  EXPECT_EQ(0, typed.status) << typed.output;
  ASSERT_EQ(before + 1, theirs.count());
  EXPECT_EQ(kUser, theirs.summary(before + 1).at("login"));
}
