// Settings and databases that are not regular files: a link to a device that
// never ends, a FIFO that never gets a writer. The command ends with an error
// and a line that says what is wrong, and the file is left as it was. The
// harness's bound on each run guards against a hang; it measures nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "engine/control/engine_fixture.h"
#include "platform/fs/files.h"

using namespace vorn::test;

namespace {

struct SpecialFile {
  const char* name;
  const char* file;  // in the program folder
  bool fifo;         // else a link to /dev/zero
  std::vector<std::string> args;
  const char* line;  // in the output
};

void PrintTo(const SpecialFile& c, std::ostream* os) { *os << c.name; }

class NotARegularFile : public EngineFolder, public ::testing::WithParamInterface<SpecialFile> {};

// What the path is: "fifo", "link to <target>", "other" or "missing".
std::string kindOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "missing";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISLNK(st.st_mode)) {
    char target[256] = {};
    return readlink(path.c_str(), target, sizeof target - 1) > 0 ? "link to " + std::string(target) : "link";
  }
  return "other";
}

}  // namespace

TEST_P(NotARegularFile, EndsTheCommandAndStaysAsItWas) {
  const SpecialFile& c = GetParam();
  const std::string path = dir.file(c.file);
  EXPECT_TRUE(platform::removeFileIfPresent(path).ok());
  if (c.fifo)
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
  else
    ASSERT_EQ(0, symlink("/dev/zero", path.c_str()));
  const std::string before = kindOf(path);
  EngineExit r = run(c.args);
  EXPECT_NE(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find(c.line)) << r.output;
  EXPECT_EQ(before, kindOf(path));
}

const std::vector<std::string> kConnect{"-connect"};
const std::vector<std::string> kSetting{"-settings", "organization", "other"};
const char* const kIniUnread = "readINI() returned error code -1\n";
const char* const kIniLeft = "] cannot be read (-1); it is left as it is\n";
const char* const kNotAKeyChain = "vorn.key] cannot be read whole (-51)";
const char* const kNotADatabase = "status.db] is not a regular file (a FIFO, a device or a folder); it is not opened";

INSTANTIATE_TEST_SUITE_P(Engine, NotARegularFile,
                         ::testing::Values(SpecialFile{"IniLinkToZero", "vorn.ini", false, kConnect, kIniUnread},
                                           SpecialFile{"IniFifo", "vorn.ini", true, kConnect, kIniUnread},
                                           SpecialFile{"IniLinkToZeroSetting", "vorn.ini", false, kSetting, kIniLeft},
                                           SpecialFile{"IniFifoSetting", "vorn.ini", true, kSetting, kIniLeft},
                                           SpecialFile{"KeyChainFifo", "vorn.key", true, kConnect, kNotAKeyChain},
                                           SpecialFile{"StatusDbFifo", "status.db", true, kConnect, kNotADatabase}),
                         [](const auto& info) { return std::string(info.param.name); });
