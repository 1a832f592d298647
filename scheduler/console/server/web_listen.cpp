// Listening sockets, the access-control list and accepting a connection.
//
// A port given alone listens on the loopback addresses only (127.0.0.1 and
// ::1): the console is reached from this computer unless an operator names
// another address ("0.0.0.0:3443s", "192.0.2.7:3443s", "[::]:3443s").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "scheduler/console/server/web_internal.h"

namespace vorn::console {

namespace {

struct PortEntry {
  std::vector<sockaddr_storage> addresses;
  bool tls = false;
};

// The address comes in network byte order and is stored as it is, while the port comes in host
// order and is converted here. Callers holding a host-order constant such as INADDR_LOOPBACK must
// pass it through htonl first.
sockaddr_storage ipv4Address(in_addr_t address, int port) {
  sockaddr_storage storage{};
  auto* a = reinterpret_cast<sockaddr_in*>(&storage);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  a->sin_addr.s_addr = address;
  return storage;
}

sockaddr_storage ipv6Address(const in6_addr& address, int port) {
  sockaddr_storage storage{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(static_cast<uint16_t>(port));
  a->sin6_addr = address;
  return storage;
}

// The port and its suffix after the address: digits, then the end, 's'
// (TLS) or 'p' (plain).
bool parsePortPart(std::string_view text, int& port, bool& tls) {
  // The loop stops as soon as the value passes 65535, so a long run of digits can't overflow the
  // int: "65536" ends at 65536 and is refused by the range check.
  size_t i = 0;
  port = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && port <= 65535) port = port * 10 + (text[i++] - '0');
  if (i == 0 || port < 1 || port > 65535) return false;
  tls = i < text.size() && text[i] == 's';
  if (i < text.size() && (text[i] == 's' || text[i] == 'p')) ++i;
  // At most one suffix letter is consumed, so "3443s" passes, while "3443sp" leaves a character
  // over and fails.
  return i == text.size();
}

// Tries the bracketed IPv6 form first, because its address contains colons that the IPv4 split
// would trip on. For "[::]:3443s", "]:" is found at 3, the host is "::" and the port part "3443s".
// False means the entry is invalid.
bool parsePortEntry(std::string_view entry, PortEntry& ports) {
  int port = 0;
  if (!entry.empty() && entry[0] == '[') {
    const size_t close = entry.find("]:");
    if (close == std::string_view::npos) return false;
    in6_addr address{};
    const std::string host(entry.substr(1, close - 1));
    if (inet_pton(AF_INET6, host.c_str(), &address) != 1 || !parsePortPart(entry.substr(close + 2), port, ports.tls))
      return false;
    ports.addresses.push_back(ipv6Address(address, port));
    return true;
  }
  const size_t colon = entry.find(':');
  if (colon != std::string_view::npos) {
    in_addr address{};
    const std::string host(entry.substr(0, colon));
    if (inet_pton(AF_INET, host.c_str(), &address) != 1 || !parsePortPart(entry.substr(colon + 1), port, ports.tls))
      return false;
    ports.addresses.push_back(ipv4Address(address.s_addr, port));
    return true;
  }
  if (!parsePortPart(entry, port, ports.tls)) return false;
  // The IPv4 address must come first: setPortsOption forgives a failure only for the second
  // address of a pair.
  ports.addresses.push_back(ipv4Address(htonl(INADDR_LOOPBACK), port));
  ports.addresses.push_back(ipv6Address(in6addr_loopback, port));
  return true;
}

socklen_t addressLength(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Returns a bound, listening descriptor that the caller owns, or -1 with errno telling why. It is
// non-blocking because acceptNewConnection accepts until nothing is left and must not hang there.
[[nodiscard]] int openListener(const sockaddr_storage& address) {
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // Lets the server bind its port again after a restart while old connections still linger in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), addressLength(address)) != 0 ||
      listen(fd, kListenBacklog) != 0) {
    // close may overwrite errno, which setPortsOption reads to choose between skipping the address
    // and failing.
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// The IPv4 address an access list judges, host order: an IPv6 client is
// judged by its mapped IPv4 address, ::1 as 127.0.0.1; any other IPv6
// address has none.
bool ipv4Of(const sockaddr_storage& remote, uint32_t& out) {
  if (remote.ss_family == AF_INET) {
    out = ntohl(reinterpret_cast<const sockaddr_in&>(remote).sin_addr.s_addr);
    return true;
  }
  // Any family but AF_INET is read as IPv6. An all-zero record is neither loopback nor mapped, so
  // it ends in false.
  const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(remote).sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&a)) {
    out = INADDR_LOOPBACK;
    return true;
  }
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    out = (uint32_t{a.s6_addr[12]} << 24) | (uint32_t{a.s6_addr[13]} << 16) | (uint32_t{a.s6_addr[14]} << 8) | a.s6_addr[15];
    return true;
  }
  return false;
}

}  // namespace

std::array<uint8_t, 16> addressBytes(const sockaddr_storage& address) {
  std::array<uint8_t, 16> bytes{};
  if (address.ss_family == AF_INET) {
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
  } else if (address.ss_family == AF_INET6) {
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
  }
  return bytes;
}

std::string clientAddressText(const sockaddr_storage& address) {
  // The preset text is what remains for an address of neither family.
  char text[INET6_ADDRSTRLEN] = "0.0.0.0";
  if (address.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  else if (address.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
  return text;
}

int socketPort(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

// Opens a listener for each address in the comma-separated list, all or nothing: on a failure the
// ones already opened are closed again. An empty list opens none and succeeds, and a trailing
// comma is accepted, but an empty entry between commas is invalid.
bool setPortsOption(WebServerContext& ctx) {
  const std::string ports = ctx.options[kListeningPorts].value_or("");
  size_t start = 0;
  while (start < ports.size()) {
    size_t comma = ports.find(',', start);
    if (comma == std::string::npos) comma = ports.size();
    const std::string entry = ports.substr(start, comma - start);
    start = comma + 1;
    PortEntry ports;
    if (!parsePortEntry(entry, ports)) {
      reportError(nullptr, "%s: %s: invalid listening port. Expecting list of: %s", "set_ports_option", entry.c_str(),
                  "[IP_ADDRESS:]PORT[s|p]");
      closeListeners(ctx);
      return false;
    }
    // The TLS context has to exist by now, which is why webServerStart calls setSslOption before
    // this function.
    if (ports.tls && (!ctx.serverTls || !ctx.options[kSslCertificate])) {
      reportError(nullptr, "Cannot add SSL socket, is -ssl_certificate option set?");
      closeListeners(ctx);
      return false;
    }
    for (size_t i = 0; i < ports.addresses.size(); ++i) {
      const int fd = openListener(ports.addresses[i]);
      if (fd < 0) {
        // The loopback pair: a computer without IPv6 still serves 127.0.0.1.
        if (i == 1 && ports.addresses.size() == 2 && errno == EAFNOSUPPORT) continue;
        // The same allowance where IPv6 is supported but ::1 is not assigned to any interface. An
        // address named explicitly is alone in its entry, so its failure is always fatal.
        if (i == 1 && ports.addresses.size() == 2 && errno == EADDRNOTAVAIL) continue;
        reportError(nullptr, "%s: cannot bind to %s: %s", "set_ports_option", entry.c_str(), std::strerror(errno));
        closeListeners(ctx);
        return false;
      }
      ServerSocket listener;
      listener.fd = fd;
      listener.local = ports.addresses[i];
      listener.tls = ports.tls;
      // Recorded at once, so that a failure on a later address or entry closes this socket too.
      ctx.listeners.push_back(listener);
    }
  }
  return true;
}

void closeListeners(WebServerContext& ctx) {
  for (ServerSocket& s : ctx.listeners)
    if (s.fd >= 0) close(s.fd);
  // Emptying the list makes a second call harmless: shutDown and the context's destructor both
  // call this.
  ctx.listeners.clear();
}

int checkAcl(std::string_view list, const sockaddr_storage& remote) {
  uint32_t address = 0;
  const bool hasV4 = ipv4Of(remote, address);
  // Refusal is the default, so an empty list admits nobody, and a client without an IPv4 form is
  // refused whatever the entries say.
  char allowed = '-';
  size_t start = 0;
  while (start < list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string entry(list.substr(start, comma - start));
    start = comma + 1;
    char flag = 0;
    int a = 0, b = 0, c = 0, d = 0, n = 0, mask = 32;
    // %n stores how many characters were read and is not counted in the result, hence 5. The
    // position n then shows whether a "/mask" follows; without one the mask stays 32, a single
    // host.
    if (std::sscanf(entry.c_str(), "%c%d.%d.%d.%d%n", &flag, &a, &b, &c, &d, &n) != 5) {
      reportError(nullptr, "%s: subnet must be [+|-]x.x.x.x[/x]", "check_acl");
      return -1;
    }
    if (flag != '+' && flag != '-') {
      reportError(nullptr, "%s: flag must be + or -: [%s]", "check_acl", entry.c_str());
      return -1;
    }
    if (a < 0 || a > 255 || b < 0 || b > 255 || c < 0 || c > 255 || d < 0 || d > 255) {
      reportError(nullptr, "%s: bad ip address: [%s]", "check_acl", entry.c_str());
      return -1;
    }
    if (entry.size() > static_cast<size_t>(n)) {
      if (std::sscanf(entry.c_str() + n, "/%d", &mask) != 1 || mask < 0 || mask > 32) {
        reportError(nullptr, "%s: bad subnet mask: %d [%s]", "check_acl", mask, entry.c_str());
        return -1;
      }
    }
    const uint32_t net = (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
    // A shift by 32 is undefined for a 32-bit value, so mask 0 is handled apart. Mask 16 gives
    // 0xffff0000, and mask 32 keeps every bit.
    const uint32_t bits = mask == 0 ? 0 : 0xffffffffu << (32 - mask);
    if (hasV4 && (address & bits) == (net & bits)) allowed = flag;
  }
  return allowed == '+' ? 1 : 0;
}

void acceptNewConnection(WebServerContext& ctx, const ServerSocket& listener) {
  // What the backlog holds now, a bounded batch per wait slice.
  for (int batch = 0; batch < kListenBacklog; ++batch) {
    ServerSocket accepted;
    socklen_t length = sizeof accepted.remote;
    accepted.fd = accept4(listener.fd, reinterpret_cast<sockaddr*>(&accepted.remote), &length,
                          SOCK_CLOEXEC | SOCK_NONBLOCK);
    // Usually just means the backlog is empty. Other failures also end the batch, and the next
    // wait slice tries again.
    if (accepted.fd < 0) return;
    const auto& acl = ctx.options[kAccessControlList];
    // Comparing with 1 refuses on a malformed list as well as on a plain no. ServerSocket does not
    // close its descriptor by itself, so this path has to.
    if (acl && checkAcl(*acl, accepted.remote) != 1) {
      reportError(nullptr, "%s: %s is not allowed to connect", "accept_new_connection",
                  clientAddressText(accepted.remote).c_str());
      close(accepted.fd);
      continue;
    }
    const int on = 1;
    setsockopt(accepted.fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // Every wait of the connection is bounded by the worker's own deadline,
    // so the socket itself never blocks.
    accepted.local = listener.local;
    accepted.tls = listener.tls;
    // The peer must be set before the connection is held, since enqueueSocket later counts the
    // worker share under this key.
    accepted.peer = peerOf(accepted);
    holdConnection(ctx, accepted);
  }
}

}  // namespace vorn::console
