// An SMTP server for the e-mail tests: aiosmtpd (Debian's python3-aiosmtpd)
// on 127.0.0.1, run by tests/fixtures/smtp/smtp_server.py with a certificate
// of a test CA made by the openssl tool. It keeps every message it accepts
// and a summary of it parsed by Python's email package.
#pragma once
#include <map>
#include <string>

#include "platform/process/spawn.h"
#include "support/test_support.h"

namespace vorn::test {

class SmtpServer {
 public:
  // mode: "starttls" (TLS offered and required), "plain" (no TLS offered),
  // "smtps" (TLS from the first byte). With a user, AUTH is offered (over
  // TLS) and accepts that login alone.
  explicit SmtpServer(const std::string& mode, const std::string& user = "", const std::string& password = "");
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  int port() const { return port_; }
  // The test CA: the clients' CA bundle.
  std::string caFile() const { return dir_.file("ca.pem"); }
  // How many messages were accepted.
  int count() const;
  // The summary of message n (from 1): the "key: value" lines of the server
  // script; a key that occurs more than once (rcpt, part) is joined by "\n".
  std::map<std::string, std::string> summary(int n) const;
  std::string html(int n) const { return readFile(dir_.file(std::to_string(n) + ".html")); }
  std::string attachment(int n) const { return readFile(dir_.file(std::to_string(n) + ".att")); }
  std::string raw(int n) const { return readFile(dir_.file(std::to_string(n) + ".eml")); }

 private:
  TempDir dir_;
  platform::ChildProcess child_;
  int port_ = 0;
};

}  // namespace vorn::test
