// The set-up wizard's marker file and the validations that open the
// console's locked areas. The dispatcher issues the token of a validation
// that returned true and applies the login guard around both.
#include <string>

#include "engine/foundation/keys/keychain.h"
#include "platform/fs/files.h"
#include "scheduler/console/pages/page_handlers_internal.h"
#include "scheduler/console/pages/page_json.h"
#include "scheduler/service/configured_state.h"
#include "scheduler/service/service_log.h"

namespace vorn::console::pages {
namespace {

// The typed secret of the body against a key chain record read afresh (the
// engine may have changed the file).
bool typedSecretMatches(ConsoleCall& call, const char* member, SecretRecord SettingsSecrets::*record,
                        const char* missing) {
  JsonTree body = parseBody(call.body);
  const cJSON* item = cJSON_GetObjectItem(body.get(), member);
  service::ServiceSettings& live = call.service.settings;
  // A key chain that cannot be read leaves the records as the copy holds them.
  (void)readKeyChain(live.config, live.secrets, keyChainPath(live.config));
  if (!cJSON_IsString(item) || item->valuestring == nullptr || item->valuestring[0] == '\0') {
    if (call.snapshot.config.debug) service::printServiceLog(service::kSvcTrace, "%s", missing);
    return false;
  }
  return secretMatches(live.config, live.secrets.*record, item->valuestring);
}

std::string markerPath(const std::string& folder) { return platform::joinPath(folder, service::kWizardMarkerFile); }

}  // namespace

bool start_wizard(ConsoleCall& call) {
  // An existing marker is emptied; the outcome changes nothing of the reply.
  (void)platform::writeFileAtomic(markerPath(call.service.id.installFolder), "", 0644);  // unmarked, the wizard shows again
  return true;
}

bool end_wizard(ConsoleCall& call) {
  if (!platform::removeFile(markerPath(call.service.settings.config.path)).ok())
    service::printServiceLog(service::kSvcError, "Failed on delete wizard file \n");
  return true;
}

bool encryption_key_validation(ConsoleCall& call) {
  return typedSecretMatches(call, "EncryptionKey", &SettingsSecrets::EKey,
                            "Error: EncryptionKey not supplied in encryption_key_validation \n");
}

bool password_validation(ConsoleCall& call) {
  return typedSecretMatches(call, "password", &SettingsSecrets::keypass,
                            "Password not supplied in password_validation \n");
}

}  // namespace vorn::console::pages
