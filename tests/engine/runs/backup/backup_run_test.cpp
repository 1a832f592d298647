// The backup run on a real tree into a real local vault folder: versions and
// blocks after a first run, an unchanged run, and a run after changes; files
// that vanish or cannot be read; and the same catalogue with and without the
// small-file workers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/runs/backup/backup_progress.h"
#include "engine/runs/backup/backup_report.h"
#include "engine/runs/backup/catalogue_batch.h"
#include "engine/runs/backup/small_file_pool.h"
#include "platform/fault_seam.h"
#include "platform/fs/file_sync.h"
#include "engine/runs/backup/backup_run_fixture.h"
#include "support/failing_vault.h"

namespace vorn {
namespace {

using test::BackupRunTest;
using test::kMiB;
using test::noise;

TEST_F(BackupRunTest, BacksUpChangesAndStoresOnlyNewBlocks) {
  const std::string big = noise(5 * kMiB + 1000, 1);  // above the small-file limit: cut inline
  put("big.bin", big);
  put("small.txt", noise(70000, 2));
  put("empty", "");
  ASSERT_TRUE(platform::makeDirectory(treeFile("sub"), 0700).ok());
  put("sub/copy.bin", big.substr(0, 2 * kMiB));  // two blocks the big file already has

  EXPECT_EQ(0, backup());
  expectRestorable({"big.bin", "small.txt", "empty", "sub/copy.bin"});
  EXPECT_EQ(0, pendingRows());
  EXPECT_NE(std::string::npos, logText().find("Backing up approximately 4 files"));
  EXPECT_EQ(objectNames(), blockRowsHex());
  const size_t firstObjects = objectNames().size();
  EXPECT_EQ(8u, firstObjects);  // big: 5 blocks + tail; small: 1; empty: the empty block; the copy: none

  EXPECT_EQ(0, backup());
  EXPECT_NE(std::string::npos, logText().find("No files selected for backup have changed since last backup"));
  EXPECT_EQ(firstObjects, objectNames().size());

  put("big.bin", big + "appended");
  put("new.txt", noise(5000, 3));
  EXPECT_TRUE(platform::removeFileIfPresent(treeFile("small.txt")).ok());
  const auto before = versions();
  EXPECT_EQ(0, backup());
  expectRestorable({"big.bin", "empty", "sub/copy.bin", "new.txt"});
  EXPECT_EQ(firstObjects + 2, objectNames().size());  // the big file's new tail and the new file
  EXPECT_EQ(objectNames(), blockRowsHex());
  // The deleted file's version stays for retention; the changed file has a
  // second version.
  EXPECT_EQ(before.at(treeFile("small.txt")), versions().at(treeFile("small.txt")));
  EXPECT_NE(before.at(treeFile("big.bin")), versions().at(treeFile("big.bin")));
  DBStatement big2(s->catalogues.fsDB.db, "SELECT count(*) FROM Files WHERE inodeID!=0 AND bytes=?;");
  big2.bindAll(static_cast<int64_t>(big.size() + 8));
  ASSERT_EQ(SQLITE_ROW, big2.step());
  EXPECT_EQ(1, big2.int64At(0));
}

TEST_F(BackupRunTest, VanishedFileLosesItsPendingRowWithoutAnError) {
  put("stays.txt", noise(3000, 4));
  put("goes.txt", noise(4000, 5));
  scan();
  EXPECT_TRUE(platform::removeFileIfPresent(treeFile("goes.txt")).ok());
  EXPECT_EQ(0, runBackup());
  EXPECT_NE(std::string::npos, logText().find("&quot;" + treeFile("goes.txt") + "&quot; is no longer present on disk [0]"));
  EXPECT_EQ(0, pendingRows());
  EXPECT_EQ(1u, versions().count(treeFile("stays.txt")));
  EXPECT_EQ(0u, versions().count(treeFile("goes.txt")));
  EXPECT_TRUE(errorLines().empty());
}

// A file that cannot be read fails alone: counted, reported with its path,
// left pending; the others are backed up, and the next run takes it.
struct UnreadableCase {
  const char* name;
  bool needsNonRoot;
};

class UnreadableFileTest : public BackupRunTest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableFileTest, CountsOneErrorAndGoesOn) {
  const bool chmodCase = GetParam().needsNonRoot;
  if (chmodCase && geteuid() == 0) GTEST_SKIP() << "root reads every file";
  s->config.threads = 0;  // one thread: the largest file is read first
  put("locked.bin", noise(200000, 6));
  put("fine.txt", noise(1000, 7));
  scan();
  int result = 0;
  if (chmodCase) {
    chmod(treeFile("locked.bin").c_str(), 0);
    result = runBackup();
    chmod(treeFile("locked.bin").c_str(), 0600);
  } else {
    platform::FailNthCall fault(platform::SystemCall::kRead, 1, EIO);
    result = runBackup();
    EXPECT_TRUE(fault.fired());
  }
  EXPECT_EQ(1, result);
  EXPECT_EQ(0, lastRun.code);
  EXPECT_EQ(1u, lastRun.failedFiles);
  bool reported = false;
  for (const std::string& line : errorLines())
    reported |= line.find("Error backing up file [" + treeFile("locked.bin") + "]") != std::string::npos;
  EXPECT_TRUE(reported);
  EXPECT_EQ(1, pendingRows());
  expectRestorable({"fine.txt"});
  EXPECT_NE(std::string::npos, logText().find("&quot;" + treeFile("fine.txt") + "&quot; with modify date"));

  EXPECT_EQ(0, backup());
  expectRestorable({"locked.bin", "fine.txt"});
}

INSTANTIATE_TEST_SUITE_P(Causes, UnreadableFileTest,
                         ::testing::Values(UnreadableCase{"ReadError", false}, UnreadableCase{"NoPermission", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Files that share whole blocks at the same places, many small ones among
// them: the catalogue the workers leave is the one the run's thread alone
// leaves.
TEST_F(BackupRunTest, EightWorkersLeaveTheCatalogueOfOneThread) {
  const std::string shared = noise(kMiB, 8);
  for (int i = 0; i < 24; ++i) put("f" + std::to_string(i), shared + noise(1000 + 37 * i, 100 + i));
  for (int i = 0; i < 8; ++i) put("dup" + std::to_string(i), noise(20000, 9));
  put("large", shared + shared + noise(3 * kMiB, 10));
  // Large files are cut side by side on workers too, sharing blocks.
  put("large2", noise(3 * kMiB, 11) + shared + shared);
  put("large3", shared + noise(4 * kMiB, 12));

  auto catalogue = [&] {
    std::map<std::string, int64_t> v = versions();
    std::set<std::string> blocks = blockRowsHex();
    DBStatement st(s->catalogues.vaultDB[0].db, "SELECT inodeID,blockID,blocknum FROM Inodes ORDER BY 1,2,3;");
    std::string inodes;
    while (st.step() == SQLITE_ROW)
      inodes += std::to_string(st.int64At(0)) + ":" + std::to_string(st.int64At(1)) + ":" +
                std::to_string(st.int64At(2)) + ";";
    return std::make_tuple(v, blocks, inodes, objectNames());
  };

  s->config.threads = 1;
  s->config.maxBackupThreads = 8;
  ASSERT_EQ(0, backup());
  const auto threaded = catalogue();

  closeAllDBs(s->catalogues);
  for (const std::string& name : objectNames()) EXPECT_TRUE(platform::removeFile(objectFolder() + "/" + name).ok());
  EXPECT_TRUE(platform::removeFileIfPresent(dir.file("fs.db")).ok());
  EXPECT_TRUE(platform::removeFileIfPresent(dir.file("vault0000.db")).ok());
  ASSERT_EQ(0, openFSDB(dir.file("fs.db"), s->catalogues.fsDB, s->config.dbjournal, false));
  ASSERT_EQ(0, openVaultDB(dir.file("vault0000.db"), s->catalogues.vaultDB[0], s->config.dbjournal, false));
  s->config.threads = 0;
  ASSERT_EQ(0, backup());
  EXPECT_TRUE(threaded == catalogue());
  EXPECT_EQ(35u, std::get<0>(threaded).size());
}

// A first backup of many files records them with most Files indexes set
// aside: the catalogue it leaves has every one of them again.
// The scan of a first backup leaves only the recording index for the run,
// which makes the others when it ends: also a run that ends before it
// reaches its files (no vault in use), and a scan with no backup after it
// (a dry run) makes them all itself.
TEST_F(BackupRunTest, FirstBackupOfManyFilesLeavesEveryFilesIndex) {
  for (int i = 0; i < 1100; ++i) put("f" + std::to_string(i), "file " + std::to_string(i));
  s->config.threads = 1;
  scan();
  EXPECT_TRUE(filesIndexesAside(s->catalogues.fsDB.db));
  ASSERT_EQ(0, runBackup());
  EXPECT_EQ(0, pendingRows());
  EXPECT_EQ(1100u, versions().size());
  EXPECT_TRUE(filesIndexesAsMerged(s->catalogues.fsDB.db));
  expectRestorable({"f0", "f555", "f1099"});

  for (int i = 0; i < 4000; ++i) put("g" + std::to_string(i), "new file " + std::to_string(i));
  doSelections(*s, 1);
  EXPECT_TRUE(filesIndexesAsMerged(s->catalogues.fsDB.db));
  for (int i = 0; i < 4000; ++i) put("h" + std::to_string(i), "newer file " + std::to_string(i));
  scan();
  EXPECT_TRUE(filesIndexesAside(s->catalogues.fsDB.db));
  const int32_t dolocal = s->config.dolocal;
  s->config.dolocal = 0;
  runBackup();
  s->config.dolocal = dolocal;
  EXPECT_TRUE(filesIndexesAsMerged(s->catalogues.fsDB.db));
}

// A run that leaves the Files indexes to its caller ends with them aside;
// made beside the caller's next step, they are all there for the first
// statement that takes fs.db's lock after the start, and stay made.
TEST_F(BackupRunTest, FilesIndexesLeftToTheCallerAreMadeBeforeTheNextLockedRead) {
  for (int i = 0; i < 1100; ++i) put("f" + std::to_string(i), "file " + std::to_string(i));
  s->config.threads = 1;
  scan();
  uint64_t allowance = UINT64_MAX;
  ASSERT_EQ(0, backupFilesV2(*s, allowance, nullptr, true).code);
  EXPECT_EQ(0, pendingRows());
  EXPECT_TRUE(filesIndexesAside(s->catalogues.fsDB.db));
  {
    FilesIndexesBeside beside(*s);
    {
      auto guard = lockDB(s->catalogues.fsDB);
      EXPECT_TRUE(filesIndexesAsMerged(s->catalogues.fsDB.db));
    }
    beside.join();
  }
  EXPECT_TRUE(filesIndexesAsMerged(s->catalogues.fsDB.db));
  FilesIndexesBeside nothingAside(*s);  // nothing to make: no thread
  nothingAside.join();
  EXPECT_TRUE(filesIndexesAsMerged(s->catalogues.fsDB.db));
  expectRestorable({"f0", "f555", "f1099"});
}

// More files than one catalogue batch holds: the version thread commits the
// batch while the workers go on cutting and the recorder recording, and
// every version of the run is recorded once, whichever batch it fell in.
TEST_F(BackupRunTest, ARunOfMoreFilesThanABatchRecordsEveryVersion) {
  s->run.catalogueBatchFiles = 400;
  const int files = 7 * 400 + 300;
  for (int i = 0; i < files; ++i) put("m" + std::to_string(i), "many " + std::to_string(i));
  s->config.threads = 1;
  s->config.maxBackupThreads = 8;
  ASSERT_EQ(0, backup());
  EXPECT_EQ(0, pendingRows());
  EXPECT_EQ(static_cast<size_t>(files), versions().size());
  expectRestorable({"m0", "m399", "m400", "m" + std::to_string(files - 1)});
}

// Opens of the source files past the first few wait until the run is told
// to stop (twenty seconds at most): the files are then still being handed
// out to the workers when the stop comes, however fast the first ones were
// cut and however slowly the recorder recorded them.
struct HeldOpens {
  static inline std::atomic<const std::atomic<int>*> stop{nullptr};
  static inline std::atomic<int> opens{0};
  static inline std::string prefix;
  static constexpr int kFree = 8;

  HeldOpens(const std::string& sources, const std::atomic<int>& flag) : table(holding(sources, flag)), held(table) {}
  static platform::SystemCalls holding(const std::string& sources, const std::atomic<int>& flag) {
    prefix = sources;
    opens = 0;
    stop = &flag;
    platform::SystemCalls calls = platform::realSystemCalls();
    calls.open = [](const char* path, int flags, mode_t mode) {
      if (std::string_view(path).starts_with(prefix) && ++opens > kFree)
        for (int i = 0; i < 20000 && stop.load()->load() == 0; ++i) usleep(1000);
      return platform::realSystemCalls().open(path, flags, mode);
    };
    return calls;
  }
  const platform::SystemCalls table;
  const platform::SystemCallsOverride held;
};

// A stop while the workers are busy: every worker ends and is harvested
// before the run frees what they use, nothing is recorded without its
// blocks, and the next run completes the backup.
TEST_F(BackupRunTest, StopWhileWorkersAreBusyLeavesTheRestPending) {
  constexpr int kFiles = 200;
  std::set<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    names.insert("s" + std::to_string(i));
    put("s" + std::to_string(i), noise(20000, 200 + i));
  }
  s->run.sinks.backup.progress = [](Settings& settings, const BackupProgressRow& row) {
    if (row.stage == "transferring") settings.run.cancelFlag.store(1);  // after the first file done
    return 0;
  };
  {
    HeldOpens held(treeFile("s"), s->run.cancelFlag);
    backup();
  }
  s->run.sinks.backup = {};
  s->run.cancelFlag.store(0);
  EXPECT_GT(pendingRows(), 0);
  const auto done = versions();
  EXPECT_GE(done.size(), 1u);
  EXPECT_LE(done.size(), static_cast<size_t>(kFiles / 2));
  for (const auto& [path, inode] : done) EXPECT_TRUE(restore(inode) == test::readFile(path)) << path;

  EXPECT_EQ(0, backup());
  EXPECT_EQ(0, pendingRows());
  expectRestorable(names);
}

// The catalogues held in memory reach their files vault databases first and
// fs.db only when they all did: whichever save fails, fs.db on disk never
// counts a version whose rows are not on disk in the vault database. (Both
// changed since their last write-back: one that did not has none to make.)
TEST_F(BackupRunTest, FsDbIsSavedOnlyAfterEveryVaultDatabase) {
  put("a.txt", noise(3000, 11));
  ASSERT_EQ(0, backup());
  ASSERT_EQ(0, execSQLRetry(s->catalogues.vaultDB[0], "CREATE TABLE Touched (x);"));
  for (uint64_t failing : {1, 2}) {
    SCOPED_TRACE(failing);
    ASSERT_EQ(0, execSQLRetry(s->catalogues.fsDB, "UPDATE Files SET ver=ver+1;"));
    ASSERT_EQ(0, execSQLRetry(s->catalogues.vaultDB[0], "INSERT INTO Touched VALUES (1);"));
    {
      platform::FailNthCall fault(platform::SystemCall::kRename, failing, EIO);
      saveRunCatalogues(s->catalogues);
      EXPECT_TRUE(fault.fired());
    }
    std::string onDisk;
    ASSERT_EQ(0, test::runShell("sqlite3 '" + dir.file("fs.db") + "' 'SELECT ver FROM Files;'", &onDisk));
    EXPECT_EQ("1\n", onDisk);
  }
}

// The same at the close of the catalogues: when a vault database cannot be
// written back, fs.db is not written back either.
TEST_F(BackupRunTest, FsDbIsNotClosedOverAVaultDatabaseThatFailed) {
  put("a.txt", noise(3000, 14));
  ASSERT_EQ(0, backup());
  ASSERT_EQ(0, execSQLRetry(s->catalogues.fsDB, "UPDATE Files SET ver=ver+1;"));
  ASSERT_EQ(0, execSQLRetry(s->catalogues.vaultDB[0], "CREATE TABLE Touched (x);"));
  {
    platform::FailNthCall fault(platform::SystemCall::kRename, 1, EIO, "vault0000.db");
    closeAllDBs(s->catalogues);
    EXPECT_TRUE(fault.fired());
  }
  std::string onDisk;
  ASSERT_EQ(0, test::runShell("sqlite3 '" + dir.file("fs.db") + "' 'SELECT ver FROM Files;'", &onDisk));
  EXPECT_EQ("1\n", onDisk);
  EXPECT_FALSE(errorLines().empty());
}

// With the catalogues on disk a run commits its versions in batches, each
// only once the block objects written without a flush of their own are
// durable: a batch whose flush fails commits nothing (its files stay
// pending for the next run), and the flush stays owed.
TEST_F(BackupRunTest, BatchCommitsOnlyOnceItsObjectsAreDurable) {
  closeAllDBs(s->catalogues);
  ASSERT_EQ(0, openFSDB(dir.file("fs.db"), s->catalogues.fsDB, s->config.dbjournal, true));
  ASSERT_EQ(0, openVaultDB(dir.file("vault0000.db"), s->catalogues.vaultDB[0], s->config.dbjournal, true));
  put("a.txt", noise(3000, 12));
  ASSERT_EQ(0, backup());
  EXPECT_EQ(0, pendingRows());
  EXPECT_FALSE(objectFlushesDeferred(*s));
  for (const bool flushFails : {true, false}) {
    SCOPED_TRACE(flushFails);
    CatalogueBatch batch(*s);
    ASSERT_EQ(0, openCatalogueBatch(batch));
    EXPECT_TRUE(objectFlushesDeferred(*s));
    ASSERT_EQ(0u, platform::writeFileDeferred(objectFolder() + "/deferred", "object", 0600));
    ASSERT_EQ(0, execSQLRetry(s->catalogues.fsDB, "UPDATE Files SET ver=ver+1;"));
    {
      std::optional<platform::FailNthCall> fault;
      if (flushFails) fault.emplace(platform::SystemCall::kOpen, 1, EIO);
      EXPECT_EQ(flushFails, closeCatalogueBatch(batch) != 0);
    }
    EXPECT_EQ(flushFails, platform::flushOwed());
    EXPECT_FALSE(objectFlushesDeferred(*s));
    std::string onDisk;
    ASSERT_EQ(0, test::runShell("sqlite3 '" + dir.file("fs.db") + "' 'SELECT ver FROM Files;'", &onDisk));
    EXPECT_EQ(flushFails ? "1\n" : "2\n", onDisk);
  }
}

// While a batch is open a stored block's rows wait in a queue. An insert
// that fails keeps them queued: the batch does not commit without them, and
// they go in once the vault database takes them again.
TEST_F(BackupRunTest, QueuedBlockRowsStayQueuedUntilTheyAreIn) {
  closeAllDBs(s->catalogues);
  ASSERT_EQ(0, openFSDB(dir.file("fs.db"), s->catalogues.fsDB, s->config.dbjournal, true));
  ASSERT_EQ(0, openVaultDB(dir.file("vault0000.db"), s->catalogues.vaultDB[0], s->config.dbjournal, true));
  const auto blockRows = [&] {
    std::string out;
    test::runShell("sqlite3 '" + dir.file("vault0000.db") + "' 'SELECT COUNT(*) FROM Blocks WHERE blockID=77;'", &out);
    return out;
  };
  EXPECT_FALSE(queueBlockRow(s->run, BlockRow{1, {1, 2, 3, 4}, 77, 5, 100}));  // no batch: the caller inserts
  CatalogueBatch batch(*s);
  ASSERT_EQ(0, openCatalogueBatch(batch));
  ASSERT_TRUE(queueBlockRow(s->run, BlockRow{1, {1, 2, 3, 4}, 77, 5, 100}));
  ASSERT_EQ(0, execSQLRetry(s->catalogues.vaultDB[0], "ALTER TABLE Blocks RENAME TO BlocksAside;"));
  EXPECT_NE(0, insertQueuedBlockRows(*s));
  EXPECT_NE(0, insertQueuedBlockRows(*s));
  EXPECT_NE(0, closeCatalogueBatch(batch));  // rolled back, the table's name with it
  EXPECT_EQ("0\n", blockRows());
  EXPECT_EQ(0, insertQueuedBlockRows(*s));
  EXPECT_EQ("1\n", blockRows());
  EXPECT_EQ(0, insertQueuedBlockRows(*s));  // nothing left
  EXPECT_EQ("1\n", blockRows());
}

// A block's row queued again (two cuts stored the same new block, or a row
// put back after a failed insert) is stored once, in the batch as outside it.
TEST_F(BackupRunTest, ABlockRowQueuedTwiceIsStoredOnce) {
  closeAllDBs(s->catalogues);
  ASSERT_EQ(0, openFSDB(dir.file("fs.db"), s->catalogues.fsDB, s->config.dbjournal, true));
  ASSERT_EQ(0, openVaultDB(dir.file("vault0000.db"), s->catalogues.vaultDB[0], s->config.dbjournal, true));
  const BlockRow row{1, {1, 2, 3, 4}, 78, 5, 100};
  {
    CatalogueBatch batch(*s);
    ASSERT_EQ(0, openCatalogueBatch(batch));
    ASSERT_TRUE(queueBlockRow(s->run, row));
    ASSERT_TRUE(queueBlockRow(s->run, row));
    EXPECT_EQ(0, insertQueuedBlockRows(*s));
    ASSERT_TRUE(queueBlockRow(s->run, row));
    EXPECT_EQ(0, insertQueuedBlockRows(*s));
    EXPECT_EQ(0, closeCatalogueBatch(batch));
  }
  EXPECT_EQ(0, insertBlockRow(*s, row));  // no batch: the ordinary insert
  std::string out;
  test::runShell("sqlite3 '" + dir.file("vault0000.db") + "' 'SELECT COUNT(*), SUM(i1) FROM Blocks WHERE blockID=78;'",
                 &out);
  EXPECT_EQ("1|1\n", out);
}

// The per-file lines reach the log in the order they were queued, whole
// batches being written off the run's thread, and a file with 32 MiB or more
// of new data after the lines queued before it.
TEST_F(BackupRunTest, FileLinesReachTheLogInOrder) {
  constexpr int kLines = 250;
  for (int i = 1; i <= kLines + 1; ++i) {
    BackupFileLine line{"/data/f" + std::to_string(i), 10, 10, 10, 0, i, kLines + 1, 0};
    if (i == 150) line.newStoredBytes = 40u << 20;
    EXPECT_EQ(0u, queueBackupFileLine(*s, kLogBackup, line, false));
  }
  EXPECT_EQ(0u, queueBackupFileLine(*s, kLogBackup, {}, true));
  EXPECT_EQ(0u, queuedBackupFileLines(s->run));
  const std::string log = logText();
  size_t at = 0;
  for (int i = 1; i <= kLines + 1; ++i) {
    const size_t found = log.find("/data/f" + std::to_string(i) + "&quot;", at);
    ASSERT_NE(found, std::string::npos) << i;
    at = found;
  }
}

// Counts files into a due batch until it is committed (the flush ahead of
// the commit runs on the batch's flusher thread, and the commit is made at
// the first file counted once it has ended): what the committing count
// returned, or -1 when no commit came.
int countUntilCommitted(CatalogueBatch& batch) {
  for (int i = 0; i < 5000; ++i) {
    const int rc = batchFileDone(batch);
    if (rc != 0 || batch.files == 0) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

// A batch that cannot be committed loses its block rows while its blocks
// stay in the run's table: the run is stopped, and no version is recorded
// after it (each would fail at its queued rows) until the next batch opens.
TEST_F(BackupRunTest, AFailedBatchCommitStopsTheRunAndRecordsNoMore) {
  closeAllDBs(s->catalogues);
  ASSERT_EQ(0, openFSDB(dir.file("fs.db"), s->catalogues.fsDB, s->config.dbjournal, true));
  ASSERT_EQ(0, openVaultDB(dir.file("vault0000.db"), s->catalogues.vaultDB[0], s->config.dbjournal, true));
  {
    CatalogueBatch batch(*s);
    ASSERT_EQ(0, openCatalogueBatch(batch));
    // The flush before the catalogues are locked (the first open) may fail:
    // the one under the locks (the second) decides.
    ASSERT_EQ(0u, platform::writeFileDeferred(objectFolder() + "/deferred", "object", 0600));
    batch.since -= std::chrono::seconds(60);  // due at the next file
    {
      platform::FailNthCall fault(platform::SystemCall::kOpen, 1, EIO);
      EXPECT_EQ(0, countUntilCommitted(batch));
      EXPECT_TRUE(fault.fired());
    }
    EXPECT_EQ(0, s->run.fatalFlag.load());
    ASSERT_EQ(0u, platform::writeFileDeferred(objectFolder() + "/deferred2", "object", 0600));
    batch.since -= std::chrono::seconds(60);
    {
      platform::SystemCalls failing = platform::realSystemCalls();
      failing.open = [](const char*, int, mode_t) {
        errno = EIO;
        return -1;
      };
      const platform::SystemCallsOverride fault(failing);
      EXPECT_NE(0, countUntilCommitted(batch));
    }
    EXPECT_EQ(1, s->run.fatalFlag.load());
    EXPECT_NE(0, insertQueuedBlockRows(*s));
  }
  s->run.fatalFlag.store(0);
  CatalogueBatch next(*s);
  ASSERT_EQ(0, openCatalogueBatch(next));
  EXPECT_EQ(0, insertQueuedBlockRows(*s));
}

// A run stopped by a step reports the step's code and no failed file: the
// code is never read as a count of files, nor a count as a code.
TEST_F(BackupRunTest, AStoppedRunReportsItsCodeApartFromFailedFiles) {
  put("a.txt", noise(1000, 1));
  scan();
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(s->catalogues.fsDB.db, "ALTER TABLE Links RENAME TO LinksAside;", nullptr, nullptr, nullptr));
  runBackup();
  EXPECT_EQ(backupCode(BackupStop::kListFailed), lastRun.code);
  EXPECT_EQ(0u, lastRun.failedFiles);
  s->run.fatalFlag.store(0);
}

// A catalogue whose batch transaction SQLite rolled back (a full disk, an
// I/O error; the ROLLBACK here does what SQLite does then) takes the rows
// of every file of the batch with it. The batch fails at the next file
// counted (the run stops there) and at its close, with an Error, and the
// other catalogue commits nothing of the batch: fs.db never lists a version
// whose block map is gone.
TEST_F(BackupRunTest, ABatchThatLostItsTransactionCommitsNothingElsewhere) {
  closeAllDBs(s->catalogues);
  ASSERT_EQ(0, openFSDB(dir.file("fs.db"), s->catalogues.fsDB, s->config.dbjournal, true));
  ASSERT_EQ(0, openVaultDB(dir.file("vault0000.db"), s->catalogues.vaultDB[0], s->config.dbjournal, true));
  put("a.txt", noise(3000, 13));
  ASSERT_EQ(0, backup());
  const auto onDisk = [&](const std::string& db, const char* sql) {
    std::string out;
    EXPECT_EQ(0, test::runShell("sqlite3 '" + dir.file(db) + "' '" + sql + "'", &out));
    return out;
  };
  const std::string blocksBefore = onDisk("vault0000.db", "SELECT rh FROM Blocks ORDER BY rowid;");
  for (const bool atClose : {false, true}) {
    for (DBHandle* lost : {&s->catalogues.vaultDB[0], &s->catalogues.fsDB}) {
      SCOPED_TRACE(lost->path + (atClose ? " at the close" : " at a file"));
      s->run.fatalFlag.store(0);
      CatalogueBatch batch(*s);
      ASSERT_EQ(0, openCatalogueBatch(batch));
      ASSERT_EQ(0, execSQLRetry(s->catalogues.fsDB, "UPDATE Files SET ver=ver+1;"));
      ASSERT_EQ(0, execSQLRetry(s->catalogues.vaultDB[0], "UPDATE Blocks SET rh=rh+1;"));
      ASSERT_EQ(0, execSQL(lost->db, "ROLLBACK;", true));
      {
        // A file recorded now would commit on its own: it is refused.
        DBTransaction tx(*lost);
        EXPECT_EQ(SQLITE_ABORT, tx.beginResult());
      }
      EXPECT_NE(0, atClose ? closeCatalogueBatch(batch) : batchFileDone(batch));
      EXPECT_EQ(atClose ? 0 : 1, s->run.fatalFlag.load());  // files still to come would name its blocks
      EXPECT_EQ(0, closeCatalogueBatch(batch));  // nothing left to commit
      EXPECT_EQ("1\n", onDisk("fs.db", "SELECT ver FROM Files;"));
      EXPECT_EQ(blocksBefore, onDisk("vault0000.db", "SELECT rh FROM Blocks ORDER BY rowid;"));
      EXPECT_TRUE(sqlite3_get_autocommit(s->catalogues.fsDB.db));
      EXPECT_TRUE(sqlite3_get_autocommit(s->catalogues.vaultDB[0].db));
    }
  }
  EXPECT_FALSE(errorLines().empty());
}

// A write or flush of a catalogue that fails in the middle of a backup (a
// full disk under the program folder), or a block put the local vault fails,
// early, half-way or at the last such call: the run fails with an Error
// (counted with the session's errors, so the run's exit code says so), the
// catalogues on disk list only versions that restore, and the next run backs
// up what the failed one left.
struct CatalogueFault {
  const char* name;
  platform::SystemCall call;
  int err;  // an errno, or the vault's code for a block put
  const char* file;
  bool blockPut = false;  // the local vault's block puts fail, not a system call
};

// A case's fault, in force while the object lives.
class MidRunFault {
 public:
  MidRunFault(const CatalogueFault& c, uint64_t nth) {
    if (c.blockPut)
      vault_.emplace(0, kLocalFolderVault, test::VaultCall::kPut, nth, c.err);
    else
      call_.emplace(c.call, nth, c.err, c.file);
  }
  [[nodiscard]] uint64_t calls() const { return vault_ ? vault_->calls(test::VaultCall::kPut) : call_->calls(); }
  [[nodiscard]] bool fired() const { return vault_ ? vault_->fired() : call_->fired(); }

 private:
  std::optional<platform::FailNthCall> call_;
  std::optional<test::FailingVault> vault_;
};

class CatalogueFaultTest : public BackupRunTest, public ::testing::WithParamInterface<CatalogueFault> {
 protected:
  void reopenFromDisk() {
    closeAllDBs(s->catalogues);
    ASSERT_EQ(0, openFSDB(dir.file("fs.db"), s->catalogues.fsDB, s->config.dbjournal, true));
    ASSERT_EQ(0, openVaultDB(dir.file("vault0000.db"), s->catalogues.vaultDB[0], s->config.dbjournal, true));
  }
  // New files and changed ones, for the next run to store.
  void change(int round) {
    for (int i = 0; i < 12; ++i) {
      const std::string name = "r" + std::to_string(round) + "_" + std::to_string(i);
      put(name, noise(i % 3 == 0 ? 700000 : 4000 + 100 * i, static_cast<uint32_t>(1000 * round + i)));
      names.insert(name);
    }
    put("changing", noise(9000, static_cast<uint32_t>(round)));
    names.insert("changing");
  }
  // A content's identifier is its digest's: the bytes restored are the ones
  // backed up.
  void expectListedVersionsRestore() {
    for (const auto& [path, inode] : versions()) {
      if (inode != kEmptyFileInode) {
        EXPECT_EQ(inode, test::idOf(restore(inode))) << path;
      }
    }
  }
  std::set<std::string> names;
};

TEST_P(CatalogueFaultTest, RunFailsAndTheNextOneRepairs) {
  const CatalogueFault& c = GetParam();
  reopenFromDisk();
  change(0);
  ASSERT_EQ(0, backup());
  // How many such calls a run of the same size makes on the file.
  change(1);
  scan();
  uint64_t calls = 0;
  {
    const MidRunFault count(c, UINT64_MAX);
    ASSERT_EQ(0, runBackup());
    calls = count.calls();
  }
  ASSERT_GT(calls, 0u);
  int round = 2;
  for (const uint64_t nth : std::set<uint64_t>{1, (calls + 1) / 2, calls}) {
    SCOPED_TRACE("failing call " + std::to_string(nth) + " of " + std::to_string(calls));
    change(round++);
    scan();
    const size_t errorsBefore = errorLines().size();
    bool fired = false;
    {
      const MidRunFault fault(c, nth);
      runBackup();
      fired = fault.fired();
    }
    if (fired) {
      EXPECT_GT(errorLines().size(), errorsBefore);
    }
    s->run.fatalFlag.store(0);  // a stopped run's flag stops the restore too
    reopenFromDisk();
    expectListedVersionsRestore();
    ASSERT_EQ(0, backup());
    EXPECT_EQ(0, pendingRows());
    expectRestorable(names);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CatalogueFaultTest,
    ::testing::Values(CatalogueFault{"FsDbWrite", platform::SystemCall::kWrite, ENOSPC, "fs.db"},
                      CatalogueFault{"FsDbFsync", platform::SystemCall::kFsync, EIO, "fs.db"},
                      CatalogueFault{"VaultDbWrite", platform::SystemCall::kWrite, ENOSPC, "vault0000.db"},
                      CatalogueFault{"VaultDbFsync", platform::SystemCall::kFsync, EIO, "vault0000.db"},
                      CatalogueFault{"VaultBlockPut", {}, platform::kErrorDiskFull, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The last commit of the run's catalogue batch fails: nothing the run
// recorded was committed, and its summary says so instead of "Successfully
// backed up" every file. The files stay pending for the next run.
TEST_F(BackupRunTest, TheSummaryCountsOnlyWhatWasCommitted) {
  closeAllDBs(s->catalogues);
  ASSERT_EQ(0, openFSDB(dir.file("fs.db"), s->catalogues.fsDB, s->config.dbjournal, true));
  ASSERT_EQ(0, openVaultDB(dir.file("vault0000.db"), s->catalogues.vaultDB[0], s->config.dbjournal, true));
  put("a.txt", noise(3000, 21));
  put("b.txt", noise(5000, 22));
  scan();
  {
    platform::FailNthCall fault(platform::SystemCall::kFsync, 1, EIO, "fs.db");
    runBackup();
    EXPECT_TRUE(fault.fired());
  }
  EXPECT_EQ(2, pendingRows());
  const std::string log = logText();
  EXPECT_EQ(std::string::npos, log.find("Successfully backed up")) << log;
  EXPECT_NE(std::string::npos, log.find("Backed up 0 of 2 files")) << log;
  EXPECT_EQ(0, backup());
  expectRestorable({"a.txt", "b.txt"});
}

TEST(BackupRunDates, DatabaseAndImageFilesTakeTheBackupDate) {
  for (const char* path : {"/d/x.mdf", "/d/x.LDF", "/d/disk.vhdx", "/d/a.vfd", "/d/mail.edb"})
    EXPECT_TRUE(untrustedModifyDate(path)) << path;
  for (const char* path : {"/d/data.mdf/notes", "/d/x.md", "/d/noext", "/d/x.mdf.txt"})
    EXPECT_FALSE(untrustedModifyDate(path)) << path;
}

}  // namespace
}  // namespace vorn
