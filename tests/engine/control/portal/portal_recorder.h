// The portal recorder: an HTTPS server of the tests' own on 127.0.0.1
// (tests/fixtures/portal/recorder.py, Debian's python3), with a test CA made
// by the openssl tool. It records every request it gets and answers as its
// behaviour file says: after a delay, with an error status, a long reply, or
// no answer at all; in "badcert" mode it presents a certificate no client
// trusts, in "plain" mode it speaks plain HTTP.
#pragma once
#include <map>
#include <string>

#include "platform/process/spawn.h"
#include "support/test_support.h"

namespace vorn::test {

class PortalRecorder {
 public:
  // server: the Python server under tests/fixtures that takes FOLDER and MODE
  // and prints its port (the agent's tests run a scripted one).
  explicit PortalRecorder(const std::string& mode = "good", const std::string& server = "portal/recorder.py");
  ~PortalRecorder();
  PortalRecorder(const PortalRecorder&) = delete;
  PortalRecorder& operator=(const PortalRecorder&) = delete;

  int port() const { return port_; }
  // The test CA: the clients' CA bundle.
  std::string caFile() const { return dir_.file("ca.pem"); }
  // Requests recorded and connections accepted so far.
  int count() const;
  int connections() const;
  // The "key: value" lines of request n (from 1): method, path, header.<name>,
  // body, form.<name>.
  std::map<std::string, std::string> request(int n) const;
  // key=value lines: delay, status, reply, pad, drop.
  void behave(const std::string& lines) const { writeFile(dir_.file("behaviour"), lines); }
  // A file of the server's folder.
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
  platform::ChildProcess child_;
  int port_ = 0;
};

// The upper-case hex text of a value, as the portal forms send it.
std::string formHex(const std::string& value);

}  // namespace vorn::test
