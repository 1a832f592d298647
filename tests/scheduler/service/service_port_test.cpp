// The console port that the service chooses: the INI's GUITCP as set, else
// the first free port of 3443, 4443, ... from the stored TCPPort on. Every
// case holds its listeners itself; a port that another program on this
// computer holds makes the case meaningless, so the test is skipped then.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/fs/files.h"
#include "scheduler/service/service_fixture.h"

namespace vorn::test {
namespace {

using ConsolePort = ServiceFolder;

// A listener on the port of one address (every address by default), closed
// with the object.
struct Listener {
  int fd = -1;
  explicit Listener(int port, uint32_t address = INADDR_ANY) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(address);
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0)) {
      close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
  bool ok() const { return fd >= 0; }
};

TEST_F(ConsolePort, ChoosesTheFirstFreeStepOrTheIniPortAsSet) {
  const struct {
    const char* name;
    std::string ini;
    std::string storedPort;  // TCPPort in the value store, "" for none
    std::vector<int> taken;
    uint32_t takenOn;
    int expected;
    std::vector<std::string> logLines;
  } cases[] = {
      {"free 3443", "", "", {}, INADDR_ANY, 3443, {"Using registry TCPport = 0", "Using TCPport 3443"}},
      {"3443 taken", "", "", {3443}, INADDR_ANY, 4443, {"TCPport 3443 in use, will try +1000", "Using TCPport 4443"}},
      {"3443 taken on another address than 127.0.0.1", "", "", {3443}, 0x7F000002, 4443,
       {"TCPport 3443 in use, will try +1000", "Using TCPport 4443"}},
      {"stored port taken since", "", "3443", {3443}, INADDR_ANY, 4443,
       {"Using registry TCPport = 3443", "TCPport 3443 in use, will try +1000", "Using TCPport 4443"}},
      {"stored port free", "", "5443", {}, INADDR_ANY, 5443, {"Using registry TCPport = 5443", "Using TCPport 5443"}},
      {"GUITCP used as set, unprobed", "[Expert]\nGUITCP=8443\n", "3443", {8443}, INADDR_ANY, 8443,
       {"Using TCPport from INI = 8443"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Listener>> held;
    for (int port : c.taken) {
      held.push_back(std::make_unique<Listener>(port, c.takenOn));
      if (!held.back()->ok()) GTEST_SKIP() << "port " << port << " is held by another program";
    }
    EXPECT_TRUE(platform::removeFileIfPresent(dir.file("vorn.ini")).ok());
    if (!c.ini.empty()) writeFile(dir.file("vorn.ini"), c.ini);
    writeFile(dir.file("vorn.reg"),
              c.storedPort.empty() ? "" : "SOFTWARE\\vorn_scheduler\\TCPPort=dword:" + c.storedPort + "\n");
    EXPECT_TRUE(platform::removeFileIfPresent(dir.file("vorn_scheduler.log")).ok());
    const EngineExit e = runConsoleBriefly();
    const std::string launched = " -p " + std::to_string(c.expected) + "s ";
    if (e.output.find(launched) == std::string::npos && c.expected != 8443 && !Listener(c.expected).ok())
      GTEST_SKIP() << "port " << c.expected << " is held by another program";
    EXPECT_NE(std::string::npos, e.output.find(launched)) << e.output;
    EXPECT_NE(std::string::npos, readIfThere(dir.file("vorn.reg"))
                                     .find("SOFTWARE\\vorn_scheduler\\TCPPort=dword:" + std::to_string(c.expected)));
    const std::string text = log();
    size_t from = 0;
    for (const std::string& line : c.logLines) {
      const size_t found = text.find(line + "\r\n", from);
      EXPECT_NE(std::string::npos, found) << line << "\n" << text;
      if (found != std::string::npos) from = found;
    }
  }
}

}  // namespace
}  // namespace vorn::test
