// The special sources as the engine program meets them: "-sqltest" with a
// fake sqlcmd on PATH, and the imaging step of "-upload" with a fake imaging
// tool named in the INI.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/config/settings.h"
#include "engine/foundation/keys/keychain.h"
#include "support/fake_tool.h"

namespace vorn {
namespace {

using test::EngineExit;
using test::FakeTool;
using test::PathPrefix;

constexpr const char* kContext = "Changed database context to 'master'.\n";
constexpr const char* kPassword = "Sql-Pa55word!";

class SqlTestOption : public test::EngineFolder {
 protected:
  void SetUp() override {
    EngineFolder::SetUp();
    bin = dir.file("bin");
    std::filesystem::create_directory(bin);
    // Only the fake's folder and the system's: no other sqlcmd is found.
    path = std::make_unique<PathPrefix>(bin);
  }
  // The PATH change ends before the base fixture is torn down, the reverse of the order in SetUp.
  void TearDown() override {
    path.reset();
    EngineFolder::TearDown();
  }
  // Writes the entry straight into the key chain of the folder the engine will use. A failing
  // ASSERT leaves only this helper, so the calling test would go on without credentials.
  void credentials() {
    Settings keys;
    keys.config.path = dir.path();
    keys.config.baseName = "vorn";
    ASSERT_EQ(0, setKeyChainEntry(keys.config, keys.secrets, 0, kKcSqlCredentials, "", "", "", "backup-op", kPassword,
                                  "", 0, 0));
  }
  // A sqlcmd that answers and lists this computer's default instance.
  std::unique_ptr<FakeTool> sqlcmd() {
    auto tool = std::make_unique<FakeTool>(bin, "sqlcmd");
    tool->answer("-?", "Microsoft (R) SQL Server Command Line Tool\n");
    // pc-onex begins with this computer's name, so a match by prefix would wrongly take it for a
    // local instance.
    tool->answer("-L", "\nServers:\n    pc-one\n    pc-onex\n");
    tool->answer("-S pc-one -Q use master", kContext);
    return tool;
  }

  std::string bin;
  std::unique_ptr<PathPrefix> path;
};

TEST_F(SqlTestOption, WithoutSqlcmdOnThePath) {
  const EngineExit r = run({"-sqltest"});
  EXPECT_EQ("Unable to test credentials because Microsoft's SQLCMD.EXE is not in user's Path\n", r.output);
  // An exit status holds only 0 to 255, so the code -1 goes through exitByte before it is
  // compared.
  EXPECT_EQ(test::exitByte(-1), r.status);
}

TEST_F(SqlTestOption, WithoutAnInstanceOfThisComputer) {
  auto tool = sqlcmd();
  // Takes the place of the list from sqlcmd(): one name that merely starts with pc-one and one
  // instance of another computer.
  tool->answer("-L", "\nServers:\n    pc-onex\n    other\\INST\n");
  const EngineExit r = run({"-sqltest"});
  EXPECT_EQ("No SQL servers were found running on this machine. Is the SQLBrowser service running?\n", r.output);
  EXPECT_EQ(test::exitByte(-1), r.status);
  // The message alone would not show that the similar name was left alone, so the recorded
  // arguments are searched too.
  for (const auto& call : tool->calls()) EXPECT_EQ(call.end(), std::find(call.begin(), call.end(), "pc-onex"));
}

TEST_F(SqlTestOption, GoodCredentialsNeverShowOnACommandLine) {
  credentials();
  auto tool = sqlcmd();
  const EngineExit r = run({"-sqltest"});
  EXPECT_EQ("SQL credentials are good\n", r.output);
  EXPECT_EQ(0, r.status);
  const auto calls = tool->calls();
  ASSERT_EQ(4u, calls.size());  // -?, -L, the integrated probe, the credentials
  for (const auto& call : calls)
    for (const std::string& a : call) {
      // A search inside each argument also catches a password joined to its option letter.
      EXPECT_EQ(std::string::npos, a.find(kPassword));
      EXPECT_EQ(std::string::npos, a.find("backup-op"));
    }
  EXPECT_EQ(std::string(kPassword) + "\n", tool->passwords()) << "only the credentials call gets it";
  EXPECT_EQ(std::string::npos, test::readFile(eventsPath).find(kPassword));
}

TEST_F(SqlTestOption, RefusedCredentialsShowTheToolsAnswer) {
  credentials();
  // A tool whose integrated probe succeeds and that refuses the login it is
  // given in its environment.
  const std::string tool = bin + "/sqlcmd";
  // "$*" joins the arguments, so the first two branches need -? or -L as the sole argument. The
  // quotes around -? keep the question mark from being a wildcard, which would match -L as well.
  // Any other call is decided by SQLCMDPASSWORD alone.
  test::writeFile(tool,
                  "#!/bin/sh\ncase \"$*\" in\n  '-?') echo 'Microsoft (R) SQL Server Command Line Tool';;\n"
                  "  -L) printf '\\nServers:\\n    pc-one\\n';;\n"
                  "  *) if [ -n \"$SQLCMDPASSWORD\" ]; then echo \"Login failed for user 'backup-op'.\"; exit 1; "
                  "else echo \"Changed database context to 'master'.\"; fi;;\nesac\n");
  // The script is written as plain text; without the execute bit it could not be started as a
  // program.
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const EngineExit r = run({"-sqltest"});
  // echo ends the tool's line with one newline; the second is added by the engine.
  EXPECT_EQ("Login failed for user 'backup-op'.\n\n", r.output);
  EXPECT_EQ(test::exitByte(-1), r.status);
}

class ImagingUpload : public test::EngineFolder {
 protected:
  void SetUp() override {
    EngineFolder::SetUp();
    ASSERT_EQ(0, run({"-pwe", "correct horse battery"}).status);
    std::filesystem::create_directories(data.file("tree"));
    test::writeFile(data.file("tree/a.txt"), "some data");
    dest = data.file("images");
    // The fake tool writes no image, so one is laid down beforehand for the upload to find.
    std::filesystem::create_directories(dest + "/WindowsImageBackup/pc-one");
    test::writeFile(dest + "/WindowsImageBackup/pc-one/disk.img", "an image");
    tool = std::make_unique<FakeTool>(data.path(), "imager");
  }
  // Rewrites both the INI and the selections file, so a test can call it again to change the setup
  // between runs. It needs the tool made in SetUp.
  void configure(const std::string& destination, const std::string& selections) {
    writeIni({"doWDI=1", "WDIdest=" + destination, "WDItool=" + tool->path()});
    test::writeFile(dir.file("vorn.sel"), "[Everyday]\n+ " + data.file("tree") + " /s\n" + selections);
  }
  std::string queuedOrStored(const std::string& name) {
    return sql("SELECT count(*) FROM Dirs WHERE name='" + name + "';", dir.file("fs.db"));
  }

  test::TempDir data;
  std::string dest;
  std::unique_ptr<FakeTool> tool;
};

TEST_F(ImagingUpload, TheImageIsMadeBeforeTheScanAndItsProgressRecorded) {
  configure(dest, "+ $WDI\n");
  tool->otherwise("Creating a backup of volume / (45%).\n");
  const EngineExit r = run({"-upload", "0"});
  EXPECT_EQ(0, r.status) << r.output;
  ASSERT_EQ(1u, tool->calls().size());
  EXPECT_EQ((std::vector<std::string>{"start", "backup", "-backupTarget:" + dest, "-allCritical", "-quiet"}),
            tool->calls()[0]);
  // The 45 comes from the "(45%)" in the fake's output.
  EXPECT_EQ("45\n", sql("SELECT perc FROM WDI;"));
  EXPECT_EQ("1\n", queuedOrStored("disk.img")) << "the image folder is backed up";
}

TEST_F(ImagingUpload, AFailedToolCountsInTheRunsErrors) {
  configure(dest, "+ $WDI\n");
  tool->otherwise("The backup operation stopped before completing.\n", 1);
  const EngineExit r = run({"-upload", "0"});
  EXPECT_NE(0, r.status);
  // One call shows that a failed imaging run is not tried again.
  EXPECT_EQ(1u, tool->calls().size());
}

TEST_F(ImagingUpload, ARefusedDestinationOrADayWithoutImagingRunsNoTool) {
  // The folder exists both with and without the quote in its name, so the refusal cannot come from
  // a missing folder.
  std::filesystem::create_directories(dest + "/\"&calc");
  std::filesystem::create_directories(dest + "/&calc");
  configure(dest + "/\"&calc", "+ $WDI\n");
  EXPECT_NE(0, run({"-upload", "0"}).status) << "the refusal counts as a failure";
  // Imaging stays switched on in the INI here; only the $WDI selection is gone, and the run must
  // succeed.
  configure(dest, "");
  EXPECT_EQ(0, run({"-upload", "0"}).status);
  EXPECT_TRUE(tool->calls().empty());
}

}  // namespace
}  // namespace vorn
