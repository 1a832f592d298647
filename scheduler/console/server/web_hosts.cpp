// The names the console answers to. A web page elsewhere can make its own
// name lead to this computer (its DNS answers 127.0.0.1 a moment after the
// page loaded), and the browser then sends the console requests as that
// page's own, with its name in Host. So a request is answered only when its
// Host is a loopback name or address, an address of the connection's own
// end, this computer's name or fully qualified name, or a name the
// administrator added (INI GUIhosts). A request without Host names nothing
// a page could have chosen: browsers always send it.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "engine/foundation/text/text.h"
#include "platform/host/identity.h"
#include "scheduler/console/server/web_internal.h"

namespace vorn::console {

namespace {

// The name or address of a Host value without its port, lower case and
// without a final dot; empty when the value does not read as one.
std::string hostPart(std::string_view value) {
  std::string_view name, rest;
  if (!value.empty() && value.front() == '[') {
    const size_t close = value.find(']');
    if (close == std::string_view::npos) return {};
    name = value.substr(1, close - 1);
    rest = value.substr(close + 1);
  } else {
    const size_t colon = value.find(':');
    name = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (!rest.empty() && (rest.size() < 2 || rest.size() > 6 || rest[0] != ':' ||
                        rest.find_first_not_of("0123456789", 1) != std::string_view::npos))
    return {};
  std::string host(name);
  lowerCaseInPlace(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

bool isLoopbackName(std::string_view host) {
  constexpr std::string_view kLocal = ".localhost";
  return host == "localhost" ||
         (host.size() > kLocal.size() && host.substr(host.size() - kLocal.size()) == kLocal);
}

// An address literal (IPv4, or IPv6 without its brackets) that is a loopback
// address or the connection's own end.
bool isAddressOfThisEnd(const WebServerConnection& conn, const std::string& host) {
  sockaddr_storage literal{};
  if (inet_pton(AF_INET, host.c_str(), &reinterpret_cast<sockaddr_in&>(literal).sin_addr) == 1)
    literal.ss_family = AF_INET;
  else if (inet_pton(AF_INET6, host.c_str(), &reinterpret_cast<sockaddr_in6&>(literal).sin6_addr) == 1)
    literal.ss_family = AF_INET6;
  else
    return false;
  const std::array<uint8_t, 16> bytes = addressBytes(literal);
  static constexpr std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (bytes == kLoopback6 || (bytes[10] == 0xff && bytes[11] == 0xff && bytes[12] == 127 &&
                              std::all_of(bytes.begin(), bytes.begin() + 10, [](uint8_t b) { return b == 0; })))
    return true;
  sockaddr_storage own{};
  socklen_t length = sizeof own;
  return getsockname(conn.client.fd, reinterpret_cast<sockaddr*>(&own), &length) == 0 && addressBytes(own) == bytes;
}

// The names the administrator added: separated by commas or blanks.
bool isConfiguredName(const WebServerConnection& conn, const std::string& host) {
  if (!conn.ctx->service) return false;
  std::string names;
  {
    std::lock_guard<std::mutex> guard(conn.ctx->service->settingsLock);
    names = conn.ctx->service->settings.config.GUIhosts;
  }
  size_t start = 0;
  while ((start = names.find_first_not_of(", \t", start)) != std::string::npos) {
    const size_t end = std::min(names.find_first_of(", \t", start), names.size());
    if (hostPart(std::string_view(names).substr(start, end - start)) == host) return true;
    start = end;
  }
  return false;
}

}  // namespace

std::vector<std::string> ownHostNames() {
  std::vector<std::string> names;
  for (std::string name : {platform::hostName(), platform::fullHostName()}) {
    name = hostPart(name);
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

bool hostNamesThisComputer(const WebServerConnection& conn, std::string_view value) {
  const std::string host = hostPart(value);
  if (host.empty()) return false;
  if (isLoopbackName(host) || isAddressOfThisEnd(conn, host)) return true;
  const std::vector<std::string>& own = conn.ctx->ownNames;
  return std::find(own.begin(), own.end(), host) != own.end() || isConfiguredName(conn, host);
}

}  // namespace vorn::console
