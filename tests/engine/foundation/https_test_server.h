// A real HTTPS server on 127.0.0.1 for the tests: Python's http.server
// serving the files of one folder, with a self-signed certificate made by the
// openssl tool.
#pragma once
#include <map>
#include <memory>
#include <string>

#include "platform/process/spawn.h"
#include "support/test_support.h"

namespace vorn::test {

struct TestCertificate {
  std::string certFile;      // the certificate alone: a CA bundle for clients
  std::string keyFile;
  std::string combinedFile;  // key then certificate, as the console keeps them
};

// A self-signed certificate for 127.0.0.1 (and localhost), written into
// folder with the given name prefix.
TestCertificate makeTestCertificate(const std::string& folder, const std::string& name);

class HttpsTestServer {
 public:
  // Serves GET /<name> with the content of folder/<name>, 404 otherwise.
  HttpsTestServer(const std::string& folder, const TestCertificate& cert);
  int port() const { return port_; }
  std::string url(const std::string& path) const;

 private:
  platform::ChildProcess child_;
  int port_ = 0;
};

// A folder of files served over HTTPS, set up once for a test suite.
struct ServedFolder {
  explicit ServedFolder(const std::map<std::string, std::string>& files);
  TempDir dir;
  TestCertificate cert;
  std::unique_ptr<HttpsTestServer> server;
};

}  // namespace vorn::test
