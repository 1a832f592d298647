// Two copies of one program folder (the same identity, the same vault) that
// both back up: neither may delete from the vault the blocks that only the
// other's catalogue records, and each says what it found.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/control/engine_fixture.h"

namespace vorn::test {
namespace {

class SharedVault : public SelectedTree {
 public:
  // The engine of the copy, run from the copy's program folder.
  EngineExit runCopy(const std::vector<std::string>& args) {
    platform::SpawnRequest request;
    request.argv.push_back(copy.file("vorn"));
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.workingFolder = copy.path();
    platform::ChildProcess engine;
    EXPECT_EQ(0u, platform::spawnChild(request, engine));
    return finish(engine);
  }

  // The whole program folder copied, as to a second computer, without the
  // vault folder that lies inside it here.
  void copyProgramFolder() {
    ASSERT_EQ(0, runShell("cp -a '" + dir.path() + "/.' '" + copy.path() + "/' && rm -rf '" + copy.file("vault") + "'"));
  }

  // Restores the file's newest version through the copy below a fresh
  // destination; its content, or "" when it failed.
  std::string restoredByCopy(const std::string& file) {
    const std::string destination = copy.file("restored" + std::to_string(++restores)) + "/";
    const EngineExit exit = runCopy({"-r", destination, file, "1", "M", "1"});
    if (exit.status != 0) return "";
    std::string content;
    (void)runShell("cat '" + destination + file + "'", &content);
    return content;
  }

  TempDir copy;
  int restores = 0;
};

TEST_F(SharedVault, ACleanUpKeepsTheBlocksOfAnotherCopyOfTheProgramFolder) {
  const std::string first = noise(90000, 1);
  writeFile(tree() + "/first.bin", first);
  ASSERT_EQ(0, run({"-upload", "0"}).status);
  copyProgramFolder();
  // The copy backs up a file the original never saw: its blocks are in the
  // vault, recorded only in the copy's catalogue.
  const std::string only = tree() + "/only-in-the-copy.bin";
  const std::string content = noise(120000, 2);
  writeFile(only, content);
  const EngineExit copied = runCopy({"-upload", "0"});
  ASSERT_EQ(0, copied.status) << copied.output;
  std::filesystem::remove(only);

  const EngineExit cleanup = run({"-cleanupvaults"});
  EXPECT_NE(0, cleanup.status) << cleanup.output;
  const std::string logs = sessionLogs();
  EXPECT_NE(std::string::npos, logs.find("Warning : Another catalogue backs up to vault")) << logs;
  EXPECT_NE(std::string::npos, logs.find("in program folder [" + copy.path() + "]")) << logs;
  EXPECT_NE(std::string::npos, logs.find("Error   : Nothing is deleted from vault")) << logs;
  EXPECT_TRUE(content == restoredByCopy(only)) << "the copy cannot restore its file";

  // The original's backups go on, and its retention deletes nothing: the
  // version it ages away is the copy's newest.
  writeIni({"retention=3650", "versions=1"});
  writeFile(tree() + "/first.bin", noise(90000, 3));
  const EngineExit backup = run({"-upload", "0"});
  EXPECT_EQ(0, backup.status) << backup.output;
  EXPECT_NE(std::string::npos, sessionLogs().find("Warning : Nothing is deleted from vault")) << sessionLogs();
  EXPECT_TRUE(first == restoredByCopy(tree() + "/first.bin")) << "the copy cannot restore its version";
  EXPECT_TRUE(content == restoredByCopy(only)) << "the copy cannot restore its file";
}

}  // namespace
}  // namespace vorn::test
