// Why an S3 vault could not be set up, as the engine program says it: a
// connection test (-connect) against the fault peer on 127.0.0.1 that resets
// the connection, closes it without a reply, runs its clock 20 minutes ahead
// of this computer's, or refuses the account. Only the refused account is
// reported as an invalid account or secret key; the others are named as what
// they are, with libcurl's words for the network.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/vaults/backends/s3/s3vault_fixture.h"

namespace vorn::test {
namespace {

struct SetupCause {
  const char* name;
  const char* serviceFault;  // s3_fault_peer.py's argument
  const char* experimental;  // INI `experimental`: "391" sends the set-up through webstor
  std::vector<const char*> named;  // texts the session log must hold
  bool refusedLogin;
};

void PrintTo(const SetupCause& c, std::ostream* os) { *os << c.name; }

constexpr const char* kRefusedLogin = "Cannot access offsite, invalid account/secret key provided (67)";

const SetupCause kCauses[] = {
    {"ConnectionReset", "reset", "0",
     {"offsite: a network failure stopped the request to list buckets", "Connection reset by peer",
      "Cannot access offsite (-1)"},
     false},
    {"EmptyReply", "empty", "0",
     {"offsite: a network failure stopped the request to list buckets", "Empty reply from server"}, false},
    {"ClockTwentyMinutesBehind", "clock+1200", "0",
     {"offsite: the S3 service refused the request to list buckets because the computer's clock differs from the "
      "server's by ",
      " minutes (the computer's clock is behind); set the computer's clock right (RequestTimeTooSkewed)"},
     false},
    {"ClockThroughWebstor", "clock+1200", "391",
     {"because the computer's clock differs from the server's by ", "(the computer's clock is behind)"}, false},
    {"ResetThroughWebstor", "reset", "391", {"a network failure stopped the request to list buckets", "reset"}, false},
    {"InvalidAccessKeyId", "InvalidAccessKeyId", "0",
     {"offsite: the S3 service refused the account or secret key to list buckets: InvalidAccessKeyId",
      kRefusedLogin},
     true},
    {"SignatureDoesNotMatch", "SignatureDoesNotMatch", "391", {"SignatureDoesNotMatch", kRefusedLogin}, true},
    {"AccessDenied", "AccessDenied", "0", {"AccessDenied", kRefusedLogin}, true},
};

class S3SetupCauses : public EngineFolder, public ::testing::WithParamInterface<SetupCause> {
 protected:
  void SetUp() override {
    setenv("VORN_S3_RETRY_PAUSE_MS", "0", 1);
    EngineFolder::SetUp();
  }
  void TearDown() override {
    unsetenv("VORN_S3_RETRY_PAUSE_MS");
    EngineFolder::TearDown();
  }
};

TEST_P(S3SetupCauses, TheLogNamesTheCause) {
  const SetupCause& c = GetParam();
  FaultPeer peer(c.serviceFault);
  ASSERT_GT(peer.port(), 0);
  Settings keys;
  keys.config.path = dir.path();
  keys.config.baseName = "vorn";
  ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, 1, VDB_S3, "offsite", "http://127.0.0.1", "key-id",
                                "secret-key", "", "1", peer.port(), 0));
  writeIni({"doremote=1", std::string("experimental=") + c.experimental});
  const EngineExit r = run({"-connect"});
  ASSERT_NE(-1, r.status) << r.output;
  const std::string log = sessionLogs();
  for (const char* text : c.named) EXPECT_NE(std::string::npos, log.find(text)) << text << "\n" << log;
  if (!c.refusedLogin) {
    EXPECT_EQ(std::string::npos, log.find("invalid account")) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Causes, S3SetupCauses, ::testing::ValuesIn(kCauses),
                         [](const ::testing::TestParamInfo<SetupCause>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::test
