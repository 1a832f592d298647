// The session's rows in status.db, written in this process. The status state
// is one per run, like the session: each test's settings record is a run of
// its own, and the whole life of one session is one test.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "engine/control/run/job_end.h"
#include "engine/control/cli/operations.h"
#include "engine/control/status/status_context.h"
#include "engine/control/status/status_message.h"
#include "engine/control/status/status_session.h"
#include "engine/control/status/status_statement.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/status_db.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/text/text.h"
#include "support/test_support.h"

using namespace vorn;
using vorn::test::TempDir;

namespace {

// The checks of a child process: its exit code names the first that failed.
enum ChildResult { kChildOk = 0, kChildSetUp = 10, kChildRowMissing, kChildCountWrong };

// A thread that holds status.db's lock logs an Error (a catalogue write-back
// that fails under the handle's lock does) while a status writer on another
// thread holds the status lock and waits for status.db's. The logger must
// not wait for the writer: the writer's thread stores the message.
int loggerUnderStatusDbLockMeetsAWriter(const std::string& dir) {
  Settings s;
  s.config.baseName = "vorn";
  s.config.path = dir;
  const std::string db = dir + "/status.db";
  if (openStatusDB(db, s.catalogues.statusDB) != 0 || status_session_start(s, "Upload", "beginning") != 0)
    return kChildSetUp;
  StatusLock& statusLock = statusContext(s.run).lock;
  {
    auto held = lockDB(s.catalogues.statusDB);
    // What is checked is the lock order.
    std::thread writer([&] { (void)commitStatusRows(s.run, s.catalogues.statusDB); });
    // The writer holds the status lock once another thread cannot take it.
    while (statusLock.try_lock()) {
      statusLock.unlock();
      std::this_thread::yield();
    }
    status_message(s.run, 2, "failed under the catalogue lock", "", 0);
    held.unlock();
    writer.join();
  }
  if (commitGroup(s.catalogues.statusDB) != 0) return kChildSetUp;
  if (vorn::test::sqliteQuery(db, "SELECT type, msg FROM Message;") != "Error|failed under the catalogue lock\n")
    return kChildRowMissing;
  if (status_error_count(s.run) != 1) return kChildCountWrong;
  status_session_release(s.run);
  closeAllDBs(s.catalogues);
  return kChildOk;
}

}  // namespace

TEST(StatusText, BoundLocallyAndWrittenOutForPeers) {
  StatusText text;
  text.add("INSERT INTO T (a,b,c) VALUES (?,?,?);", {int64_t{-7}, std::string("say \"hi\""), StatusRate{1.5}});
  text.add("UPDATE T SET a=? WHERE b=?;", {int64_t{1}, std::string("x")});
  EXPECT_EQ("INSERT INTO T (a,b,c) VALUES (-7,\"say \"\"hi\"\"\",1.500); UPDATE T SET a=1 WHERE b=\"x\";", text.text());
}

// Before a session is open the rows have nowhere to go: every Error and Fatal
// Error (past the rows' cap too) shows on standard error as its message, as
// logged, never as the row's SQL. A process of its own keeps the other
// tests' output off its standard error.
TEST(SessionStatus, WithoutASessionEachErrorShowsAsItsMessage) {
  TempDir dir;
  const std::string errPath = dir.file("stderr");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (std::freopen(errPath.c_str(), "w", stderr) == nullptr) _exit(2);
    Settings s;
    for (int i = 0; i < 40; ++i) status_message(s.run, i % 2 ? 2 : 1, "failure \"" + std::to_string(i) + "\"", "f", 5);
    status_message(s.run, 3, "a warning", "", 0);
    status_message(s.run, 8, "an interrupt", "", 0);
    std::fflush(stderr);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string expected;
  for (int i = 0; i < 40; ++i)
    expected += std::string(i % 2 ? "Error" : "Fatal Error") + ": failure \"" + std::to_string(i) + "\"\n";
  EXPECT_EQ(expected, vorn::test::readFile(errPath));
}

// The status lock and status.db's are met in both orders: a writer takes
// the status lock, then status.db's; a thread logging under status.db's lock
// reaches the status writers. In a process of its own, with an alarm that
// ends it should the two threads wait on each other.
TEST(SessionStatus, ALoggerHoldingStatusDbNeverWaitsForAWriter) {
  TempDir dir;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(120);
    _exit(loggerUnderStatusDbLockMeetsAWriter(dir.path()));
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << "the logger and the writer waited on each other";
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(kChildOk, WEXITSTATUS(status));
}

TEST(SessionStatus, OneSessionFromStartToJobEnd) {
  TempDir dir;
  Settings s;
  s.config.baseName = "vorn";
  s.config.organization = "acme";
  s.config.account = "acct";
  s.config.domain = "dom";
  s.config.computer = "pc";
  s.config.path = dir.path();
  const std::string db = dir.file("status.db");
  ASSERT_EQ(0, openStatusDB(db, s.catalogues.statusDB));
  // What another connection sees once the rows written so far are committed.
  auto committed = [&](const char* sql) {
    EXPECT_EQ(commitGroup(s.catalogues.statusDB), 0);
    return vorn::test::sqliteQuery(db, sql);
  };

  // Nothing is written before the session starts.
  EXPECT_EQ(0, status_session_stage(s.run, "early", 0));
  EXPECT_EQ("0\n", committed("SELECT count(*) FROM Session;"));

  // Texts reach the row as they are, quotes and all.
  const std::string hostile = "x\"); DROP TABLE Session; --";
  ASSERT_EQ(0, status_session_start(s, "test \"op\"", "beginning"));
  EXPECT_EQ("test \"op\"|beginning|dom\\pc|0|0\n", committed("SELECT operation, stage, computer, errors, retcode FROM Session;"));
  EXPECT_EQ(0, status_session_stage(s.run, hostile, 0));
  EXPECT_EQ(hostile + "\n", committed("SELECT stage FROM Session;"));

  // An Interrupt is listed and marks the session interrupted, but is no
  // error of the run; quotes leave the stored text.
  EXPECT_EQ(0, status_message(s.run, 8, "he said \"stop\" it's time", "a file", 5));
  EXPECT_EQ("Interrupt|he said stop its time|a file|5\n", committed("SELECT type, msg, fname, msdn FROM Message;"));
  EXPECT_EQ("interrupted|0|-999\n", committed("SELECT stage, errors, retcode FROM Session;"));
  EXPECT_EQ(0u, status_error_count(s.run));
  EXPECT_EQ(0, status_message(s.run, 4, "info is not a message row", "", 0));
  EXPECT_EQ(0, status_message(s.run, 3, "a warning", "", 0));
  EXPECT_EQ(1u, status_warning_count(s.run));

  // 32 rows, then one that says the limit was reached, then none; every
  // error is still counted.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(0, status_message(s.run, 2, "error " + std::to_string(i), "", 0));
  EXPECT_EQ("33\n", committed("SELECT count(*) FROM Message;"));
  EXPECT_EQ(std::string(kMessagesCappedText) + "\n",
            committed("SELECT msg FROM Message ORDER BY rowid DESC LIMIT 1;"));
  EXPECT_EQ(0, status_message(s.run, 1, "after the limit", "", 0));
  EXPECT_EQ("33\n", committed("SELECT count(*) FROM Message;"));
  EXPECT_EQ(33u, status_error_count(s.run));

  // The final row's errors: |retcode| when negative or above the count; an
  // interrupted run keeps the errors it counted.
  struct Final {
    int retcode;
    const char* row;
  };
  for (const Final& f : {Final{-123, "33|-123"}, Final{0, "33|0"}, Final{911, "911|911"}, Final{5, "33|5"},
                         Final{-14, "14|-14"}}) {
    EXPECT_EQ(0, status_session_final(s.run, "final", f.retcode));
    EXPECT_EQ(std::string(f.row) + "\n", committed("SELECT errors, retcode FROM Session;"));
  }

  // The measured rates, three decimals for the peers, REAL in the table.
  s.config.dolocal = 1;
  s.config.vault = "/srv/vault";
  s.run.mbpsUp[0] = 1.5;
  s.run.mbpsDown[0] = 2;
  s.config.rname[3] = "third \"S3\"";
  s.config.rmethod[3] = 1;
  s.run.mbpsUp[3] = 0.25;
  EXPECT_EQ(0, status_throughput(s));
  EXPECT_EQ("/srv/vault|1.5|2.0|third \"S3\"|1|0.25\n",
            committed("SELECT l1name, l1_mbs_up, l1_mbs_down, r3name, r3method, r3_mbs_up FROM Throughput;"));

  // A job that returned 0 with errors logged ends with the error count.
  EXPECT_EQ(33, finish_job(s, 0, false, false));
  EXPECT_EQ("completed (with errors)|33|33\n", committed("SELECT stage, errors, retcode FROM Session;"));
  EXPECT_EQ("ok\n", committed("PRAGMA integrity_check;"));

  // A quota over a vault that cannot be measured (its database is not open)
  // ends the job before it moves anything.
  int64_t remaining = 0;
  EXPECT_EQ(0, jobQuotaCheck(s, remaining));
  EXPECT_EQ(-1, remaining);
  s.config.quotamb = 100;
  EXPECT_EQ(8, jobQuotaCheck(s, remaining));
  EXPECT_EQ("completed (with errors)|33|8\n", committed("SELECT stage, errors, retcode FROM Session;"));

  status_session_release(s.run);
  EXPECT_EQ(0, status_session_stage(s.run, "after release", 0));
  EXPECT_EQ("completed (with errors)\n", committed("SELECT stage FROM Session;"));
  closeAllDBs(s.catalogues);
}

namespace {

// A program folder in dir whose status.db is open, with an upload session
// started.
void startUploadSession(const TempDir& dir, Settings& s) {
  s.config.baseName = "vorn";
  s.config.organization = "acme";
  s.config.path = dir.path();
  ASSERT_EQ(0, openStatusDB(dir.file("status.db"), s.catalogues.statusDB));
  ASSERT_EQ(0, status_session_start(s, "Upload", "beginning"));
}

}  // namespace

// A job with as many errors as one of the engine's own codes (717: closed by
// SIGTERM) does not end with that code; the session keeps the whole count.
TEST(SessionStatus, AnErrorCountNeverEndsAsAnEngineCode) {
  TempDir dir;
  Settings s;
  const std::string db = dir.file("status.db");
  ASSERT_NO_FATAL_FAILURE(startUploadSession(dir, s));
  // The count is set rather than logged: 717 message rows would say nothing
  // more.
  status_set_error_count(s.run, 717);
  const uint64_t errors = status_error_count(s.run);
  ASSERT_EQ(errors, 717u);
  EXPECT_EQ(kMaxCountCode, finish_job(s, 0, false, false));
  EXPECT_EQ(commitGroup(s.catalogues.statusDB), 0);
  EXPECT_EQ("completed (with errors)|" + std::to_string(errors) + "|700\n",
            vorn::test::sqliteQuery(db, "SELECT stage, errors, retcode FROM Session;"));
  status_session_release(s.run);
  closeAllDBs(s.catalogues);
}

// An Error line that makes no Message row (a trap caught where no row may be
// written, a history retrieval that failed) is an error of the run in every
// figure it gives: status.db's count, which the console and the e-mail
// report read, and the log's exit line. A stopped run shows it best: its
// code says it was stopped, so its count is all that tells of its errors.
TEST(SessionStatus, ErrorLinesWithoutARowJoinTheSessionsCount) {
  TempDir dir;
  Settings s;
  setenv("VORN_PROGRAM_FOLDER", dir.path().c_str(), 1);
  ASSERT_TRUE(createLogMutex());
  const std::string log = dir.file("20240102-030405.html");
  setSessionLogPath(log);
  setLogHeaderPending(true);
  installStatusMessageSink(s.run);
  const std::string db = dir.file("status.db");
  ASSERT_NO_FATAL_FAILURE(startUploadSession(dir, s));
  (void)takeErrorLinesWithoutRow();  // what earlier tests of this process logged
  logMessage(nullptr, kLogError, "an error with its row");
  logMessage(nullptr, -kLogError, "an error kept out of the rows");
  logMessage(nullptr, -kLogError, "another one");
  s.run.cancelFlag = 1;
  EXPECT_EQ(platform::code(platform::Result::Interrupted), finish_job(s, 0, false, false));
  EXPECT_EQ(commitGroup(s.catalogues.statusDB), 0);
  EXPECT_EQ("3\n", vorn::test::sqliteQuery(db, "SELECT errors FROM Session;"));
  const std::string bytes = vorn::test::readFile(log);
  std::string text;
  ASSERT_GT(bytes.size(), 2u);
  EXPECT_EQ(0, utf16leBytesToUtf8(bytes.substr(2), text));  // after its byte-order mark
  EXPECT_NE(std::string::npos, text.find("Exiting after the run was stopped (code -123)")) << text;
  setMessageSink(nullptr);
  setSessionLogPath("");
  setLogHeaderPending(true);
  status_session_release(s.run);
  closeAllDBs(s.catalogues);
}
