// The owner of the client's socket of a loopback connection, from the
// kernel's socket tables: real sockets, made under another uid where the
// test needs one (the file-system uid a socket takes as its owner).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net/socket_peer.h"
#include "support/test_support.h"

namespace {

constexpr uid_t kOtherUid = 65534;

using vorn::test::LoopbackConnection;

TEST(SocketPeer, TheOwnerOfTheClientsSocketOverEachLoopbackForm) {
  ASSERT_EQ(0u, geteuid()) << "the test makes sockets under another uid";
  struct Case {
    int listenFamily, clientFamily;
    const char* address;
  };
  const Case cases[] = {{AF_INET, AF_INET, "127.0.0.1"},
                        {AF_INET, AF_INET, "127.0.0.2"},
                        {AF_INET6, AF_INET6, "::1"},
                        {AF_INET6, AF_INET, "127.0.0.1"},
                        {AF_INET6, AF_INET6, "::ffff:127.0.0.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    for (const uid_t uid : {kOtherUid, uid_t{0}}) {
      LoopbackConnection link(uid, c.listenFamily, c.address, c.clientFamily);
      ASSERT_GE(link.accepted, 0);
      EXPECT_EQ(std::optional<uint32_t>(uid), platform::loopbackPeerUid(link.accepted)) << uid;
    }
  }
}

TEST(SocketPeer, AClientThatClosedItsSocketHasNoOwner) {
  LoopbackConnection link(kOtherUid);
  ASSERT_GE(link.accepted, 0);
  ASSERT_EQ(std::optional<uint32_t>(kOtherUid), platform::loopbackPeerUid(link.accepted));
  link.closeClient();
  // The closed socket lingers without its program, and later in TIME_WAIT
  // with owner 0: it must never pass for anyone's, least of all root's.
  EXPECT_EQ(std::nullopt, platform::loopbackPeerUid(link.accepted));
  EXPECT_EQ(std::nullopt, platform::loopbackPeerUid(link.listener)) << "a listener has no peer";
  EXPECT_EQ(std::nullopt, platform::loopbackPeerUid(-1));
}

}  // namespace
