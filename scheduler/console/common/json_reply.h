// The closing step of a console reply built as a cJSON tree: a line feed,
// then the tree printed with one member a line and tab indentation, in a
// reply text that never passes its bound (scheduler::kJsonReplyCapacity).
// A tree that would pass it is never cut where it happens to end: the
// handler chooses what the page can use instead.
#pragma once
#include <cstddef>
#include <string>

struct cJSON;

namespace vorn::console {

struct ConsoleCall;

// The answer of a request whose reply would pass the bound.
extern const char* const kReplyTooLarge;  // {"response":\t"FAIL",\n"reason":\t"..."}

// A reply of a fixed shape (settings, a state, a list that a page edits and
// saves back whole): the tree whole, or, when it would pass the bound,
// kReplyTooLarge as the reply text and as the row's fail reply (false): a
// part is never sent where the page would take it for the whole.
[[nodiscard]] bool replyTree(ConsoleCall& call, const cJSON* tree);

// A failed request's answer with what happened: {"response": "FAIL",
// "detail": detail} as the row's fail reply; false, for the handler to
// return.
bool failWithDetail(ConsoleCall& call, const std::string& detail);

// A reply built around one list that can be long (rows of status.db), for
// a page that only shows it: when the tree would pass the bound, the list
// is ended where the reply is full (its last entries are taken out of the
// tree) and the tree gets "more": true, as the paged folder listings say
// it. False, with kReplyTooLarge, only when not even the tree without
// entries fits.
[[nodiscard]] bool replyTreeEndingList(ConsoleCall& call, cJSON* tree, cJSON* list);

// For the reader of such a list's rows: the room its entries take, counted
// as each is added. False once they can no longer all fit in one reply (a
// printed reply takes at least their unformatted size), so the reader
// stops there instead of reading rows that could never be sent; the entry
// that went over is kept, so that the list is ended and marked.
struct ListRoom {
  size_t used = 0;
};
bool listHasRoom(ListRoom& room, const cJSON* entry);

}  // namespace vorn::console
