// The owner of the client's socket of a loopback connection, from the
// kernel's socket tables: real sockets, made under another uid where the
// test needs one (the file-system uid a socket takes as its owner).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/socket_peer.h"

namespace {

constexpr uid_t kOtherUid = 65534;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { if (fd >= 0) close(fd); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// A listener on the IPv4 address, or on every address of both families, on
// a port of the system's choice.
int listener(int family, const char* address = "127.0.0.1") {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage a{};
  socklen_t n = 0;
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, address, &v4.sin_addr);
    n = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_any;  // both families, as a dual-stack server listens
    n = sizeof v6;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A client socket owned by uid, connected to the listener at the address.
int clientAs(uid_t uid, int listening, int family, const char* address) {
  sockaddr_storage bound{};
  socklen_t n = sizeof bound;
  getsockname(listening, reinterpret_cast<sockaddr*>(&bound), &n);
  const uid_t was = static_cast<uid_t>(setfsuid(uid));
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setfsuid(was);
  sockaddr_storage to{};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(to);
    v4.sin_family = AF_INET;
    v4.sin_port = reinterpret_cast<sockaddr_in&>(bound).sin_port;
    inet_pton(AF_INET, address, &v4.sin_addr);
    n = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(to);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = reinterpret_cast<sockaddr_in6&>(bound).sin6_port;
    inet_pton(AF_INET6, address, &v6.sin6_addr);
    n = sizeof v6;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), n) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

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
    Fd server(listener(c.listenFamily, c.address));
    ASSERT_GE(server.fd, 0);
    for (const uid_t uid : {kOtherUid, uid_t{0}}) {
      Fd client(clientAs(uid, server.fd, c.clientFamily, c.address));
      ASSERT_GE(client.fd, 0);
      Fd accepted(accept(server.fd, nullptr, nullptr));
      ASSERT_GE(accepted.fd, 0);
      EXPECT_EQ(std::optional<uint32_t>(uid), platform::loopbackPeerUid(accepted.fd)) << uid;
    }
  }
}

TEST(SocketPeer, AClientThatClosedItsSocketHasNoOwner) {
  Fd server(listener(AF_INET));
  ASSERT_GE(server.fd, 0);
  const int client = clientAs(kOtherUid, server.fd, AF_INET, "127.0.0.1");
  ASSERT_GE(client, 0);
  Fd accepted(accept(server.fd, nullptr, nullptr));
  ASSERT_EQ(std::optional<uint32_t>(kOtherUid), platform::loopbackPeerUid(accepted.fd));
  close(client);
  // The closed socket lingers without its program, and later in TIME_WAIT
  // with owner 0: it must never pass for anyone's, least of all root's.
  EXPECT_EQ(std::nullopt, platform::loopbackPeerUid(accepted.fd));
  EXPECT_EQ(std::nullopt, platform::loopbackPeerUid(server.fd)) << "a listener has no peer";
  EXPECT_EQ(std::nullopt, platform::loopbackPeerUid(-1));
}

}  // namespace
