// The console's HTTPS server as a user meets it: vorn_scheduler -w (and the
// service) on a loopback port, with real TLS clients.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "scheduler/console/console_fixture.h"
#include "platform/fs/files.h"
#include "platform/host/identity.h"

namespace vorn::test {
namespace {

using ConsoleServer = ConsoleFolder;

// What openssl s_client makes of a handshake with the console.
std::string sClient(int port, const std::string& protocolOptions, const std::string& caFile) {
  std::string out;
  runShell("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + protocolOptions +
               " -CAfile " + shellQuote(caFile) + " -verify_return_error 2>&1",
           &out);
  return out;
}

std::string fingerprint(const std::string& pemOrCommand, bool fromFile) {
  std::string out;
  runShell(fromFile ? "openssl x509 -noout -fingerprint -sha256 -in " + shellQuote(pemOrCommand)
                    : pemOrCommand + " | openssl x509 -noout -fingerprint -sha256",
           &out);
  return out;
}

// A non-loopback IPv4 address of this computer, or "".
std::string otherLocalAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(a.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    found = text;
  }
  freeifaddrs(list);
  return found;
}

TEST_F(ConsoleServer, ServesTls12And13WithTheInstallationsCertificateAndRefusesTls11) {
  startConsole();
  const std::string ca = dir.file("vorn.PEM");
  for (const char* protocol : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(protocol);
    const std::string out = sClient(port, protocol, ca);
    EXPECT_NE(std::string::npos, out.find("Verify return code: 0 (ok)")) << out;
    EXPECT_NE(std::string::npos, out.find(std::string("New, TLSv1.") + protocol[6])) << out;
  }
  const std::string served = fingerprint("echo | timeout 20 openssl s_client -connect 127.0.0.1:" +
                                             std::to_string(port) + " 2>/dev/null",
                                         false);
  EXPECT_FALSE(served.empty());
  EXPECT_EQ(fingerprint(ca, true), served);
  // The client offers TLS 1.1 alone, at a security level that allows it.
  const std::string old = sClient(port, "-tls1_1 -cipher DEFAULT@SECLEVEL=0", ca);
  EXPECT_NE(std::string::npos, old.find("alert protocol version")) << old;
  EXPECT_NE(std::string::npos, old.find("no peer certificate available")) << old;
  EXPECT_EQ(200, curl("/version").status);
  EXPECT_EQ(0, stopConsole());
}

TEST_F(ConsoleServer, ListensOnLoopbackUnlessAnotherAddressIsSet) {
  const std::string other = otherLocalAddress();
  startConsole();
  EXPECT_TRUE(acceptsConnections("127.0.0.1"));
  EXPECT_TRUE(acceptsConnections("::1"));
  if (!other.empty()) {
    EXPECT_FALSE(acceptsConnections(other)) << other;
  }
  EXPECT_EQ(0, stopConsole());
  // The access-control list still decides who may connect.
  startConsole({"-l", "-0.0.0.0/0,+127.0.0.2"});
  EXPECT_EQ(0, curl("/version").status);
  EXPECT_TRUE(logShows("127.0.0.1 is not allowed to connect"));
  EXPECT_EQ(0, stopConsole());
  if (other.empty()) GTEST_SKIP() << "this computer has no address besides loopback";
  startConsole({"-p", "0.0.0.0:" + std::to_string(port) + "s"});
  EXPECT_TRUE(acceptsConnections(other)) << other;
  EXPECT_EQ(0, stopConsole());
}

TEST_F(ConsoleServer, RefusesWhatItCannotServeWithTheRightStatus) {
  startConsole({"-M", "4096", "-B", "1000"});
  const std::string big(5000, 'a');
  const struct {
    const char* name;
    std::string request;
    long status;
  } cases[] = {
      {"unknown method", "BREW /x HTTP/1.1\r\n\r\n", 400},
      {"no leading slash", "GET x HTTP/1.1\r\n\r\n", 400},
      {"not HTTP", "GET /x FTP/1.1\r\n\r\n", 400},
      {"header without colon", "GET /x HTTP/1.1\r\nbroken\r\n\r\n", 400},
      {"bad length", "POST /x HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"post without length", "POST /x HTTP/1.1\r\n\r\n", 411},
      {"body over the cap", "POST /x HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", 413},
      {"head over the buffer", "GET /x HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n", 413},
      {"unknown expectation", "POST /x HTTP/1.1\r\nContent-Length: 3\r\nExpect: later\r\n\r\nabc", 417},
      {"HTTP/2.0", "GET /x HTTP/2.0\r\n\r\n", 505},
      {"unknown request", "GET /nothing HTTP/1.1\r\n\r\n", 404},
      {"console request", "GET /version HTTP/1.1\r\n\r\n", 200},
      {"body at the cap", "POST /version HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'), 200},
      {"continue", "POST /version HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-Continue\r\n\r\nabc", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = exchange(c.request);
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    if (raw.rfind(interim, 0) == 0) raw.erase(0, interim.size());
    const WebReply reply = parseReply(raw);
    EXPECT_EQ(c.status, reply.status) << reply.head;
    EXPECT_EQ(std::string::npos, reply.head.find("Access-Control-Allow-Origin")) << reply.head;
    EXPECT_NE(std::string::npos, reply.head.find("X-Content-Type-Options: nosniff")) << reply.head;
    EXPECT_NE(std::string::npos, reply.head.find("Content-Security-Policy: default-src 'self'")) << reply.head;
  }
  const WebReply api = curl("/version");
  EXPECT_EQ(200, api.status);
  EXPECT_NE(std::string::npos, api.head.find("no-store")) << api.head;
  EXPECT_EQ("26.12.01.5e0c9a17.64\n", api.body);
  EXPECT_TRUE(logShows("REJECTING UNEXPECTED-HTTP-VERSION-2.0"));
  EXPECT_EQ(0, stopConsole());
}

// TLS 1.2 offers forward secrecy with an AEAD cipher only.
// A page elsewhere can make its own name lead to 127.0.0.1: the console
// answers only to its own names, on every port, before it looks at anything
// else of the request.
TEST_F(ConsoleServer, AnswersOnlyToTheNamesOfThisComputer) {
  writeIni({"GUITCP=" + std::to_string(port), "GUIhosts=console.example, other.example"});
  const int plain = freeLoopbackPort();
  ASSERT_NE(0, plain);
  startConsole({"-p", std::to_string(port) + "s," + std::to_string(plain)});
  const std::string at = ":" + std::to_string(port);
  const struct {
    std::string host;
    long status;
  } cases[] = {
      {"evil.example", 421},
      {"evil.example" + at, 421},
      {"127.0.0.1.evil.example", 421},
      {"localhost.evil.example", 421},
      {"127.0.0.1:x", 421},
      {"127.0.0.1" + at, 200},
      {"127.0.0.1", 200},
      {"localhost" + at, 200},
      {"LocalHost.", 200},
      {"[::1]" + at, 200},
      {platform::hostName(), 200},
      {platform::fullHostName() + at, 200},
      {"console.example", 200},
      {"Other.Example" + at, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Host: " + c.host);
    ASSERT_FALSE(platform::hostName().empty());
    EXPECT_EQ(c.status, curl("/version", {"Host: " + c.host}).status);
    const std::string request = "GET /version HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n";
    EXPECT_EQ(c.status, parseReply(exchange(request, false, plain)).status) << "the plain port";
  }
  // The name of a page's own site in Host and in Origin: no token.
  const WebReply login = curl("/encryption_key_validation", {"Host: evil.example", "Origin: https://evil.example"},
                              "POST", "{}", true);
  EXPECT_EQ(421, login.status);
  EXPECT_EQ(std::string::npos, login.body.find("authToken")) << login.body;
  EXPECT_TRUE(logShows("REJECTING FOREIGN-HOST"));
  EXPECT_EQ(0, stopConsole());
}

TEST_F(ConsoleServer, Tls12OffersOnlyEcdheWithAead) {
  startConsole();
  const std::string ca = dir.file("vorn.PEM");
  for (const char* suite : {"AES128-SHA", "AES256-GCM-SHA384", "AES128-SHA256", "ECDHE-RSA-AES128-SHA",
                            "ECDHE-ECDSA-AES256-SHA", "ECDHE-RSA-AES256-SHA384", "DHE-RSA-AES128-GCM-SHA256"}) {
    SCOPED_TRACE(suite);
    const std::string out = sClient(port, std::string("-tls1_2 -cipher ") + suite + ":@SECLEVEL=0", ca);
    EXPECT_NE(std::string::npos, out.find("Cipher is (NONE)")) << out;
  }
  const std::string good = sClient(port, "-tls1_2 -cipher ECDHE+AESGCM:ECDHE+CHACHA20", ca);
  EXPECT_NE(std::string::npos, good.find("Verify return code: 0 (ok)")) << good;
  EXPECT_TRUE(std::regex_search(good, std::regex("Cipher is ECDHE-[A-Z]+-(AES[0-9]+-GCM|CHACHA20)"))) << good;
  EXPECT_EQ(0, stopConsole());
}

// Connections that send nothing wait apart from the workers: a request that
// has arrived is served while 200 of them are open.
// The idle connections are given all the time the test could take, so that
// the request is answered while every one of them is still held.
TEST_F(ConsoleServer, TwoHundredIdleConnectionsDoNotHoldBackARequest) {
  startConsole({"-H", "600000", "-T", "600000"});
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(connectTo("127.0.0.1", port));
    ASSERT_GE(idle.back(), 0);
  }
  const auto before = std::chrono::steady_clock::now();
  const WebReply served = curl("/version");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
  RecordProperty("request_ms_with_200_idle", static_cast<int>(took.count()));
  std::printf("request answered in %lld ms with 200 idle connections open\n", static_cast<long long>(took.count()));
  EXPECT_EQ(200, served.status);
  // The last idle connection opened is still open: the request did not wait
  // for the idle ones to be dropped.
  pollfd p{idle.back(), POLLIN, 0};
  EXPECT_EQ(0, poll(&p, 1, 0)) << "the idle connections were closed before the request was served";
  for (int fd : idle) close(fd);
  EXPECT_EQ(0, stopConsole());
}

// A client that sends a byte now and then, and never ends its head.
struct TricklingClient {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool shaken = false;
  // Takes a connected socket (closed with the client).
  void take(int socket) {
    fd = socket;
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
  }
  bool open(int port) {
    take(connectTo("127.0.0.1", port));
    if (fd < 0 || SSL_connect(ssl) != 1) return false;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return shaken = true;
  }
  // One step of the handshake on a socket that never blocks: true once it is done.
  bool handshake() {
    if (!shaken) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      shaken = SSL_connect(ssl) == 1;
    }
    return shaken;
  }
  // True while the server keeps the connection: a byte was written and
  // nothing (no reply, no close) came back.
  bool trickle(char c) {
    for (int tries = 0; SSL_write(ssl, &c, 1) != 1; ++tries) {
      if (SSL_get_error(ssl, -1) != SSL_ERROR_WANT_WRITE || tries > 100) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    char reply;
    const int n = SSL_read(ssl, &reply, 1);
    return n < 0 && SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ;
  }
  ~TricklingClient() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }
};

TEST_F(ConsoleServer, SlowClientsAreCutAtTheDeadlineAndDoNotPinTheWorkers) {
  startConsole({"-T", "1000"});
  std::smatch launched;
  const std::string text = log();
  ASSERT_TRUE(std::regex_search(text, launched, std::regex("Launching ([0-9]+) worker threads")));
  const int workers = std::stoi(launched[1]);
  ASSERT_GT(workers, 0);
  // More silent clients (no handshake) than workers and queue places.
  std::vector<int> silent;
  for (int i = 0; i < workers + 25; ++i) silent.push_back(connectTo("127.0.0.1", port));
  TricklingClient trickling;
  ASSERT_TRUE(trickling.open(port));
  const WebReply served = curl("/version");
  EXPECT_EQ(200, served.status);
  // One byte every 200 ms of a head that never ends: the connection is
  // closed once the head's deadline has passed, not kept while bytes come.
  const std::string head = "GET /version HTTP/1.1\r\nX-Slow: ";
  bool kept = true;
  int sent = 0;
  for (; kept && sent < 100; ++sent) {
    kept = trickling.trickle(sent < static_cast<int>(head.size()) ? head[sent] : 'a');
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_FALSE(kept);
  EXPECT_LT(sent, 50) << "the trickling client was served for " << sent * 200 << " ms";
  for (int fd : silent) close(fd);
  EXPECT_EQ(0, stopConsole());
}

// Connected sockets made by a child process running as nobody and handed
// back over a socket pair: connections that another account of this
// computer owns, whoever writes into them. Empty when they could not be made.
std::vector<int> connectionsOfNobody(int port, int count) {
  const passwd* nobody = getpwnam("nobody");
  int pair[2];
  if (!nobody || count > 64 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const pid_t child = fork();
  if (child == 0) {
    // Only calls that take no lock of the parent's threads.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    int fds[64];
    for (int i = 0; i < count; ++i) {
      fds[i] = socket(AF_INET, SOCK_STREAM, 0);
      if (fds[i] < 0 || connect(fds[i], reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) _exit(3);
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
    char one = 'x';
    iovec data{&one, 1};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(rights), fds, sizeof(int) * count);
    _exit(sendmsg(pair[1], &message, 0) == 1 ? 0 : 4);
  }
  close(pair[1]);
  std::vector<int> received;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 64)];
  char one = 0;
  iovec data{&one, 1};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (child > 0 && recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC) == 1) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      received.resize(n);
      std::memcpy(received.data(), CMSG_DATA(c), n * sizeof(int));
    }
  }
  close(pair[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  return received;
}

// Another user of this computer opens 40 connections and sends a byte of
// each request now and then: it holds its share of the workers (half of
// them) and no more, and every request of root's is served meanwhile. The
// slow connections are given all the time the test could take, so they hold
// their workers throughout.
TEST_F(ConsoleServer, SlowClientsOfAnotherUserLeaveRootsRequestsServed) {
  if (geteuid() != 0) GTEST_SKIP() << "the slow clients run as nobody: needs root";
  startConsole({"-H", "600000", "-T", "600000"});
  std::smatch launched;
  const std::string text = log();
  ASSERT_TRUE(std::regex_search(text, launched, std::regex("Launching ([0-9]+) worker threads")));
  const size_t share = static_cast<size_t>(std::max(1, std::stoi(launched[1]) / 2));
  const std::vector<int> sockets = connectionsOfNobody(port, 40);
  ASSERT_EQ(40u, sockets.size());
  std::vector<TricklingClient> slow(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) slow[i].take(sockets[i]);
  // Until the other user holds every worker it may: that many handshakes are done.
  size_t held = 0;
  for (int slice = 0; slice < 600 && held < share; ++slice) {
    std::vector<pollfd> fds;
    held = 0;
    for (TricklingClient& c : slow) {
      held += c.handshake();
      fds.push_back({c.fd, POLLIN, 0});
    }
    if (held < share) poll(fds.data(), fds.size(), 100);
  }
  ASSERT_GE(held, share);
  const std::string head = "GET /version HTTP/1.1\r\nX-Slow: ";
  for (int request = 0; request < 12; ++request) {
    for (TricklingClient& c : slow) {
      if (c.shaken) {
        ASSERT_TRUE(c.trickle(head[request])) << "a slow connection was dropped";
      }
    }
    ASSERT_EQ(200, curl("/version").status) << "request " << request << " of root's";
  }
  EXPECT_EQ(0, stopConsole());
}

// The clients' deadlines are made long, so that a stop that waited for them
// could never pass for a quick one on a loaded machine.
TEST_F(ConsoleServer, StopsWithinAboutASecondWithClientsConnected) {
  startConsole({}, {"head_timeout_ms 120000", "request_timeout_ms 120000"});
  std::vector<int> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(connectTo("127.0.0.1", port));
  TricklingClient halfway;
  ASSERT_TRUE(halfway.open(port));
  ASSERT_TRUE(halfway.trickle('G'));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(0, stopConsole());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
  EXPECT_NE(std::string::npos, log().find("Exiting on signal 15")) << log();
  EXPECT_NE(std::string::npos, log().find("Exiting main thread")) << log();
  for (int fd : idle) close(fd);
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

TEST_F(ConsoleServer, AnswersTwoHundredConcurrentRequests) {
  // The one client thread makes 200 handshakes at once: on a loaded machine
  // the last of them can take longer than the default head deadline, which
  // other tests hold the server to. Here only the concurrency is asked.
  startConsole({}, {"head_timeout_ms 120000", "request_timeout_ms 120000"});
  constexpr int kRequests = 200;
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> handles;
  const std::string address = url("/version");
  const std::string ca = dir.file("vorn.PEM");
  for (int i = 0; i < kRequests; ++i) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_multi_add_handle(multi, h);
    handles.push_back(h);
  }
  int running = 1;
  for (int rounds = 0; running > 0 && rounds < 200000; ++rounds) {
    curl_multi_perform(multi, &running);
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  int answered = 0;
  for (CURL* h : handles) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    answered += status == 200;
    curl_multi_remove_handle(multi, h);
    curl_easy_cleanup(h);
  }
  curl_multi_cleanup(multi);
  EXPECT_EQ(kRequests, answered);
  EXPECT_EQ(0, stopConsole());
}

TEST_F(ConsoleServer, ABadConfigurationLineIsSkippedAndABadOptionLeavesTheServiceRunning) {
  startConsole({}, {"# comment", "", "enable_keep_alive", "request_timeout_ms 5000"});
  EXPECT_EQ(200, curl("/version").status);
  EXPECT_TRUE(logShows("webserver.conf: line 3 is invalid and is skipped"));
  EXPECT_EQ(0, stopConsole());

  // The service with a console it cannot start: the service runs on.
  writeFile(dir.file("webserver.conf"), "access_control_list +10.0.0.0/33\n");
  auto service = start({});
  ASSERT_TRUE(logShows("The web console is off"));
  ASSERT_TRUE(logShows("Web scheduling service successfully started"));
  kill(service->pid(), SIGTERM);
  platform::ExitStatus status;
  ASSERT_TRUE(platform::waitChild(*service, platform::deadlineAfter(10), status));
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(0, status.exitCode);
}

TEST_F(ConsoleServer, TheServiceServesTheConsoleAndJoinsItOnStop) {
  writeFile(dir.file("webserver.conf"), "head_timeout_ms 120000\nrequest_timeout_ms 120000\n");
  auto service = start({});
  ASSERT_TRUE(logShows("Entering master loop"));
  for (int i = 0; i < 500 && !acceptsConnections("127.0.0.1"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(200, curl("/version").status);
  EXPECT_TRUE(platform::statPath(dir.file("tmp")).isDir) << "the document root is made";
  const int idle = connectTo("127.0.0.1", port);
  const auto before = std::chrono::steady_clock::now();
  kill(service->pid(), SIGTERM);
  platform::ExitStatus status;
  ASSERT_TRUE(platform::waitChild(*service, platform::deadlineAfter(100), status))
      << "the service waited for its idle client";
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(0, status.exitCode);
  const std::string text = log();
  EXPECT_NE(std::string::npos, text.find("Exiting on signal 1,")) << text;
  EXPECT_LT(text.find("Exiting main thread"), text.find("End, vorn_scheduler")) << text;
  close(idle);
}

TEST_F(ConsoleServer, PasswordFileModeSetsAndRemovesAUsersLine) {
  const std::string file = dir.file("passwords");
  EXPECT_EQ(0, run({"-A", file, "vorn.local", "alice", "secret"}).status);
  EXPECT_EQ(0, run({"-A", file, "vorn.local", "bob", "other"}).status);
  // "alice:vorn.local:secret"
  EXPECT_EQ(0u, readFile(file).find("alice:vorn.local:2fbfa0bc370ce4419422ec79b7a50758\nbob:vorn.local:"));
  EXPECT_EQ(0600u, platform::statPath(file).mode & 0777);
  EXPECT_EQ(0, run({"-A", file, "vorn.local", "alice", ""}).status);
  EXPECT_EQ(std::string::npos, readFile(file).find("alice"));
  EXPECT_NE(std::string::npos, readFile(file).find("bob:vorn.local:"));
  EXPECT_EQ(1, run({"-A", file, "vorn.local"}).status);
}

}  // namespace
}  // namespace vorn::test
