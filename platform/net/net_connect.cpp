/*
 * Opens a TCP connection to a named host and sends it one block of bytes. connectAndSend screens
 * the name, resolves it, then walks the resulting addresses in the resolver's order until one
 * connects. The timeout applies to the wait for each connection, not to the name lookup or the
 * sending, so a call with several silent addresses can last several timeouts.
 */
#include "platform/net/net_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/fs/owned_fd.h"

namespace platform {

namespace {

// Frees the lookup result on whichever return path connectAndSend takes.
struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

std::string numericAddress(const addrinfo& a) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = a.ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a.ai_addr)->sin6_addr)
                                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a.ai_addr)->sin_addr);
  return inet_ntop(a.ai_family, raw, text, sizeof text) != nullptr ? std::string(text) : std::string();
}

// A non-blocking connect that waits at most the given time for the answer.
bool connectWithin(int fd, const addrinfo& a, int timeoutSeconds) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do ready = poll(&p, 1, timeoutSeconds * 1000);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    // poll reports the socket ready when the attempt has ended, whether it worked or not; SO_ERROR
    // tells which.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }
  // Puts the original flags back, so that sendAll's send can block when the buffer is full instead
  // of failing with EAGAIN.
  return fcntl(fd, F_SETFL, flags) == 0;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a connection closed by the peer come back as an error rather than a
    // SIGPIPE that could end the process. send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A name that cannot be a host name never resolves: it is turned down here,
// before the resolver would send it anywhere. Address literals (IPv6 with
// ':') pass to the resolver as they are.
bool plausibleHostName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.find(':') != std::string::npos) return true;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      // Refuses an empty label, as in ".a" or "a..b". A single trailing dot, as in "a.b.", passes
      // because no further dot follows it.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
    if (!allowed || ++label > 63) return false;
  }
  return true;
}

}  // namespace

ConnectOutcome connectAndSend(const std::string& host, uint16_t port, std::string_view bytes, std::string& address,
                              int timeoutSeconds) {
  address.clear();
  if (!plausibleHostName(host)) return ConnectOutcome::kNoAddress;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  AddressList list;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list.head) != 0 || list.head == nullptr)
    return ConnectOutcome::kNoAddress;
  if (port == 0) {
    address = numericAddress(*list.head);
    return ConnectOutcome::kNoConnection;
  }
  // Stays kNoSocket only while no address got as far as a connect. If one address has no socket
  // and another refuses, the result is kNoConnection.
  ConnectOutcome outcome = ConnectOutcome::kNoSocket;
  for (const addrinfo* a = list.head; a != nullptr; a = a->ai_next) {
    address = numericAddress(*a);
    const OwnedFd socket(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!socket.isOpen()) continue;
    if (!connectWithin(socket.get(), *a, timeoutSeconds)) {
      outcome = ConnectOutcome::kNoConnection;
      continue;
    }
    // The first connection decides the outcome: a failed send is not tried again on the next
    // address, as part of the bytes may already have gone out.
    return sendAll(socket.get(), bytes) ? ConnectOutcome::kSent : ConnectOutcome::kSendFailed;
  }
  return outcome;
}

}  // namespace platform
