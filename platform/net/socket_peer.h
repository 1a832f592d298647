// Who is at the other end of a TCP connection made on this computer.
//
// The kernel lists every TCP socket of the network namespace with the uid
// that owns it (/proc/net/tcp and /proc/net/tcp6). A client on loopback
// holds the socket whose local end is our connection's remote end and whose
// remote end is our local end; its owner is the account that made it.
#pragma once
#include <cstdint>
#include <optional>

namespace platform {

// The uid owning the client's socket of a connected TCP socket whose peer is
// on loopback (127.0.0.0/8 or ::1, IPv4-mapped or not). Nothing when the peer
// is elsewhere, or when its socket is not found whole (it was closed: a
// closed socket lingers for a while, listed as owned by 0, and must never
// count as root's).
[[nodiscard]] std::optional<uint32_t> loopbackPeerUid(int connectedSocket);

// The effective uid of this process.
[[nodiscard]] uint32_t effectiveUid();

}  // namespace platform
