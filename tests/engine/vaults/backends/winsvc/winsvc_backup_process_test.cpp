// A backup and a restore through a winsvc vault alone, as the user runs
// them: the engine program on a program folder of its own whose only vault
// is slot 1 on the winsvc test server (the local vault is off). Every block
// the catalogue names must be on the server, and the restore from that
// server alone must give back the tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/keys/digests.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/vaults/backends/winsvc/winsvc_fixture.h"

namespace vorn::test {
namespace {

constexpr const char* kVaultRemote = "vorn/acct/vault/example.com/pc-one";

class WinsvcBackup : public EngineFolder {
 protected:
  void SetUp() override {
    server = std::make_unique<WinsvcServer>();
    ASSERT_GT(server->port(), 0);
    // The engine keeps its CA bundle in step with this source: the test CA.
    setenv("VORN_CA_SOURCE", server->caFile().c_str(), 1);
    EngineFolder::SetUp();
    writeFile(dir.file("vorn.ini"),
              "[Info]\norganization=acme\npublicIPLookup=0\n[Backup]\ndolocal=0\ndoremote=1\nvault=" + vaultFolder() +
                  "\n");
    Settings keys;
    keys.config.path = dir.path();
    keys.config.baseName = "vorn";
    ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, kSlot, VDB_WINSVC, "winsvc-test", "127.0.0.1", "acct",
                                  "vault-pass-1", "127.0.0.1", "1", server->port(), server->port()));
    ASSERT_EQ(0, run({"-pwe", "correct horse battery"}).status);
    std::filesystem::create_directories(tree());
    writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + tree() + " /s\n");
  }

  void TearDown() override {
    unsetenv("VORN_CA_SOURCE");
    EngineFolder::TearDown();
  }

  std::string tree() const { return data.file("tree"); }

  // Every block the slot's vault database names: its object name and size.
  std::vector<std::pair<std::string, uintmax_t>> catalogueBlocks() {
    std::vector<std::pair<std::string, uintmax_t>> out;
    std::istringstream rows(sql("SELECT i1,i2,i3,i4,bytes FROM Blocks;", dir.file(vaultDBFileName(kSlot, VDB_WINSVC))));
    for (std::string row; std::getline(rows, row);) {
      DigestWords w{};
      long long bytes = 0;
      EXPECT_EQ(5, std::sscanf(row.c_str(), "%ld|%ld|%ld|%ld|%lld", &w[0], &w[1], &w[2], &w[3], &bytes)) << row;
      out.emplace_back(digestToHex(wordsToDigest(w)), static_cast<uintmax_t>(bytes));
    }
    return out;
  }

  std::unique_ptr<WinsvcServer> server;
  TempDir data;
};

TEST_F(WinsvcBackup, BacksUpToTheServerAndRestoresFromItAlone) {
  writeFile(tree() + "/small.txt", "a small file\n");
  writeFile(tree() + "/large.bin", noise(3 * 1024 * 1024 + 123, 7));
  std::filesystem::create_directories(tree() + "/sub folder");
  writeFile(tree() + "/sub folder/\xC3\xA9t\xC3\xA9.dat", noise(70000, 8));
  writeFile(tree() + "/sub folder/empty", "");

  const EngineExit backup = run({"-upload"});
  ASSERT_EQ(0, backup.status) << backup.output;
  EXPECT_FALSE(std::filesystem::exists(vaultFolder() + "/" + kVaultRemote));
  const auto blocks = catalogueBlocks();
  ASSERT_GE(blocks.size(), 5u);
  for (const auto& [name, bytes] : blocks) {
    const std::string object = server->stored(std::string(kVaultRemote) + "/" + name);
    ASSERT_TRUE(std::filesystem::exists(object)) << name;
    EXPECT_EQ(bytes, std::filesystem::file_size(object)) << name;
  }

  const std::string destination = dir.file("restored") + "/";
  const EngineExit restore = run({"-r", destination, tree(), "1", "M", "1"});
  ASSERT_EQ(0, restore.status) << restore.output;
  std::string differences;
  EXPECT_EQ(0, runShell("diff -r '" + tree() + "' '" + destination + tree() + "'", &differences)) << differences;
  EXPECT_GT(server->count("get"), 0);
}

// The storage report with a winsvc slot: its status statements go out on the
// pool, which the program ends before it leaves (an unjoined worker would
// abort the process).
TEST_F(WinsvcBackup, StorageReportEndsCleanly) {
  writeFile(tree() + "/small.txt", "a small file\n");
  ASSERT_EQ(0, run({"-upload"}).status);
  const int before = server->count("stat");
  const EngineExit storage = run({"-storage", "1"});
  EXPECT_EQ(0, storage.status) << storage.output;
  EXPECT_EQ(std::string::npos, storage.output.find("terminate called")) << storage.output;
  EXPECT_GT(server->count("stat"), before);
}

// With the local vault beside the winsvc vault, blocks first to the local
// vault or to both, a new file larger than a small file is reported as
// stored with its bytes, as without the remote vault: never as a link to a
// duplicate with nothing transferred.
TEST_F(WinsvcBackup, NewLargeFilesBesideTheLocalVaultAreReportedWithTheirBytes) {
  for (const std::string localFirst : {"1", "0"}) {
    SCOPED_TRACE("localfirst=" + localFirst);
    writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\npublicIPLookup=0\n[Backup]\ndolocal=1\ndoremote=1\n"
                                    "localfirst=" + localFirst + "\nvault=" + vaultFolder() + "\n");
    const std::string name = "large-" + localFirst + ".bin";
    writeFile(tree() + "/" + name, noise(200000, 11 + (localFirst == "1" ? 0 : 1)));
    const EngineExit backup = run({"-upload"});
    ASSERT_EQ(0, backup.status) << backup.output;
    std::string line;
    std::istringstream log(sessionLogs());
    for (std::string l; std::getline(log, l);) {
      if (l.find(name) != std::string::npos && l.find("size[") != std::string::npos) line = l;
      // Every run backs up one new file: none transfers nothing.
      if (l.find("Successfully backed up") != std::string::npos) {
        EXPECT_EQ(std::string::npos, l.find("(0 bytes transferred)")) << l;
        EXPECT_EQ(std::string::npos, l.find("using 0 bytes")) << l;
      }
    }
    EXPECT_NE(std::string::npos, line.find("compressed-storage[")) << line;
    EXPECT_EQ(std::string::npos, line.find("(link to duplicate)")) << line;
  }
}

}  // namespace
}  // namespace vorn::test
