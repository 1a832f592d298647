// Read -> write -> read of the selections file: every line form keeps its
// entries, the second write gives the same bytes, and the engine's own
// reader reads the written file to the same entries.
#include <algorithm>
#include <filesystem>

#include "engine/foundation/text/text.h"
#include "engine/selection/model/selections_file.h"
#include "scheduler/selections/selections_file.h"
#include "scheduler/selections/scheduler_selections_fixture.h"

namespace vorn::test {
namespace {

struct FormCase {
  const char* line;                   // as the user wrote it ("@" stands for the test folder)
  std::vector<std::string> expected;  // the file's entries: type|path|recursive
  const char* written;                // the line the service writes for it
};

const FormCase kForms[] = {
    {"+ /data", {"2|/data|0"}, "+  /data"},
    {"+ /data/more /s", {"2|/data/more|1"}, "+  /data/more  /s"},
    {"- /data/tmp\t/S", {"3|/data/tmp|1"}, "-  /data/tmp  /s"},
    {"- <.*\\.tmp$>", {"4|.*\\.tmp$|0"}, "-  <.*\\.tmp$>"},
    {"% \\.zip$", {"8|\\.zip$|0"}, "%  <\\.zip$>"},
    {"% <\\.iso$>", {"8|\\.iso$|0"}, "%  <\\.iso$>"},
    {"% <name\"with\"quotes>", {"8|name\"with\"quotes|0"}, "%  <name\"with\"quotes>"},
    {"% <<tagged>>", {"8|<tagged>|0"}, "%  <<tagged>>"},
    {"- \\Pagefile.sys", {"3|/Pagefile.sys|0", "3|/srv/Pagefile.sys|0"}, "-  \\Pagefile.sys"},
    {"+ \\shared /s", {"2|/shared|1", "2|/srv/shared|1"}, "+  \\shared  /s"},
    {"+ \"/data/my folder\"", {"2|/data/my folder|1"}, "+  \"/data/my folder\"  /s"},
    {"+ @/legacy/<.*\\.doc>", {"2|@/legacy/a.doc|0", "2|@/legacy/c.doc|0"}, "+  @/legacy/<.*\\.doc>"},
    {"+ $WDI", {"2|$WDI|0"}, "+  $WDI"},
    {"+ $VSS:\\System Writer", {"2|$VSS:\\System Writer|0"}, "+  $VSS:\\System Writer"},
    {"+ \"$VSS:\\Exchange Writer\"", {"2|$VSS:\\Exchange Writer|0"}, "+  \"$VSS:\\Exchange Writer\""},
    {"+ $SYSTEMSTATE", {"2|$VSS:\\System Writer|0"}, "+  $SYSTEMSTATE"},
    {"+ \"$SQL:\\(local)\\sales\"", {"6|\"$SQL:\\(local)\\sales\"|0"}, "+  \"$SQL:\\(local)\\sales\""},
    {"- \"$SQL:\\host\\inst\\sales\"", {"7|\"$SQL:\\host\\inst\\sales\"|0"}, "-  \"$SQL:\\host\\inst\\sales\""},
    {"+ $SQL:\\plain", {"2|$SQL:\\plain|0"}, "+  $SQL:\\plain"},
    {"+ %HOMEUSERS%/docs /s", {"2|%HOMEUSERS%/docs|1"}, "+  %HOMEUSERS%/docs  /s"},
    {"+ /données/été", {"2|/données/été|0"}, "+  /données/été"},
};

class RoundTripTest : public ServiceSelectionsTest {
 protected:
  void SetUp() override {
    ServiceSelectionsTest::SetUp();
    std::filesystem::create_directories(tmp.file("legacy"));
    for (const char* name : {"a.doc", "b.txt", "c.doc"}) writeFile(tmp.file("legacy/") + name, "x");
  }

  std::string withFolder(std::string text) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1))
      text.replace(at, 1, tmp.path());
    return text;
  }

  // Reads the file afresh with the service's reader (or the engine's).
  SelectionsFileResult read(bool engine = false) {
    freeSelections(settings->config);
    return engine ? vorn::readSelections(settings->config, settings->run, selFile)
                  : scheduler::readSelections(settings->config, settings->run, selFile);
  }

  // Formats the lists and writes them back over the file; the text written.
  std::string writeBack() {
    std::string text = scheduler::formatSelections(settings->config, "");
    EXPECT_EQ(scheduler::writeSelections_scheduler(text, selFile), 0);
    return text;
  }
};

TEST_F(RoundTripTest, EveryLineFormSurvivesAWriteAndTheEnginesReader) {
  for (const auto& c : kForms) {
    const std::string line = withFolder(c.line);
    SCOPED_TRACE(line);
    std::vector<std::string> expected;
    for (const auto& e : c.expected) expected.push_back(withFolder(e));
    writeFile(selFile, "[Monday]\n" + line + "\n");

    ASSERT_EQ(read(), SelectionsFileResult::kRead);
    EXPECT_EQ(fileRecords(2), expected);
    const std::string first = writeBack();
    EXPECT_NE(first.find("[Monday]\r\n" + withFolder(c.written) + "\r\n"), std::string::npos) << first;

    ASSERT_EQ(read(), SelectionsFileResult::kRead);
    EXPECT_EQ(fileRecords(2), expected);
    EXPECT_EQ(writeBack(), first);

    ASSERT_EQ(read(true), SelectionsFileResult::kRead);
    EXPECT_EQ(fileRecords(2), expected);
  }
}

// A whole file with sections, comments and every form: the same entries and
// the same bytes after each write, read by either reader.
TEST_F(RoundTripTest, SampleFileKeepsEntriesAndBytes) {
  std::string sample = "# a sample\n+ /before/any/section\n";
  int day = 0;
  for (const auto& c : kForms) {
    sample += std::string("[") + kSelectionDayNames[static_cast<size_t>(day)] + "]\r\n" + withFolder(c.line) + "\r\n";
    day = (day + 1) % kSelectionDays;
  }
  writeFile(selFile, sample);
  ASSERT_EQ(read(), SelectionsFileResult::kRead);
  // The writer puts each slot's entries in block order: compare the sets.
  auto sorted = [this] {
    auto all = allRecords();
    std::sort(all.begin(), all.end());
    return all;
  };
  const auto entries = sorted();
  const std::string first = writeBack();
  const std::string bytes = readFile(selFile);
  ASSERT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  std::string decoded;
  ASSERT_EQ(utf16leBytesToUtf8(bytes.substr(2), decoded), kConvOk);
  EXPECT_EQ(decoded, first);

  ASSERT_EQ(read(), SelectionsFileResult::kRead);
  EXPECT_EQ(sorted(), entries);
  writeBack();
  EXPECT_EQ(readFile(selFile), bytes);

  ASSERT_EQ(read(true), SelectionsFileResult::kRead);
  EXPECT_EQ(sorted(), entries);
}

// Lines that mean the same entry are one entry, written once.
TEST_F(RoundTripTest, DuplicatesAreFoundInTheirNormalForm) {
  writeFile(selFile, "+ /data\n+ /data/\n+ //data\n- <\\.tmp$>\n- <\\.tmp$>\n+ $wdi\n+ $WDI\n");
  ASSERT_EQ(read(), SelectionsFileResult::kRead);
  EXPECT_EQ(fileRecords(kEveryday), (std::vector<std::string>{"2|/data|0", "4|\\.tmp$|0", "2|$wdi|0"}));
  std::string text = writeBack();
  EXPECT_NE(text.find("[Everyday]\r\n-  <\\.tmp$>\r\n+  /data\r\n+  $wdi\r\n\r\n[Sunday]"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace vorn::test
