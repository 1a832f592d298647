// The Backup rows of status.db and the transfer estimate. The status state is
// the run's: each test's session is a settings record of its own.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/foundation/catalogue/database.h"
#include "engine/control/status/status_backup_rows.h"
#include "engine/control/status/status_estimate.h"
#include "engine/control/status/status_session.h"
#include "engine/foundation/catalogue/status_db.h"
#include "support/test_support.h"

namespace vorn {
namespace {


TEST(TransferEstimate, NeverWrapsOrOverflows) {
  EXPECT_EQ(10u, secondsLeft(10, 100, 50));
  EXPECT_EQ(0u, secondsLeft(10, 100, 0));    // nothing done yet
  EXPECT_EQ(0u, secondsLeft(10, 100, 100));  // all done
  EXPECT_EQ(0u, secondsLeft(10, 100, 250));  // more done than the total said
  EXPECT_EQ(0u, secondsLeft(10, 0, 5));
  EXPECT_EQ(UINT64_MAX, secondsLeft(UINT64_MAX, UINT64_MAX, 1));
  EXPECT_EQ(100u, cappedPercent(7, 0));
  EXPECT_EQ(100u, cappedPercent(250, 100));
  EXPECT_EQ(33u, cappedPercent(1, 3));
  EXPECT_EQ(50u, cappedPercent(UINT64_MAX / 2, UINT64_MAX - 1));
}

TEST(TransferEstimate, PostedOnlyOnceEightGuessesAreIn) {
  TransferEstimate e;
  uint64_t eta = 12345;
  estimateSample(e, 10, 10, 1, 1, eta);  // before the reference time: nothing
  EXPECT_EQ(0u, e.count);
  estimateStart(e);
  for (uint64_t i = 1; i <= 7; ++i) estimateSample(e, i, i, 1, 1, eta);
  EXPECT_EQ(12345u, eta);
  estimateSample(e, 7, 7, 1, 1, eta);  // the bytes done did not move: no guess
  EXPECT_EQ(12345u, eta);
  estimateSample(e, 8, 8, 1, 1, eta);
  EXPECT_EQ(0u, eta);  // all done: no time left
}

// Totals of 0, more done than the totals, a name with both quote characters
// and an empty name with nothing done: the row holds the values as given,
// percents within 100, no count below 0.
TEST(BackupRows, ValuesAreBoundAndPercentsStayInRange) {
  test::TempDir dir;
  const std::string db = dir.file("status.db");
  const std::string first = dir.file("first.db");
  const std::string name = "it's a \"quoted\" name; DROP TABLE Backup;";
  {
    Settings s;
    s.config.baseName = "vorn";
    s.config.path = dir.path();
    ASSERT_EQ(openStatusDB(db, s.catalogues.statusDB), 0);
    ASSERT_EQ(status_session_start(s, "upload", "beginning"), 0);
    BackupProgressRow r;
    r.stage = "transferring";
    r.filesTotal = 10;
    r.filesDone = 25;
    r.bytesTotal = 0;
    r.bytesDone = 5;
    r.itemName = name;
    r.itemSize = 10;
    r.itemDone = 40;
    r.sessionStage = "local backup";
    r.force = true;
    EXPECT_EQ(status_backup(s.run, r), 0);
    EXPECT_EQ(commitGroup(s.catalogues.statusDB), 0);  // the rows written so far, in the file
    std::filesystem::copy_file(db, first);
    r.filesTotal = r.filesDone = 0;
    r.itemName.clear();
    EXPECT_EQ(status_backup(s.run, r), 0);
    EXPECT_EQ(status_backup_stage(s.run, "local backup", 250), 0);
    EXPECT_EQ(commitGroup(s.catalogues.statusDB), 0);
    status_session_release(s.run);
    closeAllDBs(s.catalogues);
  }
  const std::string columns =
      "SELECT total_files,percent_files,percent_bytes,inprogress_file,inprogress_name,cur_file_transfer_percent,"
      "perc FROM Backup;";
  EXPECT_EQ("10|100|100|25|" + name + "|100|0\n", test::sqliteQuery(first, columns));
  EXPECT_EQ("0|100|100|0||100|100\n", test::sqliteQuery(db, columns));
  EXPECT_EQ("local backup\n", test::sqliteQuery(db, "SELECT stage FROM Session;"));
}

}  // namespace
}  // namespace vorn
