// The console's state and set-up: the set-up check, the expert and host
// display flags, and the check of an account's password.
#include <sqlite3.h>

#include <memory>
#include <string>

#include "engine/foundation/keys/keychain.h"
#include "platform/standins/account_password.h"
#include "platform/fs/files.h"
#include "scheduler/console/common/login_guard.h"
#include "scheduler/console/pages/page_handlers_internal.h"
#include "scheduler/console/pages/page_json.h"
#include "scheduler/console/pages/page_save.h"

namespace vorn::console::pages {
namespace {

constexpr std::string_view kAccountGuardKind = "account password";

// Opens and closes two in-memory databases in turn, as a test that SQLite works at all. The handle
// is closed before the result is looked at because a failed open may leave one too; closing null
// does nothing.
bool memoryDatabaseOpens() {
  for (int i = 0; i < 2; ++i) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open16(u":memory:", &raw);
    sqlite3_close_v2(raw);
    if (rc != SQLITE_OK) return false;
  }
  return true;
}

bool replyFlag(ConsoleCall& call, bool shown) {
  JsonTree tree(cJSON_CreateObject());
  cJSON_AddBoolToObject(tree.get(), "response", shown);
  return replyWithTree(call, tree.get());
}

// Changes one display flag through the page-save steps: begin, alter the working copy, write the
// INI, finish. finishPageSave is reached on the refused path too, with ok false, so a save once
// begun is also ended.
bool setFlag(ConsoleCall& call, const char* member, int32_t SettingsConfig::*field) {
  JsonTree body = parseBody(call.body);
  const cJSON* item = cJSON_GetObjectItem(body.get(), member);
  PageSave save = beginPageSave(call);
  // A missing member or a text leaves the setting as it was and is answered with FAIL.
  bool ok = cJSON_IsNumber(item) || cJSON_IsBool(item);
  if (ok) {
    takeNumber(body.get(), member, save.work->config.*field);
    ok = saveIni(save);
  }
  finishPageSave(save, ok);
  JsonTree reply(cJSON_CreateObject());
  cJSON_AddStringToObject(reply.get(), "response", ok ? "PASS" : "FAIL");
  (void)replyWithTree(call, reply.get());  // a reply this short always fits
  return ok;
}

}  // namespace

bool initialization(ConsoleCall& call) {
  if (!memoryDatabaseOpens()) return false;
  const service::ServiceIdentity& id = call.service.id;
  const std::string selections = platform::joinPath(id.installFolder, id.productName + ".sel");
  const platform::FileInfo info = platform::statPath(selections);
  // An empty file selects nothing, as a missing one does: one that stays is
  // harmless.
  if (info.exists && info.isRegular && info.size <= 2) (void)platform::removeFile(selections);
  service::ServiceSettings& live = call.service.settings;
  if (readKeyChain(live.config, live.secrets, platform::joinPath(id.installFolder, id.productName + ".key")) != 0)
    return false;
  // Rebuilt from zero, so no bit of an earlier call stays. Vault slot i owns bit i-1 and slot 0
  // has none: with slots 1 and 3 flagged the result is 1 + 4 = 5.
  live.config.rindices = 0;
  for (int i = 1; i < kVaultSlots; ++i)
    if (live.config.rflags[i] & 3) live.config.rindices = static_cast<uint16_t>(live.config.rindices | (1u << (i - 1)));
  return true;
}

// The value must be exactly 1 to be shown; any other number reads as off.
bool get_show_expert(ConsoleCall& call) { return replyFlag(call, call.snapshot.config.showexpert == 1); }
bool get_show_host(ConsoleCall& call) { return replyFlag(call, call.snapshot.config.showhost == 1); }
bool set_show_expert(ConsoleCall& call) { return setFlag(call, "showExpert", &SettingsConfig::showexpert); }
bool set_show_host(ConsoleCall& call) { return setFlag(call, "showHost", &SettingsConfig::showhost); }

// A body without both texts is turned away before the guard is asked, so it does not count as an
// attempt. After that the order matters: the guard must allow the attempt before the password is
// checked, and it is told the outcome, good or bad, so that its next answer can depend on it.
bool validate_credentials(ConsoleCall& call) {
  JsonTree body = parseBody(call.body);
  const cJSON* user = cJSON_GetObjectItem(body.get(), "user");
  const cJSON* password = cJSON_GetObjectItem(body.get(), "password");
  if (!cJSON_IsString(user) || !cJSON_IsString(password)) return false;
  LoginGuard& guard = consoleLoginGuard(call.service);
  const std::string kind = guardKindOf(kAccountGuardKind, call.client);
  if (!loginAttemptAllowed(guard, kind)) return false;
  const bool ok = platform::accountPasswordValid(user->valuestring, password->valuestring);
  loginAttemptResult(guard, kind, ok);
  return ok;
}

}  // namespace vorn::console::pages
