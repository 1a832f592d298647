// Secrets that a page's save forgot: a stored secret goes only to the peer
// it was entered for (engine/foundation/keys/secret_peers.h), so a save that
// moves one to another server without the secret typed again clears it, and
// its reply names each secret that must be entered again.
#pragma once
#include <string>
#include <vector>

#include "scheduler/console/common/console_call.h"
#include "scheduler/console/pages/page_save.h"

namespace vorn::console::pages {

// The names of the forgotten secrets, as the page that saved calls them.
using Reentry = std::vector<std::string>;

// Stores a typed SMTP password in the working copy's key chain unless that
// one is stored already. False when the key chain refused it.
[[nodiscard]] bool storeSmtpPassword(service::ServiceSettings& w, const std::string& typed);

// When the save's working copy names another SMTP server, port or TLS mode
// than the service's record and no password was entered with it, forgets
// the stored SMTP password (its name, given as the page calls it, goes to
// reentry). False when the key chain could not be written.
bool keepSmtpPasswordOnItsPeer(PageSave& save, bool entered, const char* name, Reentry& reentry);

// Logs, without any secret, that a save forgot the named secret.
void logForgotten(const std::string& name);

// The reply of a save that forgot secrets: {"response": "OK", "reenter":
// [names]}; nothing when it forgot none (the row's own OK) or failed (FAIL).
// Returns ok.
[[nodiscard]] bool replySaved(ConsoleCall& call, bool ok, const Reentry& reentry);

}  // namespace vorn::console::pages
