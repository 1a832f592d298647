// The set-up of an S3 slot: the service and region of its host, its bucket
// name, its per-thread clients, and the bucket found or created on a real
// S3 service (moto_server) through either client.
#include <gtest/gtest.h>

#include "engine/vaults/backends/s3/s3vault_fixture.h"

namespace vorn::test {
namespace {

class S3Setup : public S3VaultTest {};

TEST_F(S3Setup, ProviderAndRegionFromTheHost) {
  struct Case {
    const char* host;
    S3Provider provider;
    const char* region;
  };
  const Case cases[] = {
      {"", S3P_AMAZON, "us-east-1"},
      {"s3.amazonaws.com", S3P_AMAZON, "us-east-1"},
      {"s3-external-1.amazonaws.com", S3P_AMAZON, "us-east-1"},
      {"s3-us-west-2.amazonaws.com", S3P_AMAZON, "us-west-2"},
      {"s3.eu-central-1.amazonaws.com", S3P_AMAZON, "eu-central-1"},
      {"bucket.amazonaws.com", S3P_AMAZON, ""},
      {"s3.wasabisys.com", S3P_WASABI, "us-east-1"},
      {"s3.eu-central-2.wasabisys.com", S3P_WASABI, "eu-central-2"},
      {"s3.backblazeb2.com", S3P_BACKBLAZE, "us-west-001"},
      {"s3.us-east-005.backblazeb2.com", S3P_BACKBLAZE, "us-east-005"},
      {"us-east1.storage.googleapis.com", S3P_GOOGLE, "us-east1"},
      {"storage.googleapis.com", S3P_GOOGLE, "us"},
      {"127.0.0.1", S3P_OTHER, ""},
      {"http://minio.example.org", S3P_OTHER, ""},
  };
  for (const Case& c : cases) {
    secret(settings.secrets.rhostfqdn[2], c.host);
    std::string region = "stale";
    EXPECT_EQ(c.provider, s3_provider_region(settings, 2, region)) << c.host;
    EXPECT_EQ(c.region, region) << c.host;
  }
}

TEST_F(S3Setup, BucketNamesAreValidAndNeverSayGoog) {
  settings.config.baseName = "Goo.Google";
  EXPECT_EQ("vorn_g--g--gle", s3_bucket_name(settings, 3));
  settings.config.baseName = std::string(80, 'x');
  EXPECT_EQ(63u, s3_bucket_name(settings, 3).size());
}

// Both clients find or create the slot's bucket under the hyphen name, and a
// second set-up of a ready slot sends nothing.
TEST_F(S3Setup, CreatesTheBucketOnceThroughEitherClient) {
  for (int experimental : {0, 391}) {
    SetUp();  // a fresh base name: a bucket of its own
    settings.config.experimental = experimental;
    motoSlot();
    SCOPED_TRACE(experimental);
    EXPECT_EQ("vorn_" + settings.config.baseName, s3_bucket_name(settings, 1));
    ASSERT_EQ(0, s3_credentials(settings, 0, 1, kVaultCheckRetryBudget));
    EXPECT_EQ(bucket(), s3_bucket_name(settings, 1));
    std::vector<webstor::WsListedBucket> buckets;
    webstor::WsConnection(MotoPeer::shared().config()).listAllBuckets(buckets);
    EXPECT_EQ(1, std::count_if(buckets.begin(), buckets.end(), [&](auto& b) { return b.name == bucket(); }));
    EXPECT_EQ(0, s3_credentials(settings, 0, 1, kVaultCheckRetryBudget));
  }
}

// A set-up that fails says so, leaves no bucket behind, and runs again with
// the next operation. Each slot is set up with its own account only: slot 1
// being ready never makes slot 2 ready.
TEST_F(S3Setup, AFailedSetUpIsReportedAndTriedAgain) {
  for (int experimental : {0, 391}) {
    SetUp();
    settings.config.experimental = experimental;
    SCOPED_TRACE(experimental);
    motoSlot(1);
    ASSERT_EQ(0, s3_credentials(settings, 0, 1, kVaultCheckRetryBudget));
    s3Slot(2, MotoPeer::shared().port, MotoPeer::shared().keyId, "not the secret");
    EXPECT_NE(0, s3_credentials(settings, 0, 2, kVaultCheckRetryBudget));
    EXPECT_NE(0, vault_initialise(settings, 2));
    secret(settings.secrets.rpass[2], MotoPeer::shared().secret);
    EXPECT_EQ(0, s3_credentials(settings, 0, 2, kVaultCheckRetryBudget));
  }
}

TEST_F(S3Setup, ASlotWithoutAccountSendsNothing) {
  s3Slot(1, 9, "", "");
  EXPECT_EQ(-1, vault_initialise(settings, 1));
  writeFile(cache + "/in", "x");
  EXPECT_EQ(-1, vault_upload(settings, 0, 1, cache + "/in", "a/b", "b"));
}

// A thread keeps its client while the upload cap stays; a new cap gives a
// new client, and the old one still serves whoever holds it.
TEST_F(S3Setup, ClientsPerThreadFollowTheUploadCap) {
  motoSlot();
  bool ok = false;
  auto first = createClient(settings, 3, 1, ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(first, createClient(settings, 3, 1, ok));
  EXPECT_NE(first, createClient(settings, 4, 1, ok));
  settings.run.uploadThrottle = 100;
  auto capped = createClient(settings, 3, 1, ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(first, capped);
  std::vector<webstor::WsListedBucket> buckets;
  s3::S3Error error;
  EXPECT_TRUE(first->ListBuckets(buckets, error)) << error.message;
  EXPECT_EQ(nullptr, createClient(settings, 32, 1, ok));
  EXPECT_FALSE(ok);
}

// The clients are the run's: a run that starts meanwhile on the same slot
// makes its own, which its own stop breaks off, and the first run keeps its.
TEST_F(S3Setup, EachRunHasClientsOfItsOwn) {
  motoSlot();
  bool ok = false;
  auto first = createClient(settings, 3, 1, ok);
  ASSERT_TRUE(ok);
  auto next = std::make_unique<Settings>();
  next->config = settings.config;
  next->secrets = settings.secrets;
  auto theirs = createClient(*next, 3, 1, ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(first, theirs);
  EXPECT_EQ(first, createClient(settings, 3, 1, ok));
  next->run.cancelFlag.store(1);
  std::vector<webstor::WsListedBucket> buckets;
  s3::S3Error error;
  EXPECT_FALSE(theirs->ListBuckets(buckets, error));
  EXPECT_TRUE(first->ListBuckets(buckets, error)) << error.message;
}

}  // namespace
}  // namespace vorn::test
