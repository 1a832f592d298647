// restore_files_folders: one restore through the engine, waited for. The
// request becomes the engine's argument vector (scheduler/remote); the
// console adds the check of the destination first. The answer says whether
// the restore ran: {"response": "OK", "session_id": "<id>"} names the
// session the engine recorded for it, whose result the page then shows;
// {"response": "FAIL", "detail": "<why>"} when no restore ran.

#include "engine/foundation/config/restore_destinations.h"
#include "engine/foundation/text/text.h"
#include "platform/fs/files.h"
#include "scheduler/console/common/json_reply.h"
#include "scheduler/console/browse/browse_internal.h"
#include "scheduler/console/browse/browse_rows.h"
#include "scheduler/console/monitor/status_db_shared.h"
#include "scheduler/engine_control/engine_process.h"
#include "scheduler/remote/restore_start.h"
#include "scheduler/service/service_log.h"
#include "scheduler/support/json_text.h"

namespace vorn::console::browse {

namespace {

bool answer(ConsoleCall& call, bool ran, const char* key, const std::string& value) {
  Json reply(cJSON_CreateObject());
  cJSON_AddStringToObject(reply.get(), "response", ran ? "OK" : "FAIL");
  cJSON_AddStringToObject(reply.get(), key, value.c_str());
  return replyTree(call, reply.get()) && ran;
}

// The answer of a restore that did not run: why, and what the engine said
// when it ran without recording one.
bool notStarted(ConsoleCall& call, const std::string& why, const std::string& engineSaid = "") {
  service::printServiceLog(service::kSvcWarning, "Restore from the console: no restore ran: %s\n", why.c_str());
  return answer(call, false, "detail", engineSaid.empty() ? why : why + ": " + toValidUtf8(engineSaid));
}

}  // namespace

bool restoreFilesFolders(ConsoleCall& call) {
  const SettingsConfig& config = call.snapshot.config;
  const Json body = parseBody(call.body);
  if (const std::string why =
          restoreDestinationRefusal(config, textMember(body.get(), "destination"), OriginalPaths::kRefused);
      !why.empty())
    return notStarted(call, "the destination folder is refused: " + why);
  if (service::isRunningInternal(config.baseName, config.path) != 0)
    return notStarted(call, "an operation is currently running, please try again later");
  const int64_t mark = sessionMark(call.service, config);
  std::string output;
  if (const remote::RestoreStart started =
          remote::restore_files_folder(call.service, std::string(call.body), output, config, false);
      started != remote::RestoreStart::kOk) {
    service::printServiceLog(service::kSvcWarning, "Restore from the console: %s\n", remote::restoreStartText(started));
    return notStarted(call, "the request names nothing to restore, or the engine could not be started");
  }
  const std::string session = sessionAfterMark(call.service, config, mark, "download");
  if (session.empty()) return notStarted(call, "the engine recorded no restore", output);
  return answer(call, true, "session_id", session);
}

}  // namespace vorn::console::browse
