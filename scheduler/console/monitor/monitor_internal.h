// What the monitor family's handlers share: the parsed request body, the
// session id it names and the reply tree.
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "scheduler/console/common/console_call.h"

namespace vorn::console {

struct JsonDelete {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonTree = std::unique_ptr<cJSON, JsonDelete>;

// The request body as a JSON tree; null when it is not JSON.
JsonTree parseBody(std::string_view body);

// The string member name of the body. A body that is not a JSON object, or
// lacks the member, or holds something else than a string there, is a
// request the console cannot serve: std::invalid_argument, which the
// dispatcher answers as a failed request.
std::string requiredText(const cJSON* body, const char* name);
// The number member name, read as the console reads numbers (true 1; false,
// null, strings and objects 0); missing: std::invalid_argument.
int64_t requiredNumber(const cJSON* body, const char* name);

// The session id of the body's "session_id" text (std::invalid_argument as
// requiredText); nothing when the text is not a decimal number, which no
// session has.
std::optional<int64_t> sessionIdOf(std::string_view body);

// Ends a JSON reply of a fixed shape: the tree appended to call.reply, or
// the refusal of a reply too large (false; api/json_reply.h).
[[nodiscard]] bool appendReplyTree(ConsoleCall& call, const JsonTree& tree);

// The operations whose sessions the overview lists (backups, restores,
// synchronisations and the tests); the engine's other jobs (history
// retrieval, queries) are no run of the person's to show.
bool listedOperation(std::string_view operation);

// Whether a session's stage is its outcome: the session has ended.
bool finishedStage(std::string_view stage);

// Sets the member name of object to item, in place when it exists (the
// member keeps its position), else at the end.
void setMember(cJSON* object, const char* name, cJSON* item);

}  // namespace vorn::console
