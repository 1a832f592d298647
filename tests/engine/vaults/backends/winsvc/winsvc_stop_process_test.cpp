// A stop always stops: the engine program backs up to the local vault, an S3
// vault on moto_server and a winsvc vault, one of which fails (the winsvc
// server is down or its certificate untrusted, or the S3 service is down),
// and is sent SIGTERM at moments picked at random from what the run has
// reached (its start, or a number of blocks in the local vault). Each time
// it must end within 15 s with 717. A complete backup afterwards, and then a
// restore of every version the catalogue lists, show that nothing the
// interrupted runs left behind is inconsistent.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/vaults/backends/webstor/webstor_fixture.h"
#include "engine/vaults/backends/winsvc/winsvc_server.h"

namespace vorn::test {
namespace {

constexpr int kS3Slot = 1;
constexpr int kWinsvcSlot = 2;
constexpr int kStopBoundSeconds = 15;
constexpr int kRounds = 3;

enum class Failing { WinsvcDown, WinsvcUntrusted, S3Down };

struct StopCase {
  const char* name;
  Failing failing;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

size_t filesBelow(const std::string& folder) {
  std::error_code error;
  size_t n = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    n += it->is_regular_file(error);
  return n;
}

// Has the process installed its SIGTERM handler? (Before that, the signal
// would end it as any program, before it could record anything.)
bool catchesSigterm(int pid) {
  std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  return false;
}

class StopAlwaysStops : public EngineFolder, public ::testing::WithParamInterface<StopCase> {
 protected:
  void SetUp() override {
    MotoPeer& moto = MotoPeer::shared();
    ASSERT_GT(moto.port, 0);
    server = std::make_unique<WinsvcServer>();
    ASSERT_GT(server->port(), 0);
    const Failing failing = GetParam().failing;
    if (failing == Failing::WinsvcUntrusted) {
      // The program folder's CA bundle comes from another CA than the one
      // that issued the server's certificate.
      other = std::make_unique<WinsvcServer>();
      setenv("VORN_CA_SOURCE", other->caFile().c_str(), 1);
    } else {
      setenv("VORN_CA_SOURCE", server->caFile().c_str(), 1);
    }
    if (failing == Failing::WinsvcDown) server->stop();
    setenv("VORN_S3_RETRY_PAUSE_MS", "0", 1);
    setenv("VORN_WINSVC_BUDGET_S", "2", 1);
    EngineFolder::SetUp();
    static int n = 0;
    computer = "stop-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\npublicIPLookup=0\n[Backup]\ndolocal=1\ndoremote=1\n"
                                    "vault=" + vaultFolder() + "\n");
    Settings keys;
    keys.config.path = dir.path();
    keys.config.baseName = "vorn";
    ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, 0, kKcIdentity, "", computer, "acct", "example.com", "",
                                  "", 0, 0));
    const int s3Port = failing == Failing::S3Down ? freeLoopbackPort() : moto.port;
    ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, kS3Slot, VDB_S3, "moto", "http://127.0.0.1", moto.keyId,
                                  moto.secret, "", "1", s3Port, 0));
    ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, kWinsvcSlot, VDB_WINSVC, "winsvc-test", "127.0.0.1",
                                  "acct", "vault-pass-1", "127.0.0.1", "1", server->port(), server->port()));
    ASSERT_EQ(0, run({"-pwe", "correct horse battery"}).status);
    writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + tree() + " /s\n");
  }

  void TearDown() override {
    for (const char* name : {"VORN_CA_SOURCE", "VORN_S3_RETRY_PAUSE_MS", "VORN_WINSVC_BUDGET_S"}) unsetenv(name);
    EngineFolder::TearDown();
  }

  std::string tree() const { return data.file("tree"); }
  std::string localVault() const { return vaultFolder() + "/vorn/acct/vault/example.com/" + computer; }

  // Writes the round's files and notes every content each name ever had.
  void writeRound(int round) {
    for (int i = 0; i < 120; ++i) {
      const std::string name = "d" + std::to_string(i % 6) + "/f" + std::to_string(i) + ".bin";
      // A third of the files change every round; the others stay.
      if (round > 0 && i % 3 != round % 3) continue;
      const std::string bytes = noise(16 * 1024 + static_cast<size_t>(i) * 97, static_cast<uint32_t>(round * 1000 + i));
      std::filesystem::create_directories(std::filesystem::path(tree() + "/" + name).parent_path());
      writeFile(tree() + "/" + name, bytes);
      contents[name].insert(bytes);
    }
    const std::string large = noise(3 * 1024 * 1024 + 11, static_cast<uint32_t>(round + 77));
    writeFile(tree() + "/large.bin", large);
    contents["large.bin"].insert(large);
  }

  // Starts a backup, sends SIGTERM once the local vault holds `blocks`
  // objects more than before (0: as soon as it runs), and requires the end
  // within the bound. False when the backup ended before the moment came.
  bool stopBackupAt(size_t blocks) {
    const size_t before = filesBelow(localVault());
    auto engine = start({"-upload"});
    std::string output, chunk;
    bool signalled = false;
    for (;;) {
      const platform::ReadStatus read =
          platform::readChildOutput(*engine, chunk, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
      if (read == platform::ReadStatus::Data) output += chunk;
      if (read == platform::ReadStatus::End || read == platform::ReadStatus::Failed) break;
      if (catchesSigterm(engine->pid()) && filesBelow(localVault()) >= before + blocks) {
        EXPECT_EQ(0, kill(engine->pid(), SIGTERM));
        signalled = true;
        break;
      }
    }
    const platform::Deadline bound = platform::deadlineAfter(kStopBoundSeconds);
    while (platform::readChildOutput(*engine, chunk, bound) == platform::ReadStatus::Data) output += chunk;
    platform::ExitStatus status;
    const bool ended = platform::waitChild(*engine, bound, status);
    EXPECT_TRUE(ended) << "still running " << kStopBoundSeconds << " s after SIGTERM\n" << output;
    if (!ended) return signalled;
    EXPECT_TRUE(status.exited) << "signal " << status.signal << "\n" << output;
    if (signalled) {
      EXPECT_EQ(exitByte(717), status.exitCode) << output;
    }
    return signalled;
  }

  // Every version the catalogue lists comes back whole: each restored file
  // holds a content its name had at some time, and no file fails. (The
  // failing vault's own errors are expected: the restore reads the others.)
  void restoreEveryVersion() {
    const std::string fileErrors = "SELECT count(*) FROM Message WHERE type IN ('Error','Fatal Error') AND msg LIKE '%" +
                                   tree() + "%';";
    const std::string before = sql(fileErrors);
    const std::string destination = dir.file("restored") + "/";
    const EngineExit r = run({"-rall", destination, tree(), "1", "1"});
    ASSERT_NE(-1, r.status) << r.output;
    EXPECT_EQ(before, sql(fileErrors)) << r.output;
    size_t listed = 0;
    const size_t at = r.output.find("restoring files[");
    ASSERT_NE(std::string::npos, at) << r.output;
    listed = std::stoul(r.output.substr(at + 16));
    constexpr size_t kDatePrefix = 64;  // backup_date_<19>_modify_date_<19>_
    size_t versions = 0;
    const std::string root = destination + tree() + "/";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      const std::filesystem::path relative = std::filesystem::relative(entry.path(), root);
      const std::string file = relative.filename().string();
      ASSERT_GT(file.size(), kDatePrefix) << relative;
      const std::string folder = relative.parent_path().string();
      const std::string name = (folder.empty() ? "" : folder + "/") + file.substr(kDatePrefix);
      ASSERT_TRUE(contents.count(name)) << relative;
      EXPECT_TRUE(contents[name].count(readFile(entry.path().string()))) << relative;
      ++versions;
    }
    EXPECT_EQ(listed, versions);
    EXPECT_GE(versions, contents.size());
  }

  std::unique_ptr<WinsvcServer> server, other;
  TempDir data;
  std::string computer;
  std::map<std::string, std::set<std::string>> contents;
};

TEST_P(StopAlwaysStops, EveryStateEndsWith717AndConsistentCatalogues) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int stopped = 0;
  for (int round = 0; round < kRounds; ++round) {
    writeRound(round);
    const size_t blocks = std::uniform_int_distribution<size_t>(0, 30)(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", stopped after " + std::to_string(blocks) + " blocks");
    stopped += stopBackupAt(blocks);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(stopped, 0);
  const EngineExit complete = run({"-upload"});
  EXPECT_NE(-1, complete.status) << complete.output;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().extension() == ".db") {
      EXPECT_EQ("ok\n", sql("PRAGMA integrity_check;", entry.path().string())) << entry.path();
    }
  }
  restoreEveryVersion();
}

INSTANTIATE_TEST_SUITE_P(Failing, StopAlwaysStops,
                         ::testing::Values(StopCase{"WinsvcDown", Failing::WinsvcDown},
                                           StopCase{"WinsvcUntrusted", Failing::WinsvcUntrusted},
                                           StopCase{"S3Down", Failing::S3Down}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::test
