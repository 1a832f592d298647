// "-upgrade", "-checkupgrade" and "-forceupgrade" with the engine program on
// a program folder of its own and a download server of our own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/control/engine_fixture.h"
#include "platform/fs/files.h"
#include "engine/control/upgrade/upgrade_fixture.h"

namespace vorn::test {
namespace {

constexpr const char* kEnginePackage = "vorn_win_client_net4_upgrade.zip";
constexpr const char* kFrontEndPackage = "vorn_win_client_gui.zip";
// The Linux package test puts its programs in 64_bit/Linux/ instead, and the engine must find them
// in either folder.
constexpr const char* kPrograms = "64_bit/Windows_2012/";
constexpr unsigned kProgramMode = 0100755;

// Builds an old installation in the program folder: engine, front end, scheduling service and WWW
// page, each with content that can be told from the new one. The tests then publish packages, run
// the engine on that folder and compare the result with this starting state.
class Upgrade : public EngineFolder {
 protected:
  void SetUp() override {
    EngineFolder::SetUp();
    setenv("VORN_CA_SOURCE", server.caFile().c_str(), 1);
    writeFile(dir.file("upgrade.pem"), signer.publicPem());
    writeIni({"upgradekey=" + dir.file("upgrade.pem"), "upgradeserver=" + server.host()});
    oldEngine = readFile(dir.file("vorn"));
    writeFile(dir.file("vorn_gui"), "old gui");
    // Each start of the service adds a line to this file, "old" or "new", so its absence shows
    // that neither scheduler was started.
    writeFile(dir.file("vorn_scheduler"), "#!/bin/sh\necho old >> " + shellQuote(dir.file("scheduler-ran")) + "\n");
    ASSERT_EQ(0, runShell("chmod 755 " + shellQuote(dir.file("vorn_scheduler"))));
    ASSERT_TRUE(platform::makeDirectory(dir.file("WWW")).ok());
    writeFile(dir.file("WWW/index.html"), "old page");
  }
  void TearDown() override {
    unsetenv("VORN_CA_SOURCE");
    EngineFolder::TearDown();
  }

  // A new scheduling service program says how it was started.
  std::string newScheduler() const {
    return "#!/bin/sh\necho \"new $*\" >> " + shellQuote(dir.file("scheduler-ran")) + "\n";
  }
  std::vector<ZipEntry> programs(const std::string& engine) const {
    return {{std::string(kPrograms) + "vorn", engine, kProgramMode},
            {std::string(kPrograms) + "vorn_gui", "new gui", kProgramMode},
            {std::string(kPrograms) + "vorn_scheduler", newScheduler(), kProgramMode}};
  }
  void publishSigned(const std::string& name, const std::string& bytes) const {
    server.publish(name, bytes);
    server.publish(name + ".sig", signer.sign(bytes));
  }
  void expectNothingChanged() const {
    // Compared with == inside EXPECT_TRUE, so that a mismatch does not print two whole engine
    // binaries.
    EXPECT_TRUE(readFile(dir.file("vorn")) == oldEngine);
    EXPECT_EQ("old gui", readFile(dir.file("vorn_gui")));
    EXPECT_EQ("old page", readFile(dir.file("WWW/index.html")));
    EXPECT_FALSE(platform::pathExists(dir.file("zupgrade/vorn.old")));
    EXPECT_FALSE(platform::pathExists(dir.file("scheduler-ran")));
  }

  UpgradeServer server;
  Signer signer;
  std::string oldEngine;
};

// Version 20101 is newer than this build, while 20100 is not, as the last test shows. The engine,
// the front end and the page are checked twice: new content in place, old content kept under
// zupgrade.
TEST_F(Upgrade, ANewerSignedPackageSwapsEveryProgramAndStartsTheService) {
  server.publish("client_ver.txt", "20101\n");
  // The new engine is this build with a mark after its end, so that it runs.
  const std::string newEngine = oldEngine + "\nnew engine\n";
  publishSigned(kEnginePackage, makeZip(programs(newEngine)));
  publishSigned(kFrontEndPackage, makeZip({{"WWW/index.html", "new page"}}));

  const EngineExit exit = run({"-upgrade"});
  EXPECT_EQ(0, exit.status) << exit.output;
  EXPECT_TRUE(readFile(dir.file("vorn")) == newEngine) << exit.output << server.requests();
  EXPECT_TRUE(readFile(dir.file("zupgrade/vorn.old")) == oldEngine);
  EXPECT_EQ("new gui", readFile(dir.file("vorn_gui")));
  EXPECT_EQ("old gui", readFile(dir.file("zupgrade/vorn_gui.old")));
  EXPECT_EQ("new page", readFile(dir.file("WWW/index.html")));
  EXPECT_EQ("old page", readFile(dir.file("zupgrade/WWW-old/index.html")));
  // Exactly one line: the new service was started once, with -s, and the old one was not run.
  EXPECT_EQ("new -s\n", readFile(dir.file("scheduler-ran")));
  EXPECT_NE(std::string::npos, readFile(dir.file("vorn.reg")).find("Upgraded")) << "the service learns of it";
  EXPECT_EQ(1, server.count("GET /" + std::string(kEnginePackage) + " 200")) << server.requests();
}

TEST_F(Upgrade, ALinuxPackageWithoutAFrontEndIsStagedAndSaysSo) {
  server.publish("client_ver.txt", "20101\n");
  const std::string newEngine = oldEngine + "\nnew engine\n";
  publishSigned(kEnginePackage, makeZip({{"64_bit/Linux/vorn", newEngine, kProgramMode},
                                         {"64_bit/Linux/vorn_scheduler", newScheduler(), kProgramMode}}));
  publishSigned(kFrontEndPackage, makeZip({{"WWW/index.html", "new page"}}));

  const EngineExit exit = run({"-checkupgrade"});
  EXPECT_EQ(0, exit.status) << exit.output;
  // The answer of -checkupgrade stands alone on a line: 1 here, 0 when the upgrade is refused for
  // want of a key.
  EXPECT_NE(std::string::npos, exit.output.find("\n1\n")) << exit.output;
  EXPECT_EQ(std::string::npos, exit.output.find("not staged")) << exit.output;
  EXPECT_TRUE(readFile(dir.file("vorn")) == newEngine) << exit.output;
  EXPECT_EQ("new -s\n", readFile(dir.file("scheduler-ran")));
  EXPECT_EQ("old gui", readFile(dir.file("vorn_gui"))) << "no front end in the package: the installed one stays";
  EXPECT_FALSE(platform::pathExists(dir.file("zupgrade/vorn_gui.old")));
  EXPECT_NE(std::string::npos, readFile(dir.file("vorn.reg")).find("Upgraded"));
}

// One way for a package to be refused. tamper signs other bytes than those served and has an
// effect only together with sign; extra is appended to the ordinary programs.
struct RefusedCase {
  const char* what;
  bool trustServer;
  bool sign;
  bool tamper;
  std::vector<ZipEntry> extra;
};

// The cases run in order on one server and one program folder, so a change made by one would also
// fail those after it. The zip-slip and link packages carry good signatures, so their refusal must
// come from the entries themselves.
TEST_F(Upgrade, APackageThatCannotBeTrustedChangesNothing) {
  const RefusedCase cases[] = {
      {"tampered", true, true, true, {}},
      {"unsigned", true, false, false, {}},
      {"zip-slip", true, true, false, {{"../escaped", "x"}}},
      {"link", true, true, false, {{"64_bit/Windows_2012/extra", "/bin/sh", 0120777}}},
      {"server not verified", false, true, false, {}},
  };
  server.publish("client_ver.txt", "20101");
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ZipEntry> entries = programs("#!/bin/sh\n");
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    const std::string package = makeZip(entries);
    server.publish(kEnginePackage, package);
    // The unsigned case follows the tampered one and withdraws the signature that case left on the
    // server; withdraw expects a file to remove.
    if (c.sign)
      server.publish(std::string(kEnginePackage) + ".sig", signer.sign(package + (c.tamper ? "x" : "")));
    else
      server.withdraw(std::string(kEnginePackage) + ".sig");
    if (c.trustServer)
      setenv("VORN_CA_SOURCE", server.caFile().c_str(), 1);
    else
      unsetenv("VORN_CA_SOURCE");
    const EngineExit exit = run({"-forceupgrade"});
    // A refused upgrade still ends with status 0, so only the state of the folder tells whether
    // anything was installed.
    EXPECT_EQ(0, exit.status) << exit.output;
    expectNothingChanged();
    EXPECT_FALSE(platform::pathExists(dir.file("escaped")));
  }
}

// The new ini drops upgradekey. The engine must stop before its first request, so not even the
// version file is asked for, although one is on offer.
TEST_F(Upgrade, NoUpgradeKeyRefusesWithAClearLineAndAsksNothing) {
  writeIni({"upgradeserver=" + server.host()});
  server.publish("client_ver.txt", "20101");
  const EngineExit exit = run({"-checkupgrade"});
  EXPECT_EQ(0, exit.status);
  EXPECT_NE(std::string::npos, exit.output.find("Software upgrade refused: no upgrade public key is configured"))
      << exit.output;
  EXPECT_NE(std::string::npos, exit.output.find("\n0\n")) << exit.output;
  EXPECT_EQ("", server.requests());
  expectNothingChanged();
}

// 20100 is no newer than the build, so only the version is asked for. For the second run the offer
// is raised to 20101, which leaves blockupgrade to stop the download.
TEST_F(Upgrade, OnlyANewerBuildIsDownloadedAndBlockupgradeStopsTheCheck) {
  server.publish("client_ver.txt", "20100");
  publishSigned(kEnginePackage, makeZip(programs("#!/bin/sh\n")));
  EXPECT_EQ(0, run({"-upgrade"}).status);
  EXPECT_EQ("GET /client_ver.txt 200\n", server.requests());
  writeIni({"upgradekey=" + dir.file("upgrade.pem"), "upgradeserver=" + server.host(), "blockupgrade=1"});
  server.publish("client_ver.txt", "20101");
  EXPECT_EQ(0, run({"-upgrade"}).status);
  // The request log adds up over both runs, so the same single line shows that the blocked run
  // sent no request.
  EXPECT_EQ("GET /client_ver.txt 200\n", server.requests());
  expectNothingChanged();
}

}  // namespace
}  // namespace vorn::test
