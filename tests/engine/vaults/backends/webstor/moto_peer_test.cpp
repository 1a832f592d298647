// The client against moto_server, a real S3 service that checks every
// request's signature; boto3 cross-checks what either side stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "engine/vaults/core/vault_backend.h"
#include "engine/vaults/backends/webstor/webstor_fixture.h"

namespace vorn::test {
namespace {

using webstor::WsConnection;
using webstor::WsException;
using webstor::WsObject;

std::atomic<int> touches{0};
int countTouch() { return ++touches; }

class MotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (runShell("command -v moto_server >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "moto_server is not installed: the S3 peer tests need it (pip install 'moto[server]')";
    moto = &MotoPeer::shared();
    auto c = moto->config();
    c.sessionTouch = countTouch;
    s3 = std::make_unique<WsConnection>(c);
  }
  MotoPeer* moto = nullptr;
  std::unique_ptr<WsConnection> s3;

  int putText(const std::string& bucket, const std::string& key, const std::string& text,
              webstor::WsPutResponse* out = nullptr) {
    StringUploader up(text);
    return s3->put(bucket, key, up, text.size(), out);
  }
  int getText(const std::string& bucket, const std::string& key, std::string& text,
              webstor::WsGetResponse* out = nullptr) {
    StringLoader loader;
    int rc = s3->get(bucket, key, loader, out);
    text = loader.data;
    return rc;
  }
  // Every key of the bucket, page by page; the number of pages in pages.
  std::vector<WsObject> listAll(const std::string& bucket, unsigned maxKeys, int& pages) {
    std::vector<WsObject> all;
    webstor::WsListObjectsResponse page;
    pages = 0;
    do {
      EXPECT_EQ(0, s3->listObjects(bucket, nullptr, pages ? page.nextMarker.c_str() : nullptr, nullptr, maxKeys,
                                   all, &page));
      ++pages;
    } while (page.isTruncated && pages < 100);
    return all;
  }
};

TEST_F(MotoTest, ObjectsGoInComeOutAndGoAway) {
  std::string bucket = freshBucket("round-trip");
  s3->createBucket(bucket);
  std::string binary(300 * 1024, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + i / 251);
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"empty", ""}, {"big.bin", binary}, {"dir/obj name_-~.txt", "odd key"}};
  for (const auto& [key, text] : objects) {
    webstor::WsPutResponse put;
    ASSERT_EQ(0, putText(bucket, key, text, &put)) << key;
    std::string back;
    webstor::WsGetResponse got;
    ASSERT_EQ(0, getText(bucket, key, back, &got)) << key;
    EXPECT_EQ(text, back) << key;
    EXPECT_EQ(static_cast<int64_t>(text.size()), got.loadedContentLength);
    EXPECT_FALSE(put.eTag.empty());
    EXPECT_EQ(put.eTag, got.eTag);
  }
  EXPECT_GT(touches.load(), 0);

  std::vector<WsObject> listed;
  ASSERT_EQ(0, s3->listObjects(bucket, nullptr, nullptr, nullptr, 0, listed));
  ASSERT_EQ(3u, listed.size());
  EXPECT_EQ("big.bin", listed[0].key);
  EXPECT_EQ(static_cast<int64_t>(binary.size()), listed[0].size);
  EXPECT_EQ(objects[2].first, listed[1].key);
  EXPECT_EQ(0, listed[2].size);

  // The delimiter folds the keys that share a prefix into one folder entry.
  std::vector<WsObject> top;
  ASSERT_EQ(0, s3->listObjects(bucket, "", nullptr, "/", 0, top));
  ASSERT_EQ(3u, top.size());
  EXPECT_EQ("dir/", top[2].key);  // the replies list folders last
  EXPECT_TRUE(top[2].isDir);
  EXPECT_FALSE(top[0].isDir);

  ASSERT_EQ(0, s3->del(bucket, "big.bin"));
  std::string back = "stale";
  webstor::WsGetResponse got;
  EXPECT_EQ(VAULT_RC_NOT_FOUND, getText(bucket, "big.bin", back, &got));
  EXPECT_EQ(-1, got.loadedContentLength);
  EXPECT_EQ("", back);
  EXPECT_EQ(0, s3->del(bucket, "big.bin"));  // already gone is done
  listed.clear();
  ASSERT_EQ(0, s3->listObjects(bucket, nullptr, nullptr, nullptr, 0, listed));
  EXPECT_EQ(2u, listed.size());
}

// Names are signed as they are sent: each byte outside A-Z a-z 0-9 - _ . ~
// percent-encoded, '/' kept in the path and encoded in a query value. The
// peer checks the signature against the request as it came over the wire.
TEST_F(MotoTest, AwkwardNamesAndPrefixesAreSignedAsSent) {
  std::string bucket = freshBucket("awkward");
  s3->createBucket(bucket);
  const struct {
    const char* key;
    const char* prefix;  // lists the key alone
  } cases[] = {
      {"top/with blank/x", "top/with blank/"},
      {"top/naïve/日本.txt", "top/naïve/"},
      {"top/plus+equals=amp&/x", "top/plus+"},
      {"top/per%41cent/x", "top/per%"},
      {"top/marks!()*,;:@$~/x", "top/marks!"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(0, putText(bucket, c.key, c.key)) << c.key;
    std::string back;
    ASSERT_EQ(0, getText(bucket, c.key, back)) << c.key;
    EXPECT_EQ(c.key, back);
  }
  for (const auto& c : cases) {
    std::vector<WsObject> listed;
    ASSERT_EQ(0, s3->listObjects(bucket, c.prefix, nullptr, nullptr, 0, listed)) << c.prefix;
    ASSERT_EQ(1u, listed.size()) << c.prefix;
    EXPECT_EQ(c.key, listed[0].key);
    // The page marker is a query value too.
    listed.clear();
    ASSERT_EQ(0, s3->listObjects(bucket, "top/", c.key, nullptr, 0, listed)) << c.key;
    for (const WsObject& o : listed) EXPECT_LT(std::string(c.key), o.key);
    TempDir dir;
    ASSERT_EQ(0, moto->boto3("get", bucket, c.key, dir.file("got"))) << c.key;
    EXPECT_EQ(c.key, readFile(dir.file("got")));
    ASSERT_EQ(0, s3->del(bucket, c.key)) << c.key;
  }
  std::vector<WsObject> rest;
  ASSERT_EQ(0, s3->listObjects(bucket, "top/", nullptr, nullptr, 0, rest));
  EXPECT_TRUE(rest.empty());
}

TEST_F(MotoTest, ListingOfMoreThanOneThousandKeysTakesSeveralPages) {
  std::string bucket = freshBucket("paging");
  s3->createBucket(bucket);
  std::vector<std::string> keys;
  for (int i = 0; i < 1005; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "blocks/%05d", i);
    keys.push_back(key);
    ASSERT_EQ(0, putText(bucket, key, "b")) << key;
  }
  for (unsigned maxKeys : {0u, 400u}) {
    int pages = 0;
    std::vector<WsObject> all = listAll(bucket, maxKeys, pages);
    EXPECT_EQ(maxKeys ? 3 : 2, pages) << maxKeys;
    ASSERT_EQ(keys.size(), all.size()) << maxKeys;
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], all[i].key);
  }
}

TEST_F(MotoTest, BucketsAreCreatedOnceAndListed) {
  std::string bucket = freshBucket("listed");
  s3->createBucket(bucket);
  EXPECT_NO_THROW(s3->createBucket(bucket));  // the caller owns it already
  std::vector<webstor::WsListedBucket> buckets;
  s3->listAllBuckets(buckets);
  auto it = std::find_if(buckets.begin(), buckets.end(), [&](const auto& b) { return b.name == bucket; });
  ASSERT_NE(buckets.end(), it);
  EXPECT_FALSE(it->creationDate.empty());
}

TEST_F(MotoTest, Boto3ReadsWhatTheClientWroteAndTheOtherWayRound) {
  TempDir dir;
  std::string bucket = freshBucket("cross");
  s3->createBucket(bucket);
  const std::string key = "folder/with blank/of~many_parts-1";
  ASSERT_EQ(0, putText(bucket, key, "written by the client"));
  ASSERT_EQ(0, moto->boto3("get", bucket, key, dir.file("got")));
  EXPECT_EQ("written by the client", readFile(dir.file("got")));

  writeFile(dir.file("put"), std::string("written by boto3\0\x01", 18));
  ASSERT_EQ(0, moto->boto3("put", bucket, "other " + key, dir.file("put")));
  std::string back;
  ASSERT_EQ(0, getText(bucket, "other " + key, back));
  EXPECT_EQ(readFile(dir.file("put")), back);
}

TEST_F(MotoTest, WrongSecretIsRejectedAndStoresNothing) {
  std::string bucket = freshBucket("signed");
  s3->createBucket(bucket);
  auto config = moto->config();
  config.secretAccessKey = "not-the-secret";
  WsConnection wrong(config);
  StringUploader up("data");
  EXPECT_EQ(VAULT_RC_FAILED, wrong.put(bucket, "k", up, 4));  // a refusal that would come again
  std::vector<webstor::WsListedBucket> buckets;
  try {
    wrong.listAllBuckets(buckets);
    ADD_FAILURE() << "a wrong signature was accepted";
  } catch (const WsException& e) {
    EXPECT_NE(nullptr, std::strstr(e.what(), "SignatureDoesNotMatch")) << e.what();
  }
  std::string back;
  EXPECT_EQ(VAULT_RC_NOT_FOUND, getText(bucket, "k", back));
}

TEST_F(MotoTest, MissingBucketIsAnErrorForEveryOperation) {
  std::string bucket = freshBucket("never-made");
  std::string back;
  std::vector<WsObject> listed;
  // No try of these can succeed: none is worth another.
  EXPECT_EQ(VAULT_RC_FAILED, putText(bucket, "k", "v"));
  EXPECT_EQ(VAULT_RC_FAILED, getText(bucket, "k", back));
  EXPECT_EQ(VAULT_RC_FAILED, s3->listObjects(bucket, nullptr, nullptr, nullptr, 0, listed));
  EXPECT_TRUE(listed.empty());
}

TEST_F(MotoTest, BodyTheLoaderCannotTakeWholeFailsTheGet) {
  std::string bucket = freshBucket("short-sink");
  s3->createBucket(bucket);
  ASSERT_EQ(0, putText(bucket, "k", std::string(5000, 'z')));
  StringLoader loader;
  loader.limit = 10;
  webstor::WsGetResponse got;
  EXPECT_THROW((void)s3->get(bucket, "k", loader, &got), WsException);
}

TEST_F(MotoTest, BodyThatEndsBeforeItsSizeStoresNothing) {
  std::string bucket = freshBucket("short-source");
  s3->createBucket(bucket);
  StringUploader up("only ten b");
  EXPECT_THROW((void)s3->put(bucket, "k", up, 100), WsException);
  std::string back;
  EXPECT_EQ(VAULT_RC_NOT_FOUND, getText(bucket, "k", back));
}

TEST_F(MotoTest, HostWithoutSchemeIsReachedOverHttpsOnly) {
  auto config = moto->config();
  config.host = "127.0.0.1";  // moto speaks plain HTTP: the TLS handshake fails
  WsConnection c(config);
  EXPECT_EQ("https://127.0.0.1:" + config.port + "/", c.baseUrl());
  std::vector<webstor::WsListedBucket> buckets;
  EXPECT_THROW(c.listAllBuckets(buckets), WsException);
}

}  // namespace
}  // namespace vorn::test
