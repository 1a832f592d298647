// The console's request table: every request name the dispatcher serves,
// in the order it is looked up, with the method it answers to, the token it
// needs, whether the settings lock is held around its handler, and what the
// dispatcher replies after the handler.
#pragma once
#include <span>
#include <string_view>

namespace vorn::console {

enum class RowMethod { kGet, kPost, kAny };

// kProtected rows need a valid token: the console or the host token, or
// the host token alone while lockGUI is 2; kHostPage rows the host token;
// kOpen rows none (the logins and the liveness answer).
enum class RowToken { kOpen, kProtected, kHostPage };

enum class RowReply {
  kHandlerText,  // the handler's reply text, 200 ({"response":\t"FAIL"} when it failed and wrote none)
  kFixed,        // the row's fixed text, whatever the handler says
  kFixedOrFail,  // the row's fixed text when the handler succeeded, else its failReply or {"response":\t"FAIL"}
  kOkOrFail,     // {"response":\t"OK"} when the handler succeeded, else its failReply or {"response":\t"FAIL"}
  kStatus,       // the handler's text; 200 when it succeeded, else 400
  kAuthToken,    // a login: a new console token when the handler succeeded
  kHostToken,    // a login: a new host token when the handler succeeded
  kNoHandler,    // the request goes on to the json and static-file steps
  kVornkey,      // the daily key for the caller's key
  kOkTrapFail,   // as kOkOrFail, and a trap too answers {"response":\t"FAIL"} with 200
  kTextOrFail,   // the handler's text when it succeeded (the row's fixed text when it wrote none), else its failReply or {"response":\t"FAIL"}
  kSentOr404,    // the handler streams its reply; 404 with {"response":\t"FAIL"} when it had nothing to send
};

struct RequestRow {
  const char* name;  // compared as a prefix ignoring case
  RowMethod method;
  RowToken token;
  bool settingsLock;
  RowReply reply;
  const char* fixed = nullptr;  // the text of kFixed rows
};

extern const char* const kReplyOk;    // {"response":\t"OK"}
extern const char* const kReplyFail;  // {"response":\t"FAIL"}

// The rows before the json rows; a GET or POST name is looked up here.
std::span<const RequestRow> requestRows();
// The json rows, named by their full name ("json_service").
std::span<const RequestRow> jsonRows();

// The first row for the method whose name begins the request name (case
// aside); null when none does.
const RequestRow* findRequestRow(std::span<const RequestRow> rows, std::string_view name, std::string_view method);

}  // namespace vorn::console
