/*
 * Installs, starts, stops and removes the service by writing a systemd unit file and running
 * systemctl as a child process. installService checks the request, saves the parameters, writes
 * the unit, reloads systemd and enables the unit. startTheService and stopTheService each issue
 * one command and then poll unitState, because the unit's state decides their result. The unit's
 * name and path come from the identity in state.id, which has to be filled before these calls.
 */
#include "scheduler/service/service_install.h"

#include <pwd.h>
#include <sys/types.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "engine/foundation/log/error_text.h"
#include "platform/errors.h"
#include "platform/fs/files.h"
#include "platform/process/spawn.h"
#include "scheduler/service/console_certificate.h"
#include "scheduler/service/service_log.h"
#include "scheduler/service/service_parameters.h"

namespace vorn::service {

namespace {

constexpr int kSystemctlSeconds = 120;
constexpr int kStartPolls = 60;

// exitCode stays -1 when systemctl did not run or ended without an exit code, so a test for 0
// covers those cases too.
struct SystemctlResult {
  uint32_t spawnError = 0;  // systemctl could not be run
  int exitCode = -1;
  std::string output;
};

std::string systemctlProgram() {
  // An empty variable counts as unset.
  const char* v = std::getenv("VORN_SYSTEMCTL");
  return v && *v ? v : "systemctl";
}

// Runs systemctl once and collects its output. One deadline of 120 s covers both reading and
// waiting; a child that has not ended by then is stopped, and the status from that is used.
SystemctlResult systemctl(const std::vector<std::string>& args) {
  SystemctlResult r;
  platform::SpawnRequest request;
  request.argv.push_back(systemctlProgram());
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  platform::ChildProcess child;
  if ((r.spawnError = platform::spawnChild(request, child)) != 0) return r;
  const platform::Deadline deadline = platform::deadlineAfter(kSystemctlSeconds);
  // Output is read before the wait, so that a child with much to print is not held up by output
  // nobody reads.
  std::string chunk;
  while (platform::readChildOutput(child, chunk, deadline) == platform::ReadStatus::Data) r.output += chunk;
  platform::ExitStatus status;
  if (!platform::waitChild(child, deadline, status)) status = platform::stopChild(child, std::chrono::seconds(1));
  r.exitCode = status.exited ? status.exitCode : -1;
  return r;
}

std::string unitName(const ServiceIdentity& id) { return id.serviceName + ".service"; }

// The unit's state as "systemctl is-active" names it ("active",
// "activating", "inactive", "failed", ...).
std::string unitState(const ServiceIdentity& id) {
  // The exit code is ignored here: is-active also exits non-zero for states such as "inactive",
  // and the printed word is what counts. No output, as when systemctl cannot be run, gives
  // "unknown".
  SystemctlResult r = systemctl({"is-active", unitName(id)});
  std::string state = r.output.substr(0, r.output.find('\n'));
  return state.empty() ? "unknown" : state;
}

void print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  // Flushed at once because progress dots carry no line end and could otherwise stay in the
  // buffer.
  std::fflush(stdout);
}

std::string describe(const SystemctlResult& r) {
  if (r.spawnError != 0) return formatSystemError(r.spawnError, "systemctl", 0);
  return "systemctl ended with code " + std::to_string(r.exitCode);
}

// Text in a unit file setting: '%' would start a specifier.
std::string unitEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// A path in a unit file's command line: quoted, with the characters that
// systemd would expand or end the word at escaped.
std::string unitQuoted(const std::string& path) {
  // /opt/a$b%c becomes "/opt/a$$b%%c", quotes included; a backslash or quote gets a backslash
  // before it.
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// A line break in a path would end its setting in the unit file and begin a new one. The escaping
// above does not cover that, so such paths are refused before anything is written.
bool plainPath(const std::string& path) {
  if (!platform::isAbsolute(path)) return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

std::string unitFilePath(const ServiceIdentity& id) {
  const char* v = std::getenv("VORN_SYSTEMD_UNIT_DIR");
  return platform::joinPath(v && *v ? v : "/etc/systemd/system", unitName(id));
}

// The user goes in unescaped and control characters in the paths are not handled here, so
// checkInstallRequest has to pass first. Restart=always also covers a clean exit, but systemd does
// not restart a unit stopped through systemctl.
std::string serviceUnitText(const ServiceIdentity& id, const std::string& user) {
  return "[Unit]\n"
         "Description=" + unitEscaped("Scheduling service (" + id.serviceName + ") for " + id.productName + " online backup") + "\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + unitQuoted(id.modulePath) + "\n"
         "WorkingDirectory=" + unitEscaped(id.installFolder) + "\n"
         "User=" + user + "\n"
         "Restart=always\n"
         "RestartSec=60\n"
         "KillMode=process\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

bool usableServiceAccount(const std::string& user) {
  if (user.empty() || user.size() > 32 || user[0] == '-') return false;
  for (unsigned char c : user)
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  return getpwnam(user.c_str()) != nullptr;
}

int checkInstallRequest(const ServiceState& state, const std::vector<std::string>& args) {
  if (args.size() > 1) {
    print("Usage:   -i {username}\n");
    return 1;
  }
  const std::string user = args.empty() ? "root" : args[0];
  if (!usableServiceAccount(user)) {
    print("ERROR: CreateService failed - no account named " + user + " on this computer\n");
    return 1;
  }
  if (!plainPath(state.id.modulePath) || !plainPath(state.id.installFolder)) {
    print("ERROR: CreateService failed - the program's path holds control characters\n");
    return 1;
  }
  return 0;
}

int installService(ServiceState& state, const std::vector<std::string>& args) {
  if (checkInstallRequest(state, args) != 0) return 1;
  const std::string user = args.empty() ? "root" : args[0];
  // Saved before the unit is written, so a failed save leaves no new unit behind.
  if (saveServiceParameters(state) != 0) return 1;
  printServiceLog(kSvcInfo, "** Installing service to run as %s **\n", user.c_str());
  int rc = 0;
  const platform::FileResult written =
      platform::writeFileAtomic(unitFilePath(state.id), serviceUnitText(state.id, user), 0644);
  if (!written.ok()) {
    print("ERROR: CreateService failed - " + formatSystemError(written.code, written.path, 0) + "\n");
    rc = 1;
  } else {
    // systemd has to reread its unit files after the write, or it may go on with an older copy of
    // the unit.
    systemctl({"daemon-reload"});
    const SystemctlResult enabled = systemctl({"enable", unitName(state.id)});
    if (enabled.spawnError != 0 || enabled.exitCode != 0) {
      print("ERROR: CreateService failed - " + describe(enabled) + "\n");
      rc = 1;
    } else {
      writeServiceLogUtf8(kSvcInfo, std::string("** Installed service built on ") + __DATE__ + " **\n");
    }
  }
  (void)refreshWebServerFiles(state.id);  // a failure is logged there
  return rc;
}

int startTheService(ServiceState& state) {
  (void)refreshWebServerFiles(state.id);  // a failure is logged there
  const SystemctlResult started = systemctl({"start", unitName(state.id)});
  if (started.spawnError != 0) {
    print("ERROR: OpenSCManager failed - " + describe(started) + "\n");
    return 1;
  }
  // A non-zero exit is only reported; the unit's state below decides the result.
  if (started.exitCode != 0)
    print("\n<" + state.id.productName + "> failed to start: " + describe(started) + ".\n");
  std::string current = unitState(state.id);
  // At most 60 polls, a second apart; a unit still "activating" after them counts as not started.
  for (int i = 0; i < kStartPolls && current == "activating"; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    current = unitState(state.id);
  }
  if (current == "active") {
    print("Service successfully started.\n");
    writeServiceLogUtf8(kSvcInfo, "Started Service\n");
    return 0;
  }
  print("\nService not started. \n  Current State: " + current + "\n");
  return 1;
}

int stopTheService(ServiceState& state) {
  if (!platform::pathExists(unitFilePath(state.id))) {
    print("ERROR: StopService failed - the service is not installed\n");
    return 1;
  }
  const SystemctlResult stopped = systemctl({"stop", unitName(state.id)});
  if (stopped.spawnError != 0) {
    print("ERROR: OpenSCManager failed - " + describe(stopped) + "\n");
    printServiceLog(kSvcError, "ERROR: OpenSCManager failed - %s\n", describe(stopped).c_str());
    return 1;
  }
  if (stopped.exitCode != 0) return 1;
  std::string current = unitState(state.id);
  while (current == "deactivating") {
    print(".");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    current = unitState(state.id);
  }
  // Other states, such as "inactive" or "failed", count as stopped.
  if (current == "active" || current == "activating") {
    print("\nERROR: " + state.id.productName + " failed to stop.\n");
    return 1;
  }
  return 0;
}

int removeTheService(ServiceState& state) {
  (void)stopTheService(state);  // a service that is not running is removed all the same
  const std::string unit = unitFilePath(state.id);
  if (!platform::pathExists(unit)) {
    print("ERROR: OpenService failed - the service is not installed\n");
    return 1;
  }
  // Disabled while the unit file still exists, since systemctl refuses a unit whose file is gone.
  // The reload after the deletion makes systemd drop its loaded copy.
  systemctl({"disable", unitName(state.id)});
  const platform::FileResult removed = platform::removeFile(unit);
  if (!removed.ok()) {
    print("ERROR: DeleteService failed - " + formatSystemError(removed.code, removed.path, 0) + "\n");
    return 1;
  }
  systemctl({"daemon-reload"});
  return 0;
}

}  // namespace vorn::service
