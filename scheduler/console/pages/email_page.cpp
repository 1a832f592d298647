// The e-mail page: the report settings, the SMTP password (write-only) and
// the two mail tests that the engine runs.
#include <string>

#include "engine/foundation/text/text.h"
#include "scheduler/console/common/json_reply.h"
#include "scheduler/console/pages/page_handlers_internal.h"
#include "scheduler/console/pages/page_json.h"
#include "scheduler/console/pages/page_save.h"
#include "scheduler/console/pages/secret_reentry.h"
#include "scheduler/engine_control/engine_commands.h"
#include "scheduler/service/service_log.h"

namespace vorn::console::pages {
namespace {

// Stores a new SMTP password in the working copy's key chain; an empty one,
// or the one already stored, changes nothing. entered: one was typed.
bool takeSmtpPassword(const cJSON* body, service::ServiceSettings& w, bool& entered) {
  SecretText typed;
  if (!takeText(body, "SMTPPassword", typed.text, kShortTextFieldMax)) return false;
  entered = !typed.text.empty();
  return !entered || storeSmtpPassword(w, typed.text);
}

}  // namespace

bool json_email(ConsoleCall& call) {
  const service::SettingsView& s = call.snapshot;
  JsonTree tree(cJSON_CreateObject());
  cJSON_AddNumberToObject(tree.get(), "SendEmailAndLog", s.config.emaillogs);
  cJSON_AddNumberToObject(tree.get(), "nodata", s.config.nodata);
  cJSON_AddNumberToObject(tree.get(), "noConnection", s.config.noconnect);
  cJSON_AddStringToObject(tree.get(), "SMTPServer", s.config.smtp_host.c_str());
  cJSON_AddNumberToObject(tree.get(), "SMTPPort", s.config.smtp_port);
  cJSON_AddStringToObject(tree.get(), "SMTPAccount", s.config.smtp_user.c_str());
  cJSON_AddNumberToObject(tree.get(), "SSL", s.config.smtp_ssl);
  cJSON_AddNumberToObject(tree.get(), "TLS", s.config.smtp_tls);
  cJSON_AddStringToObject(tree.get(), "fromEmail", s.config.email_from.c_str());
  cJSON_AddStringToObject(tree.get(), "toEmail", s.config.email_to.c_str());
  cJSON_AddStringToObject(tree.get(), "ccEmail", s.config.email_cc.c_str());
  addSecretState(tree.get(), s.config, "SMTPPassword", s.secrets.smtp_password);
  return replyWithTree(call, tree.get());
}

bool saving_email_tab_data(ConsoleCall& call) {
  JsonTree body = parseBody(call.body);
  const cJSON* b = body.get();
  PageSave save = beginPageSave(call);
  service::ServiceSettings& w = *save.work;
  takeNumber(b, "SendEmailAndLog", w.config.emaillogs);
  takeNumber(b, "nodata", w.config.nodata);
  takeNumber(b, "noConnection", w.config.noconnect);
  takeNumber(b, "TLS", w.config.smtp_tls);
  takeNumber(b, "SSL", w.config.smtp_ssl);
  takeNumber(b, "SMTPPort", w.config.smtp_port);
  bool ok = takeText(b, "SMTPServer", w.config.smtp_host, kShortTextFieldMax);
  ok = takeText(b, "SMTPAccount", w.config.smtp_user, kShortTextFieldMax) && ok;
  ok = takeText(b, "fromEmail", w.config.email_from) && ok;
  ok = takeText(b, "toEmail", w.config.email_to) && ok;
  ok = takeText(b, "ccEmail", w.config.email_cc) && ok;
  bool entered = false;
  ok = ok && takeSmtpPassword(b, w, entered);
  Reentry reentry;
  ok = ok && keepSmtpPasswordOnItsPeer(save, entered, "SMTPPassword", reentry);
  ok = ok && saveIni(save);
  return replySaved(call, finishPageSave(save, ok), reentry);
}

// What the engine said of a mail it could not send ("sending email failed:
// <reason>"), else its last line.
std::string mailFailure(const std::string& output) {
  constexpr std::string_view kFailed = "sending email failed: ";
  const size_t at = output.find(kFailed);
  std::string reason = at == std::string::npos ? output : output.substr(at + kFailed.size());
  reason = reason.substr(0, reason.find_first_of("\r\n"));
  if (reason == "Couldn't connect to server") return "it refused the connection or cannot be reached (" + reason + ")";
  if (reason == "Couldn't resolve host name") return "its name is not known (" + reason + ")";
  return toValidUtf8(reason.empty() ? "the engine gave no reason" : reason);
}

bool send_test_email(ConsoleCall& call) {
  const SettingsConfig& config = call.snapshot.config;
  std::string output;
  if (service::engine_email(config, output) == 0) return true;
  // The server and port the engine tried, and what happened there.
  const int port = config.smtp_port == 0 ? 25 : config.smtp_port;
  const std::string detail = config.smtp_host.empty()
                                 ? "no mail server is set"
                                 : "the mail server " + config.smtp_host + " on port " + std::to_string(port) + ": " +
                                       mailFailure(output);
  return failWithDetail(call, detail);
}

bool send_email_logs(ConsoleCall& call) {
  JsonTree body = parseBody(call.body);
  std::string address;
  const cJSON* item = cJSON_GetObjectItem(body.get(), "email_address");
  if (cJSON_IsString(item) && item->valuestring != nullptr) address = item->valuestring;
  if (!service::isPlainMailAddress(address)) {
    service::printServiceLog(service::kSvcWarning, "Refused a support mail: the address is not one plain address\n");
    return false;
  }
  // The page asks the person first and says so with "confirm": true; the
  // engine then also sends to an address other than the support address.
  const bool confirmed = cJSON_IsTrue(cJSON_GetObjectItem(body.get(), "confirm"));
  std::string output;
  return service::engine_support(call.snapshot.config, output, address, confirmed) == 0;
}

}  // namespace vorn::console::pages
