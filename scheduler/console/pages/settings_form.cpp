// The settings form (submit_ini) and the SMTP password form: URL-encoded
// forms whose values travel as hexadecimal digits.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>

#include "engine/foundation/config/ini.h"
#include "engine/foundation/keys/keychain.h"
#include "engine/foundation/config/secure_wipe.h"
#include "engine/foundation/text/text.h"
#include "scheduler/console/pages/page_commands.h"
#include "scheduler/console/pages/page_handlers_internal.h"
#include "scheduler/console/pages/page_json.h"
#include "scheduler/console/pages/page_save.h"
#include "scheduler/console/pages/secret_reentry.h"
#include "scheduler/console/common/web_helpers.h"
#include "scheduler/service/service_log.h"

namespace vorn::console::pages {
namespace {

enum class FormKind { kNumber, kText, kShortText, kInverted };

struct FormField {
  const char* variable;
  FormKind kind;
  int32_t SettingsConfig::*number;
  std::string SettingsConfig::*text;
};

constexpr FormField num(const char* v, int32_t SettingsConfig::*f) { return {v, FormKind::kNumber, f, nullptr}; }
constexpr FormField txt(const char* v, std::string SettingsConfig::*f, FormKind k = FormKind::kText) {
  return {v, k, nullptr, f};
}

// The form's variables in the order they are read. brand and lockGUI are
// handled apart (a file name, and the console's lock level).
const FormField kFormFields[] = {
    num("quotaMB", &SettingsConfig::quotamb),
    txt("org", &SettingsConfig::organization),
    num("emaillogs", &SettingsConfig::emaillogs),
    num("smtp_port", &SettingsConfig::smtp_port),
    num("nodata", &SettingsConfig::nodata),
    num("noconnect", &SettingsConfig::noconnect),
    num("smtp_ssl", &SettingsConfig::smtp_ssl),
    num("smtp_tls", &SettingsConfig::smtp_tls),
    txt("smtp_host", &SettingsConfig::smtp_host, FormKind::kShortText),
    txt("smtp_user", &SettingsConfig::smtp_user, FormKind::kShortText),
    txt("email_from", &SettingsConfig::email_from),
    txt("email_to", &SettingsConfig::email_to),
    txt("email_cc", &SettingsConfig::email_cc),
    num("maxupload", &SettingsConfig::maxupspeed),
    num("retention", &SettingsConfig::retention),
    num("versions", &SettingsConfig::versions),
    num("vss", &SettingsConfig::vss),
    num("priority", &SettingsConfig::priority),
    num("debug", &SettingsConfig::debug),
    num("donotfollowlinks", &SettingsConfig::donotfollowlinks),
    num("ignorelinkwarn", &SettingsConfig::ignorelinkwarn),
    num("doubleencrypt", &SettingsConfig::doubleencrypt),
    num("preservedeleted", &SettingsConfig::preservedeleted),
    num("blockupgrade", &SettingsConfig::blockupgrade),
    num("threads", &SettingsConfig::threads),
    num("hiderestore", &SettingsConfig::hiderestore),
    num("hidesettings", &SettingsConfig::hidesettings),
    num("localfirst", &SettingsConfig::localfirst),
    num("local", &SettingsConfig::dolocal),
    {"hidekeys", FormKind::kInverted, &SettingsConfig::hidekeys, nullptr},
    num("remote", &SettingsConfig::doremote),
    num("rigoroussync", &SettingsConfig::rigoroussync),
    num("doauxiliary", &SettingsConfig::doauxiliary),
    num("compress", &SettingsConfig::compression),
    num("archive", &SettingsConfig::archive),
    txt("vault", &SettingsConfig::vault),
    txt("auxiliary", &SettingsConfig::auxiliary),
    txt("cache", &SettingsConfig::cache),
    txt("logs", &SettingsConfig::logs),
    txt("cmdBefore", &SettingsConfig::before),
    txt("cmdAfter", &SettingsConfig::after),
    num("doWDI", &SettingsConfig::doWDI),
    txt("WDIdest", &SettingsConfig::WDIdest),
    txt("WDIsrc", &SettingsConfig::WDIsrc),
    num("schedule", &SettingsConfig::schedule),
    num("shutdown", &SettingsConfig::shutdown),
    num("fileage", &SettingsConfig::fileage),
    num("delay", &SettingsConfig::delay),
    num("pause", &SettingsConfig::pause),
    num("pauseKBs", &SettingsConfig::pausespeed),
    num("monfrihr", &SettingsConfig::monfrihr),
    num("monfrimin", &SettingsConfig::monfrimin),
    num("satsunhr", &SettingsConfig::satsunhr),
    num("satsunmin", &SettingsConfig::satsunmin),
    num("pausemonfrihr", &SettingsConfig::pausemonfrihr),
    num("pausemonfrimin", &SettingsConfig::pausemonfrimin),
    num("pausesatsunhr", &SettingsConfig::pausesatsunhr),
    num("pausesatsunmin", &SettingsConfig::pausesatsunmin),
    num("waituntilday", &SettingsConfig::waituntilday),
    num("waituntilyear", &SettingsConfig::waituntilyear),
    num("waituntilmonth", &SettingsConfig::waituntilmonth),
    num("hanghours", &SettingsConfig::inactivity),
};

// "%d" of a decoded value: blanks and a sign may lead; a text that does not
// begin with a number gives false.
bool formNumber(const std::string& text, int32_t& value) {
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(start, &end, 10);
  if (end == start) return false;
  value = n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : static_cast<int32_t>(n);
  return true;
}

bool storableText(const std::string& text, size_t maxBytes) {
  return text.size() <= maxBytes && isValidUtf8(text) && text.find('\0') == std::string::npos;
}

// One variable into the working copy; false when its text cannot be stored
// (a number that is not a whole number refuses the save).
bool takeFormField(std::string_view body, const FormField& f, PageSave& save) {
  service::ServiceSettings& w = *save.work;
  std::string value;
  if (!getHexFormVar(body, f.variable, value)) return true;
  int32_t n = 0;
  switch (f.kind) {
    case FormKind::kNumber:
      return takeSavedFormNumber(save, f.variable, value, w.config.*f.number);
    case FormKind::kInverted:
      n = w.config.*f.number == 1 ? 0 : 1;
      (void)takeSavedFormNumber(save, f.variable, value, n);
      w.config.*f.number = n == 1 ? 0 : 1;
      return true;
    case FormKind::kText:
    case FormKind::kShortText:
      if (!storableText(value, f.kind == FormKind::kText ? kTextFieldMax : kShortTextFieldMax)) return false;
      w.config.*f.text = value;
      return true;
  }
  return false;
}

bool takeFormIdentity(std::string_view body, const SettingsConfig& live) {
  std::string value;
  if (getHexFormVar(body, "lockGUI", value)) {
    int32_t level = 0;
    // The lock level belongs to the host page, behind the host token.
    if (formNumber(value, level) && level != live.lockGUI) {
      service::printServiceLog(service::kSvcWarning, "Refused a change of lockGUI through the settings form\n");
      return false;
    }
  }
  // The base name comes from the programs' own file names and names the
  // INI file the engine reads: a form can only confirm it, never move the
  // service's saves to a file the engine never reads.
  if (getHexFormVar(body, "brand", value) && value != live.baseName) {
    service::printServiceLog(service::kSvcWarning, "Refused a change of the brand through the settings form\n");
    return false;
  }
  return true;
}

}  // namespace

bool submit_ini(ConsoleCall& call) {
  if (call.snapshot.config.debug) service::printServiceLog(service::kSvcTrace, "submit_ini POST request \n");
  std::lock_guard<std::mutex> held(call.service.settingsLock);
  PageSave save = beginPageSave(call);
  service::ServiceSettings& w = *save.work;
  bool ok = true;
  for (const FormField& f : kFormFields) ok = takeFormField(call.body, f, save) && ok;
  // A new SMTP server may come with its password in the same form.
  SecretText password;
  getHexFormVar(call.body, "smtp_password", password.text);
  const bool entered = !password.text.empty();
  Reentry reentry;
  ok = ok && (!entered || storeSmtpPassword(w, password.text));
  ok = ok && keepSmtpPasswordOnItsPeer(save, entered, "smtp_password", reentry);
  ok = ok && takeFormIdentity(call.body, save.live.config);
  ok = ok && saveIni(save);
  return replySaved(call, finishPageSave(save, ok), reentry);
}

bool save_smtp_password(ConsoleCall& call) {
  SecretText typed;
  getHexFormVar(call.body, "smtp_password", typed.text);
  PageSave save = beginPageSave(call);
  service::ServiceSettings& w = *save.work;
  // A key chain that cannot be read leaves the records as the copy holds them.
  (void)readKeyChain(w.config, w.secrets, keyChainPath(w.config));
  SecretText stored;
  readSecret(w.config, w.secrets.smtp_password, stored);
  if (stored.text.empty() || typed.text.empty()) {
    service::printServiceLog(service::kSvcError, "Error saving smtp password \n");
    return finishPageSave(save, false);
  }
  if (stored.text == typed.text) return finishPageSave(save, true);
  const bool ok = setKeyChainEntry(w.config, w.secrets, 0, kKcSmtpPassword, "", "", "", typed.text, "", "", 0, 0) == 0;
  return finishPageSave(save, ok);
}

}  // namespace vorn::console::pages
