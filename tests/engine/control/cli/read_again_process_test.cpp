// A backup that reads every file again ("-upload 1") stopped in the middle,
// by each signal a user or the service sends: what the catalogue recorded
// before stays restorable, and a file deleted before the next backup keeps
// its older version.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "engine/control/engine_fixture.h"
#include "platform/fs/files.h"

namespace vorn {
namespace {

using test::EngineExit;

constexpr int kFiles = 1500;

std::string name(int i) { return "d" + std::to_string(i % 20) + "/f" + std::to_string(i); }
std::string content(int i) { return test::noise(9000 + static_cast<size_t>(i % 97) * 37, 100 + static_cast<uint32_t>(i)); }

struct StopCase {
  const char* name;
  int signal;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ForcedBackupStopped : public test::SelectedTree, public ::testing::WithParamInterface<StopCase> {
 protected:
  std::string fsDB() const { return dir.file("fs.db"); }
  // One number from fs.db, which a running engine may be writing: -1 when
  // it cannot be read now.
  int64_t count(const std::string& query) {
    const std::string out = sql(query, fsDB());
    return out.empty() || out.find_first_not_of("0123456789\n") != std::string::npos ? -1 : std::stoll(out);
  }

  // Every file of the tree restores with its content (all of them, or all
  // but the one left out).
  void expectRestores(const std::string& into) {
    const EngineExit r = run({"-r", into + "/", tree(), "1", "M", "1"});
    EXPECT_EQ(0, r.status) << r.output;
    int missing = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = into + "/" + tree() + "/" + name(i);
      if (!platform::pathExists(path) || test::readFile(path) != content(i)) ++missing;
    }
    EXPECT_EQ(0, missing) << "files that did not restore whole";
  }
};

TEST_P(ForcedBackupStopped, KeepsEveryVersionRestorable) {
  for (int i = 0; i < kFiles; ++i) {
    std::filesystem::create_directories(std::filesystem::path(tree() + "/" + name(i)).parent_path());
    test::writeFile(tree() + "/" + name(i), content(i));
  }
  const EngineExit first = run({"-upload"});
  ASSERT_EQ(0, first.status) << first.output;
  ASSERT_EQ(kFiles, count("SELECT COUNT(*) FROM Files WHERE inodeID!=0;"));

  auto engine = start({"-upload", "1"});
  // The run has queued every file to be read again and goes on to read them.
  const std::string queued = "SELECT COUNT(DISTINCT fileID) FROM Files WHERE inodeID=0;";
  bool reading = false;
  for (int i = 0; i < 5000 && !reading; ++i) reading = count(queued) == kFiles;
  ASSERT_TRUE(reading);
  ASSERT_EQ(0, ::kill(engine->pid(), GetParam().signal));
  const EngineExit stopped = finish(*engine);
  EXPECT_NE(0, stopped.status) << stopped.output;
  ASSERT_GT(count(queued), 0) << "the run was to be stopped before it read every file";

  expectRestores(dir.file("after-stop"));

  // Deleted before the next backup: its version stays, and each file keeps
  // one version, the one read last.
  const std::string deleted = tree() + "/" + name(7);
  std::filesystem::remove(deleted);
  const EngineExit next = run({"-upload"});
  EXPECT_EQ(0, next.status) << next.output;
  EXPECT_EQ(0, count(queued));
  EXPECT_EQ(kFiles, count("SELECT COUNT(*) FROM Files WHERE inodeID!=0;"));
  expectRestores(dir.file("after-next"));
}

INSTANTIATE_TEST_SUITE_P(Signals, ForcedBackupStopped,
                         ::testing::Values(StopCase{"SIGKILL", SIGKILL}, StopCase{"SIGTERM", SIGTERM},
                                           StopCase{"SIGINT", SIGINT}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn
