/*
 * Stands between a save and the guarded keys: a change passes only if the request also confirms
 * the console password. The caller takes the password out of the body with typedConsolePassword
 * and hands it to ownChangeAllowed, which compares the working copy with the live configuration.
 * Only a difference leads on to consolePasswordAllowed, which can also be called directly for
 * another action. Both end in the same check, which counts attempts in the login guard and reads
 * the key chain into the working copy.
 */
#include "scheduler/console/pages/page_commands.h"

#include <string>
#include <vector>

#include "engine/foundation/config/ini.h"
#include "engine/foundation/keys/keychain.h"
#include "scheduler/console/common/login_guard.h"
#include "scheduler/console/common/web_helpers.h"
#include "scheduler/console/pages/page_json.h"
#include "scheduler/service/service_log.h"

namespace vorn::console::pages {
namespace {

constexpr std::string_view kGuardKind = "console password";

bool consolePasswordConfirmed(const ConsoleCall& call, service::ServiceSettings& work, std::string_view typed) {
  LoginGuard& guard = consoleLoginGuard(call.service);
  const std::string kind = guardKindOf(kGuardKind, call.client);
  // A blocked client is turned away before the password is compared, and this refusal is not
  // reported to the guard as another attempt.
  if (!loginAttemptAllowed(guard, kind)) return false;
  // A key chain that cannot be read leaves the records as the copy holds them.
  (void)readKeyChain(work.config, work.secrets, keyChainPath(work.config));
  // An empty entry fails without a comparison, yet it still reaches the guard as a failed attempt.
  const bool ok = !typed.empty() && secretMatches(work.config, work.secrets.keypass, typed);
  loginAttemptResult(guard, kind, ok);
  return ok;
}

// "before command", "before and after commands", "vault and WDItool".
std::string changedNames(const std::vector<IniKeyValue>& changed) {
  if (changed.size() == 2 && changed[0].key == "before" && changed[1].key == "after")
    return "before and after commands";
  std::string names;
  for (size_t i = 0; i < changed.size(); ++i) {
    const std::string& key = changed[i].key;
    // The last name gets " and ", those between get ", ": three keys a, b, c give "a, b and c".
    names += i == 0 ? "" : i + 1 == changed.size() ? " and " : ", ";
    names += key == "before" || key == "after" ? key + " command" : key;
  }
  return names;
}

}  // namespace

std::string typedConsolePassword(std::string_view body) {
  std::string typed;
  JsonTree tree = parseBody(body);
  // A body that does not parse to a JSON object is read as a settings form instead.
  if (cJSON_IsObject(tree.get())) {
    takeText(tree.get(), kCommandConfirmKey, typed, 255);
  } else {
    getHexFormVar(body, kCommandConfirmKey, typed);
  }
  return typed;
}

bool consolePasswordAllowed(const ConsoleCall& call, service::ServiceSettings& work, std::string_view typed,
                            const std::string& what) {
  const std::string client(call.clientAddress);
  if (!consolePasswordConfirmed(call, work, typed)) {
    service::printServiceLog(service::kSvcWarning, "Refused %s from %s: console password not confirmed\n",
                             what.c_str(), client.c_str());
    return false;
  }
  return true;
}

bool ownChangeAllowed(const ConsoleCall& call, const SettingsConfig& live, service::ServiceSettings& work,
                      std::string_view typed) {
  // Taken before the password check, because that check reads the key chain into work.
  const std::vector<IniKeyValue> changed = differingOwnKeys(work.config, live);
  if (changed.empty()) return true;
  const std::string client(call.clientAddress);
  const std::string which = changedNames(changed);
  if (!consolePasswordAllowed(call, work, typed, "a change of the " + which)) return false;
  service::printServiceLog(service::kSvcWarning, "The %s changed by a console request from %s\n", which.c_str(),
                           client.c_str());
  return true;
}

}  // namespace vorn::console::pages
