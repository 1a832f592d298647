/*
 * Picks the TCP port for the web console by probing with real sockets. chooseConsolePort takes the
 * configured port or lets firstFreeConsolePort step through candidates, each judged by testTcpPort
 * with a connect and then a bind. The probe sockets are closed again, so a result describes only
 * the moment of the probe.
 */
#include "scheduler/service/console_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "engine/foundation/text/printf_text.h"
#include "platform/fs/owned_fd.h"
#include "scheduler/service/service_log.h"

namespace vorn::service {

namespace {

// A socket descriptor closed on every path.
platform::OwnedFd newSocket() { return platform::OwnedFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

sockaddr_in addressOf(uint32_t host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(host);
  return a;
}

bool answersOnLoopback(int port, bool& failed) {
  const platform::OwnedFd s = newSocket();
  // Sets failed and returns false in one expression, so a false result means "no answer" only
  // while failed is still false.
  if (!s.isOpen()) return !(failed = true);
  const sockaddr_in a = addressOf(INADDR_LOOPBACK, port);
  return connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

bool bindsEverywhere(int port, bool& failed) {
  const platform::OwnedFd s = newSocket();
  if (!s.isOpen()) return !(failed = true);
  // A port left in TIME_WAIT by an earlier console is free to serve again.
  const int on = 1;
  setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = addressOf(INADDR_ANY, port);
  // Any bind error counts, so a low port the account may not bind is also reported as used.
  return bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace

int testTcpPort(std::string& message, int port) {
  // Shows the port actually probed, since addressOf cuts it to 16 bits as well: 65979 is tested
  // and shown as 443.
  const int shown = static_cast<uint16_t>(port);
  bool failed = false;
  const bool used = answersOnLoopback(port, failed) || (!failed && !bindsEverywhere(port, failed));
  if (failed) {
    message = textf("Error encountered testing port %d", shown);
    return kPortNoSocket;
  }
  message = used ? textf("Port %d is being used!", shown) : textf("Port %d appears to be available.", shown);
  return used ? kPortInUse : kPortFree;
}

int firstFreeConsolePort(int from) {
  std::string message;
  // From 3443 the last candidate is 65443. A start of zero or below tries nothing and returns 0.
  for (int port = from; port > 0 && port < kConsolePortLimit; port += kConsolePortStep) {
    if (testTcpPort(message, port) == kPortFree) return port;
    printServiceLog(kSvcInfo, "TCPport %d in use, will try +1000\n", port);
  }
  return 0;
}

int chooseConsolePort(ServiceState& state) {
  // Held through the whole search, so other holders of this lock do not see GUITCP and tcpPort
  // half updated.
  std::lock_guard<std::mutex> guard(state.settingsLock);
  ServiceSettings& s = state.settings;
  // After a successful search GUITCP is no longer 0, so a second call on the same settings returns
  // that port without probing.
  if (s.config.GUITCP != 0) {
    printServiceLog(kSvcInfo, "Using TCPport from INI = %d\n", s.config.GUITCP);
    state.params.tcpPort = static_cast<uint32_t>(s.config.GUITCP);
    return s.config.GUITCP;
  }
  const int stored = static_cast<int>(state.params.tcpPort);
  printServiceLog(kSvcInfo, "Using registry TCPport = %d\n", stored);
  // The search only goes upwards: a stored 5443 never leads back to 3443, while a stored 70000 is
  // out of range and starts at 3443.
  const int from = stored > 0 && stored < kConsolePortLimit ? stored : kFirstConsolePort;
  const int port = firstFreeConsolePort(from);
  state.params.tcpPort = static_cast<uint32_t>(port);
  // The reads show the port in use; the INI file keeps only a port the user set.
  s.config.GUITCP = port;
  s.config.GUITCPFromService = true;
  if (port == 0) {
    printServiceLog(kSvcError, "No free TCP port from %d up to %d: the web console cannot be served\n", from,
                    kConsolePortLimit);
    return 0;
  }
  printServiceLog(kSvcInfo, "Using TCPport %d\n", port);
  return port;
}

}  // namespace vorn::service
