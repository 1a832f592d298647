// The busy rule against a real second process: the sqlite3 tool holds an
// exclusive lock on the database until the test lets it go.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/db_test_support.h"
#include "platform/fs/files.h"

namespace vorn {
namespace {

using test::BusyLimit;
using test::shellQuote;
using test::TempDir;

// A sqlite3 process reading its statements from a FIFO that the test writes.
// It holds BEGIN EXCLUSIVE from start() until release(); closing the FIFO
// ends it.
class LockingPeer {
 public:
  LockingPeer(const TempDir& dir, const std::string& db) : fifo_(dir.file("ctl")), flag_(dir.file("locked")) {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    EXPECT_EQ(test::runShell("exec > /dev/null 2>&1; sqlite3 " + shellQuote(db) + " < " + shellQuote(fifo_) + " &"), 0);
    // The shell lets go of the test's output pipe before the peer blocks on
    // opening the FIFO.
    ctl_.open(fifo_);  // blocks until the peer has opened its end
  }
  ~LockingPeer() { release(); }

  // Waits for the peer to report that it holds the lock.
  void start() {
    ctl_ << "BEGIN EXCLUSIVE;\nINSERT INTO t VALUES (1);\n.shell touch " << shellQuote(flag_) << "\n" << std::flush;
    while (!platform::pathExists(flag_)) std::this_thread::yield();
  }
  void release() {
    if (!ctl_.is_open()) return;
    ctl_ << "COMMIT;\n" << std::flush;
    ctl_.close();
  }

 private:
  std::string fifo_, flag_;
  std::ofstream ctl_;
};

using DBBusy = test::TableDBTest;

TEST_F(DBBusy, WaitsForTheOtherProcessAndSucceeds) {
  LockingPeer peer(dir, path);
  peer.start();
  uint64_t before = dbBusyRetryCount();
  std::atomic<int> result{-1};
  std::thread writer([&] { result = execSQLRetry(h.db, "INSERT INTO t VALUES (2);"); });
  while (dbBusyRetryCount() == before) std::this_thread::yield();  // it met the lock and waits
  peer.release();
  writer.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(test::firstValue(h, "SELECT count(*) FROM t;"), 2);  // the peer's row and ours
}

TEST_F(DBBusy, GivesUpWithBusyWhenTheLockStays) {
  BusyLimit limit(250);
  LockingPeer peer(dir, path);
  peer.start();
  uint64_t before = dbBusyRetryCount();
  int rc = execSQLRetry(h.db, "INSERT INTO t VALUES (2);");
  EXPECT_EQ(rc, SQLITE_BUSY);
  EXPECT_EQ(dbBusyRetryCount() - before, 4u);  // five tries: 50, 100, 150, 200 ms < 250 ms
  peer.release();
}

TEST_F(DBBusy, AReadingStepGivesUpToo) {
  BusyLimit limit(250);
  LockingPeer peer(dir, path);
  peer.start();
  DBStatement st;
  EXPECT_EQ(st.prepare(h.db, "SELECT count(*) FROM t;"), SQLITE_OK);
  EXPECT_EQ(st.step(), SQLITE_BUSY);
  peer.release();
}

}  // namespace
}  // namespace vorn
