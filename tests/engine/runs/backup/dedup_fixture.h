// A backup run's surroundings for the de-duplication tests: a settings record
// with a key, a cache and a local vault in a fresh folder, fs.db and the
// local vault database on disk, an empty block table, a session log whose
// error and warning messages are recorded, and a restore of a content straight from the
// vault (Inodes rows -> Blocks digests -> objects -> decrypt).
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/keys/secret_records.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/runs/backup/block_dedup.h"
#include "engine/runs/format/local_transforms.h"
#include "platform/fs/files.h"
#include "support/test_support.h"

namespace vorn::test {

constexpr size_t kMiB = 1024 * 1024;

inline std::string noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

inline Digest digestOf(const std::string& bytes) {
  Digest d;
  EXPECT_EQ(1, sha256DigestLong(bytes.data(), bytes.size(), d));
  return d;
}

inline int64_t idOf(const std::string& bytes) { return digestToID64(digestOf(bytes)); }

class DedupTest : public ::testing::Test {
 protected:
  DedupTest() {
    s = std::make_unique<Settings>();
    s->config.baseName = "vorn";
    s->config.account = "alice";
    s->config.keepfreemb = 0;
    s->config.dolocal = 1;
    s->config.localfirst = 0;
    s->config.vault = dir.file("vault");
    s->config.cache = dir.file("cache");
    s->config.remotePaths[kRpVault] = "vorn/alice/vault/home/pc1";
    EXPECT_EQ(0, encipherSecret(s->config, s->secrets.EKey, "correct horse battery", true, "test"));
    (void)platform::makeDirectory(s->config.cache, 0700);  // one already there serves as well
    EXPECT_TRUE(createFolderPath(objectFolder()));
    // The catalogues held in memory (INI conservememory 0), as a run may.
    EXPECT_EQ(0, openFSDB(dir.file("fs.db"), s->catalogues.fsDB, s->config.dbjournal, false));
    EXPECT_EQ(0, openVaultDB(dir.file("vault0000.db"), s->catalogues.vaultDB[0], s->config.dbjournal, false));
    vaults = vaultsInUseFor(*s);
    table = rhashtab_create();
    setSessionLogPath(dir.file("session.html"));
    setMessageSink([this](int level, const std::string& text, const std::string&, uint32_t) {
      std::lock_guard<std::mutex> g(lock);
      if (level <= kLogError) errors.push_back(text);
      if (level == kLogWarning) warnings.push_back(text);
      return 0;
    });
  }
  ~DedupTest() override {
    setMessageSink(nullptr);
    setSessionLogPath("");
    closeAllDBs(s->catalogues);
  }

  std::string objectFolder() const { return s->config.vault + "/" + s->config.remotePaths[kRpVault]; }
  std::string objectPath(const Digest& d) const { return objectFolder() + "/" + digestToHex(d); }

  // A file of the test, with a pending Files row; its fileID.
  int64_t addFile(const std::string& name, const std::string& bytes) {
    writeFile(dir.file(name), bytes);
    const int64_t fileID = ++lastFileID;
    DBStatement st(s->catalogues.fsDB.db,
                   "INSERT INTO Files (fileID,dirID,inodeID,sumID,bytes,shareBytes,ver) VALUES (?,1,0,0,?,-1,0);");
    st.bindAll(fileID, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(SQLITE_DONE, st.step());
    return fileID;
  }

  DedupRequest request(const std::string& name, int64_t fileID, uint32_t blockSize = kDedupBlockSize) const {
    DedupRequest r;
    r.displayPath = r.readPath = dir.file(name);
    r.fileID = fileID;
    r.modifyDate = 132000000000000000LL + fileID;
    r.backupDate = 133000000000000000LL;
    r.blockSize = blockSize;
    return r;
  }

  std::unique_ptr<BlockList> backup(const std::string& name, const std::string& bytes,
                                    uint32_t blockSize = kDedupBlockSize, int transferThreads = 0) {
    DedupRequest r = request(name, addFile(name, bytes), blockSize);
    r.transferThreads = transferThreads;
    return blockDifferentialBackupFile(*s, vaults, *table, r);
  }

  // The Files row of a file: inodeID and sumID (-9 when there is none).
  std::pair<int64_t, int64_t> filesRow(int64_t fileID) {
    DBStatement st(s->catalogues.fsDB.db, "SELECT inodeID,sumID FROM Files WHERE fileID=?;");
    st.bindAll(fileID);
    if (st.step() != SQLITE_ROW) return {-9, -9};
    return {st.int64At(0), st.int64At(1)};
  }

  int64_t count(DBHandle& h, const std::string& sql, int64_t value) {
    DBStatement st(h.db, sql);
    st.bindAll(value);
    return st.step() == SQLITE_ROW ? st.int64At(0) : -1;
  }
  int64_t inodeRows(int64_t inodeID, int slot = 0) {
    return count(s->catalogues.vaultDB[static_cast<size_t>(slot)], "SELECT count(*) FROM Inodes WHERE inodeID=?;",
                 inodeID);
  }
  int64_t blockRows(int64_t blockID, int slot = 0) {
    return count(s->catalogues.vaultDB[static_cast<size_t>(slot)], "SELECT count(*) FROM Blocks WHERE blockID=?;",
                 blockID);
  }

  // The content rebuilt from the vault alone; every block's plain bytes are
  // checked against the digest its Blocks row names.
  std::string restore(int64_t inodeID, int slot = 0) {
    std::vector<int64_t> blocks;
    EXPECT_EQ(0, getInodeBlocksFromVDB(s->catalogues, inodeID, blocks, slot));
    std::string out;
    for (int64_t id : blocks) {
      DigestWords words;
      EXPECT_EQ(0, getBlockIDSumFromVDB(s->catalogues, words, id, slot)) << "no Blocks row for " << id;
      const Digest d = wordsToDigest(words);
      const std::string stored = readFile(objectPath(d));
      std::vector<uint8_t> plain;
      const std::span object(reinterpret_cast<const uint8_t*>(stored.data()), stored.size());
      EXPECT_EQ(0, LocalDecryptBuffer(s->config, s->secrets, s->run, object, plain, nullptr, nullptr, 0, "test"));
      const std::string bytes(plain.begin(), plain.end());
      EXPECT_EQ(digestToHex(d), digestToHex(digestOf(bytes)));
      out += bytes;
    }
    return out;
  }

  size_t objectsInVault() {
    std::vector<platform::DirEntry> entries;
    (void)platform::listDirectory(objectFolder(), entries);  // an absent folder lists nothing
    return entries.size();
  }

  std::vector<std::string> errorLines() {
    std::lock_guard<std::mutex> g(lock);
    return errors;
  }

  std::vector<std::string> warningLines() {
    std::lock_guard<std::mutex> g(lock);
    return warnings;
  }

  TempDir dir;
  std::unique_ptr<Settings> s;
  VaultsInUse vaults{};
  std::unique_ptr<RHashTable> table;
  int64_t lastFileID = 0;
  std::mutex lock;
  std::vector<std::string> errors, warnings;
};

}  // namespace vorn::test
