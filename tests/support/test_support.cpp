#include "support/test_support.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/fs/files.h"
#include "platform/process/spawn.h"

namespace vorn::test {

namespace {

// The socket address of the family for an address text and a port (network order).
socklen_t socketAddress(sockaddr_storage& a, int family, const char* address, in_port_t port) {
  a = {};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    v4.sin_family = AF_INET;
    v4.sin_port = port;
    inet_pton(AF_INET, address, &v4.sin_addr);
    return sizeof v4;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = port;
  if (address) inet_pton(AF_INET6, address, &v6.sin6_addr);
  return sizeof v6;
}

}  // namespace

LoopbackConnection::LoopbackConnection(uint32_t clientUid, int family, const char* address, int clientFamily) {
  if (clientFamily == 0) clientFamily = family;
  listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage a;
  socklen_t n = socketAddress(a, family, family == AF_INET ? address : nullptr, 0);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(listener, 4) != 0) return;
  n = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
  const in_port_t port = family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                           : reinterpret_cast<sockaddr_in6&>(a).sin6_port;
  const int was = setfsuid(clientUid);
  client = socket(clientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setfsuid(static_cast<uid_t>(was));
  n = socketAddress(a, clientFamily, address, port);
  if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&a), n) != 0) return;
  accepted = accept(listener, nullptr, nullptr);
}

void LoopbackConnection::closeClient() {
  if (client >= 0) close(client);
  client = -1;
}

LoopbackConnection::~LoopbackConnection() {
  closeClient();
  for (int fd : {accepted, listener})
    if (fd >= 0) close(fd);
}

ZoneScope::ZoneScope(const char* tz) {
  if (const char* old = std::getenv("TZ")) old_ = old;
  ::setenv("TZ", tz, 1);
  ::tzset();
}

ZoneScope::~ZoneScope() {
  if (old_) {
    ::setenv("TZ", old_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vorn-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // Make everything writable first so that read-only fixtures go too.
  std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) {
  }
  (void)platform::removeTree(path_);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int runShell(const std::string& command, std::string* out) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    if (out) out->append(buf, n);
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string sqliteQuery(const std::string& db, const std::string& sql) {
  std::string out;
  // A program under test may hold the database's write lock for a while (a
  // group of status rows): the query waits for it rather than failing.
  EXPECT_EQ(0, runShell("sqlite3 -cmd '.timeout " + std::to_string(kPatienceSeconds * 1000) + "' " + shellQuote(db) +
                            " " + shellQuote(sql),
                        &out))
      << sql;
  return out;
}

std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string builtProgram(const std::string& name) {
  const char* bin = std::getenv("VORN_TEST_BIN");
  return std::string(bin && *bin ? bin : VORN_BINARY_DIR) + "/" + name;
}

std::string noise(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

int startPortServer(platform::ChildProcess& child, const std::vector<std::string>& argv,
                    const std::string& errorFile) {
  platform::SpawnRequest request;
  request.argv = argv;
  if (platform::spawnChild(request, child) != 0) {
    ADD_FAILURE() << argv.front() << " did not start";
    return 0;
  }
  std::string line, chunk;
  const auto deadline = platform::deadlineAfter(kPatienceSeconds);
  while (line.find('\n') == std::string::npos &&
         platform::readChildOutput(child, chunk, deadline) == platform::ReadStatus::Data)
    line += chunk;
  const int port = std::atoi(line.c_str());
  if (port <= 0) {
    std::string errors;
    (void)platform::readWholeFile(errorFile, errors);
    ADD_FAILURE() << "the test server gave no port: " << line << errors;
    return 0;
  }
  return port;
}

int freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

}  // namespace vorn::test
