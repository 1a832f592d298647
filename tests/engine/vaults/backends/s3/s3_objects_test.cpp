// The object operations of an S3 slot through the vault dispatch, on
// moto_server, with either client (INI experimental 0: the per-thread S3
// clients; 391: the webstor connection).
#include <gtest/gtest.h>

#include <set>

#include "platform/fault_seam.h"
#include "engine/vaults/backends/s3/s3vault_fixture.h"
#include "engine/vaults/upkeep/archives/vault_flush.h"

namespace vorn::test {
namespace {

class S3Objects : public S3VaultTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    S3VaultTest::SetUp();
    settings.config.experimental = GetParam();
    motoSlot();
  }

  int put(const std::string& name, const std::string& content) {
    writeFile(cache + "/in", content);
    return vault_upload(settings, 1, 1, cache + "/in", name, "x");
  }
};

TEST_P(S3Objects, StoresFetchesListsAndDeletes) {
  const std::string folder = "acct/vault folder/naïve+";
  const std::pair<std::string, std::string> objects[] = {
      {"empty", ""},
      {"small", "a few bytes"},
      {"large", noise(2 * 1024 * 1024 + 77, 3)},
      {"a-name_with.marks~", "named oddly"},
      {"with blank & 日本=%41", "named awkwardly"},
  };
  for (const auto& [name, content] : objects) ASSERT_EQ(0, put(folder + "/" + name, content)) << name;
  // Not in the folder: the folder's own name, and a name that only begins like it.
  ASSERT_EQ(0, put(folder + "x/other", "next door"));

  VaultListing listing;
  ASSERT_EQ(0, vault_query(settings, 1, 1, listing, folder));
  std::set<std::pair<std::string, uint64_t>> listed, expected;
  for (uint64_t i = 0; i < listing.count(); ++i) listed.emplace(listing.names[i], listing.sizes[i]);
  for (const auto& [name, content] : objects) expected.emplace(name, content.size());
  EXPECT_EQ(expected, listed);

  for (const auto& [name, content] : objects) {
    writeFile(cache + "/out", "stale bytes of an older file, longer than some objects");
    ASSERT_EQ(0, vault_download(settings, 1, 1, cache + "/out", folder + "/" + name, name)) << name;
    EXPECT_EQ(content, readFile(cache + "/out")) << name;
    EXPECT_EQ(0, vault_delete(settings, 1, folder + "/" + name)) << name;
  }
  vault_listing_free(listing);
  ASSERT_EQ(0, vault_query(settings, 1, 1, listing, folder));
  EXPECT_EQ(0u, listing.count());
}

// A missing object is "not found", never an empty file; deleting it is done.
TEST_P(S3Objects, AMissingObjectIsNotFound) {
  ASSERT_EQ(0, s3_credentials(settings, 0, 1, kVaultCheckRetryBudget));
  writeFile(cache + "/out", "an older file");
  EXPECT_EQ(VAULT_RC_NOT_FOUND, vault_download(settings, 1, 1, cache + "/out", "acct/vault/none", "none"));
  EXPECT_FALSE(platform::pathExists(cache + "/out"));
  EXPECT_EQ(0, vault_delete(settings, 1, "acct/vault/none"));
}

// What one client stored, the other client and boto3 read, and the reverse.
TEST_P(S3Objects, EveryClientReadsWhatTheOthersWrote) {
  const std::string content = noise(300000, 9);
  ASSERT_EQ(0, put("acct/vault/ours", content));
  const int other = GetParam() == 391 ? 0 : 391;
  settings.config.experimental = other;
  ASSERT_EQ(0, vault_download(settings, 2, 1, cache + "/out", "acct/vault/ours", "ours"));
  EXPECT_EQ(content, readFile(cache + "/out"));
  ASSERT_EQ(0, MotoPeer::shared().boto3("get", bucket(), "acct/vault/ours", cache + "/boto3"));
  EXPECT_EQ(content, readFile(cache + "/boto3"));

  writeFile(cache + "/theirs", "stored by boto3");
  ASSERT_EQ(0, MotoPeer::shared().boto3("put", bucket(), "acct/vault/theirs", cache + "/theirs"));
  settings.config.experimental = GetParam();
  ASSERT_EQ(0, vault_download(settings, 1, 1, cache + "/out", "acct/vault/theirs", "theirs"));
  EXPECT_EQ("stored by boto3", readFile(cache + "/out"));
}

// A full disk while the object arrives is a failure, and no part of the
// object is left behind as if it were the whole.
TEST_P(S3Objects, AWriteErrorOfTheDownloadIsAFailure) {
  ASSERT_EQ(0, put("acct/vault/big", noise(3 * 1024 * 1024, 4)));
  platform::FailNthCall full(platform::SystemCall::kWrite, 1, ENOSPC);
  EXPECT_NE(0, vault_download(settings, 1, 1, cache + "/out", "acct/vault/big", "big"));
  EXPECT_TRUE(full.fired());
  EXPECT_FALSE(platform::pathExists(cache + "/out"));
}

// Flushing the day folders of the meta folder: the listing names each object
// below the folder by its path, so every object under a numbered folder goes
// and the others stay.
TEST_P(S3Objects, FlushEmptiesTheDayFoldersAlone) {
  const std::string meta = settings.config.remotePaths[kRpMeta];
  for (const char* name : {"01/vorn.sel", "01/vorn.ini", "31/x", "keep", "archive/02"})
    ASSERT_EQ(0, put(meta + "/" + name, "x")) << name;
  ASSERT_EQ(0, flushVaultFolder(settings, kRpMeta));
  VaultListing listing;
  ASSERT_EQ(0, vault_query(settings, 1, 1, listing, meta));
  const std::set<std::string> left(listing.names.begin(), listing.names.end());
  EXPECT_EQ((std::set<std::string>{"keep", "archive/02"}), left);
  vault_listing_free(listing);
}

INSTANTIATE_TEST_SUITE_P(Clients, S3Objects, ::testing::Values(0, 391));

}  // namespace
}  // namespace vorn::test
