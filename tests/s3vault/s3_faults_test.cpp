// The S3 operations against replies a real service gives only now and then
// (the fault peer), with either client: retries end, and what ran out of
// retries is reported as a failure.
#include <gtest/gtest.h>

#include "s3vault/s3vault_fixture.h"

namespace vorn::test {
namespace {

class S3Faults : public S3VaultTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    S3VaultTest::SetUp();
    settings.experimental = GetParam();
    ASSERT_GT(peer.port(), 0);
    s3Slot(1, peer.port(), "AKIDEXAMPLE", "secret");
  }

  FaultPeer peer;
};

// A reply that breaks off part-way is tried again, and the file holds the
// object alone: nothing of the broken try stays in front of it.
TEST_P(S3Faults, ARetriedDownloadLeavesOnlyTheObject) {
  const std::string content = noise(200000, 5);
  writeFile(cache + "/in", content);
  ASSERT_EQ(0, vault_upload(settings, 1, 1, cache + "/in", "acct/cutbody", "cutbody"));
  ASSERT_EQ(0, vault_download(settings, 1, 1, cache + "/out", "acct/cutbody", "cutbody"));
  EXPECT_EQ(content, readFile(cache + "/out"));
}

// Trouble that outlasts the tries is reported by every operation; a listing
// keeps what it held before, and never loops on a page that names no next
// one.
TEST_P(S3Faults, TroubleThatOutlastsTheTriesIsReported) {
  writeFile(cache + "/in", "data");
  EXPECT_EQ(VAULT_RC_RETRY, vault_upload(settings, 1, 1, cache + "/in", "busy/obj", "obj"));
  EXPECT_EQ(VAULT_RC_RETRY, vault_download(settings, 1, 1, cache + "/out", "busy/obj", "obj"));
  EXPECT_FALSE(platform::pathExists(cache + "/out"));
  EXPECT_NE(0, vault_delete(settings, 1, "busy/obj"));
  for (const char* prefix : {"busy", "endless", "samepage"}) {
    VaultListing listing;
    ASSERT_EQ(0, vault_listing_add(listing, "kept", 1));
    EXPECT_EQ(VAULT_RC_QUERY_INCOMPLETE, vault_query(settings, 1, 1, listing, prefix)) << prefix;
    EXPECT_EQ(std::vector<std::string>{"kept"}, listing.names) << prefix;
  }
}

// A slot whose throughput test fails is left out of the run; the run goes on
// (no fatal error) with the others.
TEST_P(S3Faults, AFailedThroughputTestDropsTheSlotOnly) {
  settings.remotePaths[kRpMeta] = "getrefused/meta";
  EXPECT_EQ(0, vault_initialise(settings, 1));
  EXPECT_NE(0, vault_bandwidth(settings, 1));
  EXPECT_EQ(0, settings.run.mbpsDown[1]);
  EXPECT_EQ(1, vault_test_slots(settings, false));
  EXPECT_FALSE(vault_slot_in_use(settings, 1));
  EXPECT_EQ(0, settings.run.fatalFlag.load());

  settings.remotePaths[kRpMeta] = "acct/meta";
  settings.run.droppedSlots = 0;
  EXPECT_EQ(0, vault_test_slots(settings, false));
  EXPECT_GT(settings.run.mbpsUp[1], 0);
  EXPECT_GT(settings.run.mbpsDown[1], 0);
}

INSTANTIATE_TEST_SUITE_P(Clients, S3Faults, ::testing::Values(0, 391));

}  // namespace
}  // namespace vorn::test
