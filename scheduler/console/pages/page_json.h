// The JSON side of the console's settings pages: request bodies parsed with
// cJSON (member names matched ignoring case), the page's number and text
// members read into settings fields, and secrets shown only as set or not.
#pragma once
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/foundation/config/settings.h"
#include "scheduler/console/common/console_call.h"

namespace vorn::console::pages {

// Bodies may carry secrets: every text of a tree is wiped before it is freed.
void wipeJsonTexts(cJSON* tree);
struct JsonDeleter {
  void operator()(cJSON* tree) const {
    wipeJsonTexts(tree);
    cJSON_Delete(tree);
  }
};
using JsonTree = std::unique_ptr<cJSON, JsonDeleter>;

// The body parsed; null when it is not JSON.
JsonTree parseBody(std::string_view body);

// The longest text a settings field takes, in bytes, and the two SMTP fields
// that take less.
constexpr size_t kTextFieldMax = 32766;
constexpr size_t kShortTextFieldMax = 512;

// A number member: its integer value (true 1; false, null, strings, arrays
// and objects 0); false when the member is absent and field is unchanged.
bool takeNumber(const cJSON* body, const char* key, int32_t& field);
// A number member that must be a whole number within 32 bits (true and
// false count as 1 and 0): kMistyped for anything else (a text, 2.5, 1e10,
// null), and field is then unchanged.
enum class TakenNumber { kAbsent, kTaken, kMistyped };
TakenNumber takeWholeNumber(const cJSON* body, const char* key, int32_t& field);
// A text member: false only when the member is present but cannot be
// stored (not a string, not UTF-8, a NUL, longer than maxBytes); an absent
// member leaves field unchanged.
bool takeText(const cJSON* body, const char* key, std::string& field, size_t maxBytes = kTextFieldMax);

// A deciphered secret, wiped when it goes out of scope.
struct SecretText {
  std::string text;
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();
};
// The record's text deciphered into out.
void readSecret(const SettingsConfig& config, const SecretRecord& record, SecretText& out);
// A typed secret against a stored one: equal byte for byte (case matters),
// compared in constant time; an empty stored secret matches nothing.
bool secretMatches(const SettingsConfig& config, const SecretRecord& record, std::string_view typed);

// A secret in a read: the key with an empty value and "<key>_set" saying
// whether one is stored. The secret's text never leaves the record.
void addSecretState(cJSON* tree, const SettingsConfig& config, const char* key, const SecretRecord& record);

// Appends the tree to the call's reply; false, with the refusal of a reply
// too large, when it does not fit (api/json_reply.h).
[[nodiscard]] bool replyWithTree(ConsoleCall& call, const cJSON* tree);

}  // namespace vorn::console::pages
