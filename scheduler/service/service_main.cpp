#include "scheduler/service/service_main.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <system_error>
#include <thread>

#include "engine/foundation/config/ini.h"
#include "engine/foundation/config/settings_life.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/log/error_text.h"
#include "platform/fs/files.h"
#include "platform/host/host.h"
#include "platform/host/identity.h"
#include "scheduler/service/console_port.h"
#include "scheduler/service/service_firewall.h"
#include "scheduler/service/service_log.h"
#include "scheduler/service/service_parameters.h"
#include "scheduler/service/settings_snapshot.h"

namespace vorn::service {

namespace {

constexpr int kWaitSliceMs = 1000;
constexpr int kThreadStartAttempts = 3;

// The running service threads, counted so that the stop sequence can wait
// for them in slices of a second.
struct RunningThreads {
  std::mutex lock;
  std::condition_variable ended;
  int running = 0;
  std::vector<std::thread> threads;
};

void runTask(ServiceState& state, const ServiceTask& task, RunningThreads& running) {
  try {
    task.run(state);
  } catch (...) {
    printServiceLog(kSvcError, "TRAP in %s()\n", task.name.c_str());
  }
  std::lock_guard<std::mutex> guard(running.lock);
  --running.running;
  running.ended.notify_all();
}

// Starts one thread, trying again while the system refuses a new thread.
bool startTask(ServiceState& state, const ServiceTask& task, RunningThreads& running, int index) {
  for (int attempt = 1; attempt <= kThreadStartAttempts; ++attempt) {
    try {
      {
        std::lock_guard<std::mutex> guard(running.lock);
        ++running.running;
      }
      running.threads.emplace_back(runTask, std::ref(state), std::cref(task), std::ref(running));
      return true;
    } catch (const std::system_error& e) {
      {
        std::lock_guard<std::mutex> guard(running.lock);
        --running.running;
      }
      if (attempt == kThreadStartAttempts) {
        const std::string call = "CreateThread-" + std::to_string(index);
        reportApiError(state, call.c_str(), static_cast<uint32_t>(e.code().value()));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  return false;
}

// Waits for every thread in slices of a second, so that a stop code set
// meanwhile is seen within one. True when all have ended (and are joined).
bool waitForThreads(ServiceState& state, RunningThreads& running) {
  int checkPoint = 1;
  std::unique_lock<std::mutex> guard(running.lock);
  while (running.running > 0) {
    if (state.stopCode.load() != 0) return false;
    if (!running.ended.wait_for(guard, std::chrono::milliseconds(kWaitSliceMs), [&] { return running.running == 0; }))
      printServiceLog(kSvcDebug, "      SERVICE_STOP_PENDING, check point %d\n", checkPoint++);
  }
  guard.unlock();
  for (std::thread& t : running.threads) t.join();
  running.threads.clear();
  return true;
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Stop requests are taken by this thread alone: blocked here before any
// thread starts (threads inherit the mask) and collected while waiting.
bool holdStopSignals() {
  const sigset_t set = stopSignals();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

void waitForStopRequest(ServiceState& state) {
  const sigset_t set = stopSignals();
  const timespec slice{kWaitSliceMs / 1000, 0};
  while (!stopEventSet(state.stop)) {
    const int sig = sigtimedwait(&set, nullptr, &slice);
    if (sig > 0) serviceCtrlHandler(state, sig);
  }
}

std::string firewallName(ServiceState& state) {
  std::lock_guard<std::mutex> guard(state.settingsLock);
  if (!state.settings.config.baseName.empty()) return state.settings.config.baseName;
  const size_t cut = state.id.serviceName.find("_scheduler");
  return state.id.serviceName.substr(0, cut);
}

// Steps 1 to 12: nothing here can stop the start; each outcome is logged.
void prepareStart(ServiceState& state) {
  loadServiceParameters(state);
  if (rotateServiceLog() != kServiceLogWritten)
    std::fprintf(stderr, "%s: the service log \"%s\" cannot be written\n", state.id.serviceName.c_str(),
                 serviceLogFile().c_str());
  printServiceLog(kSvcInfo, "------------------------------------------\n");
  printServiceLog(kSvcInfo, "Begin %s\n", state.id.serviceName.c_str());
  printServiceLog(kSvcInfo, "Version, %s\n", kServiceVersion);
  logSystemBanner();
  printServiceLog(kSvcInfo, "TCP port from registry is %u\n", state.params.tcpPort);
  (void)loadServiceSettings(state);  // a failure is logged there
  chooseConsolePort(state);
  (void)saveServiceParameters(state);  // a failure is printed and logged there
  const std::string name = firewallName(state);
  printServiceLog(kSvcInfo, "Adding %s to the firewall rules as %s\n", name.c_str(), state.id.modulePath.c_str());
  const int firewall = addFirewallExceptions(state, state.id.modulePath, name);
  if (firewall != kFirewallDone)
    printServiceLog(kSvcWarning, "The firewall rules could not be recorded (%d)\n", firewall);
}

bool startThreads(ServiceState& state, const std::vector<ServiceTask>& tasks, RunningThreads& running) {
  for (size_t i = 0; i < tasks.size(); ++i) {
    printServiceLog(kSvcInfo, "Starting %s\n", tasks[i].name.c_str());
    if (!startTask(state, tasks[i], running, static_cast<int>(i))) return false;
  }
  return true;
}

}  // namespace

void serviceCtrlHandler(ServiceState& state, int signalNumber) {
  if (signalNumber != SIGTERM && signalNumber != SIGINT) return;
  printServiceLog(kSvcInfo, "      Stop requested (%s)\n", signalNumber == SIGTERM ? "SIGTERM" : "SIGINT");
  setStopEvent(state.stop);
}

void reportApiError(ServiceState& state, const char* callName, uint32_t error) {
  printServiceLog(kSvcError, "API = %s, error code = %u, message = %s\n", callName, error,
                  formatSystemError(error, callName, 0).c_str());
  setStopEvent(state.stop);
}

void logSystemBanner() {
  std::string account = platform::userName();
  if (account.empty()) account = "unknown";
  printServiceLog(kSvcInfo, platform::isRoot() ? "Running as %s who is an Administrator\n"
                                               : "Running as %s who is NOT an Administrator\n",
                  account.c_str());
  std::tm boot{};
  const int64_t booted = platform::bootTimeEpoch();
  if (booted >= 0 && platform::localTimeOf(booted, boot))
    printServiceLog(kSvcInfo, "Computer up since %02d:%02d:%02d on %04d/%02d/%02d\n", boot.tm_hour, boot.tm_min,
                    boot.tm_sec, boot.tm_year + 1900, boot.tm_mon + 1, boot.tm_mday);
  platform::OsInfo os;
  if (platform::readOsInfo(os) == 0) printServiceLog(kSvcInfo, "OS is %s (%d)\n", os.name.c_str(), os.bits);
}

int loadServiceSettings(ServiceState& state) {
  std::lock_guard<std::mutex> guard(state.settingsLock);
  return loadServiceSettingsLocked(state);
}

bool reloadServiceSettingsIfChanged(ServiceState& state) {
  std::string now;
  // A file that cannot be read counts as empty, as it did when it was loaded.
  if (!platform::readWholeFile(iniPathOf(state.settings.config), now).ok()) now.clear();
  if (now == state.iniBytes) return false;
  printServiceLog(kSvcInfo, "\"%s\" changed on disk: the settings are read again\n",
                  state.settings.config.iniPath.c_str());
  (void)loadServiceSettingsLocked(state);  // a failure is logged there
  return true;
}

// A value of the file that the reader refused (a delay of "soon", a
// schedule of -1, a date the calendar lacks) would otherwise be in force as
// its fallback or as read, and the loop would schedule by it: each is named
// in the log, and the key keeps the value it had before this load (its
// default at the first).
void keepLastGoodValues(SettingsConfig& config, const SettingsConfig& good, const IniErrors& errors) {
  for (const std::string& key : errors.refusedKeys) {
    keepIniKey(config, good, key);
    const std::string allowed = iniKeyBounds(key);
    printServiceLog(kSvcError, "ERROR: \"%s\": the value of %s is refused%s%s; its last good value stays in force\n",
                    config.iniPath.c_str(), key.c_str(), allowed.empty() ? "" : ", allowed: ", allowed.c_str());
  }
}

int loadServiceSettingsLocked(ServiceState& state) {
  ServiceSettings& s = state.settings;
  const std::unique_ptr<ServiceSettings> good = cloneSettings(s);
  resetServiceSettings(s, state.selectionRun);
  s.config.baseName = state.id.productName;
  s.config.path = state.id.installFolder;
  s.config.iniPath = iniPathOf(s.config);
  // Taken before the file is parsed: a change made during the parse shows
  // as a difference at the next save, never as none.
  state.iniBytes.clear();
  if (!platform::readWholeFile(s.config.iniPath, state.iniBytes).ok()) state.iniBytes.clear();
  IniErrors errors;
  const int rc = platform::pathExists(s.config.iniPath) ? parseINI(s.config, s.config.iniPath, errors) : -1;
  keepLastGoodValues(s.config, good->config, errors);
  // The key chain's secrets and its lockGUI stay with the settings on every
  // reload, not only on the console's first, and also when the INI holds a
  // value the reader refused: a console lock must not fall away with it.
  const std::string chain = keyChainPath(s.config);
  if (platform::pathExists(chain) && readKeyChain(s.config, s.secrets, chain) != 0)
    printServiceLog(kSvcWarning, "The key chain \"%s\" could not be read\n", chain.c_str());
  // A file that was read (its refused values aside) but names no organization.
  state.iniWithoutIdentity = rc != -1 && s.config.organization.empty();
  if (state.iniWithoutIdentity && !good->config.organization.empty()) {
    s.config = good->config;
    s.secrets = good->secrets;
    printServiceLog(kSvcError,
                    "ERROR: \"%s\" names no organization (key organization of [Info] is missing): it is not taken, "
                    "the settings loaded before stay in force, and no backup starts until the file names one\n",
                    s.config.iniPath.c_str());
    return kIniWithoutIdentity;
  }
  setServiceDebug(s.config.debug);
  if (s.config.lockGUI != 0) state.lockLoaded = true;
  if (state.iniWithoutIdentity)
    printServiceLog(kSvcWarning,
                    "\"%s\" names no organization (key organization of [Info] is missing): no backup starts until "
                    "it names one\n",
                    s.config.iniPath.c_str());
  else if (rc == 0)
    printServiceLog(kSvcInfo, "Loaded \"%s\"\n", s.config.iniPath.c_str());
  else if (rc == -1)
    printServiceLog(kSvcWarning, "No settings yet: \"%s\" cannot be read\n", s.config.iniPath.c_str());
  else
    printServiceLog(kSvcError, "ERROR: \"%s\" could not be read (%d)\n", s.config.iniPath.c_str(), rc);
  return rc;
}

int runServiceMain(ServiceState& state, const std::vector<ServiceTask>& tasks) {
  RunningThreads running;
  int result = 0;
  try {
    if (!holdStopSignals()) reportApiError(state, "pthread_sigmask", static_cast<uint32_t>(errno));
    prepareStart(state);
    if (!stopEventSet(state.stop) && startThreads(state, tasks, running)) {
      printServiceLog(kSvcInfo, "Web scheduling service successfully started\n");
      waitForStopRequest(state);
    } else {
      printServiceLog(kSvcError, "The service stops: a start step failed\n");
      result = kServiceStartFailed;
    }
  } catch (...) {
    printServiceLog(kSvcInfo, "Trap in Service_Main()\n");
    result = kServiceStartFailed;
  }
  setStopEvent(state.stop);
  const bool joined = waitForThreads(state, running);
  closeServiceLog(state.id.serviceName);
  printServiceLog(kSvcInfo, "      SetTheServiceStatus, SERVICE_STOPPED\n");
  if (!joined) {
    // The stop code says a thread cannot end on its own: the process ends
    // without waiting for it, as a forced service stop would.
    std::fflush(nullptr);
    std::_Exit(result);
  }
  return result;
}

}  // namespace vorn::service
