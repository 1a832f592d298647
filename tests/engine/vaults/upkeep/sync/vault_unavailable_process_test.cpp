// A vault that is not there for one run, or that shows far fewer of its
// blocks than its database records, is unavailable, never empty: the engine
// program on a program folder of its own, with the local vault folder on a
// disk that goes away (a bind mount taken off while this process may mount,
// the folder renamed away), a local listing cut short, and an S3 vault on
// moto_server listed under another computer's name. The run fails and names
// the vault, drops no record and makes no folder where the vault's was;
// once the vault is back, one more backup leaves every earlier version
// restorable and a clean-up deletes none of its objects.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/keys/digests.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/vaults/backends/webstor/webstor_fixture.h"
#include "engine/vaults/slots/vault_slots.h"

namespace vorn::test {
namespace {

constexpr int kS3 = 1;
constexpr const char* kBucket = "vorn-vorn";  // "vorn-" and the program's base name

std::string digestOf(const std::string& bytes) {
  Digest d{};
  EXPECT_EQ(1, sha256DigestLong(bytes.data(), bytes.size(), d));
  return digestToHex(d);
}

// A folder bound over a mount point, for as long as the object lives.
// Binding needs root: without it `mounted` stays false.
struct BoundDisk {
  std::string content, at;
  bool mounted = false;
  bool mount() { return mounted = ::mount(content.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0; }
  bool unmount() { return !(mounted = ::umount(at.c_str()) != 0); }
  ~BoundDisk() {
    if (mounted && ::umount(at.c_str()) != 0) ::umount2(at.c_str(), MNT_DETACH);
  }
};

class VaultUnavailable : public EngineFolder {
 protected:
  void SetUp() override {
    EngineFolder::SetUp();
    static std::atomic<int> n{0};
    computer = "pc-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    setenv("VORN_S3_RETRY_PAUSE_MS", "0", 1);
    disk.content = data.file("disk");
    disk.at = data.file("mnt");
    std::filesystem::create_directories(disk.content);
    std::filesystem::create_directories(disk.at);
    // Without root the vault folder lies on the mount point itself.
    if (::geteuid() == 0) (void)disk.mount();
    useVaults(true, false);
    ASSERT_EQ(0, setIdentity(computer));
    ASSERT_EQ(0, run({"-pwe", "correct horse battery"}).status);
    std::filesystem::create_directories(tree());
    writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + tree() + " /s\n");
  }

  void TearDown() override {
    unsetenv("VORN_S3_RETRY_PAUSE_MS");
    EngineFolder::TearDown();
  }

 public:
  int setIdentity(const std::string& name) {
    Settings keys;
    keys.config.path = dir.path();
    keys.config.baseName = "vorn";
    return setKeyChainEntry(keys.config, keys.secrets, 0, kKcIdentity, "", name, "acct", "example.com", "", "", 0, 0);
  }

  void useS3() {
    MotoPeer& moto = MotoPeer::shared();
    ASSERT_GT(moto.port, 0);
    Settings keys;
    keys.config.path = dir.path();
    keys.config.baseName = "vorn";
    ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, kS3, VDB_S3, "moto", "http://127.0.0.1", moto.keyId,
                                  moto.secret, "", "1", moto.port, 0));
    useVaults(false, true);
  }

  void useVaults(bool local, bool s3) {
    writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\npublicIPLookup=0\n[Backup]\ndolocal=" +
                                        std::to_string(local ? 1 : 0) + "\ndoremote=" + std::to_string(s3 ? 1 : 0) +
                                        "\nvault=" + vaultRoot() + "\n");
  }

  std::string tree() const { return data.file("tree"); }
  std::string vaultRoot() const { return disk.at + "/vault"; }
  std::string prefix() const { return "vorn/acct/vault/example.com/" + computer; }
  std::string objects() const { return vaultRoot() + "/" + prefix(); }
  std::string database(int slot) const {
    return dir.file(vaultDBFileName(static_cast<unsigned>(slot), slot == 0 ? VDB_LOCAL : VDB_S3));
  }
  std::string recorded(int slot) { return sql("SELECT blockID,bytes FROM Blocks ORDER BY blockID;", database(slot)); }

  // The block objects in the local vault, or under the computer's folder in
  // the bucket.
  std::set<std::string> localObjects() {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(objects())) out.insert(e.path().filename().string());
    return out;
  }
  std::set<std::string> bucketObjects() {
    const std::string listing = dir.file("listing.txt");
    EXPECT_EQ(0, MotoPeer::shared().boto3("list", kBucket, prefix() + "/", listing));
    std::set<std::string> out;
    std::istringstream lines(readFile(listing));
    for (std::string key, size; lines >> key >> size;) out.insert(key);
    return out;
  }

  // Two backups: the second changes one file, so the first version of it
  // is an older version only the records keep.
  void backUpTwoVersions() {
    write("a.txt", "first version\n");
    write("large.bin", noise(2 * 1024 * 1024 + 77, 3));
    write("sub/b.bin", noise(300000, 4));
    ASSERT_EQ(0, run({"-upload"}).status);
    write("a.txt", "second version\n");
    const EngineExit r = run({"-upload"});
    ASSERT_EQ(0, r.status) << r.output;
  }
  void write(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(tree() + "/" + name).parent_path());
    writeFile(tree() + "/" + name, bytes);
    written.insert(digestOf(bytes));
  }

  // Every version the catalogue lists restores, with a content once written.
  void expectEveryVersionRestores() {
    const std::string destination = data.file("restored-" + std::to_string(restores++));
    const EngineExit r = run({"-rall", destination + "/", tree(), "1", "1"});
    EXPECT_EQ(0, r.status) << r.output;
    std::set<std::string> restored;
    for (const auto& e : std::filesystem::recursive_directory_iterator(destination))
      if (e.is_regular_file()) restored.insert(digestOf(readFile(e.path().string())));
    EXPECT_EQ(written, restored);
  }

  // The Error lines that name the vault as unavailable, in every run so far.
  int namedUnavailable(const std::string& vault) {
    return std::stoi(sql("SELECT COUNT(*) FROM Message WHERE type IN ('Error','Fatal Error') AND msg LIKE 'Vault [" +
                         vault + "]%unavailable for this run%';"));
  }

  TempDir data;
  BoundDisk disk;
  std::string computer;
  std::set<std::string> written;  // the digest of every content backed up
  int restores = 0;
};

// How the local vault goes away for one run, and comes back.
struct Absence {
  const char* name;
  bool needsMount;
  std::function<void(VaultUnavailable&)> away, back;
  bool nothingBelow;  // the vault folder's place must stay empty
};

// Moves block objects between the vault's folder and a folder beside it.
void moveObjects(const std::string& from, const std::string& to, size_t count) {
  std::filesystem::create_directories(to);
  std::vector<std::filesystem::path> names;
  for (const auto& e : std::filesystem::directory_iterator(from))
    if (e.path().filename().string().size() == 64) names.push_back(e.path().filename());
  for (size_t i = 0; i < names.size() && i < count; ++i)
    std::filesystem::rename(from + "/" + names[i].string(), to + "/" + names[i].string());
}

const Absence kAbsences[] = {
    {"disk unmounted", true, [](VaultUnavailable& t) { ASSERT_TRUE(t.disk.unmount()); },
     [](VaultUnavailable& t) { ASSERT_TRUE(t.disk.mount()); }, true},
    {"vault folder renamed away", false,
     [](VaultUnavailable& t) { std::filesystem::rename(t.vaultRoot(), t.vaultRoot() + ".away"); },
     [](VaultUnavailable& t) { std::filesystem::rename(t.vaultRoot() + ".away", t.vaultRoot()); }, true},
    {"every block object gone", false,
     [](VaultUnavailable& t) { moveObjects(t.objects(), t.vaultRoot() + "/aside", SIZE_MAX); },
     [](VaultUnavailable& t) { moveObjects(t.vaultRoot() + "/aside", t.objects(), SIZE_MAX); }, false},
    {"listing holds fewer than half", false,
     [](VaultUnavailable& t) { moveObjects(t.objects(), t.vaultRoot() + "/aside", t.localObjects().size() / 2 + 1); },
     [](VaultUnavailable& t) { moveObjects(t.vaultRoot() + "/aside", t.objects(), SIZE_MAX); }, false},
};

TEST_F(VaultUnavailable, ALocalVaultAwayForOneRunLosesNoVersion) {
  for (const Absence& a : kAbsences) {
    SCOPED_TRACE(a.name);
    if (a.needsMount && !disk.mounted) {
      std::cout << "[  SKIPPED ] " << a.name << ": this process may not mount (it runs as root where it may)\n";
      continue;
    }
    if (written.empty()) backUpTwoVersions();
    const std::string before = recorded(0);
    const std::set<std::string> stored = localObjects();
    ASSERT_GE(stored.size(), 4u);

    a.away(*this);
    write("c.txt", std::string("changed while the vault was away: ") + a.name);
    const int named = namedUnavailable("Local");
    EngineExit r = run({"-upload"});
    EXPECT_NE(0, r.status) << r.output;
    EXPECT_LT(named, namedUnavailable("Local")) << r.output;
    EXPECT_EQ(before, recorded(0));
    EXPECT_TRUE(!a.nothingBelow || !std::filesystem::exists(vaultRoot()));
    r = run({"-cleanupvaults"});
    EXPECT_NE(0, r.status) << r.output;
    EXPECT_EQ(before, recorded(0));

    a.back(*this);
    r = run({"-upload"});
    ASSERT_EQ(0, r.status) << r.output;
    expectEveryVersionRestores();
    r = run({"-cleanupvaults"});
    EXPECT_EQ(0, r.status) << r.output;
    const std::set<std::string> after = localObjects();
    EXPECT_TRUE(std::includes(after.begin(), after.end(), stored.begin(), stored.end()));
  }
}

// An S3 vault listed (or read back) under another computer's name for one
// run (a new prefix, with nothing in it) drops no record; the next run under
// the right name finds every object where it was.
TEST_F(VaultUnavailable, AnS3VaultListedEmptyForOneRunLosesNoVersion) {
  useS3();
  backUpTwoVersions();
  const std::string before = recorded(kS3);
  const std::set<std::string> stored = bucketObjects();
  ASSERT_GE(stored.size(), 4u);

  ASSERT_EQ(0, setIdentity(computer + "-renamed"));
  const int named = namedUnavailable("moto");
  EngineExit r = run({"-upload"});
  EXPECT_NE(0, r.status) << r.output;
  EXPECT_LT(named, namedUnavailable("moto")) << r.output;
  EXPECT_EQ(before, recorded(kS3));
  // The read-back of every block finds none of them there.
  r = run({"-checkDBs"});
  EXPECT_NE(0, r.status) << r.output;
  EXPECT_EQ(before, recorded(kS3));
  r = run({"-cleanupvaults"});
  EXPECT_NE(0, r.status) << r.output;
  EXPECT_EQ(before, recorded(kS3));

  ASSERT_EQ(0, setIdentity(computer));
  r = run({"-upload"});
  ASSERT_EQ(0, r.status) << r.output;
  expectEveryVersionRestores();
  r = run({"-cleanupvaults"});
  EXPECT_EQ(0, r.status) << r.output;
  const std::set<std::string> after = bucketObjects();
  EXPECT_TRUE(std::includes(after.begin(), after.end(), stored.begin(), stored.end()));
}

}  // namespace
}  // namespace vorn::test
