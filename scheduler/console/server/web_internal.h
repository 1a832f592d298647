// The embedded HTTPS server's own records, shared by the files of this folder
// only: the server context, the socket records, the connection record of a
// worker, and the functions one file of the server calls in another.
//
// Threads: the console thread runs web_server_main; it starts the master
// thread, which accepts and queues sockets, and the workers, which take one
// socket at a time, shake hands, read one request, answer and close. The
// master hands over only connections whose first bytes have arrived, and of
// each peer (the account behind a loopback client, else the client's
// address) only as many at once as its share of the workers: the others
// stay free for everyone else. Every wait of a worker is bounded by a
// deadline counted from the moment it took the connection (the head timeout
// for the handshake and the head together, the request timeout for the
// whole request with its body; each write of the reply by the request
// timeout) and by the stop state, so a slow client never holds a worker
// past the deadline, however it spaces its bytes, and a stop is seen within
// a wait slice.
#pragma once
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scheduler/console/server/web_options.h"
#include "scheduler/service/service_state.h"

namespace vorn::console {

using Clock = std::chrono::steady_clock;

constexpr int kQueueSize = 20;
constexpr int kMaxWorkers = 512;
constexpr int kMaxHeaders = 64;
constexpr int kListenBacklog = 100;
constexpr size_t kReplyBufferSize = 131068;
// How long one wait of a worker or of the master lasts before it looks at
// the stop state again.
constexpr int kWaitSliceMs = 100;
// The handshake and the request head each end within this (or within the
// request timeout when that is shorter); so does the wait for the first
// bytes of an accepted connection.
constexpr int kDefaultHeadTimeoutMs = 5000;
// Accepted connections not yet handed to a worker: at most this many from
// one peer, and this many in all.
constexpr int kMaxWaitingPerPeer = 256;
constexpr int kMaxWaiting = 4096;

// Stop states of the server.
constexpr int kRunning = 0;
constexpr int kStopRequested = 1;
constexpr int kStopped = 2;

struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};

// Who holds a connection, for the share of the workers each may have: the
// account that owns the client's socket when it came over loopback and that
// socket was found, else the client's address (IPv4 in its mapped form).
struct PeerKey {
  bool byAccount = false;
  uint32_t uid = 0;
  std::array<uint8_t, 16> address{};
  auto operator<=>(const PeerKey&) const = default;
};

// A listening socket, or an accepted connection.
struct ServerSocket {
  int fd = -1;
  sockaddr_storage local{};
  sockaddr_storage remote{};
  bool tls = false;
  PeerKey peer;  // accepted connections only
};

// An accepted connection waiting for its first bytes (or, once they came,
// for a worker within its peer's share), and since when.
struct WaitingSocket {
  ServerSocket socket;
  Clock::time_point accepted;
  bool arrived = false;
};

struct WebServerContext {
  WebServerContext() = default;
  WebServerContext(const WebServerContext&) = delete;
  WebServerContext& operator=(const WebServerContext&) = delete;
  // Requests the stop when none was, and joins the master, which joins
  // every worker: no thread outlives the record it uses.
  ~WebServerContext();

  std::atomic<int> stopState{kRunning};
  std::unique_ptr<SSL_CTX, SslCtxFree> serverTls;
  std::array<std::optional<std::string>, kOptionCount> options;
  service::ServiceState* service = nullptr;  // the process's one record, or null in tests of parts
  std::vector<ServerSocket> listeners;
  std::chrono::milliseconds requestTimeout{30000};
  std::chrono::milliseconds headTimeout{kDefaultHeadTimeoutMs};
  int64_t maxBodySize = 0;
  // The most workers one peer may hold at once: half of them, so that the
  // other half stays free for everyone else.
  int peerShare = 1;
  // The names this computer answers to besides the loopback ones (its host
  // name and its fully qualified name), lower case; read at the start.
  std::vector<std::string> ownNames;
  // Written by a worker that gave back a peer's place, so that the master
  // hands that peer's next waiting connection over at once (an eventfd).
  int wakeFd = -1;

  // The queue between the master and the workers, the running worker count,
  // the replacement requests and the workers' threads: all under mutex.
  std::mutex mutex;
  std::condition_variable socketQueued, workerEnded;
  std::array<ServerSocket, kQueueSize> queue;
  int head = 0;
  int tail = 0;
  int runningWorkers = 0;
  int replacements = 0;
  // The connections each peer has in the queue or in a worker.
  std::map<PeerKey, int> servedByPeer;
  std::thread master;
  // Every worker started and not yet joined. The master joins a worker that
  // has left (its id is in endedWorkers) before it starts one in its place,
  // and every other one at shut-down: no worker thread is ever left unjoined.
  std::vector<std::thread> workers;
  std::vector<std::thread::id> endedWorkers;
  uint64_t launched = 0;
  // The master's own: accepted connections not yet queued.
  std::vector<WaitingSocket> waiting;

  std::mutex accessLogLock;

  // Digest nonces: made with this key, which lives as long as the server,
  // and the highest nonce count each one was used with (no replay).
  std::array<unsigned char, 32> nonceKey{};
  std::mutex nonceLock;
  std::map<std::string, uint64_t> nonceCounts;
};

struct Header {
  std::string name;
  std::string value;
};

// One worker's connection record, reused for every connection it serves.
struct WebServerConnection {
  WebServerContext* ctx = nullptr;
  ServerSocket client;
  std::unique_ptr<SSL, SslFree> ssl;
  std::string address;  // the client's address text
  int remotePort = 0;

  std::string method, uri, version;
  std::vector<Header> headers;
  std::string remoteUser;
  std::string pathInfo;
  std::string queryString;
  int64_t contentLength = -1;
  int64_t consumedContent = 0;
  int status = -1;
  int64_t bytesSent = 0;
  bool mustClose = false;
  bool closed = false;  // the peer closed or the connection failed
  int64_t birth = 0;    // seconds since 1970

  std::vector<char> buffer;  // the request head, then the first body bytes
  int dataLength = 0;
  int requestLength = 0;
  Clock::time_point deadline{};
  Clock::time_point taken{};  // when the worker took the connection
};

// --- the master and the queue (web_master.cpp)
enum class Admission { kQueued, kPeerAtShare, kQueueFull };
// Queues a socket for a worker without waiting, and counts it to its peer
// until the worker gives it back (releasePeerPlace). kQueueFull also when
// the server stops.
Admission enqueueSocket(WebServerContext& ctx, const ServerSocket& socket);
bool dequeueSocket(WebServerContext& ctx, ServerSocket& socket);
// The worker is done with a connection of the peer: the peer's place is
// free again, and the master is woken to hand it the next one.
void releasePeerPlace(WebServerContext& ctx, const PeerKey& peer);
// The server's error report: printed and logged at level 1 with the client.
void reportError(const WebServerConnection* conn, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline bool serverStopping(const WebServerContext& ctx) {
  return ctx.stopState.load() != kRunning || (ctx.service && ctx.service->stopCode.load() != 0);
}

// Validates the options, opens the listening sockets and starts the master
// and the workers; null (the failure reported) when the server cannot start.
std::unique_ptr<WebServerContext> webServerStart(const OptionList& list, service::ServiceState* state,
                                                 int serviceWorkers);

// --- connections waiting for their first bytes (web_arrivals.cpp; master only)
// The peer that holds an accepted connection.
PeerKey peerOf(const ServerSocket& accepted);
// Holds an accepted connection until it sends, making room as the caps ask.
void holdConnection(WebServerContext& ctx, const ServerSocket& accepted);
// One wait slice of the master: new connections accepted and held, those
// whose bytes arrived queued for the workers within their peers' shares,
// expired ones closed.
void admitArrivals(WebServerContext& ctx);
void closeWaiting(WebServerContext& ctx);

// --- listening and accepting (web_listen.cpp)
[[nodiscard]] bool setPortsOption(WebServerContext& ctx);
void closeListeners(WebServerContext& ctx);
int checkAcl(std::string_view list, const sockaddr_storage& remote);
void acceptNewConnection(WebServerContext& ctx, const ServerSocket& listener);
std::string clientAddressText(const sockaddr_storage& address);
// An address as IPv6 bytes, IPv4 in its mapped form (::ffff:a.b.c.d).
std::array<uint8_t, 16> addressBytes(const sockaddr_storage& address);
int socketPort(const sockaddr_storage& address);

// --- TLS (web_tls.cpp)
[[nodiscard]] bool setSslOption(WebServerContext& ctx);
[[nodiscard]] bool sslize(WebServerConnection& conn);

// --- the transport of one connection (web_connection.cpp)
void connectionWorker(WebServerContext& ctx);
// Reads at most length bytes before the connection's deadline: the count, 0
// at the end of data, -1 on failure, at the deadline or when the server stops.
[[nodiscard]] int connRead(WebServerConnection& conn, char* buffer, int length);
// Writes all bytes (each wait bounded by the request deadline); the count written.
[[nodiscard]] int64_t connWrite(WebServerConnection& conn, const char* data, size_t length);
int64_t connPrintf(WebServerConnection& conn, const char* format, ...) __attribute__((format(printf, 2, 3)));
void releaseConnection(WebServerConnection& conn);
// "close": the server serves one request per connection.
const char* connectionHeaderValue(const WebServerConnection& conn);

// --- one request (web_request.cpp)
void processNewConnection(WebServerConnection& conn, bool tlsFailed, bool& leave);
// True when the request's Host names this computer (web_hosts.cpp).
bool hostNamesThisComputer(const WebServerConnection& conn, std::string_view host);
// This computer's host name and fully qualified name, lower case.
std::vector<std::string> ownHostNames();
const char* findRequestHeader(const WebServerConnection& conn, std::string_view name);
// The body of a POST or PUT into body; false when an error reply was sent.
[[nodiscard]] bool getBodyData(WebServerConnection& conn, std::string& body);

// --- the generic handling of the document root (web_generic.cpp)
void serveGenericRequest(WebServerConnection& conn, const std::string& body);
// The path under the document root that a decoded URI names, canonical; false
// when it would leave the root (a ".." step, a link out of it, a backslash).
bool mapUriToPath(const WebServerConnection& conn, const std::string& decodedUri, std::string& path);

// --- digest authentication (web_digest.cpp)
bool checkAuthorization(WebServerConnection& conn, const std::string& path);
// Checks the request's Digest answer against a password file: false when it
// is missing, wrong, or its nonce was not issued here, has expired or is replayed.
bool authorizeFromFile(WebServerConnection& conn, const std::string& passwordFile);
void askForDigest(WebServerConnection& conn);

// --- server-side includes and CGI (web_ssi.cpp, web_cgi.cpp)
void serveSsiFile(WebServerConnection& conn, const std::string& path);
void runCgiRequest(WebServerConnection& conn, const std::string& script, const std::string& body);

// --- replies (web_reply.cpp)
void sendConsoleReply(WebServerConnection& conn, int status, const char* reason, std::string_view body);
void sendErrorReply(WebServerConnection& conn, int status, const char* reason, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
[[nodiscard]] int sendChunkedHeader(WebServerConnection& conn);
// The reply's security lines: every reply carries them.
extern const char* const kSecurityHeaders;

}  // namespace vorn::console
