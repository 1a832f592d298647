// Peers and body adapters for the webstor tests: moto_server (a real S3
// service that checks signatures) and a scripted look-alike for replies a
// real service will not give, both on 127.0.0.1.
#pragma once
#include <cstring>
#include <memory>
#include <string>

#include "engine/vaults/backends/webstor/ws_connection.h"
#include "platform/process/spawn.h"
#include "support/test_support.h"

namespace vorn::test {

// One moto_server per test program, started on first use with one IAM user
// whose key pair signs every request.
struct MotoPeer {
  int port = 0;
  std::string keyId;
  std::string secret;
  platform::ChildProcess child;
  static MotoPeer& shared();
  webstor::WsConnectionConfig config() const;
  // Runs boto3_peer.py: 0 when boto3 put or got the object (file holds it).
  int boto3(const char* verb, const std::string& bucket, const std::string& key, const std::string& file) const;
};

class ScriptedPeer {
 public:
  // Plain HTTP, or HTTPS with the certificate and key files when given.
  explicit ScriptedPeer(const std::string& certFile = "", const std::string& keyFile = "");
  int port() const { return port_; }
  // A configuration for this peer (host "http://127.0.0.1" unless HTTPS).
  webstor::WsConnectionConfig config() const;
  // The local file the "entity" reply names as an external entity.
  const std::string& outsideFile() const { return outsideFile_; }

 private:
  TempDir dir_;
  std::string outsideFile_;
  bool https_ = false;
  platform::ChildProcess child_;
  int port_ = 0;
};

// A request body held in a string.
struct StringUploader final : webstor::WsPutRequestUploader {
  explicit StringUploader(std::string d) : data(std::move(d)) {}
  size_t onUpload(void* buffer, size_t size) override {
    size_t n = std::min(size, data.size() - offset);
    std::memcpy(buffer, data.data() + offset, n);
    offset += n;
    return n;
  }
  std::string data;
  size_t offset = 0;
};

// Collects a response body; takes at most limit bytes in all.
struct StringLoader final : webstor::WsGetResponseLoader {
  size_t onLoad(const void* d, size_t size, int64_t) override {
    size_t n = std::min(size, limit - data.size());
    data.append(static_cast<const char*>(d), n);
    return n;
  }
  std::string data;
  size_t limit = SIZE_MAX;
};

// A bucket name no other test of the process uses.
std::string freshBucket(const char* stem);

}  // namespace vorn::test
