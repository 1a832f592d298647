// What a connection makes of its configuration: scheme, base URL, region.
#include <gtest/gtest.h>

#include "engine/vaults/backends/webstor/webstor_fixture.h"

namespace vorn::test {
namespace {

TEST(WsConnectionSetUp, BaseUrlAndRegionFollowTheHost) {
  struct Case {
    const char* host;
    const char* port;
    int32_t type;
    const char* region;
    const char* baseUrl;
    const char* effectiveRegion;
  } cases[] = {
      {"", "", webstor::WST_AMAZON_S3, "", "https://s3.amazonaws.com/", ""},
      {"s3-eu-west-1.amazonaws.com", "443", webstor::WST_AMAZON_S3, "", "https://s3-eu-west-1.amazonaws.com:443/",
       "eu-west-1"},
      {"s3-eu-west-1.amazonaws.com", "", webstor::WST_BACKBLAZE, "", "https://s3-eu-west-1.amazonaws.com/", ""},
      {"s3-eu-west-1.amazonaws.com", "", webstor::WST_AMAZON_S3, "us-west-2", "https://s3-eu-west-1.amazonaws.com/",
       "us-west-2"},
      {"HTTP://walrus.example", "8080", webstor::WST_WALRUS, "", "http://walrus.example:8080/services/Walrus/", ""},
      {"https://s3.example/", "", webstor::WST_WASABI, "", "https://s3.example/", ""},
  };
  for (const Case& c : cases) {
    webstor::WsConnectionConfig config;
    config.host = c.host;
    config.port = c.port;
    config.storageType = c.type;
    config.region = c.region;
    webstor::WsConnection s3(config);
    EXPECT_EQ(c.baseUrl, s3.baseUrl()) << c.host;
    EXPECT_EQ(c.effectiveRegion, s3.region()) << c.host;
  }
}

TEST(WsConnectionSetUp, HostOrPortThatWouldBendTheUrlIsRefused) {
  for (auto [host, port] : {std::pair{"evil.example/x", ""}, {"a@b", ""}, {"h", "80/x"}, {"h", "-1"}}) {
    webstor::WsConnectionConfig config;
    config.host = host;
    config.port = port;
    EXPECT_THROW(webstor::WsConnection s3(config), webstor::WsException) << host << " " << port;
  }
}

}  // namespace
}  // namespace vorn::test
