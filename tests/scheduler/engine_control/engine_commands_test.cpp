// The engine command wrappers over the fake engine's scripted output: the
// result and text each hands back, the argument vector it runs, and the
// outside texts it refuses.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "scheduler/engine_control/fake_engine_fixture.h"
#include "scheduler/engine_control/engine_commands.h"

namespace vorn::test {
namespace {

using service::kEngineArgumentRefused;
using service::kEngineNoResult;

// Digits up front become the result; the rest of their word and the blanks after it are dropped,
// and so is trailing white space: "12abc\t def ghi" yields 12 and "def ghi". Without digits at the
// start, as with "-55" or an empty output, the result is kEngineNoResult and the text keeps its
// beginning. A number too large for int stops at INT_MAX.
TEST(LeadingResultTest, TheNumberAndTheTextAfterIt) {
  struct Case {
    const char* output;
    // Leading blanks, line ends included, are passed over only when this is set: "  3 partial"
    // gives 3 with it and no result without.
    bool skipBlanks;
    int result;
    const char* text;
  } cases[] = {
      {"0 Restore history successfully retrieved\n", false, 0, "Restore history successfully retrieved"},
      {"  3 partial\r\n", true, 3, "partial"},
      {"  3 partial\r\n", false, kEngineNoResult, "  3 partial"},
      {"\r\n\n7 x", true, 7, "x"},
      {"12abc\t def ghi\nsecond line\n\t", false, 12, "def ghi\nsecond line"},
      {"-55 Another engine is running", false, kEngineNoResult, "-55 Another engine is running"},
      {"99999999999 too large", false, INT_MAX, "too large"},
      {"4", false, 4, ""},
      {"", true, kEngineNoResult, ""},
  };
  for (const Case& c : cases) {
    // Filled beforehand, so the rows that expect an empty text show that the call clears it.
    std::string text = "left over";
    EXPECT_EQ(c.result, service::leadingResult(c.output, c.skipBlanks, text)) << c.output;
    EXPECT_EQ(c.text, text) << c.output;
  }
}

TEST(OutsideTextTest, PlainNamesAndAddressesOnly) {
  for (const char* good : {"example.org", "pc-01", "WORKGROUP", "bür0"}) EXPECT_TRUE(service::isPlainHostName(good));
  // A name with a leading dash would look like an option on the engine's command line. The byte
  // \xff occurs in no UTF-8 text, so it is refused although the ü above passes.
  for (const char* bad : {"", "-upload", ".hidden", "pc 01", "a\"b", "a/b", "a\\b", "a@b", "tab\there", "\xff"})
    EXPECT_FALSE(service::isPlainHostName(bad)) << bad;
  for (const char* good : {"help@example.org", "first.last@mail.example.com"})
    EXPECT_TRUE(service::isPlainMailAddress(good));
  for (const char* bad : {"help", "@example.org", "a@b@c", "-upload@x.org", "a@example.org -upload", "a@-x.org", "a@"})
    EXPECT_FALSE(service::isPlainMailAddress(bad)) << bad;
}

class EngineCommandsTest : public FakeEngineFolder {};

// No script here is named after an option, so each run falls back to fake_engine.script. Where the
// result comes from differs by wrapper: sel gives 0 when "return code is 0" stands in the output,
// even before other lines, and 1 for code 5; sync and querymachines take the leading number and
// drop it from the text; upload and testcommands give 0 although their texts hold a 7 and a 1.
TEST_F(EngineCommandsTest, EachWrapperRunsItsArgumentsAndReadsItsOutput) {
  using Wrapper = std::function<int(const SettingsConfig&, std::string&)>;
  // 400 lines of 99 characters and a line feed, so the closing text comes after 40000 bytes.
  const std::string forty = "fill 40000\n";
  struct Case {
    const char* name;
    Wrapper wrapper;
    std::string script;
    const char* arguments;  // as the fake records them
    int result;
    std::string output;  // "": left as it was
  } cases[] = {
      {"sel after 40 KB", service::engine_sel, forty + "print return code is 0\n", "-sel", 0, ""},
      {"sel mid-output", service::engine_sel, "print return code is 0\nprint finishing\n", "-sel", 0,
       "return code is 0\nfinishing"},
      // A failed test's output is what the console shows of it.
      {"sel failed", service::engine_sel, "print return code is 5\n", "-sel", 1, "return code is 5"},
      {"email", service::engine_email, "print Sent, please check your inbox\nprint\n", "-email", 0,
       "Sent, please check your inbox"},
      {"email failed", service::engine_email, "print 550 refused\n", "-email", 1, "550 refused"},
      {"support",
       [](const SettingsConfig& config, std::string& o) {
         return service::engine_support(config, o, "help@example.org");
       },
       "print zip file generated and successfully sent\n", "-support help@example.org", 0,
       "zip file generated and successfully sent"},
      {"support confirmed",
       [](const SettingsConfig& config, std::string& o) {
         return service::engine_support(config, o, "me@example.org", true);
       },
       "print zip file generated and successfully sent\n", "-support me@example.org confirm", 0,
       "zip file generated and successfully sent"},
      {"impersonate",
       [](const SettingsConfig& config, std::string& o) {
         return service::engine_impersonate(config, o, "example.org", "pc-01");
       },
       "print 0 History retrieved\n", "-impersonate example.org pc-01", 0, "History retrieved"},
      {"sync rigorous", service::engine_sync, "print   3 blocks missing\n", "-sync 1", 3, "blocks missing"},
      {"querymachines", service::engine_querymachines, "print 0 example.org/pc-01 example.org/pc-02\n",
       "-querymachines", 0, "example.org/pc-01 example.org/pc-02"},
      {"retrievehistory", service::engine_retrievehistory, "print Error(5) encountered\n", "-retrievehistory",
       kEngineNoResult, "Error(5) encountered"},
      {"upload full",
       [](const SettingsConfig& config, std::string& o) { return service::engine_upload(config, o, true); },
       "print return code is 7\n", "-upload 1", 0, "return code is 7"},
      {"testcommands", service::engine_testcommands, "print 1 before command failed\n\t\n", "-testcommands", 0,
       "1 before command failed"},
  };
  settings.config.rigoroussync = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script("script", c.script);
    // The fake appends to this file, so an earlier row's record, such as the -sel shared by the
    // first three, could otherwise satisfy the search below.
    std::remove(dir.file("fake_engine.calls").c_str());
    std::string output = "untouched";
    EXPECT_EQ(c.result, c.wrapper(settings.config, output));
    EXPECT_NE(std::string::npos, calls().find(std::string(" ") + c.arguments + "\n")) << calls();
    // An empty expectation marks the row whose output is too long to write out: it is checked by
    // its size and by its last 16 characters, the length of "return code is 0".
    if (c.output.empty()) {
      EXPECT_GT(output.size(), 40000u);
      EXPECT_EQ("return code is 0", output.substr(output.size() - 16));
    } else {
      EXPECT_EQ(c.output, output);
    }
  }
}

TEST_F(EngineCommandsTest, OutsideTextsThatAreNotPlainNeverReachTheEngine) {
  std::string output;
  EXPECT_EQ(kEngineArgumentRefused, service::engine_support(settings.config, output, "a@example.org\" -upload \""));
  EXPECT_EQ(kEngineArgumentRefused, service::engine_support(settings.config, output, "-upload"));
  // The first name is plain here and the second one below, so both arguments are shown to be
  // checked.
  EXPECT_EQ(kEngineArgumentRefused,
            service::engine_impersonate(settings.config, output, "example.org", "pc 01 -upload"));
  EXPECT_EQ(kEngineArgumentRefused, service::engine_impersonate(settings.config, output, "../x", "pc-01"));
  // A run would have left a record even without a script, since the fake records its call before
  // it looks for one.
  EXPECT_EQ("", calls());
}

// The rows must stay in this order because they share one state: the first call passes 1 and the
// later ones 0. With both marks present the later one decides, and with none the test counts as
// failed.
TEST_F(EngineCommandsTest, TheFirewallVerdictIsTheLastMarkAndOnlyTheFirstTestSaysSo) {
  struct Case {
    const char* script;
    const char* argument;
    bool passed;
  } cases[] = {{"print Vault reached. Portal blocked!\n", "1", false},
               {"print Portal blocked! Vault reached.\n", "0", true},
               {"print no mark at all\n", "0", false}};
  service::ServiceState state;
  for (const Case& c : cases) {
    script("script", c.script);
    std::remove(dir.file("fake_engine.calls").c_str());
    std::string output;
    EXPECT_EQ(c.passed, service::engine_firewall(state, settings.config, output)) << c.script;
    EXPECT_NE(std::string::npos, calls().find(std::string(" -firewall ") + c.argument + "\n")) << c.script;
    EXPECT_EQ('\n', output.back());  // handed back as printed
  }
  // The first test is the service's: another service state's first says so again.
  service::ServiceState other;
  std::remove(dir.file("fake_engine.calls").c_str());
  std::string output;
  (void)service::engine_firewall(other, settings.config, output);
  EXPECT_NE(std::string::npos, calls().find(" -firewall 1\n")) << calls();
}

TEST_F(EngineCommandsTest, AMissingEngineGivesNoResult) {
  settings.config.path = dir.file("elsewhere");
  std::string output = "old";
  // The old text must be gone: output is emptied even when no engine could be started.
  EXPECT_EQ(kEngineNoResult, service::runEngineCommand(settings.config, {"-connect"}, output));
  EXPECT_EQ("", output);
  EXPECT_EQ(kEngineNoResult, service::engine_querymachines(settings.config, output));
  // sel has no separate value for a missing engine: it gives the same 1 as for a failed test.
  EXPECT_EQ(1, service::engine_sel(settings.config, output));
}

}  // namespace
}  // namespace vorn::test
