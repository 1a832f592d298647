// What a console request handler is given and how it answers. The
// dispatcher (vorn_process_request) finds a request's row in its table, takes
// the request's settings view and the locks the row asks for, and calls
// the row's handler with one ConsoleCall. Handlers are plain functions of one
// signature, grouped in sets by the family of requests they serve; a set
// names each handler by its row, exactly as the request table spells it
// ("LatestLog", "saving_email_tab_data", "json_email").
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "engine/foundation/config/settings.h"
#include "scheduler/service/service_state.h"
#include "scheduler/service/settings_snapshot.h"

namespace vorn::console {

// A reply that a handler sends itself instead of the reply text: a stream
// of chunks (a log, a large tree) or one file. Once anything was sent the
// dispatcher sends nothing more for the request.
struct ReplyStream {
  virtual ~ReplyStream() = default;
  // Starts a chunked 200 reply of the content type; false when the client is gone.
  [[nodiscard]] virtual bool startChunked(std::string_view contentType) = 0;
  // One chunk; an empty piece sends nothing. False when the client is gone.
  [[nodiscard]] virtual bool sendChunk(std::string_view data) = 0;
  // The closing chunk.
  [[nodiscard]] virtual bool endChunked() = 0;
  // The file whole, as the static files are sent (type, date, ranges); false
  // when it cannot be opened or sent.
  [[nodiscard]] virtual bool sendFile(const std::string& path, std::string_view shownName) = 0;
};

struct ConsoleCall {
  // The service's one record. Its settings change only under its settings
  // lock; the dispatcher already holds that lock for the rows marked so.
  service::ServiceState& service;
  // The request's own view of the settings, taken when the request came in.
  // It carries no selection lists: the selection handlers read and change
  // service.settings' own, on rows that run under the settings lock, so each
  // sees what the last save left.
  const service::SettingsView& snapshot;
  // The URI without its first character, query string included.
  std::string_view name;
  std::string_view method;
  // The request's body as it came (a form, JSON or nothing).
  std::string_view body;
  // The reply text: at most scheduler::kJsonReplyCapacity - 2 bytes, written
  // with the writers of scheduler/support/json_text.h.
  std::string& reply;
  ReplyStream& stream;
  // The client's address text, for log lines.
  std::string_view clientAddress;
  // Who the client is for the login guard (its account on this computer,
  // else its address): a handler that checks a secret counts failures under
  // it, so one client's failures never lock out another.
  std::string_view client{};
  // Why the handler failed, as the reply a row with a fixed reply sends in
  // place of {"response":\t"FAIL"} (a save refused for a value out of its
  // bounds names the field); empty for a plain failure.
  std::string failReply{};
};

// A handler's truth value: where the row says so, the dispatcher chooses
// the reply text or the status from it (success, "OK"; failure, "FAIL").
using ConsoleHandler = bool (*)(ConsoleCall& call);

struct ConsoleHandlerEntry {
  const char* row;
  ConsoleHandler handler;
};
using ConsoleHandlerSet = std::span<const ConsoleHandlerEntry>;

}  // namespace vorn::console
