// A winsvc server whose certificate the engine cannot verify, as the engine
// program reports it in a connection test (-connect): issued by another CA
// than the program folder's bundle vouches for, or expired. The log says the
// server's certificate could not be verified and why, in libcurl's words,
// with no firewall advice and no word of an invalid account.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/vaults/backends/winsvc/winsvc_server.h"
#include "engine/vaults/slots/vault_slots.h"

namespace vorn::test {
namespace {

struct CertificateCase {
  const char* name;
  bool otherCa;
  bool expired;
  const char* why;  // libcurl's words for the failed check
};

void PrintTo(const CertificateCase& c, std::ostream* os) { *os << c.name; }

class WinsvcCertificate : public EngineFolder, public ::testing::WithParamInterface<CertificateCase> {
 protected:
  void TearDown() override {
    for (const char* name : {"VORN_CA_SOURCE", "VORN_WINSVC_BUDGET_S"}) unsetenv(name);
    EngineFolder::TearDown();
  }
};

TEST_P(WinsvcCertificate, TheLogSaysTheCertificateCouldNotBeVerified) {
  const CertificateCase& c = GetParam();
  WinsvcServerOptions options;
  options.expired = c.expired;
  WinsvcServer server(options);
  ASSERT_GT(server.port(), 0);
  std::unique_ptr<WinsvcServer> other;
  if (c.otherCa) other = std::make_unique<WinsvcServer>();
  setenv("VORN_CA_SOURCE", (other ? other->caFile() : server.caFile()).c_str(), 1);
  setenv("VORN_WINSVC_BUDGET_S", "2", 1);
  Settings keys;
  keys.config.path = dir.path();
  keys.config.baseName = "vorn";
  ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, 1, VDB_WINSVC, "winsvc-test", "127.0.0.1", "acct",
                                "vault-pass-1", "127.0.0.1", "1", server.port(), server.port()));
  writeIni({"doremote=1"});
  const EngineExit r = run({"-connect"});
  ASSERT_NE(-1, r.status) << r.output;
  const std::string log = sessionLogs();
  EXPECT_NE(std::string::npos,
            log.find("winsvc-test: 21 Failed.  Cannot get a tunnel key from the vault's registration server: the "
                     "server's certificate could not be verified (libcurl 60: SSL certificate problem: " +
                     std::string(c.why)))
      << log;
  EXPECT_NE(std::string::npos, log.find("Cannot access winsvc-test (60)")) << log;
  EXPECT_EQ(std::string::npos, log.find("firewall")) << log;
  EXPECT_EQ(std::string::npos, log.find("invalid account")) << log;
}

INSTANTIATE_TEST_SUITE_P(Certificates, WinsvcCertificate,
                         ::testing::Values(CertificateCase{"FromAnotherCa", true, false,
                                                           "unable to get local issuer certificate"},
                                           CertificateCase{"Expired", false, true, "certificate has expired"}),
                         [](const ::testing::TestParamInfo<CertificateCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vorn::test
