// Reading the selections file: encodings, sections, bad lines, the listing.
#include "engine/selection/model/selections_file.h"

#include <array>
#include <string>
#include <vector>

#include "engine/foundation/text/text.h"
#include "platform/fs/files.h"
#include "engine/selection/selection_fixture.h"

namespace vorn::test {
namespace {

std::string fixture(const std::string& name) { return std::string(VORN_FIXTURES) + "/selection/" + name; }

class SelectionsFileTest : public SelectionTest {
 protected:
  // Reads the bytes under the file's real name, as the engine finds it.
  SelectionsFileResult readBytes(const std::string& bytes, int64_t* errors) {
    std::string path = tmp.file("vorn.sel");
    writeFile(path, bytes);
    return readSelections(settings->config, settings->run, path, errors);
  }
};

struct FileCase {
  const char* name;  // fixture file
  SelectionsFileResult result;
  int64_t errors;
  const char* golden;  // expected listing, a fixture file
};

const FileCase kFiles[] = {
    {"main_utf16_bom.sel", SelectionsFileResult::kRead, 0, "main.golden"},
    {"main_utf8_bom.sel", SelectionsFileResult::kRead, 0, "main.golden"},
    {"main_utf8_nobom.sel", SelectionsFileResult::kRead, 0, "main.golden"},
    {"empty.sel", SelectionsFileResult::kMissing, 0, "auto_only.golden"},
    {"bom_only.sel", SelectionsFileResult::kRead, 0, "auto_only.golden"},
    {"bad_sections.sel", SelectionsFileResult::kRead, 4, "bad_sections.golden"},
    {"invalid_utf8.sel", SelectionsFileResult::kRead, 2, "invalid_utf8.golden"},
};

TEST_F(SelectionsFileTest, FixtureTable) {
  for (const auto& c : kFiles) {
    SCOPED_TRACE(c.name);
    freeSelections(settings->config);
    int64_t errors = -1;
    EXPECT_EQ(readBytes(readFile(fixture(c.name)), &errors), c.result);
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(selectionListing(settings->config, settings->run), readFile(fixture(c.golden)));
  }
}

TEST_F(SelectionsFileTest, Utf16WithoutBomReadsLikeWithIt) {
  std::string withBom = readFile(fixture("main_utf16_bom.sel"));
  EXPECT_EQ(readBytes(withBom.substr(2), nullptr), SelectionsFileResult::kRead);
  EXPECT_EQ(selectionListing(settings->config, settings->run), readFile(fixture("main.golden")));
}

// iconv, a peer outside the code, makes the UTF-16 form of the UTF-8 fixture.
TEST_F(SelectionsFileTest, Utf16MadeByIconvMatchesFixture) {
  std::string out;
  ASSERT_EQ(runShell("iconv -f UTF-8 -t UTF-16LE '" + fixture("main_utf8_nobom.sel") + "'", &out), 0);
  EXPECT_EQ(readBytes("\xFF\xFE" + out, nullptr), SelectionsFileResult::kRead);
  EXPECT_EQ(selectionListing(settings->config, settings->run), readFile(fixture("main.golden")));
}

TEST_F(SelectionsFileTest, MissingFileAndNoPath) {
  EXPECT_EQ(readSelections(settings->config, settings->run, tmp.file("absent.sel")), SelectionsFileResult::kMissing);
  EXPECT_EQ(readSelections(settings->config, settings->run, ""), SelectionsFileResult::kNoPath);
}

// A bad line is reported and counted; the lines around it are still read, so
// the backup of everything else goes on.
TEST_F(SelectionsFileTest, BadLinesDoNotStopTheRest) {
  int64_t errors = 0;
  EXPECT_EQ(readBytes("+ /one\n-<>\n* nonsense\n+ /two\n-\"/bad<x\"\n", &errors), SelectionsFileResult::kRead);
  EXPECT_EQ(errors, 3);
  EXPECT_EQ(selectionErrorCount(settings->run), 3u);
  auto everyday = records(kEveryday);
  EXPECT_EQ(everyday.back(), "2|/two|0|/vorn.sel");
  EXPECT_EQ(everyday[everyday.size() - 2], "2|/one|0|/vorn.sel");
}

// The check of a text that is to become the file finds what the engine's
// reader finds in the same bytes read as the file: one problem for every
// error the reading counts, in the reader's words, and it writes nothing.
TEST_F(SelectionsFileTest, TheCheckOfATextFindsWhatTheReaderCounts) {
  const struct {
    std::string text;
    const char* said;  // in the first problem
  } cases[] = {
      {"[Everyday]\r\n+ /srv/a/ /s\r\n-  /srv/a/tmp\r\n%  <.*\\.zip>\r\n[Weekend]\r\n+ /srv/b\r\n", ""},
      {"[Everyday]\r\n& /srv/a/\r\n", "line 2 of selection file [/"},
      {"+ /one\n-<>\n* nonsense\n+ /two\n-\"/bad<x\"\n", "Line 2: Syntax error in selection [-<>]"},
      {"[Someday]\r\n+ /x\r\n", "unknown day name"},
      {"[Monday\r\n", "missing a closing ]"},
      {"+ /" + std::string(40000, 'a') + "\n", "longer than 32766"},
      {readFile(fixture("bad_sections.sel")), "line "},
      {readFile(fixture("invalid_utf8.sel")), "vorn.sel"},
  };
  const std::string path = tmp.file("vorn.sel");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    freeSelections(settings->config);
    int64_t errors = -1;
    ASSERT_EQ(readBytes(c.text, &errors), SelectionsFileResult::kRead);
    ASSERT_TRUE(platform::removeFile(path).ok());
    const std::vector<std::string> problems = checkSelectionsText(path, c.text);
    EXPECT_EQ(errors, static_cast<int64_t>(problems.size()));
    if (*c.said) {
      ASSERT_FALSE(problems.empty());
      EXPECT_NE(std::string::npos, problems[0].find(c.said)) << problems[0];
    }
    EXPECT_FALSE(platform::pathExists(path)) << "the check wrote the file";
  }
}

TEST_F(SelectionsFileTest, OverlongLineIsReportedNotCut) {
  int64_t errors = 0;
  EXPECT_EQ(readBytes("+ /" + std::string(40000, 'a') + "\n+ /ok\n", &errors), SelectionsFileResult::kRead);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(records(kEveryday).back(), "2|/ok|0|/vorn.sel");
}

// The service may leave a second byte-order mark in front of its header.
TEST_F(SelectionsFileTest, SecondByteOrderMarkBeforeHeader) {
  int64_t errors = -1;
  EXPECT_EQ(readBytes("\xEF\xBB\xBF\xEF\xBB\xBF# NOTES:\r\n+ /x\r\n", &errors), SelectionsFileResult::kRead);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(records(kEveryday).back(), "2|/x|0|/vorn.sel");
}

struct DayCase {
  std::time_t when;
  std::array<uint8_t, 7> weekdays;
  std::vector<int> nonEmpty;  // lists that hold a selection
  std::vector<int> expected;
};

TEST_F(SelectionsFileTest, TodaysListsByInjectedClock) {
  const std::time_t saturday = kWednesdayNoon + 3 * 86400, sunday = kWednesdayNoon + 4 * 86400;
  const std::array<uint8_t, 7> monToFri{0, 1, 1, 1, 1, 1, 0};
  const DayCase cases[] = {
      {kWednesdayNoon, monToFri, {4}, {4, 0}},
      {kWednesdayNoon, monToFri, {4, 8, 9}, {4, 8, 0}},
      {kWednesdayNoon, {0, 1, 1, 0, 1, 1, 0}, {8}, {0}},  // Wednesday not a weekday here
      {saturday, monToFri, {7, 8, 9}, {7, 9, 0}},
      {sunday, monToFri, {4, 8}, {0}},
  };
  for (const auto& c : cases) {
    freeSelections(settings->config);
    setClock(c.when);
    settings->config.weekdays = c.weekdays;
    for (int day : c.nonEmpty)
      EXPECT_EQ(1, growSelections(settings->config.selections[static_cast<size_t>(day)], Selection{}));
    std::array<int, kSelectionDays> slots{};
    int n = getTodaysSelectionDays(settings->config, settings->run, false, slots);
    EXPECT_EQ(std::vector<int>(slots.begin(), slots.begin() + n), c.expected);
  }
}

TEST_F(SelectionsFileTest, TodaysChoicePrinted) {
  EXPECT_EQ(1, growSelections(settings->config.selections[4], Selection{}));
  EXPECT_EQ(1, growSelections(settings->config.selections[4], Selection{}));
  EXPECT_EQ(1, growSelections(settings->config.selections[kWeekdays], Selection{}));
  std::array<int, kSelectionDays> slots{};
  testing::internal::CaptureStdout();
  getTodaysSelectionDays(settings->config, settings->run, true, slots);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Today would use Wednesday [4] #[2]\nToday would use WEEKDAY [8] \nToday would use EVERYDAY [0] \n");
}

}  // namespace
}  // namespace vorn::test
