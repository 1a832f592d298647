/*
 * Tests the queries about running engines and about the host, using real processes and the
 * machine's own data instead of mocks. The engine tests copy the sleep program into temporary
 * folders under engine names, start it, and compare the answers with the pids of those children.
 * The host tests hold the recorded facts against what shell tools read from the same system, or
 * check the fixed answers of queries that have no counterpart here. Output variables often start
 * with a value the query must overwrite, so an untouched one fails the check.
 */
#include "engine/foundation/system/host_facts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <cstdio>

#include "platform/errors.h"
#include "platform/fs/files.h"
#include "platform/standins/registry.h"
#include "platform/process/spawn.h"
#include "support/test_support.h"

using namespace vorn;
using vorn::test::TempDir;

namespace {

// A copy of the sleep program installed as an "engine" in a folder.
std::string installEngine(const TempDir& dir, const std::string& name) {
  std::string path = dir.file(name);
  // A real copy and not a symbolic link, because the kernel would report a process started through
  // a link as running the link's target.
  vorn::test::writeFile(path, vorn::test::readFile("/bin/sleep"));
  // Copying the content does not carry over the execute bit, which spawning needs.
  chmod(path.c_str(), 0755);
  return path;
}

// The sleep of 60 seconds outlasts the checks, yet ends by itself. A failed spawn is recorded with
// EXPECT_EQ because ASSERT_EQ needs a function returning void, so the caller gets a non-null
// object even then.
std::unique_ptr<platform::ChildProcess> run(const std::string& program) {
  auto child = std::make_unique<platform::ChildProcess>();
  platform::SpawnRequest request;
  request.argv = {program, "60"};
  request.captureOutput = false;
  EXPECT_EQ(0u, platform::spawnChild(request, *child));
  return child;
}

}  // namespace

// GoogleTest builds a new fixture for each test, so both folders start without engines. The
// settings name here_ as the engine's folder; elsewhere_ holds the programs that must not count.
class RunningEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.config.path = here_.path();
    settings_.config.baseName = "vorn";
  }
  TempDir here_, elsewhere_;
  Settings settings_;
};

TEST_F(RunningEngines, CountSeesOnlyItsOwnFolder) {
  EXPECT_EQ(0, countEngineInstances(settings_.config));
  auto mine = run(installEngine(here_, "vorn"));
  auto theirs = run(installEngine(elsewhere_, "vorn"));
  auto otherName = run(installEngine(here_, "vornx"));
  // Three children run, but one has the right name in the wrong folder and one merely begins with
  // the right name, which leaves 1.
  EXPECT_EQ(1, countEngineInstances(settings_.config));
  // Started from the file already there: writing to a program file that is being executed fails on
  // Linux.
  auto second = run(here_.file("vorn"));
  EXPECT_EQ(2, countEngineInstances(settings_.config));
  EXPECT_EQ(static_cast<uint32_t>(mine->pid()), isEXERunning("vorn", here_.path()));

  // The folder named through a link is the same folder.
  std::string link = elsewhere_.file("link");
  ASSERT_EQ(0, symlink(here_.path().c_str(), link.c_str()));
  settings_.config.path = link;
  EXPECT_EQ(2, countEngineInstances(settings_.config));

  // An engine whose program file was replaced by an upgrade still runs here.
  ASSERT_TRUE(platform::removeFile(here_.file("vorn")).ok());
  // The old file had to be removed first, so that this creates a new file while both processes
  // keep running the deleted one. The new copy is not started, hence still 2.
  installEngine(here_, "vorn");
  EXPECT_EQ(2, countEngineInstances(settings_.config));
}

TEST_F(RunningEngines, SchedulerRunning) {
  EXPECT_EQ(0u, isSchedulerRunning(settings_.config));
  auto elsewhere = run(installEngine(elsewhere_, "vorn_scheduler"));
  EXPECT_EQ(0u, isSchedulerRunning(settings_.config));
  auto service = run(installEngine(here_, "vorn_scheduler"));
  EXPECT_EQ(static_cast<uint32_t>(service->pid()), isSchedulerRunning(settings_.config));
}

TEST_F(RunningEngines, ProcessStatsOfTheFirstEngine) {
  // The 999 makes the later check against 100 fail unless a call has stored a CPU figure.
  uint64_t memory = 0, cpu = 999, read = 0, written = 0;
  EXPECT_EQ(0, getEngineProcessStats(settings_.config, memory, cpu, read, written));
  auto engine = run(installEngine(here_, "vorn"));
  auto other = run(installEngine(elsewhere_, "vorn"));
  EXPECT_EQ(engine->pid(), getEngineProcessStats(settings_.config, memory, cpu, read, written));
  EXPECT_LE(cpu, 100u);
  // Resident memory: never above the peak the kernel reports afterwards.
  std::string peak;
  // The kernel gives VmHWM in kB, so a memory figure in bytes would overshoot it. The peak can
  // only grow, which is why it is read after the query.
  vorn::test::runShell("awk '/^VmHWM:/ {print $2}' /proc/" + std::to_string(engine->pid()) + "/status", &peak);
  EXPECT_GT(memory, 0u);
  EXPECT_LE(memory, std::stoull(peak));
}

TEST(HostFacts, RecordedAtTheStartOfARun) {
  Settings s;
  gatherHostFacts(s.config);
  EXPECT_FALSE(s.config.OS.empty());
  EXPECT_TRUE(s.config.arch == 64 || s.config.arch == 32);
  EXPECT_GT(s.config.major, 0);
  unsigned long long ap = 0, tp = 0, av = 0, tv = 0;
  int used = 0;
  // %n adds nothing to the count of 4; it stores how many characters were consumed. Comparing that
  // with the size shows that the closing text matched and nothing follows it.
  EXPECT_EQ(4, std::sscanf(s.config.memory.c_str(), "RAM: %lluMB of %lluMB available; VM: %lluMB of %lluMB available%n",
                           &ap, &tp, &av, &tv, &used));
  EXPECT_EQ(s.config.memory.size(), static_cast<size_t>(used)) << s.config.memory;
  EXPECT_TRUE(0 < ap && ap <= tp && tp <= tv && ap <= av && av <= tv) << s.config.memory;
  EXPECT_TRUE(s.config.CPU.empty() || (s.config.CPU[0] != ' ' && s.config.CPU[0] != '\t'));
  std::string boot;
  // btime is the boot time in seconds since the epoch, which date turns into local time. The
  // output keeps its line end, so the comparison adds one.
  vorn::test::runShell("date -d \"@$(awk '/^btime/ {print $2}' /proc/stat)\" +%Y%m%d-%H%M%S", &boot);
  EXPECT_EQ(boot, s.config.rebooted + "\n");
  EXPECT_FALSE(s.config.user.empty());
}

TEST(HostFacts, OsNameOfThisMachineFollowsTheRule) {
  uint32_t major = 0;
  int minor = -1, workstation = -1, bits = 0;
  std::string name;
  EXPECT_EQ(0, getOSName(major, minor, workstation, name, bits));
  std::string expected;
  // An ID of abc with a VERSION_ID of 1.2 becomes abc_1_2 and then Abc_1_2. Without a VERSION_ID
  // the trailing underscore is dropped, giving Abc.
  vorn::test::runShell(". /etc/os-release && printf '%s_%s' \"$ID\" \"$VERSION_ID\" | tr -c 'A-Za-z0-9' '_' "
                       "| sed 's/^./\\U&/; s/_$//'",
                       &expected);
  if (!expected.empty()) {
    EXPECT_EQ(expected, name);
  }
  EXPECT_EQ(0, workstation);
}

TEST(HostFacts, DrivesAreLocalMountPoints) {
  std::vector<DriveEntry> drives;
  ASSERT_EQ(0, listDrives(drives));
  const size_t n = drives.size();
  for (const auto& d : drives) {
    EXPECT_TRUE(platform::statPath(d.root).isDir) << d.root;
    EXPECT_EQ("", d.uncPath);
  }
  // With no drives, n - 1 would wrap round to the largest size_t. A limit one too small must give
  // an empty list, not a partial one.
  if (n > 0) {
    EXPECT_EQ(static_cast<int>(platform::kErrorInsufficientBuffer), listDrives(drives, n - 1));
    EXPECT_TRUE(drives.empty());
  }
}

TEST(HostFacts, WindowsOnlyQueriesSayNotThere) {
  Settings s;
  std::string a = "x", b = "y";
  bool has40 = true;
  getDotNetVersions(s, a, b, has40);
  EXPECT_EQ("NA", a);
  EXPECT_EQ("NA", b);
  EXPECT_FALSE(has40);
  EXPECT_FALSE(getVCRedistNames(s, a, b));
  EXPECT_EQ("", a);
  uint32_t remote = 0;
  EXPECT_EQ(2250, getUniversalPath("/home", a, remote));
  EXPECT_EQ(1u, remote);
  EXPECT_EQ(getuid() == 0 ? 0 : -6, setThreadPrivilege("SeBackupPrivilege", 1));
}

TEST(HostFacts, RegistryValuesByType) {
  TempDir dir;
  // The registry file is set for the whole process; a temporary one keeps these test values out of
  // the one in use.
  std::string old = platform::registryFile();
  platform::setRegistryFile(dir.file("vorn.reg"));
  ASSERT_EQ(0u, platform::regSetDword("SOFTWARE\\vorn_scheduler", "TCPPort", 8443));
  ASSERT_EQ(0u, platform::regSetString("SOFTWARE\\vorn_scheduler", "Name", "vorn"));
  uint32_t port = 0;
  std::string text;
  EXPECT_EQ(0, readRegistryDWORD(port, "SOFTWARE\\vorn_scheduler", "TCPPort"));
  EXPECT_EQ(8443u, port);
  // A value of the wrong type gives 1, the same result the string query gives below for a missing
  // value.
  EXPECT_EQ(1, readRegistryDWORD(port, "SOFTWARE\\vorn_scheduler", "Name"));
  EXPECT_EQ(0, queryRegistryString(text, "SOFTWARE\\vorn_scheduler", "Name"));
  EXPECT_EQ("vorn", text);
  EXPECT_EQ(1, queryRegistryString(text, "SOFTWARE\\vorn_scheduler", "TCPPort"));  // a DWORD is no text
  EXPECT_EQ(1, queryRegistryString(text, "SOFTWARE\\vorn_scheduler", "Missing"));
  platform::setRegistryFile(old);
}
