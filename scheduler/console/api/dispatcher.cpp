// The console's dispatcher: method, daily key, first settings load,
// settings view, token, the request table, the json rows and the static files.
#include "scheduler/console/api/dispatcher.h"

#include <mutex>
#include <optional>

#include "engine/foundation/keys/keychain.h"
#include "scheduler/console/api/console_auth.h"
#include "scheduler/console/api/login_client.h"
#include "scheduler/console/api/secret_watch.h"
#include "scheduler/console/api/row_traces.h"
#include "scheduler/console/server/console_request.h"
#include "scheduler/console/common/login_guard.h"
#include "scheduler/console/common/web_helpers.h"
#include "scheduler/console/server/web_internal.h"
#include "scheduler/service/service_log.h"
#include "scheduler/service/service_main.h"
#include "scheduler/service/settings_snapshot.h"

namespace vorn::console {

namespace {

// A row's status when the request goes on to the json and static-file steps.
constexpr int kGoOn = 0;

const char* const kHostPages[] = {"saving_host_client_tab_data", "saving_host_server_tab_data",
                                  "saving_host_web_portal_tab_data", "json_host_server", "json_host_client",
                                  "json_web_portal"};
// Fixed files that tell what this computer backs up: served with a token only.
const char* const kTokenFiles[] = {"selections.txt"};
const char* const kVornkeyForms[] = {"vornkey.php?key=", "vornkey.asp?key=", "vornkey.aspx?key=", "vornkey?key="};

// The first request of the service loads the INI file and the key chain
// into the service's settings; every later one reads them again when the
// INI changed on disk (a -settings command, an edit by hand), so that each
// page shows the settings in force even where no scheduling loop runs to
// notice (vorn_scheduler -w).
void loadSettingsInForce(service::ServiceState& service) {
  if (!service.consoleSettingsLoaded.load()) {
    (void)service::loadServiceSettings(service);  // a failure is logged there
    service.consoleSettingsLoaded = true;
    return;
  }
  std::lock_guard<std::mutex> guard(service.settingsLock);
  (void)service::reloadServiceSettingsIfChanged(service);  // what it did is logged there
}

struct RowRun {
  WebServerConnection& conn;
  service::ServiceState& service;
  const service::SettingsView& snapshot;
  std::string_view name, method, body, clientAddress;
  std::string& reply;
  HandlerLookup lookup;
  LoginClient client{};  // who sent a post (posts only)
  std::string failReply{};  // the handler's ConsoleCall::failReply
};

// What a failed row with a fixed reply answers: the handler's reason, when
// it gave one, else {"response":\t"FAIL"}.
std::string failedReply(const RowRun& run) { return run.failReply.empty() ? kReplyFail : run.failReply; }

void logTrap(const char* row) {
  service::printServiceLog(service::kSvcError, "Error: Exception trapped in vorn_process_request > %s\n", row);
}

int vornkeyRow(const RowRun& run) {
  for (const char* form : kVornkeyForms) {
    if (!startsWithNoCase(run.name, form)) continue;
    if (vornkeyReply(run.service, run.name.substr(std::string_view(form).size()), run.reply)) return 200;
    break;
  }
  run.reply = "BAD!";
  return 400;
}

// A trace line of the row: written while the INI's debug switch is on;
// initialization's are information lines, written always.
void traceRow(const SettingsConfig& config, std::string_view row, const char* text) {
  if (!text) return;
  const bool always = row == "initialization";
  if (always || config.debug != 0) service::writeServiceLog(always ? service::kSvcInfo : service::kSvcTrace, text);
}

// Runs the handler under the row's lock and inside the trap: its truth
// value, or nothing when it threw (logged; the lock is released).
std::optional<bool> callHandler(const RequestRow& row, ConsoleHandler handler, RowRun& run, ConnectionStream& stream) {
  ConsoleCall call{run.service, run.snapshot, run.name,          run.method,   run.body,
                   run.reply,   stream,       run.clientAddress, run.client.key};
  const RowTrace* trace = rowTrace(row.name);
  std::unique_lock<std::mutex> held(run.service.settingsLock, std::defer_lock);
  if (row.settingsLock) held.lock();
  std::optional<bool> result;
  if (trace) traceRow(run.snapshot.config, row.name, trace->before);
  try {
    result = handler(call);
    run.failReply = std::move(call.failReply);
  } catch (...) {
    logTrap(row.name);
    return std::nullopt;
  }
  if (trace) {
    const bool saveFailed = std::string_view(row.name) == "save_sel" && !*result;
    traceRow(run.snapshot.config, row.name, saveFailed ? "Error in save_sel function \n" : trace->after);
  }
  return result;
}

// The two logins. While the console is unlocked (lockGUI 0) root and the
// service's own account, on this computer, get the console token without a
// secret when they offer none (a token that ends when the console is
// locked); every other attempt goes through the login guard (delay, count,
// lockout, log line), counted for its client alone. An attempt without a
// secret is the page asking whether it needs one: refused, never counted.
// A login that a page of another site sent is refused unchecked.
int loginRow(const RequestRow& row, ConsoleHandler handler, RowRun& run, ConnectionStream& stream) {
  const bool host = row.reply == RowReply::kHostToken;
  const char* kind = host ? "console password" : "encryption key";
  const char* member = host ? "hostAuthToken" : "authToken";
  const TokenKind tokenKind = host ? TokenKind::kHost : TokenKind::kAuth;
  const LoginClient& client = run.client;
  const std::string guardKind = guardKindOf(kind, client.key);
  if (loginFromForeignPage(run.conn)) {
    service::printServiceLog(service::kSvcWarning, "Console login (%s) from %s refused: sent by a page of another site\n",
                             kind, client.key.c_str());
    run.reply = kReplyFail;
    return 200;
  }
  bool ok = false;
  const bool offered = loginOffersSecret(run.body, host ? "password" : "EncryptionKey");
  const bool free = !host && !offered && run.snapshot.config.lockGUI == 0 && isAdministrator(client);
  if (free) {
    ok = true;
  } else {
    if (!handler) return kGoOn;
    if (const int64_t locked = loginLockSeconds(consoleLoginGuard(run.service), guardKind)) {
      service::printServiceLog(service::kSvcWarning, "Console login (%s) from %s refused: too many failures\n", kind,
                               client.key.c_str());
      run.reply = lockedLoginReply(locked);
      return 200;
    }
    const std::optional<bool> result = callHandler(row, handler, run, stream);
    if (!result) return 500;
    ok = *result;
    if (!ok && offered)
      service::printServiceLog(service::kSvcWarning, "Console login (%s) from %s failed\n", kind, client.key.c_str());
    if ((ok || offered) && loginAttemptResult(consoleLoginGuard(run.service), guardKind, ok)) {
      service::printServiceLog(service::kSvcWarning,
                               "Console logins (%s) from %s locked for a while after repeated failures\n", kind,
                               client.key.c_str());
      run.reply = lockedLoginReply(loginLockSeconds(consoleLoginGuard(run.service), guardKind));
      return 200;
    }
  }
  if (!ok) {
    run.reply = kReplyFail;
    return 200;
  }
  std::string token = issueConsoleToken(run.service, tokenKind, free ? TokenGrant::kFree : TokenGrant::kProved);
  run.reply = std::string("{\"response\":\t\"OK\",\n\"") + member + "\": \"" + token + "\"}";
  return 200;
}

int handlerRow(const RequestRow& row, ConsoleHandler handler, RowRun& run, ConnectionStream& stream) {
  run.reply.clear();
  const std::optional<bool> ok = callHandler(row, handler, run, stream);
  if (stream.sent) {
    run.reply.clear();
    return ok ? 200 : 500;
  }
  if (!ok) {
    run.reply.clear();
    if (row.reply != RowReply::kOkTrapFail) return 500;
    run.reply = kReplyFail;
    return 200;
  }
  switch (row.reply) {
    case RowReply::kFixed:
      run.reply = row.fixed;
      return 200;
    case RowReply::kFixedOrFail:
      // A save or a start that failed says so: the page never takes it for done.
      run.reply = *ok ? std::string(row.fixed) : failedReply(run);
      return 200;
    case RowReply::kOkOrFail:
      run.reply = *ok ? std::string(kReplyOk) : failedReply(run);
      return 200;
    case RowReply::kTextOrFail:
      if (!*ok) run.reply = failedReply(run);
      else if (run.reply.empty()) run.reply = row.fixed;
      return 200;
    case RowReply::kOkTrapFail:
      run.reply = *ok ? std::string(kReplyOk) : failedReply(run);
      return 200;
    case RowReply::kSentOr404:
      run.reply = kReplyFail;
      return 404;
    case RowReply::kStatus:
      return *ok ? 200 : 400;
    default:
      if (!*ok && run.reply.empty()) run.reply = kReplyFail;
      return 200;
  }
}

int runRow(const RequestRow& row, RowRun& run) {
  if (row.reply == RowReply::kVornkey) return vornkeyRow(run);
  if (row.reply == RowReply::kNoHandler) return kGoOn;
  const ConsoleHandler handler = run.lookup(row.name);
  ConnectionStream stream(run.conn);
  if (run.method == "POST") run.client = loginClientOf(run.conn, run.clientAddress);
  if (row.reply == RowReply::kAuthToken || row.reply == RowReply::kHostToken)
    return loginRow(row, handler, run, stream);
  return handler ? handlerRow(row, handler, run, stream) : kGoOn;
}

bool isDispatchedMethod(std::string_view method) {
  return method == "GET" || method == "PUT" || method == "DELETE" || method == "POST";
}

// Whether name is one of the console's own files, by the base name of the
// service's settings (loaded first when this is the first request).
bool namesConsoleFile(service::ServiceState& service, std::string_view name) {
  loadSettingsInForce(service);
  std::string baseName;
  {
    std::lock_guard<std::mutex> held(service.settingsLock);
    baseName = service.settings.config.baseName;
  }
  return isConsoleFile(service, baseName, name);
}

}  // namespace

bool isLoopbackAddress(std::string_view address) {
  if (startsWithNoCase(address, "::ffff:")) address.remove_prefix(7);
  return address.rfind("127.", 0) == 0 || address == "::1";
}

RowToken requiredToken(const RequestRow* row, std::string_view name) {
  for (const char* page : kHostPages)
    if (startsWithNoCase(name, page)) return RowToken::kHostPage;
  if (row) return row->token;
  for (const char* file : kTokenFiles)
    if (startsWithNoCase(name, file)) return RowToken::kProtected;
  return startsWithNoCase(name, "json") ? RowToken::kProtected : RowToken::kOpen;
}

bool tokenPasses(service::ServiceState& service, RowToken need, int lockGUI, const char* authorization) {
  if (need == RowToken::kOpen) return true;
  if (!authorization) return false;
  const std::string_view token = presentedToken(authorization);
  if (consoleTokenMatches(service, TokenKind::kHost, token)) return true;
  return need != RowToken::kHostPage && lockGUI != 2 && consoleTokenMatches(service, TokenKind::kAuth, token);
}

int dispatchConsoleRequest(WebServerConnection& conn, service::ServiceState& service, std::string_view method,
                           std::string_view name, std::string& reply, std::string_view clientAddress,
                           std::string_view body, HandlerLookup lookup) {
  renewDailyKey(service);
  // The server's generic handling, when switched on, serves every name that
  // is no console request and none of the console's own files, and the
  // methods the console does not dispatch (HEAD, OPTIONS, PROPFIND) on them.
  const bool generic = iequalsAscii(conn.ctx->options[kEnableGenericFiles].value_or("no"), "yes");
  if (generic && !isDispatchedMethod(method) && !namesConsoleFile(service, name)) return kNotConsoleRequest;
  if (method == "OPTIONS" || method == "HEAD") {
    reply = "OK";
    return 200;
  }
  if (!isDispatchedMethod(method)) {
    service::printServiceLog(service::kSvcError, "ERROR: unexpected method \"%.*s\"\n", static_cast<int>(method.size()),
                             method.data());
    reply = "Unexpected request (2)";
    return 401;
  }
  loadSettingsInForce(service);
  const service::SettingsView snapshot = service::serviceSettingsView(service);
  revokeTokensWhenSecretsChange(service, keyChainPath(snapshot.config));
  // A locked console ends the tokens it gave free while it was unlocked,
  // whether the lock came through its own page or in a file the service
  // read again: every request sees the lock (or that one was loaded since
  // the last request) before any token is checked.
  const bool lockLoaded = service.lockLoaded.exchange(false);
  if ((snapshot.config.lockGUI != 0 || lockLoaded) && revokeFreeConsoleTokens(service))
    service::printServiceLog(service::kSvcWarning, "Console logins given without a secret ended: the console is locked\n");
  const RequestRow* row = method == "GET" || method == "POST" ? findRequestRow(requestRows(), name, method) : nullptr;
  const bool json = startsWithNoCase(name, "json");
  if (!row && json) row = findRequestRow(jsonRows(), name, method);
  if (!tokenPasses(service, requiredToken(row, name), snapshot.config.lockGUI,
                   findRequestHeader(conn, "Authorization"))) {
    reply = kReplyFail;
    return 401;
  }
  if (row) {
    RowRun run{conn, service, snapshot, name, method, body, clientAddress, reply, lookup};
    const int status = runRow(*row, run);
    if (status != kGoOn) return status;
  }
  if (json) {
    reply = "\n can not find any matched url";
    return 404;
  }
  if (generic && !isConsoleFile(service, snapshot.config.baseName, name)) return kNotConsoleRequest;
  return serveStaticFile(conn, service, snapshot.config, name, clientAddress);
}

}  // namespace vorn::console
