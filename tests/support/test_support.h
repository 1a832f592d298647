// Small helpers shared by the tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class ChildProcess;
}

namespace vorn::test {

// How long a test waits for a peer or a program it started to reach the
// state it checks (its first line, its exit). Only a hang ever waits this
// long: on a loaded or a two-core machine a Python peer's start or a browser
// run can take minutes, and a test must not fail for the machine's speed.
inline constexpr int kPatienceSeconds = 600;

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when
// the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets TZ for the object's life. The C library reads TZ only in tzset(), so
// both the change and the restore call it: otherwise the zone of one test
// leaks into whatever the same process runs next.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz);
  ~ZoneScope();
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::optional<std::string> old_;
};

// A TCP connection over loopback inside this process: the client's socket
// made under the file-system uid given (so that the kernel lists it as that
// account's), the listener and the accepted end. family AF_INET listens on
// the address; AF_INET6 listens on every address of both families and the
// client connects to the address in its own family. -1 for what failed.
struct LoopbackConnection {
  explicit LoopbackConnection(uint32_t clientUid, int family = 2 /* AF_INET */, const char* address = "127.0.0.1",
                              int clientFamily = 0 /* the listener's */);
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;
  void closeClient();
  int listener = -1, client = -1, accepted = -1;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

// Runs a command line through /bin/sh (test code only) and returns its exit
// status; stdout is captured into out when given.
int runShell(const std::string& command, std::string* out = nullptr);

// s as one word for /bin/sh, whatever quotes or '$' it holds.
std::string shellQuote(const std::string& s);

// What the sqlite3 program prints for sql on db (rows as "a|b" lines); a
// failing run fails the calling test.
std::string sqliteQuery(const std::string& db, const std::string& sql);

// Lower-case hexadecimal digits of n bytes.
std::string hex(const uint8_t* p, size_t n);

// Bytes that compress badly and differ by seed.
std::string noise(size_t n, uint32_t seed);

// A TCP port on 127.0.0.1 that was bound and closed: nothing listens on it
// now, and a connection to it is refused.
int freeLoopbackPort();

// Path of a built program in the build tree (e.g. "vorn").
std::string builtProgram(const std::string& name);

// Starts a test server that prints its port on its first line (the Python
// servers of tests/fixtures) and reads that line (bounded). The port, or 0
// after a reported failure; errorFile is shown with it.
int startPortServer(platform::ChildProcess& child, const std::vector<std::string>& argv,
                    const std::string& errorFile);

}  // namespace vorn::test
