// A single-node Ceph cluster with its S3 gateway on 127.0.0.1 for the test
// program (tests/peers/ceph), started on first use on ports of its own and
// stopped when the program ends. A cluster that cannot start fails the
// tests that need it with the reason.
#pragma once
#include <string>

#include "support/test_support.h"

namespace vorn::test {

struct CephPeer {
  static CephPeer& shared();
  ~CephPeer();

  // boto3: "<key> <size>" lines of the objects under the prefix; 0 or the failure.
  int list(const std::string& bucket, const std::string& prefix, std::string& out) const;
  int get(const std::string& bucket, const std::string& key, const std::string& file) const;
  // The gateway alone goes away or comes back: 0, or the script's failure.
  int gateway(const char* verb) const;

  TempDir dir;
  std::string cephDir;
  std::string failure;  // why the cluster did not start; empty when it did
  int monPort = 0, osdPortMin = 0, rgwPort = 0;
  std::string endpoint, accessKey, secretKey;

 private:
  std::string environment() const;
};

}  // namespace vorn::test
