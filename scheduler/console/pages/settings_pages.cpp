// The general settings, expert and schedule pages: one read from the
// request's settings view and one save into the service's record each.
#include "scheduler/console/pages/page_handlers_internal.h"

#include <sqlite3.h>

#include <memory>
#include <string>

#include "engine/foundation/config/secure_wipe.h"
#include "platform/fs/files.h"
#include "scheduler/console/pages/page_commands.h"
#include "scheduler/console/pages/page_json.h"
#include "scheduler/console/pages/page_save.h"
#include "scheduler/service/service_install.h"
#include "scheduler/service/service_log.h"

namespace vorn::console::pages {
namespace {

// Ties a JSON member name to the settings field behind it, as the two can differ: "remote" is
// doremote and "maxupload" is maxupspeed.
struct NumberKey {
  const char* key;
  int32_t SettingsConfig::*field;
};
struct TextKey {
  const char* key;
  std::string SettingsConfig::*field;
};

// Used for saving alone: json_setting writes its members one by one, so a number added here must
// be added there too. logdays and hidekeys are left out because one is converted to unsigned and
// the other is inverted.
const NumberKey kSettingNumbers[] = {
    {"localfirst", &SettingsConfig::localfirst}, {"remote", &SettingsConfig::doremote},
    {"rigoroussync", &SettingsConfig::rigoroussync}, {"local", &SettingsConfig::dolocal},
    {"doauxiliary", &SettingsConfig::doauxiliary}, {"compress", &SettingsConfig::compression},
    {"archive", &SettingsConfig::archive},
};
// Also used for saving alone; json_setting has its own lines for these texts.
const TextKey kSettingTexts[] = {
    {"vault", &SettingsConfig::vault}, {"auxiliary", &SettingsConfig::auxiliary}, {"cache", &SettingsConfig::cache},
    {"logs", &SettingsConfig::logs},   {"cmdBefore", &SettingsConfig::before},    {"cmdAfter", &SettingsConfig::after},
};

// Drives both the read and the save of the expert page, so an entry added here appears in both.
// json_expert hangs "keepfree" on the versions entry, so removing that entry would drop both from
// the reply.
const NumberKey kExpertNumbers[] = {
    {"maxupload", &SettingsConfig::maxupspeed},
    {"retention", &SettingsConfig::retention},
    {"versions", &SettingsConfig::versions},
    {"vss", &SettingsConfig::vss},
    {"priority", &SettingsConfig::priority},
    {"debug", &SettingsConfig::debug},
    {"donotfollowlinks", &SettingsConfig::donotfollowlinks},
    {"ignorelinkwarn", &SettingsConfig::ignorelinkwarn},
    {"doubleencrypt", &SettingsConfig::doubleencrypt},
    {"preservedeleted", &SettingsConfig::preservedeleted},
    {"blockupgrade", &SettingsConfig::blockupgrade},
    {"threads", &SettingsConfig::threads},
    {"hiderestore", &SettingsConfig::hiderestore},
    {"hidesettings", &SettingsConfig::hidesettings},
    {"vssfix", &SettingsConfig::vssfix},
};

// Shared by json_schedule and saving_schedule_tab_data, so the page gets back the same names it
// sends.
const NumberKey kScheduleNumbers[] = {
    {"delay", &SettingsConfig::delay},
    {"monfrihr", &SettingsConfig::monfrihr},
    {"monfrimin", &SettingsConfig::monfrimin},
    {"satsunhr", &SettingsConfig::satsunhr},
    {"satsunmin", &SettingsConfig::satsunmin},
    {"pause", &SettingsConfig::pause},
    {"pausemonfrihr", &SettingsConfig::pausemonfrihr},
    {"pausemonfrimin", &SettingsConfig::pausemonfrimin},
    {"pausesatsunhr", &SettingsConfig::pausesatsunhr},
    {"pausesatsunmin", &SettingsConfig::pausesatsunmin},
    {"pauseKBs", &SettingsConfig::pausespeed},
    {"waituntilday", &SettingsConfig::waituntilday},
    {"waituntilmonth", &SettingsConfig::waituntilmonth},
    {"waituntilyear", &SettingsConfig::waituntilyear},
    {"schedule", &SettingsConfig::schedule},
    {"fileage", &SettingsConfig::fileage},
    {"shutdown", &SettingsConfig::shutdown},
};

template <size_t N>
void addNumbers(cJSON* tree, const SettingsConfig& config, const NumberKey (&keys)[N]) {
  for (const NumberKey& k : keys) cJSON_AddNumberToObject(tree, k.key, config.*k.field);
}
// The loop does not stop at a mistyped member. The remaining ones are still taken, but the refusal
// in save keeps them all from being written.
template <size_t N>
void takeNumbers(const cJSON* body, PageSave& save, const NumberKey (&keys)[N]) {
  for (const NumberKey& k : keys) takeSavedNumber(save, body, k.key, save.work->config.*k.field);
}

// The hide-keys flag travels inverted as "hidekeys" (1: the keys are backed up).
int32_t shownHideKeys(const SettingsConfig& config) { return config.hidekeys == 1 ? 0 : 1; }
void takeHideKeys(const cJSON* body, PageSave& save) {
  int32_t shown = 0;
  // Sets the flag only when the member is present; otherwise the initial 0 would turn hidekeys on.
  // A shown 1 stores 0, and anything else stores 1. A mistyped member also gets here with 0, but
  // that save is already refused.
  if (takeSavedNumber(save, body, "hidekeys", shown)) save.work->config.hidekeys = shown == 1 ? 0 : 1;
}

// Applied twice, dividing on a read and multiplying on a save: a keepfree of 5 is stored as
// 5000000, or as 5242880 with powersoftwo. Both directions must use the same unit or the value
// would drift with each save.
int64_t keepFreeUnit(const SettingsConfig& config) { return config.powersoftwo ? 1024 : 1000; }

// The newest throughput figures of status.db, one element a vault slot.
struct StatementCloser {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
// sqlite3_close_v2 accepts a connection that still has open statements and finishes closing once
// they are finalized.
struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// Rates must exceed this to count, which keeps slots with no real traffic out of the list.
constexpr double kLeastRate = 0.000001;

void addRate(cJSON* list, const std::string& name, double up, double down) {
  cJSON* item = cJSON_CreateObject();
  cJSON_AddStringToObject(item, "name", name.c_str());
  cJSON_AddNumberToObject(item, "up", up);
  cJSON_AddNumberToObject(item, "dn", down);
  // The list takes ownership of item, so it is freed with the whole tree.
  cJSON_AddItemToArray(list, item);
}

// Copies the text because SQLite's pointer is good only until the statement steps again or is
// finalized. A NULL column becomes an empty string.
std::string columnText(sqlite3_stmt* st, int column) {
  const unsigned char* text = sqlite3_column_text(st, column);
  return text ? reinterpret_cast<const char*>(text) : "";
}

// Best effort: a missing database, a failed open or query, or an empty table leaves the list as it
// was, and the page is still answered.
void addBandwidth(cJSON* list, const SettingsConfig& config) {
  const std::string path = platform::joinPath(config.path, "status.db");
  if (!platform::pathExists(path)) return;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
  // Owned before rc is checked, because sqlite3_open_v2 can hand back a handle that needs closing
  // even when it fails.
  std::unique_ptr<sqlite3, DatabaseCloser> db(raw);
  if (rc != SQLITE_OK) return;
  // Waits up to 20 seconds for a lock held by a writer. It is set before the prepare, which may
  // itself need to read the schema.
  sqlite3_busy_timeout(db.get(), 20000);
  std::string sql = "SELECT l1name,l1_mbs_up,l1_mbs_down";
  // Adds four columns for each of the seven slots after the three local ones, 31 in all. The
  // column arithmetic below depends on this order.
  for (int i = 1; i <= 7; ++i) {
    const std::string r = "r" + std::to_string(i);
    sql += "," + r + "name," + r + "method," + r + "_mbs_up," + r + "_mbs_down";
  }
  sql += " FROM Throughput ORDER BY date DESC LIMIT 1;";
  sqlite3_stmt* rawSt = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &rawSt, nullptr) != SQLITE_OK) return;
  // Declared after db, so the statement is finalized before the connection closes.
  std::unique_ptr<sqlite3_stmt, StatementCloser> st(rawSt);
  if (sqlite3_step(st.get()) != SQLITE_ROW) return;
  const double up = sqlite3_column_double(st.get(), 1), down = sqlite3_column_double(st.get(), 2);
  // l1name only decides whether the local slot is listed; the name shown comes from the settings,
  // or is "Local" when that one is empty.
  if (!columnText(st.get(), 0).empty() && (up > kLeastRate || down > kLeastRate))
    addRate(list, config.rname[0].empty() ? "Local" : config.rname[0], up, down);
  for (int i = 0; i < 7; ++i) {
    // First column of the slot: i = 0 gives 3 (name), 4 (method), 5 (up) and 6 (down); i = 6 gives
    // 27 to 30.
    const int c = 3 + 4 * i;
    const std::string name = columnText(st.get(), c);
    const double u = sqlite3_column_double(st.get(), c + 2), d = sqlite3_column_double(st.get(), c + 3);
    // A slot is listed when its method is not 0, it has a name and at least one direction carried
    // traffic.
    if (sqlite3_column_int(st.get(), c + 1) != 0 && !name.empty() && (u > kLeastRate || d > kLeastRate))
      addRate(list, name, u, d);
  }
}

// The account the installed service starts under ("LocalSystem" when its
// unit names none), and whether it is installed at all.
struct ServiceAccount {
  bool installed = false;
  std::string user = "LocalSystem";
};

// Reads the unit file anew on each call, and takes a file it can read as proof that the service is
// installed.
ServiceAccount serviceAccount(const service::ServiceState& state) {
  ServiceAccount account;
  std::string unit;
  if (!platform::readWholeFile(service::unitFilePath(state.id), unit).ok()) return account;
  account.installed = true;
  // The leading newline ties the match to the start of a line, so a commented "#User=" is passed
  // over. The 6 added below is the length of this search text.
  size_t at = unit.find("\nUser=");
  if (at == std::string::npos) return account;
  at += 6;
  const size_t end = unit.find_first_of("\r\n", at);
  std::string user = unit.substr(at, end == std::string::npos ? std::string::npos : end - at);
  // Drops a leading dot and the character after it, so ".\backup" becomes "backup".
  if (user.size() >= 2 && user[0] == '.') user.erase(0, 2);
  // root is reported as "LocalSystem", just like a unit that names no user; json_schedule compares
  // against that very text.
  if (!user.empty() && user != "root") account.user = user;
  return account;
}

bool textsTaken(const cJSON* body, SettingsConfig& config) {
  bool ok = true;
  // takeText stands before ok so that it runs for every key even after one has failed.
  for (const TextKey& k : kSettingTexts) ok = takeText(body, k.key, config.*k.field) && ok;
  return ok;
}

}  // namespace

// Reads the request's snapshot, not the service's record, so a save running meanwhile does not mix
// old and new values in one reply.
bool json_setting(ConsoleCall& call) {
  const SettingsConfig& config = call.snapshot.config;
  JsonTree tree(cJSON_CreateObject());
  cJSON_AddNumberToObject(tree.get(), "localfirst", config.localfirst);
  cJSON_AddNumberToObject(tree.get(), "remote", config.doremote);
  cJSON_AddNumberToObject(tree.get(), "rigoroussync", config.rigoroussync);
  cJSON_AddNumberToObject(tree.get(), "local", config.dolocal);
  cJSON_AddStringToObject(tree.get(), "vault", config.vault.c_str());
  cJSON_AddNumberToObject(tree.get(), "doauxiliary", config.doauxiliary);
  cJSON_AddStringToObject(tree.get(), "auxiliary", config.auxiliary.c_str());
  cJSON_AddStringToObject(tree.get(), "cache", config.cache.c_str());
  cJSON_AddStringToObject(tree.get(), "logs", config.logs.c_str());
  cJSON_AddNumberToObject(tree.get(), "logdays", config.logdays);
  cJSON_AddNumberToObject(tree.get(), "compress", config.compression);
  cJSON_AddNumberToObject(tree.get(), "archive", config.archive);
  cJSON_AddStringToObject(tree.get(), "cmdBefore", config.before.c_str());
  cJSON_AddStringToObject(tree.get(), "cmdAfter", config.after.c_str());
  cJSON_AddNumberToObject(tree.get(), "hidekeys", shownHideKeys(config));
  return replyWithTree(call, tree.get());
}

bool saving_settings_tab_data(ConsoleCall& call) {
  JsonTree body = parseBody(call.body);
  PageSave save = beginPageSave(call);
  service::ServiceSettings& w = *save.work;
  takeNumbers(body.get(), save, kSettingNumbers);
  // Starts from the current value: a mistyped logdays leaves it alone, and the assignment then
  // writes back what was there.
  int32_t logdays = static_cast<int32_t>(w.config.logdays);
  if (takeSavedNumber(save, body.get(), "logdays", logdays)) w.config.logdays = static_cast<uint32_t>(logdays);
  takeHideKeys(body.get(), save);
  bool ok = textsTaken(body.get(), w.config);
  // A text that cannot be stored skips the write, and finishPageSave then rolls back.
  ok = ok && saveIni(save);
  return finishPageSave(save, ok);
}

bool json_expert(ConsoleCall& call) {
  const SettingsConfig& config = call.snapshot.config;
  JsonTree tree(cJSON_CreateObject());
  const int64_t unit = keepFreeUnit(config);
  for (const NumberKey& k : kExpertNumbers) {
    cJSON_AddNumberToObject(tree.get(), k.key, config.*k.field);
    // Puts keepfree right behind versions. The integer division drops any remainder: 1500000 with
    // a unit of 1000 shows as 1.
    if (k.field == &SettingsConfig::versions)
      cJSON_AddNumberToObject(tree.get(), "keepfree", static_cast<double>(config.keepfreemb / unit / unit));
  }
  // The array is added first and filled after, so "Bandwidth" is present even when there are no
  // figures.
  addBandwidth(cJSON_AddArrayToObject(tree.get(), "Bandwidth"), config);
  return replyWithTree(call, tree.get());
}

bool saving_expert_tab_data(ConsoleCall& call) {
  JsonTree body = parseBody(call.body);
  PageSave save = beginPageSave(call);
  service::ServiceSettings& w = *save.work;
  takeNumbers(body.get(), save, kExpertNumbers);
  int32_t keepfree = 0;
  if (takeSavedNumber(save, body.get(), "keepfree", keepfree)) {
    const int64_t unit = keepFreeUnit(w.config);
    // Widened to 64 bits before multiplying: 2048 * 1024 * 1024 is already 2147483648, one more
    // than an int32_t holds.
    w.config.keepfreemb = static_cast<int64_t>(keepfree) * unit * unit;
  }
  return finishPageSave(save, saveIni(save));
}

bool json_schedule(ConsoleCall& call) {
  const SettingsConfig& config = call.snapshot.config;
  const ServiceAccount account = serviceAccount(call.service);
  JsonTree tree(cJSON_CreateObject());
  // Here "local" tells whether the service runs under the system account; in json_setting the same
  // name carries the dolocal setting.
  cJSON_AddBoolToObject(tree.get(), "local", account.user == "LocalSystem");
  cJSON_AddStringToObject(tree.get(), "user", config.user.c_str());
  cJSON_AddStringToObject(tree.get(), "domain", config.domain.c_str());
  addNumbers(tree.get(), config, kScheduleNumbers);
  cJSON_AddStringToObject(tree.get(), "brand", config.baseName.c_str());
  // 4: running (this process answers); 0: the service is not installed.
  cJSON_AddNumberToObject(tree.get(), "serviceStatus", account.installed ? 4 : 0);
  cJSON_AddStringToObject(tree.get(), "serviceUser", account.user.c_str());
  return replyWithTree(call, tree.get());
}

bool saving_schedule_tab_data(ConsoleCall& call) {
  JsonTree body = parseBody(call.body);
  PageSave save = beginPageSave(call);
  service::ServiceSettings& w = *save.work;
  takeNumbers(body.get(), save, kScheduleNumbers);
  // Logs the value from the working copy, before saveIni has accepted it, so the trace can show a
  // schedule that is then refused.
  if (w.config.debug)
    service::printServiceLog(service::kSvcTrace, "the saving schedule value is %d \n", w.config.schedule);
  // saveIni runs first as the argument, and its result decides between commit and rollback.
  return finishPageSave(save, saveIni(save));
}

}  // namespace vorn::console::pages
