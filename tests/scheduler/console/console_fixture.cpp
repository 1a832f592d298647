/*
 * Runs the console as a child process on a loopback port and talks to it as a client would,
 * through libcurl or with raw bytes, plain or over TLS. SetUp picks the port and writes it to the
 * ini, startConsole launches the child and waits for it to listen, requests follow, and
 * stopConsole ends it and gives its exit code. These steps share the port, the test folder and the
 * child handle. Both TLS clients check the server against vorn.PEM in that folder.
 */
#include "scheduler/console/console_fixture.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "platform/fs/files.h"

namespace vorn::test {

namespace {

// libcurl may call this several times for one reply, so it appends. Returning any other count than
// the one given would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

// Takes numeric IPv4 or IPv6 addresses only: a name such as "localhost" is not resolved and gives
// -1. The caller owns the descriptor returned and must close it.
int connectTo(const std::string& host, int port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v6;
  } else {
    return -1;
  }
  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// "HTTP/1.1 404 Not Found\r\n\r\nx" gives status 404 and body "x". Without a blank line everything
// received is the head and the body stays empty.
WebReply parseReply(const std::string& raw) {
  WebReply reply;
  const size_t end = raw.find("\r\n\r\n");
  reply.head = raw.substr(0, end);
  if (end != std::string::npos) reply.body = raw.substr(end + 4);
  // The prefix is 9 characters long, so atol starts at the status digits and stops at the space
  // after them.
  if (raw.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::atol(raw.c_str() + 9);
  return reply;
}

void ConsoleFolder::SetUp() {
  ServiceFolder::SetUp();
  port = freeLoopbackPort();
  ASSERT_NE(0, port);
  writeIni({"GUITCP=" + std::to_string(port)});
}

bool ConsoleFolder::acceptsConnections(const std::string& host) {
  const int fd = connectTo(host, port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The ASSERTs return from this method only, so a test that must not go on checks HasFatalFailure
// itself.
void ConsoleFolder::startConsole(const std::vector<std::string>& extraArgs, const std::vector<std::string>& confLines,
                                 const std::vector<std::string>& extraEnv) {
  if (!confLines.empty()) {
    std::string conf;
    for (const std::string& line : confLines) conf += line + "\n";
    writeFile(dir.file("webserver.conf"), conf);
  }
  std::vector<std::string> args{"-w"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  console = start(args, extraEnv);
  ASSERT_TRUE(logShows("Entering master loop")) << log();
  ASSERT_TRUE(logShows(" worker threads")) << log();
  // The log lines alone do not prove that the port answers, so this tries up to 500 times, 10 ms
  // apart, about 5 seconds of sleep.
  for (int i = 0; i < 500 && !acceptsConnections("127.0.0.1"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Gives -1 when no child was started, when it outlives the deadline, or when a signal ended it
// instead of a normal exit.
int ConsoleFolder::stopConsole() {
  if (!console || !console->started()) return -1;
  kill(console->pid(), SIGTERM);
  platform::ExitStatus status;
  if (!platform::waitChild(*console, platform::deadlineAfter(10), status)) {
    (void)platform::stopChild(*console, std::chrono::milliseconds(100));
    return -1;
  }
  return status.exited ? status.exitCode : -1;
}

// bodySet tells an empty body from none at all: set with "", it still sends a request with a
// zero-length body. A failed transfer fills failure and leaves status untouched.
WebReply ConsoleFolder::curl(const std::string& path, const std::vector<std::string>& headers, const std::string& method,
                             const std::string& body, bool bodySet) {
  WebReply reply;
  CURL* handle = curl_easy_init();
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  const std::string address = url(path);
  curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
  curl_easy_setopt(handle, CURLOPT_CAINFO, dir.file("vorn.PEM").c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reply.head);
  // HEAD needs NOBODY: as a mere custom method name, libcurl would wait for a body that the server
  // does not send.
  if (method == "HEAD") curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  else if (method != "GET") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (bodySet) {
    // libcurl keeps only the pointer, so body must live until the transfer ends. The explicit size
    // lets zero bytes through.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  const CURLcode done = curl_easy_perform(handle);
  if (done == CURLE_OK) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  else reply.failure = curl_easy_strerror(done);
  curl_slist_free_all(list);
  curl_easy_cleanup(handle);
  return reply;
}

std::string ConsoleFolder::login() {
  const WebReply reply = curl("/encryption_key_validation", {}, "POST", "{}", true);
  std::smatch m;
  if (reply.status != 200 || !std::regex_search(reply.body, m, std::regex("\"authToken\": \"([0-9A-Za-z]{32})\""))) {
    // A test that expected a token then says only that it is empty: what came instead is here.
    std::fprintf(stderr, "the console gave no token: status %ld%s%s, reply \"%.200s\"\n", reply.status,
                 reply.failure.empty() ? "" : ", ", reply.failure.c_str(), reply.body.c_str());
    return "";
  }
  return m[1];
}

// Reads until the peer closes or stays silent for 30 seconds, so a request that leaves the
// connection open costs that wait. A toPort of 0 means the console's own port.
std::string ConsoleFolder::exchange(const std::string& bytes, bool tls, int toPort) {
  const int fd = connectTo("127.0.0.1", toPort != 0 ? toPort : port);
  if (fd < 0) return "";
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string received;
  char buffer[16384];
  if (!tls) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<size_t>(n));
    close(fd);
    return received;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, dir.file("vorn.PEM").c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open.
  close(fd);
  return received;
}

}  // namespace vorn::test
