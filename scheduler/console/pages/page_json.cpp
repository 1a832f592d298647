/*
 * Reads settings values out of parsed JSON bodies and keeps secret text from lingering in memory.
 * The number and text readers look up one member and write the caller's field only once they hold
 * a value for it, so an absent member keeps the old setting. Secrets are deciphered into a
 * SecretText, which wipes itself when it is destroyed.
 */
#include "scheduler/console/pages/page_json.h"

#include <openssl/crypto.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "engine/foundation/keys/secret_records.h"
#include "engine/foundation/config/secure_wipe.h"
#include "engine/foundation/text/text.h"
#include "scheduler/console/common/json_reply.h"
#include "scheduler/support/json_text.h"

namespace vorn::console::pages {

// Walks siblings in the loop and children by recursion, so nested arrays and objects are reached
// too.
void wipeJsonTexts(cJSON* tree) {
  for (cJSON* item = tree; item != nullptr; item = item->next) {
    if (item->valuestring != nullptr) OPENSSL_cleanse(item->valuestring, std::strlen(item->valuestring));
    wipeJsonTexts(item->child);
  }
}

// The length is passed along because a string_view need not end in a NUL. Lookups in a null tree
// find nothing, so a body that is not JSON reads as one without members.
JsonTree parseBody(std::string_view body) { return JsonTree(cJSON_ParseWithLength(body.data(), body.size())); }

bool takeNumber(const cJSON* body, const char* key, int32_t& field) {
  const cJSON* item = cJSON_GetObjectItem(body, key);
  if (item == nullptr) return false;
  if (cJSON_IsTrue(item)) {
    field = 1;
  } else if (cJSON_IsNumber(item) && std::isfinite(item->valuedouble)) {
    // Truncated toward zero and to 32 bits, as the page's integer fields are.
    const double v = std::trunc(item->valuedouble);
    // The bounds lie just inside the 64-bit range, since casting a double beyond it is undefined.
    // The low 32 bits are then kept: 4294967297 becomes 1, and -1.5 becomes -1.
    const bool inRange = v >= -9.2e18 && v <= 9.2e18;
    field = inRange ? static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(v))) : 0;
  } else {
    field = 0;
  }
  return true;
}

TakenNumber takeWholeNumber(const cJSON* body, const char* key, int32_t& field) {
  const cJSON* item = cJSON_GetObjectItem(body, key);
  if (item == nullptr) return TakenNumber::kAbsent;
  if (cJSON_IsBool(item)) {
    field = cJSON_IsTrue(item) ? 1 : 0;
    return TakenNumber::kTaken;
  }
  if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble)) return TakenNumber::kMistyped;
  const double v = item->valuedouble;
  // 3.0 passes as 3. The range test must come before the cast below.
  if (v != std::trunc(v) || v < INT32_MIN || v > INT32_MAX) return TakenNumber::kMistyped;
  field = static_cast<int32_t>(v);
  return TakenNumber::kTaken;
}

bool takeText(const cJSON* body, const char* key, std::string& field, size_t maxBytes) {
  const cJSON* item = cJSON_GetObjectItem(body, key);
  if (item == nullptr) return true;
  if (!cJSON_IsString(item) || item->valuestring == nullptr) return false;
  const std::string_view text(item->valuestring);
  if (text.size() > maxBytes || !isValidUtf8(text)) return false;
  field.assign(text);
  return true;
}

SecretText::~SecretText() { secureWipe(text); }

void readSecret(const SettingsConfig& config, const SecretRecord& record, SecretText& out) {
  secureWipe(out.text);
  out.text = decipherSecretText(config, record);
}

bool secretMatches(const SettingsConfig& config, const SecretRecord& record, std::string_view typed) {
  SecretText stored;
  readSecret(config, record, stored);
  // CRYPTO_memcmp needs equal lengths, and without the empty test an empty typed text would match
  // a secret that was never stored.
  if (stored.text.empty() || typed.size() != stored.text.size()) return false;
  return CRYPTO_memcmp(stored.text.data(), typed.data(), typed.size()) == 0;
}

void addSecretState(cJSON* tree, const SettingsConfig& config, const char* key, const SecretRecord& record) {
  SecretText stored;
  readSecret(config, record, stored);
  cJSON_AddStringToObject(tree, key, "");
  // The key "smtp_password" gives "smtp_password_set" beside the empty value.
  cJSON_AddBoolToObject(tree, (std::string(key) + "_set").c_str(), !stored.text.empty());
}

bool replyWithTree(ConsoleCall& call, const cJSON* tree) { return replyTree(call, tree); }

}  // namespace vorn::console::pages
