// What a backup run says of itself, as the scheduling service and the user
// read it: the engine program on a program folder of its own whose one vault
// is an S3 vault on the fault peer. A run whose own closing check finds
// blocks missing, or whose catalogue copy did not reach the vault, is no
// success; the next run stores what was lost, and every version restores.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/vaults/backends/s3/s3vault_fixture.h"
#include "engine/vaults/slots/vault_slots.h"

namespace vorn::test {
namespace {

constexpr int kRemote = 1;

class RunResult : public EngineFolder {
 protected:
  void SetUp() override {
    peer = std::make_unique<FaultPeer>();
    ASSERT_GT(peer->port(), 0);
    setenv("VORN_S3_RETRY_PAUSE_MS", "0", 1);
    EngineFolder::SetUp();
    writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\npublicIPLookup=0\n[Backup]\ndolocal=0\ndoremote=1\n"
                                    "localfirst=0\nvault=" + vaultFolder() + "\n");
    Settings keys;
    keys.config.path = dir.path();
    keys.config.baseName = "vorn";
    ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, kRemote, VDB_S3, "remote", "http://127.0.0.1",
                                  "AKIDEXAMPLE", "secret", "", "1", peer->port(), 0));
    ASSERT_EQ(0, run({"-pwe", "correct horse battery"}).status);
    writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + tree() + " /s\n");
    std::filesystem::create_directories(tree() + "/sub");
    writeFile(tree() + "/a.txt", "first file\n");
    writeFile(tree() + "/large.bin", noise(2 * 1024 * 1024 + 77, 3));
    writeFile(tree() + "/sub/b.bin", noise(700000, 4));
  }

  void TearDown() override {
    unsetenv("VORN_S3_RETRY_PAUSE_MS");
    EngineFolder::TearDown();
  }

  std::string tree() const { return data.file("tree"); }
  std::string errors() { return sql("SELECT type,msg FROM Message WHERE type IN ('Error','Fatal Error');"); }
  // The session's last line of its end.
  std::string exitLine() {
    const std::string logs = sessionLogs();
    const size_t at = logs.rfind("Exiting ");
    return at == std::string::npos ? std::string() : logs.substr(at, logs.find('<', at) - at);
  }

  // The tree restored from the vault: whether it matches the source byte
  // for byte.
  bool restoresWhole(const std::string& name) {
    const EngineExit r = run({"-r", dir.file(name) + "/", tree(), "1", "M", "1"});
    std::string differences;
    return r.status == 0 && runShell("diff -r '" + tree() + "' '" + dir.file(name) + tree() + "'", &differences) == 0;
  }

  std::unique_ptr<FaultPeer> peer;
  TempDir data;
};

// The vault answers 200 to two block uploads it never stores. The run's
// closing check finds them missing: the run ends with errors, not "no
// errors", and the next run stores them again, so that every file restores.
TEST_F(RunResult, BlocksTheClosingCheckFindsMissingFailTheRunAndTheNextRunStoresThem) {
  ASSERT_TRUE(peer->lose(2));
  EngineExit r = run({"-upload"});
  EXPECT_NE(0, r.status) << r.output;
  const std::string logs = sessionLogs();
  EXPECT_NE(std::string::npos, logs.find("Could not find block"));
  EXPECT_EQ(std::string::npos, exitLine().find("no errors")) << exitLine();
  EXPECT_NE("", errors());

  r = run({"-upload"});
  EXPECT_EQ(0, r.status) << r.output << errors();
  EXPECT_TRUE(restoresWhole("restored"));
}

// The local vault's meta folder has a folder where the catalogue copy goes:
// the copy cannot be stored there. The run is no success, and once the way
// is clear the next run stores the copy.
class LocalRunResult : public SelectedTree {};

TEST_F(LocalRunResult, ARunWhoseCatalogueCopyDidNotReachTheVaultIsNoSuccess) {
  writeFile(tree() + "/a.txt", noise(300000, 1));
  const std::string blocked = vaultFolder() + "/vorn/acct/meta/example.com/pc-one/fs.rdb";
  std::filesystem::create_directories(blocked + "/in-the-way");
  EngineExit r = run({"-upload"});
  EXPECT_NE(0, r.status) << r.output;
  EXPECT_NE("", sql("SELECT msg FROM Message WHERE type='Error' AND msg LIKE '%catalogue copy [fs.rdb]%';"));

  std::filesystem::remove_all(blocked);
  r = run({"-upload"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(std::filesystem::is_regular_file(blocked));
}

}  // namespace
}  // namespace vorn::test
