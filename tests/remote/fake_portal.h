// The scripted management portal: an HTTPS server of the tests' own on
// 127.0.0.1 (tests/fixtures/remote/portal.py, Debian's python3) with a test
// CA. It answers each request with the next line of its script and records
// every request: its path, its form fields and its body byte for byte. In
// "badcert" mode it presents a certificate from a CA that nobody trusts.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "support/test_support.h"

namespace vorn::test {

class FakePortal {
 public:
  explicit FakePortal(const std::string& mode = "good");
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  int port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string caFile() const { return dir_.file("ca.pem"); }
  // The replies, one per request in order; then the default.
  void script(const std::vector<std::string>& replies) const;
  void defaultReply(const std::string& reply) const { writeFile(dir_.file("default"), reply); }

  int count() const;
  int connections() const;
  // "method", "path" and "form.<name>" of request n (from 1).
  std::map<std::string, std::string> request(int n) const;
  std::string body(int n) const { return readFile(dir_.file(std::to_string(n) + ".body")); }

 private:
  TempDir dir_;
  platform::ChildProcess child_;
  int port_ = 0;
};

// A check-in answer with the portal's check string and the given members.
std::string portalReply(const std::string& members = "");

}  // namespace vorn::test
