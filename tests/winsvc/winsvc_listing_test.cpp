// Folder listings: whole listings from the test server, the parser's rules
// on list files, and the throughput test that stores its object in the meta
// folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "winsvc/winsvc_fixture.h"

namespace vorn::test {
namespace {

constexpr const char* kT1 =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\nHTTP/1.1 200 "
    "OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nOK";
constexpr const char* kT3 = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nOK";

std::map<std::string, uint64_t> entries(const VaultListing& listing) {
  std::map<std::string, uint64_t> out;
  for (uint64_t i = 0; i < listing.count(); ++i) out[listing.names[i]] = listing.sizes[i];
  return out;
}

TEST_F(WinsvcClient, ListsEveryObjectOfAFolder) {
  const std::string folder = server->stored(s->remotePaths[kRpVault]);
  std::filesystem::create_directories(folder);
  std::map<std::string, uint64_t> expected;
  for (int i = 0; i < 5000; ++i) {
    const std::string name = (i % 7 == 0 ? "with blank " : "obj") + std::to_string(i);
    writeFile(folder + "/" + name, std::string(static_cast<size_t>(i % 97), 'z'));
    expected[name] = static_cast<uint64_t>(i % 97);
  }
  VaultListing listing;
  vault_listing_add(listing, "from an earlier query", 1);
  ASSERT_EQ(0, winsvc_query(*s, listing, s->remotePaths[kRpVault], kSlot));
  EXPECT_EQ(expected, entries(listing));

  ASSERT_EQ(0, winsvc_query(*s, listing, "vorn/acct/vault/example.com/no-such-computer", kSlot));
  EXPECT_EQ(0u, listing.count());
}

TEST_F(WinsvcClient, AListingWithMoreEntriesThanLinesIsRefused) {
  const std::string folder = server->stored(s->remotePaths[kRpVault]);
  std::filesystem::create_directories(folder);
  writeFile(folder + "/only", "1234");
  server->setMode("extraentries");
  VaultListing listing;
  EXPECT_EQ(-6, winsvc_query(*s, listing, s->remotePaths[kRpVault], kSlot));
  EXPECT_EQ(0u, listing.count());
}

TEST_F(WinsvcClient, AListingAnsweredWithAnErrorPageIsNoListing) {
  server->setMode("html500");
  VaultListing listing;
  EXPECT_EQ(500, winsvc_query(*s, listing, s->remotePaths[kRpVault], kSlot));
  EXPECT_EQ(0u, listing.count());
}

TEST_F(WinsvcClient, ListFilesAreParsedByTheirLinesAndTrailer) {
  struct Case {
    std::string text;
    int result;
    std::map<std::string, uint64_t> expected;
  };
  const std::string pad(90, ' ');  // above the shortest trailer's length
  const Case cases[] = {
      {kT3, 0, {}},
      {"1048576 a b c d 0123abcd\r\n" + std::string(kT1), 0, {{"0123abcd", 1048576}}},
      {"1048576\ta\tb\tc\td\tmy file.dat  \r\n7 a b c d x\n" + std::string(kT1), 0,
       {{"my file.dat", 1048576}, {"x", 7}}},
      {"5 a b c\r\n" + std::string(kT1), 0, {}},
      {"5 a b c d x\r\n" + pad, -5, {}},
      {"5 a b c d x\t6 a b c d y\r\n" + std::string(kT1), -6, {}},
      {"99999999999999999999999 a b c d x\r\n" + std::string(kT1), -6, {}},
      {"short", -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const std::string file = localFile("list", c.text);
    VaultListing listing;
    EXPECT_EQ(c.result, winsvc_load_query(*s, file, listing));
    if (c.result == 0) {
      EXPECT_EQ(c.expected, entries(listing));
    }
  }
  EXPECT_EQ(500, winsvc_validate_query(localFile("list", "<html>Service Unavailable</html>")));
  EXPECT_EQ(-44, winsvc_validate_query(dir.file("missing")));
}

TEST_F(WinsvcClient, TheThroughputTestUsesTheMetaFolderAndLeavesNothing) {
  s->run.throughput_test_mib.store(1);
  double up = 0, down = 0;
  ASSERT_EQ(0, winsvc_bandwidth(*s, up, down, kSlot));
  EXPECT_GT(up, 0);
  EXPECT_GT(down, 0);
  const std::string object = s->remotePaths[kRpMeta] + "/testbandwidth.dat";
  EXPECT_EQ((std::vector<std::string>{"key", "put " + object, "get " + object, "del " + object}), server->requests());
  EXPECT_FALSE(platform::pathExists(server->stored(object)));
  EXPECT_FALSE(platform::pathExists(server->stored(s->remotePaths[kRpUpgrade])));
  EXPECT_TRUE(std::filesystem::is_empty(s->cache));

  s->run.throughput_test_mib.store(0);
  ASSERT_EQ(0, winsvc_bandwidth(*s, up, down, kSlot));
  EXPECT_EQ(1.0, up);
  EXPECT_EQ(1.0, down);
  EXPECT_EQ(4u, server->requests().size());
}

}  // namespace
}  // namespace vorn::test
