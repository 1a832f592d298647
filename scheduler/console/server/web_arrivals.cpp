// The waiting room between accept and the workers: an accepted connection
// is held by the master until its first bytes (a TLS hello or a request
// line) arrive, and only then queued for a worker. A connection that sends
// nothing within the head timeout is closed, and one peer holds at most
// kMaxWaitingPerPeer waiting connections (its oldest goes first), so idle
// connections never occupy the workers that requests which have arrived need.
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "scheduler/console/server/web_internal.h"

namespace vorn::console {

namespace {

// The same client address (ports aside).
bool samePeer(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  if (a.ss_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
  return true;
}

void closeWaitingAt(WebServerContext& ctx, size_t index) {
  close(ctx.waiting[index].socket.fd);
  ctx.waiting.erase(ctx.waiting.begin() + static_cast<std::ptrdiff_t>(index));
}

// Closes the oldest waiting connection of the peer once it holds its share,
// and the oldest of all once the room is full.
void makeRoomFor(WebServerContext& ctx, const sockaddr_storage& peer) {
  size_t count = 0, oldest = ctx.waiting.size();
  for (size_t i = 0; i < ctx.waiting.size(); ++i) {
    if (!samePeer(ctx.waiting[i].socket.remote, peer)) continue;
    if (count++ == 0) oldest = i;
  }
  if (count >= static_cast<size_t>(kMaxWaitingPerPeer)) closeWaitingAt(ctx, oldest);
  if (ctx.waiting.size() >= static_cast<size_t>(kMaxWaiting)) closeWaitingAt(ctx, 0);
}

// Closes what sent nothing within the head timeout. A connection whose bytes
// came while the queue was full waits for its place instead.
void dropExpired(WebServerContext& ctx) {
  const Clock::time_point now = Clock::now();
  for (size_t i = ctx.waiting.size(); i-- > 0;)
    if (!ctx.waiting[i].arrived && ctx.waiting[i].until <= now) closeWaitingAt(ctx, i);
}

}  // namespace

void holdConnection(WebServerContext& ctx, const ServerSocket& accepted) {
  makeRoomFor(ctx, accepted.remote);
  ctx.waiting.push_back({accepted, Clock::now() + ctx.headTimeout});
}

void admitArrivals(WebServerContext& ctx) {
  dropExpired(ctx);
  // While the queue is full the waiting connections are not polled: they
  // stay ready, and would only turn the wait into a spin.
  const bool room = queueHasRoom(ctx);
  std::vector<pollfd> fds;
  for (const ServerSocket& s : ctx.listeners) fds.push_back({s.fd, POLLIN, 0});
  if (room)
    for (const WaitingSocket& w : ctx.waiting) fds.push_back({w.socket.fd, POLLIN, 0});
  if (poll(fds.data(), fds.size(), kWaitSliceMs) <= 0) return;
  // The arrivals first, oldest first (a full queue keeps the rest waiting),
  // then the new connections.
  std::vector<WaitingSocket> still;
  bool queueing = true;
  for (size_t i = 0; i < ctx.waiting.size(); ++i) {
    const size_t at = ctx.listeners.size() + i;
    const bool arrived = at < fds.size() && fds[at].revents != 0;
    queueing = queueing && (!arrived || enqueueSocket(ctx, ctx.waiting[i].socket));
    if (!arrived || !queueing) still.push_back(ctx.waiting[i]);
    if (arrived && !queueing) still.back().arrived = true;
  }
  ctx.waiting.swap(still);
  for (size_t i = 0; i < ctx.listeners.size() && !serverStopping(ctx); ++i)
    if (fds[i].revents & POLLIN) acceptNewConnection(ctx, ctx.listeners[i]);
}

void closeWaiting(WebServerContext& ctx) {
  for (const WaitingSocket& w : ctx.waiting) close(w.socket.fd);
  ctx.waiting.clear();
}

}  // namespace vorn::console
