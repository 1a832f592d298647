// Storage accounting on real catalogues: an fs.db with one file in three
// versions, a de-selected file and a shared one, and vault databases made by
// the catalogue code. The report is read back from the session log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/time/file_time.h"
#include "engine/vaults/upkeep/validation/catalogue_check.h"
#include "engine/vaults/upkeep/database_look.h"
#include "engine/vaults/upkeep/accounting/storage_accounting.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/foundation/log_fixture.h"
#include "platform/fault_seam.h"
#include "platform/fs/files.h"

namespace vorn {
namespace {

class StorageAccounting : public test::LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    s.config.path = dir.path();
    s.config.baseName = "vorn";
    s.config.vault = dir.file("vault");
    s.config.dolocal = 1;
    for (int slot = 0; slot < kVaultSlots; ++slot)
      s.config.rname[slot] = slot == 0 ? "Local" : "Remote" + std::to_string(slot);
    s.config.remotePaths[kRpVault] = "vorn/acct/vault";
    ASSERT_EQ(0, openFSDB(dir.file("fs.db"), s.catalogues.fsDB, s.config.dbjournal, true));
    // fileID 1: three versions, the newest 300 bytes; fileID 2: de-selected
    // (shareBytes -2); fileID 3: shared only (inodeID -1, 4,000 bytes held).
    ASSERT_EQ(0, execSQLRetry(s.catalogues.fsDB,
                              "INSERT INTO Files (fileID,inodeID,shareBytes,bytes,date) VALUES "
                              "(1,11,-1,100,1),(1,13,-1,300,3),(1,12,-1,200,2),(2,21,-2,50,1),(3,-1,4000,5000,1);"));
    ASSERT_EQ(0, openVaultDB(dir.file("vault0000.db"), s.catalogues.vaultDB[0], s.config.dbjournal, true));
    store(0, 1500);
  }

  void TearDown() override {
    closeAllDBs(s.catalogues);
    LogFixture::TearDown();
  }

  // A block of this many stored bytes in the slot's vault database.
  void store(int slot, int64_t bytes) {
    DigestWords words{next, next + 1, next + 2, next + 3};
    ASSERT_EQ(0, insertBlockInVDB(s.catalogues, words, next, -1, bytes, slot));
    next += 4;
  }

  // Slot 1 as an S3 vault with its own database holding `bytes`.
  void remoteVault(uint32_t flags, int64_t bytes) {
    s.config.rmethod[1] = VDB_S3;
    s.config.rflags[1] = flags;
    s.config.rindices = 1;
    ASSERT_EQ(0, openVaultDB(dir.file("vault0101.db"), s.catalogues.vaultDB[1], s.config.dbjournal, true));
    if (bytes > 0) store(1, bytes);
  }

  // The texts of the log lines (stamp, label and the page's escaping removed).
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const std::string& line : logLines()) {
      std::string rest = test::withoutStamp(line);
      const size_t colon = rest.find(": ");
      if (colon == std::string::npos) continue;
      rest = rest.substr(colon + 2);
      if (rest.size() >= 4 && rest.compare(rest.size() - 4, 4, "<br>") == 0) rest.resize(rest.size() - 4);
      for (size_t at; (at = rest.find("&lt;")) != std::string::npos;) rest.replace(at, 4, "<");
      out.push_back(rest);
    }
    return out;
  }

  Settings s;
  int64_t next = 1;
};

TEST_F(StorageAccounting, FiguresCountEachFileOnceAndNeverAddShareMarkers) {
  remoteVault(kVaultFlagBackup | kVaultFlagStorage, 2000000);
  StorageFigures f;
  ASSERT_EQ(StorageResult::kMeasured, calc_storage_bytes(s, f, true));
  EXPECT_EQ(2u, f.selectedFiles);  // fileID 1 once, with its newest size
  EXPECT_EQ(350u, f.selectedBytes);
  EXPECT_EQ(4u, f.restorableVersions);
  EXPECT_EQ(650u, f.restorableBytes);
  EXPECT_EQ(1u, f.sharedFiles);  // the de-selected file's -2 is a marker, not a share
  EXPECT_EQ(5000u, f.sharedBytes);
  EXPECT_EQ(4000u, f.sharedStorage);
  EXPECT_EQ(1500u, f.localBytes);
  EXPECT_EQ(2000000u, f.remoteBytes);
  EXPECT_EQ(2004000u, storage_remote_total(s.config, f));
}

// The figures of a database are read whole only when it changed since they
// were last read: here the kept figures are replaced by 7s, so a figure of 7
// shows that its database was not read again. A row added (committed or
// still inside an open transaction) and a stored block each bring their own
// database's real figures back.
TEST_F(StorageAccounting, FiguresAreReadAgainOnlyWhenTheirDatabaseChanged) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool catalogueRead, vaultRead;
  };
  const Case cases[] = {
      {"nothing changed", [] {}, false, false},
      {"a file added",
       [this] {
         ASSERT_EQ(0, execSQLRetry(s.catalogues.fsDB, "INSERT INTO Files (fileID,inodeID,shareBytes,bytes,date) VALUES "
                                             "(4,41,-1,10,1);"));
       },
       true, false},
      {"a file added inside an open transaction",
       [this] {
         ASSERT_EQ(0, execSQLRetry(s.catalogues.fsDB, "BEGIN; INSERT INTO Files (fileID,inodeID,shareBytes,bytes,date) "
                                             "VALUES (4,41,-1,10,1);"));
       },
       true, false},
      {"a block stored", [this] { store(0, 10); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    StorageFigures f;
    ASSERT_EQ(StorageResult::kMeasured, calc_storage_bytes(s, f, true));
    const std::string memo = dir.file("vorn.figures");
    std::string forged;
    for (const std::string& line : {std::string("fs.db"), std::string("vault0")}) {
      const std::string text = test::readFile(memo);
      const size_t at = text.find(line + "\t"), look = text.find('\t', at + line.size() + 1);
      ASSERT_NE(std::string::npos, look) << text;
      forged += text.substr(at, look + 1 - at) + (line == "fs.db" ? "7 7 7 7 7 7 7" : "7 7") + "\n";
    }
    test::writeFile(memo, forged);
    c.change();
    ASSERT_EQ(StorageResult::kMeasured, calc_storage_bytes(s, f, true));
    StorageFigures real;
    ASSERT_TRUE(platform::removeFile(memo).ok());
    ASSERT_EQ(StorageResult::kMeasured, calc_storage_bytes(s, real, true));
    EXPECT_EQ(c.catalogueRead ? real.selectedFiles : 7, f.selectedFiles);
    EXPECT_EQ(c.vaultRead ? real.localBytes : 7, f.localBytes);
    (void)execSQLRetry(s.catalogues.fsDB, "COMMIT;");
  }
}

// A database open on a connection is looked at through that connection's
// own file: a descriptor opened and closed beside it would drop the locks
// the process holds on the file. The look still changes with every commit.
TEST_F(StorageAccounting, AnOpenDatabaseIsLookedAtThroughItsOwnConnection) {
  const std::string look = databaseLook(dir.file("fs.db"));
  ASSERT_FALSE(look.empty());
  {
    platform::FailNthCall noOpen(platform::SystemCall::kOpen, 1, EACCES, "fs.db");
    EXPECT_EQ(look, databaseLook(s.catalogues.fsDB));
    EXPECT_FALSE(noOpen.fired());
  }
  ASSERT_EQ(0, execSQLRetry(s.catalogues.fsDB, "INSERT INTO Files (fileID) VALUES (9);"));
  EXPECT_NE(look, databaseLook(s.catalogues.fsDB));
}

TEST_F(StorageAccounting, SummaryTexts) {
  struct Case {
    const char* name;
    int experimental;
    bool shortForm, longForm, lastScan;
    std::vector<std::string> lines;
  };
  const std::string local = "Local storage:  1 KB total after compression, differentials, and block de-duplication";
  const std::string remote = "Remote storage: 2.0 MB total after compression, differentials, and block de-duplication";
  const std::vector<Case> cases = {
      {"long",
       0,
       false,
       true,
       false,
       {"Selected for backup:     2 files of size 350 bytes", "Restorable from backups: 4 file versions of size 650 bytes",
        local, remote + " across 1 remote backup vault(s)"}},
      {"long with sharing",
       1,
       false,
       true,
       false,
       {"Selected for backup:     2 files of size 350 bytes", "Restorable from backups: 4 file versions of size 650 bytes",
        "Selected for sharing:    1 files of size 5 KB", local,
        remote + " across 1 remote backup vault(s) and 1 remote storage vault(s)"}},
      {"short", 0, true, true, true, {"2 files of size 350 bytes have previously been backed up"}},
      {"short, last scan",
       1,
       true,
       false,
       true,
       {"2 files of size 350 bytes have previously been backed up",
        "1 files of size 5 KB were selected for sharing in last scan"}},
      {"short, sharing",
       1,
       false,
       false,
       false,
       {"2 files of size 350 bytes have previously been backed up", "1 files of size 5 KB have been selected for sharing"}},
  };
  remoteVault(kVaultFlagBackup | kVaultFlagStorage, 2000000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::removeFileIfPresent(logPath).ok());
    setLogHeaderPending(true);
    s.config.experimental = c.experimental;
    s.run.legacyStatus = {};
    ASSERT_EQ(0, storage_summary(s, c.shortForm, false, false, false, c.longForm, c.lastScan));
    EXPECT_EQ(c.lines, texts());
    EXPECT_EQ("2", s.run.legacyStatus.scanSelected);
    EXPECT_EQ("350", s.run.legacyStatus.selectedBytes);
    EXPECT_EQ("2", s.run.legacyStatus.storageMB);  // 2,004,000 bytes in MB of 1,000 x 1,000
  }
}

TEST_F(StorageAccounting, SummaryRecordsThroughTheSink) {
  remoteVault(kVaultFlagBackup, 2000000);
  std::vector<std::string> stages;
  StorageFigures recorded;
  uint64_t total = 0;
  StorageStatusSink& sink = s.run.sinks.storage;
  sink.sessionStage = [&](Settings&, const std::string& stage, int) {
    stages.push_back(stage);
    return 0;
  };
  sink.storage = [&](Settings&, const StorageFigures& f, uint64_t, uint64_t, uint64_t remoteTotal, bool, bool) {
    recorded = f;
    total = remoteTotal;
    return 0;
  };
  ASSERT_EQ(0, storage_summary(s, true, true, true, true, false, true));
  EXPECT_EQ(std::vector<std::string>{"storage"}, stages);
  EXPECT_EQ(2u, recorded.selectedFiles);
  EXPECT_EQ(2000000u, total);  // no storage vault: the shared figure is held nowhere
}

TEST_F(StorageAccounting, AVaultThatCannotBeMeasuredIsLeftOutWithAWarning) {
  remoteVault(kVaultFlagBackup, 2000000);
  ASSERT_EQ(0, execSQLRetry(s.catalogues.vaultDB[1], "DROP TABLE Blocks;"));
  ASSERT_EQ(0, storage_summary(s, false, false, false, false, true, false));
  const std::vector<std::string> lines = texts();
  EXPECT_EQ("an error was encountered in querying storage for Remote1; continuing with calculation but it maybe wrong.",
            lines.at(0));
  EXPECT_EQ("Remote storage: 0 bytes total after compression, differentials, and block de-duplication across 1 "
            "remote backup vault(s)",
            lines.back());

  // The quota is never checked against a total that leaves a vault out.
  s.config.quotamb = 10;
  bool exceeded = false;
  uint64_t remaining = 0;
  EXPECT_EQ(storageCode(StorageResult::kNotMeasured), check_quota(s, exceeded, remaining));
  EXPECT_FALSE(exceeded);
}

TEST_F(StorageAccounting, AFailedListingAddsNothing) {
  const std::string objects = s.config.vault + "/vorn/acct/vault";
  ASSERT_EQ(0, test::runShell("mkdir -p '" + objects + "'"));
  test::writeFile(objects + "/" + std::string(64, 'a'), std::string(700, 'x'));
  test::writeFile(objects + "/" + std::string(64, 'b'), std::string(300, 'x'));
  uint64_t blocks = 0, bytes = 0;
  ASSERT_EQ(0, vault_block_totals(s, blocks, bytes, 0, false));
  EXPECT_EQ(2u, blocks);
  EXPECT_EQ(1000u, bytes);

  StorageFigures f;
  {
    platform::FailNthCall fail(platform::SystemCall::kOpen, 1, EACCES);
    ASSERT_EQ(StorageResult::kMeasured, calc_storage_bytes(s, f, false));
  }
  EXPECT_EQ(0, f.vaultsMeasured);
  EXPECT_EQ(0u, f.localBytes);
  EXPECT_EQ(0u, f.selectedFiles);  // nothing was measured: no figures at all
  EXPECT_EQ("an error was encountered in querying storage for Local; continuing with calculation but it maybe wrong.",
            texts().at(0));
  // With nothing measured, no report claims an empty vault.
  (void)closeDB(s.catalogues.vaultDB[0]);
  EXPECT_EQ(storageCode(StorageResult::kNotMeasured), storage_summary(s, true, false, false, false, false, false));
}

TEST_F(StorageAccounting, QuotaBoundary) {
  struct Case {
    int64_t remote, shared;
    int powersoftwo;
    bool exceeded;
    uint64_t remaining;
    const char* line;
  };
  const Case cases[] = {
      {10485759, 0, 0, false, 1, "Remote storage is < quota 10 MB"},
      {10485759, 0, 1, false, 1, "Remote storage is < quota 10 MB"},
      {10485760, 0, 0, true, 0,
       "Remote storage quota exceeded: stored 10.5 MB, quota 10 MB.  Please contact your backup host to increase your "
       "quota"},
      {10485760, 0, 1, true, 0,
       "Remote storage quota exceeded: stored 10.0 MB, quota 10 MB.  Please contact your backup host to increase your "
       "quota"},
      // The shared figure counts once per storage vault, as in the summary.
      {10481760, 4000, 0, true, 0,
       "Remote storage quota exceeded: stored 10.5 MB, quota 10 MB.  Please contact your backup host to increase your "
       "quota"},
      {1048576, 0, 0, false, 9437184, "Remote storage is < quota 10 MB"},
  };
  remoteVault(kVaultFlagBackup | kVaultFlagStorage, 0);
  s.config.quotamb = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.remote) + " powersoftwo " + std::to_string(c.powersoftwo));
    ASSERT_EQ(0, execSQLRetry(s.catalogues.vaultDB[1], "DELETE FROM Blocks;"));
    store(1, c.remote);
    ASSERT_EQ(0, execSQLRetry(s.catalogues.fsDB,
                              "UPDATE Files SET shareBytes=" + std::to_string(c.shared) + " WHERE fileID=3;"));
    s.config.powersoftwo = c.powersoftwo;
    s.run.quotaExceeded.store(0);
    ASSERT_TRUE(platform::removeFileIfPresent(logPath).ok());
    setLogHeaderPending(true);
    bool exceeded = !c.exceeded;
    uint64_t remaining = 12345;
    ASSERT_EQ(0, check_quota(s, exceeded, remaining));
    EXPECT_EQ(c.exceeded, exceeded);
    EXPECT_EQ(c.exceeded ? 1 : 0, s.run.quotaExceeded.load());
    EXPECT_EQ(c.remaining, remaining);
    EXPECT_EQ(std::vector<std::string>{c.line}, texts());
  }

  // The quota in bytes is a 64-bit product: 4,096 MB is 4 GiB, not 0.
  s.config.quotamb = 4096;
  bool over = true;
  uint64_t left = 0;
  ASSERT_EQ(0, check_quota(s, over, left));
  EXPECT_FALSE(over);
  EXPECT_EQ(4096ull * 1048576 - 1048576, left);

  // Without a quota nothing is measured or recorded.
  s.config.quotamb = 0;
  std::vector<std::string> stages;
  StorageStatusSink& sink = s.run.sinks.storage;
  sink.sessionStage = [&](Settings&, const std::string& stage, int) {
    stages.push_back(stage);
    return 0;
  };
  bool exceeded = true;
  uint64_t remaining = 0;
  EXPECT_EQ(0, check_quota(s, exceeded, remaining));
  EXPECT_FALSE(exceeded);
  EXPECT_EQ(UINT64_MAX, remaining);
  EXPECT_TRUE(stages.empty());
}

TEST_F(StorageAccounting, QuotaWithoutAnyMeasuredVaultRefusesTheJob) {
  (void)closeDB(s.catalogues.vaultDB[0]);  // the only vault: nothing can be measured
  s.config.quotamb = 10;
  bool exceeded = false;
  uint64_t remaining = 0;
  EXPECT_EQ(storageCode(StorageResult::kNotMeasured), check_quota(s, exceeded, remaining));
  EXPECT_FALSE(exceeded);
  EXPECT_EQ(0, s.run.quotaExceeded.load());
  EXPECT_EQ("Remote storage cannot be measured (0 of 1 vault(s) answered), so the quota of 10 MB cannot be checked; "
            "nothing is stored until it can",
            texts().back());
}

// A check whose query fails is reported as skipped and counted, and the
// pairs that needed its counts fail: nothing passes on counts never read.
TEST_F(StorageAccounting, CheckDBsNeverPassesOnCountsItCouldNotRead) {
  remoteVault(kVaultFlagBackup, 0);
  ASSERT_EQ(0, execSQLRetry(s.catalogues.vaultDB[1], "DROP TABLE Blocks;"));
  const std::string local = s.catalogues.vaultDB[0].path, remote = s.catalogues.vaultDB[1].path;
  EXPECT_EQ(8, checkDBs(s));  // with the fixture's own mismatches
  const std::vector<std::string> lines = texts();
  const auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("   ! Skipping check 2 on " + remote + " because SQL 1"));
  EXPECT_TRUE(has("   ! Skipping check 5 on " + remote));
  EXPECT_FALSE(has("   PASS: All Block.blocks appear reasonable in " + remote));
  EXPECT_FALSE(has("   PASS: Inodes.blocks is consistent with Block.blocks in " + remote));
  EXPECT_TRUE(has("FAIL: counts of " + remote + " could not be read to compare with " + local));
  EXPECT_FALSE(has("PASS: Vault DB cross check consistency appears good"));
  EXPECT_EQ("DB checks complete, result 8", lines.back());
}

TEST_F(StorageAccounting, ListingProgressReportsOncePerMinute) {
  // The minute of the last row is the run's: a repeat of this test, or an
  // earlier listing of the process in the same minute, holds back no row.
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  StorageStatusSink& sink = s.run.sinks.storage;
  sink.syncProgress = [&](Settings&, uint64_t lines, uint64_t bytes) {
    reports.emplace_back(lines, bytes);
    return 0;
  };
  std::tm tenOClock{};
  tenOClock.tm_year = 200;
  tenOClock.tm_mday = 1;
  tenOClock.tm_hour = 10;
  tenOClock.tm_min = 0;
  tenOClock.tm_isdst = -1;
  int64_t now = fileTimeFromPosix(std::mktime(&tenOClock) + 30);
  s.run.clock.nowUtc = [&] { return now; };
  uint64_t lines = 0, bytes = 0;
  EXPECT_EQ(0, listing_progress(s, 5, "a\nb\n", 4, 0, lines, bytes, false));
  EXPECT_EQ(0, listing_progress(s, 5, "c\n", 2, 0, lines, bytes, false));
  now += 60 * kFileTimeTicksPerSecond;  // the next minute
  EXPECT_EQ(0, listing_progress(s, 5, "d", 1, 0, lines, bytes, true));
  EXPECT_EQ(3u, lines);
  EXPECT_EQ(7u, bytes);
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {{2, 4}, {3, 7}};
  EXPECT_EQ(expected, reports);
}

}  // namespace
}  // namespace vorn
