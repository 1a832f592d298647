// The selections file as the service reads and writes it: the written text,
// the reader's results, and writes that fail part-way.
#include "scheduler/selections/selections_file.h"

#include <sys/mount.h>

#include <filesystem>

#include "engine/foundation/text/text.h"
#include "engine/selection/model/selections_file.h"
#include "platform/errors.h"
#include "platform/fault_seam.h"
#include "scheduler/selections/selections_model.h"
#include "scheduler/selections/scheduler_selections_fixture.h"

namespace vorn::test {
namespace {

using scheduler::addSelectionLine;
using scheduler::formatSelections;
using scheduler::kGuiOrigin;
using scheduler::writeSelections_scheduler;

class ServiceFileTest : public ServiceSelectionsTest {
 protected:
  SelectionsFileResult read(const std::string& bytes, int64_t* errors = nullptr) {
    writeFile(selFile, bytes);
    freeSelections(settings->config);
    return scheduler::readSelections(settings->config, settings->run, selFile, errors);
  }
  std::string decoded(const std::string& file) {
    std::string text;
    EXPECT_EQ(readFile(file).substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(utf16leBytesToUtf8(readFile(file).substr(2), text), kConvOk);
    return text;
  }
};

// The whole text: notes, ten sections, the extra text after [Everyday], the
// user's entries in block order; automatic exclusions and '&' entries are
// never written.
TEST_F(ServiceFileTest, FormattedTextIsExact) {
  ASSERT_EQ(0, scheduler::readRegistrySelectionExclusions(settings->config, settings->run));
  const std::string gui(kGuiOrigin);
  ASSERT_EQ(addSelectionLine(settings->config, settings->run, kEveryday, '+', "/home/ann /s", gui), 0);
  ASSERT_EQ(addSelectionLine(settings->config, settings->run, kEveryday, '-', "<.*\\.tmp$>", "/vorn.sel"), 0);
  ASSERT_EQ(addSelectionLine(settings->config, settings->run, kEveryday, '-', "/home/ann/.cache", gui), 0);
  ASSERT_EQ(addSelectionLine(settings->config, settings->run, kEveryday, '&', "/kept", gui), 0);
  ASSERT_EQ(addSelectionLine(settings->config, settings->run, kWeekend, '+', "$WDI", gui), 0);
  ASSERT_EQ(addSelectionLine(settings->config, settings->run, kWeekend, '%', "\\.zip$", gui), 0);
  const std::string expected =
      "# NOTES: \r\n"
      "#      This selections file is located on disk at: /opt/vorn/vorn.sel\r\n"
      "#      A /s on the end of a line indicates to apply this deselection/selection/share recursively within all "
      "sub-folders\r\n"
      "#      Environment variables, such as %AppData%, are supported\r\n"
      "#      %HOMEUSERS% will automatically be set for this session if it isn't already created (but may not work "
      "if you run as Local SYSTEM account)\r\n"
      "#      Windows' wildcards * and ? are supported, but Windows doesn't properly implement them for multiple "
      "directories (eg. C:\\*\\*.txt)\r\n"
      "#      Windows' deselections are in "
      "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\BackupRestore\\FilesNotToBackup\r\n"
      "#      Legacy selections/deselections are supported for backwards compatability -- please use new "
      "selection syntax for performance reasons\r\n"
      "\r\n[Everyday]\r\n# extra\r\n-  <.*\\.tmp$>\r\n-  /home/ann/.cache\r\n+  /home/ann  /s\r\n"
      "\r\n[Sunday]\r\n\r\n[Monday]\r\n\r\n[Tuesday]\r\n\r\n[Wednesday]\r\n\r\n[Thursday]\r\n\r\n[Friday]\r\n"
      "\r\n[Saturday]\r\n\r\n[Weekdays]\r\n"
      "\r\n[Weekend]\r\n%  <\\.zip$>\r\n+  $WDI\r\n"
      "\r\n";
  EXPECT_EQ(formatSelections(settings->config, "# extra\r\n"), expected);
}

// SQL lines stay in their own section: nothing follows the last section
// that a reader would count to the weekend.
TEST_F(ServiceFileTest, SqlLinesStayInTheirSection) {
  ASSERT_EQ(read("[Monday]\n+ \"$SQL:\\(local)\\sales\"\n- \"$SQL:\\(local)\\tmp\"\n"), SelectionsFileResult::kRead);
  const std::string text = formatSelections(settings->config, "");
  EXPECT_EQ(text.substr(text.size() - 15), "\r\n[Weekend]\r\n\r\n");
  ASSERT_EQ(writeSelections_scheduler(text, selFile), 0);
  freeSelections(settings->config);
  ASSERT_EQ(scheduler::readSelections(settings->config, settings->run, selFile), SelectionsFileResult::kRead);
  EXPECT_EQ(fileRecords(2), (std::vector<std::string>{"7|\"$SQL:\\(local)\\tmp\"|0",
                                                             "6|\"$SQL:\\(local)\\sales\"|0"}));
  EXPECT_TRUE(fileRecords(kWeekend).empty());
}

struct ReadCase {
  const char* name;
  std::string bytes;
  SelectionsFileResult result;
  int64_t errors;
};

// Bad lines are never taken for a missing file, and every good line is
// still read.
TEST_F(ServiceFileTest, ReaderResults) {
  const ReadCase cases[] = {
      {"empty", "", SelectionsFileResult::kMissing, 0},
      {"only a byte-order mark", "\xFF\xFE", SelectionsFileResult::kRead, 0},
      {"one bad operator", "* /x\n+ /good\n", SelectionsFileResult::kBadLines, 1},
      {"two bad lines", "* /x\n+ /good\n[Holiday]\n", SelectionsFileResult::kBadLines, 2},
      {"'&' and '^' and '$'", "& /kept\n^ /comment\n$ /ignored\n+ /good\n", SelectionsFileResult::kRead, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t errors = -1;
    EXPECT_EQ(read(c.bytes, &errors), c.result);
    EXPECT_EQ(errors, c.errors);
  }
  EXPECT_EQ(fileRecords(kEveryday), (std::vector<std::string>{"0|/kept|0", "2|/good|0"}));
  freeSelections(settings->config);
  EXPECT_EQ(scheduler::readSelections(settings->config, settings->run, tmp.file("absent.sel")),
            SelectionsFileResult::kMissing);
}

// The engine's reader has no '&': the service never writes one.
TEST_F(ServiceFileTest, AmpersandLinesAreNeverWritten) {
  ASSERT_EQ(read("& /kept\n+ /good\n"), SelectionsFileResult::kRead);
  std::string text = formatSelections(settings->config, "");
  EXPECT_EQ(text.find("/kept"), std::string::npos);
  int64_t errors = 0;
  freeSelections(settings->config);
  writeFile(selFile, "& /kept\n");
  EXPECT_EQ(vorn::readSelections(settings->config, settings->run, selFile, &errors), SelectionsFileResult::kRead);
  EXPECT_EQ(errors, 1);
}

// A file the service may not change can still be read.
TEST_F(ServiceFileTest, UnchangeableFileIsRead) {
  writeFile(selFile, "+ /good\n");
  if (runShell("chattr +i " + shellQuote(selFile) + " 2>/dev/null") != 0)
    GTEST_SKIP() << "this file system cannot mark a file immutable";
  freeSelections(settings->config);
  const SelectionsFileResult result = scheduler::readSelections(settings->config, settings->run, selFile);
  runShell("chattr -i " + shellQuote(selFile));
  EXPECT_EQ(result, SelectionsFileResult::kRead);
  EXPECT_EQ(fileRecords(kEveryday), std::vector<std::string>{"2|/good|0"});
}

// However many selections there are, every one is written.
TEST_F(ServiceFileTest, LargeSetsAreWrittenWhole) {
  const std::string gui(kGuiOrigin);
  const std::string longName(200, 'n');
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(addSelectionLine(settings->config, settings->run, i % kSelectionDays, '+',
                               "/d" + std::to_string(i) + "/" + longName, gui),
              0);
  ASSERT_EQ(writeSelections_scheduler(formatSelections(settings->config, ""), selFile), 0);
  EXPECT_GT(readFile(selFile).size(), 800000u);
  freeSelections(settings->config);
  ASSERT_EQ(scheduler::readSelections(settings->config, settings->run, selFile), SelectionsFileResult::kRead);
  size_t count = 0;
  for (int day = 0; day < kSelectionDays; ++day) count += fileRecords(day).size();
  EXPECT_EQ(count, 2000u);
}

// A write that fails at any step leaves the old file as it was, and no
// temporary file behind.
TEST_F(ServiceFileTest, FailedWriteKeepsTheOldFile) {
  const std::string old("\xFF\xFE+\0 \0/\0o\0l\0d\0", 14);
  struct Fault {
    platform::SystemCall call;
    int err;
  };
  for (const Fault& f : {Fault{platform::SystemCall::kOpen, EACCES}, Fault{platform::SystemCall::kWrite, ENOSPC},
                         Fault{platform::SystemCall::kFsync, EIO}, Fault{platform::SystemCall::kRename, EIO}}) {
    SCOPED_TRACE(static_cast<int>(f.call));
    writeFile(selFile, old);
    ASSERT_EQ(read(old), SelectionsFileResult::kRead);
    ASSERT_EQ(addSelectionLine(settings->config, settings->run, kEveryday, '+', "/new", std::string(kGuiOrigin)), 0);
    const std::string text = formatSelections(settings->config, "");
    {
      platform::FailNthCall fail(f.call, 1, f.err);
      EXPECT_EQ(writeSelections_scheduler(text, selFile), -1);
      EXPECT_TRUE(fail.fired());
    }
    EXPECT_NE(platform::getLastError(), 0u);
    EXPECT_EQ(readFile(selFile), old);
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
      files += e.path().filename().string().find("vorn.sel") != std::string::npos;
    EXPECT_EQ(files, 1u);
  }
}

// A real full disk: a small memory file system that the new file does not
// fit on.
TEST_F(ServiceFileTest, FullDiskKeepsTheOldFile) {
  const std::string folder = tmp.file("small");
  std::filesystem::create_directories(folder);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string f;
    ~Unmount() { ::umount(f.c_str()); }
  } unmount{folder};
  const std::string file = folder + "/vorn.sel";
  const std::string gui(kGuiOrigin);
  ASSERT_EQ(addSelectionLine(settings->config, settings->run, kEveryday, '+', "/old", gui), 0);
  ASSERT_EQ(writeSelections_scheduler(formatSelections(settings->config, ""), file), 0);
  const std::string old = readFile(file);
  for (int i = 0; i < 400; ++i)
    ASSERT_EQ(addSelectionLine(settings->config, settings->run, kEveryday, '+',
                               "/d" + std::to_string(i) + std::string(200, 'x'), gui),
              0);
  EXPECT_EQ(writeSelections_scheduler(formatSelections(settings->config, ""), file), -1);
  EXPECT_EQ(platform::getLastError(), platform::kErrorDiskFull);
  EXPECT_EQ(readFile(file), old);
}

}  // namespace
}  // namespace vorn::test
