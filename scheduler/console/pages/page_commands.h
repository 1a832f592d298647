// The keys that only this installation sets (the INI key table marks them:
// the before and after commands, the imaging and database tools and the
// imaging switch, the folders the engine writes into, the vault folder
// included, and the peers and keys that bring programs in) run programs or
// choose where the service's rights write. The console changes them only
// when the same request carries the console password: the key chain's
// console password, typed again and checked under the login guard (kind
// "console password"). A take-over of another computer's settings asks for
// it too. Every change is written to the service log, without the values.
#pragma once
#include <string>
#include <string_view>

#include "engine/foundation/config/settings.h"
#include "scheduler/console/common/console_call.h"
#include "scheduler/service/service_state.h"

namespace vorn::console::pages {

// The member (JSON pages) or form variable (the settings form, hexadecimal
// like the others) that carries the console password.
constexpr const char* kCommandConfirmKey = "consolePassword";

// The console password a request carries: the JSON member or the form
// variable; empty when it carries none.
std::string typedConsolePassword(std::string_view body);

// True when the save leaves those keys of live (the service's
// configuration) as they are, or changes them with the console password
// confirmed; a refusal is logged. work is the save's working copy (its key
// chain is read again for the check).
bool ownChangeAllowed(const ConsoleCall& call, const SettingsConfig& live, service::ServiceSettings& work,
                      std::string_view typed);

// True when the console password is confirmed for what ("a take-over");
// a refusal is logged. work holds settings of this installation whose key
// chain is read again for the check.
bool consolePasswordAllowed(const ConsoleCall& call, service::ServiceSettings& work, std::string_view typed,
                            const std::string& what);

}  // namespace vorn::console::pages
