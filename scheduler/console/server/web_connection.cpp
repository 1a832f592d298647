// One worker and the bytes of its connection: reading and writing over TLS
// (or plain, for a port without 's'), each wait bounded by the connection's
// deadline and cut short by a stop, and the graceful close.
#include <openssl/err.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "scheduler/console/server/web_internal.h"
#include "scheduler/service/service_log.h"

namespace vorn::console {

namespace {

// Waits until the socket is ready for events; false at the deadline or
// when the server stops.
bool waitSocket(WebServerConnection& conn, short events) {
  for (;;) {
    if (serverStopping(*conn.ctx) || Clock::now() >= conn.deadline) return false;
    pollfd p{conn.client.fd, events, 0};
    const int rc = poll(&p, 1, kWaitSliceMs);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// Resets the record for the next connection; the buffer is kept.
void fillRecord(WebServerConnection& conn, WebServerContext& ctx) {
  conn.ctx = &ctx;
  conn.ssl.reset();
  conn.address = clientAddressText(conn.client.remote);
  conn.remotePort = socketPort(conn.client.remote);
  conn.birth = static_cast<int64_t>(std::time(nullptr));
  conn.closed = false;
  // The handshake and the head together have the head timeout; the whole
  // request, its body included, the request timeout (web_request.cpp).
  conn.taken = Clock::now();
  conn.deadline = conn.taken + ctx.headTimeout;
}

// Gives the peer's place back when the worker is done with its connection,
// also when serving it ended in a fault.
struct PeerPlace {
  WebServerContext& ctx;
  PeerKey peer;
  ~PeerPlace() { releasePeerPlace(ctx, peer); }
};

void serveOne(WebServerContext& ctx, WebServerConnection& conn, bool& leave) {
  fillRecord(conn, ctx);
  bool tlsFailed = false;
  if (conn.client.tls && !sslize(conn)) {
    tlsFailed = true;
    service::printServiceLog(service::kSvcInfo, "sslize(IP: %s): -> %d\n", conn.address.c_str(), 0);
  }
  try {
    processNewConnection(conn, tlsFailed, leave);
  } catch (...) {
    service::webServerDebugLog("TRAP-PROCESS-NEW-CONNECTION", 1);
    leave = true;
  }
  releaseConnection(conn);
  if (tlsFailed) service::printServiceLog(service::kSvcInfo, "ssl_fail; IP: %s; new request 0a\n", conn.address.c_str());
}

// The worker's last use of the context: from here on the master may join it.
void workerLeaves(WebServerContext& ctx, bool replace) {
  std::lock_guard<std::mutex> guard(ctx.mutex);
  --ctx.runningWorkers;
  ctx.endedWorkers.push_back(std::this_thread::get_id());
  if (replace && !serverStopping(ctx)) ++ctx.replacements;
  ctx.workerEnded.notify_all();
}

}  // namespace

void connectionWorker(WebServerContext& ctx) {
  bool leave = false;
  try {
    WebServerConnection conn;
    const long size = std::atol(ctx.options[kMaxRequestSize].value_or("1048576").c_str());
    conn.buffer.assign(static_cast<size_t>(size > 0 ? size : 1048576), '\0');
    while (!leave && dequeueSocket(ctx, conn.client)) {
      const PeerPlace place{ctx, conn.client.peer};
      serveOne(ctx, conn, leave);
    }
  } catch (...) {
    // Out of memory for the record or a fault while serving: this worker
    // goes and the master starts another in its place.
    service::webServerDebugLog("TRAP-THREAD-003", 1);
    leave = true;
  }
  service::webServerDebugLog("Thread exiting", 1);
  workerLeaves(ctx, leave);
}

int connRead(WebServerConnection& conn, char* buffer, int length) {
  if (length <= 0) return 0;
  for (;;) {
    if (conn.ssl) {
      ERR_clear_error();
      const int rc = SSL_read(conn.ssl.get(), buffer, length);
      if (rc > 0) return rc;
      const int error = SSL_get_error(conn.ssl.get(), rc);
      if (error == SSL_ERROR_ZERO_RETURN) {
        conn.closed = true;
        return 0;
      }
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        conn.closed = true;
        conn.status = 577;
        return -1;
      }
      if (!waitSocket(conn, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return -1;
    } else {
      const ssize_t rc = recv(conn.client.fd, buffer, static_cast<size_t>(length), 0);
      if (rc > 0) return static_cast<int>(rc);
      if (rc == 0) {
        conn.closed = true;
        return 0;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        conn.closed = true;
        conn.status = 577;
        return -1;
      }
      if (!waitSocket(conn, POLLIN)) return -1;
    }
  }
}

int64_t connWrite(WebServerConnection& conn, const char* data, size_t length) {
  size_t written = 0;
  // A client that takes what it is sent may take as long as it needs; one
  // that stops reading is dropped after the request timeout.
  conn.deadline = Clock::now() + conn.ctx->requestTimeout;
  while (written < length && !conn.closed) {
    const size_t chunk = std::min<size_t>(length - written, 1 << 20);
    if (conn.ssl) {
      ERR_clear_error();
      const int rc = SSL_write(conn.ssl.get(), data + written, static_cast<int>(chunk));
      if (rc > 0) {
        written += static_cast<size_t>(rc);
        conn.deadline = Clock::now() + conn.ctx->requestTimeout;
        continue;
      }
      const int error = SSL_get_error(conn.ssl.get(), rc);
      if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
          !waitSocket(conn, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
        ERR_clear_error();
        conn.closed = true;
      }
    } else {
      const ssize_t rc = send(conn.client.fd, data + written, chunk, MSG_NOSIGNAL);
      if (rc > 0) {
        written += static_cast<size_t>(rc);
        conn.deadline = Clock::now() + conn.ctx->requestTimeout;
      } else if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || !waitSocket(conn, POLLOUT)) {
        conn.closed = true;
      }
    }
  }
  return static_cast<int64_t>(written);
}

int64_t connPrintf(WebServerConnection& conn, const char* format, ...) {
  std::string text(kReplyBufferSize, '\0');
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  if (n < 0) return 0;
  text.resize(std::min<size_t>(static_cast<size_t>(n), kReplyBufferSize - 1));
  return connWrite(conn, text.data(), text.size());
}

void releaseConnection(WebServerConnection& conn) {
  if (conn.ssl && !conn.closed) {
    ERR_clear_error();
    SSL_shutdown(conn.ssl.get());
  }
  conn.ssl.reset();
  ERR_clear_error();
  if (conn.client.fd < 0) return;
  shutdown(conn.client.fd, SHUT_WR);
  // What the client still sends is read and dropped for a moment, so that
  // the reply is not lost to a reset; never past the deadline or a stop.
  conn.deadline = std::min(conn.deadline, Clock::now() + std::chrono::milliseconds(kWaitSliceMs * 5));
  char scrap[4096];
  while (!conn.closed) {
    const ssize_t rc = recv(conn.client.fd, scrap, sizeof scrap, 0);
    if (rc > 0) continue;
    if (rc == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || !waitSocket(conn, POLLIN)) break;
  }
  close(conn.client.fd);
  conn.client.fd = -1;
}

const char* connectionHeaderValue(const WebServerConnection&) { return "close"; }

}  // namespace vorn::console
