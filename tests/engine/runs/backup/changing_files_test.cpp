// Files that change between the scan and the read, or while they are read,
// on a real tree: the version recorded is what was read, with the size and
// dates of the file read, and only ever the file that was scanned. The
// changes are made by the test's own open and read calls through the fault
// seam, at the moment named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "engine/foundation/catalogue/fs_db_permission.h"
#include "engine/foundation/time/file_time.h"
#include "platform/fault_seam.h"
#include "engine/runs/backup/backup_run_fixture.h"

namespace vorn {
namespace {

using test::BackupRunTest;
using test::kMiB;
using test::noise;
using test::readFile;

enum class Change { kAppend, kTruncate, kRewrite, kSymlink, kFifo, kReplace, kFolder, kOwnership };

// Changes one file through the open and read calls of the run: a change of
// its content at the second read of each open (the first block already
// read), for the first `times` opens; or, for the swaps, the path made to
// name something else just before the open.
struct ChangingFile {
  static inline std::string path, outside;
  static inline Change change;
  static inline std::atomic<int> times{0}, fd{-1}, reads{0};

  ChangingFile(const std::string& file, Change c, int count, const std::string& elsewhere = "")
      : table(calls(file, c, count, elsewhere)), held(table) {}

  static platform::SystemCalls calls(const std::string& file, Change c, int count, const std::string& elsewhere) {
    path = file;
    outside = elsewhere;
    change = c;
    times = count;
    fd = -1;
    platform::SystemCalls t = platform::realSystemCalls();
    t.open = [](const char* p, int flags, mode_t mode) {
      const bool target = path == p;
      if (target && change >= Change::kSymlink && takeOne()) swap();
      const int opened = platform::realSystemCalls().open(p, flags, mode);
      if (target) {
        reads = 0;
        fd = opened;
      }
      return opened;
    };
    t.read = [](int f, void* buffer, size_t n) {
      if (f == fd.load() && ++reads == 2 && change < Change::kSymlink && takeOne()) alter();
      return platform::realSystemCalls().read(f, buffer, n);
    };
    return t;
  }

  // One of the changes still to make, if any is.
  static bool takeOne() {
    int left = times.load();
    while (left > 0 && !times.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
  }

  static void alter() {
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    const int w = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    const std::string more = noise(100000, static_cast<uint32_t>(times.load() + 50));
    if (change == Change::kAppend) {
      EXPECT_EQ(ssize_t(more.size()), ::pwrite(w, more.data(), more.size(), st.st_size));
    }
    if (change == Change::kTruncate) {
      EXPECT_EQ(0, ::ftruncate(w, st.st_size / 2));
    }
    if (change == Change::kRewrite) {
      const std::string fresh = noise(static_cast<size_t>(st.st_size), static_cast<uint32_t>(times.load() + 70));
      EXPECT_EQ(ssize_t(fresh.size()), ::pwrite(w, fresh.data(), fresh.size(), 0));
    }
    // A second later, whatever the clock's grain: the change shows in the
    // modify date, as any write's does.
    struct timespec stamps[2] = {{0, UTIME_OMIT}, st.st_mtim};
    stamps[1].tv_sec += 1;
    EXPECT_EQ(0, ::futimens(w, stamps));
    ::close(w);
  }

  static void swap() {
    if (change == Change::kOwnership) {
      ASSERT_EQ(0, ::chmod(path.c_str(), 0640));
      ASSERT_EQ(0, ::chown(path.c_str(), 4321, 8765));
      return;
    }
    const std::string aside = path + ".new";
    if (change == Change::kSymlink) {
      ASSERT_EQ(0, ::symlink(outside.c_str(), aside.c_str()));
    }
    if (change == Change::kFifo) {
      ASSERT_EQ(0, ::mkfifo(aside.c_str(), 0600));
    }
    if (change == Change::kFolder) {
      // The folder itself moved aside and another one put at its name,
      // holding a file of the same name.
      const std::string folder = platform::parentOf(path);
      ASSERT_EQ(0, ::rename(folder.c_str(), (folder + ".old").c_str()));
      ASSERT_TRUE(platform::makeDirectory(folder, 0755).ok());
      test::writeFile(path, noise(300000, 98));
      return;
    }
    if (change == Change::kReplace) test::writeFile(aside, noise(300000, 99));
    ASSERT_EQ(0, ::rename(aside.c_str(), path.c_str()));
  }

  const platform::SystemCalls table;
  const platform::SystemCallsOverride held;
};

class ChangingFileTest : public BackupRunTest {
 protected:
  // Size and date of the recorded version of a content, and the content.
  struct Recorded {
    int64_t bytes = -1, date = -1;
    std::string content;
  };
  Recorded recorded(const std::string& name) {
    Recorded r;
    const auto v = versions();
    const auto it = v.find(treeFile(name));
    if (it == v.end()) return r;
    DBStatement st(s->catalogues.fsDB.db, "SELECT bytes,date FROM Files WHERE inodeID=? ORDER BY rowid DESC;");
    st.bindAll(it->second);
    if (st.step() != SQLITE_ROW) return r;
    r.bytes = st.int64At(0);
    r.date = st.int64At(1);
    r.content = restore(it->second);
    return r;
  }
  int64_t scannedDate(const std::string& name) {
    const platform::FileInfo info = platform::statPath(treeFile(name));
    return toLocalFileTime(fileTimeFromPosix(info.mtimeSec, info.mtimeNsec));
  }
  size_t count(const std::string& text) {
    const std::string log = logText();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
};

struct ChangeCase {
  const char* name;
  Change change;
  int threads;  // INI threads: 0 reads on the run's thread
};

class ChangedWhileRead : public ChangingFileTest, public ::testing::WithParamInterface<ChangeCase> {};

// A file that changed while read once is read again and recorded as it is
// at the end; one that changed at every read is stored as last read, with a
// Warning, counted, and taken again by the next run. Either way the version
// recorded restores to the bytes and size recorded.
TEST_P(ChangedWhileRead, RecordsWhatWasReadAndTheNextRunTheFinalState) {
  s->config.threads = GetParam().threads;
  put("log.bin", noise(3 * kMiB + 5000, 1));  // two loads: the change comes after the first
  put("quiet.txt", noise(2000, 2));
  const std::string changed = "changed while it was read";
  for (const int times : {1, kDedupReadAttempts}) {
    SCOPED_TRACE(times);
    put("log.bin", noise(3 * kMiB + 5000, static_cast<uint32_t>(times)));
    scan();
    {
      const ChangingFile changing(treeFile("log.bin"), GetParam().change, times);
      EXPECT_EQ(0, runBackup());
      EXPECT_EQ(0, ChangingFile::times.load());
    }
    const Recorded r = recorded("log.bin");
    EXPECT_EQ(r.bytes, static_cast<int64_t>(r.content.size())) << "the recorded size is not the content's";
    EXPECT_EQ(0, pendingRows());
    if (times == 1) {
      EXPECT_EQ(readFile(treeFile("log.bin")), r.content);
      EXPECT_EQ(scannedDate("log.bin"), r.date);
      EXPECT_EQ(0u, count(changed));
    } else {
      EXPECT_EQ(1u, count(changed));
      EXPECT_EQ(1u, count("1 files changed while the backup read them"));
      // The next scan finds the file changed from what was recorded: the
      // next run stores its final state.
      EXPECT_EQ(0, backup());
      const Recorded next = recorded("log.bin");
      EXPECT_EQ(readFile(treeFile("log.bin")), next.content);
      EXPECT_EQ(static_cast<int64_t>(next.content.size()), next.bytes);
    }
    // Recorded as read, the file is not taken again.
    scan();
    EXPECT_EQ(0, pendingRows());
  }
  expectRestorable({"quiet.txt"});
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedWhileRead,
                         ::testing::Values(ChangeCase{"Grows", Change::kAppend, 1},
                                           ChangeCase{"Shrinks", Change::kTruncate, 1},
                                           ChangeCase{"RewrittenAtTheSameSize", Change::kRewrite, 1},
                                           ChangeCase{"GrowsOnTheRunsThread", Change::kAppend, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The mode, owner and group recorded are those of the file read: a chmod
// and chown between the scan and the read show in the version, as its size
// and dates do.
TEST_F(ChangingFileTest, RecordsTheModeAndOwnerOfTheFileRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  put("owned.txt", noise(5000, 5));
  ASSERT_EQ(0, ::chmod(treeFile("owned.txt").c_str(), 0604));
  scan();
  {
    const ChangingFile changing(treeFile("owned.txt"), Change::kOwnership, 1);
    EXPECT_EQ(0, runBackup());
    EXPECT_EQ(0, ChangingFile::times.load());
  }
  const auto v = versions();
  ASSERT_EQ(1u, v.count(treeFile("owned.txt")));
  DBStatement st(s->catalogues.fsDB.db, "SELECT permission FROM Files WHERE inodeID=?;");
  st.bindAll(v.at(treeFile("owned.txt")));
  ASSERT_EQ(SQLITE_ROW, st.step());
  const RecordedPermission p = readPermission(st.int64At(0));
  EXPECT_TRUE(p.hasMode && p.hasOwner);
  EXPECT_EQ(0640u, p.mode);
  EXPECT_EQ(4321u, p.uid);
  EXPECT_EQ(8765u, p.gid);
}

class ReplacedBeforeRead : public ChangingFileTest, public ::testing::WithParamInterface<ChangeCase> {};

// The path scanned names something else when the run opens it: a link to a
// file outside the selection, a FIFO, a file of another folder put where
// the scanned folder was. None of it is read; the file is skipped with a
// Warning and left to the next run, and the run does not wait on the FIFO.
TEST_P(ReplacedBeforeRead, IsSkippedWithAWarningAndNothingOfItIsStored) {
  s->config.threads = GetParam().threads;
  const std::string secret = "owner only, outside every selection\n";
  ASSERT_TRUE(platform::makeDirectory(dir.file("outside"), 0700).ok());
  test::writeFile(dir.file("outside/secret"), secret);
  ASSERT_EQ(0, ::chmod(dir.file("outside/secret").c_str(), 0600));
  ASSERT_TRUE(platform::makeDirectory(treeFile("sub"), 0755).ok());
  put("sub/swapped.txt", noise(200000, 3));
  put("quiet.txt", noise(2000, 4));
  scan();
  {
    const ChangingFile swapping(treeFile("sub/swapped.txt"), GetParam().change, 1, dir.file("outside/secret"));
    EXPECT_EQ(0, runBackup());
    EXPECT_EQ(0, ChangingFile::times.load());
  }
  EXPECT_EQ(1u, count("Skipping backup of file [" + treeFile("sub/swapped.txt") + "] since it was replaced by"));
  EXPECT_EQ(1u, count("1 files changed while the backup read them"));
  EXPECT_EQ(0u, versions().count(treeFile("sub/swapped.txt")));
  EXPECT_EQ(0u, blockRowsHex().count(digestToHex(test::digestOf(secret))));
  EXPECT_EQ(0u, blockRowsHex().count(digestToHex(test::digestOf(noise(300000, 98)))));
  EXPECT_EQ(1, pendingRows());
  expectRestorable({"quiet.txt"});

  // The next run takes the path as it is now.
  if (GetParam().change != Change::kFolder) return;
  EXPECT_EQ(0, backup());
  expectRestorable({"sub/swapped.txt"});
}

INSTANTIATE_TEST_SUITE_P(Swaps, ReplacedBeforeRead,
                         ::testing::Values(ChangeCase{"LinkToAnOutsideFile", Change::kSymlink, 1},
                                           ChangeCase{"Fifo", Change::kFifo, 1},
                                           ChangeCase{"AnotherFolder", Change::kFolder, 1},
                                           ChangeCase{"LinkOnTheRunsThread", Change::kSymlink, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

class RenamedOverBeforeRead : public ChangingFileTest, public ::testing::WithParamInterface<int> {};

// A file written beside its name and renamed over it after the scan (an
// editor's save, a database's sidecar, a log rotation) is the file the
// selection means: the one now at its name in the folder scanned is read,
// and its version records what was read, its size and its date.
TEST_P(RenamedOverBeforeRead, IsReadAndRecordedAsRead) {
  s->config.threads = GetParam();
  put("renamed.txt", noise(200000, 3));
  put("quiet.txt", noise(2000, 4));
  scan();
  {
    const ChangingFile renaming(treeFile("renamed.txt"), Change::kReplace, 1);
    EXPECT_EQ(0, runBackup());
    EXPECT_EQ(0, ChangingFile::times.load());
  }
  EXPECT_EQ(0u, count("Skipping backup of file"));
  EXPECT_EQ(0, pendingRows());
  const Recorded r = recorded("renamed.txt");
  EXPECT_EQ(noise(300000, 99), r.content);
  EXPECT_EQ(300000, r.bytes);
  EXPECT_EQ(scannedDate("renamed.txt"), r.date);
  expectRestorable({"renamed.txt", "quiet.txt"});
  // Recorded as it is, the file is not taken again.
  scan();
  EXPECT_EQ(0, pendingRows());
}

INSTANTIATE_TEST_SUITE_P(Threads, RenamedOverBeforeRead, ::testing::Values(0, 1));

}  // namespace
}  // namespace vorn
