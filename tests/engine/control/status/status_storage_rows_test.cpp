// The Sync row as a vault listing reports its progress, through the storage
// sink the start-up installs: the row is inserted once and moved by the
// listing's names and bytes.
#include <gtest/gtest.h>

#include "engine/foundation/catalogue/database.h"
#include "engine/control/status/status_session.h"
#include "engine/control/status/status_storage_rows.h"
#include "engine/foundation/catalogue/status_db.h"
#include "engine/foundation/time/clock.h"
#include "engine/foundation/time/file_time.h"
#include "engine/vaults/upkeep/accounting/storage_accounting.h"
#include "support/test_support.h"

namespace vorn {
namespace {


TEST(SyncRows, AListingReportsThroughTheInstalledSink) {
  test::TempDir dir;
  const std::string db = dir.file("status.db");
  {
    Settings s;
    s.config.baseName = "vorn";
    s.config.path = dir.path();
    ASSERT_EQ(openStatusDB(db, s.catalogues.statusDB), 0);
    ASSERT_EQ(status_session_start(s, "validate", "beginning"), 0);
    installStorageStatusSink(s.run);
    s.run.clock = fixedClock(fileTimeFromPosix(1904281689));  // 2030-05-06 07:08:09 UTC
    EXPECT_EQ(status_sync(s.run, 0, 1000, 0, 0, "listing \"vault\""), 0);
    uint64_t lines = 0, bytes = 0;
    const std::string page(150, '\n');  // 150 names of a listing
    listing_progress(s, 5, page.data(), page.size(), 0, lines, bytes, false);
    EXPECT_EQ(commitGroup(s.catalogues.statusDB), 0);
    status_session_release(s.run);
    closeAllDBs(s.catalogues);
  }
  const std::string columns = "SELECT curblock,totalblocks,curbytes,totalbytes,op FROM Sync;";
  EXPECT_EQ("150|1000|150|0|listing \"vault\"\n", test::sqliteQuery(db, columns));
  EXPECT_EQ("1\n", test::sqliteQuery(db, "SELECT count(*) FROM Sync;"));
}

}  // namespace
}  // namespace vorn
