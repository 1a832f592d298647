// The service's start and stop sequences in this process, with threads of
// the test's own: every thread sees the stop within its wait, a thread that
// fails is trapped and the others go on, and the log closes after all of
// them ended. Also the shared helpers.
#include "scheduler/service/service_main.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/fs/files.h"
#include "platform/standins/firewall_rules.h"
#include "platform/standins/registry.h"
#include "scheduler/service/service_helpers.h"
#include "scheduler/service/service_identity.h"
#include "scheduler/service/service_install.h"
#include "scheduler/service/service_log.h"
#include "support/test_support.h"

namespace vorn::test {
namespace {

using namespace vorn::service;

// Runs the service's main sequence on the test's own thread with three small tasks, and calls the
// naming, unit text and temporary name functions directly. The fixture turns the registry,
// firewall, event and log files to a temporary folder and resets those settings afterwards. Its
// ServiceState passes through runServiceMain to every task and carries the stop event they wait
// on. The outcome is judged from the log, read back as one string once runServiceMain has
// returned, by the presence and order of its lines.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class ServiceMain : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VORN_EVENTLOG_FILE", dir.file("events.log").c_str(), 1);
    platform::setRegistryFile(dir.file("vorn.reg"));
    platform::setFirewallRulesFile(dir.file("vorn.firewall"));
    // Comes first because it fills in the log file and service name that the next two calls read.
    splitModulePath(state.id, dir.file("vorn_scheduler"), dir.path());
    setServiceLogFile(state.id.logFile);
    setServiceEventSource(state.id.serviceName);
    writeFile(dir.file("vorn.ini"), "[Expert]\nGUITCP=8443\n");
    // With a null new set this changes nothing and only stores the current mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &savedMask);
  }
  void TearDown() override {
    // Gives the test's thread its former mask back, whatever the run did to it, so that later
    // tests start with the same signals blocked.
    pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    platform::setRegistryFile("");
    platform::setFirewallRulesFile("");
    setServiceLogFile("");
    unsetenv("VORN_EVENTLOG_FILE");
  }
  TempDir dir;
  ServiceState state;
  sigset_t savedMask{};
};

TEST_F(ServiceMain, EveryThreadEndsOnTheStopAndTheLogClosesAfterThem) {
  // Tells the requester that the sleeper is running, so the stop cannot come before there is a
  // thread waiting for it.
  std::atomic<int> waiting{0};
  // Taken here because runServiceMain is called on this same thread, which is the one to receive
  // the signal.
  const pthread_t mainThread = pthread_self();
  const std::vector<ServiceTask> tasks = {
      {"Sleeper",
       [&](ServiceState& s) {
         ++waiting;
         // A false result means the wait ran out without a stop, so the task waits again.
         while (!waitStopEvent(s.stop, 1000)) {
         }
         printServiceLog(kSvcInfo, "Sleeper saw the stop\n");
       }},
      {"Failing", [](ServiceState&) { throw std::runtime_error("fault"); }},
      {"Requester",
       [&](ServiceState& s) {
         while (waiting.load() == 0) waitStopEvent(s.stop, 10);
         // The stop request as systemd sends it, to the thread that waits for it.
         pthread_kill(mainThread, SIGTERM);
         // Stays until its own signal has come back as the stop event.
         while (!waitStopEvent(s.stop, 1000)) {
         }
       }},
  };
  // Returns 0 although one task threw. The tasks refer to local variables of this test, so none of
  // them may outlive this call.
  EXPECT_EQ(0, runServiceMain(state, tasks));
  const std::string log = readText(state.id.logFile);
  const size_t trapped = log.find("TRAP in Failing()\r\n");
  const size_t started = log.find("Web scheduling service successfully started\r\n");
  const size_t sleeper = log.find("Sleeper saw the stop\r\n");
  const size_t end = log.find("End, vorn_scheduler\r\n");
  // These checks must precede the comparisons: npos is the largest size_t, so a missing end line
  // would pass as coming after the sleeper's.
  ASSERT_NE(std::string::npos, trapped);
  ASSERT_NE(std::string::npos, started);
  ASSERT_NE(std::string::npos, sleeper);
  ASSERT_NE(std::string::npos, end);
  EXPECT_LT(started, sleeper);
  EXPECT_LT(sleeper, end);
  EXPECT_NE(std::string::npos, log.find("Stop requested (SIGTERM)"));
}

TEST(ServiceIdentity, NamesComeFromTheProgramsFileName) {
  const struct {
    const char* path;
    const char* service;
    const char* product;
  } cases[] = {
      {"/opt/vorn/vorn_scheduler", "vorn_scheduler", "vorn"},
      {"/opt/vorn/vorn_old_scheduler", "vorn_old_scheduler", "vorn_old"},
      {"/opt/vorn/vorn_scheduler.exe", "vorn_scheduler", "vorn"},
      {"/opt/vorn/plain", "plain", "plain"},
  };
  // The service name is the file name without ".exe"; the product name also drops a final
  // "_scheduler". So vorn_old_scheduler keeps its "_old", and plain serves as both names. Log and
  // registry key follow the service name, the certificate the product name.
  for (const auto& c : cases) {
    ServiceIdentity id;
    splitModulePath(id, c.path, "/opt/vorn/");
    EXPECT_EQ(c.service, id.serviceName);
    EXPECT_EQ(c.product, id.productName);
    EXPECT_EQ("/opt/vorn/" + std::string(c.service) + ".log", id.logFile);
    EXPECT_EQ("/opt/vorn/" + std::string(c.product) + ".PEM", id.certificateFile);
    EXPECT_EQ("SOFTWARE\\" + std::string(c.service), id.softwareKey);
  }
  EXPECT_EQ(6, webServerWorkerCount(1));
  EXPECT_EQ(12, webServerWorkerCount(8));
  EXPECT_EQ(511, webServerWorkerCount(4096));
}

TEST(ServiceUnit, AFolderWithBlanksAndSpecialCharactersStaysOnePath) {
  ServiceIdentity id;
  splitModulePath(id, "/opt/my vorn%1/$HOME\\\"x/vorn_scheduler", "/opt/my vorn%1/$HOME\\\"x");
  const std::string unit = serviceUnitText(id, "root");
  // systemd expands % and $ in a command line, so both are doubled, and the quotes keep the blank
  // from splitting the path. Inside them the backslash and the quote each take a backslash.
  EXPECT_NE(std::string::npos, unit.find("\nExecStart=\"/opt/my vorn%%1/$$HOME\\\\\\\"x/vorn_scheduler\"\n")) << unit;
  // This setting takes the rest of the line as one path, so blank, $, backslash and quote stay as
  // they are and only % is doubled.
  EXPECT_NE(std::string::npos, unit.find("\nWorkingDirectory=/opt/my vorn%%1/$HOME\\\"x\n")) << unit;
}

TEST(ServiceHelpers, TemporaryNamesAreUniqueAndReplaceAnOldFile) {
  TempDir dir;
  ServiceState state;
  std::set<std::string> names;
  // The set drops duplicates, so 50 entries mean 50 different names.
  for (int i = 0; i < 50; ++i) names.insert(makeUniqueTempName(state, dir.path(), "rst"));
  EXPECT_EQ(50u, names.size()) << "names made in one millisecond differ in their counter";
  // The folder ends in a slash here and not in the loop above; the name must still hold just one.
  const std::string name = makeUniqueTempName(state, dir.path() + "/", "jsn");
  EXPECT_EQ(0u, name.find(dir.path() + "/jsn_33_")) << name;
  EXPECT_EQ(".tmp", name.substr(name.size() - 4));

  // The names depend on the computer, so only the separator between them is checked.
  const std::string domainComputer = getDomainComputerText();
  EXPECT_NE(std::string::npos, domainComputer.find(", ")) << domainComputer;
}

}  // namespace
}  // namespace vorn::test
