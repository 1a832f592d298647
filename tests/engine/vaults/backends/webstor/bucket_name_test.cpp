// Bucket names are checked before they reach a URL.
#include <gtest/gtest.h>

#include "engine/vaults/backends/webstor/webstor_fixture.h"

namespace vorn::test {
namespace {

TEST(BucketName, FollowsTheS3NamingRules) {
  for (const char* name : {"abc", "my.vault-01", "0-backup"}) EXPECT_TRUE(webstor::isValidBucketName(name)) << name;
  EXPECT_TRUE(webstor::isValidBucketName(std::string(63, 'a')));
  for (const char* name : {"", "ab", "Upper", "has_underscore", "-start", "end-", ".dot", "two..dots",
                           "192.168.1.1", "xn--abc", "vault-s3alias", "a/b", "a b", "../etc", "a?b=1"})
    EXPECT_FALSE(webstor::isValidBucketName(name)) << name;
  EXPECT_FALSE(webstor::isValidBucketName(std::string(64, 'a')));
}

TEST(BucketName, OperationsRefuseABadNameBeforeSending) {
  // Nothing listens on the port: only the name check can answer.
  webstor::WsConnectionConfig config;
  config.host = "http://127.0.0.1";
  config.port = "9";
  webstor::WsConnection s3(config);
  StringUploader up("x");
  StringLoader loader;
  std::vector<webstor::WsObject> listed;
  auto expectRefused = [](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "a bad bucket name was sent";
    } catch (const webstor::WsException& e) {
      EXPECT_NE(nullptr, std::strstr(e.what(), "The bucket name is not valid.")) << e.what();
    }
  };
  // Each call throws before it could return a result.
  expectRefused([&] { (void)s3.put("../x", "k", up, 1); });
  expectRefused([&] { (void)s3.get("a/b", "k", loader); });
  expectRefused([&] { (void)s3.del("A", "k"); });
  expectRefused([&] { (void)s3.listObjects("x?y", nullptr, nullptr, nullptr, 0, listed); });
  expectRefused([&] { s3.createBucket("bad_name"); });
}

}  // namespace
}  // namespace vorn::test
