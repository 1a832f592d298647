// The Permissions row of the "-sel" check. The session is one per process,
// so the session lives in a child process of its own.
#include "engine/control/status/status_permissions_row.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "engine/control/status/status_session.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/status_db.h"
#include "support/test_support.h"

namespace vorn {
namespace {


// One row per session: inserted by the first call, kept current by the
// later ones through the installed sink, names stored exactly as given.
TEST(PermissionsRow, OneRowPerSessionKeptCurrent) {
  test::TempDir dir;
  const std::string db = dir.file("status.db");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Settings s;
    s.config.baseName = "vorn";
    s.config.path = dir.path();
    if (openStatusDB(db, s.catalogues.statusDB) != 0) _exit(2);
    // The child inherits the error count of the tests run before it.
    status_set_error_count(0);
    // Before the session: nothing is written.
    if (status_permissions(s, "early", 1, 1, 0, true) != 0) _exit(3);
    if (status_session_start(s, "test", "beginning") != 0) _exit(4);
    installRunStatusSink(s);
    const RunStatusSink& sink = s.run.sinks.runStatus;
    int rc = status_permissions(s, "/data/first", 1, 3, 0, false);
    rc |= sink.permissions(s, "/data/say \"hi\"'s", 2, 3, 1, false);
    rc |= sink.permissions(s, "/data/say \"hi\"'s", 2, 2, 1, true);
    (void)closeDB(s.catalogues.statusDB);
    _exit(rc == 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::sqliteQuery(db, "SELECT filename,filenum,totfiles,errors FROM Permissions;"), "/data/say \"hi\"'s|2|2|0\n");
  EXPECT_EQ(test::sqliteQuery(db, "SELECT COUNT(*) FROM Permissions p JOIN Session s ON p.sessionID=s.sessionID;"), "1\n");
}

}  // namespace
}  // namespace vorn
