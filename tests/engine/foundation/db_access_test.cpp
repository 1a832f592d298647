// The database access layer: execution results and their log lines, the busy
// rule's arithmetic, transactions shared between threads, in-memory copies
// and their write-back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/config/settings.h"
#include "engine/foundation/db_test_support.h"
#include "platform/fs/files.h"

namespace vorn {
namespace {

using test::BusyLimit;
using test::DBLogCapture;
using test::firstValue;
using test::sqliteCLI;
using test::TempDir;

std::vector<std::string> folderNames(const std::string& folder) {
  std::vector<platform::DirEntry> entries;
  (void)platform::listDirectory(folder, entries);  // an absent folder lists nothing
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

using DBAccess = test::TableDBTest;

struct ExecCase {
  const char* sql;
  bool quiet;
  int result;
  const char* linePrefix;  // null: no line
};

TEST_F(DBAccess, ExecResultsAndErrorLines) {
  const ExecCase cases[] = {
      {"INSERT INTO t VALUES (1);", false, 0, nullptr},
      {"ALTER TABLE t ADD COLUMN a INTEGER;", true, 1, nullptr},
      {"ALTER TABLE t ADD COLUMN a INTEGER;", false, 1, "-5 ERROR-2- SQL [1] (SQL:1;MSDN:"},
      {"PRAGMA journal_mode;", true, 100, nullptr},
      {"PRAGMA journal_mode;", false, 100, "-5 ERROR-1- SQL [100] (SQL:100;MSDN:"},
  };
  for (const ExecCase& c : cases) {
    DBLogCapture log;
    EXPECT_EQ(execSQL(h.db, c.sql, c.quiet), c.result) << c.sql;
    auto lines = log.lines();
    if (!c.linePrefix) {
      EXPECT_TRUE(lines.empty()) << c.sql;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.sql;
    EXPECT_EQ(lines[0].rfind(c.linePrefix, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(std::string("statement[") + c.sql + "]"), std::string::npos) << lines[0];
  }
}

TEST_F(DBAccess, BeginWhileOpenAndEndWithoutTransactionCountAsSuccess) {
  EXPECT_EQ(beginDBTransSQL(h.db), 0);
  EXPECT_EQ(beginDBTransSQL(h.db), 0);
  EXPECT_EQ(endDBTransSQL(h.db), 0);
  EXPECT_EQ(endDBTransSQL(h.db), 0);
}

TEST_F(DBAccess, BoundTextIsNeverSQL) {
  const std::string hostile = "x'); DROP TABLE t; --\"";
  ASSERT_EQ(execSQLRetry(h.db, "CREATE TABLE s (v TEXT);"), 0);
  DBStatement ins(h.db, "INSERT INTO s (v) VALUES (?);");
  ASSERT_EQ(ins.bindAll(hostile), SQLITE_OK);
  ASSERT_EQ(ins.step(), SQLITE_DONE);
  DBStatement sel(h.db, "SELECT v FROM s;");
  ASSERT_EQ(sel.step(), SQLITE_ROW);
  EXPECT_EQ(sel.textAt(0), hostile);
  EXPECT_EQ(firstValue(h, "SELECT count(*) FROM t;"), 0);  // t still there
  EXPECT_EQ(doubleQuotesSQL("say \"hi\""), "say \"\"hi\"\"");
}

TEST(DBBusyRule, TriesAndSleepsByTheLimit) {
  struct Case {
    int limitMs, step, busyTries, wantTries;
  };
  // busyTries: how many tries answer busy before one succeeds.
  const Case cases[] = {
      {250, 50, 100, 5},  // 50,100,150,200 < 250: four retries after the first try
      {250, 50, 2, 3},    // success on the third try stops at once
      {250, 100, 100, 3}, // the open step: 100, 200 < 250
      {250, 50, 0, 1},
  };
  for (const Case& c : cases) {
    BusyLimit limit(c.limitMs);
    int tries = 0;
    uint64_t before = dbBusyRetryCount();
    int rc = retryDBBusy(c.step, [&] { return ++tries <= c.busyTries ? SQLITE_BUSY : SQLITE_OK; });
    EXPECT_EQ(tries, c.wantTries);
    EXPECT_EQ(rc, c.busyTries >= c.wantTries ? SQLITE_BUSY : SQLITE_OK);
    EXPECT_EQ(dbBusyRetryCount() - before, static_cast<uint64_t>(c.wantTries - 1));
  }
  int tries = 0;
  EXPECT_EQ(retryDBBusy(kDBStepMs, [&] { return ++tries <= 1 ? SQLITE_LOCKED : SQLITE_OK; }), SQLITE_OK);
  EXPECT_EQ(tries, 2);  // a table locked by another connection is waited for too
  // Other results are never retried: a failing disk or a read-only file does
  // not let go as another connection does.
  for (const int result : {SQLITE_CONSTRAINT, SQLITE_IOERR, SQLITE_IOERR_WRITE, SQLITE_IOERR_FSYNC, SQLITE_FULL,
                           SQLITE_READONLY, SQLITE_CORRUPT}) {
    tries = 0;
    EXPECT_EQ(retryDBBusy(kDBStepMs, [&] { return ++tries, result; }), result);
    EXPECT_EQ(tries, 1) << result;
  }
}

// A bind that fails keeps the statement from running with a parameter left
// unbound: its step returns the failure, until a reset.
TEST_F(DBAccess, FailedBindStopsTheStep) {
  DBStatement ins(h.db, "INSERT INTO t VALUES (?);");
  EXPECT_EQ(ins.bind(2, 5), SQLITE_RANGE);
  EXPECT_EQ(ins.step(), SQLITE_RANGE);
  EXPECT_EQ(firstValue(h, "SELECT count(*) FROM t;"), 0);
  ins.reset();
  ASSERT_EQ(ins.bindAll(7), SQLITE_OK);
  EXPECT_EQ(ins.step(), SQLITE_DONE);
  EXPECT_EQ(firstValue(h, "SELECT count(*) FROM t WHERE a=7;"), 1);
}

// A read through eachRow hands over every row's values; a row refused or a
// take that throws fails the read, and the function it registered is gone
// after it, whatever its end: no later statement can call it.
TEST_F(DBAccess, EachRowHandsOverEveryRowUntilOneIsRefused) {
  ASSERT_EQ(execSQLRetry(h.db, "INSERT INTO t VALUES (1),(2),(NULL),(4);"), 0);
  struct Case {
    const char* what;
    int refuseAt;  // the row refused, 0 none; -1 throws at the first
    bool read;
    int64_t sum;  // of the values taken
  };
  const Case cases[] = {
      {"every row", 0, true, 7}, {"the third refused", 3, false, 3}, {"a take that throws", -1, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int rows = 0;
    int64_t sum = 0;
    const RowTake take = [&](sqlite3_value** v) {
      if (c.refuseAt < 0) throw std::runtime_error("no room");
      if (++rows == c.refuseAt) return false;
      sum += sqlite3_value_int64(v[0]);
      return true;
    };
    EXPECT_EQ(eachRow(h.db, "a", 1, "FROM t;", take), c.read);
    EXPECT_EQ(sum, c.sum);
    EXPECT_EQ(firstValue(h, "SELECT count(vorn_each_row(a)) FROM t;"), -1);
  }
}

TEST_F(DBAccess, TransactionRollsBackUnlessCommittedAndNestedOnesJoin) {
  {
    DBTransaction tx(h);
    ASSERT_EQ(execSQLRetry(h, "INSERT INTO t VALUES (1);"), 0);
  }
  EXPECT_EQ(firstValue(h, "SELECT count(*) FROM t;"), 0);
  {
    DBTransaction tx(h);
    ASSERT_EQ(execSQLRetry(h, "INSERT INTO t VALUES (1);"), 0);
    {
      DBTransaction inner(h);  // joins: its end neither commits nor rolls back
      ASSERT_EQ(execSQLRetry(h, "INSERT INTO t VALUES (2);"), 0);
    }
    EXPECT_FALSE(sqlite3_get_autocommit(h.db));
    ASSERT_EQ(tx.commitAndBegin(), 0);
    ASSERT_EQ(execSQLRetry(h, "INSERT INTO t VALUES (3);"), 0);
    ASSERT_EQ(tx.commit(), 0);
  }
  EXPECT_EQ(firstValue(h, "SELECT count(*) FROM t;"), 3);
}

// A statement of another thread on the shared connection waits for the open
// transaction instead of joining it, so the rollback does not take it along.
TEST_F(DBAccess, AnotherThreadsStatementIsNotPartOfMyTransaction) {
  std::atomic<bool> started{false};
  int otherResult = -1;
  std::thread other;
  {
    DBTransaction tx(h);
    ASSERT_EQ(execSQLRetry(h, "INSERT INTO t VALUES (1);"), 0);
    other = std::thread([&] {
      started = true;
      otherResult = execSQLRetry(h, "INSERT INTO t VALUES (2);");
    });
    while (!started) std::this_thread::yield();
    ASSERT_EQ(tx.rollback(), 0);
  }
  other.join();
  EXPECT_EQ(otherResult, 0);
  DBStatement st(h.db, "SELECT a FROM t;");
  ASSERT_EQ(st.step(), SQLITE_ROW);
  EXPECT_EQ(st.int64At(0), 2);
  EXPECT_EQ(st.step(), SQLITE_DONE);
}

// Grouped transactions: the connection reads its rows at once, another
// connection only once the group is committed: by commitGroup, by the next
// transaction after the window, by the handle's thread, or by closeDB. A
// transaction that opened the group and is not committed takes only its
// own rows back.
TEST_F(DBAccess, GroupedTransactionsCommitTogether) {
  auto seenElsewhere = [&] { return sqliteCLI(path, "SELECT count(*) FROM t;"); };
  auto insert = [&](int v) {
    DBTransaction tx(h);
    ASSERT_EQ(execSQLRetry(h, "INSERT INTO t VALUES (" + std::to_string(v) + ");"), 0);
    ASSERT_EQ(tx.commit(), 0);
  };
  enableGroupCommit(h, 60000);
  insert(1);
  insert(2);
  EXPECT_EQ(firstValue(h, "SELECT count(*) FROM t;"), 2);
  EXPECT_EQ("0\n", seenElsewhere());
  EXPECT_EQ(commitGroup(h), 0);
  EXPECT_EQ("2\n", seenElsewhere());

  {
    DBTransaction tx(h);  // opens the next group, never committed
    ASSERT_EQ(execSQLRetry(h, "INSERT INTO t VALUES (3);"), 0);
  }
  insert(4);
  EXPECT_EQ(closeDB(h), 0);
  EXPECT_EQ("3\n", seenElsewhere()) << "closing commits the open group; the abandoned row is gone";

  ASSERT_EQ(openDiskDB(h, path), 0);
  enableGroupCommit(h, 50);
  insert(5);
  std::string seen;
  for (int i = 0; i < 3000 && (seen = seenElsewhere()) != "4\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ("4\n", seen) << "the handle's thread commits a group nobody came back to";
}

TEST(DBMemory, MissingFileGivesEmptyDatabaseWrittenOnlyBySave) {
  TempDir dir;
  std::string path = dir.file("m.db");
  DBHandle h;
  ASSERT_EQ(openMemoryDB(h, path), 0);
  EXPECT_EQ(h.mode, kDBInMemory);
  EXPECT_FALSE(platform::pathExists(path));
  ASSERT_EQ(execSQLRetry(h.db, "PRAGMA encoding = \"UTF-16le\";"), 0);
  ASSERT_EQ(execSQLRetry(h.db, "CREATE TABLE t (a TEXT);"), 0);
  ASSERT_EQ(execSQLRetry(h.db, "INSERT INTO t VALUES ('äö');"), 0);
  DBLogCapture log;
  ASSERT_EQ(saveMemoryDB(h), 0);
  EXPECT_EQ(log.countStartingWith("5 Saved memory DB to " + path), 1u);
  EXPECT_EQ(sqliteCLI(path, "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(sqliteCLI(path, "PRAGMA encoding;"), "UTF-16le\n");
  EXPECT_EQ(sqliteCLI(path, "SELECT a FROM t;"), "äö\n");
  EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"m.db"});  // no temporary left

  ASSERT_EQ(execSQLRetry(h.db, "INSERT INTO t VALUES ('b');"), 0);
  ASSERT_EQ(closeDB(h), 0);  // writes back first
  EXPECT_EQ(h.mode, kDBClosed);
  EXPECT_TRUE(h.path.empty());
  EXPECT_EQ(sqliteCLI(path, "SELECT count(*) FROM t;"), "2\n");
  EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"m.db"});

  ASSERT_EQ(openMemoryDB(h, path), 0);  // loads the file
  EXPECT_EQ(firstValue(h, "SELECT count(*) FROM t;"), 2);
  (void)closeDB(h);
}

// A write-back is left out only while the copy and its file are both as the
// last one left them: every change since, on the connection (rows, the
// schema, a compaction) or to the file (written in place, replaced, gone),
// is written back.
TEST(DBMemory, WriteBackIsLeftOutOnlyWhileNothingChanged) {
  struct Case {
    const char* name;
    std::function<void(DBHandle&, const std::string&)> change;
  };
  const Case cases[] = {
      {"a row", [](DBHandle& h, const std::string&) { ASSERT_EQ(execSQLRetry(h, "INSERT INTO t VALUES (2);"), 0); }},
      {"an index", [](DBHandle& h, const std::string&) { ASSERT_EQ(execSQLRetry(h, "CREATE INDEX ix ON t (a);"), 0); }},
      {"rows gone, then compacted",
       [](DBHandle& h, const std::string&) {
         ASSERT_EQ(execSQLRetry(h, "DELETE FROM t;"), 0);
         ASSERT_EQ(execSQLRetry(h, "VACUUM;"), 0);
       }},
      {"the file written in place", [](DBHandle&, const std::string& path) { sqliteCLI(path, "INSERT INTO t VALUES (9);"); }},
      {"the file replaced",
       [](DBHandle&, const std::string& path) {
         const std::string other = path + ".other";
         sqliteCLI(other, "CREATE TABLE t (a); INSERT INTO t VALUES (5);");
         ASSERT_TRUE(platform::renamePath(other, path).ok());
       }},
      {"the file gone", [](DBHandle&, const std::string& path) { ASSERT_TRUE(platform::removeFile(path).ok()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("m.db");
    DBHandle h;
    ASSERT_EQ(openMemoryDB(h, path), 0);
    ASSERT_EQ(execSQLRetry(h, "CREATE TABLE t (a);"), 0);
    ASSERT_EQ(execSQLRetry(h, "INSERT INTO t VALUES (1);"), 0);
    ASSERT_EQ(saveMemoryDB(h), 0);
    const uint64_t written = platform::statPath(path).inode;
    ASSERT_EQ(saveMemoryDB(h), 0);
    EXPECT_EQ(written, platform::statPath(path).inode) << "nothing changed: the file is left as it is";
    c.change(h, path);
    ASSERT_EQ(saveMemoryDB(h), 0);
    const std::string query = "SELECT count(*) FROM t; SELECT count(*) FROM sqlite_master;";
    EXPECT_EQ(std::to_string(firstValue(h, "SELECT count(*) FROM t;")) + "\n" +
                  std::to_string(firstValue(h, "SELECT count(*) FROM sqlite_master;")) + "\n",
              sqliteCLI(path, query));
    (void)closeDB(h);
  }
}

TEST(DBMemory, LoadsFilesOfAnyPageSize) {
  TempDir dir;
  std::string path = dir.file("p.db");
  sqliteCLI(path, "PRAGMA page_size=1024; CREATE TABLE t (a); INSERT INTO t VALUES (7);");
  DBHandle h;
  ASSERT_EQ(openMemoryDB(h, path), 0);
  EXPECT_EQ(firstValue(h, "SELECT a FROM t;"), 7);
  (void)closeDB(h);
}

TEST(DBMemory, FailedWriteBackLeavesTheOldFileWhole) {
  TempDir dir;
  std::string path = dir.file("w.db");
  sqliteCLI(path, "CREATE TABLE t (a); INSERT INTO t VALUES (1);");
  std::string before = test::readFile(path);
  DBHandle h;
  ASSERT_EQ(openMemoryDB(h, path), 0);
  {
    // A copy taken inside an open transaction would store half-done work.
    DBTransaction tx(h);
    ASSERT_EQ(execSQLRetry(h, "INSERT INTO t VALUES (2);"), 0);
    EXPECT_EQ(saveMemoryDB(h), SQLITE_BUSY);
  }
  EXPECT_EQ(test::readFile(path), before);
  // A folder that is gone: the copy fails, with an Error (which fails the
  // run), and nothing is left behind.
  h.path = dir.file("gone/w.db");
  {
    DBLogCapture log;
    EXPECT_NE(saveMemoryDB(h), 0);
    EXPECT_EQ(log.countStartingWith("2 Error ["), 1u);
  }
  h.path = path;
  EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"w.db"});
  ASSERT_EQ(closeDB(h), 0);
  EXPECT_EQ(sqliteCLI(path, "SELECT count(*) FROM t;"), "1\n");  // the rolled-back row never reached it
}

TEST(DBHandles, SaveAndCloseByMode) {
  TempDir dir;
  DBHandle closed;
  {
    DBLogCapture log;
    EXPECT_EQ(saveMemoryDB(closed), 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"5 Can't save a NULL db"});
  }
  EXPECT_EQ(closeDB(closed), 0);
  DBHandle disk;
  ASSERT_EQ(openDiskDB(disk, dir.file("d.db")), 0);
  {
    DBLogCapture log;
    EXPECT_EQ(saveMemoryDB(disk), 0);
    EXPECT_TRUE(log.lines().empty());
  }
  // Statements still open: the close reports it and the handle still ends closed.
  sqlite3_stmt* open = nullptr;
  ASSERT_EQ(prepareSQL(disk.db, "SELECT 1;", &open), SQLITE_OK);
  EXPECT_EQ(closeDB(disk), SQLITE_BUSY);
  EXPECT_EQ(disk.db, nullptr);
  EXPECT_EQ(disk.mode, kDBClosed);
  finalizeSQL(open);
}

TEST(DBHandles, CloseAllClosesEveryHandle) {
  TempDir dir;
  auto s = std::make_unique<Settings>();
  ASSERT_EQ(openDiskDB(s->catalogues.fsDB, dir.file("fs.db")), 0);
  ASSERT_EQ(openDiskDB(s->catalogues.statusDB, dir.file("status.db")), 0);
  ASSERT_EQ(openMemoryDB(s->catalogues.vaultDB[3], dir.file("vault0305.db")), 0);
  ASSERT_EQ(execSQLRetry(s->catalogues.vaultDB[3].db, "CREATE TABLE x (a);"), 0);
  closeAllDBs(s->catalogues);
  EXPECT_EQ(s->catalogues.fsDB.mode, kDBClosed);
  EXPECT_EQ(s->catalogues.statusDB.mode, kDBClosed);
  for (auto& h : s->catalogues.vaultDB) EXPECT_EQ(h.db, nullptr);
  EXPECT_EQ(sqliteCLI(dir.file("vault0305.db"), ".tables"), "x\n");
}

}  // namespace
}  // namespace vorn
