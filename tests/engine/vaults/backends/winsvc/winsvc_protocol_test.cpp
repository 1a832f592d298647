// The protocol under the operations: the enciphered argument and its tunnel
// key, verified TLS, and transport failures that end.
#include <gtest/gtest.h>

#include "engine/vaults/backends/winsvc/winsvc_fixture.h"

namespace vorn::test {
namespace {

TEST(WinsvcHex, RandomKeysAreThirtyTwoUpperCaseDigitsAndDiffer) {
  const std::string a = random_hex_key(), b = random_hex_key();
  ASSERT_EQ(32u, a.size());
  EXPECT_EQ(std::string::npos, a.find_first_not_of("0123456789ABCDEF"));
  EXPECT_NE(a, b);
}

TEST_F(WinsvcClient, ArgumentsAreTheMarkerAndTextInWholeBlocks) {
  struct Case {
    std::string text;
    size_t digits;  // 0: refused
  };
  const Case cases[] = {
      {"abc", 32},
      {std::string(11, 'x'), 32},  // 5 + 11 = 16: no fill
      {std::string(12, 'x'), 64},
      {std::string(16363, 'x'), 32736},
      {std::string(16364, 'x'), 0},  // beyond the protocol's argument
  };
  for (const Case& c : cases) {
    std::string out = "old";
    const int rc = encrypt_string(*s, kSlot, c.text, out, false);
    EXPECT_EQ(c.digits == 0 ? static_cast<int>(platform::kErrorInvalidParameter) : 0, rc) << c.text.size();
    EXPECT_EQ(c.digits, out.size()) << c.text.size();
    EXPECT_EQ(std::string::npos, out.find_first_not_of("0123456789ABCDEF"));
  }
  std::string first, second;
  ASSERT_EQ(0, encrypt_string(*s, kSlot, "abc", first, false));
  ASSERT_EQ(0, encrypt_string(*s, kSlot, "abd", second, false));
  EXPECT_NE(first, second);
}

TEST_F(WinsvcClient, TheKeyIsFetchedOnceAndRenewedWhenOld) {
  std::string arg;
  ASSERT_EQ(0, encrypt_string(*s, kSlot, "a", arg, false));
  ASSERT_EQ(0, encrypt_string(*s, kSlot, "b", arg, false));
  EXPECT_EQ(1, server->count("key"));
  ASSERT_EQ(0, encrypt_string(*s, kSlot, "c", arg, true));
  EXPECT_EQ(2, server->count("key"));
  WinsvcTimings t = winsvc_timings();
  t.keyRenewal = std::chrono::seconds(0);
  winsvc_set_timings(t);
  ASSERT_EQ(0, winsvc_upload(*s, localFile("out", "x"), remote("x"), "x", kSlot));
  EXPECT_EQ(3, server->count("key"));
  EXPECT_EQ(1, server->count("put"));
}

// The keys are the run's: a second run in the process fetches its own, and
// the first goes on with the one it has.
TEST_F(WinsvcClient, EachRunFetchesItsOwnKey) {
  Settings next;
  next.config = s->config;
  next.secrets = s->secrets;
  std::string arg;
  ASSERT_EQ(0, encrypt_string(*s, kSlot, "a", arg, false));
  ASSERT_EQ(0, encrypt_string(next, kSlot, "b", arg, false));
  EXPECT_EQ(2, server->count("key"));
  ASSERT_EQ(0, encrypt_string(*s, kSlot, "c", arg, false));
  ASSERT_EQ(0, encrypt_string(next, kSlot, "d", arg, false));
  EXPECT_EQ(2, server->count("key"));
}

// A key the client cannot use leaves every request unsent: an argument is
// never sent in the clear.
TEST_F(WinsvcClient, AKeyThatCannotBeUsedSendsNothing) {
  struct Case {
    const char* mode;
    int keyResult;
  };
  const Case cases[] = {{"badkeylen", kTunnelKeyBadLength}, {"nothexkey", kTunnelKeyNotHex}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    winsvc_forget_tunnel_keys(*s);
    server->setMode(c.mode);
    std::vector<uint8_t> key;
    EXPECT_EQ(c.keyResult, get_tunnel_key(*s, kSlot, key));
    EXPECT_TRUE(key.empty());
    EXPECT_EQ(WINSVC_RC_NO_TUNNEL_KEY, winsvc_upload(*s, localFile("out", "x"), remote("x"), "x", kSlot));
    EXPECT_EQ(WINSVC_RC_NO_TUNNEL_KEY, winsvc_delete(*s, remote("x"), kSlot));
    VaultListing listing;
    EXPECT_EQ(WINSVC_RC_NO_TUNNEL_KEY, winsvc_query(*s, listing, s->config.remotePaths[kRpVault], kSlot));
  }
  EXPECT_EQ(0, server->count("put") + server->count("del") + server->count("dir"));
}

TEST_F(WinsvcClient, AServerThatIsGoneEndsEveryRequestAfterItsTries) {
  server->stop();
  std::vector<uint8_t> key;
  EXPECT_EQ(kTunnelKeyNoReply, get_tunnel_key(*s, kSlot, key));
  EXPECT_EQ(7, winsvc_credentials(*s, kSlot));  // CURLE_COULDNT_CONNECT after the tries
  EXPECT_EQ(WINSVC_RC_NO_TUNNEL_KEY, winsvc_upload(*s, localFile("out", "x"), remote("x"), "x", kSlot));
}

// The server's certificate must chain to the program folder's CA bundle and
// name the host the slot connects to.
class WinsvcOtherName : public WinsvcClient {
  WinsvcServerOptions serverOptions() const override { return {.altNames = "DNS:elsewhere.test"}; }
};

TEST_F(WinsvcOtherName, AServerCertifiedForAnotherNameIsRefused) {
  EXPECT_EQ(60, winsvc_credentials(*s, kSlot));  // CURLE_PEER_FAILED_VERIFICATION
  EXPECT_EQ(WINSVC_RC_NO_TUNNEL_KEY, winsvc_upload(*s, localFile("out", "x"), remote("x"), "x", kSlot));
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(WinsvcClient, AServerOutsideTheCABundleIsRefused) {
  // The system's trust store knows no test CA.
  EXPECT_TRUE(platform::removeFileIfPresent(caBundlePath(s->config)).ok());
  EXPECT_EQ(60, winsvc_credentials(*s, kSlot));
  EXPECT_TRUE(server->requests().empty());
}

// The start-up check: a slot whose login or throughput test fails is left
// out of the run; the run goes on without a fatal error.
TEST_F(WinsvcClient, AFailingSlotIsDroppedForTheRunWithoutAFatalError) {
  struct Case {
    const char* mode;
    int count;  // requests the mode touches (-1: all)
  };
  // closemid: the login passes, the test object's download breaks off.
  const Case cases[] = {{"", 0}, {"wrongcreds", -1}, {"closemid", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    s->run.droppedSlots = 0;
    server->setMode(c.mode, c.count);
    const int dropped = vault_test_slots(*s, false);
    const bool fails = *c.mode != '\0';
    EXPECT_EQ(fails ? 1 : 0, dropped);
    EXPECT_EQ(fails, vault_slot_in_use(*s, kSlot) == false);
    EXPECT_EQ(0, s->run.fatalFlag.load());
    server->setMode("");
  }
}

}  // namespace
}  // namespace vorn::test
