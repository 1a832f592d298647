// Downloads that go wrong once, as the user meets them: the engine program on
// a program folder of its own with the local vault folder (slot 0) and one
// remote vault (slot 1), a winsvc test server or the S3 fault peer. One
// download of a block object arrives with a byte flipped, is answered once
// that the object is missing, or hangs half-way, while the stored object
// stays whole. None of that may drop a vault's record of the block: the run
// reads the object again, and a stop ends the transfer and judges nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/vaults/backends/s3/s3vault_fixture.h"
#include "engine/vaults/backends/winsvc/winsvc_server.h"
#include "engine/vaults/slots/vault_slots.h"

namespace vorn::test {
namespace {

constexpr int kRemote = 1;

enum class Peer { Winsvc, S3 };
enum class Fault { Flip, Missing, Hang };

class DownloadFaults : public EngineFolder, public ::testing::WithParamInterface<Peer> {
 protected:
  void SetUp() override {
    if (GetParam() == Peer::Winsvc) {
      winsvc = std::make_unique<WinsvcServer>();
      ASSERT_GT(winsvc->port(), 0);
      setenv("VORN_CA_SOURCE", winsvc->caFile().c_str(), 1);
    } else {
      s3 = std::make_unique<FaultPeer>();
      ASSERT_GT(s3->port(), 0);
    }
    setenv("VORN_S3_RETRY_PAUSE_MS", "0", 1);
    EngineFolder::SetUp();
    useVaults(true, true);
    Settings keys;
    keys.config.path = dir.path();
    keys.config.baseName = "vorn";
    ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, 0, kKcIdentity, "", computer, "acct", "example.com", "",
                                  "", 0, 0));
    if (winsvc)
      ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, kRemote, VDB_WINSVC, "remote", "127.0.0.1", "acct",
                                    "vault-pass-1", "127.0.0.1", "1", winsvc->port(), winsvc->port()));
    else
      ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, kRemote, VDB_S3, "remote", "http://127.0.0.1",
                                    "AKIDEXAMPLE", "secret", "", "1", s3->port(), 0));
    ASSERT_EQ(0, run({"-pwe", "correct horse battery"}).status);
    writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + tree() + " /s\n");
    std::filesystem::create_directories(tree() + "/sub");
    writeFile(tree() + "/a.txt", "first file\n");
    writeFile(tree() + "/large.bin", noise(2 * 1024 * 1024 + 77, 3));
    writeFile(tree() + "/sub/b.bin", noise(700000, 4));
    const EngineExit r = run({"-upload"});
    ASSERT_EQ(0, r.status) << r.output;
    recorded = remoteBlocks();
    ASSERT_NE("0\n", recorded);
  }

  void TearDown() override {
    for (const char* name : {"VORN_CA_SOURCE", "VORN_S3_RETRY_PAUSE_MS", "VORN_TRANSFER_STALL_S"}) unsetenv(name);
    EngineFolder::TearDown();
  }

  void useVaults(bool local, bool remote) {
    writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\npublicIPLookup=0\n[Backup]\ndolocal=" +
                                        std::to_string(local ? 1 : 0) + "\ndoremote=" + std::to_string(remote ? 1 : 0) +
                                        "\nlocalfirst=0\nvault=" + vaultFolder() + "\n");
  }

  std::string tree() const { return data.file("tree"); }
  std::string localFolder() const { return vaultFolder() + "/vorn/acct/vault/example.com/" + computer; }
  std::string remoteBlocks() {
    return sql("SELECT COUNT(*) FROM Blocks;",
               dir.file(vaultDBFileName(kRemote, winsvc ? VDB_WINSVC : VDB_S3)));
  }

  // The next download of a block object from the remote vault meets the fault once.
  void fault(Fault f) {
    if (winsvc) {
      winsvc->setMode(f == Fault::Flip ? "flipget" : f == Fault::Missing ? "get404" : "hangget", 1);
      return;
    }
    ASSERT_TRUE(s3->fault(f == Fault::Flip ? "flip" : f == Fault::Missing ? "missing" : "hang"));
  }
  std::string problems() { return sql("SELECT type,msg FROM Message WHERE type IN ('Error','Warning','Fatal Error');"); }
  bool hanging() const { return winsvc ? winsvc->count("hang") > 0 : s3->hung() > 0; }

  // A restore of the tree from the remote vault alone, started.
  std::unique_ptr<platform::ChildProcess> startRestore(const std::string& name) {
    useVaults(false, true);
    return start({"-r", dir.file(name) + "/", tree(), "1", "M", "1"});
  }
  bool restoredWhole(const std::string& name) {
    std::string differences;
    return runShell("diff -r '" + tree() + "' '" + dir.file(name) + tree() + "'", &differences) == 0;
  }

  // Waits (bounded) for the engine to end: its exit, or none when it is
  // still running then.
  static bool endsWithin(platform::ChildProcess& engine, int seconds, EngineExit& exit) {
    const platform::Deadline bound = platform::deadlineAfter(seconds);
    std::string chunk;
    while (platform::readChildOutput(engine, chunk, bound) == platform::ReadStatus::Data) exit.output += chunk;
    platform::ExitStatus status;
    if (!platform::waitChild(engine, bound, status)) return false;
    exit.status = status.exited ? status.exitCode : -1;
    return true;
  }

  std::unique_ptr<WinsvcServer> winsvc;
  std::unique_ptr<FaultPeer> s3;
  TempDir data;
  // The winsvc server's user names it; each test has a peer of its own.
  const std::string computer = "pc-one";
  std::string recorded;  // the remote vault's count of blocks after the backup
};

// A restore from the remote vault alone whose one download arrives spoilt,
// or is answered once as missing, reads the block again: every file comes
// back and the vault keeps every record.
TEST_P(DownloadFaults, ARestoreReadsAgainWhatArrivedSpoiltOrMissingOnce) {
  for (const Fault f : {Fault::Flip, Fault::Missing}) {
    const std::string name = f == Fault::Flip ? "flip" : "missing";
    SCOPED_TRACE(name);
    fault(f);
    EngineExit r = finish(*startRestore(name));
    EXPECT_EQ(0, r.status) << r.output << problems();
    EXPECT_TRUE(restoredWhole(name));
    EXPECT_EQ(recorded, remoteBlocks());
  }
}

// Every Error line counts in the run's result: a download answered once as
// missing and read again is said in a Warning, so the restore that ends
// with success wrote no Error line, nor did the backup before it.
TEST_P(DownloadFaults, ADownloadReadAgainLeavesNoErrorLineInARunThatSucceeds) {
  fault(Fault::Missing);
  const EngineExit r = finish(*startRestore("again"));
  EXPECT_EQ(0, r.status) << r.output << problems();
  EXPECT_TRUE(restoredWhole("again"));
  const std::string logs = sessionLogs();
  for (const char* label : {"] Error   : ", "] Fatal Error: "}) {
    const size_t at = logs.find(label);
    EXPECT_EQ(std::string::npos, at) << logs.substr(at == std::string::npos ? 0 : at, 300);
  }
}

// "-synclocal" copies blocks the local vault lost back from the remote
// vault: a copy that arrives spoilt, or is answered once as missing, is
// fetched again; the remote vault keeps every record and the local vault
// restores alone.
TEST_P(DownloadFaults, SyncLocalFetchesAgainWhatArrivedSpoiltOrMissingOnce) {
  for (const Fault f : {Fault::Flip, Fault::Missing}) {
    SCOPED_TRACE(f == Fault::Flip ? "flip" : "missing");
    // The largest local block object is lost.
    std::string largest;
    uintmax_t most = 0;
    for (const auto& e : std::filesystem::directory_iterator(localFolder()))
      if (std::regex_match(e.path().filename().string(), std::regex("[0-9a-f]{64}")) && e.file_size() > most) {
        most = e.file_size();
        largest = e.path().string();
      }
    ASSERT_FALSE(largest.empty());
    std::filesystem::remove(largest);
    fault(f);
    useVaults(true, true);
    const EngineExit r = run({"-synclocal", "1"});
    EXPECT_EQ(0, r.status) << r.output << problems();
    EXPECT_TRUE(std::filesystem::exists(largest));
    EXPECT_EQ(recorded, remoteBlocks());
  }
  useVaults(true, false);
  const EngineExit r = run({"-r", dir.file("local") + "/", tree(), "1", "M", "1"});
  EXPECT_EQ(0, r.status) << r.output << problems();
  EXPECT_TRUE(restoredWhole("local"));
}

// SIGTERM while a download hangs: the stop ends the transfer, the engine
// ends, no record is dropped, and the next restore brings every file back.
TEST_P(DownloadFaults, AStopDuringAHungDownloadEndsItAndDropsNothing) {
  fault(Fault::Hang);
  auto engine = startRestore("stopped");
  EngineExit stopped;
  const platform::Deadline patience = platform::deadlineAfter(kPatienceSeconds);
  while (!hanging()) {
    std::string chunk;
    const auto next = std::min(patience, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    const platform::ReadStatus read = platform::readChildOutput(*engine, chunk, next);
    if (read == platform::ReadStatus::Data) stopped.output += chunk;
    ASSERT_TRUE(read == platform::ReadStatus::Data || read == platform::ReadStatus::TimedOut)
        << "the restore ended before its download hung\n" << stopped.output;
    ASSERT_LT(std::chrono::steady_clock::now(), patience);
  }
  ASSERT_EQ(0, kill(engine->pid(), SIGTERM));
  ASSERT_TRUE(endsWithin(*engine, 15, stopped)) << "still running 15 s after SIGTERM";
  EXPECT_NE(-1, stopped.status) << stopped.output;
  EXPECT_EQ(recorded, remoteBlocks());

  const EngineExit r = finish(*startRestore("after"));
  EXPECT_EQ(0, r.status) << r.output << problems();
  EXPECT_TRUE(restoredWhole("after"));
}

// A download whose peer falls silent is ended by the stall time-out (made
// short here) and tried again: the restore completes on its own.
TEST_P(DownloadFaults, AStalledDownloadIsEndedAndTriedAgain) {
  setenv("VORN_TRANSFER_STALL_S", "2", 1);
  fault(Fault::Hang);
  auto engine = startRestore("stalled");
  EngineExit r;
  ASSERT_TRUE(endsWithin(*engine, 300, r)) << "the stalled download was never ended";
  EXPECT_EQ(0, r.status) << r.output << problems();
  EXPECT_TRUE(hanging());
  EXPECT_TRUE(restoredWhole("stalled"));
  EXPECT_EQ(recorded, remoteBlocks());
}

INSTANTIATE_TEST_SUITE_P(Peers, DownloadFaults, ::testing::Values(Peer::Winsvc, Peer::S3),
                         [](const ::testing::TestParamInfo<Peer>& info) {
                           return std::string(info.param == Peer::Winsvc ? "Winsvc" : "S3");
                         });

}  // namespace
}  // namespace vorn::test
