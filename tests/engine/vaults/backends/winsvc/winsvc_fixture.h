// A settings record with one winsvc vault in slot 1 that points at a fresh
// test server, the test CA as the program folder's CA bundle, and short
// waits: a transport failure is tried three times, 10 ms apart.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/foundation/config/program_files.h"
#include "engine/foundation/keys/secret_records.h"
#include "engine/vaults/slots/vault_slots.h"
#include "engine/vaults/backends/winsvc/winsvc.h"
#include "platform/fs/files.h"
#include "support/test_support.h"
#include "engine/vaults/backends/winsvc/winsvc_server.h"

namespace vorn::test {

// Index into the per-slot arrays of the settings and secrets, and the slot number the tests pass
// to the client calls.
constexpr int kSlot = 1;

class WinsvcClient : public ::testing::Test {
 protected:
  // The order matters: the server must be up before its port and CA file can be copied, and
  // config.path must be set before caBundlePath can place the bundle.
  void SetUp() override {
    server = std::make_unique<WinsvcServer>(serverOptions());
    ASSERT_GT(server->port(), 0);
    s = std::make_unique<Settings>();
    s->config.baseName = "vorn";
    s->config.path = dir.path();
    s->config.cache = dir.file("cache");
    ASSERT_TRUE(platform::makeDirectory(s->config.cache, 0700).ok());
    s->config.account = "acct";
    s->config.domain = "example.com";
    s->config.computer = "pc-one";
    s->config.remotePaths[kRpVault] = "vorn/acct/vault/example.com/pc-one";
    s->config.remotePaths[kRpMeta] = "vorn/acct/meta/example.com/pc-one";
    s->config.remotePaths[kRpUpgrade] = "vorn/acct/upgrade/example.com/pc-one";
    s->config.rmethod[kSlot] = VDB_WINSVC;
    s->config.rname[kSlot] = "winsvc-test";
    s->config.rflags[kSlot] = kVaultFlagBackup;
    s->config.rindices = 1;
    s->config.rdataport[kSlot] = s->config.rregport[kSlot] = static_cast<uint16_t>(server->port());
    setSecret(s->secrets.rhostfqdn[kSlot], "127.0.0.1");
    setSecret(s->secrets.rregfqdn[kSlot], "127.0.0.1");
    setSecret(s->secrets.raccount[kSlot], "acct");
    setSecret(s->secrets.rpass[kSlot], "vault-pass-1");
    // The client checks the server's certificate against this bundle; without it, requests end
    // with libcurl's error 60.
    writeFile(caBundlePath(s->config), readFile(server->caFile()));
    // The timings live outside the fixture, so the old ones are kept here for TearDown to put
    // back; otherwise the short waits would carry over into later tests.
    saved = winsvc_timings();
    WinsvcTimings quick = saved;
    quick.maxTries = 3;
    quick.retryPause = std::chrono::milliseconds(10);
    quick.keyFirstPause = std::chrono::milliseconds(10);
    quick.keyBudget = std::chrono::seconds(1);
    quick.connectTimeout = std::chrono::seconds(10);
    winsvc_set_timings(quick);
  }

  void TearDown() override { winsvc_set_timings(saved); }

  // SetUp calls this rather than a constructor, so an override in a derived fixture takes effect
  // before the server starts.
  virtual WinsvcServerOptions serverOptions() const { return {}; }

  // Needs s to exist already. A failed assertion returns from this helper only, not from its
  // caller.
  void setSecret(SecretRecord& field, const std::string& text) {
    ASSERT_EQ(0, encipherSecret(s->config, field, text, true, "test"));
  }

  // A local file of the test folder with these bytes.
  std::string localFile(const std::string& name, const std::string& bytes) {
    const std::string path = dir.file(name);
    writeFile(path, bytes);
    return path;
  }

  // For example, remote("x") gives "vorn/acct/vault/example.com/pc-one/x".
  std::string remote(const std::string& name) const { return s->config.remotePaths[kRpVault] + "/" + name; }

  // Declared first and so destroyed last, after the server and the settings that use its paths.
  TempDir dir;
  std::unique_ptr<WinsvcServer> server;
  std::unique_ptr<Settings> s;
  WinsvcTimings saved;
};

}  // namespace vorn::test
