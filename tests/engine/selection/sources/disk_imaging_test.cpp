// The imaging step with a fake imaging tool: the commands of each mode, the
// destination and source checks, the progress it reports and how failures
// are counted; and the day flags of the $WDI selections.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/system/child_process.h"
#include "engine/selection/model/selection_convert.h"
#include "engine/selection/selection_fixture.h"
#include "engine/selection/sources/disk_imaging.h"
#include "support/fake_tool.h"

namespace vorn::test {
namespace {

using Args = std::vector<std::string>;

// Each test gets a fake imaging tool in the temporary folder, an existing destination folder and
// mode 1 switched on, so a test changes only the setting it is about. What the step did is then
// read from the tool's recorded calls, the two vectors filled by the sinks, and the failure count
// of the run.
class ImagingTest : public SelectionTest {
 protected:
  void SetUp() override {
    SelectionTest::SetUp();
    dest = tmp.file("images");
    std::filesystem::create_directory(dest);
    tool = std::make_unique<FakeTool>(tmp.path(), "imager");
    settings->config.WDItool = tool->path();
    settings->config.WDIdest = dest;
    settings->config.doWDI = 1;
    // The sinks append under the lock and return 0. The tests read the vectors without the lock,
    // and only after performWindowsImaging has returned.
    settings->run.sinks.imaging = {[this](Settings&, const std::string& stage, int) {
                                     std::lock_guard<std::mutex> g(lock);
                                     stages.push_back(stage);
                                     return 0;
                                   },
                                   [this](Settings&, int percent) {
                                     std::lock_guard<std::mutex> g(lock);
                                     percents.push_back(percent);
                                     return 0;
                                   },
                                   nullptr};
  }
  std::string dest;
  std::unique_ptr<FakeTool> tool;
  std::mutex lock;
  // Both vectors grow over every run within one test; a test that runs the step twice must clear
  // the one it checks again.
  std::vector<std::string> stages;
  std::vector<int> percents;
};

// One mode with its vss setting and the commands expected from it, in order, one argument list per
// start of the tool.
struct ModeCase {
  int doWDI, vss;
  std::vector<Args> expected;  // "{dest}" stands for the destination
};

// vss 2 adds -vssFull to the mode 1 backup but not to the system state backup of mode 5. Mode 5
// runs the tool twice: the backup first, then the deletion that keeps two versions.
TEST_F(ImagingTest, EachModeRunsItsCommandsWithTheDestinationAsOneArgument) {
  const ModeCase cases[] = {
      {1, 0, {{"start", "backup", "-backupTarget:{dest}", "-allCritical", "-quiet"}}},
      {1, 2, {{"start", "backup", "-backupTarget:{dest}", "-allCritical", "-vssFull", "-quiet"}}},
      {2, 0, {{"start", "backup", "-backupTarget:{dest}", "-quiet"}}},
      {3, 0, {{"start", "systemstatebackup", "-backupTarget:{dest}", "-quiet"}}},
      {5, 2,
       {{"start", "systemstatebackup", "-backupTarget:{dest}", "-quiet"},
        {"delete", "systemstatebackup", "-keepVersions:2", "-quiet"}}},
  };
  // A destination with a blank stays one argument.
  dest = tmp.file("disk images");
  std::filesystem::create_directory(dest);
  for (const ModeCase& c : cases) {
    // The log gathers calls across runs, so it is removed to leave only those of this case.
    std::filesystem::remove(tool->log());
    settings->config.doWDI = c.doWDI;
    settings->config.vss = c.vss;
    // SetUp stored the earlier folder in the settings; changing dest alone would not reach the
    // step.
    settings->config.WDIdest = dest;
    EXPECT_EQ(0, performWindowsImaging(*settings)) << c.doWDI;
    std::vector<Args> expected = c.expected;
    // Only an element equal to the whole placeholder is replaced. As whole lists are compared, a
    // destination split at its blank would show up as an extra argument.
    for (Args& a : expected)
      for (std::string& e : a)
        if (e == "-backupTarget:{dest}") e = "-backupTarget:" + dest;
    EXPECT_EQ(expected, tool->calls()) << c.doWDI;
  }
  EXPECT_EQ(0, imagingFailureCount(settings->run));
}

TEST_F(ImagingTest, ProgressReachesTheWdiRowAndAFailedToolIsCountedOnce) {
  // The output holds one percentage, 45; the 0 expected before it does not come from the tool's
  // text. The first output line has no percentage and adds no entry.
  tool->otherwise("Creating a backup ...\nCopying (45%).\n");
  EXPECT_EQ(0, performWindowsImaging(*settings));
  EXPECT_EQ((std::vector<std::string>{"Performing Windows Disk Imaging"}), stages);
  EXPECT_EQ((std::vector<int>{0, 45}), percents);
  EXPECT_EQ(0, imagingFailureCount(settings->run));

  stages.clear();
  // The second argument is the tool's exit code, which the step hands back as its result. The
  // failure also adds a second stage, "imaging disk(s)", after the usual first one.
  tool->otherwise("Fehler beim Sichern (0%).\n", 1);
  EXPECT_EQ(1, performWindowsImaging(*settings));
  EXPECT_EQ((std::vector<std::string>{"Performing Windows Disk Imaging", "imaging disk(s)"}), stages);
  EXPECT_EQ(1, imagingFailureCount(settings->run));
  EXPECT_EQ(1, settings->config.doWDI) << "a failed run leaves imaging on for the next one";
}

TEST_F(ImagingTest, AFailedBackupIsNeverFollowedByTheDeletionOfOlderVersions) {
  settings->config.doWDI = 4;
  tool->otherwise("", 3);
  EXPECT_EQ(3, performWindowsImaging(*settings));
  // An ASSERT, because the next line indexes the first call and must not run on an empty list.
  ASSERT_EQ(1u, tool->calls().size());
  EXPECT_EQ("start", tool->calls()[0][0]);
  EXPECT_EQ(1, imagingFailureCount(settings->run));
}

TEST_F(ImagingTest, AToolThatCannotBeRunGivesNoVerdict) {
  settings->config.WDItool = tmp.file("no-such-tool");
  // -2 keeps a tool that never started apart from a refused setting (-1) and from the tool's own
  // exit codes, 1 and 3 in the tests above. It still counts as one failure.
  EXPECT_EQ(-2, performWindowsImaging(*settings));
  EXPECT_EQ(1, imagingFailureCount(settings->run));
}

TEST_F(ImagingTest, RefusedDestinationsAndSourcesReachNoToolAndTurnImagingOff) {
  // Folders that exist: only their names refuse them.
  for (const char* name : {"/\"x", "/a&calc", "/a;b", "/a|b", "/$(id)"})
    std::filesystem::create_directory(dest + name);
  // The entry with "/../images" leads back to the existing destination folder and is refused all
  // the same, so existing is not enough for a path to pass.
  const std::string hostile[] = {
      "",
      dest + "/\"x",
      dest + "/a&calc",
      dest + "/a;b",
      dest + "/$(id)",
      dest + "/../images",
      "relative/images",
      tmp.file("missing"),
      "//nas/share/$(reboot)",
  };
  for (const std::string& d : hostile) {
    // A refusal sets doWDI to 0, so it has to be switched on again before each round, or the later
    // entries would not test their own path.
    settings->config.doWDI = 1;
    settings->config.WDIdest = d;
    settings->config.WDIsrc.clear();
    const int before = imagingFailureCount(settings->run);
    EXPECT_EQ(-1, performWindowsImaging(*settings)) << d;
    EXPECT_EQ(0, settings->config.doWDI) << d;
    EXPECT_EQ(before + 1, imagingFailureCount(settings->run)) << d;
  }
  // The destination is valid here, so the refusal can only come from the source.
  for (const std::string& src : {tmp.file("missing"), dest + "/a|b", dest + "/../images"}) {
    settings->config.doWDI = 2;
    settings->config.WDIdest = dest;
    settings->config.WDIsrc = src;
    EXPECT_EQ(-1, performWindowsImaging(*settings)) << src;
    EXPECT_EQ(0, settings->config.doWDI) << src;
  }
  // Checked once after all twelve refusals: the log was never cleared, so a single start of the
  // tool in either loop would fail here.
  EXPECT_TRUE(tool->calls().empty());
}

// The share is accepted although no such folder was created, unlike a missing local path. The
// blank after the comma in the source list is dropped: "srcA, srcB" arrives as one -include
// argument with "srcA,srcB".
TEST_F(ImagingTest, ASharedDestinationAndExtraSourcesAreHandedOn) {
  const std::string a = tmp.file("srcA"), b = tmp.file("srcB");
  std::filesystem::create_directory(a);
  std::filesystem::create_directory(b);
  settings->config.doWDI = 2;
  settings->config.WDIdest = "//nas/images";
  settings->config.WDIsrc = a + ", " + b;
  EXPECT_EQ(0, performWindowsImaging(*settings));
  EXPECT_EQ((std::vector<Args>{{"start", "backup", "-backupTarget://nas/images", "-include:" + a + "," + b, "-quiet"}}),
            tool->calls());
}

struct DayCase {
  const char* name;
  std::vector<std::pair<int, std::string>> lines;  // day, "+ $WDI" or "- $WDI"
  std::string flags;                               // ten characters, slot 0 first
};

// Slot 2 is Monday. Five single selections in slots 2 to 6 also set slot 8, whereas Monday alone
// sets just its own. The Sunday exclusion leaves all ten flags set.
TEST_F(ImagingTest, DayFlagsFollowTheSelectionsAndTheDaySets) {
  const DayCase cases[] = {
      {"none", {}, "0000000000"},
      {"everyday, excluded on Sunday", {{kEveryday, "+ $WDI"}, {kSunday, "- $WDI"}}, "1111111111"},
      {"Monday only", {{2, "+ $WDI"}}, "0010000000"},
      {"each weekday", {{2, "+ $WDI"}, {3, "+ $WDI"}, {4, "+ $WDI"}, {5, "+ $WDI"}, {6, "+ $WDI"}}, "0011111010"},
      {"weekdays and weekend", {{kWeekdays, "+ $WDI"}, {kWeekend, "+ $WDI"}}, "1111111111"},
  };
  for (const DayCase& c : cases) {
    freeSelections(settings->config);
    settings->config.doWDI = 1;
    for (const auto& [day, line] : c.lines)
      // Lines meant to be refused are among them.
      (void)addSelectionString(settings->config, settings->run, day, line[0], 1, line.substr(2), "/vorn.sel", 0);
    markWDISelectionDays(*settings);
    std::string flags;
    for (int d = 0; d < kSelectionDays; ++d) flags += wdiDayFlag(settings->run, d) ? '1' : '0';
    EXPECT_EQ(c.flags, flags) << c.name;
  }
  // The last case's selections are still in the lists and had set every flag, so this shows that
  // marking with imaging off clears what an earlier marking left.
  settings->config.doWDI = 0;
  markWDISelectionDays(*settings);
  EXPECT_FALSE(wdiDayFlag(settings->run, kEveryday));
}

// Day 4 is Wednesday, the day of the fixture's fixed clock. The Monday selection stays in place,
// so the answer changes through the second selection alone.
TEST_F(ImagingTest, TheToolRunsOnlyOnADayWhoseSelectionsAskForIt) {
  EXPECT_EQ(0, addSelectionString(settings->config, settings->run, 2, '+', 1, "$WDI", "/vorn.sel", 0));  // Monday
  EXPECT_FALSE(imagingWantedToday(*settings));                        // the clock says Wednesday
  EXPECT_EQ(0, addSelectionString(settings->config, settings->run, 4, '+', 1, "$WDI", "/vorn.sel", 0));
  EXPECT_TRUE(imagingWantedToday(*settings));
}

}  // namespace
}  // namespace vorn::test
