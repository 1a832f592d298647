/*
 * Polls a management portal and carries out the commands it answers with. checkPortalThread starts
 * one rmmgr round per poll, and a round repeats exchange() while the portal asks for a callback.
 * Each exchange posts a check-in form or a finished result document, checks the JSON reply, and
 * runs its command; a document made in one exchange is posted by the next. Round holds what passes
 * between exchanges, while RmgrAgent holds what outlasts a round, such as the poll interval.
 * Settings are read anew for each exchange.
 */
#include "scheduler/remote/rmgr_agent.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/fs/files.h"
#include "scheduler/engine_control/engine_process.h"
#include "scheduler/remote/portal_transport.h"
#include "scheduler/remote/restore_start.h"
#include "scheduler/remote/rmgr_cmdline.h"
#include "scheduler/remote/rmgr_producers.h"
#include "scheduler/remote/rmgr_result_file.h"
#include "scheduler/service/configured_state.h"
#include "scheduler/service/service_helpers.h"
#include "scheduler/service/service_log.h"
#include "scheduler/service/service_parameters.h"
#include "scheduler/service/service_state.h"
#include "scheduler/service/settings_snapshot.h"

// The service's one agent: its first start and first check-in are the
// service's.
struct vorn::service::ServiceState::RemoteAgent {
  remote::RmgrAgent agent;
};

namespace vorn::remote {

using service::printServiceLog;
using service::ServiceState;

namespace {

// Indexed by RmgrCommand's values in both directions, so the order has to match the enumeration.
// kRmgrRstrData is the upper bound of both lookups, so a text placed after RSTRDATA is not found
// until that bound moves too.
constexpr const char* kCommandTexts[] = {"NO-OP",    "ENGINESTOP", "SERVICERESTART", "CMDLINE",  "FSDBTREE",
                                         "CPTRTREE", "FSDBSEARCH", "REFORMDBS",      "RSTRDATA"};

struct JsonDeleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using JsonTree = std::unique_ptr<cJSON, JsonDeleter>;

// These commands leave a document for the portal. For the others a document may be created, but it
// is removed before they run.
bool producesData(RmgrCommand c) { return c == kRmgrFsdbTree || c == kRmgrCptrTree || c == kRmgrFsdbSearch; }

// What one round keeps from exchange to exchange.
struct Round {
  int32_t agentId = 0;
  std::string commandText = "NO-OP";
  // Stays set after a producer has run: together with resultPath it tells the next exchange to
  // stream the document instead of checking in.
  RmgrCommand command = kRmgrNoOp;
  // Non-zero while the portal wants another exchange. A reply without this member keeps the
  // earlier value; a local failure to make the document sets it to 0, which ends the round.
  int64_t callback = 0;
  int64_t limit = 0;
  std::vector<std::string> args;
  std::string resultPath;  // a finished result document waiting to be posted
  // Failed posts in a row; a post that succeeds sets it back to 0.
  int failedPosts = 0;
};

// Does nothing for an empty path, so it can be called on every way out. The path is forgotten even
// when the removal fails, so the file is neither posted nor tried again.
void removeResult(Round& r) {
  if (!r.resultPath.empty())
    if (const platform::FileResult removed = platform::removeFileIfPresent(r.resultPath); !removed.ok())
      printServiceLog(service::kSvcWarning, "rmmgr: could not remove the result file %s\n", removed.describe().c_str());
  r.resultPath.clear();
}

// Checks a reply: JSON, the check string, no error. False ends the round.
bool replyAccepted(const JsonTree& json, const std::string& reply, bool streamed) {
  if (!json) {
    // The reply may echo what was posted: only its length is logged.
    printServiceLog(service::kSvcInfo, "rmmgr(ERROR): unable to parse returned json: (%zu bytes)\n", reply.size());
    return false;
  }
  const cJSON* check = cJSON_GetObjectItemCaseSensitive(json.get(), "checkstring");
  if (check == nullptr) {
    printServiceLog(service::kSvcWarning, "rmmgr(ERROR): 'checkstring' token missing in returned json\n");
    return false;
  }
  if (!cJSON_IsString(check)) {
    printServiceLog(service::kSvcWarning, "rmmgr(ERROR): 'checkstring' value missing in returned json\n");
    return false;
  }
  // The check string is compared before any other member is looked at, so even an error message is
  // logged only from a reply that carries the right one.
  if (std::string(check->valuestring) != kRmgrCheckString) {
    printServiceLog(service::kSvcError, streamed ? "rmmgr(ERROR): encountered in response to JSON streamed from file\n"
                                                 : "rmmgr(ERROR): encountered for JSON data posted\n");
    printServiceLog(service::kSvcError, "rmmgr(ERROR): unexpected checkstring value found in returned json\n");
    return false;
  }
  const cJSON* error = cJSON_GetObjectItemCaseSensitive(json.get(), "error");
  // Only a reply with no "error" member at all passes. The branches below merely choose the log
  // text, and each of them ends in false.
  if (error == nullptr) return true;
  if (!cJSON_IsString(error)) {
    printServiceLog(service::kSvcWarning, "rmmgr(ERROR): 'error' value missing in returned json\n");
  } else if (std::string(error->valuestring) != "$$ERROR$$") {
    printServiceLog(service::kSvcError,
                    "rmmgr(ERROR): encountered in response to JSON, missing valid 'error' return value\n");
  } else {
    const cJSON* message = cJSON_GetObjectItemCaseSensitive(json.get(), "error_message");
    if (message == nullptr)
      printServiceLog(service::kSvcWarning, "rmmgr(ERROR): 'error_message' value not present in returned json\n");
    else if (!cJSON_IsString(message))
      printServiceLog(service::kSvcWarning, "rmmgr(ERROR): 'error_message' value missing in returned json\n");
    else
      printServiceLog(service::kSvcError, "rmmgr(ERROR): 'error_message' returned in response\n[\n%s\n]\n",
                      message->valuestring);
  }
  return false;
}

// Fractions are cut off, so 2.9 gives 2. A number sent as text counts as absent and gives the
// fallback.
int64_t numberOr(const cJSON* json, const char* name, int64_t fallback) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(json, name);
  return cJSON_IsNumber(item) ? static_cast<int64_t>(item->valuedouble) : fallback;
}

// Takes the reply's values into the round. False for a reply whose command
// or arguments do not fit their bounds: nothing of it is carried out.
bool readReply(const cJSON* json, Round& r, RmgrAgent& agent) {
  // Arguments, argc and limit belong to one reply and start from nothing, whereas callback and ID
  // keep their earlier values when the reply leaves them out.
  r.args.clear();
  const int64_t argc = numberOr(json, "argc", 0);
  r.limit = numberOr(json, "limit", 0);
  r.callback = numberOr(json, "callback", r.callback);
  r.agentId = static_cast<int32_t>(numberOr(json, "ID", r.agentId));
  const cJSON* sleep = cJSON_GetObjectItemCaseSensitive(json, "sleep");
  if (cJSON_IsNumber(sleep)) {
    const int64_t seconds = static_cast<int64_t>(sleep->valuedouble);
    // The fraction is already cut off here, so a sleep of 0.5 is 0 and falls back to the default.
    // Without a sleep member the interval stays as it was. The new interval holds even if the
    // command or an argument is refused further down.
    if (seconds < 1 || seconds > INT32_MAX) {
      agent.pollSeconds = kRmgrDefaultPollSeconds;
    } else {
      if (seconds > 30) printServiceLog(service::kSvcInfo, "rmmgr(SLEEP): (sleeping for %d seconds)\n", int(seconds));
      agent.pollSeconds = static_cast<int32_t>(seconds);
    }
  }
  const cJSON* command = cJSON_GetObjectItemCaseSensitive(json, "command");
  // An absent or empty command leaves the round's command as it stands.
  if (cJSON_IsString(command) && command->valuestring[0] != '\0') {
    const std::string text = command->valuestring;
    if (text.size() > kRmgrMaxCommandText) {
      printServiceLog(service::kSvcError, "rmmgr(ERROR): the command in the returned json is too long\n");
      return false;
    }
    r.commandText = text;
    // An unknown text maps to no-op and is logged, and the reply is still accepted: its callback
    // can keep the round going.
    r.command = rmgrCommandOf(text);
    if (r.command == kRmgrNoOp && text != "NO-OP")
      printServiceLog(service::kSvcError, "rmmgr(ERROR): unexpected command [%s] found in returned json\n",
                      text.c_str());
  }
  const cJSON* argv = cJSON_GetObjectItemCaseSensitive(json, "argv");
  if (argc > 0 && cJSON_IsArray(argv)) {
    // The smallest of the three bounds wins: argc 5 with an array of 3 takes 3. Surplus arguments
    // are dropped, but an argument that is too long refuses the whole reply.
    const int64_t take = std::min<int64_t>({argc, cJSON_GetArraySize(argv), kRmgrMaxArgs});
    for (int64_t i = 0; i < take; ++i) {
      const cJSON* item = cJSON_GetArrayItem(argv, static_cast<int>(i));
      // An item that is not a string becomes an empty argument, so those after it keep their
      // positions.
      std::string value = cJSON_IsString(item) ? item->valuestring : "";
      if (value.size() > kRmgrMaxArgText) {
        printServiceLog(service::kSvcError, "rmmgr(ERROR): argument %d in the returned json is too long\n", int(i));
        return false;
      }
      r.args.push_back(std::move(value));
    }
  }
  return true;
}

// An absent argument reads as empty text, which each user of this treats as a case of its own.
std::string argumentOr(const Round& r, size_t i) { return i < r.args.size() ? r.args[i] : std::string(); }

void runCmdline(const SettingsConfig& config, const RmgrHeader& h, const Round& r) {
  // h.engine was measured before this exchange's post and is not a fresh look at the engine.
  if (h.engine == 1) {
    printServiceLog(service::kSvcError, "rmmgr(ERROR): engine is running so cannot execute a CMDLINE\n");
    return;
  }
  if (r.args.empty()) return;
  std::string why;
  // The same arguments that were checked are launched, as a vector, so no later splitting can
  // change what was allowed.
  if (!rmgrCommandAllowed(config, r.args, why)) {
    printServiceLog(service::kSvcError, "rmmgr(CMDLINE): refused: %s\n", why.c_str());
    return;
  }
  std::string line = "rmmgr(CMDLINE): launching engine with argc[" + std::to_string(r.args.size()) + "]";
  for (size_t i = 0; i < r.args.size(); ++i) line += " argv[" + std::to_string(i) + "][" + r.args[i] + "]";
  printServiceLog(service::kSvcError, "%s\n", line.c_str());
  if (const uint32_t rc = service::engine_spawn(config, r.args); rc != 0)
    printServiceLog(service::kSvcWarning, "rmmgr(CMDLINE): TRAP 0, error: %u\n", rc);
}

// The databases are rebuilt by the engine itself, which knows their
// schemas and keeps the old file beside the new one.
void runReform(const SettingsConfig& config, const RmgrHeader& h) {
  if (h.engine == 1) {
    printServiceLog(service::kSvcInfo, "rmmgr(WARNING): engine is running so ignoring REFORMDBS\n");
    return;
  }
  printServiceLog(service::kSvcInfo, "rmmgr(REFORMDBS): rebuilding the databases\n");
  std::string output;
  // Uses execCapture and not engine_spawn, because the result code is wanted for the log. The
  // captured output is not used.
  const int rc = service::execCapture({service::enginePath(config), "-reform"}, config.path, output);
  if (rc != 0) printServiceLog(service::kSvcError, "RMGR: Failed to reform the databases (%d)\n", rc);
  printServiceLog(service::kSvcInfo, "rmmgr(REFORMDBS): returned from rebuilding the databases\n");
}

// A refused argument or an exception only ends the writing. runCommand still finishes the
// document, so the portal is sent one even if it holds little more than its head.
void runProducer(const SettingsConfig& config, Round& r, RmgrResultFile& out) {
  // Brings the portal's number into int range: -5 becomes 0, and anything above INT32_MAX becomes
  // INT32_MAX.
  const int limit = static_cast<int>(std::clamp<int64_t>(r.limit, 0, INT32_MAX));
  try {
    if (r.command == kRmgrFsdbTree) {
      const std::string a = argumentOr(r, 0);
      int64_t dirId = 0;
      char* end = nullptr;
      if (!a.empty()) {
        // strtoll does not clear errno itself, so an old ERANGE would otherwise refuse a good
        // number. "12" gives 12, "abc" stops at its first character and is refused, and an empty
        // argument keeps 0.
        errno = 0;
        dirId = std::strtoll(a.c_str(), &end, 10);
        if (end == a.c_str() || errno == ERANGE) {
          printServiceLog(service::kSvcWarning, "rmmgr(): the argument is not a dirID so cannot do a FSDBTREE\n");
          return;
        }
      }
      // dirId 0, which an absent argument also gives, passes 2 as the last argument; any other
      // directory passes 0.
      rmgr_fsdb_tree(out, config, dirId, limit, dirId == 0 ? 2 : 0);
    } else if (r.command == kRmgrCptrTree) {
      rmgr_cmptr_tree(out, config, argumentOr(r, 0), limit);
    } else if (r.args.empty() || r.args[0].empty()) {
      printServiceLog(service::kSvcWarning, "rmmgr(ERROR): argv not specified for FSDBSEARCH\n");
    } else {
      rmgr_fsdb_search(out, config, r.args[0], limit);
    }
  } catch (const std::exception&) {
    printServiceLog(service::kSvcWarning, "rmmgr(): exception in %s\n", r.commandText.c_str());
  }
}

// Carries out the round's command. For the producers with a callback the
// finished document is left for the next exchange to post.
void runCommand(ServiceState& state, RmgrAgent& agent, const SettingsConfig& config, const RmgrHeader& h, Round& r) {
  RmgrResultFile out;
  // The document is created before the command is looked at. If that fails, the command is not
  // carried out at all, and a callback of 0 ends the round.
  if (r.callback != 0) {
    // The document names the id of the reply that carried the command.
    RmgrHeader head = h;
    head.rm_id = r.agentId;
    const std::string path = service::makeUniqueTempName(state, config.cache, "jsn");
    if (out.create(path, rmgrResultHead(r.commandText, head)) != 0) {
      printServiceLog(service::kSvcError, "rmmgr(ERROR): unable to create file [%s] MSDN error[%u]\n", path.c_str(),
                      platform::getLastError());
      (void)platform::removeFile(path);  // only tidies up after the failure logged above
      r.callback = 0;
      return;
    }
    r.resultPath = path;
  }
  if (producesData(r.command)) {
    if (r.callback == 0) return;  // nobody would receive it
    runProducer(config, r, out);
    // resultPath may stay set only for a document that was finished; otherwise the next exchange
    // would post a broken one.
    if (!out.finish()) {
      printServiceLog(service::kSvcError, "rmmgr(ERROR): the result file [%s] could not be written\n",
                      r.resultPath.c_str());
      removeResult(r);
      r.callback = 0;
    }
    return;
  }
  (void)out.finish();  // the document is removed next, whole or not
  // Commands from here on post no document. It has to go before the switch, because SERVICERESTART
  // may not return and would leave the file behind.
  removeResult(r);
  switch (r.command) {
    case kRmgrEngineStop:
      if (h.engine != 1) {
        printServiceLog(service::kSvcError, "rmmgr(WARNING): engine is not running so ignoring ENGINESTOP\n");
      } else {
        printServiceLog(service::kSvcError, "rmmgr(ENGINESTOP): stopping engine\n");
        service::terminateIfRunning(config);
        printServiceLog(service::kSvcError, "rmmgr(ENGINESTOP): returned from stopping engine\n");
      }
      break;
    case kRmgrServiceRestart:
      if (h.engine == 1) {
        printServiceLog(service::kSvcError, "rmmgr(WARNING): engine is running so ignoring SERVICERESTART\n");
        break;
      }
      // The id lives only in the round and would be lost with the process. It is saved first, so
      // that the next start can check in with it (useStoredId). A failed save is logged and does
      // not hold up the restart.
      state.params.rmgrId = static_cast<uint32_t>(r.agentId);
      if (service::writeServiceRegistryDword(state, state.params.rmgrId, "RMGR_ID") != 0) {
        std::printf("ERROR, could not save RMGR_ID registry value.\n");
        printServiceLog(service::kSvcError, "ERROR, could not save RMGR_ID registry value.\n");
      }
      printServiceLog(service::kSvcInfo, "rmmgr(SERVICERESTART): exiting so service control panel can restart me\n");
      // In the service this call ends the process and does not return. With no function set, the
      // round simply goes on.
      if (agent.restartService) agent.restartService();
      break;
    case kRmgrCmdline: runCmdline(config, h, r); break;
    case kRmgrReformDbs: runReform(config, h); break;
    case kRmgrRstrData:
      if (h.engine == 1) {
        // The request is the first argument. If it is absent, the empty text fails to parse and is
        // refused here. restore_files_folder looks for a running engine again, since one may have
        // started since the header was filled.
        printServiceLog(service::kSvcInfo, "rmmgr(WARNING): engine is running so ignoring RSTRDATA\n");
      } else if (std::string why; !portalRestoreAllowed(argumentOr(r, 0), config, why)) {
        printServiceLog(service::kSvcError, "rmmgr(RSTRDATA): refused: %s\n", why.c_str());
      } else {
        printServiceLog(service::kSvcInfo, "rmmgr(RSTRDATA): launching restore\n");
        std::string result;
        // Detached, so this thread does not wait for the restore, and result stays empty.
        if (const RestoreStart started = restore_files_folder(state, argumentOr(r, 0), result, config, true);
            started != RestoreStart::kOk)
          printServiceLog(service::kSvcError, "rmmgr(RSTRDATA): the restore could not be started: %s\n",
                          restoreStartText(started));
        printServiceLog(service::kSvcInfo, "rmmgr(RSTRDATA): returned from calling engine restore\n");
      }
      break;
    default: break;
  }
  // Without this, a reply that names no command would carry out the last one again. Producers
  // return before this point and keep theirs.
  if (r.command != kRmgrNoOp) {
    r.command = kRmgrNoOp;
    r.commandText = "NO-OP";
  }
}

// Trailing slashes go because exchange() appends paths that begin with one. An address made only
// of slashes ends up empty and counts as not set.
std::string portalBase(const SettingsConfig& config) {
  std::string base = config.rmgrportal;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Only the agent's first exchange takes its id from the service's parameters. A later round starts
// from 0 and uses the ID its replies give.
void useStoredId(ServiceState& state, RmgrAgent& agent, Round& r) {
  if (!agent.firstCheckin) return;
  r.agentId = static_cast<int32_t>(state.params.rmgrId);
  printServiceLog(service::kSvcInfo, "rmmgr(INIT): will use RMGR_ID %d on first checkin\n", r.agentId);
  if (service::writeServiceRegistryDword(state, state.params.rmgrId, "RMGR_ID") != 0) {
    std::printf("ERROR, could not save RMGR_ID registry value.\n");
    printServiceLog(service::kSvcError, "ERROR, could not save RMGR_ID registry value.\n");
  }
  agent.firstCheckin = false;
}

// One exchange; false ends the round.
bool exchange(ServiceState& state, RmgrAgent& agent, Round& r) {
  // Has to come before rmgrHeaderData, which copies r.agentId into the header.
  useStoredId(state, agent, r);
  RmgrHeader h;
  const SettingsConfig config = rmgrHeaderData(state, agent, h, r.agentId);
  const std::string base = portalBase(config);
  if (base.empty()) {
    printServiceLog(service::kSvcDebug, "rmmgr(): no portal address (INI rmgrportal), nothing is sent\n");
    return false;
  }
  // A waiting document goes to its own path with the id in it, for id 42 "/rmj/42/", and body is
  // then the file's path. Everything else is a check-in form posted to "/rm/".
  const bool streamed = producesData(r.command) && !r.resultPath.empty();
  const std::string url = streamed ? base + "/rmj/" + std::to_string(h.rm_id) + "/" : base + "/rm/";
  const std::string body = streamed ? r.resultPath : rmgrCheckinForm(h);
  RmgrTransport transport;
  transport.caFile = platform::joinPath(config.path, config.baseName + ".crt");
  transport.debug = config.debug != 0;
  transport.retryPause = agent.postRetryPause;
  transport.stopped = [&state] { return service::stopEventSet(state.stop); };
  if (transport.debug) printServiceLog(service::kSvcInfo, "rmmgr(rmgmt_portal_post): sending\n");
  std::string reply;
  // The round keeps its command and resultPath after a failed post, so the next exchange sends the
  // same document again. With callback 0 the failure ends the round at once, and the next poll
  // starts a new one.
  if (rmgmt_portal_post(transport, url, body, streamed, reply) != 0) {
    // The same exchange is tried again only while the portal asked for a
    // callback, and only a few times.
    return r.callback != 0 && ++r.failedPosts < kRmgrMaxFailedPosts;
  }
  r.failedPosts = 0;
  const JsonTree json(cJSON_Parse(reply.c_str()));
  const bool posted = streamed;
  // The order matters: replyAccepted turns away a reply that did not parse, so readReply never
  // gets a null tree.
  if (!replyAccepted(json, reply, streamed) || !readReply(json.get(), r, agent)) {
    removeResult(r);
    return false;
  }
  // Has to happen before runCommand, which may put a new document's path into resultPath; removing
  // afterwards would delete that one.
  if (posted) removeResult(r);
  runCommand(state, agent, config, h, r);
  return r.callback != 0;
}

}  // namespace

// A value outside the table reads as "NO-OP" and does not index past its end.
const char* rmgrCommandText(RmgrCommand command) {
  const int i = static_cast<int>(command);
  return i >= 0 && i <= kRmgrRstrData ? kCommandTexts[i] : kCommandTexts[0];
}

// The match is exact and minds case, so "cmdline" is no-op.
RmgrCommand rmgrCommandOf(const std::string& text) {
  for (int i = 0; i <= kRmgrRstrData; ++i)
    if (text == kCommandTexts[i]) return static_cast<RmgrCommand>(i);
  return kRmgrNoOp;
}

SettingsConfig rmgrHeaderData(ServiceState& state, const RmgrAgent& agent, RmgrHeader& header, int32_t agentId) {
  SettingsConfig config = service::serviceSettingsView(state).config;
  // Starts from an empty header, so without a running engine the engine, memory and CPU members
  // keep their defaults and nothing of an earlier exchange is sent.
  header = RmgrHeader{};
  header.rm_id = agentId;
  header.sleep = agent.pollSeconds;
  header.brand = config.baseName;
  header.account = config.account;
  header.actual_cpu = config.computer + "@" + config.domain;
  service::EngineFigures figures;
  if (service::isRunningInternal(config.baseName, config.path, figures) != 0) {
    header.engine = 1;
    header.mem = static_cast<int32_t>(static_cast<uint32_t>(figures.workingSet));
    header.CPU = static_cast<int32_t>(figures.cpuPercent);
  }
  header.date = rmgrDateNow();
  return config;
}

// Runs one round to its end. The Round lives only here, so both ways out remove a document that
// was never posted, for instance after too many failed posts.
int rmmgr(ServiceState& state, RmgrAgent& agent) {
  Round r;
  try {
    while (exchange(state, agent, r)) {
    }
  } catch (const std::exception&) {
    printServiceLog(service::kSvcWarning, "rmmgr(): exception %d\n", errno);
    removeResult(r);
    return platform::code(platform::Result::Exception);
  }
  removeResult(r);
  return kRmgrRoundDone;
}

void checkPortalThread(ServiceState& state, RmgrAgent& agent) {
  // Answers true once the service is stopping. Each pause in this function goes through it and
  // returns on true, so a stop does not have to wait out the poll interval.
  auto wait = [&state](std::chrono::milliseconds ms) {
    return service::waitStopEvent(state.stop, static_cast<int>(ms.count()));
  };
  // The flag is cleared before the wait and lives in the agent, so a second start of this thread
  // with the same agent skips the long first wait.
  if (agent.firstStart) {
    agent.firstStart = false;
    if (wait(agent.firstStartWait)) return;
  }
  service::loadRmgrSettings(state);
  if (wait(agent.settingsWait)) return;
  for (;;) {
    // The try stands inside the loop, so an exception costs one poll and not the thread. The
    // settings are loaded on each pass, so switching the portal on or off takes effect at the next
    // poll.
    try {
      const bool enabled = service::loadRmgrSettings(state) != 0;
      if (enabled && service::isConfiguredIn(state.id.installFolder, state.id.productName)) {
        printServiceLog(service::kSvcDebug, "checkPortalThread(): call\n");
        (void)rmmgr(state, agent);  // an exception is logged there; the next round comes all the same
      } else {
        printServiceLog(service::kSvcDebug, "checkPortalThread(): skip\n");
      }
    } catch (const std::exception&) {
      printServiceLog(service::kSvcWarning, "checkPortalThread(1): exception %d\n", errno);
    }
    printServiceLog(service::kSvcDebug, "checkPortalThread(): Sleep(%ld)\n", long(agent.pollSeconds) * 1000);
    // Waits in pollSeconds steps of pollSecond each. The count is read after the round, so a sleep
    // value from the latest reply already applies to this pause.
    for (int32_t second = 0; second < agent.pollSeconds; ++second)
      if (wait(agent.pollSecond)) return;
  }
}

void runRemoteManagement(ServiceState& state) {
  RmgrAgent& agent = state.remoteAgent.get().agent;
  agent.restartService = [] {
    // _Exit runs no destructors or exit handlers and need not flush streams, so buffered output is
    // written out first. Status 0 counts as success, so the service comes back only under a
    // restart rule that covers clean exits, such as systemd's Restart=always.
    std::fflush(nullptr);
    std::_Exit(0);
  };
  checkPortalThread(state, agent);
}

}  // namespace vorn::remote
