// Replies a real S3 service does not give, from a scripted peer: bodies cut
// off, XML that is broken, hostile or oddly split, and odd status lines.
// None of them may pass for success.
#include <gtest/gtest.h>

#include "engine/vaults/core/vault_backend.h"
#include "engine/foundation/https_test_server.h"
#include "engine/vaults/backends/webstor/webstor_fixture.h"

namespace vorn::test {
namespace {

using webstor::WsConnection;
using webstor::WsException;
using webstor::WsObject;

class ReplyFaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer = std::make_unique<ScriptedPeer>(); }
  static void TearDownTestSuite() { peer.reset(); }
  static std::unique_ptr<ScriptedPeer> peer;
  WsConnection s3{peer->config()};

  std::string listingFailure(const std::string& bucket) {
    std::vector<WsObject> listed;
    try {
      int rc = s3.listObjects(bucket, nullptr, nullptr, nullptr, 0, listed);
      return "returned " + std::to_string(rc) + " with " + std::to_string(listed.size()) + " entries";
    } catch (const WsException& e) {
      return e.what();
    }
  }
};
std::unique_ptr<ScriptedPeer> ReplyFaultsTest::peer;

TEST_F(ReplyFaultsTest, BrokenListingsAreErrorsNeverShortListings) {
  for (const char* bucket : {"cut-xml", "bad-xml", "deep", "no-body", "entity"}) {
    EXPECT_EQ(std::string("The 'listObjects' operation for '") + bucket + "' failed. Cannot parse the response.",
              listingFailure(bucket));
  }
}

TEST_F(ReplyFaultsTest, ExternalEntityIsNeverRead) {
  std::vector<WsObject> listed;
  EXPECT_THROW((void)s3.listObjects("entity", nullptr, nullptr, nullptr, 0, listed), WsException);
  for (const WsObject& o : listed) EXPECT_EQ(std::string::npos, o.key.find("OUTSIDE-SECRET")) << o.key;
}

TEST_F(ReplyFaultsTest, ErrorDocumentWithStatusOkIsNoListing) {
  std::vector<WsObject> listed;
  EXPECT_EQ(VAULT_RC_RETRY, s3.listObjects("error-as-ok", nullptr, nullptr, nullptr, 0, listed));
  EXPECT_TRUE(listed.empty());
}

TEST_F(ReplyFaultsTest, TruncatedFlagIsReadWhateverItsCase) {
  std::vector<WsObject> listed;
  webstor::WsListObjectsResponse page;
  ASSERT_EQ(0, s3.listObjects("capital-true", nullptr, nullptr, nullptr, 0, listed, &page));
  EXPECT_TRUE(page.isTruncated);
  EXPECT_EQ("a", page.nextMarker);
}

TEST_F(ReplyFaultsTest, GetAnswersByWhatTheReplySays) {
  struct Case {
    const char* bucket;
    int rc;
  } cases[] = {
      // The error code arrives in pieces and is compared whole.
      {"split-error", VAULT_RC_NOT_FOUND},
      // A 404 that names no missing key: the same request meets it again.
      {"no-details", VAULT_RC_FAILED},
      {"odd-status", VAULT_RC_RETRY},
  };
  for (const Case& c : cases) {
    StringLoader loader;
    EXPECT_EQ(c.rc, s3.get(c.bucket, "obj", loader)) << c.bucket;
    EXPECT_EQ("", loader.data) << c.bucket;
  }
}

TEST_F(ReplyFaultsTest, ConnectionDroppedMidBodyFailsTheGet) {
  StringLoader loader;
  try {
    (void)s3.get("drop-body", "obj", loader);  // it throws
    ADD_FAILURE() << "a cut body passed for an object";
  } catch (const WsException& e) {
    EXPECT_NE(nullptr, std::strstr(e.what(), "The 'get' operation for 'obj' failed.")) << e.what();
  }
}

TEST_F(ReplyFaultsTest, InvalidBucketReplyIsAnError) {
  EXPECT_THROW(s3.createBucket("bucket-not-valid"), WsException);
}

TEST_F(ReplyFaultsTest, WalrusStyleListingIsReadOneLevelDeeper) {
  auto config = peer->config();
  config.storageType = webstor::WST_WALRUS;
  WsConnection walrus(config);
  std::vector<WsObject> listed;
  ASSERT_EQ(0, walrus.listObjects("walrus-list", "docs/", nullptr, "/", 0, listed));
  ASSERT_EQ(2u, listed.size());
  EXPECT_EQ("docs/x", listed[0].key);
  EXPECT_EQ(3, listed[0].size);
  EXPECT_EQ("e1", listed[0].eTag);
  EXPECT_FALSE(listed[0].isDir);
  EXPECT_EQ("docs/a/", listed[1].key);
  EXPECT_TRUE(listed[1].isDir);
}

TEST(WebstorTls, PeerIsVerifiedAgainstTheConfiguredBundle) {
  TempDir dir;
  TestCertificate server = makeTestCertificate(dir.path(), "server");
  TestCertificate stranger = makeTestCertificate(dir.path(), "stranger");
  ScriptedPeer peer(server.certFile, server.keyFile);
  auto config = peer.config();
  ASSERT_EQ("127.0.0.1", config.host);  // no scheme given: HTTPS
  std::vector<webstor::WsListedBucket> buckets;

  config.caFile = stranger.certFile;
  WsConnection refused(config);
  EXPECT_THROW(refused.listAllBuckets(buckets), WsException);
  EXPECT_TRUE(buckets.empty());

  config.caFile = server.certFile;
  WsConnection trusted(config);
  trusted.listAllBuckets(buckets);
  ASSERT_EQ(1u, buckets.size());
  EXPECT_EQ("tls-bucket", buckets[0].name);
  EXPECT_EQ("2026-01-01T00:00:00Z", buckets[0].creationDate);
}

}  // namespace
}  // namespace vorn::test
