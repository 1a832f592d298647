#include "platform/net/socket_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs/files.h"

namespace platform {

namespace {

// One end of a connection: an IPv6 address (IPv4 in its mapped form) and a port.
struct End {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  bool operator==(const End&) const = default;
};

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<End> endOf(const sockaddr_storage& a) {
  End e;
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    std::memcpy(e.address.data(), kMappedPrefix, 12);
    std::memcpy(e.address.data() + 12, &v4.sin_addr, 4);
    e.port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    std::memcpy(e.address.data(), &v6.sin6_addr, 16);
    e.port = ntohs(v6.sin6_port);
  } else {
    return std::nullopt;
  }
  return e;
}

bool isLoopback(const End& e) {
  static constexpr std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return e.address == kLoopback6 || (std::memcmp(e.address.data(), kMappedPrefix, 12) == 0 && e.address[12] == 127);
}

bool hexNumber(std::string_view text, uint32_t& out) {
  if (text.empty() || text.size() > 8) return false;
  out = 0;
  for (char c : text) {
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    out = out << 4 | static_cast<uint32_t>(d);
  }
  return true;
}

// "0100007F:1F90" (IPv4) or 32 digits and a port (IPv6): the kernel prints
// each 32-bit word of the address as it lies in memory, read as a number of
// this machine's byte order, and the port as a number.
std::optional<End> parseEnd(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, colon);
  uint32_t port = 0;
  if ((address.size() != 8 && address.size() != 32) || !hexNumber(text.substr(colon + 1), port) || port > 0xffff)
    return std::nullopt;
  End e;
  e.port = static_cast<uint16_t>(port);
  const size_t words = address.size() / 8;
  uint8_t* out = e.address.data() + (words == 1 ? 12 : 0);
  if (words == 1) std::memcpy(e.address.data(), kMappedPrefix, 12);
  for (size_t w = 0; w < words; ++w) {
    uint32_t word = 0;
    if (!hexNumber(address.substr(w * 8, 8), word)) return std::nullopt;
    std::memcpy(out + 4 * w, &word, 4);
  }
  return e;
}

// The whitespace-separated fields of a line.
std::array<std::string_view, 10> fieldsOf(std::string_view line, size_t& count) {
  std::array<std::string_view, 10> fields{};
  count = 0;
  size_t i = 0;
  while (count < fields.size()) {
    i = line.find_first_not_of(" \t", i);
    if (i == std::string_view::npos) break;
    const size_t end = line.find_first_of(" \t", i);
    fields[count++] = line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (end == std::string_view::npos) break;
    i = end;
  }
  return fields;
}

// Looks through one table for the socket whose ends are (peer, local).
// Counts the matches; the uid of the last is left in uid.
void searchTable(const std::string& path, const End& peer, const End& local, int& matches, uint32_t& uid) {
  std::string table;
  if (!readWholeFile(path, table).ok()) return;
  std::string_view rest(table);
  bool header = true;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (std::exchange(header, false)) continue;
    // sl local rem st queues timer retransmits uid timeout inode
    size_t count = 0;
    const auto f = fieldsOf(line, count);
    if (count < 10) continue;
    const std::optional<End> own = parseEnd(f[1]), other = parseEnd(f[2]);
    if (!own || !other || !(*own == peer) || !(*other == local)) continue;
    const std::string_view ownerText = f[7], inode = f[9];
    // A socket without an inode is one its program has closed already; once
    // it lingers in TIME_WAIT its owner shows as 0, which is no account.
    if (inode == "0" || inode.find_first_not_of("0123456789") != std::string_view::npos ||
        ownerText.empty() || ownerText.size() > 10 || ownerText.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    const unsigned long long value = std::stoull(std::string(ownerText));
    if (value > 0xffffffffULL) continue;
    ++matches;
    uid = static_cast<uint32_t>(value);
  }
}

}  // namespace

std::optional<uint32_t> loopbackPeerUid(int connectedSocket) {
  sockaddr_storage peerAddress{}, localAddress{};
  socklen_t peerLength = sizeof peerAddress, localLength = sizeof localAddress;
  if (getpeername(connectedSocket, reinterpret_cast<sockaddr*>(&peerAddress), &peerLength) != 0 ||
      getsockname(connectedSocket, reinterpret_cast<sockaddr*>(&localAddress), &localLength) != 0)
    return std::nullopt;
  const std::optional<End> peer = endOf(peerAddress), local = endOf(localAddress);
  if (!peer || !local || !isLoopback(*peer)) return std::nullopt;
  int matches = 0;
  uint32_t uid = 0;
  searchTable("/proc/net/tcp", *peer, *local, matches, uid);
  searchTable("/proc/net/tcp6", *peer, *local, matches, uid);
  // Two sockets cannot share both ends; a table that says so is not trusted.
  if (matches != 1) return std::nullopt;
  return uid;
}

uint32_t effectiveUid() { return static_cast<uint32_t>(geteuid()); }

}  // namespace platform
