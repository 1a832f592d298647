// The status monitors, the progress monitor and the overview over status.db
// fixtures of each stage, compared with their JSON whole.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/process/processes.h"
#include "scheduler/console/console_monitor_fixture.h"
#include "scheduler/console/monitor/monitor_handlers.h"
#include "scheduler/console/monitor/progress_clock.h"
#include "scheduler/console/monitor/status_db_shared.h"
#include "scheduler/support/json_text.h"

namespace vorn::test {
namespace {

using namespace console;

// The progress reply with the given members changed (values as JSON text),
// every other member at its initial value, in the reply's fixed order.
std::string progressJson(const std::map<std::string, std::string>& changed) {
  // A list of pairs rather than a map, because the replies are compared as text and a map would
  // sort the members by name. A name in changed that is not in this list is dropped without
  // notice, so a misspelt member leaves the initial value in the expected text.
  static const std::vector<std::pair<std::string, std::string>> initial = {
      {"CurTotalFiles", "null"},    {"process", "null"},
      {"currOp", "null"},           {"errors", "null"},
      {"parentOp", "null"},         {"ProgressBarStyle", "\"Continuous\""},
      {"ProgressBarValue", "null"}, {"labelStage", "\"In Process\""},
      {"throughPut", "null"},       {"operation", "null"},
      {"totalblocks", "null"},      {"totalbytes", "null"},
      {"changedFiles", "null"},     {"changedBytes", "null"},
      {"LatestXfer", "null"},       {"ETA", "null"},
      {"CurFileStage", "null"},     {"selName", "null"},
      {"CurFileName", "null"},      {"zipping", "null"},
      {"sharing", "null"},          {"decrypting", "null"},
      {"total_files", "null"},      {"total_bytes", "null"},
      {"Upload", "null"},           {"Download", "null"},
      {"lstage", "null"},           {"sessionID", "null"},
      {"startdate", "null"},        {"inProgress", "true"},
      {"files_done", "null"},       {"files_total", "null"},
      {"bytes_done", "null"},       {"bytes_total", "null"},
      {"bytes_done_text", "null"},  {"bytes_per_second", "null"},
      {"throughput_text", "null"},  {"eta_text", "null"},
      {"ended_recently", "null"},   {"error_count", "null"},
      {"warning_count", "null"},    {"blocks_done", "null"},
      {"blocks_total", "null"},     {"phase_seconds", "null"},
      {"starting", "null"}};
  std::string text = "{";
  for (const auto& [name, value] : initial) {
    auto found = changed.find(name);
    // The comma is left out while the text is still the lone opening brace. Values are pasted in
    // as they are, so a string must bring its own quotes, as "\"Backup\"" does, while null, true
    // and numbers go bare.
    text += (text.size() > 1 ? "," : "") + ("\"" + name + "\":") + (found != changed.end() ? found->second : value);
  }
  return text + "}";
}

// Writes the moment secondsAgo before now in local time, in the form the date columns use;
// localDate(3600) is one hour ago. The text takes 19 characters plus its terminator, so 32 bytes
// are enough.
std::string localDate(int64_t secondsAgo) {
  const std::time_t t = std::time(nullptr) - secondsAgo;
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

class MonitorStatus : public MonitorFolder {
 protected:
  // A poll of a finished session: the progress kind starts afresh.
  void forgetKind() {
    // What a poll remembers is not in the tables: the second poll of the backup test answers an
    // empty process from unchanged rows. Deleting rows alone would therefore not reset it, so a
    // completed session is polled first.
    session(1, "2020-01-01 00:00:00", "upload", "completed");
    ask(monitorProgress);
    // The helper's own session must go, or it would stand beside the one the test inserts next.
    exec("DELETE FROM Session;");
  }
  std::string progress() { return compact(ask(monitorProgress).text); }
};

TEST_F(MonitorStatus, WithoutStatusDbEveryMonitorAnswersEmpty) {
  (void)closeDB(db);
  // The connection is closed first, so the file is removed with no handle of this test's own
  // database left on it.
  std::remove(dir.file("status.db").c_str());
  EXPECT_EQ("{\"backup\":[]}", compact(ask(monitorBackup, "{\"session_id\":\"7\"}").text));
  EXPECT_EQ(progressJson({{"inProgress", "false"}}), progress());
  MonitorReply detail = ask(overviewDetail);
  // The overview answers through the reply's stream and not its text, and is compared without
  // compact, so its line breaks count too.
  EXPECT_EQ("\n{\"detail\":[\n]}", detail.stream.text());
  EXPECT_TRUE(detail.stream.ended);
}

TEST_F(MonitorStatus, ScanningWhileTheEngineRuns) {
  forgetKind();
  session(77, "2024-03-05 14:07:09", "upload", "scanning - checking");
  exec("INSERT INTO Scan (sessionID,processed,selnum,nsels,selname) VALUES (?,?,?,?,?);", 77, 120, 3, 4, "/data");
  engineRuns();
  // The bar's 75 is selection 3 of 4, as 3 * 100 / 4. The members about files and bytes stay null
  // because a scan has no Backup or Restore row to take them from.
  EXPECT_EQ(progressJson({{"CurTotalFiles", "\"files processed: 120\""},
                          {"process", "\"Process\""},
                          {"currOp", "\"scanning - checking\""},
                          {"errors", "0"},
                          {"parentOp", "\"upload\""},
                          {"ProgressBarStyle", "\"Marquee\""},
                          {"ProgressBarValue", "75"},
                          {"labelStage", "\"Scanning\""},
                          {"CurFileStage", "\"selection 3 of 4:\""},
                          {"selName", "\"/data\""},
                          {"sessionID", "\"77\""},
                          {"startdate", "\"March 5, 2024    14:07:09\""}}),
            progress());
}

TEST_F(MonitorStatus, BackingUpShowsTheKindOnceAndAnEta) {
  forgetKind();
  // With localfirst=0 the rates are those of the slowest vault: the smaller of 10 and 4 up and the
  // smaller of 2 and 3 down, hence Upload 4 and Download 2 below, each from a different vault.
  useIni({"localfirst=0"});
  session(5, "2024-11-30 08:00:00", "upload", "backup");
  // Half of the bytes in an hour: about an hour to go.
  exec(
      "INSERT INTO Backup (sessionID,date,stage,src_bytes,total_files,inprogress_file,total_bytes,percent_bytes,"
      "inprogress_name,cur_file_transfer_percent,perc) VALUES (?,?,?,?,?,?,?,?,?,?,?);",
      5, localDate(3600), "transferring", 2000000, 10, 4, 4000000, 50, "/data/big.bin", 40, 30);
  exec(
      "INSERT INTO Throughput (sessionID,r1name,r1method,r1_mbs_up,r1_mbs_down,r2name,r2method,r2_mbs_up,"
      "r2_mbs_down) VALUES (?,?,?,?,?,?,?,?,?);",
      5, "s3", 3, 10.0, 2.0, "web", 1, 4.0, 3.0);
  // The session is inserted without an error count of its own, yet this one warning makes the
  // reply's errors 1.
  exec("INSERT INTO Message (sessionID,type,msg) VALUES (?,?,?);", 5, "Warning", "locked file");
  engineRuns();
  const std::string first = progress();
  // The three percentages in the row differ so that a mix-up shows: the bar takes 40 from
  // cur_file_transfer_percent, LatestXfer takes 50 from percent_bytes, and perc 30 appears
  // nowhere. Half done after 3600 seconds leaves another 3600, so the ETA is 01:00:00. The row
  // sets no inprogress_bytes, so bytes_done is 0 and there is no pace.
  std::map<std::string, std::string> expected = {{"CurTotalFiles", "\"file 4, size 2.0 MB\""},
                                                 {"process", "\"Backup\""},
                                                 {"currOp", "\"backup\""},
                                                 {"errors", "1"},
                                                 {"parentOp", "\"upload\""},
                                                 {"ProgressBarValue", "40"},
                                                 {"LatestXfer", "\"50%\""},
                                                 {"ETA", "\"01:00:00\""},
                                                 {"CurFileName", "\"/data/big.bin\""},
                                                 {"zipping", "false"},
                                                 {"sharing", "false"},
                                                 {"decrypting", "false"},
                                                 {"total_files", "\"10\""},
                                                 {"total_bytes", "\"4.0 MB\""},
                                                 {"Upload", "4"},
                                                 {"Download", "2"},
                                                 {"lstage", "\"transferring:\""},
                                                 {"sessionID", "\"5\""},
                                                 {"startdate", "\"November 30, 2024    08:00:00\""},
                                                 {"files_done", "4"},
                                                 {"files_total", "10"},
                                                 {"bytes_done", "0"},
                                                 {"bytes_total", "4000000"},
                                                 {"bytes_done_text", "\"0 bytes\""}};
  // The clock may pass a second between the row and the poll.
  const std::string late = progressJson([&] {
    // Works on a copy, since the unchanged members are still needed for the on-time comparison.
    // One second late, half done after 3601 seconds leaves 3601, which reads 01:00:01.
    auto m = expected;
    m["ETA"] = "\"01:00:01\"";
    return m;
  }());
  // A plain true or false says nothing about the difference, so the reply itself is printed on
  // failure.
  EXPECT_TRUE(first == progressJson(expected) || first == late) << first;
  // The same rows polled again: the process is now an empty string and no longer "Backup", because
  // the kind is given once and then held back.
  const std::string second = progress();
  EXPECT_NE(std::string::npos, second.find("\"process\":\"\",")) << second;
}

// The pace is the engine's: the bytes done between the rows it wrote, over
// about the last ten seconds of their dates; the time left follows from it.
// Polls of the same row add nothing; a first row gives the pace since the
// session began.
TEST_F(MonitorStatus, ThePaceOfTheLastSecondsAndTheTimeLeftAtIt) {
  forgetKind();
  // The session begins 40 seconds before its first row. That gap gives the first pace: 10000000
  // bytes / 40 s = 250000 a second, and the 90000000 bytes left take 360 s, or 06:00.
  session(4242, "2025-06-01 09:59:20", "upload", "backup");
  exec("INSERT INTO Backup (sessionID,date,stage,total_files,inprogress_file,total_bytes,inprogress_bytes,"
       "percent_bytes,inprogress_name) VALUES (?,?,?,?,?,?,?,?,?);",
       4242, "2025-06-01 10:00:00", "transferring", 100, 10, 100000000, 10000000, 10, "/data/a.bin");
  engineRuns();
  // Cuts one value out of the compact JSON as text. The 3 skips the two quotes and the colon
  // around the name. The value ends at the first comma or closing brace, so this works only for
  // values that contain neither; strings keep their quotes.
  const auto member = [](const std::string& json, const std::string& name) {
    const size_t at = json.find("\"" + name + "\":");
    if (at == std::string::npos) return std::string("missing");
    const size_t from = at + name.size() + 3;
    return json.substr(from, json.find_first_of(",}", from) - from);
  };
  // At 10:00:04 the pace is 20000000 bytes / 4 s = 5000000, and 70000000 left take 14 s. At
  // 10:00:16 it is 24000000 / 12 = 2000000, with 46000000 left for 23 s. At 10:00:24 the newest
  // row at least ten seconds old is that of 10:00:04, so 60000000 / 20 = 3000000, and 10000000
  // left take 3 s, the fraction dropped.
  struct Step {
    const char* date;
    int64_t bytes;
    const char* perSecond;
    const char* throughput;
    const char* left;
  } steps[] = {{"2025-06-01 10:00:00", 10000000, "250000", "\"250 KB/s\"", "\"06:00\""},
               {"2025-06-01 10:00:00", 10000000, "250000", "\"250 KB/s\"", "\"06:00\""},
               {"2025-06-01 10:00:04", 30000000, "5000000", "\"5.0 MB/s\"", "\"00:14\""},
               {"2025-06-01 10:00:04", 30000000, "5000000", "\"5.0 MB/s\"", "\"00:14\""},
               // Twelve seconds on: the pace of those seconds, not of the run.
               {"2025-06-01 10:00:16", 54000000, "2000000", "\"2.0 MB/s\"", "\"00:23\""},
               // The oldest row kept is the newest one ten seconds back.
               {"2025-06-01 10:00:24", 90000000, "3000000", "\"3.0 MB/s\"", "\"00:03\""},
               // Stalled for a minute: no pace, so no time left.
               {"2025-06-01 10:01:24", 90000000, "0", "\"0 bytes/s\"", "null"}};
  // The order of the steps matters: each pace is measured against rows that earlier polls saw, so
  // a step moved, added or removed changes the figures expected after it.
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.date) + " " + std::to_string(step.bytes));
    // The one row is overwritten in place, so the table never holds a history. The earlier dates
    // and byte counts can come only from what the previous polls kept.
    exec("UPDATE Backup SET date=?, inprogress_bytes=? WHERE sessionID=?;", step.date, step.bytes, 4242);
    const std::string json = progress();
    EXPECT_EQ(std::to_string(step.bytes), member(json, "bytes_done")) << json;
    EXPECT_EQ("100000000", member(json, "bytes_total")) << json;
    EXPECT_EQ(step.perSecond, member(json, "bytes_per_second")) << json;
    EXPECT_EQ(step.throughput, member(json, "throughput_text")) << json;
    EXPECT_EQ(step.left, member(json, "eta_text")) << json;
  }
}

TEST_F(MonitorStatus, RestoringWhileTheEngineRuns) {
  forgetKind();
  session(9, "2024-06-01 10:00:00", "download", "restore");
  // The stage "decrypting" is what turns the decrypting member true below, and it comes back in
  // lstage with a colon added.
  exec(
      "INSERT INTO Restore (sessionID,date,stage,src_bytes,total_files,inprogress_file,total_bytes,percent_bytes,"
      "inprogress_name,cur_file_transfer_percent,perc) VALUES (?,?,?,?,?,?,?,?,?,?,?);",
      9, localDate(0), "decrypting", 0, 3, 1, 1500000, 0, "/r/a.txt", 0, 20);
  engineRuns();
  // The file's own transfer percentage is 0 here, and the bar shows the 20 of perc. With 0 percent
  // of the bytes done there is nothing to project from, so the ETA reads "(calculating)". No
  // Throughput row exists, so Upload and Download stay null.
  EXPECT_EQ(progressJson({{"CurTotalFiles", "\"file 1, size 0 bytes\""},
                          {"process", "\"Restore\""},
                          {"currOp", "\"restore\""},
                          {"errors", "0"},
                          {"parentOp", "\"download\""},
                          {"ProgressBarValue", "20"},
                          {"LatestXfer", "\"0%\""},
                          {"ETA", "\"(calculating)\""},
                          {"CurFileName", "\"/r/a.txt\""},
                          {"zipping", "false"},
                          {"sharing", "false"},
                          {"decrypting", "true"},
                          {"total_files", "\"3\""},
                          {"total_bytes", "\"1.5 MB\""},
                          {"lstage", "\"decrypting:\""},
                          {"sessionID", "\"9\""},
                          {"startdate", "\"June 1, 2024    10:00:00\""},
                          {"files_done", "1"},
                          {"files_total", "3"},
                          {"bytes_done", "0"},
                          {"bytes_total", "1500000"},
                          {"bytes_done_text", "\"0 bytes\""}}),
            progress());
}

TEST_F(MonitorStatus, InterruptedAndFailedSessionsAfterTheEngineEnded) {
  // The style and value are JSON text for progressJson, so the styles carry quotes and the missing
  // bar value is the word null. Only the completed session fills its bar to 100.
  struct Case {
    const char* stage;
    int64_t retcode;
    const char* style;
    const char* value;
  } cases[] = {{"interrupted during backup", -123, "\"Blocks\"", "null"},
               {"failed to load settings", -16, "\"Blocks\"", "null"},
               {"completed", 0, "\"Continuous\"", "100"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    // Every case uses session 31 again, so the row of the previous case has to go first.
    exec("DELETE FROM Session;");
    session(31, "2024-01-02 03:04:05", "upload", c.stage, 0, c.retcode);
    // The engine was never started in this test, so inProgress is false, and ended_recently,
    // error_count and warning_count get values where the polls of a running engine leave them
    // null. The session dates from 2024, so it did not end recently.
    EXPECT_EQ(progressJson({{"process", "\"Process\""},
                            {"currOp", std::string("\"") + c.stage + "\""},
                            {"errors", "0"},
                            {"parentOp", "\"upload\""},
                            {"ProgressBarStyle", c.style},
                            {"ProgressBarValue", c.value},
                            {"labelStage", std::string("\"") + c.stage + "\""},
                            {"sessionID", "\"31\""},
                            {"startdate", "\"January 2, 2024    03:04:05\""},
                            {"inProgress", "false"},
                            {"ended_recently", "false"},
                            {"error_count", "0"},
                            {"warning_count", "0"}}),
              progress());
  }
}

TEST_F(MonitorStatus, TheDetailOfEachRunningStage) {
  const std::string now = localDate(0);
  // Each stage reads a table of its own, so a case brings a function that inserts its rows. The
  // functions run later, inside the loop, once the tables have been emptied.
  const struct {
    const char* stage;
    std::function<void()> rows;
    std::vector<std::string> members;
  } cases[] = {
      {"synchronizing vaults",
       [&] {
         // More bytes are done than the total, 300 of 200, which would be 150 percent; the bar and
         // LatestXfer are expected to stop at 100.
         exec("INSERT INTO Sync (sessionID,curblock,totalblocks,op,date,curbytes,totalbytes) VALUES (?,?,?,?,?,?,?);",
              8, 5, 10, "pull", now, 300, 200);
       },
       {"\"CurTotalFiles\":\"blocks processed: 5\"", "\"process\":\"Sync\"", "\"ProgressBarStyle\":\"Blocks\"",
        "\"ProgressBarValue\":100", "\"operation\":\"pull\"", "\"totalblocks\":\"10\"", "\"totalbytes\":\"200\"",
        "\"LatestXfer\":\"100%\"", "\"ETA\":\"(calculating)\"", "\"CurFileStage\":\"block 5 of 10:\""}},
      {"verifying file permissions",
       [&] {
         // The date cannot be read, so the ETA is null and not "(calculating)", while the bar
         // still follows the file count: 1 of 4 is 25.
         exec("INSERT INTO Permissions (sessionID,filename,filenum,totfiles,date) VALUES (?,?,?,?,?);", 8, "/a", 1, 4,
              "not a date");
       },
       {"\"CurTotalFiles\":\"checking permissions:\"", "\"process\":\"Check\"", "\"ProgressBarStyle\":\"Blocks\"",
        "\"ProgressBarValue\":25", "\"LatestXfer\":\"25%\"", "\"ETA\":null", "\"CurFileStage\":\"file 1 of 4:\"",
        "\"CurFileName\":\"/a\""}},
      {"imaging disk(s) 1",
       [&] { exec("INSERT INTO WDI (sessionID,perc) VALUES (?,?);", 8, 0); },
       {"\"process\":\"Process\"", "\"ProgressBarStyle\":\"Marquee\"", "\"ProgressBarValue\":0"}},
      {"backup",
       [&] { exec("INSERT INTO Backup (sessionID,stage,perc,date) VALUES (?,?,?,?);", 8, "eseutil", 40, now); },
       {"\"process\":\"Backup\"", "\"ProgressBarStyle\":\"Marquee\"", "\"ProgressBarValue\":1",
        "\"lstage\":\"eseutil:\""}},
  };
  engineRuns();
  // The last case stores perc 40 but expects a bar of 1 with the Marquee style: in the eseutil
  // stage the stored percentage is not shown.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    // Needed for each case: a kind already shown comes back empty, and the expected process would
    // then be missing.
    forgetKind();
    // All cases share session 8, so rows left by one stage would otherwise be there for the next.
    for (const char* table : {"Sync", "Permissions", "WDI", "Backup"}) exec(std::string("DELETE FROM ") + table + ";");
    session(8, "2024-02-02 02:02:02", "upload", c.stage);
    c.rows();
    const std::string json = progress();
    // Only the members that mark the stage are looked for, so the others may change without
    // failing this test. Member and reply are both printed on a miss.
    for (const std::string& member : c.members) EXPECT_NE(std::string::npos, json.find(member)) << member << json;
  }
}

TEST_F(MonitorStatus, TheRatesOfTheRemoteVaults) {
  session(6, "2024-02-02 02:02:02", "upload", "completed");
  // The third vault has method 0 and rates of 99. It must not count: with it the mean upload
  // further down would be (10 + 4 + 99) / 3 and not 7.
  exec(
      "INSERT INTO Throughput (sessionID,r1name,r1method,r1_mbs_up,r1_mbs_down,r2name,r2method,r2_mbs_up,"
      "r2_mbs_down,r3name,r3method,r3_mbs_up,r3_mbs_down) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?);",
      6, "a", 1, 10.0, 6.0, "b", 2, 4.0, 2.0, "off", 0, 99.0, 99.0);
  useIni({"localfirst=0"});
  // The slowest of each direction: 4 of 10 and 4 up, 2 of 6 and 2 down.
  const std::string slowest = progress();
  EXPECT_NE(std::string::npos, slowest.find("\"Upload\":4,\"Download\":2,")) << slowest;
  useIni({"localfirst=1"});
  // With localfirst=1 the same row gives the means instead: (10 + 4) / 2 = 7 up and (6 + 2) / 2 =
  // 4 down. The setting is read anew by the poll, with no restart in between.
  const std::string mean = progress();
  EXPECT_NE(std::string::npos, mean.find("\"Upload\":7,\"Download\":4,")) << mean;
  // The slowest of one vault that only uploads has no download rate: no rates.
  exec("UPDATE Throughput SET r2name='' WHERE sessionID=6;");
  // The remaining vault still has an upload rate of 10, but its download of 0 withholds both
  // figures, not just the one.
  exec("UPDATE Throughput SET r1_mbs_down=0 WHERE sessionID=6;");
  useIni({"localfirst=0"});
  const std::string one = progress();
  EXPECT_NE(std::string::npos, one.find("\"Upload\":null,\"Download\":null,")) << one;
}

TEST_F(MonitorStatus, TheRemainingTimeText) {
  const uint64_t s = kTicksPerSecond;
  // 3725 seconds are 1 hour, 2 minutes and 5 seconds. The next line shows that the hours are left
  // out below one hour.
  EXPECT_EQ("01:02:05", remainingText(3725 * s).value_or("none"));
  EXPECT_EQ("01:05", remainingText(65 * s).value_or("none"));
  // Beyond a day, a field for the days is put in front: 3 days and 4 hours.
  EXPECT_EQ("03:04:00:00", remainingText((3 * 86400 + 4 * 3600) * s).value_or("none"));
  // The larger unit starts only past its limit: exactly one day still reads as 24 hours, and
  // exactly one minute, on the next line, as 60 seconds.
  EXPECT_EQ("24:00:00", remainingText(86400 * s).value_or("none"));
  EXPECT_EQ("00:60", remainingText(60 * s).value_or("none"));
  // Eight days is too long to show and half a second too short; both give no text at all, not a
  // zero or a capped one.
  EXPECT_FALSE(remainingText(8 * 86400 * s));
  EXPECT_FALSE(remainingText(s / 2));
  // The minute 65 is accepted, so the fields of a row's date are not held to their calendar
  // ranges. The year is checked: 2012 gives no value.
  EXPECT_TRUE(rowDateTicks("2024-03-05 14:65:09"));
  EXPECT_FALSE(rowDateTicks("2012-03-05 14:07:09"));
}

TEST_F(MonitorStatus, EachMonitorAnswersTheRowsOfItsSession) {
  exec(
      "INSERT INTO Backup (sessionID,total_files,percent_files,total_bytes,percent_bytes,errors) "
      "VALUES (?,?,?,?,?,?);",
      4, 10, 7, 5000, 60, 2);
  // This row stores 0 errors, yet the restore reply below expects 1. The session has one recorded
  // message of type Error, inserted further down.
  exec(
      "INSERT INTO Restore (sessionID,total_files,percent_files,total_bytes,percent_bytes,errors) "
      "VALUES (?,?,?,?,?,?);",
      4, 3, 100, 1500000, 99, 0);
  // The idle vault has a name and a method but next to no rate, and its entry is expected empty,
  // just like the slots that have no vault. The list always has eight entries here.
  exec(
      "INSERT INTO Throughput (sessionID,l1name,l1_mbs_up,l1_mbs_down,r1name,r1method,r1_mbs_up,r1_mbs_down) "
      "VALUES (?,?,?,?,?,?,?,?);",
      4, "local", 0.5, 0.0, "idle", 3, 0.000001, 0.0);
  // The quotes in the message test the escaping, and the null file name must not disturb the row.
  exec("INSERT INTO Message (sessionID,type,msdn,fname,msg) VALUES (?,?,?,?,?);", 4, "Error", 5, nullptr,
       "access \"denied\"");
  // The byte counts sit on both sides of the unit limit: 999 stays "999 bytes", 1000 becomes "1
  // KB" and 1500000 becomes "1.5 MB".
  exec(
      "INSERT INTO Storage (sessionID,selected_files,selected_bytes,restoreable_files,restorable_bytes,"
      "local_bytes,remote_bytes,nBackupVaults,shared_files,shared_bytes,nStorageVaults) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?);",
      4, 12, 1500000, 11, 1000, 999, 0, 1, 0, 0, 2);
  exec("INSERT INTO Selections (sessionID,num,op,sel,recursive,src) VALUES (?,?,?,?,?,?);", 4, 1, "+", "/data", 1,
       "Selection");
  // The sign decides how a selection is shown: "+" is a Backup with its plain path, "!" a -Filter
  // with its pattern in angle brackets. The recursive flag 1 gives "yes" and 0 gives empty text.
  exec("INSERT INTO Selections (sessionID,num,op,sel,recursive,src) VALUES (?,?,?,?,?,?);", 4, 2, "!", "*.tmp", 0, "");
  // Rows of another session never show.
  exec("INSERT INTO Backup (sessionID,total_files) VALUES (?,?);", 5, 99);
  const struct {
    ConsoleHandler handler;
    const char* json;
  } cases[] = {
      {monitorBackup,
       "{\"backup\":[{\"changed_files\":10,\"files_completed\":7,\"changed_bytes\":5000,\"completed_bytes\":60,"
       "\"errors\":2}]}"},
      {monitorRestore,
       "{\"restore\":[{\"total_files\":3,\"percent_files\":100,\"total_bytes\":\"1.5 MB\",\"percent_bytes\":99,"
       "\"errors\":1}]}"},
      {monitorThroughput, "{\"brandwidth\":[{\"name\":\"local\",\"up\":0.5,\"down\":0},{},{},{},{},{},{},{}]}"},
      {monitorErrors, "{\"errors\":[{\"type\":\"Error\",\"msdn\":\"5\",\"message\":\"access \\\"denied\\\"\"}]}"},
      {monitorStorage,
       "{\"storage\":[{\"selected_files\":\"12\",\"selected_bytes\":\"1.5 MB\",\"restoreable_files\":11,"
       "\"restorable_bytes\":\"1 KB\",\"local_bytes\":\"999 bytes\",\"remote_bytes\":\"0 bytes\",\"nBackupVaults\":"
       "\"1\",\"shared_files\":\"0\",\"shared_bytes\":\"0 bytes\",\"nStorageVaults\":\"2\"}]}"},
      {monitorSelections,
       "{\"selections\":[{\"nums\":1,\"type\":\"Backup\",\"value\":\"/data\",\"SubDirectories\":\"yes\",\"origin\":"
       "\"Selection\"},{\"nums\":2,\"type\":\"-Filter\",\"value\":\"<*.tmp>\",\"SubDirectories\":\"\",\"origin\":"
       "\"\"}]}"},
  };
  for (const auto& c : cases) {
    MonitorReply r = ask(c.handler, "{\"session_id\":\"4\"}");
    // The leading line break is checked on the raw text, because compact removes it. An empty
    // reply shows up as a question mark.
    EXPECT_EQ('\n', r.text.empty() ? '?' : r.text[0]);
    EXPECT_EQ(c.json, compact(r.text));
  }
  // Counted in powers of two the same 1500000 bytes are 1500000 / 1048576, about 1.43, so the text
  // changes from 1.5 MB to 1.4 MB.
  useIni({"powersoftwo=1"});
  EXPECT_NE(std::string::npos, compact(ask(monitorRestore, "{\"session_id\":\"4\"}").text).find("\"1.4 MB\""));
}

// A session that recorded more messages than one reply can hold: the panel
// gets its first rows in their order, as whole JSON within the reply's
// bound, with "more": true; a short list has no such member.
TEST_F(MonitorStatus, AListTooLongForOneReplyEndsWhereTheReplyIsFull) {
  // One statement makes 3000 messages, numbered 0 to 2999. The hex text of 30 zero bytes is 60
  // zeros, each replaced by an m, which pads every message so that together they exceed one reply.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999) "
      "INSERT INTO Message (sessionID,type,msdn,fname,msg) "
      "SELECT 4, 'Error', 5, NULL, 'message ' || i || ' ' || replace(hex(zeroblob(30)), '0', 'm') FROM n;");
  exec("INSERT INTO Message (sessionID,type,msdn,fname,msg) VALUES (?,?,?,?,?);", 5, "Error", 5, nullptr, "alone");
  const MonitorReply r = ask(monitorErrors, "{\"session_id\":\"4\"}");
  ASSERT_LE(r.text.size(), scheduler::kJsonReplyCapacity - 2);
  // The pointer frees the whole parsed tree at the end of the test, also when an ASSERT leaves
  // early. The rows and texts read below belong to that tree and must not be freed on their own.
  const std::unique_ptr<cJSON, void (*)(cJSON*)> j(cJSON_Parse(r.text.c_str()), cJSON_Delete);
  // Parsing fails if the list was cut in the middle of a row, so the end of the reply is printed,
  // where such a cut would be.
  ASSERT_TRUE(j) << r.text.substr(r.text.size() - 200);
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(j.get(), "more")));
  const cJSON* rows = cJSON_GetObjectItem(j.get(), "errors");
  const int listed = cJSON_GetArraySize(rows);
  // More than 500 rows shows that the reply was filled and not given up early; fewer than 3000
  // shows that it really was cut.
  EXPECT_GT(listed, 500);
  EXPECT_LT(listed, 3000);
  // Row i must hold message i with its full padding. This proves that the list is an unbroken run
  // from the first message and that its last row is complete.
  for (int i = 0; i < listed; ++i) {
    const cJSON* text = cJSON_GetObjectItem(cJSON_GetArrayItem(rows, i), "message");
    ASSERT_TRUE(cJSON_IsString(text));
    ASSERT_EQ("message " + std::to_string(i) + " " + std::string(60, 'm'), text->valuestring);
  }
  // Compared whole, the short list also proves that "more" is absent and not merely false.
  EXPECT_EQ("{\"errors\":[{\"type\":\"Error\",\"msdn\":\"5\",\"message\":\"alone\"}]}",
            compact(ask(monitorErrors, "{\"session_id\":\"5\"}").text));
}

TEST_F(MonitorStatus, TheSessionIdIsAValueNeverSqlText) {
  // Session 4 has a row, so any id below that was read as SQL, or cut down to its leading 4, would
  // find it.
  exec("INSERT INTO Backup (sessionID,total_files) VALUES (?,?);", 4, 10);
  for (const char* body : {"{\"session_id\":\"4 OR 1=1\"}", "{\"session_id\":\"0 OR sessionID=4\"}",
                           "{\"session_id\":\"4;DROP TABLE Backup\"}", "{\"session_id\":\"\"}"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ("{\"backup\":[]}", compact(ask(monitorBackup, body).text));
  }
  // The table is read from the file itself, apart from the console: it still exists and still has
  // its one row after the id that contains a DROP.
  EXPECT_EQ("1\n", sqliteQuery(dir.file("status.db"), "SELECT COUNT(*) FROM Backup;"));
  // A body without a text id is a request the console cannot serve.
  for (const char* body : {"{}", "{\"session_id\":4}", "not json"})
    EXPECT_THROW(ask(monitorBackup, body), std::invalid_argument) << body;
}

TEST_F(MonitorStatus, MonitorsAtTheSameMomentShareOneConnection) {
  exec("INSERT INTO Backup (sessionID,total_files) VALUES (?,?);", 4, 10);
  // Sized before the threads start, so each thread writes to an element of its own and the vector
  // never moves its storage under them. No lock is needed.
  std::vector<std::string> replies(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < replies.size(); ++i)
    threads.emplace_back([&, i] { replies[i] = compact(ask(monitorBackup, "{\"session_id\":\"4\"}").text); });
  // All threads must have ended before the replies are read, and before the locals they refer to
  // go out of scope. The index is captured by value, since the loop goes on changing its own.
  for (std::thread& t : threads) t.join();
  for (const std::string& reply : replies)
    EXPECT_EQ(
        "{\"backup\":[{\"changed_files\":10,\"files_completed\":0,\"changed_bytes\":0,\"completed_bytes\":0,"
        "\"errors\":0}]}",
        reply);
  sqlite3* first = nullptr;
  sqlite3* again = nullptr;
  // The same state and path must give back the very same handle, not just an equal one. The state
  // keeps it, so the test does not close it.
  ASSERT_EQ(SQLITE_OK, openStatusDbShared(*state, dir.file("status.db"), first));
  ASSERT_EQ(SQLITE_OK, openStatusDbShared(*state, dir.file("status.db"), again));
  EXPECT_EQ(first, again);
  // The console only reads.
  EXPECT_NE(SQLITE_OK, sqlite3_exec(first, "DELETE FROM Backup;", nullptr, nullptr, nullptr));
}

// The connections are the service's: another service has its own, and the
// end of a service's state closes those it kept.
TEST_F(MonitorStatus, AServicesSharedConnectionsEndWithItsState) {
  const std::string path = dir.file("status.db");
  // Counts this process's open descriptors on the database by following the links in
  // /proc/self/fd, which exists on Linux. The links hold resolved paths, so the target is resolved
  // as well, once, when the lambda is made.
  const auto descriptorsOn = [target = std::filesystem::path(platform::resolvedPath(path))] {
    int count = 0;
    for (const auto& link : std::filesystem::directory_iterator("/proc/self/fd")) {
      // The error code keeps a link that cannot be read from throwing; it gives an empty path,
      // which does not match the target.
      std::error_code error;
      if (std::filesystem::read_symlink(link.path(), error) == target) ++count;
    }
    return count;
  };
  sqlite3* mine = nullptr;
  ASSERT_EQ(SQLITE_OK, openStatusDbShared(*state, path, mine));
  // Taken after the first connection is open, so the count already includes it, and the later
  // comparison can tell whether it was closed along with the other.
  const int before = descriptorsOn();
  // Held by a pointer so that the test can end this state at a chosen moment, before the final
  // count.
  auto other = std::make_unique<service::ServiceState>();
  sqlite3* theirs = nullptr;
  ASSERT_EQ(SQLITE_OK, openStatusDbShared(*other, path, theirs));
  EXPECT_NE(mine, theirs);
  // Only a rise is required, since the number of descriptors SQLite holds for a connection is its
  // own affair.
  EXPECT_GT(descriptorsOn(), before);
  other.reset();
  // An equal count means that the ended state closed what it had opened and left the first state's
  // connection alone.
  EXPECT_EQ(before, descriptorsOn());
}

TEST_F(MonitorStatus, TheOverviewListsSessionsNewestFirstWithTheirColours) {
  session(1, "2024-05-01 10:00:00", "upload", "completed", 3, 0);
  exec("INSERT INTO Backup (sessionID,total_files,total_bytes) VALUES (?,?,?);", 1, 12, 3400);
  // Its stage is still "restore" although no engine runs, so the overview calls it "interrupted
  // during restore" and gives it one error, though none was recorded.
  session(2, "2024-05-02 10:00:00", "download", "restore", 0, 0);
  exec("INSERT INTO Restore (sessionID,total_files,total_bytes) VALUES (?,?,?);", 2, 2, 50);
  // The quotes in the stage have to arrive escaped in the result.
  session(3, "2024-05-03 10:00:00", "upload", "completed (interrupted by \"user\")", 0, -123);
  session(4, "2024-05-04 10:00:00", "verify", "completed");  // not listed
  // The errors and warnings each session recorded, as its errors panel lists them.
  for (const char* type : {"Error", "Fatal", "Warning"})
    exec("INSERT INTO Message (sessionID,type,msg) VALUES (?,?,?);", 1, type, "cannot read");
  // A stopped run: its stop is its result, its stop's line no error of it.
  exec("INSERT INTO Message (sessionID,type,msg) VALUES (?,?,?);", 3, "Interrupt", "Manually stopped from GUI");
  MonitorReply r = ask(overviewDetail);
  EXPECT_TRUE(r.stream.started && r.stream.ended);
  // Files and data come from the Backup row for an upload and the Restore row for a download;
  // session 3 has neither and shows 0. For session 1, error_count 2 is the Error and the Fatal
  // message and warning_count 1 the Warning. The Interrupt line of session 3 raises neither count.
  EXPECT_EQ(
      "\n{\"detail\":["
      "\n{\n\"date\":\"2024-05-03 10:00:00\",\n\"operation\":\"upload\",\n\"SessionId\":\"3\",\n\"color\": 3,"
      "\n\"result\": \"completed (interrupted by \\\"user\\\")\",\n\"files\": \"0\",\n\"data\": \"0\",\n\"errors\": 0"
      ",\n\"error_count\": 0,\n\"warning_count\": 0}"
      "\n,{\n\"date\":\"2024-05-02 10:00:00\",\n\"operation\":\"download\",\n\"SessionId\":\"2\",\n\"color\": 3,"
      "\n\"result\": \"interrupted during restore\",\n\"files\": \"2\",\n\"data\": \"50\",\n\"errors\": 1"
      ",\n\"error_count\": 0,\n\"warning_count\": 0}"
      "\n,{\n\"date\":\"2024-05-01 10:00:00\",\n\"operation\":\"upload\",\n\"SessionId\":\"1\",\n\"color\": 1,"
      "\n\"result\": \"completed\",\n\"color\": 2,\n\"files\": \"12\",\n\"data\": \"3400\",\n\"errors\": 3"
      ",\n\"error_count\": 2,\n\"warning_count\": 1}"
      "\n]}",
      r.stream.text());
  // While the engine runs, its newest session is the run in progress; one
  // that has its outcome is listed (the engine is only ending).
  engineRuns();
  EXPECT_NE(std::string::npos, ask(overviewDetail).stream.text().find("\"SessionId\":\"3\""));
  // This session has no outcome yet, so with the engine running it is the one left out, while
  // session 3 must stay: only the run in progress is withheld, not the sessions before it.
  session(5, "2024-05-05 10:00:00", "upload", "transferring", 0, 0);
  const std::string running = ask(overviewDetail).stream.text();
  EXPECT_EQ(std::string::npos, running.find("\"SessionId\":\"5\"")) << running;
  EXPECT_NE(std::string::npos, running.find("\"SessionId\":\"3\"")) << running;
}

TEST_F(MonitorStatus, TheCalendarColoursTodayFromItsLastUpload) {
  const std::string today = localDate(0);
  session(1, today, "upload", "completed", 0, 0);
  exec("INSERT INTO Storage (sessionID,date,restorable_bytes,remote_bytes) VALUES (?,?,?,?);", 1, today, 700, 900);
  // The cell's date is built from local time, as localDate is, so both name the same day. The
  // month counts from 0 and the year from 1900, hence the additions below; month and day have no
  // leading zeros.
  std::tm now{};
  const std::time_t t = std::time(nullptr);
  localtime_r(&t, &now);
  const std::string json = compact(ask(overviewMonitor).text);
  const std::string todayCell = "{\"stage\":1,\"restorable_bytes\":\"700\",\"remote_bytes\":\"900\",\"date\":\"" +
                                std::to_string(now.tm_mon + 1) + "/" + std::to_string(now.tm_mday) + "/" +
                                std::to_string(now.tm_year + 1900) + "\"}";
  // Found at position 0, so the reply begins with the current month and today is its first cell.
  EXPECT_EQ(0u, json.find("{\"month\":" + std::to_string(now.tm_mon + 1) + ",\"calendar\":[" + todayCell)) << json;
  size_t cells = 0;
  for (size_t at = json.find("\"stage\""); at != std::string::npos; at = json.find("\"stage\"", at + 1)) ++cells;
  // Three full weeks plus the current one up to today, counted from Sunday as 0: on a Sunday 21 +
  // 1 = 22 cells, on a Saturday 21 + 7 = 28.
  EXPECT_EQ(static_cast<size_t>(22 + now.tm_wday), cells);
  // The run in progress does not colour its day.
  engineRuns();
  // Only the colour goes back to 0; the stored bytes of the day are still shown.
  EXPECT_NE(std::string::npos, compact(ask(overviewMonitor).text).find("{\"stage\":0,\"restorable_bytes\":\"700\""));
}

}  // namespace
}  // namespace vorn::test
