// The console requests that run the engine and answer with what it said.
// Each runs one engine option through the engine command wrappers and waits
// for its end. The console runs one such request at a time: a request that
// comes while another runs is refused with the busy text at once, and an
// engine that already runs is not joined by a second backup.
#include <cjson/cJSON.h>

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdio>

#include "engine/foundation/config/ini.h"
#include "engine/foundation/config/secure_wipe.h"
#include "engine/foundation/text/text.h"
#include "platform/fs/files.h"
#include "scheduler/console/monitor/monitor_handlers.h"
#include "scheduler/console/monitor/monitor_internal.h"
#include "scheduler/console/monitor/status_db_shared.h"
#include "scheduler/console/common/json_reply.h"
#include "scheduler/console/common/web_helpers.h"
#include "scheduler/console/pages/page_commands.h"
#include "scheduler/engine_control/engine_commands.h"
#include "scheduler/service/service_log.h"

namespace vorn::console {

namespace {

constexpr const char* kReplyOK = "{\"response\":\t\"OK\"}";
constexpr const char* kReplyBusy = "{\"response\":\t\"An operation is currently running, Please try again later.\"}";

// The console's one engine request at a time (ServiceState::engineRequestRuns):
// taken when free.
class EngineRequestSlot {
 public:
  explicit EngineRequestSlot(service::ServiceState& service)
      : runs_(service.engineRequestRuns), taken_(!runs_.exchange(true)) {}
  ~EngineRequestSlot() {
    if (taken_) runs_ = false;
  }
  EngineRequestSlot(const EngineRequestSlot&) = delete;
  EngineRequestSlot& operator=(const EngineRequestSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  std::atomic<bool>& runs_;
  bool taken_;
};

void trace(const SettingsConfig& config, const std::string& text) {
  if (config.debug) service::writeServiceLogUtf8(service::kSvcTrace, text);
}

void replyFixed(ConsoleCall& call, const char* text) { call.reply = text; }

// {"response": response} and, when given, "detail".
void replyResponse(ConsoleCall& call, const std::string& response, const char* detail = nullptr) {
  JsonTree reply(cJSON_CreateObject());
  cJSON_AddStringToObject(reply.get(), "response", response.c_str());
  if (detail != nullptr) cJSON_AddStringToObject(reply.get(), "detail", detail);
  (void)appendReplyTree(call, reply);  // a reply this short always fits
}

bool backup(ConsoleCall& call, bool full) {
  const SettingsConfig& config = call.snapshot.config;
  const int pid = getEngineStats(config);
  if (!full)
    trace(config, "engine[" + config.baseName + "] path[" + config.path + "] pid[" + std::to_string(pid) + "]\n");
  EngineRequestSlot slot(call.service);
  if (pid != 0 || !slot.taken()) {
    replyFixed(call, kReplyBusy);
    return true;
  }
  std::string output;
  const int64_t mark = sessionMark(call.service, config);
  if (service::engine_upload(config, output, full) != 0) {
    replyResponse(call, "FAIL", "The backup was not started: the engine could not be run.");
    return false;
  }
  // The run's own result is its session's: the page shows it from there.
  const std::string session = sessionAfterMark(call.service, config, mark, "upload");
  if (session.empty()) {
    replyFixed(call, kReplyOK);
    return true;
  }
  JsonTree reply(cJSON_CreateObject());
  cJSON_AddStringToObject(reply.get(), "response", "OK");
  cJSON_AddStringToObject(reply.get(), "session_id", session.c_str());
  return appendReplyTree(call, reply);
}

// The list of computers that -querymachines printed: entries of a
// "domain/computer" form, separated by one blank.
std::vector<std::string> machineEntries(const std::string& text) {
  std::vector<std::string> entries;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != '/' && text[i] != '\n' && text[i] != '\r') ++i;
    if (i < text.size() && text[i] == '/')
      while (i < text.size() && text[i] != ' ' && text[i] != '\n' && text[i] != '\r') ++i;
    entries.push_back(text.substr(start, i - start));
    if (i >= text.size() || text[i] != ' ') break;
  }
  return entries;
}

void addDomain(cJSON* domains, const std::string& name, bool selected) {
  cJSON* element = cJSON_CreateObject();
  cJSON_AddStringToObject(element, "name", name.c_str());
  cJSON_AddBoolToObject(element, "selected", selected);
  cJSON_AddItemToArray(domains, element);
}

// Nothing when the file cannot be read whole (or is no regular file).
std::string readWhole(const std::string& path) {
  std::string bytes;
  (void)platform::readWholeFile(path, bytes);
  return bytes;
}

// The text of an agreement file (UTF-16LE or UTF-8) without its trailing
// blanks and line ends; empty when it cannot be read.
std::string agreementText(const std::string& path) {
  if (!platform::pathExists(path)) return "";
  std::string bytes = readWhole(path);
  if (looksLikeUtf16le(bytes)) {
    std::string text;
    if (utf16leBytesToUtf8(bytes.size() >= 2 && bytes.compare(0, 2, "\xFF\xFE") == 0 ? bytes.substr(2) : bytes, text) !=
        kConvOk)
      return "";
    bytes = text;
  } else if (!isValidUtf8(bytes)) {
    return "";
  }
  while (!bytes.empty() &&
         (bytes.back() == '\n' || bytes.back() == '\r' || bytes.back() == '\t' || bytes.back() == ' '))
    bytes.pop_back();
  return bytes;
}

// A job of the engine ends its output with "return code is N": it passed
// only when that says 0. An engine that could not run, or ended without
// saying, did not pass.
bool jobPassed(int ran, const std::string& output) {
  constexpr std::string_view kReturnCode = "return code is ";
  const size_t at = output.rfind(kReturnCode);
  if (ran != 0 || at == std::string::npos) return false;
  const size_t digits = at + kReturnCode.size();
  return output.compare(digits, 1, "0") == 0 &&
         (digits + 1 == output.size() || !std::isdigit(static_cast<unsigned char>(output[digits + 1])));
}

// An agreement file of the program folder; the engine writes the files when
// they are missing.
bool agreement(ConsoleCall& call, const char* fileName) {
  const std::string path = platform::joinPath(call.snapshot.config.path, fileName);
  if (!platform::pathExists(path)) {
    EngineRequestSlot slot(call.service);
    if (!slot.taken()) {
      replyFixed(call, kReplyBusy);
      return true;
    }
    std::string output;
    service::engine_command(call.snapshot.config, {"-legal"}, output);
  }
  const std::string text = agreementText(path);
  if (!text.empty()) replyResponse(call, text);
  return true;
}

bool runFirewallTest(ConsoleCall& call) {
  std::string output;
  const bool ok = service::engine_firewall(call.service, call.snapshot.config, output);
  replyResponse(call,
                ok ? "Firewall and account validation test succeeded." : "Firewall and account validation test failed.",
                toValidUtf8(output).c_str());
  return true;
}

bool runSync(ConsoleCall& call) {
  std::string output;
  const int result = service::engine_sync(call.snapshot.config, output);
  replyResponse(call, result == 0 ? "Vault synchronization complete"
                                  : "Synchronization completed, please see log file for important details");
  return true;
}

bool runTestCommands(ConsoleCall& call) {
  std::string output;
  const bool passed = jobPassed(service::engine_testcommands(call.snapshot.config, output), output);
  replyResponse(call, passed ? "Test of commands returned without indicating an error, but there may have still "
                               "been a problem so please verify results are what you expect."
                             : "Error");
  return passed;
}

// Stores the caller's details in the service's settings (the dispatcher
// holds the settings lock), then retrieves the chosen computer's history.
// The take-over replaces this computer's key chain, settings and selections
// with what a vault holds, so it needs the console password, as a change of
// the commands does.
bool runImpersonate(ConsoleCall& call) {
  service::ServiceSettings& live = call.service.settings;
  std::string typed = pages::typedConsolePassword(call.body);
  const bool allowed = pages::consolePasswordAllowed(call, live, typed, "a take-over");
  secureWipe(typed);
  if (!allowed) {
    replyResponse(call, "Failed", "Retrieval refused: the console password is needed for a take-over.");
    return true;
  }
  const JsonTree body = parseBody(call.body);
  const std::string first = requiredText(body.get(), "first_name"), last = requiredText(body.get(), "last_name");
  const std::string phone = requiredText(body.get(), "phone"), email = requiredText(body.get(), "email");
  const std::string organization = requiredText(body.get(), "organization");
  const std::string account = requiredText(body.get(), "account");
  const std::string target = requiredText(body.get(), "domain_computer");
  const size_t slash = target.find('/');
  const std::string domain = target.substr(0, slash);
  const std::string computer = slash == std::string::npos ? "" : target.substr(slash + 1);
  live.config.userfirstname = first, live.config.userlastname = last, live.config.userphone = phone,
  live.config.useremail = email;
  live.config.organization = organization, live.config.account = account;
  // A failed write is logged by the writer; the record is read back as the
  // file stands either way, as the engine will read it.
  (void)writeINI(live.config);
  (void)parseINI(live.config, iniPathOf(live.config));
  std::string output;
  if (service::engine_impersonate(live.config, output, domain, computer) == 0)
    replyResponse(call, "Succeeded",
                  "Account retrieval was successful.\tThe impersonated computer's history, settings and selections "
                  "will be visible.");
  else
    replyResponse(call, "Failed", "Retrieval failed!");
  return true;
}

bool runDomains(ConsoleCall& call) {
  SettingsConfig& config = call.service.settings.config;
  (void)parseINI(config, iniPathOf(config));  // an unreadable file leaves the record as held
  const std::string current = config.domain + "/" + config.computer;
  std::string text;
  const int result = service::engine_querymachines(config, text);
  JsonTree reply(cJSON_CreateObject());
  cJSON* domains = cJSON_AddArrayToObject(reply.get(), "domains");
  if (result != 0 || text.empty()) {
    addDomain(domains, current, true);
  } else {
    for (const std::string& entry : machineEntries(text))
      addDomain(domains, toValidUtf8(entry), iequalsAscii(entry, current));
  }
  return appendReplyTree(call, reply);
}

// Runs the work when no other engine request of the console runs; else the
// busy reply.
bool oneAtATime(ConsoleCall& call, ConsoleHandler work) {
  EngineRequestSlot slot(call.service);
  if (!slot.taken()) {
    replyFixed(call, kReplyBusy);
    return true;
  }
  return work(call);
}

}  // namespace

// The test's figures are its session's (monitor_throughput): the answer
// names the session; a failed test says what the engine said.
bool throughputTest(ConsoleCall& call) {
  const SettingsConfig& config = call.snapshot.config;
  EngineRequestSlot slot(call.service);
  if (getEngineStats(config) != 0 || !slot.taken())
    return failWithDetail(call, "a backup, restore or test is running: try again when it has ended");
  std::string output;
  const int64_t mark = sessionMark(call.service, config);
  const bool ok = jobPassed(service::engine_connect(config, output), output);
  trace(config, ok ? "Test brandwidth after actual function.  succeed\n" : "Test brandwidth after actual function.  Fail\n");
  if (!ok) return failWithDetail(call, toValidUtf8(output));
  JsonTree reply(cJSON_CreateObject());
  cJSON_AddStringToObject(reply.get(), "response", "OK");
  const std::string session = sessionAfterMark(call.service, config, mark, "test connection");
  cJSON_AddStringToObject(reply.get(), "session_id", session.c_str());
  return appendReplyTree(call, reply);
}

bool firewallTest(ConsoleCall& call) { return oneAtATime(call, runFirewallTest); }
bool syncRemoteToLocal(ConsoleCall& call) { return oneAtATime(call, runSync); }
bool testCommands(ConsoleCall& call) { return oneAtATime(call, runTestCommands); }
bool engineImpersonate(ConsoleCall& call) { return oneAtATime(call, runImpersonate); }
bool impersonationDomains(ConsoleCall& call) { return oneAtATime(call, runDomains); }
bool backupNow(ConsoleCall& call) { return backup(call, false); }
bool backupFullNow(ConsoleCall& call) { return backup(call, true); }

bool loadServiceAgreement(ConsoleCall& call) { return agreement(call, "LICENSE.TXT"); }
bool loadSoftwareAgreement(ConsoleCall& call) { return agreement(call, "LEGAL.TXT"); }

bool cpuUtilization(ConsoleCall& call) {
  uint64_t cpu = 0;
  JsonTree reply(cJSON_CreateObject());
  if (getEngineStats(call.snapshot.config, cpu) != 0) {
    char text[32];
    std::snprintf(text, sizeof text, "cpu:%3" PRIu64 "%%", cpu);
    cJSON_AddStringToObject(reply.get(), "response", text);
  }
  return appendReplyTree(call, reply);
}

bool monitorStopButton(ConsoleCall& call) {
  service::terminateIfRunning(call.snapshot.config, service::kEngineStopGrace,
                              platform::ProcessSignal::TerminateFromConsole);
  return true;
}

}  // namespace vorn::console
