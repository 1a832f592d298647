// The JSON trees of the console's own reads: an owner for a cJSON tree and
// the secret member form that every read carrying a secret uses.
#pragma once
#include <cjson/cJSON.h>

#include <memory>
#include <string>

#include "engine/foundation/config/settings.h"

namespace vorn::console {

struct JsonTreeFree {
  void operator()(cJSON* tree) const { cJSON_Delete(tree); }
};
using JsonTree = std::unique_ptr<cJSON, JsonTreeFree>;

// A secret is never sent: the member "<name>" is the empty text and
// "<name>_set" says whether the record holds one.
void addSecretMember(const SettingsConfig& config, cJSON* object, const char* name, const SecretRecord& record);

// The record deciphered, as text (for the records that are no secret: the
// account, computer and domain names, host names).
std::string recordText(const SettingsConfig& config, const SecretRecord& record);

}  // namespace vorn::console
