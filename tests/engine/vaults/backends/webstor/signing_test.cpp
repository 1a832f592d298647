// The request signature against the published Signature Version 4 examples
// of S3 (bucket lifecycle and object listing requests).
#include <gtest/gtest.h>

#include "engine/vaults/backends/webstor/ws_internal.h"

namespace vorn::webstor {
namespace {

TEST(SignatureV4, MatchesThePublishedExamples) {
  const std::string empty = payloadDigest("", 0);
  ASSERT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", empty);
  struct Case {
    const char* query;
    const char* signature;
  } cases[] = {
      {"lifecycle=", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"max-keys=2&prefix=J", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& c : cases) {
    SignInput in{"GET", "/", c.query, "examplebucket.s3.amazonaws.com", empty, "20130524T000000Z", "us-east-1",
                 "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
    EXPECT_EQ(std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                          "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=") + c.signature,
              signatureV4Authorization(in))
        << c.query;
  }
}

// The canonical request and the URL sent share this encoding.
TEST(SignatureV4, EncodesEveryByteButTheUnreserved) {
  struct Case {
    const char* text;
    const char* path;   // '/' kept
    const char* query;  // '/' encoded
  } cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"acct/vault/blocks/", "acct/vault/blocks/", "acct%2Fvault%2Fblocks%2F"},
      {"with blank+plus", "with%20blank%2Bplus", "with%20blank%2Bplus"},
      {"a=b&c?d#e%41", "a%3Db%26c%3Fd%23e%2541", "a%3Db%26c%3Fd%23e%2541"},
      {"naïve/日", "na%C3%AFve/%E6%97%A5", "na%C3%AFve%2F%E6%97%A5"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.path, uriEncode(c.text, true)) << c.text;
    EXPECT_EQ(c.query, uriEncode(c.text, false)) << c.text;
  }
  EXPECT_EQ("%00%7F%FF", uriEncode(std::string_view("\0\x7f\xff", 3), false));
}

}  // namespace
}  // namespace vorn::webstor
