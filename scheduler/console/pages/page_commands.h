// The before and after commands run with the service's rights at every
// backup, so the console changes them only when the same request carries
// the console password: the key chain's console password, typed again and
// checked under the login guard (kind "console password"). Every change is
// written to the service log, without the commands' text.
#pragma once
#include <string_view>

#include "engine/foundation/config/settings.h"
#include "scheduler/console/common/console_call.h"

namespace vorn::console::pages {

// The member (JSON pages) or form variable (the settings form, hexadecimal
// like the others) that carries the console password.
constexpr const char* kCommandConfirmKey = "consolePassword";

// True when the save leaves the commands as they are, or changes them with
// the console password confirmed; a refusal is logged. work is the save's
// working copy (its key chain is read again for the check).
bool commandChangeAllowed(const ConsoleCall& call, const Settings& live, Settings& work, std::string_view typed);

}  // namespace vorn::console::pages
