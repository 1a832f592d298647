// Object operations against the winsvc test server: what is stored is what
// comes back, and no refusal, broken transfer or over-long reply is ever
// taken as a stored or fetched object.
#include <gtest/gtest.h>

#include "engine/vaults/backends/winsvc/winsvc_fixture.h"

namespace vorn::test {
namespace {

TEST_F(WinsvcClient, StoresFetchesAndDeletesObjects) {
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", noise((1 << 20) + 17, 1)},
      {"name with spaces \xC3\xA9.dat", "small object\n"},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : objects) {
    SCOPED_TRACE(name);
    ASSERT_EQ(0, winsvc_upload(*s, localFile("out", bytes), remote(name), name, kSlot));
    EXPECT_EQ(bytes, readFile(server->stored(remote(name))));
    const std::string back = dir.file("back");
    ASSERT_EQ(0, winsvc_download(*s, back, remote(name), name, kSlot));
    EXPECT_EQ(bytes, readFile(back));
    ASSERT_EQ(0, winsvc_delete(*s, remote(name), kSlot));
    EXPECT_FALSE(platform::pathExists(server->stored(remote(name))));
    EXPECT_TRUE(platform::removeFileIfPresent(back).ok());
    EXPECT_EQ(WINSVC_RC_NOT_FOUND, winsvc_download(*s, back, remote(name), name, kSlot));
    EXPECT_FALSE(platform::pathExists(back));
  }
  EXPECT_EQ(1, server->count("key"));
}

TEST_F(WinsvcClient, TheVaultOperationsOfAWinsvcSlotReachTheServer) {
  ASSERT_EQ(0, vault_initialise(*s, kSlot));
  ASSERT_EQ(0, vault_upload(*s, 0, kSlot, localFile("out", "via the dispatch"), remote("a b"), "a b"));
  VaultListing listing;
  ASSERT_EQ(0, vault_query(*s, 0, kSlot, listing, s->config.remotePaths[kRpVault]));
  ASSERT_EQ(1u, listing.count());
  EXPECT_EQ("a b", listing.names[0]);
  EXPECT_EQ(16u, listing.sizes[0]);
  EXPECT_EQ(VAULT_RC_NOT_FOUND, vault_download(*s, 0, kSlot, dir.file("x"), remote("missing"), "missing"));
  // A path that leaves the vault never reaches the server.
  EXPECT_EQ(VAULT_RC_BAD_PATH, vault_upload(*s, 0, kSlot, dir.file("out"), "../elsewhere", "x"));
  EXPECT_EQ(1, server->count("put"));
}

// Each misbehaviour of the server, on every request it touches: the result
// the operation gives. kTaken marks a reply that is a valid answer to the
// operation (an object download of 40,000 bytes).
constexpr int kTaken = 0;

TEST_F(WinsvcClient, RefusalsAndOverlongRepliesAreNeverTakenAsSuccess) {
  struct Case {
    const char* mode;
    int login, upload, download, remove;
  };
  const Case cases[] = {
      {"wrongcreds", WINSVC_RC_LOGIN_DENIED, WINSVC_RC_SERVER_ERROR, WINSVC_RC_SERVER_ERROR, WINSVC_RC_SERVER_ERROR},
      {"html500", WINSVC_RC_LOGIN_DENIED, WINSVC_RC_SERVER_ERROR, WINSVC_RC_SERVER_ERROR, WINSVC_RC_SERVER_ERROR},
      // Too long for a reply held in memory: the transfer fails (libcurl's
      // write error) rather than taking part of it.
      {"overlong", 23, WINSVC_RC_TRANSPORT, kTaken, 23},
  };
  ASSERT_EQ(0, winsvc_upload(*s, localFile("old", "stored before"), remote("kept"), "kept", kSlot));
  const std::string back = localFile("back", "the local copy before");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    server->setMode(c.mode);
    EXPECT_EQ(c.login, winsvc_credentials(*s, kSlot));
    EXPECT_EQ(c.upload, winsvc_upload(*s, localFile("new", "new bytes"), remote("new"), "new", kSlot));
    EXPECT_FALSE(platform::pathExists(server->stored(remote("new"))));
    EXPECT_EQ(c.download, winsvc_download(*s, back, remote("kept"), "kept", kSlot));
    if (c.download != kTaken) {
      EXPECT_EQ("the local copy before", readFile(back));
    }
    EXPECT_EQ(c.remove, winsvc_delete(*s, remote("kept"), kSlot));
    EXPECT_TRUE(platform::pathExists(server->stored(remote("kept"))));
    server->setMode("");
    writeFile(back, "the local copy before");
  }
}

TEST_F(WinsvcClient, ADownloadCutOffHalfWayLeavesTheLocalFileAsItWas) {
  ASSERT_EQ(0, winsvc_upload(*s, localFile("out", noise(300000, 2)), remote("big"), "big", kSlot));
  const std::string back = localFile("back", "previous content");
  server->setMode("closemid");
  EXPECT_NE(0, winsvc_download(*s, back, remote("big"), "big", kSlot));
  EXPECT_EQ("previous content", readFile(back));
  std::vector<platform::DirEntry> entries;
  ASSERT_TRUE(platform::listDirectory(dir.path(), entries).ok());
  for (const auto& e : entries) EXPECT_EQ(std::string::npos, e.name.find(".tmp-")) << e.name;
}

TEST_F(WinsvcClient, AnUnreadArgumentIsSentOnceMoreUnderANewKey) {
  server->setMode("bad", 1);
  ASSERT_EQ(0, winsvc_upload(*s, localFile("out", "x"), remote("x"), "x", kSlot));
  EXPECT_EQ(2, server->count("key"));
  EXPECT_EQ(2, server->count("put"));

  server->setMode("bad");
  EXPECT_EQ(WINSVC_RC_BAD_URL, winsvc_download(*s, dir.file("back"), remote("x"), "x", kSlot));
  EXPECT_EQ(2, server->count("get"));
  EXPECT_FALSE(platform::pathExists(dir.file("back")));
}

TEST_F(WinsvcClient, LostPacketsAreTriedOnceMore) {
  ASSERT_EQ(0, winsvc_upload(*s, localFile("out", "x"), remote("x"), "x", kSlot));
  server->setMode("e577", 1);
  EXPECT_EQ(0, winsvc_delete(*s, remote("x"), kSlot));
  server->setMode("e577");
  EXPECT_EQ(WINSVC_RC_577, winsvc_delete(*s, remote("x"), kSlot));
  EXPECT_EQ(4, server->count("del"));
}

}  // namespace
}  // namespace vorn::test
