// The local vault as the engine makes and drops it, seen from outside: the
// folders and objects it creates are the owner's alone, and a vault that
// fails its start-up check is left out of the run without the user's
// settings being changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/config/ini.h"
#include "engine/foundation/config/settings.h"
#include "platform/fs/files.h"

namespace vorn::test {
namespace {

class VaultFolder : public EngineFolder {
 protected:
  // Every entry below the folder with its permission bits, folders first.
  void collect(const std::string& folder, std::vector<std::string>& folders, std::vector<std::string>& files) {
    std::vector<platform::DirEntry> entries;
    ASSERT_TRUE(platform::listDirectory(folder, entries).ok()) << folder;
    for (const auto& entry : entries) {
      const std::string path = platform::joinPath(folder, entry.name);
      if (entry.info.isDir) {
        folders.push_back(path);
        collect(path, folders, files);
      } else {
        files.push_back(path);
      }
    }
  }
  static uint32_t modeOf(const std::string& path) { return platform::statPath(path).mode & 0777; }
};

TEST_F(VaultFolder, FoldersAndObjectsTheEngineCreatesAreTheOwnersAlone) {
  ASSERT_FALSE(platform::pathExists(vaultFolder()));
  EngineExit connect = run({"-connect"});
  ASSERT_EQ(0, connect.status) << connect.output;

  std::vector<std::string> folders{vaultFolder()}, files;
  collect(vaultFolder(), folders, files);
  ASSERT_GT(folders.size(), 1u);
  ASSERT_FALSE(files.empty());  // the job's status.db copy, from a 0644 file
  for (const std::string& folder : folders) EXPECT_EQ(0700u, modeOf(folder)) << folder;
  for (const std::string& file : files) EXPECT_EQ(0600u, modeOf(file)) << file;
}

// The vault folder lies under a regular file, so it cannot be made: the run
// goes without it exactly as before, and the settings written afterwards
// still hold the user's local vault.
TEST_F(VaultFolder, AVaultThatFailsAtStartUpStaysInTheSettings) {
  writeFile(dir.file("blocker"), "not a folder");
  const std::string vault = dir.file("blocker") + "/vault";
  writeIni({"vault=" + vault});

  EngineExit connect = run({"-connect"});
  EXPECT_EQ(exitByte(911), connect.status);
  EXPECT_NE(std::string::npos, connect.output.find("Both remote and local backups are turned off in INI"));

  ASSERT_EQ(0, run({"-settings", "billcode", "B-7"}).status);
  Settings written;
  ASSERT_EQ(0, parseINI(written.config, dir.file("vorn.ini")));
  EXPECT_EQ(1, written.config.dolocal);
  EXPECT_EQ(vault, written.config.vault);
  EXPECT_EQ("B-7", written.config.billcode);

  EngineExit dump = run({"-dump", "not-the-master"});
  EXPECT_EQ(0, dump.status);
  EXPECT_NE(std::string::npos, dump.output.find("dolocal:    [1]")) << dump.output;
}

// A relative vault folder names one place whatever folder a run starts in:
// given on the command line it is taken against that command's folder and
// written whole; one already in the INI file is taken against the program
// folder.
TEST_F(VaultFolder, ARelativeVaultFolderNamesOnePlace) {
  TempDir elsewhere;
  ASSERT_EQ(0, runIn(elsewhere.path(), {"-settings", "vault", "rel-vault"}).status);
  Settings written;
  ASSERT_EQ(0, parseINI(written.config, dir.file("vorn.ini")));
  EXPECT_EQ(elsewhere.file("rel-vault"), written.config.vault);

  writeIni({"vault=held/in/ini"});
  TempDir other;
  EngineExit connect = runIn(other.path(), {"-connect"});
  EXPECT_EQ(0, connect.status) << connect.output;
  EXPECT_TRUE(platform::pathExists(dir.file("held/in/ini")));
  EXPECT_FALSE(platform::pathExists(other.file("held")));
}

}  // namespace
}  // namespace vorn::test
