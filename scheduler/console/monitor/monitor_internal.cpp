/*
 * Reads members out of a JSON request body and finishes replies for the monitor handlers. The
 * readers go through requiredMember, which throws for a missing member or a body that is no
 * object, so a null tree from parseBody ends there too. Texts are returned as copies and outlive
 * the tree.
 */
#include "scheduler/console/common/json_reply.h"
#include "scheduler/console/monitor/monitor_internal.h"

#include <charconv>
#include <stdexcept>


namespace vorn::console {

JsonTree parseBody(std::string_view body) { return JsonTree(cJSON_ParseWithLength(body.data(), body.size())); }

namespace {

const cJSON* requiredMember(const cJSON* body, const char* name) {
  // cJSON_GetObjectItem ignores case, so "Session_ID" also finds session_id, unlike the lookup in
  // setMember.
  const cJSON* item = cJSON_IsObject(body) ? cJSON_GetObjectItem(body, name) : nullptr;
  if (item == nullptr) throw std::invalid_argument(std::string("request without ") + name);
  return item;
}

}  // namespace

std::string requiredText(const cJSON* body, const char* name) {
  const cJSON* item = requiredMember(body, name);
  if (!cJSON_IsString(item) || item->valuestring == nullptr)
    throw std::invalid_argument(std::string("request whose ") + name + " is not a text");
  return item->valuestring;
}

int64_t requiredNumber(const cJSON* body, const char* name) {
  const cJSON* item = requiredMember(body, name);
  if (cJSON_IsTrue(item)) return 1;
  // The cast drops a fraction: 2.9 becomes 2.
  return cJSON_IsNumber(item) ? static_cast<int64_t>(item->valuedouble) : 0;
}

std::optional<int64_t> sessionIdOf(std::string_view body) {
  const JsonTree tree = parseBody(body);
  const std::string text = requiredText(tree.get(), "session_id");
  int64_t id = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, id);
  // The whole text must be the number: "12" gives 12, while "12x", " 12", "+12" and a value beyond
  // int64_t give nothing.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return id;
}

bool appendReplyTree(ConsoleCall& call, const JsonTree& tree) { return replyTree(call, tree.get()); }

// The object takes ownership of item, and a replaced member is freed, so pointers to the old one
// must not be used afterwards.
void setMember(cJSON* object, const char* name, cJSON* item) {
  if (cJSON_GetObjectItemCaseSensitive(object, name) != nullptr)
    cJSON_ReplaceItemInObjectCaseSensitive(object, name, item);
  else
    cJSON_AddItemToObject(object, name, item);
}

}  // namespace vorn::console
