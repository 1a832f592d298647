// The status report at the end of a job, composed from a real status.db and
// sent to a real SMTP server on loopback. The status state is one per
// process, so each report is made in a child process of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "engine/control/mail/smtp_server.h"
#include "engine/control/mail/email.h"
#include "engine/control/status/status_message.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/status_db.h"
#include "engine/foundation/log/logger.h"
#include "platform/fs/files.h"
#include "support/test_support.h"

using namespace vorn;
using vorn::test::SmtpServer;
using vorn::test::TempDir;
using vorn::test::readFile;
using vorn::test::writeFile;

namespace {

// LongReportParsesAsDesigned expects the time in this name to show up in the report as 12/14/2026
// 09:30:05.
constexpr const char* kLogName = "20261214-093005.html";

// Tests fill this by position, so the order of the fields matters: {2, 0, hook, 1} means two
// logged errors, job result 0, a hook, and one error expected from the report itself.
struct Session {
  int errors = 0;
  int result = 0;
  std::function<void(Settings&)> before;  // flags and rows set before the report
  int reportErrors = 0;                    // Errors the report itself logs
};

class StatusReport : public ::testing::Test {
 protected:
  // Lives for a whole test, so its mail count keeps rising over several reports. It is constructed
  // before SetUp runs, which needs its CA file.
  SmtpServer server{"starttls"};
  TempDir dir;

  void SetUp() override {
    (void)platform::makeDirectory(dir.file("logs"));  // one already there serves as well
    writeFile(dir.file("logs/") + kLogName, "<html>the session log</html>\n");
    writeFile(dir.file("vorn.crt"), readFile(server.caFile()));
  }

  // The report of one session, made in a child process; its result.
  int report(const Session& session) {
    const pid_t child = fork();
    // _exit skips destructors and exit handlers, so the child does not tear down the server and
    // folder that the parent still uses.
    if (child == 0) _exit(reportHere(session) & 0xff);
    int status = 0;
    waitpid(child, &status, 0);
    // An exit status holds eight bits, so a negative result is restored through signed char: -6
    // leaves as 250 and comes back as -6. 999 lies outside that range and marks a child that did
    // not exit normally.
    return WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : 999;
  }

  // Runs in the child. Results 90, 91 and 92 mean that the database did not open, the session did
  // not start, or the error count was wrong; otherwise the mail result is returned.
  int reportHere(const Session& session) {
    Settings s;
    s.config.baseName = "vorn";
    s.config.account = "acct";
    s.config.domain = "dom";
    s.config.computer = "pc";
    s.config.organization = "acme";
    s.config.path = dir.path();
    s.config.log = dir.file("logs/") + kLogName;
    s.config.emaillogs = 1;
    s.config.email_from = "vorn@example.org";
    s.config.email_to = "ops@example.org";
    s.config.smtp_host = "127.0.0.1";
    s.config.smtp_port = server.port();
    s.config.smtp_ssl = 1;
    if (openStatusDB(dir.file("status.db"), s.catalogues.statusDB) != 0) return 90;
    if (status_session_start(s, "Upload", "beginning") != 0) return 91;
    if (session.reportErrors != 0) {
      // A logged Error counts in the session as in a run: through the run's
      // log and the status writers' sink.
      setSessionLogPath(dir.file("run.log"));
      installStatusMessageSink(s.run);
    }
    // The markup characters let a test check HTML escaping, and the index shows which messages
    // made it into the report.
    for (int i = 0; i < session.errors; ++i)
      status_message(s.run, 2, "could not read <b>" + std::to_string(i) + "</b>", "/data/f&" + std::to_string(i), 5);
    // The hook runs after the defaults, the session start and the messages, so it can override
    // settings or add rows that refer to the session.
    if (session.before) session.before(s);
    const int rc = email_status_report(s, session.result);
    // The report shows the messages; only a report not sent adds to the count.
    if (status_error_count(s.run) != static_cast<uint64_t>(session.errors + session.reportErrors)) return 92;
    return rc;
  }
};

// Makes the expected subject begin with "Backup status"; without it and without a Restore row it
// is plain "Status".
void backupRun(Settings& s) { s.run.backupRun = true; }

TEST_F(StatusReport, SubjectTellsTheOutcome) {
  struct Case {
    const char* name;
    Session session;
    std::string subject;
    bool issues;
  };
  const std::string who = " // vorn // acct // dom // pc";
  // The cases also fix which outcome wins: an exceeded quota hides the issue count, a cancelled
  // run or result 911 makes the issues "severe", and result 87 with no messages still counts as a
  // run with issues.
  const std::vector<Case> cases = {
      {"quota", {1, 0, [](Settings& s) { backupRun(s), s.run.quotaExceeded = 1; }},
       "Backup status - account blocked due to quota being exceeded" + who, true},
      {"cancel", {2, 0, [](Settings& s) { backupRun(s), s.run.cancelFlag = 1; }},
       "Backup status - interrupted with 2 severe issues" + who, true},
      {"fatal", {1, 911, backupRun}, "Backup status - 1 severe issues" + who, true},
      {"errors",
       {3, 0,
        [](Settings& s) {
          // Adds a Restore row for the session just started, which turns the subject into "Restore
          // status" and adds the download figures checked after the loop.
          EXPECT_EQ(execSQL(s.catalogues.statusDB.db,
                            "INSERT INTO Restore (sessionID,total_files,total_bytes) SELECT sessionID,4,5000 FROM "
                            "Session;",
                            false),
                    0);
        }},
       "Restore status - 3 issues" + who, true},
      {"result alone", {0, 87, nullptr}, "Status - 0 issues" + who, true},
      {"success", {0, 0, nullptr}, "Status - success" + who, false},
  };
  // The server numbers mails from 1 across the whole test, so this tracks both the expected count
  // and the mail to read.
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, report(c.session));
    ASSERT_EQ(++sent, server.count());
    const auto mail = server.summary(sent);
    EXPECT_EQ(c.subject, mail.at("subject"));
    EXPECT_EQ(c.issues, server.html(sent).find("<strong>Issues (") != std::string::npos);
    EXPECT_TRUE(platform::removeFileIfPresent(dir.file("status.db")).ok());
  }
  // Mail 4 belongs to the "errors" case, the one with the Restore row.
  EXPECT_NE(std::string::npos, server.html(4).find("Files Downloaded"));
}

TEST_F(StatusReport, LongReportParsesAsDesigned) {
  // Becomes the inline logo.jpeg part in the expected structure below.
  writeFile(dir.file("vorn.jpg"), std::string("\xFF\xD8\xFF\xE0", 4) + std::string(5000, 'j'));
  ASSERT_EQ(0, report({30, 0, [](Settings& s) {
                         backupRun(s);
                         s.config.computer = "pc-\xC3\xBC";
                       }}));
  ASSERT_EQ(1, server.count());
  const auto mail = server.summary(1);
  EXPECT_EQ("Backup status - 30 issues // vorn // acct // dom // pc-\xC3\xBC", mail.at("subject"));
  // The non-ASCII computer name forces the subject into an encoded word; the decoded form is
  // compared above.
  EXPECT_NE(std::string::npos, mail.at("raw_subject").find("=?UTF-8?B?"));
  EXPECT_EQ("+0000", mail.at("date_zone"));
  EXPECT_EQ("1", mail.at("date_valid"));
  EXPECT_EQ("0", mail.at("defects"));
  EXPECT_EQ("1", mail.at("tls"));
  EXPECT_EQ("<ops@example.org>", mail.at("to"));
  EXPECT_EQ(0u, mail.count("cc"));
  // Lists the MIME parts from the outermost inwards as type, disposition and file name, with a
  // dash where there is none.
  EXPECT_EQ("multipart/mixed - -\nmultipart/related - -\nmultipart/alternative - -\ntext/plain - -\n"
            "text/html - -\nimage/jpeg inline logo.jpeg\ntext/html attachment " + std::string(kLogName),
            mail.at("part"));
  EXPECT_EQ(readFile(dir.file("logs/") + kLogName), server.attachment(1));

  const std::string html = server.html(1);
  EXPECT_NE(std::string::npos, html.find("Issues (30; first 25 shown, see attached log file for rest)"));
  size_t rows = 0;
  // Searching on from at + 1 finds the next row without matching the same one again.
  for (size_t at = html.find("<tr><td class='f'"); at != std::string::npos; at = html.find("<tr><td class='f'", at + 1))
    ++rows;
  EXPECT_EQ(25u, rows);
  EXPECT_NE(std::string::npos, html.find("could not read &lt;b&gt;0&lt;/b&gt;"));
  // Messages count from 0, so the 25 shown end at index 24 and index 25 must be absent.
  EXPECT_NE(std::string::npos, html.find("/data/f&amp;24"));
  EXPECT_EQ(std::string::npos, html.find("/data/f&amp;25"));
  EXPECT_EQ(std::string::npos, html.find("<b>0</b>"));
  EXPECT_NE(std::string::npos, html.find("Log file is attached."));
  EXPECT_NE(std::string::npos, html.find("<td class='e' align='center'>12/14/2026 09:30:05</td>"));
}

TEST_F(StatusReport, LogOfTenMiBIsNeitherAttachedNorAnnounced) {
  // Exactly 10 * 1024 * 1024 bytes, so the limit itself already counts as too large. This replaces
  // the small log from SetUp.
  writeFile(dir.file("logs/") + kLogName, std::string(10485760, 'x'));
  ASSERT_EQ(0, report({1, 0, backupRun}));
  ASSERT_EQ(1, server.count());
  EXPECT_EQ(std::string::npos, server.summary(1).at("part").find("attachment"));
  EXPECT_EQ(std::string::npos, server.html(1).find("Log file is attached."));
}

// A report that did not go out is one more Error of the job, whatever kept
// it from going; a refusal that send_email logs itself is counted once.
TEST_F(StatusReport, AReportNotSentIsOneErrorOfTheJob) {
  // A loopback port with no listener, so that connecting to it is refused.
  const int refusing = vorn::test::freeLoopbackPort();
  struct Case {
    const char* name;
    std::function<void(Settings&)> before;
    int result;
  };
  const Case cases[] = {
      {"connection refused", [refusing](Settings& s) { s.config.smtp_port = refusing; }, mailCode(MailResult::kTransferFailed)},
      {"sender refused", [](Settings& s) { s.config.email_from = "no address"; }, mailCode(MailResult::kAddressRefused)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two messages plus one error from the report must make three; a failure logged twice would
    // give 92 here instead of the mail code.
    EXPECT_EQ(c.result, report({2, 0, c.before, 1}));
    EXPECT_TRUE(platform::removeFileIfPresent(dir.file("status.db")).ok());
  }
  EXPECT_EQ(0, server.count());
}

TEST_F(StatusReport, NothingIsSentUnlessReportsAreConfigured) {
  // Result 0 also shows that skipping the report adds no error, since the count must still be 1.
  EXPECT_EQ(0, report({1, 0, [](Settings& s) { s.config.emaillogs = 0; }}));
  EXPECT_EQ(0, report({1, 0, [](Settings& s) { s.config.email_to.clear(); }}));
  EXPECT_EQ(0, server.count());
}

}  // namespace
