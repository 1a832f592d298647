/*
 * Prints cJSON trees into a reply text of bounded size and settles what is sent when a tree does
 * not fit. The whole tree is tried first; a failed try leaves the text as it was. A fixed-shape
 * reply is then refused, while a list reply is shortened by a search that moves entries back and
 * forth between an owning vector and the tree.
 */
#include "scheduler/console/common/json_reply.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "scheduler/console/common/console_call.h"
#include "scheduler/service/service_log.h"
#include "scheduler/support/json_text.h"

namespace vorn::console {

const char* const kReplyTooLarge =
    "{\"response\":\t\"FAIL\",\n\"reason\":\t\"The answer is larger than one reply can hold\"}";

namespace {

// Lets a detached entry free itself. An entry that joins a tree must be released first, since the
// tree then owns it and a second delete would follow.
struct JsonFree {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using OwnedJson = std::unique_ptr<cJSON, JsonFree>;

// Appends the printed tree when it fits; otherwise the reply stays as it was.
bool appendIfItFits(std::string& reply, const cJSON* tree) {
  const size_t before = reply.size();
  if (scheduler::appendJsonTree(reply, tree)) return true;
  reply.resize(before);
  return false;
}

bool replyTooLarge(ConsoleCall& call) {
  service::printServiceLog(service::kSvcWarning, "The reply to %.*s would pass %zu bytes: it is refused\n",
                           static_cast<int>(call.name.size()), call.name.data(), scheduler::kJsonReplyCapacity - 2);
  call.reply = kReplyTooLarge;
  call.failReply = kReplyTooLarge;
  return false;
}

// Whether the tree fits with the first n entries in its list (empty before
// and after the look; the entries stay owned by entries).
bool fitsWithEntries(const std::string& reply, const cJSON* tree, cJSON* list, std::vector<OwnedJson>& entries,
                     size_t n) {
  // The list must be empty here. Detaching at index 0 below returns the entries in their old
  // order, so entries[i] is the i-th entry again.
  for (size_t i = 0; i < n; ++i) cJSON_AddItemToArray(list, entries[i].release());
  std::string probe = reply;
  const bool fits = scheduler::appendJsonTree(probe, tree);
  for (size_t i = 0; i < n; ++i) entries[i].reset(cJSON_DetachItemFromArray(list, 0));
  return fits;
}

}  // namespace

bool replyTree(ConsoleCall& call, const cJSON* tree) {
  return appendIfItFits(call.reply, tree) || replyTooLarge(call);
}

bool failWithDetail(ConsoleCall& call, const std::string& detail) {
  const OwnedJson tree(cJSON_CreateObject());
  cJSON_AddStringToObject(tree.get(), "response", "FAIL");
  cJSON_AddStringToObject(tree.get(), "detail", detail.c_str());
  call.failReply.clear();
  if (!appendIfItFits(call.failReply, tree.get())) call.failReply = kReplyTooLarge;
  return false;
}

bool replyTreeEndingList(ConsoleCall& call, cJSON* tree, cJSON* list) {
  if (appendIfItFits(call.reply, tree)) return true;
  std::vector<OwnedJson> entries;
  while (cJSON* entry = cJSON_DetachItemFromArray(list, 0)) entries.emplace_back(entry);
  // The mark goes in before the search, so its own bytes count in each probe.
  cJSON_AddBoolToObject(tree, "more", true);
  if (!fitsWithEntries(call.reply, tree, list, entries, 0)) return replyTooLarge(call);
  // The most entries that fit: `fits` entries do, `over` do not.
  size_t fits = 0, over = entries.size();
  // Halves the gap until the bounds are neighbours. With 10 entries of which 6 fit, it tries 5
  // (fits), 7 (does not) and 6 (fits), and ends with fits 6 and over 7.
  while (over - fits > 1) {
    const size_t middle = fits + (over - fits) / 2;
    (fitsWithEntries(call.reply, tree, list, entries, middle) ? fits : over) = middle;
  }
  // Entries past the bound stay in the vector, which deletes them on return.
  for (size_t i = 0; i < fits; ++i) cJSON_AddItemToArray(list, entries[i].release());
  return appendIfItFits(call.reply, tree) || replyTooLarge(call);
}

bool listHasRoom(ListRoom& room, const cJSON* entry) {
  const std::unique_ptr<char, decltype(&std::free)> printed(cJSON_PrintUnformatted(entry), &std::free);
  room.used += (printed ? std::strlen(printed.get()) : 0) + 1;  // and the comma after it
  return room.used <= scheduler::kJsonReplyCapacity;
}

}  // namespace vorn::console
