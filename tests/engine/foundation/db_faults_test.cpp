// SQLite's own I/O under injected failures (the file layer that passes the
// fault seam), and what the database layer makes of a transaction that
// SQLite rolled back under its caller.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <string>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_vfs.h"
#include "engine/foundation/db_test_support.h"
#include "platform/fault_seam.h"

namespace vorn {
namespace {

using platform::FailNthCall;
using platform::SystemCall;
using test::firstValue;
using test::sqliteCLI;

using DBFaults = test::TableDBTest;

TEST_F(DBFaults, EveryDatabaseGoesThroughTheSeam) {
  EXPECT_STREQ(kSeamVFSName, sqlite3_vfs_find(nullptr)->zName);
}

// A failing write or fsync of the file (or its journal) fails the statement
// with SQLite's code for it (one try, without the busy rule); the file keeps
// what it held. A failure armed for another file leaves this one alone.
TEST_F(DBFaults, FailedCallsOfTheFileFailTheStatement) {
  ASSERT_EQ(execSQLRetry(h.db, "INSERT INTO t VALUES (1);"), 0);
  struct Case {
    SystemCall call;
    int err;
    const char* file;
    int result;
  };
  const Case cases[] = {
      {SystemCall::kWrite, ENOSPC, "t.db", SQLITE_FULL},   {SystemCall::kWrite, EIO, "t.db", SQLITE_IOERR},
      {SystemCall::kFsync, EIO, "t.db", SQLITE_IOERR},     {SystemCall::kWrite, ENOSPC, "other.db", 0},
      {SystemCall::kFsync, EIO, "t.db-journal", SQLITE_IOERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const int64_t before = firstValue(h, "SELECT count(*) FROM t;");
    {
      FailNthCall fault(c.call, 1, c.err, c.file);
      EXPECT_EQ(execSQL(h.db, "INSERT INTO t VALUES (2);", true) & 0xff, c.result);
      EXPECT_EQ(c.result != 0, fault.fired());
    }
    EXPECT_EQ(firstValue(h, "SELECT count(*) FROM t;"), before + (c.result == 0 ? 1 : 0));
  }
  EXPECT_EQ(sqliteCLI(path, "SELECT count(*) FROM t;"), "2\n");
}

// SQLite's delete of the journal at a commit and its truncate of a file
// (the journal's at a commit, the file's at the end of a vacuum) failing
// through the seam: the statement fails with SQLite's I/O error, no half
// commit is left, and the catalogue is whole and takes the next write.
TEST_F(DBFaults, FailedDeleteOrTruncateLeavesTheCatalogueUsable) {
  struct Case {
    const char* what;
    SystemCall call;
    const char* file;
    const char* before;  // run first, outside the failure
    const char* statement;
  };
  const Case cases[] = {
      {"journal deleted", SystemCall::kUnlink, "t.db-journal", "PRAGMA journal_mode=DELETE;", "INSERT INTO t VALUES (2);"},
      {"journal truncated", SystemCall::kTruncate, "t.db-journal", "PRAGMA journal_mode=TRUNCATE;",
       "INSERT INTO t VALUES (2);"},
      {"file shrunk", SystemCall::kTruncate, "t.db",
       "PRAGMA journal_mode=DELETE; WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<5000) "
       "INSERT INTO t SELECT 9 FROM n; DELETE FROM t WHERE a=9;",
       "VACUUM;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(sqlite3_exec(h.db, c.before, nullptr, nullptr, nullptr), SQLITE_OK);
    const int64_t rows = firstValue(h, "SELECT count(*) FROM t;");
    {
      FailNthCall fault(c.call, 1, EIO, c.file);
      EXPECT_EQ(execSQL(h.db, c.statement, true) & 0xff, SQLITE_IOERR);
      EXPECT_TRUE(fault.fired());
    }
    EXPECT_EQ(firstValue(h, "SELECT count(*) FROM t;"), rows);
    ASSERT_EQ(execSQLRetry(h.db, "INSERT INTO t VALUES (3);"), 0);
    EXPECT_EQ(sqliteCLI(path, "PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(sqliteCLI(path, "SELECT count(*) FROM t;"), std::to_string(rows + 1) + "\n");
  }
}

// The busy rule waits for another connection to let the file go, never for
// a failing disk: an I/O error or a full disk under the busy rule is
// returned at once and logged, and no later try writes the row.
TEST_F(DBFaults, FailuresOfTheFileAreNotTriedAgain) {
  struct Case {
    SystemCall call;
    int err;
    int result;
  };
  const Case cases[] = {
      {SystemCall::kWrite, EIO, SQLITE_IOERR},
      {SystemCall::kFsync, EIO, SQLITE_IOERR},
      {SystemCall::kWrite, ENOSPC, SQLITE_FULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    test::DBLogCapture log;
    const uint64_t retries = dbBusyRetryCount();
    {
      FailNthCall fault(c.call, 1, c.err, "t.db");
      EXPECT_EQ(execSQLRetry(h.db, "INSERT INTO t VALUES (2);") & 0xff, c.result);
      EXPECT_TRUE(fault.fired());
    }
    EXPECT_EQ(dbBusyRetryCount(), retries);
    EXPECT_EQ(log.countStartingWith("-5 ERROR-1- "), 1u);
    EXPECT_EQ(firstValue(h, "SELECT count(*) FROM t;"), 0);
  }
  EXPECT_EQ(sqliteCLI(path, "SELECT count(*) FROM t;"), "0\n");
}

// SQLite rolls the whole transaction back when a statement inside it meets
// a full disk or an I/O error. The statement is not tried again on its own
// (it would commit at once, outside the transaction), and the transaction
// reports the loss at its commit instead of committing nothing as success.
TEST_F(DBFaults, TransactionRolledBackUnderItsCallerDoesNotCommit) {
  for (const int err : {EIO, ENOSPC}) {
    SCOPED_TRACE(err);
    // Rows on several pages, so that the update below changes a page that
    // the insert before it did not.
    ASSERT_EQ(execSQLRetry(h.db, "DELETE FROM t;"), 0);
    ASSERT_EQ(execSQLRetry(h.db,
                           "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<5000) "
                           "INSERT INTO t SELECT 1 FROM n;"),
              0);
    DBTransaction tx(h);
    ASSERT_EQ(execSQLRetry(h, "INSERT INTO t VALUES (2);"), 0);
    {
      // The first change of a page already on disk copies it to the journal.
      FailNthCall fault(SystemCall::kWrite, 1, err, "t.db-journal");
      EXPECT_NE(execSQLRetry(h, "UPDATE t SET a=3 WHERE rowid=1;"), 0);
      ASSERT_TRUE(fault.fired());
    }
    EXPECT_TRUE(sqlite3_get_autocommit(h.db));
    EXPECT_EQ(tx.commit(), SQLITE_ABORT);
    EXPECT_EQ(firstValue(h, "SELECT count(*) FROM t WHERE a!=1;"), 0);
  }
}

// A transaction that SQLite rolled back under its caller, left without a
// commit, has nothing left to roll back: that is no failure.
TEST_F(DBFaults, AbandonedTransactionRolledBackUnderItsCallerIsNoFailure) {
  ASSERT_EQ(execSQLRetry(h.db,
                         "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<5000) "
                         "INSERT INTO t SELECT 1 FROM n;"),
            0);
  test::DBLogCapture log;
  {
    DBTransaction tx(h);
    ASSERT_EQ(execSQLRetry(h, "INSERT INTO t VALUES (2);"), 0);
    FailNthCall fault(SystemCall::kWrite, 1, EIO, "t.db-journal");
    EXPECT_NE(execSQLRetry(h, "UPDATE t SET a=3 WHERE rowid=1;"), 0);
    ASSERT_TRUE(fault.fired());
    ASSERT_TRUE(sqlite3_get_autocommit(h.db));
  }
  EXPECT_EQ(log.countStartingWith("2 could not roll back"), 0u);
  EXPECT_EQ(firstValue(h, "SELECT count(*) FROM t WHERE a!=1;"), 0);
}

// A commit whose flush fails is a failed commit, never retried into a
// success: the rows are not in the file.
TEST_F(DBFaults, CommitWhoseFlushFailsFails) {
  DBTransaction tx(h);
  ASSERT_EQ(execSQLRetry(h, "INSERT INTO t VALUES (5);"), 0);
  {
    FailNthCall fault(SystemCall::kFsync, 1, EIO, "t.db");
    EXPECT_NE(tx.commit(), 0);
    EXPECT_TRUE(fault.fired());
  }
  EXPECT_EQ(sqliteCLI(path, "SELECT count(*) FROM t;"), "0\n");
}

// A group of commits (status.db's rows) that SQLite rolled back under its
// writers is a loss, reported once: by the commit of the transaction whose
// statement lost it, else by the next transaction's commit or commitGroup.
// Before, the group's rows were gone and every commit said 0.
TEST_F(DBFaults, GroupRolledBackUnderItsWritersIsReportedOnce) {
  ASSERT_EQ(execSQLRetry(h.db,
                         "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x<5000) "
                         "INSERT INTO t SELECT 1 FROM n;"),
            0);
  enableGroupCommit(h, 600000);
  // Loses the open group: a change of a page already on disk whose copy
  // into the journal fails.
  auto loseGroup = [&](int err) {
    FailNthCall fault(SystemCall::kWrite, 1, err, "t.db-journal");
    EXPECT_NE(execSQL(h.db, "UPDATE t SET a=3 WHERE rowid=1;", true), 0);
    EXPECT_TRUE(fault.fired());
    EXPECT_TRUE(sqlite3_get_autocommit(h.db));
  };
  enum class Reporter { kSameTransaction, kNextTransaction, kCommitGroup };
  for (const Reporter reporter : {Reporter::kSameTransaction, Reporter::kNextTransaction, Reporter::kCommitGroup}) {
    SCOPED_TRACE(static_cast<int>(reporter));
    ASSERT_EQ(execSQLRetry(h.db, "DELETE FROM t WHERE a!=1;"), 0);
    {
      DBTransaction earlier(h);
      ASSERT_EQ(execSQLRetry(h, "INSERT INTO t VALUES (2);"), 0);
      ASSERT_EQ(earlier.commit(), 0);  // in the open group
    }
    if (reporter == Reporter::kSameTransaction) {
      DBTransaction tx(h);
      loseGroup(ENOSPC);
      EXPECT_EQ(tx.commit(), SQLITE_ABORT);
    } else {
      loseGroup(EIO);
      if (reporter == Reporter::kCommitGroup) {
        EXPECT_EQ(commitGroup(h), SQLITE_ABORT);
      } else {
        DBTransaction next(h);
        ASSERT_EQ(execSQLRetry(h, "INSERT INTO t VALUES (4);"), 0);
        EXPECT_EQ(next.commit(), SQLITE_ABORT);
      }
    }
    EXPECT_EQ(commitGroup(h), 0) << "reported once";
    EXPECT_EQ(sqliteCLI(path, "SELECT count(*) FROM t WHERE a=2 OR a=3;"), "0\n");
    EXPECT_EQ(sqliteCLI(path, "SELECT count(*) FROM t WHERE a=4;"), reporter == Reporter::kNextTransaction ? "1\n" : "0\n")
        << "the rows after the loss are committed";
  }
}

}  // namespace
}  // namespace vorn
