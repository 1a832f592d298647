// Vaults that lost or spoilt stored blocks, healed as the user runs the
// engine: the program on a program folder of its own with the local vault
// folder (slot 0) and an S3 vault on moto_server (slot 1), stored to directly.
// Objects are damaged in place (a byte flipped: same size), truncated,
// deleted, or a vault is emptied; the next runs must find it, say so, and
// bring every version back byte for byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/keys/digests.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/text/text.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/fs/files.h"
#include "platform/standins/registry.h"
#include "engine/vaults/backends/webstor/webstor_fixture.h"

namespace vorn::test {
namespace {

constexpr int kS3 = 1;
constexpr const char* kBucket = "vorn-vorn";  // "vorn-" and the program's base name

class VaultHeal : public EngineFolder {
 protected:
  void SetUp() override {
    MotoPeer& moto = MotoPeer::shared();
    ASSERT_GT(moto.port, 0);
    EngineFolder::SetUp();
    static std::atomic<int> n{0};
    computer = "pc-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    setenv("VORN_S3_RETRY_PAUSE_MS", "0", 1);
    useVaults(true, true);
    Settings keys;
    keys.config.path = dir.path();
    keys.config.baseName = "vorn";
    ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, 0, kKcIdentity, "", computer, "acct", "example.com", "",
                                  "", 0, 0));
    ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, kS3, VDB_S3, "moto", "http://127.0.0.1", moto.keyId,
                                  moto.secret, "", "1", moto.port, 0));
    ASSERT_EQ(0, run({"-pwe", "correct horse battery"}).status);
    std::filesystem::create_directories(tree() + "/sub");
    writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + tree() + " /s\n");
    writeFile(tree() + "/a.txt", "first file\n");
    writeFile(tree() + "/large.bin", noise(2 * 1024 * 1024 + 77, 3));
    writeFile(tree() + "/sub/b.bin", noise(1536 * 1024 + 5, 4));
  }

  void TearDown() override {
    unsetenv("VORN_S3_RETRY_PAUSE_MS");
    EngineFolder::TearDown();
  }

  void useVaults(bool local, bool s3) {
    writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\npublicIPLookup=0\n[Backup]\ndolocal=" +
                                        std::to_string(local ? 1 : 0) + "\ndoremote=" + std::to_string(s3 ? 1 : 0) +
                                        "\nlocalfirst=0\nvault=" + vaultFolder() + "\n");
  }

  // A restore asks the vault with the fastest measured download first: the
  // local vault's figures the engine keeps from its last measurement are set
  // far above what the S3 peer can reach, so the next run reads the local
  // vault first however loaded the machine is.
  void readLocalVaultFirst() {
    const std::string previous = platform::registryFile();
    platform::setRegistryFile(dir.file("vorn.reg"));
    const long long now = static_cast<long long>(::time(nullptr));
    const uint32_t rc = platform::regSetString("SOFTWARE\\vorn\\Throughput", "local",
                                          std::to_string(now) + " 100000.0 100000.0 " + vaultFolder());
    platform::setRegistryFile(previous);
    ASSERT_EQ(0u, rc);
  }

  std::string tree() const { return data.file("tree"); }
  std::string prefix() const { return "vorn/acct/vault/example.com/" + computer; }
  std::string localFolder() const { return vaultFolder() + "/" + prefix(); }
  std::string database(int slot) const {
    return dir.file(vaultDBFileName(static_cast<unsigned>(slot), slot == 0 ? VDB_LOCAL : VDB_S3));
  }

  // The blocks a vault database counts as stored, largest first.
  std::vector<std::string> blocks(int slot) {
    std::vector<std::string> out;
    std::istringstream rows(sql("SELECT i1,i2,i3,i4 FROM Blocks ORDER BY bytes DESC;", database(slot)));
    for (std::string row; std::getline(rows, row);) {
      DigestWords w{};
      EXPECT_EQ(4, std::sscanf(row.c_str(), "%ld|%ld|%ld|%ld", &w[0], &w[1], &w[2], &w[3])) << row;
      out.push_back(digestToHex(wordsToDigest(w)));
    }
    return out;
  }
  bool recorded(int slot, const std::string& hex) {
    const auto all = blocks(slot);
    return std::find(all.begin(), all.end(), hex) != all.end();
  }

  // The objects under the computer's vault folder in the bucket.
  std::map<std::string, uintmax_t> bucketObjects() {
    const std::string listing = dir.file("listing.txt");
    EXPECT_EQ(0, MotoPeer::shared().boto3("list", kBucket, prefix() + "/", listing));
    std::map<std::string, uintmax_t> out;
    std::istringstream lines(readFile(listing));
    for (std::string key; lines >> key;) lines >> out[key.substr(prefix().size() + 1)];
    return out;
  }

  // One byte flipped in the middle of a stored object: its size stays.
  static void flip(std::string& bytes) { bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a); }
  void spoilLocal(const std::string& hex) {
    std::string bytes = readFile(localFolder() + "/" + hex);
    ASSERT_GT(bytes.size(), 64u);
    flip(bytes);
    writeFile(localFolder() + "/" + hex, bytes);
  }
  void spoilS3(const std::string& hex) {
    const std::string file = dir.file("object.enc");
    ASSERT_EQ(0, MotoPeer::shared().boto3("get", kBucket, prefix() + "/" + hex, file));
    std::string bytes = readFile(file);
    flip(bytes);
    writeFile(file, bytes);
    ASSERT_EQ(0, MotoPeer::shared().boto3("put", kBucket, prefix() + "/" + hex, file));
  }

  int messages(const std::string& like) {
    return std::stoi(sql("SELECT COUNT(*) FROM Message WHERE msg LIKE '" + like + "';"));
  }

  // The tree restored through the given vaults alone: exit status and
  // whether it matches the source byte for byte.
  bool restoresFrom(bool local, bool s3, const std::string& name, EngineExit* exit = nullptr) {
    useVaults(local, s3);
    const std::string destination = dir.file(name) + "/";
    const EngineExit r = run({"-r", destination, tree(), "1", "M", "1"});
    useVaults(true, true);
    if (exit) *exit = r;
    std::string differences;
    return r.status == 0 && runShell("diff -r '" + tree() + "' '" + destination + tree() + "'", &differences) == 0;
  }

  void backUp() {
    const EngineExit r = run({"-upload"});
    ASSERT_EQ(0, r.status) << r.output << sessionLogs();
  }

  // The session logs of the folder's runs since the last call (each log is
  // read once and then removed).
  std::string logs() {
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
      if (e.path().extension() == ".html") paths.push_back(e.path());
    std::string all;
    for (const auto& path : paths) {
      const std::string bytes = readFile(path.string());
      std::string log;
      if (bytes.size() >= 2 && utf16leBytesToUtf8(bytes.substr(2), log) == 0) all += log;
      std::filesystem::remove(path);
    }
    return all;
  }

  // The vault's database removed, with its journal: the vault starts afresh.
  // A vault starts afresh when its database goes from the program folder
  // and from the vault's own copies: a copy left in the vault would be taken
  // back, and its records would keep the emptied vault unavailable.
  void startAfresh(int slot) {
    for (const char* end : {"", "-journal", "-wal"}) std::filesystem::remove(database(slot) + end);
    const std::string meta = "vorn/acct/meta/example.com/" + computer;
    if (slot == 0)
      std::filesystem::remove_all(vaultFolder() + "/" + meta);
    else
      ASSERT_EQ(0, MotoPeer::shared().boto3("delete", kBucket, meta + "/", dir.file("unused")));
  }

  TempDir data;
  std::string computer;
};

// A byte flipped in three local objects: every run before said "no errors"
// while three files could not be restored. "-checkDBs" reads every block
// back, says what it found, and drops the damaged ones from the local
// vault's records; the next "-sync" copies them back from the S3 vault.
TEST_F(VaultHeal, CheckDBsFindsFlippedBytesAndSyncCopiesSoundBlocksBack) {
  writeFile(tree() + "/c.bin", noise(700000, 5));
  backUp();
  const std::vector<std::string> stored = blocks(0);
  ASSERT_GE(stored.size(), 3u);
  ASSERT_EQ(stored.size(), bucketObjects().size());
  const std::vector<std::string> spoilt(stored.begin(), stored.begin() + 3);
  for (const std::string& hex : spoilt) spoilLocal(hex);

  EngineExit r = run({"-checkDBs"});
  EXPECT_NE(0, r.status) << r.output;
  const std::string n = std::to_string(stored.size());
  EXPECT_EQ(1, messages("Verified " + n + " blocks in [Local]: " + std::to_string(stored.size() - 3) +
                        " sound, 3 damaged, 0 missing, 0 not read"));
  const std::string log = logs();
  EXPECT_NE(std::string::npos, log.find("Verified " + n + " of " + n + " blocks in [moto]"));  // progress
  EXPECT_NE(std::string::npos, log.find("Verified " + n + " blocks in [moto]: " + n + " sound, 0 damaged, 0 missing"));
  for (const std::string& hex : spoilt) EXPECT_FALSE(recorded(0, hex)) << hex;
  EXPECT_EQ(stored.size(), blocks(kS3).size());

  r = run({"-sync"});
  EXPECT_EQ(0, r.status) << r.output;
  for (const std::string& hex : spoilt) EXPECT_TRUE(recorded(0, hex)) << hex;
  EXPECT_TRUE(restoresFrom(true, false, "from-local"));

  r = run({"-checkDBs"});
  EXPECT_EQ(0, r.status) << r.output;
}

// One vault only: a restore that meets a damaged block fails with an Error
// and drops it; the next backup stores the file again, and the restore is
// whole.
TEST_F(VaultHeal, ARestoreThatMeetsADamagedBlockFailsAndTheNextBackupStoresItAgain) {
  useVaults(true, false);
  backUp();
  const std::string spoilt = blocks(0).front();
  spoilLocal(spoilt);

  EngineExit r;
  EXPECT_FALSE(restoresFrom(true, false, "first", &r));
  EXPECT_NE(0, r.status) << r.output;
  EXPECT_EQ(1, messages("Block [" + spoilt + "] in vault [Local] is damaged%"));
  EXPECT_FALSE(recorded(0, spoilt));

  useVaults(true, false);
  backUp();
  EXPECT_TRUE(recorded(0, spoilt));
  EXPECT_TRUE(restoresFrom(true, false, "second"));
}

// Both vaults: a restore that meets a damaged block in the vault it reads
// first takes that block from the other vault in the same run. Every file
// restores byte for byte; the bad copy is a Warning that names the vault
// that held it (and is dropped there), not an Error, so the restore ends
// with success as one with warnings does.
TEST_F(VaultHeal, ARestoreTakesABlockDamagedInOneVaultFromTheOther) {
  backUp();
  const std::string spoilt = blocks(0).front();
  spoilLocal(spoilt);
  readLocalVaultFirst();

  EngineExit r;
  EXPECT_TRUE(restoresFrom(true, true, "both", &r)) << r.output;
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ("Warning\n", sql("SELECT type FROM Message WHERE msg LIKE 'Block [" + spoilt + "] in vault [Local] is damaged%';"));
  EXPECT_EQ("0\n", sql("SELECT COUNT(*) FROM Message WHERE type IN ('Error', 'Fatal Error');"));
  EXPECT_FALSE(recorded(0, spoilt));
  EXPECT_TRUE(recorded(kS3, spoilt));
}

// The copy of a synchronisation reads each block back first: a damaged
// block never reaches another vault, the run says so, and the next backup
// stores it again into both.
TEST_F(VaultHeal, ASyncNeverCopiesADamagedBlock) {
  useVaults(true, false);
  backUp();
  const std::string spoilt = blocks(0).front();
  spoilLocal(spoilt);

  useVaults(true, true);
  EngineExit r = run({"-sync"});
  EXPECT_NE(0, r.status) << r.output;
  EXPECT_EQ(0u, bucketObjects().count(spoilt));
  EXPECT_FALSE(recorded(kS3, spoilt));
  EXPECT_FALSE(recorded(0, spoilt));
  EXPECT_EQ(blocks(0).size(), bucketObjects().size());

  backUp();
  EXPECT_TRUE(restoresFrom(false, true, "from-s3"));
  EXPECT_TRUE(restoresFrom(true, false, "from-local"));
}

// A vault whose objects are gone looks like one seen through the wrong
// credentials or on a disk that is not mounted: it is left out, named, and
// keeps its records. Once its database is removed it starts afresh, and one
// synchronisation rebuilds it from the other; then it restores alone.
TEST_F(VaultHeal, AnEmptiedVaultIsLeftOutUntilItStartsAfreshThenOneSyncRebuildsIt) {
  backUp();
  const size_t stored = blocks(0).size();

  ASSERT_EQ(0, MotoPeer::shared().boto3("delete", kBucket, prefix() + "/", dir.file("unused")));
  ASSERT_TRUE(bucketObjects().empty());
  EngineExit r = run({"-sync"});
  EXPECT_NE(0, r.status) << r.output;
  EXPECT_EQ(stored, blocks(kS3).size());
  startAfresh(kS3);
  r = run({"-sync"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ(stored, bucketObjects().size());
  EXPECT_TRUE(restoresFrom(false, true, "from-s3"));

  std::filesystem::remove_all(localFolder());
  r = run({"-sync"});
  EXPECT_NE(0, r.status) << r.output;
  EXPECT_FALSE(std::filesystem::exists(localFolder()));
  EXPECT_EQ(stored, blocks(0).size());
  startAfresh(0);
  r = run({"-sync"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_EQ(stored, blocks(0).size());
  EXPECT_TRUE(restoresFrom(true, false, "from-local"));
}

// One vault only, its objects folder deleted: the next backup fails and
// makes no folder in its place. Once the vault starts afresh, the next
// backup stores the data again, and a restore is whole.
TEST_F(VaultHeal, TheOnlyVaultWhoseObjectsWereDeletedIsRefilledOnceItStartsAfresh) {
  useVaults(true, false);
  backUp();
  std::filesystem::remove_all(localFolder());

  useVaults(true, false);
  EXPECT_NE(0, run({"-upload"}).status);
  EXPECT_FALSE(std::filesystem::exists(localFolder()));
  startAfresh(0);
  backUp();
  EXPECT_FALSE(blocks(0).empty());
  EXPECT_TRUE(restoresFrom(true, false, "restored"));
}

// Flipped, truncated and deleted objects in both vaults at once: after the
// read-back, one synchronisation and one backup every version restores from
// each vault alone, and no run in between said "no errors" while one could
// not.
TEST_F(VaultHeal, DamageOfEveryKindEndsWithEveryVersionRestoringFromEachVault) {
  backUp();
  const std::vector<std::string> stored = blocks(0);
  ASSERT_GE(stored.size(), 3u);
  spoilLocal(stored[0]);
  spoilS3(stored[1]);
  std::filesystem::resize_file(localFolder() + "/" + stored[2], 40);
  std::filesystem::remove(localFolder() + "/" + stored[1]);
  spoilS3(stored[2]);

  EngineExit r = run({"-checkDBs"});
  EXPECT_NE(0, r.status) << r.output;
  r = run({"-sync"});
  EXPECT_NE(0, r.status) << "stored[2] is held by no vault: " << r.output;
  backUp();
  EXPECT_TRUE(restoresFrom(true, false, "from-local"));
  EXPECT_TRUE(restoresFrom(false, true, "from-s3"));
  r = run({"-checkDBs"});
  EXPECT_EQ(0, r.status) << r.output;
}

// A vault added where the local vault alone held the backups: the checks of
// the next backup find every file lacking in it and flag them all to be
// stored again, and the synchronisation that follows (no synchronisation
// before the checks: forcerigorous -1) fills it. Stopped by each signal
// while it does, what was recorded stays listed and restorable, and a file
// deleted before the next backup keeps its version in both vaults.
class NewVaultStopped : public VaultHeal, public ::testing::WithParamInterface<int> {
 protected:
  void useBothVaultsUnsynchronisedFirst() {
    writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\npublicIPLookup=0\n[Backup]\ndolocal=1\ndoremote=1\n"
                                    "localfirst=0\nvault=" + vaultFolder() + "\n[Expert]\nforcerigorous=-1\n");
  }
  // Every file of the map restores through the given vaults alone, with its content.
  void expectRestores(const std::map<std::string, std::string>& files, bool local, bool s3, const std::string& name) {
    useVaults(local, s3);
    const std::string into = dir.file(name);
    const EngineExit r = run({"-r", into + "/", tree(), "1", "M", "1"});
    useBothVaultsUnsynchronisedFirst();
    EXPECT_EQ(0, r.status) << r.output;
    for (const auto& [file, bytes] : files) {
      const std::string path = into + "/" + tree() + "/" + file;
      EXPECT_TRUE(platform::pathExists(path) && readFile(path) == bytes) << name << ": " << file;
    }
  }
};

TEST_P(NewVaultStopped, KeepsEveryVersion) {
  std::map<std::string, std::string> files{{"a.txt", "first file\n"},
                                           {"large.bin", readFile(tree() + "/large.bin")},
                                           {"sub/b.bin", readFile(tree() + "/sub/b.bin")}};
  std::filesystem::create_directories(tree() + "/many");
  for (int i = 0; i < 300; ++i) {
    const std::string file = "many/m" + std::to_string(i);
    files[file] = noise(20000 + static_cast<size_t>(i), 50 + static_cast<uint32_t>(i));
    writeFile(tree() + "/" + file, files[file]);
  }
  useVaults(true, false);
  backUp();

  useBothVaultsUnsynchronisedFirst();
  auto engine = start({"-upload"});
  // The synchronisation has begun to record blocks in the new vault (its
  // database is made by the run).
  const std::string copied = "SELECT COUNT(*) FROM Blocks;";
  auto made = [&] {
    return platform::pathExists(database(kS3)) &&
           sql("SELECT COUNT(*) FROM sqlite_master WHERE name='Blocks';", database(kS3)) == "1\n";
  };
  bool copying = false;
  for (int i = 0; i < 20000 && !copying; ++i) copying = made() && std::atoi(sql(copied, database(kS3)).c_str()) > 0;
  ASSERT_TRUE(copying);
  ASSERT_EQ(0, ::kill(engine->pid(), GetParam()));
  const EngineExit stopped = finish(*engine);
  EXPECT_NE(0, stopped.status) << stopped.output;
  EXPECT_LT(static_cast<size_t>(std::atoi(sql(copied, database(kS3)).c_str())), blocks(0).size())
      << "the run was to be stopped while it filled the new vault";

  EXPECT_EQ("0\n", sql("SELECT COUNT(*) FROM Files WHERE inodeID=0;", dir.file("fs.db")));
  expectRestores(files, true, false, "after-stop");

  std::filesystem::remove(tree() + "/a.txt");
  useBothVaultsUnsynchronisedFirst();
  backUp();
  expectRestores(files, true, false, "local-after-next");
  expectRestores(files, false, true, "s3-after-next");
}

INSTANTIATE_TEST_SUITE_P(Signals, NewVaultStopped, ::testing::Values(SIGKILL, SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGKILL ? "SIGKILL"
                                              : info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

}  // namespace
}  // namespace vorn::test
