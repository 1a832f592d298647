// The request signature against the published Signature Version 4 examples
// of S3 (bucket lifecycle and object listing requests).
#include <gtest/gtest.h>

#include "engine/vaults/webstor/ws_internal.h"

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

}  // namespace
}  // namespace vorn::webstor
