// Selection codes over a real folder tree made by the test.
#include "scheduler/selections/selection_codes.h"

#include <cstdlib>
#include <filesystem>

#include "engine/selection/scan/path_resolve.h"
#include "scheduler/selections/selections_file.h"
#include "scheduler/selections/selections_model.h"
#include "scheduler/selections/scheduler_selections_fixture.h"

namespace vorn::test {
namespace {

using scheduler::addSelectionLine;
using scheduler::getSelectionCode;

// Indexes into the config's day lists: a [Monday] section of the file is read into list 2.
constexpr int kMonday = 2, kTuesday = 3;

class CodesTest : public ServiceSelectionsTest {
 protected:
  void SetUp() override {
    ServiceSelectionsTest::SetUp();
    root = tmp.file("tree");
    for (const char* folder : {"Data/Sub", "Temp", "cache/deeper", "Other", "img/WindowsImageBackup/PC1/v"})
      std::filesystem::create_directories(root + "/" + folder);
    for (const char* file : {"Data/a.txt", "Data/a.tmp", "Data/Sub/b.txt", "Temp/x.log", "cache/f", "cache/deeper/g",
                             "img/WindowsImageBackup/PC1/v/disk.vhdx"})
      writeFile(root + "/" + file, "x");
    // The disk image's folder is made up of WDIdest, WindowsImageBackup and the computer's name.
    // These values must therefore match the img/WindowsImageBackup/PC1 folder created above, or
    // $WDI would resolve to a folder outside the test's tree.
    settings->config.computer = "PC1";
    settings->config.WDIdest = root + "/img";
    settings->config.doWDI = 1;
  }
  // Returns void because ASSERT_EQ needs that; a failure leaves only this helper, and the calling
  // test runs on. The origin separates the file's entries from automatic ones.
  void add(int day, char op, const std::string& text, const std::string& origin = "/vorn.sel") {
    ASSERT_EQ(addSelectionLine(settings->config, settings->run, day, op, text, origin), 0) << text;
  }
  std::string root;
};

TEST_F(CodesTest, CodesOfATree) {
  // Monday: the whole tree with its subfolders, a user exclusion, an
  // automatic (not recursive) exclusion, a pattern exclusion, the disk image
  // and a writer.
  add(kMonday, '+', root + " /s");
  add(kMonday, '-', root + "/Temp /s");
  // Without /s the exclusion covers the folder and the files directly in it. cache/f is therefore
  // X, while cache/deeper/g falls back to the + of the whole tree.
  add(kMonday, '-', root + "/cache", "internal");
  add(kMonday, '-', "<.*\\.tmp$>");
  add(kMonday, '+', "$WDI");
  add(kMonday, '+', "$VSS:\\System Writer");
  // Tuesday: one folder without its subfolders.
  add(kTuesday, '+', root + "/Data");
  // An excluded folder's own entry shows -, and what lies below it or matches a pattern shows x;
  // the automatic exclusion shows X. Where the image and the tree selection both apply, each adds
  // a character: s+ at the image folder, ++ below it. On Tuesday only Data and its direct files
  // are selected, so Data/Sub/b.txt has no code, and the folders leading to Data, up to /, show >.
  const struct {
    int day;
    std::string path;
    const char* code;
  } cases[] = {
      {kMonday, root, "+"},
      {kMonday, root + "/", "+"},
      {kMonday, root + "/Data", "+"},
      {kMonday, root + "/Data/Sub/b.txt", "+"},
      {kMonday, root + "/Temp", "-"},
      {kMonday, root + "/Temp/x.log", "x"},
      {kMonday, root + "/cache", "X"},
      {kMonday, root + "/cache/f", "X"},
      {kMonday, root + "/cache/deeper/g", "+"},
      {kMonday, root + "/Data/a.tmp", "x"},
      {kMonday, root + "/img/WindowsImageBackup/PC1", "s+"},
      {kMonday, root + "/img/WindowsImageBackup/PC1/v/disk.vhdx", "++"},
      {kMonday, "$VSS:\\System Writer", "+"},
      {kTuesday, root + "/Data/a.txt", "+"},
      {kTuesday, root + "/Data", "+"},
      {kTuesday, root + "/Data/Sub/b.txt", ""},
      {kTuesday, root, ">"},
      {kTuesday, root + "/Other", ""},
      {kTuesday, root + "/missing", ""},
      {kTuesday, "/", ">"},
      {kEveryday, root + "/Data", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.day) + " " + c.path);
    EXPECT_EQ(getSelectionCode(settings->config, settings->run, c.path, c.day), c.code);
  }
}

// The disk image outside every other selection: its folder is 's', what
// lies below it '+'.
TEST_F(CodesTest, DiskImageFolderAndBelow) {
  add(kMonday, '+', "$WDI");
  EXPECT_EQ(getSelectionCode(settings->config, settings->run, root + "/img/WindowsImageBackup/PC1", kMonday), "s");
  EXPECT_EQ(
      getSelectionCode(settings->config, settings->run, root + "/img/WindowsImageBackup/PC1/v/disk.vhdx", kMonday),
      "+");
  // The folder above the image is not selected itself, it only leads to a selection.
  EXPECT_EQ(getSelectionCode(settings->config, settings->run, root + "/img", kMonday), ">");
}

// The requested day's pattern exclusions count, whatever day it is today
// (the fixture's clock says Wednesday).
TEST_F(CodesTest, PatternsOfTheRequestedDay) {
  add(kMonday, '+', root + " /s");
  add(kMonday, '-', "<\\.tmp$>");
  EXPECT_EQ(getSelectionCode(settings->config, settings->run, root + "/Data/a.tmp", kMonday), "x");
  EXPECT_FALSE(scheduler::isRegexExcludedToday(settings->config, settings->run, root + "/Data/a.tmp"));
  // Monday's pattern did not count on the clock's Wednesday, but a pattern in the Everyday list
  // does. The .txt file shows that the pattern still has to match.
  add(kEveryday, '-', "<\\.tmp$>");
  EXPECT_TRUE(scheduler::isRegexExcludedToday(settings->config, settings->run, root + "/Data/a.tmp"));
  EXPECT_FALSE(scheduler::isRegexExcludedToday(settings->config, settings->run, root + "/Data/a.txt"));
}

// Showing a tree changes nothing that the next write would save, and sets
// nothing in the process's environment.
TEST_F(CodesTest, ShowingATreeChangesNothing) {
  // Unset first, so that a value inherited from the caller's environment cannot be mistaken for
  // one set by the lookups.
  unsetenv("HOMEUSERS");
  add(kMonday, '+', "$WDI");
  add(kMonday, '+', "%HOMEUSERS%/ann /s");
  add(kMonday, '-', "<\\.tmp$>");
  const std::string before = scheduler::formatSelections(settings->config, "");
  // The paths reach the image folder, a folder below it, a file that the pattern matches, and,
  // with the empty string, the tree's root.
  for (const char* path : {"/img/WindowsImageBackup/PC1", "/img/WindowsImageBackup/PC1/v", "/Data/a.tmp", ""})
    getSelectionCode(settings->config, settings->run, root + path, kMonday);
  EXPECT_EQ(scheduler::formatSelections(settings->config, ""), before);
  // The lookup of a.tmp has to apply the pattern, yet no filter may stay behind in the day's
  // entries.
  for (const auto& sel : settings->config.selections[kMonday]) EXPECT_EQ(sel.filter, nullptr);
  EXPECT_EQ(std::getenv("HOMEUSERS"), nullptr);
}

// The result is 1 for the disk image, in either letter case, and 0 for the other texts. Trailing
// separators are cut, so %VORN_CODES_TEST%/y// becomes /srv/x/y, but a lone / stays.
TEST_F(CodesTest, ResolvedPaths) {
  setenv("VORN_CODES_TEST", "/srv/x", 1);
  const struct {
    const char* text;
    int result;
    std::string path;
  } cases[] = {
      {"$WDI", 1, root + "/img/WindowsImageBackup/PC1"},
      {"$wdi", 1, root + "/img/WindowsImageBackup/PC1"},
      {"%VORN_CODES_TEST%/y//", 0, "/srv/x/y"},
      {"/", 0, "/"},
      {"$VSS:\\System Writer\\", 0, "$VSS:\\System Writer"},
  };
  for (const auto& c : cases) {
    std::string dst;
    EXPECT_EQ(scheduler::resolveSelectionPath(settings->config, settings->run, c.text, dst), c.result) << c.text;
    EXPECT_EQ(dst, c.path) << c.text;
  }
  // The variable belongs to the whole process, so it is removed before other tests run.
  unsetenv("VORN_CODES_TEST");
}

// A folder is not inside itself, and a shared prefix is not enough: after /data the next character
// must be a separator, which /database lacks. The root already ends in its separator and still
// holds /data. Letter case counts, and in writer paths the backslash separates.
TEST(InsideFolder, Table) {
  EXPECT_FALSE(scheduler::isInsideFolder("/data", "/data"));
  EXPECT_TRUE(scheduler::isInsideFolder("/data", "/data/x"));
  EXPECT_FALSE(scheduler::isInsideFolder("/data", "/database"));
  EXPECT_FALSE(scheduler::isInsideFolder("/Data", "/data/x"));
  EXPECT_TRUE(scheduler::isInsideFolder("/", "/data"));
  EXPECT_TRUE(scheduler::isInsideFolder("$VSS:\\W", "$VSS:\\W\\c"));
}

}  // namespace
}  // namespace vorn::test
