// Folder listings: whole listings from the test server, the parser's rules
// on list files, and the throughput test that stores its object in the meta
// folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "engine/vaults/upkeep/validation/vault_check_listing.h"
#include "engine/vaults/backends/winsvc/winsvc_request.h"
#include "engine/vaults/backends/winsvc/winsvc_fixture.h"

namespace vorn::test {
namespace {

// Endings for hand-made list files. kT1 is two response heads, one after the other, then "OK"; kT3
// is a single head of 83 bytes with nothing after it.
constexpr const char* kT1 =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n\r\nHTTP/1.1 200 "
    "OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nOK";
constexpr const char* kT3 = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: close\r\n\r\nOK";

// Joins the parallel names and sizes arrays into a map, so that comparisons don't depend on the
// order in which the server lists a folder. A name listed twice would show up once, with its last
// size.
std::map<std::string, uint64_t> entries(const VaultListing& listing) {
  std::map<std::string, uint64_t> out;
  for (uint64_t i = 0; i < listing.count(); ++i) out[listing.names[i]] = listing.sizes[i];
  return out;
}

TEST_F(WinsvcClient, ListsEveryObjectOfAFolder) {
  const std::string folder = server->stored(s->config.remotePaths[kRpVault]);
  std::filesystem::create_directories(folder);
  std::map<std::string, uint64_t> expected;
  // Every seventh name holds blanks, which also separate the fields of a list line, and sizes run
  // from 0 to 96, so empty objects are listed too. For example, i = 98 gives "with blank 98" with
  // 1 byte.
  for (int i = 0; i < 5000; ++i) {
    const std::string name = (i % 7 == 0 ? "with blank " : "obj") + std::to_string(i);
    writeFile(folder + "/" + name, std::string(static_cast<size_t>(i % 97), 'z'));
    expected[name] = static_cast<uint64_t>(i % 97);
  }
  VaultListing listing;
  // This entry is not in the expected map, so the comparison fails unless the query clears the
  // listing before filling it.
  ASSERT_EQ(0, vault_listing_add(listing, "from an earlier query", 1));
  ASSERT_EQ(0, winsvc_query(*s, listing, s->config.remotePaths[kRpVault], kSlot));
  EXPECT_EQ(expected, entries(listing));

  // A folder the server does not have counts as an empty listing, not an error, and the 5000
  // entries of the query before must be gone.
  ASSERT_EQ(0, winsvc_query(*s, listing, "vorn/acct/vault/example.com/no-such-computer", kSlot));
  EXPECT_EQ(0u, listing.count());
}

TEST_F(WinsvcClient, AListingWithMoreEntriesThanLinesIsRefused) {
  const std::string folder = server->stored(s->config.remotePaths[kRpVault]);
  std::filesystem::create_directories(folder);
  writeFile(folder + "/only", "1234");
  server->setMode("extraentries");
  VaultListing listing;
  // The same result as the parser gives below for two entries on one line; nothing of the reply
  // may stay in the listing.
  EXPECT_EQ(-6, winsvc_query(*s, listing, s->config.remotePaths[kRpVault], kSlot));
  EXPECT_EQ(0u, listing.count());
}

TEST_F(WinsvcClient, AListingAnsweredWithAnErrorPageIsNoListing) {
  server->setMode("html500");
  VaultListing listing;
  // The error page arrives as the reply's text, and the result is the 500 that
  // winsvc_validate_query gives for an HTML page.
  EXPECT_EQ(500, winsvc_query(*s, listing, s->config.remotePaths[kRpVault], kSlot));
  EXPECT_EQ(0u, listing.count());
}

TEST_F(WinsvcClient, ListFilesAreParsedByTheirLinesAndTrailer) {
  struct Case {
    std::string text;
    int result;
    std::map<std::string, uint64_t> expected;
  };
  const std::string pad(90, ' ');  // above the shortest trailer's length
  // An entry is a size, four fields that are passed over, and a name, parted by blanks or tabs.
  // The name keeps its inner blanks and loses those at its end. A line with too few fields, such
  // as "5 a b c", is skipped without an error. A file without a known trailer gives -5, two
  // entries on one line or a size beyond 64 bits gives -6, and a file shorter than any trailer
  // gives -1.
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
    // For refused files only the result code is compared.
    if (c.result == 0) {
      EXPECT_EQ(c.expected, entries(listing));
    }
  }
  // The check that comes before parsing, called by itself: an HTML page gives 500 and a file that
  // does not exist gives -44.
  EXPECT_EQ(500, winsvc_validate_query(localFile("list", "<html>Service Unavailable</html>")));
  EXPECT_EQ(-44, winsvc_validate_query(dir.file("missing")));
}

// What the progress callback was shown: the chunks and the final call.
struct ProgressSeen {
  std::string data;
  uint64_t progress = 0, lines = 0, bytes = 0;
  int chunks = 0, finals = 0;
  bool chunkAfterFinal = false;
  // Set by the test, not recorded: what recordProgress returns from its final call.
  int finalResult = 0;
};
// Global because the callback has no parameter for a context. Reset it before each query, or the
// counts of the last one carry over.
ProgressSeen g_seen;

// The caller keeps lines and bytes from one call to the next: each chunk adds its share, and the
// final call reads the totals.
int recordProgress(Settings&, int slot, const char* data, size_t length, uint64_t progress, uint64_t& lines,
                   uint64_t& bytes, bool final) {
  EXPECT_EQ(kSlot, slot);
  g_seen.progress = progress;
  if (final) {
    ++g_seen.finals;
    // The final call brings no data, so it must return before the append below.
    EXPECT_EQ(nullptr, data);
    g_seen.lines = lines;
    g_seen.bytes = bytes;
    return g_seen.finalResult;
  }
  if (g_seen.finals != 0) g_seen.chunkAfterFinal = true;
  ++g_seen.chunks;
  g_seen.data.append(data, length);
  lines += static_cast<uint64_t>(std::count(data, data + length, '\n'));
  bytes += length;
  return 0;
}

TEST_F(WinsvcClient, TheListingWithProgressReportsTheReplyAsItArrivesAndKeepsItsListFile) {
  const std::string folder = server->stored(s->config.remotePaths[kRpVault]);
  std::filesystem::create_directories(folder);
  std::map<std::string, uint64_t> expected;
  for (int i = 0; i < 3000; ++i) {
    writeFile(folder + "/obj" + std::to_string(i), std::string(static_cast<size_t>(i % 13), 'z'));
    expected["obj" + std::to_string(i)] = static_cast<uint64_t>(i % 13);
  }
  // The reply file's name is the second of the next two numbers; a file an
  // earlier process left under it is kept as the prior listing.
  const uint64_t n = winsvc_next_query_number();
  // Builds a cache path from a query number, such as "http12_1_a.list" for k = 12 in slot 1.
  const auto name = [&](uint64_t k, const char* tail) {
    return s->config.cache + "/http" + std::to_string(k) + "_" + std::to_string(kSlot) + tail;
  };
  // With n taken above, the query uses n + 1 and n + 2. The file under n + 2 must be moved to the
  // prior name of n + 1, replacing the stale one there. Taking another query number in between
  // would break these names.
  writeFile(name(n + 1, "_a_prior.list"), "stale prior");
  writeFile(name(n + 2, "_a.list"), "an earlier listing");
  g_seen = {};
  VaultListing listing;
  ASSERT_EQ(0, vault_listing_add(listing, "from an earlier query", 1));
  ASSERT_EQ(0, winsvc_query_advanced(*s, listing, s->config.remotePaths[kRpVault], kSlot, 30, 2999, recordProgress));
  EXPECT_EQ(expected, entries(listing));
  EXPECT_EQ("an earlier listing", readFile(name(n + 1, "_a_prior.list")));
  const std::string reply = readFile(name(n + 2, "_a.list"));
  // The callback sees the raw reply, response heads included, so the joined chunks must equal the
  // whole list file.
  EXPECT_EQ(reply, g_seen.data) << "every chunk is shown once, in order";
  EXPECT_EQ(1, g_seen.finals);
  EXPECT_FALSE(g_seen.chunkAfterFinal);
  EXPECT_EQ(2999u, g_seen.progress);
  EXPECT_EQ(static_cast<uint64_t>(std::count(reply.begin(), reply.end(), '\n')), g_seen.lines);
  EXPECT_EQ(reply.size(), g_seen.bytes);

  // A failing last report fails the listing; a transport failure stays one
  // whatever the report says.
  g_seen = {};
  // Must follow the reset, which would set it back to 0.
  g_seen.finalResult = 33;
  EXPECT_EQ(33, winsvc_query_advanced(*s, listing, s->config.remotePaths[kRpVault], kSlot, 0, 1, recordProgress));
  // The listing held 3000 entries from the query before; a failed one must empty it even though
  // the reply itself was good.
  EXPECT_EQ(0u, listing.count());
  server->stop();
  g_seen = {};
  // The final report is still made, once, and its result of 0 must not hide the transport failure.
  EXPECT_EQ(WINSVC_RC_TRANSPORT,
            winsvc_query_advanced(*s, listing, s->config.remotePaths[kRpVault], kSlot, 0, 1, recordProgress));
  EXPECT_EQ(1, g_seen.finals);
  EXPECT_EQ(0u, listing.count());
}

TEST_F(WinsvcClient, TheVaultCheckListsAWinsvcDataFolderWithProgress) {
  const std::string folder = server->stored(vault_data_folder(s->config, kSlot));
  std::filesystem::create_directories(folder);
  // A block's name is 64 hex digits, here 8 + 56. The second file's name has only 8, so it counts
  // as listed but not as a block: 2 listed, 1 held.
  const std::string block = "0123abcd" + std::string(56, 'e');
  writeFile(folder + "/" + block, "12345");
  writeFile(folder + "/0123abcd", "not a block");
  std::string status;
  VaultCheck check(*s, kSlot, "winsvc-test", status, true);
  check.rows = 1;
  ASSERT_EQ(0, listCheckedVault(check));
  EXPECT_EQ(2u, check.held.listed);
  ASSERT_EQ(1u, check.held.blocks.size());
  EXPECT_EQ(block, digestToHex(check.held.blocks[0].digest));
  EXPECT_EQ(5u, check.held.blocks[0].size);
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(s->config.cache))
    kept = kept || e.path().filename().string().ends_with("_a.list");
  EXPECT_TRUE(kept) << "the check's listing is the one with progress";
}

TEST_F(WinsvcClient, TheThroughputTestUsesTheMetaFolderAndLeavesNothing) {
  s->run.throughput_test_mib.store(1);
  double up = 0, down = 0;
  ASSERT_EQ(0, winsvc_bandwidth(*s, up, down, kSlot));
  EXPECT_GT(up, 0);
  EXPECT_GT(down, 0);
  const std::string object = s->config.remotePaths[kRpMeta] + "/testbandwidth.dat";
  // The whole exchange in order: one key serves all three requests, and the object is deleted at
  // the end.
  EXPECT_EQ((std::vector<std::string>{"key", "put " + object, "get " + object, "del " + object}), server->requests());
  EXPECT_FALSE(platform::pathExists(server->stored(object)));
  EXPECT_FALSE(platform::pathExists(server->stored(s->config.remotePaths[kRpUpgrade])));
  // The local files of the test must be gone as well.
  EXPECT_TRUE(std::filesystem::is_empty(s->config.cache));

  // A size of 0 turns the measurement off: both rates come back as 1.0 and the request count stays
  // at the 4 from above.
  s->run.throughput_test_mib.store(0);
  ASSERT_EQ(0, winsvc_bandwidth(*s, up, down, kSlot));
  EXPECT_EQ(1.0, up);
  EXPECT_EQ(1.0, down);
  EXPECT_EQ(4u, server->requests().size());
}

}  // namespace
}  // namespace vorn::test
