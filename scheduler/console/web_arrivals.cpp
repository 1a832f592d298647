// The waiting room between accept and the workers: an accepted connection
// is held by the master until its first bytes (a TLS hello or a request
// line) arrive, and only then queued for a worker. A connection that sends
// nothing within the head timeout is closed, and one peer holds at most
// kMaxWaitingPerPeer waiting connections (its oldest goes first), so idle
// connections never occupy the workers that requests which have arrived need.
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "scheduler/console/web_internal.h"

namespace vorn::console {

namespace {

bool samePeer(const sockaddr_storage& a, const sockaddr_storage& b) {
  return clientAddressText(a) == clientAddressText(b);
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

// Closes what waited past the head timeout.
void dropExpired(WebServerContext& ctx) {
  const Clock::time_point now = Clock::now();
  for (size_t i = ctx.waiting.size(); i-- > 0;)
    if (ctx.waiting[i].until <= now) closeWaitingAt(ctx, i);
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
  // The arrivals first (their indexes shift as they leave), then the new
  // connections.
  for (size_t i = fds.size(); i-- > ctx.listeners.size();) {
    if (fds[i].revents == 0) continue;
    const size_t index = i - ctx.listeners.size();
    if (!enqueueSocket(ctx, ctx.waiting[index].socket)) break;
    ctx.waiting.erase(ctx.waiting.begin() + static_cast<std::ptrdiff_t>(index));
  }
  for (size_t i = 0; i < ctx.listeners.size() && !serverStopping(ctx); ++i)
    if (fds[i].revents & POLLIN) acceptNewConnection(ctx, ctx.listeners[i]);
}

void closeWaiting(WebServerContext& ctx) {
  for (const WaitingSocket& w : ctx.waiting) close(w.socket.fd);
  ctx.waiting.clear();
}

}  // namespace vorn::console
