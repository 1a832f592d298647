// Vault synchronisation, validation and clean-up as the user runs them: the
// engine program on a program folder of its own with two vaults, the local
// vault folder (slot 0) and a winsvc test server that keeps its objects in a
// folder of its own (slot 1).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/keys/digests.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/vaults/upkeep/validation/listing_mark.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/vaults/backends/winsvc/winsvc_server.h"

namespace vorn::test {
namespace {

constexpr const char* kVaultRemote = "vorn/acct/vault/example.com/pc-one";
constexpr int kRemoteSlot = 1;

struct Block {
  std::string hex;
  uintmax_t bytes = 0;
  bool operator<(const Block& o) const { return hex < o.hex; }
  bool operator==(const Block& o) const { return hex == o.hex && bytes == o.bytes; }
};

class VaultSync : public EngineFolder {
 protected:
  void SetUp() override {
    server = std::make_unique<WinsvcServer>();
    ASSERT_GT(server->port(), 0);
    setenv("VORN_CA_SOURCE", server->caFile().c_str(), 1);
    EngineFolder::SetUp();
    useVaults(true, false);
    Settings keys;
    keys.config.path = dir.path();
    keys.config.baseName = "vorn";
    ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, kRemoteSlot, VDB_WINSVC, "winsvc-test", "127.0.0.1",
                                  "acct", "vault-pass-1", "127.0.0.1", "1", server->port(), server->port()));
    ASSERT_EQ(0, run({"-pwe", "correct horse battery"}).status);
    std::filesystem::create_directories(tree() + "/sub");
    writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + tree() + " /s\n");
  }

  void TearDown() override {
    unsetenv("VORN_CA_SOURCE");
    EngineFolder::TearDown();
  }

  virtual int threads() const { return 1; }
  bool debug = false;  // the runs log their Debug lines

  void useVaults(bool local, bool remote) {
    writeFile(dir.file("vorn.ini"), "[Info]\norganization=acme\npublicIPLookup=0\n[Backup]\ndolocal=" +
                                        std::to_string(local ? 1 : 0) + "\ndoremote=" + std::to_string(remote ? 1 : 0) +
                                        "\nvault=" + vaultFolder() + "\n[Expert]\nthreads=" +
                                        std::to_string(threads()) + "\n" + (debug ? "debug=1\n" : ""));
  }

  // The session logs of the runs since the last call, as text; they are
  // removed.
  std::string takeLog() {
    std::string log;
    runShell("for f in '" + dir.file("logs") + "'/*.html; do iconv -f UTF-16 -t UTF-8 \"$f\"; done", &log);
    std::filesystem::remove_all(dir.file("logs"));
    return log;
  }

  std::string tree() const { return data.file("tree"); }
  std::string database(int slot) const {
    return dir.file(vaultDBFileName(static_cast<unsigned>(slot), slot == 0 ? VDB_LOCAL : VDB_WINSVC));
  }
  std::string localObject(const std::string& hex) const { return vaultFolder() + "/" + kVaultRemote + "/" + hex; }
  std::string remoteObject(const std::string& hex) const {
    return server->stored(std::string(kVaultRemote) + "/" + hex);
  }
  std::string object(int slot, const std::string& hex) const {
    return slot == 0 ? localObject(hex) : remoteObject(hex);
  }

  std::set<Block> blocks(int slot) {
    std::set<Block> out;
    std::istringstream rows(sql("SELECT i1,i2,i3,i4,bytes FROM Blocks;", database(slot)));
    for (std::string row; std::getline(rows, row);) {
      DigestWords w{};
      long long bytes = 0;
      EXPECT_EQ(5, std::sscanf(row.c_str(), "%ld|%ld|%ld|%ld|%lld", &w[0], &w[1], &w[2], &w[3], &bytes)) << row;
      out.insert({digestToHex(wordsToDigest(w)), static_cast<uintmax_t>(bytes)});
    }
    return out;
  }
  std::string inodes(int slot) {
    return sql("SELECT inodeID,blockID,blocknum FROM Inodes ORDER BY inodeID,blocknum;", database(slot));
  }
  std::string blockID(int slot, const std::string& hex) {
    for (const Block& b : blocks(slot))
      if (b.hex == hex) {
        Digest d{};
        for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        return std::to_string(digestToID64(d));
      }
    return "";
  }

  // Every block the slot's database names is stored there with its size.
  void expectStored(int slot) {
    for (const Block& b : blocks(slot)) {
      ASSERT_TRUE(std::filesystem::exists(object(slot, b.hex))) << slot << " " << b.hex;
      EXPECT_EQ(b.bytes, std::filesystem::file_size(object(slot, b.hex))) << slot << " " << b.hex;
    }
  }

  // The tree restored through the given vaults alone matches the source.
  void expectRestoresFrom(bool local, bool remote, const std::string& name) {
    useVaults(local, remote);
    const std::string destination = dir.file(name) + "/";
    const EngineExit r = run({"-r", destination, tree(), "1", "M", "1"});
    ASSERT_EQ(0, r.status) << r.output;
    std::string differences;
    EXPECT_EQ(0, runShell("diff -r '" + tree() + "' '" + destination + tree() + "'", &differences)) << differences;
  }

  // One backup into the local vault alone, one more into the server alone:
  // the two databases then differ in Blocks and Inodes.
  void backUpIntoEachVaultAlone() {
    writeFile(tree() + "/a.txt", "first file\n");
    writeFile(tree() + "/large.bin", noise(2 * 1024 * 1024 + 77, 3));
    useVaults(true, false);
    EngineExit r = run({"-upload"});
    ASSERT_EQ(0, r.status) << r.output;
    writeFile(tree() + "/sub/b.bin", noise(1536 * 1024 + 5, 4));
    writeFile(tree() + "/sub/c.txt", "second file\n");
    useVaults(false, true);
    r = run({"-upload"});
    ASSERT_EQ(0, r.status) << r.output;
    ASSERT_NE(blocks(0), blocks(1));
    ASSERT_NE(inodes(0), inodes(1));
  }

  std::unique_ptr<WinsvcServer> server;
  TempDir data;
};

class VaultSyncThreads : public VaultSync, public ::testing::WithParamInterface<int> {
 protected:
  int threads() const override { return GetParam(); }
};

TEST_P(VaultSyncThreads, EveryVaultGetsEveryBlockAndContentAndEachRestoresAlone) {
  backUpIntoEachVaultAlone();
  useVaults(true, true);
  const EngineExit r = run({"-sync"});
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("0 Storage vault synchronization complete.  Please see log for details.\n"))
      << r.output;
  EXPECT_EQ(blocks(0), blocks(1));
  EXPECT_EQ(inodes(0), inodes(1));
  expectStored(0);
  expectStored(1);
  EXPECT_NE("0\n", sql("SELECT COUNT(*) FROM Sync;"));
  expectRestoresFrom(true, false, "from-local");
  expectRestoresFrom(false, true, "from-server");
}

INSTANTIATE_TEST_SUITE_P(Threads, VaultSyncThreads, ::testing::Values(0, 1));

TEST_F(VaultSync, AFailedBlockFailsItsPairAndTheOtherPairStillRuns) {
  backUpIntoEachVaultAlone();
  // A block of the server's that cannot be copied into the local vault: a
  // folder stands where it would go.
  std::string stuck;
  for (const Block& b : blocks(1))
    if (blocks(0).count(b) == 0) stuck = b.hex;
  ASSERT_FALSE(stuck.empty());
  std::filesystem::create_directories(localObject(stuck) + "/in-the-way");
  const std::string stuckInodes =
      sql("SELECT DISTINCT inodeID FROM Inodes WHERE blockID=" + blockID(1, stuck) + ";", database(1));
  ASSERT_FALSE(stuckInodes.empty());

  useVaults(true, true);
  const EngineExit r = run({"-sync"});
  EXPECT_NE(0, r.status);
  EXPECT_NE(std::string::npos,
            r.output.find("101 Problem(s) encountered when synchronizing storage vaults.  Please see log for details.\n"))
      << r.output;
  std::set<Block> expectedLocal = blocks(1);
  expectedLocal.erase({stuck, 0});
  for (const Block& b : blocks(0)) EXPECT_EQ(1u, blocks(1).count(b)) << "the hub's block reached the server";
  EXPECT_EQ(expectedLocal.size(), blocks(0).size());
  EXPECT_EQ(0u, blocks(0).count({stuck, 0}));
  expectStored(0);
  expectStored(1);
  // The content that needs the missing block is not recorded in the local
  // vault; the other contents are.
  std::istringstream ids(stuckInodes);
  for (std::string id; std::getline(ids, id);)
    EXPECT_EQ("0\n", sql("SELECT COUNT(*) FROM Inodes WHERE inodeID=" + id + ";", database(0))) << id;
  EXPECT_EQ(sql("SELECT COUNT(DISTINCT inodeID) FROM Inodes;", database(1)),
            std::to_string(std::stoi(sql("SELECT COUNT(DISTINCT inodeID) FROM Inodes;", database(0))) +
                           static_cast<int>(std::count(stuckInodes.begin(), stuckInodes.end(), '\n'))) +
                "\n");
}

// A server that cannot list its vault costs the other vaults nothing: the run
// backs up into the local vault with the vault left out counted as an error,
// and the next run, whatever its settings, first brings the server up to
// date.
TEST_F(VaultSync, AVaultThatCannotBeListedIsLeftOutAndCaughtUpByTheNextRun) {
  writeFile(tree() + "/a.txt", "first file\n");
  useVaults(true, true);
  EngineExit r = run({"-upload"});
  ASSERT_EQ(0, r.status) << r.output;
  const std::set<Block> first = blocks(1);
  ASSERT_EQ(first, blocks(0));

  writeFile(tree() + "/sub/large.bin", noise(2 * 1024 * 1024 + 77, 3));
  server->setMode("dir500");
  // "-upload 1" asks for the check of every vault this once; the INI does not.
  r = run({"-upload", "1"});
  EXPECT_EQ(1, r.status) << r.output;
  EXPECT_EQ("completed (with errors)|1|1\n",
            sql("SELECT stage, errors, retcode FROM Session ORDER BY rowid DESC LIMIT 1;"));
  EXPECT_EQ("1\n", sql("SELECT COUNT(*) FROM Message WHERE msg LIKE 'Server side problem % is left out of this run%';"));
  EXPECT_GT(blocks(0).size(), first.size());
  expectStored(0);
  EXPECT_EQ(first, blocks(1));

  server->setMode("");
  r = run({"-upload"});
  ASSERT_EQ(0, r.status) << r.output;
  EXPECT_EQ(blocks(0), blocks(1));
  EXPECT_EQ(inodes(0), inodes(1));
  expectStored(1);
  expectRestoresFrom(false, true, "from-server");
}

// A listing that fails (here the objects' folder is a symbolic link, which
// the walk never follows) is no ground for removing anything; a complete one
// removes the rows of the blocks the vault lost and names the files they
// belong to.
TEST_F(VaultSync, OnlyACompleteListingRemovesRows) {
  writeFile(tree() + "/kept.txt", "kept\n");
  writeFile(tree() + "/lost.bin", noise(300000, 9));
  ASSERT_EQ(0, run({"-upload"}).status);
  const std::set<Block> before = blocks(0);
  ASSERT_EQ(2u, before.size());
  std::string lost;
  for (const Block& b : before)
    if (b.bytes > 1000) lost = b.hex;
  ASSERT_FALSE(lost.empty());
  std::filesystem::remove(localObject(lost));
  const std::string objects = vaultFolder() + "/" + kVaultRemote;
  std::filesystem::rename(objects, objects + ".moved");
  std::filesystem::create_directory_symlink(objects + ".moved", objects);

  EngineExit r = run({"-sync", "1"});
  EXPECT_NE(0, r.status);
  EXPECT_NE(std::string::npos, r.output.find("101 Problem(s) encountered when synchronizing storage vaults."))
      << r.output;
  EXPECT_EQ(before, blocks(0));
  EXPECT_NE("0\n", sql("SELECT COUNT(*) FROM Message WHERE msg LIKE 'Server side problem%';"));

  std::filesystem::remove(objects);
  std::filesystem::rename(objects + ".moved", objects);
  r = run({"-sync", "1"});
  std::set<Block> after = before;
  after.erase({lost, 0});
  EXPECT_EQ(after, blocks(0));
  EXPECT_EQ("1\n", sql("SELECT COUNT(*) FROM Message WHERE msg LIKE 'Could not find block [" + lost +
                       "] in local vault (affected file [" + tree() + "/lost.bin]%';"));
  // No other vault holds the block: lost.bin cannot be restored until a
  // backup stores it again, and the run says so.
  EXPECT_NE(std::string::npos, r.output.find("101 Problem(s) encountered when synchronizing storage vaults."))
      << r.output;
  EXPECT_EQ("1\n", sql("SELECT COUNT(*) FROM Message WHERE msg LIKE '1 backed-up file contents in vault [Local] use "
                       "blocks that no vault could give back to it%';"));
  ASSERT_EQ(0, run({"-upload"}).status);
  r = run({"-sync", "1"});
  EXPECT_NE(std::string::npos, r.output.find("0 Storage vault synchronization complete.")) << r.output;
  EXPECT_EQ(before, blocks(0));
}

TEST_F(VaultSync, CleanupDeletesOnlyBlocksNoRowReferences) {
  writeFile(tree() + "/one.txt", "one\n");
  writeFile(tree() + "/two.bin", noise(200000, 5));
  ASSERT_EQ(0, run({"-upload"}).status);
  const std::set<Block> stored = blocks(0);
  ASSERT_EQ(2u, stored.size());
  const std::string folder = vaultFolder() + "/" + kVaultRemote + "/";
  const std::string unreferenced(64, 'a');
  const std::vector<std::string> foreign = {"notes.txt", std::string(64, 'A'), std::string(63, 'b'),
                                            std::string(64, 'c') + ".tmp"};
  writeFile(folder + unreferenced, "no row names this block");
  for (const std::string& name : foreign) writeFile(folder + name, "not a block of ours");
  const std::string missing = stored.begin()->hex;
  std::filesystem::remove(folder + missing);

  // Validation finds the missing block: no vault is cleaned up this time.
  EngineExit r = run({"-cleanupvaults"});
  EXPECT_NE(0, r.status);
  EXPECT_NE(std::string::npos, r.output.find("101 Problem(s) encountered when cleaning up storage vaults.")) << r.output;
  EXPECT_TRUE(std::filesystem::exists(folder + unreferenced));
  EXPECT_EQ("1\n", sql("SELECT COUNT(*) FROM Message WHERE msg LIKE 'Skipping cleanup as vault validation exposed%';"));

  // The clean-up runs; the file whose block is gone still cannot be
  // restored, which the run reports until a backup stores it again.
  r = run({"-cleanupvaults"});
  EXPECT_NE(std::string::npos, r.output.find("101 Problem(s) encountered when cleaning up storage vaults.")) << r.output;
  EXPECT_FALSE(std::filesystem::exists(folder + unreferenced));
  for (const std::string& name : foreign) EXPECT_TRUE(std::filesystem::exists(folder + name)) << name;
  for (const Block& b : blocks(0)) EXPECT_TRUE(std::filesystem::exists(folder + b.hex)) << b.hex;
  EXPECT_EQ(1u, blocks(0).size());

  ASSERT_EQ(0, run({"-upload"}).status);
  r = run({"-cleanupvaults"});
  EXPECT_NE(std::string::npos, r.output.find("0 Storage vault cleanup complete.  Please see log for details.\n"))
      << r.output;
  EXPECT_EQ(stored, blocks(0));
  for (const std::string& name : foreign) EXPECT_TRUE(std::filesystem::exists(folder + name)) << name;
}

// A block lost or cut short in either vault since the last backup is found
// by the next backup before it de-duplicates onto it: the run names the
// block, the synchronisation copies it back from the other vault, and each
// vault then holds every block it records and restores alone.
TEST_F(VaultSync, TheNextBackupFindsABlockLostOrCutShortInEitherVault) {
  writeFile(tree() + "/a.txt", "first file\n");
  writeFile(tree() + "/sub/large.bin", noise(2 * 1024 * 1024 + 77, 3));
  useVaults(true, true);
  ASSERT_EQ(0, run({"-upload"}).status);
  const std::set<Block> stored = blocks(0);
  ASSERT_GE(stored.size(), 4u);
  ASSERT_EQ(stored, blocks(1));
  const struct {
    int slot;
    bool cutShort;
    const char* found;  // the start of the Warning, the block's name after it
  } damage[] = {
      {0, false, "Could not find block ["},
      {0, true, "Corrupted block ["},
      {kRemoteSlot, false, "Could not find block ["},
      {kRemoteSlot, true, "Corrupted block ["},
  };
  auto block = stored.begin();
  for (const auto& d : damage) {
    const std::string hex = (block++)->hex;
    const std::string where = d.slot == 0 ? "%in local vault%" : "%in remote vault [winsvc-test]%";
    if (d.cutShort)
      std::filesystem::resize_file(object(d.slot, hex), 40);
    else
      std::filesystem::remove(object(d.slot, hex));
    useVaults(true, true);
    const std::string found = "SELECT COUNT(*) FROM Message WHERE type='Warning' AND msg LIKE '" +
                              std::string(d.found) + hex + "]" + where + "';";
    // A block cut short in place leaves the local folder as it was: its
    // size is read within kListingSlices backups.
    const uint32_t runs = d.slot == 0 && d.cutShort ? kListingSlices : 1;
    for (uint32_t i = 0; i < runs && sql(found) == "0\n"; ++i) run({"-upload"});
    EXPECT_EQ("1\n", sql(found)) << d.slot << " " << hex;
    EXPECT_EQ(stored, blocks(d.slot)) << d.slot << " " << hex;
    expectStored(d.slot);
  }
  expectRestoresFrom(true, false, "from-local");
  expectRestoresFrom(false, true, "from-server");
}

// A block of an older version lost from every vault that held it: no backup
// can make it again, since the file now has other content. The next backup
// names the version it lost, ends with errors, and keeps the version's row;
// a restore of that version fails and writes nothing, and every later
// backup names the loss again. A block still held by another vault is
// copied back instead, and nothing is lost.
TEST_F(VaultSync, ALostBlockOfAnOlderVersionIsNamedUnlessAnotherVaultHoldsIt) {
  const std::string kept = tree() + "/kept.bin", lost = tree() + "/lost.bin";
  // Modified in 2020 (the first versions) or in 2022.
  auto writeVersion = [](const std::string& file, unsigned seed, bool first) {
    writeFile(file, noise(300000, seed));
    const struct timespec modified = {first ? 1583020800 : 1646092800, 0};
    const struct timespec times[2] = {modified, modified};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), times, 0));
  };
  // The block only the first version of a file uses, stored by one backup.
  auto backUpFirstVersion = [&](const std::string& file, unsigned seed) {
    const std::set<Block> before = blocks(0);
    writeVersion(file, seed, true);
    EXPECT_EQ(0, run({"-upload"}).status);
    std::string added;
    for (const Block& b : blocks(0))
      if (before.count(b) == 0) added = b.hex;
    return added;
  };
  useVaults(true, true);
  const std::string keptBlock = backUpFirstVersion(kept, 11), lostBlock = backUpFirstVersion(lost, 13);
  ASSERT_FALSE(keptBlock.empty());
  ASSERT_FALSE(lostBlock.empty());
  writeVersion(kept, 12, false);
  writeVersion(lost, 14, false);
  ASSERT_EQ(0, run({"-upload"}).status);
  ASSERT_EQ("4\n", sql("SELECT COUNT(*) FROM Files WHERE inodeID NOT IN (0,-1);", dir.file("fs.db")));
  std::filesystem::remove(localObject(keptBlock));
  std::filesystem::remove(localObject(lostBlock));
  std::filesystem::remove(remoteObject(lostBlock));

  auto named = [&](const std::string& file) {
    return sql("SELECT COUNT(*) FROM Message WHERE type='Warning' AND msg LIKE 'The version of [" + file +
               "] backed up on [%] and modified on [%] can no longer be restored from any vault%';");
  };
  EngineExit r = run({"-upload"});
  EXPECT_NE(0, r.status) << r.output;
  EXPECT_EQ("completed (with errors)\n",
            sql("SELECT stage FROM Session WHERE operation='upload' ORDER BY rowid DESC LIMIT 1;"));
  EXPECT_EQ("1\n", named(lost));
  EXPECT_EQ("0\n", named(kept));
  EXPECT_EQ("4\n", sql("SELECT COUNT(*) FROM Files;", dir.file("fs.db"))) << "no version is forgotten";
  EXPECT_TRUE(std::filesystem::exists(localObject(keptBlock))) << "copied back from the server";

  // The older versions: the kept one restores, the lost one fails and
  // writes nothing.
  const std::string older = dir.file("older") + "/";
  const EngineExit restored = run({"-rold", older, tree(), "2021-01-01+00:00:00", "1", "M", "1"});
  EXPECT_NE(0, restored.status) << restored.output;
  EXPECT_EQ(noise(300000, 11), readFile(older + kept));
  EXPECT_FALSE(std::filesystem::exists(older + lost));
  EXPECT_EQ("1\n", sql("SELECT COUNT(*) FROM Message WHERE type='Error' AND fname='" + lost +
                       "' AND msg LIKE 'could not find blocks for inode [%] to restore';"));

  r = run({"-upload"});
  EXPECT_NE(0, r.status) << "the loss is named again: " << r.output;
  EXPECT_EQ("2\n", named(lost));
  EXPECT_EQ("0\n", named(kept));
  EXPECT_EQ("4\n", sql("SELECT COUNT(*) FROM Files;", dir.file("fs.db")));
}

// A backup validates its vault before and after it stores; after a backup
// that stored nothing the second validation would find what the first found
// and is left out, but never once the run has stored a block.
TEST_F(VaultSync, ABackupValidatesAgainOnlyWhenItStored) {
  auto validations = [this] {
    const std::string log = takeLog();
    size_t count = 0;
    for (size_t at = log.find("Validating [Local]"); at != std::string::npos; at = log.find("Validating [Local]", at + 1))
      ++count;
    return count;
  };
  writeFile(tree() + "/a.txt", "first file\n");
  ASSERT_EQ(0, run({"-upload"}).status);
  EXPECT_EQ(1u, validations());  // before it the vault was empty

  ASSERT_EQ(0, run({"-upload"}).status);
  EXPECT_EQ(1u, validations());

  writeFile(tree() + "/b.bin", noise(300000, 7));
  ASSERT_EQ(0, run({"-upload"}).status);
  EXPECT_EQ(2u, validations());
  expectStored(0);
}

// A backup of an unchanged local vault folder holds the Blocks rows against
// the mark its last clean validation left, without listing the folder: any
// name added or removed (even with the folder's modification time set back)
// or any Blocks row changed makes the next validation list the folder, and
// the one after trusts the new mark.
TEST_F(VaultSync, AnUnchangedLocalVaultIsNotListedAgain) {
  debug = true;
  useVaults(true, false);
  writeFile(tree() + "/a.txt", "first file\n");
  writeFile(tree() + "/sub/large.bin", noise(2 * 1024 * 1024 + 77, 3));
  ASSERT_EQ(0, run({"-upload"}).status);
  const std::set<Block> stored = blocks(0);
  const std::string folder = vaultFolder() + "/" + kVaultRemote;
  takeLog();
  // Did the next backup list the folder? It validates the vault either way,
  // and an unlisted folder says why.
  auto listed = [&] {
    run({"-upload"});
    const std::string log = takeLog();
    EXPECT_NE(std::string::npos, log.find("Validating [Local]"));
    const bool listing = log.find("querying contents of [" + folder + "] in local vault") != std::string::npos;
    EXPECT_TRUE(listing || log.find("is unchanged since its last validation: not listed") != std::string::npos);
    return listing;
  };
  EXPECT_FALSE(listed()) << "unchanged";
  const struct {
    const char* change;
    std::function<void()> make;
  } cases[] = {
      {"a block deleted", [&] { std::filesystem::remove(folder + "/" + stored.begin()->hex); }},
      {"a file added", [&] { writeFile(folder + "/notes.txt", "not a block\n"); }},
      {"a name added and removed, the modification time set back",
       [&] {
         struct stat before {};
         ASSERT_EQ(0, ::stat(folder.c_str(), &before));
         writeFile(folder + "/passing.txt", "x");
         std::filesystem::remove(folder + "/passing.txt");
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(0, ::utimensat(AT_FDCWD, folder.c_str(), times, 0));
       }},
      {"a Blocks row changed",
       [&] {
         EXPECT_EQ("1\n", sql("UPDATE Blocks SET bytes=bytes+1 WHERE rowid=(SELECT MAX(rowid) FROM Blocks); "
                              "SELECT changes();",
                              database(0)));
       }},
  };
  for (const auto& c : cases) {
    c.make();
    EXPECT_TRUE(listed()) << c.change;
    EXPECT_FALSE(listed()) << c.change << ", then unchanged";
    EXPECT_EQ(stored, blocks(0)) << c.change;
  }
  expectStored(0);
  // A synchronisation asked for lists the folder whatever its mark says.
  run({"-sync"});
  EXPECT_NE(std::string::npos, takeLog().find("querying contents of [" + folder + "] in local vault"));
}

}  // namespace
}  // namespace vorn::test
