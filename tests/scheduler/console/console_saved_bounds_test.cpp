// What the console saves into the INI file, run as the programs themselves
// (vorn_scheduler -w over HTTPS, the engine as a process): a value the
// engine would refuse when it reads the file is refused by the console with
// the field and the values allowed, and writes nothing; "-settings" mends a
// file that holds such a value; a save never writes the service's values
// over a file changed on disk; and the console port that the service chose
// for itself never becomes the INI's GUITCP.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "scheduler/console/console_fixture.h"
#include "engine/foundation/config/ini.h"
#include "engine/foundation/config/paths.h"
#include "engine/foundation/text/text.h"
#include "platform/fs/files.h"

namespace vorn::test {
namespace {

class SavedBounds : public ConsoleFolder {
 public:
  WebReply post(const std::string& row, const std::string& body) {
    return curl("/" + row, {"Authorization: " + token}, "POST", body, true);
  }
  // The engine program, not the service.
  EngineExit engine(const std::vector<std::string>& args) { return EngineFolder::run(args); }
  // The INI file's text, whatever its encoding.
  std::string iniText() const {
    const std::string bytes = readIfThere(dir.file("vorn.ini"));
    std::string text;
    if (bytes.rfind("\xFF\xFE", 0) == 0 && utf16leBytesToUtf8(bytes.substr(2), text) == 0) return text;
    return bytes;
  }
  // The record the engine reads from the file, and parseINI's result.
  int readBack(Settings& s) const {
    s.config.path = dir.path();
    s.config.baseName = "vorn";
    return parseINI(s.config, iniPathOf(s.config));
  }
  // A member of a JSON reply, "" when it has none.
  static std::string member(const std::string& body, const char* name) {
    cJSON* tree = cJSON_Parse(body.c_str());
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(tree, name);
    std::string text = cJSON_IsString(item) ? item->valuestring : "";
    cJSON_Delete(tree);
    return text;
  }
  // The save is refused with the field and the values allowed, and the INI
  // file stays as it was.
  void expectRefusedSave(const std::string& row, const std::string& body, const std::string& field,
                         const std::string& allowed) {
    const std::string before = readIfThere(dir.file("vorn.ini"));
    const WebReply r = post(row, body);
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("FAIL", member(r.body, "response")) << r.body;
    EXPECT_EQ(field, member(r.body, "field")) << r.body;
    EXPECT_EQ(allowed, member(r.body, "allowed")) << r.body;
    EXPECT_EQ(before, readIfThere(dir.file("vorn.ini")));
  }
  void expectEngineRuns() {
    const EngineExit r = engine({"-connect"});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("readINI() returned error code")) << r.output;
  }

  std::string token;
};

// Every number the reader checks, sent out of its bounds through the page
// that saves it.
TEST_F(SavedBounds, AValueTheEngineWouldRefuseIsRefusedWithItsFieldAndBoundsAndNothingIsWritten) {
  const struct {
    const char* row;
    std::string body;
    const char* field;
    const char* allowed;
  } cases[] = {
      {"saving_settings_tab_data", R"({"compress":99})", "compression", "[0..9]"},
      {"saving_settings_tab_data", R"({"compress":-1})", "compression", "[0..9]"},
      {"saving_settings_tab_data", R"({"logdays":0})", "logdays", "[1..]"},
      {"saving_expert_tab_data", R"({"retention":0})", "retention", "[1..]"},
      {"saving_expert_tab_data", R"({"versions":-1})", "versions", "[0..]"},
      {"saving_schedule_tab_data", R"({"fileage":25})", "fileage", "[0..24]"},
      {"saving_schedule_tab_data", R"({"monfrihr":25})", "monfrihr", "[0..23]"},
      {"saving_schedule_tab_data", R"({"monfrimin":60})", "monfrimin", "[0..59]"},
      {"saving_schedule_tab_data", R"({"satsunhr":-1})", "satsunhr", "[0..23]"},
      {"saving_schedule_tab_data", R"({"satsunmin":99})", "satsunmin", "[0..59]"},
      {"saving_schedule_tab_data", R"({"pausemonfrihr":24})", "pausemonfrihr", "[0..23]"},
      {"saving_schedule_tab_data", R"({"pausesatsunmin":-5})", "pausesatsunmin", "[0..59]"},
      {"saving_schedule_tab_data", R"({"waituntilday":32})", "waituntilday", "[1..31]"},
      {"saving_schedule_tab_data", R"({"waituntilmonth":13})", "waituntilmonth", "[1..12]"},
      {"saving_schedule_tab_data", R"({"waituntilyear":10000})", "waituntilyear", "[0..9999]"},
      {"saving_email_tab_data", R"({"nodata":-1})", "nodata", "[0..]"},
      {"saving_email_tab_data", R"({"noConnection":-2})", "noconnect", "[0..]"},
      // The settings form: quotaMB=-5, its value in hexadecimal digits.
      {"submit_ini", "quotaMB=2d35", "quotamb", "[0..]"},
  };
  startConsole();
  token = login();
  ASSERT_FALSE(token.empty());
  // The file in the service's own form first, so that "unchanged" is exact.
  ASSERT_EQ(200, post("saving_schedule_tab_data", R"({"delay":33})").status);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    expectRefusedSave(c.row, c.body, c.field, c.allowed);
  }
  // The service's record kept its values: a later save writes a file the
  // engine reads without an error.
  ASSERT_EQ(200, post("saving_expert_tab_data", R"({"retention":45})").status);
  Settings s;
  EXPECT_EQ(0, readBack(s)) << iniText();
  EXPECT_EQ(45, s.config.retention);
  EXPECT_EQ(5, s.config.compression);
  expectEngineRuns();
}

// A form value in the settings form's hexadecimal digits.
std::string hexOf(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string hex;
  for (const unsigned char c : text) hex += {digits[c >> 4], digits[c & 15]};
  return hex;
}

// Values that would stop every run, or that the service would misread, are
// refused where they are typed, with the field named, and nothing is
// written: a folder the engine cannot use (relative, under /proc, /sys or
// /dev, below a file), a number that is no whole number of 32 bits, a
// number outside its key's bounds, a date the calendar lacks. The same
// values through the console (as the service itself, over HTTPS) and
// through "-settings"; the engine still runs after each.
TEST_F(SavedBounds, UnusableFoldersAndNumbersAreRefusedAtTheConsoleAndAtSettings) {
  const std::string belowAFile = dir.file("vorn.ini") + "/aux";
  const std::string folder = kUsableFolderText;
  const struct {
    const char* row;
    std::string body;
    const char* field;
    std::string allowed;
  } console[] = {
      {"saving_settings_tab_data", R"({"logs":"/proc/nonexist"})", "logs", folder},
      {"saving_settings_tab_data", R"({"cache":"relative/cache"})", "cache", folder},
      {"saving_settings_tab_data", R"({"vault":"/sys/vorn"})", "vault", folder},
      {"saving_settings_tab_data", "{\"auxiliary\":\"" + belowAFile + "\"}", "auxiliary", folder},
      {"saving_disk_image_tab_data", R"({"WDIdest":"/dev/vorn"})", "WDIdest", folder},
      {"saving_expert_tab_data", R"({"retention":1e10})", "retention", "a whole number"},
      {"saving_expert_tab_data", R"({"retention":2.5})", "retention", "a whole number"},
      {"saving_expert_tab_data", R"({"threads":-1})", "threads", "[0..]"},
      {"saving_schedule_tab_data", R"({"delay":-5})", "delay", "[0..]"},
      {"saving_schedule_tab_data", R"({"delay":"3h"})", "delay", "a whole number"},
      {"saving_schedule_tab_data", R"({"schedule":-1})", "schedule", "[0..3]"},
      {"saving_schedule_tab_data", R"({"schedule":4})", "schedule", "[0..3]"},
      {"saving_schedule_tab_data", R"({"waituntilday":31,"waituntilmonth":2,"waituntilyear":2027})", "waituntil",
       "a date of the calendar (dd/mm/yyyy)"},
      {"submit_ini", "hanghours=" + hexOf("-1"), "inactivity", "[4..168]"},
      {"submit_ini", "delay=" + hexOf("3h"), "delay", "a whole number"},
      {"submit_ini", "threads=" + hexOf("-2"), "threads", "[0..]"},
  };
  startConsole();
  token = login();
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(200, post("saving_schedule_tab_data", R"({"delay":33})").status);
  for (const auto& c : console) {
    SCOPED_TRACE(c.body);
    expectRefusedSave(c.row, c.body, c.field, c.allowed);
  }
  expectEngineRuns();

  const struct {
    const char* key;
    std::string value;
  } typed[] = {
      {"logs", "/proc/nonexist"}, {"cache", "relative/cache"}, {"vault", "/sys/vorn"}, {"WDIdest", "/dev/vorn"},
      {"auxiliary", belowAFile},  {"threads", "-1"},           {"delay", "-5"},        {"delay", "3h"},
      {"delay", "soon"},          {"retention", "1e10"},       {"schedule", "-1"},     {"schedule", "4"},
      {"waituntil", "31/02/2027"},
  };
  for (const auto& t : typed) {
    SCOPED_TRACE(std::string(t.key) + " " + t.value);
    const std::string before = readIfThere(dir.file("vorn.ini"));
    const EngineExit r = engine({"-settings", t.key, t.value});
    EXPECT_NE(0, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Error: Unable to update setting")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(std::string(t.key) + " ")) << "the field is named: " << r.output;
    EXPECT_EQ(before, readIfThere(dir.file("vorn.ini")));
  }
  expectEngineRuns();
  Settings s;
  EXPECT_EQ(0, readBack(s)) << iniText();
  EXPECT_EQ(33, s.config.delay);
}

// An INI file edited by hand to a schedule value the service cannot honour:
// the service names the key in its log and keeps the value it had (the
// default at its start), so the loop never schedules by "soon" read as 0 or
// by a negative interval; a later save writes the kept value.
TEST_F(SavedBounds, AScheduleValueTheServiceCannotHonourIsNamedAndTheLastGoodOneKept) {
  const std::string guitcp = "GUITCP=" + std::to_string(port);
  writeIni({guitcp, "delay=soon"});
  startConsole();
  EXPECT_TRUE(logShows("the value of delay is refused, allowed: delay [0..]; its last good value stays in force"))
      << log();
  token = login();
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(200, post("saving_expert_tab_data", R"({"retention":44})").status);
  Settings first;
  ASSERT_EQ(0, readBack(first)) << iniText();
  EXPECT_EQ(180, first.config.delay) << "the default, not soon read as 0";

  ASSERT_EQ(200, post("saving_schedule_tab_data", R"({"delay":30,"schedule":1})").status);
  writeIni({guitcp, "delay=-5", "schedule=9", "retention=44"});
  ASSERT_EQ(200, post("saving_expert_tab_data", R"({"retention":45})").status);
  EXPECT_TRUE(logShows("the value of schedule is refused, allowed: schedule [0..3]")) << log();
  EXPECT_TRUE(logShows("the value of delay is refused, allowed: delay [0..]")) << log();
  Settings s;
  ASSERT_EQ(0, readBack(s)) << iniText();
  EXPECT_EQ(30, s.config.delay);
  EXPECT_EQ(1, s.config.schedule);
  EXPECT_EQ(45, s.config.retention);
}

// The ranges the pages show are the ones their saves are refused by: for
// every ranged number a page edits, the value just outside each end of its
// served range is refused with that field and range, and its lowest value is
// saved. Without a token the ranges are not served.
TEST_F(SavedBounds, TheServedRangesAreTheOnesThePagesSavesAreRefusedBy) {
  const struct {
    const char* row;
    const char* key;  // the page's name of the value
    const char* field;
  } edited[] = {
      {"saving_settings_tab_data", "compress", "compression"}, {"saving_settings_tab_data", "logdays", "logdays"},
      {"saving_expert_tab_data", "retention", "retention"},    {"saving_expert_tab_data", "versions", "versions"},
      {"saving_schedule_tab_data", "fileage", "fileage"},      {"saving_schedule_tab_data", "monfrihr", "monfrihr"},
      {"saving_schedule_tab_data", "monfrimin", "monfrimin"},  {"saving_schedule_tab_data", "satsunhr", "satsunhr"},
      {"saving_schedule_tab_data", "satsunmin", "satsunmin"},
      {"saving_schedule_tab_data", "pausemonfrihr", "pausemonfrihr"},
      {"saving_schedule_tab_data", "pausemonfrimin", "pausemonfrimin"},
      {"saving_schedule_tab_data", "pausesatsunhr", "pausesatsunhr"},
      {"saving_schedule_tab_data", "pausesatsunmin", "pausesatsunmin"},
      {"saving_schedule_tab_data", "waituntilday", "waituntilday"},
      {"saving_schedule_tab_data", "waituntilmonth", "waituntilmonth"},
      {"saving_schedule_tab_data", "waituntilyear", "waituntilyear"},
      {"saving_email_tab_data", "nodata", "nodata"},           {"saving_email_tab_data", "noConnection", "noconnect"},
  };
  startConsole();
  EXPECT_EQ(401, curl("/json_value_bounds").status);
  token = login();
  ASSERT_FALSE(token.empty());
  const WebReply served = curl("/json_value_bounds", {"Authorization: " + token});
  ASSERT_EQ(200, served.status);
  cJSON* ranges = cJSON_Parse(served.body.c_str());
  ASSERT_NE(nullptr, ranges) << served.body;
  EXPECT_EQ(23, cJSON_GetArraySize(ranges)) << "every ranged number of the engine's key table";
  for (const auto& e : edited) {
    SCOPED_TRACE(e.key);
    const cJSON* range = cJSON_GetObjectItemCaseSensitive(ranges, e.field);
    ASSERT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(range, "low"))) << served.body;
    const int64_t low = static_cast<int64_t>(cJSON_GetObjectItem(range, "low")->valuedouble);
    const cJSON* high = cJSON_GetObjectItem(range, "high");
    const std::string allowed =
        "[" + std::to_string(low) + ".." + (cJSON_IsNumber(high) ? std::to_string(int64_t(high->valuedouble)) : "") + "]";
    std::vector<int64_t> outside = {low - 1};
    if (cJSON_IsNumber(high)) outside.push_back(static_cast<int64_t>(high->valuedouble) + 1);
    else EXPECT_TRUE(cJSON_IsNull(high));
    for (const int64_t v : outside) {
      const WebReply r = post(e.row, "{\"" + std::string(e.key) + "\":" + std::to_string(v) + "}");
      EXPECT_EQ("FAIL", member(r.body, "response")) << v << ": " << r.body;
      EXPECT_EQ(e.field, member(r.body, "field")) << r.body;
      EXPECT_EQ(allowed, member(r.body, "allowed")) << r.body;
    }
    const WebReply r = post(e.row, "{\"" + std::string(e.key) + "\":" + std::to_string(low) + "}");
    EXPECT_EQ(std::string::npos, r.body.find("FAIL")) << low << ": " << r.body;
  }
  cJSON_Delete(ranges);
  Settings s;
  EXPECT_EQ(0, readBack(s)) << iniText();
}

// A file that holds a refused value stops every run; "-settings" must be able
// to set that key, and the engine runs again.
TEST_F(SavedBounds, SettingsMendsAFileHoldingARefusedValue) {
  const struct {
    const char* line;
    const char* key;
    const char* value;
  } cases[] = {
      {"retention=0", "retention", "30"},     {"compression=99", "compression", "6"},
      {"versions=-1", "versions", "2"},       {"monfri=25.00", "monfri", "22.30"},
      {"logdays=0", "logdays", "30"},         {"fileage=25", "fileage", "6"},
      {"nodata=-1", "nodata", "3"},           {"noconnect=-1", "noconnect", "3"},
      {"quotamb=-1", "quotamb", "10"},        {"satsun=10.75", "satsun", "10.15"},
      {"pausemonfri=30.00", "pausemonfri", "08.00"}, {"pausesatsun=08.61", "pausesatsun", "08.00"},
      {"waituntil=12/31/2030", "waituntil", "31/12/2030"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    writeIni({c.line});
    const EngineExit stopped = engine({"-connect"});
    EXPECT_NE(std::string::npos, stopped.output.find("readINI() returned error code -101")) << stopped.output;
    const std::string line = c.line, before = readIfThere(dir.file("vorn.ini"));
    const EngineExit refused = engine({"-settings", c.key, line.substr(line.find('=') + 1)});
    EXPECT_NE(0, refused.status);
    EXPECT_EQ(before, readIfThere(dir.file("vorn.ini"))) << "a refused value is never written";
    EXPECT_NE(std::string::npos, refused.output.find("Allowed values: " + std::string(c.key))) << refused.output;
    const EngineExit mended = engine({"-settings", c.key, c.value});
    EXPECT_EQ(0, mended.status) << mended.output;
    Settings s;
    EXPECT_EQ(0, readBack(s)) << iniText();
    expectEngineRuns();
  }
}

// The engine changes the file while the console runs: the next save keeps
// the engine's value and adds only its own.
TEST_F(SavedBounds, ASaveNeverWritesTheServicesValuesOverAFileChangedOnDisk) {
  startConsole();
  token = login();
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(200, post("saving_expert_tab_data", R"({"retention":60})").status);
  ASSERT_EQ(0, engine({"-settings", "retention", "90"}).status);
  ASSERT_EQ(200, post("saving_schedule_tab_data", R"({"delay":33})").status);
  Settings s;
  ASSERT_EQ(0, readBack(s)) << iniText();
  EXPECT_EQ(90, s.config.retention);
  EXPECT_EQ(33, s.config.delay);
}

// The stored console port is held by another program: the service takes the
// next free one and logs it, and neither the console's saves nor the
// engine's writes put that port into the INI file.
TEST_F(SavedBounds, TheConsolePortTheServiceChoseNeverBecomesTheInisGuitcp) {
  const int held = freeLoopbackPort();
  ASSERT_GT(held, 0);
  ASSERT_LT(held, 64535);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(held));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    close(fd);
    GTEST_SKIP() << "port " << held << " was taken meanwhile";
  }
  writeIni();  // no GUITCP: the port is the service's to choose
  writeFile(dir.file("vorn.reg"), "SOFTWARE\\vorn_scheduler\\TCPPort=dword:" + std::to_string(held) + "\n");
  console = start({"-w"});
  ASSERT_TRUE(logShows("Using TCPport ")) << log();
  std::smatch m;
  const std::string text = log();
  ASSERT_TRUE(std::regex_search(text, m, std::regex("Using TCPport ([0-9]+)\r\n"))) << text;
  port = std::stoi(m[1]);
  EXPECT_NE(held, port);
  EXPECT_NE(std::string::npos, text.find("TCPport " + std::to_string(held) + " in use, will try +1000")) << text;
  ASSERT_TRUE(logShows("Entering master loop")) << log();
  for (int i = 0; i < 3000 && !acceptsConnections("127.0.0.1"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  token = login();
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(200, post("saving_schedule_tab_data", R"({"delay":33})").status);
  EXPECT_EQ(std::string::npos, iniText().find("GUITCP")) << iniText();
  ASSERT_EQ(0, engine({"-settings", "delay", "34"}).status);
  EXPECT_EQ(std::string::npos, iniText().find("GUITCP")) << iniText();
  Settings s;
  ASSERT_EQ(0, readBack(s));
  EXPECT_EQ(0, s.config.GUITCP);
  EXPECT_EQ(34, s.config.delay);
  close(fd);
}

}  // namespace
}  // namespace vorn::test
