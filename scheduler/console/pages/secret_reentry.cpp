/*
 * Keeps the stored SMTP password tied to the server it was entered for while a page is being
 * saved. A typed password goes into the working copy's key chain; without one, a changed peer
 * makes the stored password be forgotten and its name collected. replySaved turns those names into
 * the reply once the save has finished.
 */
#include "scheduler/console/pages/secret_reentry.h"

#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/keys/secret_peers.h"
#include "scheduler/console/pages/page_json.h"
#include "scheduler/service/service_log.h"

namespace vorn::console::pages {

bool storeSmtpPassword(service::ServiceSettings& w, const std::string& typed) {
  // A key chain that cannot be read leaves the records as the copy holds them.
  (void)readKeyChain(w.config, w.secrets, keyChainPath(w.config));
  SecretText stored;
  readSecret(w.config, w.secrets.smtp_password, stored);
  // An unchanged password skips the key chain write.
  if (stored.text == typed) return true;
  return setKeyChainEntry(w.config, w.secrets, 0, kKcSmtpPassword, "", "", "", typed, "", "", 0, 0) == 0;
}

bool keepSmtpPasswordOnItsPeer(PageSave& save, bool entered, const char* name, Reentry& reentry) {
  // Needs the page's SMTP fields already in the working copy and the live record not yet replaced,
  // or both peers would look equal.
  if (entered || smtpPeerOf(save.work->config) == smtpPeerOf(save.live.config)) return true;
  bool forgotten = false;
  if (forgetSmtpPassword(save.work->config, save.work->secrets, forgotten) != 0) return false;
  if (forgotten) {
    reentry.push_back(name);
    logForgotten(name);
  }
  return true;
}

void logForgotten(const std::string& name) {
  service::printServiceLog(service::kSvcWarning,
                           "A console save moved the secret %s to another server without it: it is cleared and must "
                           "be entered again\n",
                           name.c_str());
}

bool replySaved(ConsoleCall& call, bool ok, const Reentry& reentry) {
  // Names may have been collected before a later step failed; the rollback restored those secrets,
  // so none is reported.
  if (!ok || reentry.empty()) return ok;
  JsonTree tree(cJSON_CreateObject());
  cJSON_AddStringToObject(tree.get(), "response", "OK");
  cJSON* names = cJSON_AddArrayToObject(tree.get(), "reenter");
  for (const std::string& n : reentry) cJSON_AddItemToArray(names, cJSON_CreateString(n.c_str()));
  (void)replyWithTree(call, tree.get());  // a few secrets' names always fit
  return true;
}

}  // namespace vorn::console::pages
