/*
 * Finds the web console's page and opens it through xdg-open. The page lookup first waits for the
 * scheduler process, then probes the console's status address by host name and by loopback, and
 * yields the root URL of the first that answers. When the process or the console does not answer,
 * the result is kNoServicePage, so the opening step has a page to show either way.
 */
#include "engine/control/cli/web_console_launch.h"

#include <cstdio>
#include <thread>
#include <vector>

#include "engine/control/cli/options_quiet.h"
#include "engine/foundation/system/child_process.h"
#include "engine/foundation/system/console_probe.h"
#include "engine/foundation/system/host_facts.h"
#include "engine/foundation/log/logger.h"
#include "platform/host/identity.h"
#include "platform/process/program.h"

namespace vorn {

namespace {

constexpr int kDefaultConsolePort = 443;

// The last check that found the service, 0 when none did.
uint32_t waitForService(Settings& s, const ConsoleWait& wait) {
  uint32_t pid = 0;
  for (int i = 0; i < wait.serviceChecks && pid == 0; ++i) {
    pid = isSchedulerRunning(s.config);
    // No sleep follows the last check: 3 checks that find nothing wait 2 intervals.
    if (pid == 0 && i + 1 < wait.serviceChecks) std::this_thread::sleep_for(wait.checkInterval);
  }
  return pid;
}

std::string consoleRoot(const std::string& host, int port) {
  return "https://" + host + ":" + std::to_string(port) + "/";
}

}  // namespace

// The configured port wins, then the scheduler's registry value, then the default; a 0 in either
// place counts as not set.
int webConsolePort(const SettingsConfig& config) {
  if (config.GUITCP != 0) return config.GUITCP;
  uint32_t port = 0;
  if (readRegistryDWORD(port, "SOFTWARE\\" + config.baseName + "_scheduler", "TCPPort") == 0 && port != 0)
    return static_cast<int>(port);
  return kDefaultConsolePort;
}

std::string webConsolePage(Settings& s, const ConsoleWait& wait) {
  // Must precede the port lookup, whose registry key is built from baseName; the caller's settings
  // keep both values.
  if (s.config.baseName.empty()) s.config.baseName = platform::programBaseName();
  if (s.config.path.empty()) s.config.path = platform::programFolder();
  const int port = webConsolePort(s.config);
  const std::string program = s.config.baseName + "_scheduler";
  const uint32_t pid = waitForService(s, wait);
  if (pid == 0) {
    logMessage(nullptr, -kLogDebug, "ERR(2): %ld [%s] [%s] [%s]\n", 0L, program.c_str(), s.config.path.c_str(),
               kNoServicePage);
    return kNoServicePage;
  }
  const std::string certificate = consoleCertificatePath(s.config);
  // Loopback is tried only when the host name is empty or did not answer.
  for (const std::string& host : {platform::hostName(), std::string("127.0.0.1")}) {
    if (host.empty()) continue;
    const std::string status = "https://" + host + "/vorn_webserver_status";
    if (waitForWebConsole(status, port, wait.probeSeconds, certificate)) return consoleRoot(host, port);
  }
  logMessage(nullptr, -kLogDebug, "ERR(1): %ld [%s] [%s] [%s]\n", static_cast<long>(pid), program.c_str(),
             s.config.path.c_str(), kNoServicePage);
  return kNoServicePage;
}

int openPage(Settings& s, const std::string& page) {
  std::string output;
  ChildOptions detached;
  detached.detach = true;
  // If the launch fails, the user still gets the page's address as text, and the result stays 0.
  if (runCommandCaptured(s, {"xdg-open", page}, output, detached) != 0) std::printf("%s\n", page.c_str());
  return 0;
}

// -gui
int option_gui(Settings& s, const std::vector<std::string>&) {
  openPage(s, webConsolePage(s, ConsoleWait{}));
  return kResultUnchanged;
}

}  // namespace vorn
