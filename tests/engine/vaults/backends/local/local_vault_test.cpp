#include "engine/vaults/backends/local/local_vault.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "engine/foundation/text/text.h"
#include "engine/vaults/slots/vault_slots.h"
#include "platform/fs/file_names.h"
#include "platform/errors.h"
#include "engine/vaults/vault_fixture.h"

using namespace vorn;
using vorn::test::readFile;
using vorn::test::runInChild;
using vorn::test::writeFile;

namespace {

class LocalVault : public vorn::test::VaultTest {
 protected:
  std::map<std::string, uint64_t> listed(const std::string& path, int* rc = nullptr) {
    VaultListing listing;
    int r = local_query(settings, listing, path);
    if (rc) *rc = r;
    std::map<std::string, uint64_t> out;
    for (uint64_t i = 0; i < listing.count(); ++i) out[listing.names[i]] = listing.sizes[i];
    return out;
  }
};

TEST_F(LocalVault, ListsFilesAndFoldersWithSizes) {
  (void)platform::makeDirectory(vault + "/data");  // one already there serves as well
  writeFile(vault + "/data/a", "0123456789");
  writeFile(vault + "/data/b", "");
  (void)platform::makeDirectory(vault + "/data/c");  // one already there serves as well
  writeFile(vault + "/data/name.", "x");  // a name ending in '.' is an object like any other
  writeFile(vault + "/data/big", "");
  std::filesystem::resize_file(vault + "/data/big", (5ULL << 30) + 7);  // sparse, past 32 bits

  int rc = -99;
  auto entries = listed(vault + "/data", &rc);
  EXPECT_EQ(0, rc);
  EXPECT_EQ((std::map<std::string, uint64_t>{{"a", 10}, {"b", 0}, {"c", 0}, {"name.", 1}, {"big", (5ULL << 30) + 7}}),
            entries);

  // A path naming one file lists that file alone.
  EXPECT_EQ((std::map<std::string, uint64_t>{{"a", 10}}), listed(vault + "/data/a"));

  // Entries are appended to what the listing already holds.
  VaultListing listing;
  ASSERT_EQ(0, vault_listing_add(listing, "earlier", 5));
  ASSERT_EQ(0, local_query(settings, listing, vault + "/data/c"));
  ASSERT_EQ(0, local_query(settings, listing, vault + "/data/b"));
  EXPECT_EQ(std::vector<std::string>({"earlier", "b"}), listing.names);
}

// The vault folder may be a link to another disk: it is reachable all the
// same, so a folder or object not stored yet is "nothing there", not a failure.
TEST_F(LocalVault, MissingFolderInsideAReachableVaultHoldsNothing) {
  std::filesystem::create_directory_symlink(vault, dir.file("linked"));
  for (const std::string& root : {vault, dir.file("linked")}) {
    SCOPED_TRACE(root);
    settings.config.vault = root;
    EXPECT_TRUE(local_vault_reachable(settings.config));
    int rc = -99;
    EXPECT_TRUE(listed(root + "/not/yet/made", &rc).empty());
    EXPECT_EQ(0, rc);
    EXPECT_EQ(VAULT_RC_NOT_FOUND, vault_download(settings, 0, 0, cache + "/out", root + "/missing", "missing"));
    EXPECT_EQ(0, vault_initialise(settings, 0));
  }
}

// Every listing that cannot be completed is an error, and the listing keeps
// exactly what it held before: later steps delete catalogue rows and objects
// on the strength of a listing.
TEST_F(LocalVault, IncompleteListingsAreErrorsNeverShortListings) {
  (void)platform::makeDirectory(vault + "/data");  // one already there serves as well
  for (int i = 0; i < 50; ++i) writeFile(vault + "/data/obj" + std::to_string(i), "x");
  writeFile(vault + "/plain", "not a folder");

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string path;
    int expected;
  } cases[] = {
      {"file where a folder is expected", [] {}, vault + "/plain/sub", int(platform::kErrorPathNotFound)},
      {"cancelled run", [&] { settings.run.cancelFlag = 1; }, vault + "/data", VAULT_RC_QUERY_INCOMPLETE},
      {"fatal error raised", [&] { settings.run.fatalFlag = 1; }, vault + "/data", VAULT_RC_QUERY_INCOMPLETE},
      {"vault folder gone", [&] { settings.config.vault = dir.file("unplugged"); }, dir.file("unplugged") + "/data",
       int(platform::kErrorPathNotFound)},
      {"path outside the vault", [] {}, dir.path(), VAULT_RC_BAD_PATH},
      {"path climbing out of the vault", [] {}, vault + "/../cache", VAULT_RC_BAD_PATH},
  };
  for (const auto& c : cases) {
    settings.run.cancelFlag = 0;
    settings.run.fatalFlag = 0;
    settings.config.vault = vault;
    c.arrange();
    VaultListing listing;
    ASSERT_EQ(0, vault_listing_add(listing, "kept", 1));
    EXPECT_EQ(c.expected, local_query(settings, listing, c.path)) << c.what;
    EXPECT_EQ(std::vector<std::string>({"kept"}), listing.names) << c.what;
  }
}

// A stray name that is not UTF-8 is listed in its text form beside the
// others: it never makes the whole listing fail.
TEST_F(LocalVault, NameThatIsNotUtf8IsListedInItsTextForm) {
  (void)platform::makeDirectory(vault + "/data");  // one already there serves as well
  writeFile(vault + "/data/good", "1");
  writeFile(vault + "/data/bad\xff", "2");
  int rc = -99;
  EXPECT_EQ((std::map<std::string, uint64_t>{{"good", 1}, {platform::nameText("bad\xff"), 1}}),
            listed(vault + "/data", &rc));
  EXPECT_EQ(0, rc);
}

// As root every folder is readable, so the unreadable folder is read by a
// child that has given up root.
TEST_F(LocalVault, UnreadableFolderIsAnErrorNotAnEmptyListing) {
  (void)platform::makeDirectory(vault + "/open");  // one already there serves as well
  (void)platform::makeDirectory(vault + "/closed");  // one already there serves as well
  writeFile(vault + "/open/a", "1");
  writeFile(vault + "/closed/b", "2");
  chmod(dir.path().c_str(), 0755);
  chmod(vault.c_str(), 0755);
  chmod((vault + "/open").c_str(), 0755);
  chmod((vault + "/closed").c_str(), 0311);  // may be entered, not read
  int status = runInChild([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 77;
    VaultListing listing;
    if (local_query(settings, listing, vault + "/open") != 0 || listing.count() != 1) return 1;
    if (local_query(settings, listing, vault + "/closed") != int(platform::kErrorAccessDenied)) return 2;
    if (listing.names != std::vector<std::string>({"a"})) return 3;
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "cannot switch to an unprivileged user here";
  EXPECT_EQ(0, status);
}

TEST_F(LocalVault, CopiesRefusePathsOutsideTheVault) {
  writeFile(cache + "/src", "payload");
  const std::string outside[] = {dir.file("escaped"), vault + "/../escaped", vault + "/a/../../escaped", vault + "x/e"};
  for (const auto& path : outside) {
    EXPECT_EQ(uint32_t(VAULT_RC_BAD_PATH), local_put(settings.config, cache + "/src", path)) << path;
    EXPECT_EQ(uint32_t(VAULT_RC_BAD_PATH), local_delete(settings.config, path)) << path;
    EXPECT_EQ(uint32_t(VAULT_RC_BAD_PATH), local_get(settings.config, path, cache + "/out")) << path;
  }
  EXPECT_FALSE(platform::pathExists(dir.file("escaped")));
  EXPECT_FALSE(platform::pathExists(cache + "/out"));

  // A vault folder written with a trailing slash still holds its own paths.
  settings.config.vault = vault + "/";
  EXPECT_EQ(0u, local_put(settings.config, cache + "/src", vault + "//obj"));
  EXPECT_EQ(0u, local_get(settings.config, vault + "/obj", cache + "/out"));
  EXPECT_EQ("payload", readFile(cache + "/out"));
}

// Every place that reaches a local vault object goes through this join; a
// name from a listing, a catalogue or the settings that would leave the vault
// gives "", which every local operation refuses.
TEST_F(LocalVault, ObjectPathsStayInsideTheVault) {
  const struct {
    std::string name, expected;
  } cases[] = {
      {"", vault},
      {"a", vault + "/a"},
      {"meta/x/status.db", vault + "/meta/x/status.db"},
      {"a//b", vault + "/a//b"},
      {"..", ""},
      {"a/../../escaped", ""},
      {"a/..", ""},
      {"/etc/passwd", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, local_object_path(settings.config, c.name)) << c.name;

  writeFile(cache + "/src", "payload");
  EXPECT_EQ(uint32_t(VAULT_RC_BAD_PATH),
            local_put(settings.config, cache + "/src", local_object_path(settings.config, "..")));

  settings.config.vault.clear();
  EXPECT_EQ("", local_object_path(settings.config, "a"));
  EXPECT_EQ("", local_object_path(settings.config, ""));
  EXPECT_EQ("a", vault_slot_path(settings.config, 1, "a"));  // remote names are the dispatch's to check
}

// A store into the vault is written under a temporary name and renamed: a run
// killed in the middle of a copy leaves the old object (or none), never half
// of the new one under the final name.
TEST_F(LocalVault, KilledOrFailedCopyNeverLeavesAHalfObject) {
  writeFile(cache + "/big", std::string(1 << 20, 'n'));
  writeFile(vault + "/old", "previous object");
  auto copyUnderSizeLimit = [&](bool killOnLimit, const std::string& target) {
    return runInChild([&, killOnLimit, target] {
      signal(SIGXFSZ, killOnLimit ? SIG_DFL : SIG_IGN);
      struct rlimit limit = {64 * 1024, 64 * 1024};
      setrlimit(RLIMIT_FSIZE, &limit);
      return int(local_put(settings.config, cache + "/big", target));
    });
  };

  EXPECT_EQ(-SIGXFSZ, copyUnderSizeLimit(true, vault + "/old"));
  EXPECT_EQ("previous object", readFile(vault + "/old"));
  EXPECT_EQ(-SIGXFSZ, copyUnderSizeLimit(true, vault + "/new"));
  EXPECT_FALSE(platform::pathExists(vault + "/new"));

  // A copy that fails (rather than dies) cleans up its temporary file too.
  (void)platform::removeTree(vault);
  (void)platform::makeDirectory(vault);  // one already there serves as well
  writeFile(vault + "/old", "previous object");
  EXPECT_EQ(int(platform::kErrorDiskFull), copyUnderSizeLimit(false, vault + "/old"));
  EXPECT_EQ("previous object", readFile(vault + "/old"));
  EXPECT_EQ(1u, entriesIn(vault));
}

TEST(LocalVaultRates, MegabitsPerSecond) {
  Settings settings;
  struct Case {
    int powersoftwo;
    uint64_t bytes;
    double seconds, mbps;
  } cases[] = {
      {1, 1 << 20, 1.0, 8.0},         {0, 1 << 20, 1.0, 8.388608}, {0, 1 << 20, 2.0, 4.194304},
      {1, 1 << 20, 2.0, 4.0},         {0, 1 << 20, 1e-6, 0.0},     {0, 1 << 20, 0.0, 0.0},
      {0, 8ULL << 20, 0.5, 134.217728},
  };
  for (const auto& c : cases) {
    settings.config.powersoftwo = c.powersoftwo;
    EXPECT_NEAR(c.mbps, vault_rate_mbps(settings.config, c.bytes, c.seconds), 1e-9) << c.bytes << " in " << c.seconds;
  }
}

TEST_F(LocalVault, BandwidthMeasuresAndLeavesNoTestFile) {
  double up = -1, down = -1;
  EXPECT_EQ(0, local_bandwidth(settings, up, down));
  EXPECT_GT(up, 0);
  EXPECT_GT(down, 0);
  EXPECT_EQ(0u, entriesIn(vault));
  EXPECT_EQ(0u, entriesIn(cache));

  settings.run.throughput_test_mib = 0;  // a command that needs no measurement
  EXPECT_EQ(0, local_bandwidth(settings, up, down));
  settings.run.throughput_test_mib = 1;
  EXPECT_EQ(1.0, up);
  EXPECT_EQ(1.0, down);
  EXPECT_EQ(0u, entriesIn(cache));
}

TEST_F(LocalVault, BandwidthFailuresLeaveNothingAndRaiseNoFatalError) {
  double up = -1, down = -1;
  settings.config.vault = dir.file("missing-vault");
  EXPECT_EQ(-7, local_bandwidth(settings, up, down));
  EXPECT_EQ(0.0, up);
  EXPECT_EQ(0.0, down);
  EXPECT_EQ(0u, entriesIn(cache));

  settings.config.vault = vault;
  settings.config.cache = dir.file("missing-cache");
  EXPECT_EQ(-1, local_bandwidth(settings, up, down));
  EXPECT_EQ(0u, entriesIn(vault));
  EXPECT_EQ(0, settings.run.fatalFlag.load());
}

}  // namespace
