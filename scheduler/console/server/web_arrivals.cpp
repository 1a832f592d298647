// The waiting room between accept and the workers: an accepted connection
// is held by the master until its first bytes (a TLS hello or a request
// line) arrive, and only then queued for a worker, and only while its peer
// holds fewer connections in the queue and the workers than its share. A
// connection that sends nothing within the head timeout is closed, one that
// has sent but found no worker within the request timeout as well, and one
// peer holds at most kMaxWaitingPerPeer waiting connections (its oldest goes
// first). So idle connections never occupy the workers that requests which
// have arrived need, and no peer, however many connections it opens and
// however slowly it sends, holds the workers that the others need.
#include <poll.h>
#include <unistd.h>

#include "platform/net/socket_peer.h"
#include "scheduler/console/server/web_internal.h"

namespace vorn::console {

namespace {

void closeWaitingAt(WebServerContext& ctx, size_t index) {
  close(ctx.waiting[index].socket.fd);
  ctx.waiting.erase(ctx.waiting.begin() + static_cast<std::ptrdiff_t>(index));
}

// Closes the oldest waiting connection of the peer once it holds its share,
// and the oldest of all once the room is full.
void makeRoomFor(WebServerContext& ctx, const PeerKey& peer) {
  size_t count = 0, oldest = ctx.waiting.size();
  for (size_t i = 0; i < ctx.waiting.size(); ++i) {
    if (ctx.waiting[i].socket.peer != peer) continue;
    if (count++ == 0) oldest = i;
  }
  if (count >= static_cast<size_t>(kMaxWaitingPerPeer)) closeWaitingAt(ctx, oldest);
  if (ctx.waiting.size() >= static_cast<size_t>(kMaxWaiting)) closeWaitingAt(ctx, 0);
}

// Closes what sent nothing within the head timeout, and what sent but found
// no worker within the request timeout.
void dropExpired(WebServerContext& ctx) {
  const Clock::time_point now = Clock::now();
  for (size_t i = ctx.waiting.size(); i-- > 0;) {
    const WaitingSocket& w = ctx.waiting[i];
    if (w.accepted + (w.arrived ? ctx.requestTimeout : ctx.headTimeout) <= now) closeWaitingAt(ctx, i);
  }
}

// Empties the wake-up counter the workers write to.
void takeWakeUps(WebServerContext& ctx) {
  uint64_t count = 0;
  (void)!read(ctx.wakeFd, &count, sizeof count);
}

// Hands the connections whose bytes came to the workers, oldest first, each
// within its peer's share, until the queue is full.
void queueArrived(WebServerContext& ctx) {
  std::vector<WaitingSocket> still;
  still.reserve(ctx.waiting.size());
  bool queueFull = false;
  for (const WaitingSocket& w : ctx.waiting) {
    if (w.arrived && !queueFull) {
      const Admission admission = enqueueSocket(ctx, w.socket);
      if (admission == Admission::kQueued) continue;
      queueFull = admission == Admission::kQueueFull;
    }
    still.push_back(w);
  }
  ctx.waiting.swap(still);
}

}  // namespace

PeerKey peerOf(const ServerSocket& accepted) {
  PeerKey peer;
  if (const std::optional<uint32_t> uid = platform::loopbackPeerUid(accepted.fd)) {
    peer.byAccount = true;
    peer.uid = *uid;
  } else {
    peer.address = addressBytes(accepted.remote);
  }
  return peer;
}

void holdConnection(WebServerContext& ctx, const ServerSocket& accepted) {
  makeRoomFor(ctx, accepted.peer);
  ctx.waiting.push_back({accepted, Clock::now()});
}

void admitArrivals(WebServerContext& ctx) {
  dropExpired(ctx);
  // Only the connections that have not sent yet are watched: one whose
  // bytes came stays ready, and would only turn the wait into a spin.
  std::vector<pollfd> fds;
  for (const ServerSocket& s : ctx.listeners) fds.push_back({s.fd, POLLIN, 0});
  fds.push_back({ctx.wakeFd, POLLIN, 0});
  std::vector<size_t> watched;
  for (size_t i = 0; i < ctx.waiting.size(); ++i) {
    if (ctx.waiting[i].arrived) continue;
    fds.push_back({ctx.waiting[i].socket.fd, POLLIN, 0});
    watched.push_back(i);
  }
  const int ready = poll(fds.data(), fds.size(), kWaitSliceMs);
  const size_t first = ctx.listeners.size() + 1;
  if (ready > 0) {
    if (fds[first - 1].revents != 0) takeWakeUps(ctx);
    for (size_t k = 0; k < watched.size(); ++k)
      if (fds[first + k].revents != 0) ctx.waiting[watched[k]].arrived = true;
  }
  // Also after a quiet slice: a worker may have freed a place in the queue.
  queueArrived(ctx);
  if (ready <= 0) return;
  for (size_t i = 0; i < ctx.listeners.size() && !serverStopping(ctx); ++i)
    if (fds[i].revents & POLLIN) acceptNewConnection(ctx, ctx.listeners[i]);
}

void closeWaiting(WebServerContext& ctx) {
  for (const WaitingSocket& w : ctx.waiting) close(w.socket.fd);
  ctx.waiting.clear();
}

}  // namespace vorn::console
