// The engine program with a web portal and a legacy portal entry in its key
// chain: what the portals receive over a verified TLS connection during a
// real run, and what never reaches the session log.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/text/text.h"
#include "engine/control/portal/portal_recorder.h"

using namespace vorn::test;

namespace {

class PortalEngine : public EngineFolder {
 protected:
  PortalRecorder web, legacy;

  void SetUp() override {
    EngineFolder::SetUp();
    // The program folder's CA bundle holds both recorders' CAs.
    writeFile(dir.file("test-cas.pem"), readFile(web.caFile()) + readFile(legacy.caFile()));
    setenv("VORN_CA_SOURCE", dir.file("test-cas.pem").c_str(), 1);
    vorn::Settings keys;
    keys.config.path = dir.path();
    keys.config.baseName = "vorn";
    ASSERT_EQ(0, vorn::readKeyChain(keys.config, keys.secrets, vorn::keyChainPath(keys.config)));
    ASSERT_EQ(0,
              vorn::write_portal(keys.config, keys.secrets, 0, 2, web.port(), 0, "webuser:Secr3t-pw@127.0.0.1", 1, 2));
    ASSERT_EQ(0, vorn::write_portal(keys.config, keys.secrets, 1, 2, legacy.port(), 1, "127.0.0.1", 1, 2));
    std::filesystem::create_directories(dir.file("tree"));
    writeFile(dir.file("tree/a.txt"), "a");
    writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + dir.file("tree") + " /s\n");
  }
  void TearDown() override {
    unsetenv("VORN_CA_SOURCE");
    EngineFolder::TearDown();
  }

  std::string sessionLogs() {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("logs"))) {
      const std::string raw = readFile(entry.path().string());
      std::string text;
      // A file of the folder that is not a session log adds nothing.
      if (raw.size() >= 2) (void)vorn::utf16leBytesToUtf8(raw.substr(2), text);
      all += text;
    }
    return all;
  }
};

TEST_F(PortalEngine, SelectionTestIsReportedToBothPortals) {
  writeIni({"debug=1"});
  const EngineExit exit = run({"-sel"});
  ASSERT_EQ(0, exit.status) << exit.output;

  ASSERT_GE(web.count(), 2);
  auto first = web.request(1);
  EXPECT_EQ("POST", first["method"]);
  EXPECT_EQ("/connection/", first["path"]);
  EXPECT_EQ(formHex("Test Selections"), first["form.tran_type"]);
  EXPECT_EQ("Basic d2VidXNlcjpTZWNyM3QtcHc=", first["header.authorization"]);
  const std::string sessionPath = "/connection/" + first["form.session_id"] + "/";
  int patches = 0;
  for (int n = 2; n <= web.count(); ++n) {
    auto r = web.request(n);
    if (r["method"] != "PATCH") continue;
    ++patches;
    EXPECT_EQ(sessionPath, r["path"]);
    EXPECT_EQ(0u, r.count("form.tran_type"));
  }
  EXPECT_GE(patches, 1);

  ASSERT_GE(legacy.count(), 2);
  EXPECT_EQ(formHex("1"), legacy.request(1)["form.query"]);
  EXPECT_EQ(formHex("0"), legacy.request(2)["form.query"]);

  const std::string logged = sessionLogs();
  EXPECT_NE(std::string::npos, logged.find("FIRST_POST"));
  EXPECT_EQ(std::string::npos, logged.find("Secr3t-pw"));
  EXPECT_EQ(std::string::npos, logged.find(first["form.password"]));
  EXPECT_EQ(std::string::npos, logged.find("tran_ver="));
  EXPECT_EQ(std::string::npos, logged.find("chk="));
}

}  // namespace
