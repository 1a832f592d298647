// Outbound TCP reachability: the stand-in for the Winsock calls of the
// connection test. Names resolve for IPv4 and IPv6 alike; each address the
// lookup gives is tried in turn until one accepts the connection.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

enum class ConnectOutcome {
  kSent = 0,          // connected and the bytes were sent
  kNoAddress = 2,     // the name did not resolve (or was empty)
  kNoSocket = 3,      // no socket could be made for any address
  kNoConnection = 4,  // every address refused or timed out
  kSendFailed = 5,    // connected, but the bytes could not be sent
};

// Connects to host:port (each attempt bounded by timeoutSeconds), sends the
// bytes and closes. address receives the numeric form of the last address
// tried, or stays empty when the name gave none. Port 0 is refused as
// kNoConnection without any traffic.
[[nodiscard]] ConnectOutcome connectAndSend(const std::string& host, uint16_t port, std::string_view bytes, std::string& address,
                              int timeoutSeconds = 10);

}  // namespace platform
