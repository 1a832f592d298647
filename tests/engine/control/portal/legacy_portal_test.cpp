// The legacy portal against the recorder: the existence check, the
// reporter's throttles under an injected clock, and the final record.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "engine/control/status/status_session.h"
#include "engine/control/portal/portal_fixture.h"

using namespace vorn;
using vorn::test::PortalRecorder;
using vorn::test::formHex;

namespace {

// Aims portal entry 0 at a recorder and replaces the clock, so a test sets the time by storing to
// now, which the clock reads at each call.
class LegacyPortal : public vorn::test::PortalTest {
 protected:
  PortalRecorder recorder;
  std::atomic<int64_t> now{1000};

  void SetUp() override {
    PortalTest::SetUp();
    aim(0, recorder, 1);
    s.config.log = dir.file("logs/20261214-093005.html");
    s.run.jobLabel = "Upload";
    legacy_set_clock(s, [this] { return now.load(); });
    legacy_set_error_count([](const Settings& s) { return status_error_count(s.run); });  // as the start-up installs it
  }

  // The reports the recorder got (the existence query left out).
  std::vector<std::map<std::string, std::string>> reports() {
    // Closing the pool waits for queued posts, so the files read below are complete. A later post
    // starts a new pool, which lets a test call this repeatedly.
    close_post_threads(false);
    std::vector<std::map<std::string, std::string>> out;
    for (int n = 1; n <= recorder.count(); ++n) {
      auto r = recorder.request(n);
      // The existence query carries query 1, a report carries 0; both arrive as hex text, "31" and
      // "30".
      if (r["form.query"] == formHex("0")) out.push_back(r);
    }
    return out;
  }
  int backupFile(int64_t fileno, int64_t total) { return call_sftp_dbase(s, 4, "/data/f", fileno, total, 1, 1, 0); }
};

// A reply of "0" has a result of its own, 4, while an unknown text counts the same as "no". Each
// case must cause one request, so the four cases leave request 4 as the last one.
TEST_F(LegacyPortal, ExistenceReplyDecides) {
  const struct {
    const char* reply;
    int result;
  } cases[] = {{"!x", 3}, {"no", 3}, {"0", 4}, {"OK", 0}};
  for (const auto& c : cases) {
    portal_reset_for_tests();
    recorder.behave(std::string("reply=") + c.reply + "\n");
    EXPECT_EQ(c.result, vorn_legacy_portal_exists(s)) << c.reply;
  }
  ASSERT_EQ(4, recorder.count());
  auto query = recorder.request(4);
  EXPECT_EQ("/legacyportal.php", query["path"]);
  EXPECT_EQ(formHex("1"), query["form.query"]);
  EXPECT_EQ(formHex("acct"), query["form.acc"]);
  EXPECT_EQ(formHex("example.com\\pc-one"), query["form.com"]);
}

// The reply is padded by 40960 characters; its leading "OK" must still decide.
TEST_F(LegacyPortal, LongReplyIsCutToTheBuffer) {
  recorder.behave("reply=OK\npad=40960\n");
  EXPECT_EQ(0, vorn_legacy_portal_exists(s));
}

TEST_F(LegacyPortal, UnreachablePortalGivesUpWithinTheBound) {
  // Short limits keep the test quick. Pauses of 50 ms alone would allow about 40 tries in the 2
  // second budget, so the ceiling of 120 is a loose one that only catches a loop without pauses.
  LegacyTimings t;
  t.budget = std::chrono::seconds(2);
  t.pause = std::chrono::milliseconds(50);
  t.attemptTimeout = std::chrono::seconds(1);
  legacy_set_timings(s, t);
  recorder.behave("drop=1\n");
  EXPECT_EQ(2, vorn_legacy_portal_exists(s));
  EXPECT_GE(recorder.count(), 2);  // tried again while the bound allowed
  EXPECT_LT(recorder.count(), 120);
}

// The "no" is received during status_legacy_init. The later calls still return 0, so a refusal
// does not look like a failure to the caller.
TEST_F(LegacyPortal, RefusedClientIsNeverReported) {
  recorder.behave("reply=no\n");
  status_legacy_init(s);
  EXPECT_EQ(0, call_sftp_dbase(s, 0, "$", 0, 0, 0, 0, 0));
  EXPECT_EQ(0, backupFile(400, 400));
  legacy_portal_final(s);
  close_post_threads(false);
  EXPECT_EQ(1, recorder.count());  // the existence query alone
}

// With 400 files the percent is fileno * 100 / 400, rounded down: files 1 to 3 are 0, file 4 is 1,
// file 8 is 2. The clock counts seconds, so 1059 is 59 after the first report and 1060 completes
// the minute. The steps build on each other, and their order matters.
TEST_F(LegacyPortal, BackupProgressIsThrottledByPercentErrorsAndTheMinute) {
  status_legacy_init(s);
  ASSERT_EQ(0, call_sftp_dbase(s, 0, "$", 0, 0, 0, 0, 0));
  const struct {
    int64_t fileno;
    int64_t clock;
    uint64_t errors;
    bool reported;
  } steps[] = {
      {1, 1000, 0, true},    // the first: forced, and a new percent
      {2, 1000, 0, false},   // same percent (0)
      {3, 1059, 0, false},   // still within the minute
      {4, 1059, 0, true},    // percent 1
      {5, 1059, 0, false},   //
      {6, 1059, 1, true},    // an error
      {7, 1060, 1, true},    // a minute since the last forced report
      {8, 1061, 1, true},    // percent 2
      {400, 1061, 1, true},  // the last file
  };
  size_t expected = 1;  // the operation record
  for (const auto& step : steps) {
    now = step.clock;
    status_set_error_count(s.run, step.errors);
    backupFile(step.fileno, 400);
    if (step.reported) ++expected;
    // reports() drains the pool at each step, so a late post cannot be counted for the next step.
    // The assertion stops at the first mismatch because every later total would be off too.
    ASSERT_EQ(expected, reports().size()) << "file " << step.fileno;
  }
  auto last = reports().back();
  EXPECT_EQ(formHex("4"), last["form.client_status"]);
  EXPECT_EQ(formHex("400"), last["form.fileno"]);
  EXPECT_EQ(formHex("Backup"), last["form.client_optype"]);
  EXPECT_EQ(formHex("1"), last["form.client_operrors"]);
  // Restore progress keeps its own minute: forced although a backup report just was.
  call_sftp_dbase(s, 5, "$", 400, 400, 0, 0, 0);
  // The clock still stands at 1061, where the last backup report was made.
  EXPECT_EQ(expected + 1, reports().size());
}

TEST_F(LegacyPortal, ScanOnlyRunReportsEverythingAsAScan) {
  status_legacy_init(s);
  // Without threads each post finishes before its call returns, so r[1] and r[2] below match the
  // second and third call.
  s.config.threads = 0;  // in order, on this thread
  ASSERT_EQ(0, call_sftp_dbase(s, 7, "$", 1, 0, 0, 0, 0));
  ASSERT_EQ(0, call_sftp_dbase(s, 6, "$", 0, 0, 0, 0, 500));
  ASSERT_EQ(0, call_sftp_dbase(s, 6, "$", 0, 0, 0, 0, 0));
  const auto r = reports();
  ASSERT_EQ(3u, r.size());
  for (const auto& report : r) {
    EXPECT_EQ(formHex("Scan"), report.at("form.client_optype"));
    // Hex 20 is a blank, which stands for an empty value.
    EXPECT_EQ("20", report.at("form.fileno"));
  }
  // Kilobytes are rounded up, so 500 bytes give 1, while 0 bytes stay 0.
  EXPECT_EQ(formHex("1"), r[1].at("form.cumulativeKB"));  // 500 bytes
  EXPECT_EQ(formHex("0"), r[2].at("form.cumulativeKB"));
}

// The first report is the operation record, the second the final one.
TEST_F(LegacyPortal, FinalRecordAfterABackupCarriesTheExitValue) {
  status_legacy_init(s);
  ASSERT_EQ(0, call_sftp_dbase(s, 0, "$", 0, 0, 0, 0, 0));
  ASSERT_EQ(0, legacy_portal_final(s));
  const auto r = reports();
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(formHex("1"), r[1].at("form.client_status"));
  EXPECT_EQ(formHex("0"), r[1].at("form.fname"));
  EXPECT_EQ(formHex("0"), r[1].at("form.exitcode"));
}

TEST_F(LegacyPortal, NoFinalRecordAfterOtherOperations) {
  // Replaces the "Upload" label of SetUp. The operation record is still sent; only the final one
  // is withheld, and -1 tells the caller so.
  s.run.jobLabel = "Test Connection";
  status_legacy_init(s);
  ASSERT_EQ(0, call_sftp_dbase(s, 0, "$", 0, 0, 0, 0, 0));
  EXPECT_EQ(-1, legacy_portal_final(s));
  EXPECT_EQ(1u, reports().size());
}

TEST_F(LegacyPortal, WithoutLegacyEntriesNothingIsAsked) {
  // SetUp made entry 0 a legacy one with version 1; 0 takes that away.
  s.config.portalVersion[0] = 0;
  EXPECT_EQ(0, vorn_legacy_portal_exists(s));
  EXPECT_EQ(0, call_sftp_dbase(s, 0, "$", 0, 0, 0, 0, 0));
  // Counts connections, not requests, so even one opened without a request would fail the test.
  EXPECT_EQ(0, recorder.connections());
}

}  // namespace
