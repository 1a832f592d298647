// Backups and restores with the engine program on a program folder of its
// own whose vaults are the local vault folder and slot 1, an S3 vault on
// Ceph's S3 gateway, stored to directly (INI localfirst 0). Every block goes
// to both; a restore without the local
// vault folder fetches everything from the gateway, also while the local
// vault is still on; a gateway that goes away
// during a backup costs that run its S3 slot, never a block the catalogue
// counts as stored.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/keys/digests.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/text/text.h"
#include "engine/runs/format/key_file_wrappers.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/vaults/backends/s3/ceph/ceph_peer.h"

namespace vorn::test {
namespace {

constexpr int kSlot = 1;
constexpr const char* kBucket = "vorn-vorn";  // "vorn-" and the program's base name

class CephBackup : public EngineFolder {
 protected:
  void SetUp() override {
    const CephPeer& ceph = CephPeer::shared();
    ASSERT_TRUE(ceph.failure.empty()) << ceph.failure;
    EngineFolder::SetUp();
    // A computer of its own: the test's objects are apart from the others'.
    static std::atomic<int> n{0};
    computer = "pc-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    setenv("VORN_S3_RETRY_PAUSE_MS", "0", 1);
    writeFile(dir.file("vorn.ini"),
              "[Info]\norganization=acme\npublicIPLookup=0\n[Backup]\ndolocal=1\ndoremote=1\nlocalfirst=0\nvault=" + vaultFolder() +
                  "\n");
    Settings keys;
    keys.config.path = dir.path();
    keys.config.baseName = "vorn";
    ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, 0, kKcIdentity, "", computer, "acct", "example.com", "",
                                  "", 0, 0));
    ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, kSlot, VDB_S3, "ceph", "http://127.0.0.1", ceph.accessKey,
                                  ceph.secretKey, "", "1", ceph.rgwPort, 0));
    ASSERT_EQ(0, run({"-pwe", "correct horse battery"}).status);
    std::filesystem::create_directories(tree() + "/sub folder");
    writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + tree() + " /s\n");
  }

  void TearDown() override {
    unsetenv("VORN_S3_RETRY_PAUSE_MS");
    EngineFolder::TearDown();
  }

  std::string tree() const { return data.file("tree"); }
  std::string vaultPrefix() const { return "vorn/acct/vault/example.com/" + computer; }

  // The blocks a vault database counts as stored: name and size.
  std::map<std::string, uintmax_t> catalogueBlocks(int slot, int method) {
    std::map<std::string, uintmax_t> out;
    std::istringstream rows(sql("SELECT i1,i2,i3,i4,bytes FROM Blocks;", dir.file(vaultDBFileName(slot, method))));
    for (std::string row; std::getline(rows, row);) {
      DigestWords w{};
      long long bytes = 0;
      EXPECT_EQ(5, std::sscanf(row.c_str(), "%ld|%ld|%ld|%ld|%lld", &w[0], &w[1], &w[2], &w[3], &bytes)) << row;
      out.emplace(digestToHex(wordsToDigest(w)), static_cast<uintmax_t>(bytes));
    }
    return out;
  }

  // The objects of the computer's vault folder in the bucket, as boto3 sees them.
  std::map<std::string, uintmax_t> bucketBlocks() {
    std::string listing;
    EXPECT_EQ(0, CephPeer::shared().list(kBucket, vaultPrefix() + "/", listing));
    std::map<std::string, uintmax_t> out;
    std::istringstream lines(listing);
    for (std::string key; lines >> key;) {
      uintmax_t size = 0;
      lines >> size;
      out.emplace(key.substr(vaultPrefix().size() + 1), size);
    }
    return out;
  }

  // Every block the slot's catalogue counts is in the bucket with its size.
  void expectCatalogueInBucket() {
    const auto inBucket = bucketBlocks();
    for (const auto& [name, bytes] : catalogueBlocks(kSlot, VDB_S3)) {
      auto found = inBucket.find(name);
      ASSERT_NE(inBucket.end(), found) << name;
      EXPECT_EQ(bytes, found->second) << name;
    }
  }

  // The local vault folder gone, with the local vault off and with it still
  // on: either way the blocks come from the gateway. A local vault that is
  // on but whose folder is gone is named as unavailable for the restore.
  void restoreFromS3Alone() {
    std::filesystem::remove_all(vaultFolder());
    for (const char* dolocal : {"0", "1"}) {
      SCOPED_TRACE(std::string("dolocal=") + dolocal);
      writeFile(dir.file("vorn.ini"), std::string("[Info]\norganization=acme\npublicIPLookup=0\n[Backup]\ndolocal=") +
                                          dolocal + "\ndoremote=1\nvault=" + vaultFolder() + "\n");
      const std::string destination = dir.file("restored") + "/";
      std::filesystem::remove_all(destination);
      const EngineExit restore = run({"-r", destination, tree(), "1", "M", "1"});
      ASSERT_EQ(0, restore.status) << restore.output;
      std::string differences;
      EXPECT_EQ(0, runShell("diff -r '" + tree() + "' '" + destination + tree() + "'", &differences)) << differences;
      EXPECT_EQ(dolocal[0] == '1', logsSay("the vault is unavailable for this run")) << dolocal;
    }
  }

  // Does a session log of the folder hold the text? Each run's log is read
  // once and then removed, so a later call sees later runs only.
  bool logsSay(const std::string& text) {
    std::vector<std::filesystem::path> logs;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      if (e.path().extension() == ".html") logs.push_back(e.path());
    bool found = false;
    for (const auto& path : logs) {
      const std::string bytes = readFile(path.string());
      std::string log;
      if (bytes.size() >= 2 && utf16leBytesToUtf8(bytes.substr(2), log) == 0 && log.find(text) != std::string::npos)
        found = true;
      std::filesystem::remove(path);
    }
    return found;
  }

  std::string computer;
  TempDir data;
};

TEST_F(CephBackup, StoresEveryBlockInBothVaultsAndRestoresFromS3Alone) {
  writeFile(tree() + "/small.txt", "a small file\n");
  writeFile(tree() + "/large.bin", noise(3 * 1024 * 1024 + 123, 31));
  writeFile(tree() + "/sub folder/\xC3\xA9t\xC3\xA9.dat", noise(70000, 32));
  writeFile(tree() + "/sub folder/empty", "");

  const EngineExit backup = run({"-upload"});
  ASSERT_EQ(0, backup.status) << backup.output;
  const auto local = catalogueBlocks(0, VDB_LOCAL);
  const auto remote = catalogueBlocks(kSlot, VDB_S3);
  ASSERT_GE(remote.size(), 5u) << backup.output;
  EXPECT_EQ(local, remote);
  const auto inBucket = bucketBlocks();
  EXPECT_EQ(remote, inBucket);

  // Each object is named by its 64 hex digits and is a block the engine's
  // own decryption reads.
  Settings keys;
  keys.config.path = dir.path();
  keys.config.baseName = "vorn";
  ASSERT_EQ(0, readKeyChain(keys.config, keys.secrets, dir.file("vorn.key")));
  const std::regex hexName("[0-9a-f]{64}");
  for (const auto& [name, bytes] : inBucket) {
    EXPECT_TRUE(std::regex_match(name, hexName)) << name;
    ASSERT_EQ(0, CephPeer::shared().get(kBucket, vaultPrefix() + "/" + name, dir.file("object")));
    EXPECT_EQ(0, decryptFileWithUserKey(keys, dir.file("object"), dir.file("plain"), nullptr, nullptr, false, false,
                                        "test"))
        << name;
  }
  restoreFromS3Alone();
}

// Large versions (more than eight blocks each) are restored side by side,
// each downloading through the cache files of its own restore threads: none
// is mixed with another's blocks.
TEST_F(CephBackup, LargeVersionsRestoreSideBySideFromS3Alone) {
  for (uint32_t n = 0; n < 5; ++n)
    writeFile(tree() + "/large" + std::to_string(n) + ".bin", noise((9 + n) * 1024 * 1024 + 77 * n, 50 + n));
  writeFile(tree() + "/sub folder/small.txt", "small\n");
  const EngineExit backup = run({"-upload"});
  ASSERT_EQ(0, backup.status) << backup.output;
  restoreFromS3Alone();
}

// The gateway goes away after the start-up checks passed: the run says the
// slot failed and its catalogue counts no block the bucket lacks; the next
// run, with the gateway back, stores everything.
TEST_F(CephBackup, AGatewayThatGoesAwayCostsTheRunOnlyItsSlot) {
  writeFile(tree() + "/one.bin", noise(2 * 1024 * 1024 + 5, 41));
  writeFile(tree() + "/sub folder/two.txt", "two\n");
  writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\npublicIPLookup=0\n[Backup]\ndolocal=1\ndoremote=1\n"
                                  "localfirst=0\nvault=" + vaultFolder() + "\nbefore=" + blockingCommand() + "\n");
  auto engine = start({"-upload"});
  ASSERT_TRUE(appears(dir.file("ready")));
  ASSERT_EQ(0, CephPeer::shared().gateway("stop"));
  writeFile(dir.file("go"), "");
  const EngineExit failed = finish(*engine);
  ASSERT_EQ(0, CephPeer::shared().gateway("start"));
  EXPECT_NE(0, failed.status) << failed.output;
  expectCatalogueInBucket();

  const EngineExit again = run({"-upload"});
  ASSERT_EQ(0, again.status) << again.output;
  EXPECT_EQ(catalogueBlocks(0, VDB_LOCAL), catalogueBlocks(kSlot, VDB_S3));
  expectCatalogueInBucket();
  restoreFromS3Alone();
}

}  // namespace
}  // namespace vorn::test
