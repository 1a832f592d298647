// Session logs: found only through their session's row, inside the logs
// folder; paged by log_index and log_data.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "scheduler/console/console_monitor_fixture.h"
#include "engine/foundation/text/text.h"
#include "platform/fault_seam.h"
#include "scheduler/console/monitor/monitor_handlers.h"

namespace vorn::test {
namespace {

using namespace console;
using namespace std::string_literals;

class MonitorLogs : public MonitorFolder {
 protected:
  void SetUp() override {
    MonitorFolder::SetUp();
    logs = dir.file("logs");
    std::filesystem::create_directories(logs);
    useIni({"logs=" + logs});
  }

  // A log as the engine writes it: UTF-16LE after a byte-order mark.
  void writeLog(const std::string& name, const std::string& text) {
    std::string bytes;
    ASSERT_EQ(kConvOk, utf8ToUtf16leBytes(text, bytes));
    writeFile(logs + "/" + name, "\xFF\xFE" + bytes);
  }

  std::string page(int64_t session, int64_t start, int64_t end) {
    MonitorReply r =
        ask(logData, "{\"session_id\":\"" + std::to_string(session) + "\",\"start\":" + std::to_string(start) +
                         ",\"end\":" + std::to_string(end) + "}");
    EXPECT_TRUE(r.stream.started && r.stream.ended);
    return r.stream.text();
  }

  std::string logs;
};

TEST_F(MonitorLogs, AThousandsOfMessagesLogPagesCompletely) {
  std::string text = "<html><body>\n";
  for (int i = 1; i <= 4701; ++i)
    text += "<p>message " + std::to_string(i) + ": caf\xC3\xA9 \xF0\x9F\x93\x81 saved</p>\n";
  text += "</body></html>\n";
  writeLog("2024-05-01.html", text);
  session(42, "2024-05-01 10:00:00", "upload", "completed", 0, 0, logs, "2024-05-01.html");

  MonitorReply index = ask(logIndex, "{\"session_id\":\"42\"}");
  cJSON* tree = cJSON_Parse(index.text.c_str());
  ASSERT_NE(nullptr, tree) << index.text;
  const int64_t size = static_cast<int64_t>(cJSON_GetObjectItem(tree, "SizeCharacters")->valuedouble);
  const cJSON* positions = cJSON_GetObjectItem(tree, "index");
  std::string whole;
  int64_t previous = -1;
  const cJSON* position = nullptr;
  cJSON_ArrayForEach(position, positions) {
    const int64_t at = static_cast<int64_t>(cJSON_GetObjectItem(position, "position")->valuedouble);
    if (previous >= 0) whole += page(42, previous, at);
    previous = at;
  }
  cJSON_Delete(tree);
  EXPECT_EQ(size, previous);
  EXPECT_EQ(text, whole);
  // A page larger than one chunk comes in pieces of at most 32,760 units
  // that never split a character.
  MonitorReply all = ask(logData, "{\"session_id\":\"42\",\"start\":0,\"end\":" + std::to_string(size) + "}");
  EXPECT_LT(2u, all.stream.chunks.size());
  EXPECT_EQ(text, all.stream.text());
  for (const std::string& chunk : all.stream.chunks) EXPECT_TRUE(isValidUtf8(chunk));
}

TEST_F(MonitorLogs, TheIndexOfSmallLogsAndTheEdgesOfAPage) {
  writeLog("small.html", std::string(500, 'x'));  // 1,002 bytes with the mark
  writeLog("empty.html", "");
  writeFile(logs + "/bare.html", "");
  session(1, "2024-01-01 00:00:00", "upload", "completed", 0, 0, logs, "small.html");
  session(2, "2024-01-02 00:00:00", "upload", "completed", 0, 0, logs, "empty.html");
  session(3, "2024-01-03 00:00:00", "upload", "completed", 0, 0, logs, "bare.html");
  std::string positions = "{\"index\":[";
  for (int p = 0; p < 501; p += 6) positions += "{\"position\":" + std::to_string(p) + "},";
  EXPECT_EQ(positions + "{\"position\":501}],\"SizeCharacters\":501,\"scale\":6}",
            compact(ask(logIndex, "{\"session_id\":\"1\"}").text));
  EXPECT_EQ("{\"index\":[{\"position\":0},{\"position\":1}],\"SizeCharacters\":1,\"scale\":1}",
            compact(ask(logIndex, "{\"session_id\":\"2\"}").text));
  EXPECT_EQ("{\"index\":[{\"position\":0},{\"position\":0}],\"SizeCharacters\":0,\"scale\":0}",
            compact(ask(logIndex, "{\"session_id\":\"3\"}").text));
  EXPECT_EQ("xxx", page(1, 0, 3));
  EXPECT_EQ("", page(1, 600, 700));
  EXPECT_EQ("", page(1, 3, 3));
}

// A pair of UTF-16 units that a chunk's end would split goes whole into the
// next chunk.
TEST_F(MonitorLogs, APairAcrossTheEndOfAChunkGoesWhole) {
  const std::string text = std::string(32759, 'x') + "\xF0\x9F\x93\x81" + "yz";  // the pair at units 32759-32760
  writeLog("pair.html", text);
  session(6, "2024-01-06 00:00:00", "upload", "completed", 0, 0, logs, "pair.html");
  MonitorReply r = ask(logData, "{\"session_id\":\"6\",\"start\":0,\"end\":32763}");
  EXPECT_TRUE(r.stream.ended);
  EXPECT_EQ(text, r.stream.text());
  ASSERT_EQ(2u, r.stream.chunks.size());
  EXPECT_EQ(std::string(32759, 'x'), r.stream.chunks[0]);
}

// A page cut by a read that fails is never sent as a whole one: the call
// fails and the reply goes without its closing chunk.
TEST_F(MonitorLogs, AReadThatFailsPartWayNeverEndsThePage) {
  writeLog("cut.html", std::string(80000, 'x'));  // more than one read of the file
  session(5, "2024-01-05 00:00:00", "upload", "completed", 0, 0, logs, "cut.html");
  std::optional<MonitorReply> r;
  {
    platform::FailNthCall secondRead(platform::SystemCall::kRead, 2, EIO, "cut.html");
    r = ask(logData, "{\"session_id\":\"5\",\"start\":0,\"end\":80000}");
    EXPECT_TRUE(secondRead.fired());
  }
  EXPECT_FALSE(r->result);
  EXPECT_TRUE(r->stream.started);
  EXPECT_FALSE(r->stream.ended);
  EXPECT_LT(r->stream.text().size(), 80000u);
  EXPECT_EQ(std::string(80000, 'x'), page(5, 0, 80000));  // read whole when nothing fails
}

TEST_F(MonitorLogs, ALogIsOpenedOnlyThroughItsSessionInsideTheLogsFolder) {
  TempDir elsewhere;
  writeFile(elsewhere.file("secret.html"), "\xFF\xFEs\0e\0c\0r\0e\0t\0"s);
  writeLog("own.html", "own log");
  symlink(elsewhere.file("secret.html").c_str(), (logs + "/link.html").c_str());
  session(1, "2024-01-01 00:00:00", "upload", "completed", 0, 0, elsewhere.path(), "secret.html");
  session(2, "2024-01-02 00:00:00", "upload", "completed", 0, 0, logs,
          "../" + std::filesystem::path(elsewhere.path()).filename().string() + "/secret.html");
  session(3, "2024-01-03 00:00:00", "upload", "completed", 0, 0, logs, "link.html");
  session(4, "2024-01-04 00:00:00", "upload", "completed", 0, 0, logs, "own.html");
  for (const char* id : {"1", "2", "3", "99"}) {
    SCOPED_TRACE(id);
    const std::string body = std::string("{\"session_id\":\"") + id + "\",\"start\":0,\"end\":100}";
    MonitorReply index = ask(logIndex, body);
    EXPECT_FALSE(index.result);
    EXPECT_EQ("", index.text);
    MonitorReply data = ask(logData, body);
    EXPECT_EQ("", data.stream.text());
    MonitorReply file = ask(monitorLog, body);
    ASSERT_EQ(1u, file.stream.files.size());
    EXPECT_EQ("", file.stream.files[0]);
  }
  // A path in the request is never opened, with or without a session.
  const std::string secret = elsewhere.file("secret.html");
  EXPECT_THROW(ask(logIndex, "{\"LogPath\":\"" + secret + "\"}"), std::invalid_argument);
  EXPECT_THROW(ask(logData, "{\"LogPath\":\"" + secret + "\",\"start\":0,\"end\":9}"), std::invalid_argument);
  EXPECT_EQ("own log", page(4, 0, 100));
  MonitorReply named = ask(logData, "{\"session_id\":\"4\",\"LogPath\":\"" + secret + "\",\"start\":0,\"end\":9}");
  EXPECT_EQ("own log", named.stream.text());
  MonitorReply own = ask(monitorLog, "{\"session_id\":\"4\"}");
  ASSERT_EQ(1u, own.stream.files.size());
  EXPECT_EQ(std::filesystem::canonical(logs + "/own.html").string(), own.stream.files[0]);
}

TEST_F(MonitorLogs, TheLatestLogIsTheNewestSessionsOrAFailureText) {
  MonitorReply none = ask(latestLog);
  EXPECT_EQ("fail on open log", none.stream.text());
  EXPECT_TRUE(none.stream.ended);
  writeLog("new.html", "newest");
  session(1, "2024-01-01 00:00:00", "upload", "completed", 0, 0, logs, "old.html");
  session(2, "2024-01-02 00:00:00", "upload", "completed", 0, 0, logs, "new.html");
  MonitorReply latest = ask(latestLog);
  ASSERT_EQ(1u, latest.stream.files.size());
  EXPECT_EQ(std::filesystem::canonical(logs + "/new.html").string(), latest.stream.files[0]);
  EXPECT_FALSE(latest.stream.started);
}

}  // namespace
}  // namespace vorn::test
