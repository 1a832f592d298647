#include "scheduler/console/pages/page_commands.h"

#include <string>

#include "engine/foundation/keys/keychain.h"
#include "scheduler/console/common/login_guard.h"
#include "scheduler/console/pages/page_json.h"
#include "scheduler/service/service_log.h"

namespace vorn::console::pages {
namespace {

constexpr std::string_view kGuardKind = "console password";

bool consolePasswordConfirmed(const ConsoleCall& call, Settings& work, std::string_view typed) {
  LoginGuard& guard = consoleLoginGuard();
  const std::string kind = guardKindOf(kGuardKind, call.client);
  if (!loginAttemptAllowed(guard, kind)) return false;
  // A key chain that cannot be read leaves the records as the copy holds them.
  (void)readKeyChain(work, keyChainPath(work.config));
  const bool ok = !typed.empty() && secretMatches(work.config, work.secrets.keypass, typed);
  loginAttemptResult(guard, kind, ok);
  return ok;
}

}  // namespace

bool commandChangeAllowed(const ConsoleCall& call, const Settings& live, Settings& work, std::string_view typed) {
  const bool beforeChanged = work.config.before != live.config.before;
  const bool afterChanged = work.config.after != live.config.after;
  if (!beforeChanged && !afterChanged) return true;
  const std::string client(call.clientAddress);
  const char* which = beforeChanged && afterChanged ? "before and after commands" : beforeChanged ? "before command" : "after command";
  if (!consolePasswordConfirmed(call, work, typed)) {
    service::printServiceLog(service::kSvcWarning, "Refused a change of the %s from %s: console password not confirmed\n",
                             which, client.c_str());
    return false;
  }
  service::printServiceLog(service::kSvcWarning, "The %s changed by a console request from %s\n", which,
                           client.c_str());
  return true;
}

}  // namespace vorn::console::pages
