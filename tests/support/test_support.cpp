#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/files.h"
#include "platform/spawn.h"

namespace vorn::test {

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
  platform::removeTree(path_);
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
  EXPECT_EQ(0, runShell("sqlite3 " + shellQuote(db) + " " + shellQuote(sql), &out)) << sql;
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
  const auto deadline = platform::deadlineAfter(30);
  while (line.find('\n') == std::string::npos &&
         platform::readChildOutput(child, chunk, deadline) == platform::ReadStatus::Data)
    line += chunk;
  const int port = std::atoi(line.c_str());
  if (port <= 0) {
    std::string errors;
    platform::readWholeFile(errorFile, errors);
    ADD_FAILURE() << "the test server gave no port: " << line << errors;
    return 0;
  }
  return port;
}

}  // namespace vorn::test
