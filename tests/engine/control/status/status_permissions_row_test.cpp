// The Permissions row of the "-sel" check.
#include "engine/control/status/status_permissions_row.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/control/status/status_session.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/status_db.h"
#include "support/test_support.h"

namespace vorn {
namespace {


// One row per session: inserted by the first call, kept current by the
// later ones through the installed sink, names stored exactly as given. Each
// run keeps its own row: a second run of the process inserts the row of its
// own session.
TEST(PermissionsRow, OneRowPerSessionKeptCurrent) {
  test::TempDir dir;
  for (const char* name : {"first.db", "second.db"}) {
    SCOPED_TRACE(name);
    const std::string db = dir.file(name);
    {
      Settings s;
      s.config.baseName = "vorn";
      s.config.path = dir.path();
      ASSERT_EQ(openStatusDB(db, s.catalogues.statusDB), 0);
      // Before the session: nothing is written.
      EXPECT_EQ(status_permissions(s.run, "early", 1, 1, 0, true), 0);
      ASSERT_EQ(status_session_start(s, "test", "beginning"), 0);
      installRunStatusSink(s.run);
      const RunStatusSink& sink = s.run.sinks.runStatus;
      EXPECT_EQ(status_permissions(s.run, "/data/first", 1, 3, 0, false), 0);
      EXPECT_EQ(sink.permissions(s, "/data/say \"hi\"'s", 2, 3, 1, false), 0);
      EXPECT_EQ(sink.permissions(s, "/data/say \"hi\"'s", 2, 2, 1, true), 0);
      status_session_release(s.run);
      closeAllDBs(s.catalogues);
    }
    EXPECT_EQ(test::sqliteQuery(db, "SELECT filename,filenum,totfiles,errors FROM Permissions;"),
              "/data/say \"hi\"'s|2|2|0\n");
    EXPECT_EQ(test::sqliteQuery(db, "SELECT COUNT(*) FROM Permissions p JOIN Session s ON p.sessionID=s.sessionID;"),
              "1\n");
  }
}

}  // namespace
}  // namespace vorn
