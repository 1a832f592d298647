// What the self-upgrade tests share: a download server of our own on
// loopback (tests/fixtures/upgrade/upgrade_server.py, HTTPS with a test CA),
// ZIP packages built here with libzip, and an Ed25519 key that signs them.
#pragma once
#include <string>
#include <vector>

#include "platform/process/spawn.h"
#include "support/test_support.h"

namespace vorn::test {

class UpgradeServer {
 public:
  UpgradeServer();
  ~UpgradeServer();
  UpgradeServer(const UpgradeServer&) = delete;
  UpgradeServer& operator=(const UpgradeServer&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string caFile() const { return dir_.file("ca.pem"); }
  // Offers the bytes under the name.
  void publish(const std::string& name, const std::string& bytes) const;
  void withdraw(const std::string& name) const;
  // The requests served so far, "METHOD /path STATUS" a line.
  std::string requests() const;
  int count(const std::string& requestLine) const;

 private:
  TempDir dir_;
  platform::ChildProcess child_;
  int port_ = 0;
};

struct ZipEntry {
  std::string name;
  std::string bytes;
  unsigned mode = 0100644;  // the Unix mode stored with the entry (0120777: a link)
};
std::string makeZip(const std::vector<ZipEntry>& entries);

// An Ed25519 key pair made for one test.
class Signer {
 public:
  Signer();
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  std::string publicPem() const;
  std::string sign(const std::string& bytes) const;

 private:
  void* key_ = nullptr;
};

}  // namespace vorn::test
