// The e-mail page: the report settings, the SMTP password (write-only) and
// the two mail tests that the engine runs.
#include <string>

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
bool takeSmtpPassword(const cJSON* body, Settings& w, bool& entered) {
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
  Settings& w = *save.work;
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

bool send_test_email(ConsoleCall& call) {
  std::string output;
  return service::engine_email(call.snapshot.config, output) == 0;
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
