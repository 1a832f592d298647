// The command line of vorn_scheduler: options, usage, and the installation
// and control of the systemd unit through the recording systemctl stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs/files.h"
#include "scheduler/service/service_fixture.h"

namespace vorn::test {
namespace {

using ServiceControl = ServiceFolder;

const std::string kUsage =
    "\nUsage:\n\n%PROGRAM% <options>\n\nOptions:\n\n"
    "-e  to end (stop) the service\n"
    "-i  [<user>] to install the service (to run as that user; root when none is given)\n"
    "-x  [<user>] to reinstall the service the same way\n"
    "-s  to start the service\n"
    "-u  to remove the service\n"
    "-w  to run the web console in the foreground\n"
    "-A  <file> <realm> <user> <password|-> to set a user of a password file of the web console\n";

std::string usageFor(const std::string& program) {
  std::string text = kUsage;
  text.replace(text.find("%PROGRAM%"), 9, program);
  return text;
}

TEST_F(ServiceControl, OptionsPrintTheirTextAndExitCode) {
  const std::string program = dir.file("vorn_scheduler");
  const struct {
    std::vector<std::string> args;
    std::string output;
    int status;
  } cases[] = {
      {{"-?"}, usageFor(program), 0},
      {{"/?"}, usageFor(program), 0},
      {{"-I"}, "\nERROR: Unrecognized option: -I\n" + usageFor(program), 1},
      {{"--i"}, "\nERROR: Unrecognized option: --i\n" + usageFor(program), 1},
      {{"i"}, "\nERROR: Unrecognized option: i\n" + usageFor(program), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const EngineExit e = run(c.args);
    EXPECT_EQ(c.output, e.output);
    EXPECT_EQ(c.status, e.status);
  }
  EXPECT_EQ("", calls()) << "no option above reaches systemctl";
}

TEST_F(ServiceControl, InstallWritesTheUnitEnablesAndStartsIt) {
  const EngineExit e = run({"-i"});
  EXPECT_EQ(0, e.status) << e.output;
  EXPECT_EQ("Service successfully started.\n", e.output);
  const std::string folder = dir.path();
  EXPECT_EQ("[Unit]\n"
            "Description=Scheduling service (vorn_scheduler) for vorn online backup\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"" + folder + "/vorn_scheduler\"\n"
            "WorkingDirectory=" + folder + "\n"
            "User=root\n"
            "Restart=always\n"
            "RestartSec=60\n"
            "KillMode=process\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n",
            readIfThere(unitFile()));
  EXPECT_EQ("daemon-reload\nenable vorn_scheduler.service\nstart vorn_scheduler.service\n"
            "is-active vorn_scheduler.service\n",
            calls());
  EXPECT_NE(std::string::npos, log().find("** Installing service to run as root **"));
  EXPECT_NE(std::string::npos, log().find("Started Service"));
}

TEST_F(ServiceControl, InstallRunsAsAnAccountOfThisComputerAndTakesNoPassword) {
  const EngineExit asDaemon = run({"-i", "daemon"});
  EXPECT_EQ(0, asDaemon.status) << asDaemon.output;
  EXPECT_NE(std::string::npos, readIfThere(unitFile()).find("\nUser=daemon\n"));
  ASSERT_TRUE(platform::removeFile(unitFile()).ok());

  const struct {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"-i", "daemon", "s3cret-pass"}, "Usage:   -i {username}\n"},
      {{"-i", "no-such-account-here"}, "ERROR: CreateService failed - no account named no-such-account-here"},
      {{"-i", "root\nUser=daemon"}, "ERROR: CreateService failed - no account named"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args[1]);
    const EngineExit e = run(c.args);
    EXPECT_EQ(1, e.status);
    EXPECT_EQ(0u, e.output.find(c.message)) << e.output;
    EXPECT_FALSE(platform::pathExists(unitFile()));
  }
  EXPECT_EQ(std::string::npos, log().find("s3cret-pass"));
  EXPECT_EQ(std::string::npos, calls().find("s3cret-pass"));
}

TEST_F(ServiceControl, ARefusedInstallStartsNothingAndKeepsTheInstalledService) {
  ASSERT_EQ(0, run({"-i"}).status);
  const std::string unit = readIfThere(unitFile());
  const std::string before = calls();
  for (const char* option : {"-i", "-x"}) {
    SCOPED_TRACE(option);
    const EngineExit e = run({option, "nosuchuser"});
    EXPECT_EQ(1, e.status);
    EXPECT_EQ("ERROR: CreateService failed - no account named nosuchuser on this computer\n", e.output);
    EXPECT_EQ(unit, readIfThere(unitFile()));
    EXPECT_EQ(before, calls()) << "neither removed, restarted nor asked about";
  }
}

TEST_F(ServiceControl, ACopiedProgramFolderLogsIntoItsOwnFile) {
  ASSERT_EQ(0, run({"-i"}).status);
  const std::string originalLog = log();
  TempDir copy;
  ASSERT_EQ(0, runShell("cp -a " + shellQuote(dir.path()) + "/. " + shellQuote(copy.path())));
  ASSERT_NE(std::string::npos, readIfThere(copy.file("vorn.reg")).find(dir.file("vorn_scheduler.log")));

  auto child = startIn(copy.path(), {"-x"});
  const EngineExit e = finish(*child);
  EXPECT_EQ(0, e.status) << e.output;
  EXPECT_EQ(originalLog, log()) << "the original folder's log is left alone";
  EXPECT_NE(std::string::npos, readIfThere(copy.file("vorn_scheduler.log")).find("** Installing service"));
  const std::string reg = readIfThere(copy.file("vorn.reg"));
  EXPECT_EQ(std::string::npos, reg.find(dir.file("vorn_scheduler.log"))) << reg;
  EXPECT_NE(std::string::npos, reg.find(copy.file("vorn_scheduler.log"))) << reg;
}

TEST_F(ServiceControl, StartTwiceReportsARunningServiceBothTimes) {
  ASSERT_EQ(0, run({"-i"}).status);
  for (int i = 0; i < 2; ++i) {
    const EngineExit e = run({"-s"});
    EXPECT_EQ(0, e.status);
    EXPECT_EQ("Service successfully started.\n", e.output);
  }
  const std::string c = calls();
  size_t starts = 0;
  for (size_t at = c.find("start vorn_scheduler.service"); at != std::string::npos;
       at = c.find("start vorn_scheduler.service", at + 1))
    ++starts;
  EXPECT_EQ(3u, starts);
}

TEST_F(ServiceControl, AFailedStartIsReportedWithTheUnitsState) {
  ASSERT_EQ(0, run({"-i"}).status);
  ASSERT_EQ(0, run({"-e"}).status);
  const EngineExit e = run({"-s"}, {"FAKE_SYSTEMCTL_FAIL=start"});
  EXPECT_EQ(1, e.status);
  EXPECT_EQ("\n<vorn> failed to start: systemctl ended with code 1.\n"
            "\nService not started. \n  Current State: inactive\n",
            e.output);
}

TEST_F(ServiceControl, StopRemoveAndReinstall) {
  const EngineExit notInstalled = run({"-u"});
  EXPECT_EQ(1, notInstalled.status);
  EXPECT_EQ("ERROR: StopService failed - the service is not installed\n"
            "ERROR: OpenService failed - the service is not installed\n",
            notInstalled.output);

  ASSERT_EQ(0, run({"-i"}).status);
  const EngineExit stopped = run({"-e"});
  EXPECT_EQ(0, stopped.status);
  EXPECT_EQ("", stopped.output);
  EXPECT_EQ("inactive\n", readIfThere(dir.file("systemctl.state")));

  const EngineExit reinstalled = run({"-x"});
  EXPECT_EQ(0, reinstalled.status) << reinstalled.output;
  EXPECT_TRUE(platform::pathExists(unitFile()));
  const std::string c = calls();
  EXPECT_NE(std::string::npos,
            c.find("stop vorn_scheduler.service\nis-active vorn_scheduler.service\ndisable vorn_scheduler.service\n"
                   "daemon-reload\ndaemon-reload\nenable vorn_scheduler.service\nstart vorn_scheduler.service\n"))
      << c;

  const EngineExit removed = run({"-u"});
  EXPECT_EQ(0, removed.status) << removed.output;
  EXPECT_FALSE(platform::pathExists(unitFile()));
  EXPECT_EQ("inactive\n", readIfThere(dir.file("systemctl.state")));
}

}  // namespace
}  // namespace vorn::test
