// A synchronisation stopped by SIGTERM is a stop, not a vault failure: the
// engine program on a program folder of its own with a winsvc test server
// whose listing of the vault's data folder, or upload of a block, hangs
// until the client goes. The
// run ends with the code of a close request and says it was stopped; it
// names no vault as unavailable and no content as lacking its blocks.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/vaults/backends/winsvc/winsvc_server.h"
#include "engine/vaults/slots/vault_slots.h"

namespace vorn::test {
namespace {

class StoppedSync : public EngineFolder {
 protected:
  void SetUp() override {
    server = std::make_unique<WinsvcServer>();
    ASSERT_GT(server->port(), 0);
    setenv("VORN_CA_SOURCE", server->caFile().c_str(), 1);
    EngineFolder::SetUp();
    Settings keys;
    keys.config.path = dir.path();
    keys.config.baseName = "vorn";
    ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, 1, VDB_WINSVC, "winsvc-test", "127.0.0.1", "acct",
                                  "vault-pass-1", "127.0.0.1", "1", server->port(), server->port()));
    ASSERT_EQ(0, run({"-pwe", "correct horse battery"}).status);
    std::filesystem::create_directories(tree());
    writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + tree() + " /s\n");
    for (int i = 0; i < 6; ++i) writeFile(tree() + "/f" + std::to_string(i) + ".bin", noise(40000 + i * 311, i));
  }

  void TearDown() override {
    unsetenv("VORN_CA_SOURCE");
    EngineFolder::TearDown();
  }

  void useVaults(bool local, bool remote) {
    writeIni({"dolocal=" + std::to_string(local ? 1 : 0), "doremote=" + std::to_string(remote ? 1 : 0)});
  }

  // Starts -sync, stops it with SIGTERM once the server holds the request
  // that the mode hangs ("hangdir": the listing of the vault's data folder,
  // "hangput": the upload of a block), and gives its end.
  EngineExit syncStoppedAt(const std::string& mode) {
    server->setMode(mode, 1);
    auto engine = start({"-sync"});
    bool hanging = false;
    for (int i = 0; i < 6000 && !hanging; ++i) {
      hanging = server->count(mode) > 0;
      if (!hanging) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(hanging) << "the request never reached the server";
    EXPECT_EQ(0, kill(engine->pid(), SIGTERM));
    return finish(*engine);
  }

  void expectAStopAlone(const EngineExit& r) {
    EXPECT_EQ(exitByte(717), r.status) << r.output;
    const std::string log = sessionLogs();
    EXPECT_NE(std::string::npos, log.find("Stopped by a termination signal (SIGTERM)")) << log;
    for (const char* misnamed : {"is the only vault in use", "left out of this run", "no vault could give back",
                                 "Server side problem", "Cannot query"})
      EXPECT_EQ(std::string::npos, log.find(misnamed)) << misnamed << "\n" << log;
  }

  std::string tree() const { return data.file("tree"); }

  std::unique_ptr<WinsvcServer> server;
  TempDir data;
};

// What the vaults hold when -sync starts, and where it is stopped.
struct StopCase {
  const char* name;
  bool localAtBackup, remoteAtBackup;  // the vaults in use (local, winsvc) for the backup
  bool localAtSync, remoteAtSync;       // and for the synchronisation
  const char* hang;  // the winsvc test server's mode that holds the request at which SIGTERM comes
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

const StopCase kStops[] = {
    // The winsvc vault is the only vault in use.
    {"TheOnlyVaultListed", false, true, false, true, "hangdir"},
    // Both vaults hold every block.
    {"OneOfTwoVaultsListed", true, true, true, true, "hangdir"},
    // The winsvc vault, added after the backup, is brought up to date from
    // the local vault, which holds every block.
    {"BlocksCopiedToAVaultBehind", true, false, true, true, "hangput"},
};

class StoppedSyncAt : public StoppedSync, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StoppedSyncAt, IsAStopAlone) {
  const StopCase& c = GetParam();
  useVaults(c.localAtBackup, c.remoteAtBackup);
  const EngineExit backup = run({"-upload"});
  ASSERT_EQ(0, backup.status) << backup.output;
  useVaults(c.localAtSync, c.remoteAtSync);
  std::filesystem::remove_all(dir.file("logs"));
  expectAStopAlone(syncStoppedAt(c.hang));
}

INSTANTIATE_TEST_SUITE_P(Stops, StoppedSyncAt, ::testing::ValuesIn(kStops),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::test
