// A settings record whose slot 1 is an S3 vault on a peer of 127.0.0.1:
// moto_server (shared by the test program) or the scripted fault peer (one
// per test). Each test gets a base name of its own, so its bucket is its own.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "engine/foundation/keys/secret_records.h"
#include "engine/vaults/backends/s3/s3_vault.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/vaults/vault_fixture.h"
#include "engine/vaults/backends/webstor/webstor_fixture.h"

namespace vorn::test {

// The fault peer (tests/fixtures/s3vault/s3_fault_peer.py), stopped with the test.
class FaultPeer {
 public:
  // serviceFault: the fault every request meets ("reset", "empty",
  // "clock+<seconds>" or an S3 error code; s3_fault_peer.py); empty for none.
  explicit FaultPeer(const std::string& serviceFault = "");
  int port() const { return port_; }
  // How many requests named the key so far.
  int requests(const std::string& key) const;
  // The next GET of a block object meets the fault once: "flip", "missing"
  // or "hang" (s3_fault_peer.py). False when the peer did not take it.
  bool fault(const std::string& name) const;
  // How many replies have hung so far.
  int hung() const;
  // The next n PUTs of a block object answer 200 and store nothing. False
  // when the peer did not take it.
  bool lose(int n) const;

 private:
  platform::ChildProcess child_;
  int port_ = 0;
};

class S3VaultTest : public VaultTest {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    settings.config.baseName = "t" + std::to_string(n++) + "-" + std::to_string(::getpid());
    settings.config.path = dir.path();
    settings.config.remotePaths[kRpMeta] = "acct/meta/pc";
    s3_set_retry_pause(std::chrono::milliseconds(0));
  }

  void secret(SecretRecord& field, const std::string& text) {
    ASSERT_EQ(0, encipherSecret(settings.config, field, text, true, "test"));
  }

  // Slot `slot` as an S3 vault on the plain-HTTP peer at port.
  void s3Slot(int slot, int port, const std::string& account, const std::string& password) {
    settings.config.rmethod[slot] = VDB_S3;
    settings.config.rflags[slot] = kVaultFlagBackup;
    settings.config.rindices = static_cast<uint16_t>(settings.config.rindices | (1u << (slot - 1)));
    settings.config.doremote = 1;
    settings.config.rdataport[slot] = static_cast<uint16_t>(port);
    secret(settings.secrets.rhostfqdn[slot], "http://127.0.0.1");
    secret(settings.secrets.raccount[slot], account);
    secret(settings.secrets.rpass[slot], password);
  }

  void motoSlot(int slot = 1) {
    MotoPeer& moto = MotoPeer::shared();
    s3Slot(slot, moto.port, moto.keyId, moto.secret);
  }

  std::string bucket() const { return "vorn-" + settings.config.baseName; }
};

}  // namespace vorn::test
