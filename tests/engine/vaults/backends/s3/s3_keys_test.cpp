// Object names of a slot marked for key encoding: the encoding itself, the
// mark, and a vault on moto_server whose names are stored encoded and read
// back by either client under the names the callers gave.
#include <gtest/gtest.h>

#include "engine/vaults/backends/s3/s3vault_fixture.h"

namespace vorn::test {
namespace {

TEST(S3Keys, EncodeAndDecode) {
  const struct {
    const char* name;
    const char* encoded;
  } cases[] = {
      {"acct/vault/0123abcdef", "acct/vault/0123abcdef"},
      {"kept!()*-._~/AZaz09", "kept!()*-._~/AZaz09"},
      {"pc 01+x=y&z", "pc%2001%2Bx%3Dy%26z"},
      {"100%", "100%25"},
      {"naïve/日本", "na%C3%AFve/%E6%97%A5%E6%9C%AC"},
      {"'\"#?@:,;$", "%27%22%23%3F%40%3A%2C%3B%24"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string encoded = "untouched";
    ASSERT_EQ(1, s3_encode_key(encoded, c.name, kS3KeyUnits)) << c.name;
    EXPECT_EQ(c.encoded, encoded);
    EXPECT_EQ(c.name, s3_decode_key(encoded));
  }
  // Lower-case digits decode too; a '%' without two hex digits stays.
  EXPECT_EQ("\xc3\xaf", s3_decode_key("%c3%af"));
  for (const char* kept : {"%", "%4", "a%zz", "%g1", "50%"}) EXPECT_EQ(kept, s3_decode_key(kept));
}

TEST(S3Keys, EncodingFailsWithoutTouchingTheDestination) {
  std::string destination = "untouched";
  EXPECT_EQ(0, s3_encode_key(destination, "bad \xff byte", kS3KeyUnits));
  EXPECT_EQ(0, s3_encode_key(destination, "a b", 5));  // "a%20b" and its end mark need 6
  EXPECT_EQ("untouched", destination);
  EXPECT_EQ(1, s3_encode_key(destination, "a b", 6));
}

TEST(S3Keys, NamesNeedEncodingWhenTheComputerOrDomainDoes) {
  const struct {
    const char* computer;
    const char* domain;
    bool encode;
  } cases[] = {
      {"pc-01", "example.org", false},
      {"PC_01", "", false},
      {"pc 01", "example.org", true},
      {"pc-01", "corp+eu", true},
      {"büro", "example.org", true},
  };
  for (const auto& c : cases) {
    Settings settings;
    settings.config.computer = c.computer;
    settings.config.domain = c.domain;
    EXPECT_EQ(c.encode, s3_names_need_encoding(settings.config)) << c.computer << " " << c.domain;
  }
}

class S3KeyMark : public S3VaultTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    S3VaultTest::SetUp();
    settings.config.experimental = GetParam();
    motoSlot();
  }
};

// A marked slot stores encoded names; its listing and the other client give
// back the names as the callers wrote them. An unmarked slot stores them as
// they are.
TEST_P(S3KeyMark, MarkedSlotsStoreEncodedNames) {
  const std::string folder = "acct/pc 01";
  const std::string name = "a b+c%";
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked);
    SetUp();  // a fresh bucket
    settings.config.computer = marked ? "pc 01" : "pc-01";
    ASSERT_EQ(marked, s3_encode_keys(settings, 1));
    writeFile(cache + "/in", "content");
    ASSERT_EQ(0, vault_upload(settings, 1, 1, cache + "/in", folder + "/" + name, "x"));

    const std::string stored = marked ? "acct/pc%2001/a%20b%2Bc%25" : folder + "/" + name;
    ASSERT_EQ(0, MotoPeer::shared().boto3("get", bucket(), stored, cache + "/boto3"));
    EXPECT_EQ("content", readFile(cache + "/boto3"));

    VaultListing listing;
    ASSERT_EQ(0, vault_query(settings, 1, 1, listing, folder));
    ASSERT_EQ(1u, listing.count());
    EXPECT_EQ(name, listing.names[0]);
    vault_listing_free(listing);

    settings.config.experimental = GetParam() == 391 ? 0 : 391;
    ASSERT_EQ(0, vault_download(settings, 1, 1, cache + "/out", folder + "/" + name, name));
    EXPECT_EQ("content", readFile(cache + "/out"));
    EXPECT_EQ(0, vault_delete(settings, 1, folder + "/" + name));
    ASSERT_EQ(0, vault_query(settings, 1, 1, listing, folder));
    EXPECT_EQ(0u, listing.count());
    settings.config.experimental = GetParam();
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, S3KeyMark, ::testing::Values(0, 391));

}  // namespace
}  // namespace vorn::test
