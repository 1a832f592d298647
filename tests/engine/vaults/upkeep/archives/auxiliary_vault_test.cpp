// The auxiliary mirror of the local vault's tree, on real folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "engine/foundation/config/settings.h"
#include "engine/vaults/upkeep/auxiliary/auxiliary_vault.h"
#include "platform/fs/files.h"
#include "support/test_support.h"

using namespace vorn;
using namespace vorn::test;

namespace {

// One throwaway vault folder with settings that switch on both the local vault and its mirror;
// each test case builds its own, so no change leaks into the next.
struct Mirror {
  TempDir dir;
  // Members initialise in declaration order, so dir must stay ahead of the paths built from it.
  std::unique_ptr<Settings> s = std::make_unique<Settings>();
  std::string local = dir.file("vault/vorn"), copy = dir.file("aux/vorn");

  Mirror() {
    s->config.baseName = "vorn";
    s->config.vault = dir.file("vault");
    s->config.auxiliary = dir.file("aux");
    s->config.dolocal = s->config.doauxiliary = 1;
    // Only the local side is created; the copy's folder is left for the first sync to make.
    runShell("mkdir -p '" + local + "/acct/vault/ab' '" + local + "/acct/meta'");
    writeFile(local + "/acct/vault/ab/abcdef", "block one");
    writeFile(local + "/acct/meta/status.db", "status");
  }
  // Sorted paths followed by the files' bytes in path order, so two trees compare equal only if
  // names, empty folders and contents agree; times are not compared.
  std::string tree(const std::string& root) const {
    std::string out;
    runShell("cd '" + root + "' && find . -mindepth 1 | sort && find . -type f | sort | xargs cat", &out);
    return out;
  }
};

struct MirrorCase {
  const char* name;
  std::function<void(Mirror&)> change;  // after a first mirror
  int result;
  std::function<void(Mirror&)> check;
};

TEST(AuxiliaryVault, MirrorsTheLocalTree) {
  const MirrorCase cases[] = {
      {"new file", [](Mirror& m) { writeFile(m.local + "/acct/vault/ab/abc123", "block two"); }, 0,
       [](Mirror& m) { EXPECT_EQ("block two", readFile(m.copy + "/acct/vault/ab/abc123")); }},
      {"same-size changed file",
       [](Mirror& m) {
         // Six bytes replace six bytes, so the size alone cannot reveal the change.
         writeFile(m.local + "/acct/meta/status.db", "STATUS");
         // Sets the copy's time an hour back, so the two times differ however quickly the case
         // runs.
         runShell("touch -d '1 hour ago' '" + m.copy + "/acct/meta/status.db'");
       },
       0, [](Mirror& m) { EXPECT_EQ("STATUS", readFile(m.copy + "/acct/meta/status.db")); }},
      {"extra folder in the copy",
       [](Mirror& m) {
         runShell("mkdir -p '" + m.copy + "/acct/gone/deeper'");
         writeFile(m.copy + "/acct/gone/deeper/file", "x");
         writeFile(m.copy + "/acct/stray", "y");
       },
       0,
       [](Mirror& m) {
         EXPECT_FALSE(platform::pathExists(m.copy + "/acct/gone"));
         EXPECT_FALSE(platform::pathExists(m.copy + "/acct/stray"));
       }},
      {"link in the copy is removed, its target kept",
       [](Mirror& m) {
         runShell("mkdir -p '" + m.dir.file("outside") + "'");
         writeFile(m.dir.file("outside/keep"), "keep");
         // A failed assertion here leaves only this lambda; the case itself carries on.
         ASSERT_EQ(0, ::symlink(m.dir.file("outside").c_str(), (m.copy + "/acct/link").c_str()));
       },
       0,
       [](Mirror& m) {
         EXPECT_FALSE(platform::statPath(m.copy + "/acct/link").exists);
         // Deleting through the link instead of the link itself would lose this file.
         EXPECT_EQ("keep", readFile(m.dir.file("outside/keep")));
       }},
      {"local tree unreadable: the copy is kept whole",
       [](Mirror& m) {
         runShell("rm -rf '" + m.local + "'");
         // The path still exists but cannot be listed as a folder.
         writeFile(m.local, "a file where the tree was");
       },
       4,
       [](Mirror& m) {
         // Taking the failed listing for an empty tree would make every file in the copy look
         // extra and delete it.
         EXPECT_EQ("block one", readFile(m.copy + "/acct/vault/ab/abcdef"));
         EXPECT_EQ("status", readFile(m.copy + "/acct/meta/status.db"));
       }},
  };
  for (const MirrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Mirror m;
    ASSERT_EQ(0, sync_auxiliary_vault(*m.s));
    // Proves the copy is in step beforehand, so what check sees comes from change and the second
    // sync.
    ASSERT_EQ(m.tree(m.local), m.tree(m.copy));
    c.change(m);
    EXPECT_EQ(c.result, sync_auxiliary_vault(*m.s));
    c.check(m);
    // On failure the two sides are meant to differ.
    if (c.result == 0) {
      EXPECT_EQ(m.tree(m.local), m.tree(m.copy));
    }
  }
}

TEST(AuxiliaryVault, NotDueDoesNothing) {
  // Each pass clears one switch and leaves the other at 1, so either alone must stop the mirror,
  // with result 0.
  for (int which = 0; which < 2; ++which) {
    Mirror m;
    (which == 0 ? m.s->config.dolocal : m.s->config.doauxiliary) = 0;
    EXPECT_EQ(0, sync_auxiliary_vault(*m.s));
    EXPECT_FALSE(platform::pathExists(m.copy));
  }
}

}  // namespace
