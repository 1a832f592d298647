// The web console as a process: vorn_scheduler in a program folder of its
// own (service_fixture.h), on a free loopback port chosen by the test, with
// clients of the test's own: libcurl with the installation's certificate as
// its only CA, and a TLS or plain socket client for what curl cannot send.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "scheduler/service/service_fixture.h"

namespace vorn::test {

// A reply as a client saw it.
struct WebReply {
  long status = 0;        // 0 when no reply came
  std::string head;       // the status line and header lines
  std::string body;
  std::string failure;    // when no reply came: why, in curl's words
};

class ConsoleFolder : public ServiceFolder {
 protected:
  void SetUp() override;

 public:
  // Starts "vorn_scheduler -w" with the extra arguments and webserver.conf
  // lines (and "NAME=value" environment, which its engines inherit), and
  // waits until the console accepts connections.
  void startConsole(const std::vector<std::string>& extraArgs = {}, const std::vector<std::string>& confLines = {},
                    const std::vector<std::string>& extraEnv = {});
  // SIGTERM, then the exit status (-1 when it had to be killed).
  int stopConsole();
  bool acceptsConnections(const std::string& host);

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
  // A request through libcurl, verifying the console's certificate.
  WebReply curl(const std::string& path, const std::vector<std::string>& headers = {}, const std::string& method = "GET",
                const std::string& body = "", bool bodySet = false);
  // Bytes sent as they are over TLS (or plain TCP), and all that comes back
  // until the server closes; to the console's port, or to toPort when given.
  std::string exchange(const std::string& bytes, bool tls = true, int toPort = 0);
  // The console token of a login from this computer (root, an unlocked
  // console); "" when none was given.
  std::string login();

  int port = 0;
  std::unique_ptr<platform::ChildProcess> console;
};

// A connected TCP socket to host:port (IPv4 or IPv6 text), or -1.
int connectTo(const std::string& host, int port);
// Splits a raw reply into its status, head and body.
WebReply parseReply(const std::string& raw);

}  // namespace vorn::test
