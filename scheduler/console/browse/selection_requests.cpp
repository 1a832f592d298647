// The selections as a whole: the default file written at set-up, the file's
// text for the browser and a text saved from it, the day lists as JSON, and
// the engine's selection test. All but the test run under the settings
// lock, which the dispatcher holds; they work on the service's own day lists.
#include "engine/foundation/text/text.h"
#include "engine/selection/model/selection_list.h"
#include "engine/selection/model/selections_file.h"
#include "platform/errors.h"
#include "platform/fs/files.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "scheduler/console/common/json_reply.h"
#include "scheduler/console/monitor/status_db_shared.h"
#include "scheduler/console/browse/browse_internal.h"
#include "scheduler/console/browse/browse_rows.h"
#include "scheduler/engine_control/engine_commands.h"
#include "scheduler/engine_control/engine_process.h"
#include "scheduler/selections/selections_file.h"
#include "scheduler/service/service_log.h"
#include "scheduler/support/json_text.h"

namespace vorn::console::browse {

namespace {

// The problems of a selection test shown at most; the reply says how many
// more there were.
constexpr int kProblemsShown = 50;
constexpr const char* kFoundLine = "Selected for backup: ";

// "12 files, 3.4 MB": what the engine's test says it found, from its output.
std::string foundText(const std::string& output) {
  const size_t at = output.find(kFoundLine);
  if (at == std::string::npos) return "";
  const size_t from = at + std::string_view(kFoundLine).size();
  const size_t end = output.find_first_of("\r\n", from);
  return output.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The errors and warnings that the test's session recorded, each with the
// path it concerns.
void addProblems(service::ServiceState& state, const SettingsConfig& config, const std::string& session,
                 cJSON* reply) {
  cJSON* list = cJSON_AddArrayToObject(reply, "problems");
  sqlite3* db = session.empty() ? nullptr : statusDbOf(state, config);
  if (db == nullptr) return;
  DBStatement st(db, "SELECT type, msg, fname FROM Message WHERE sessionID=? ORDER BY rowid;");
  if (!st.ok() || st.bindAll(std::stoll(session)) != SQLITE_OK) return;
  int count = 0;
  while (st.step() == SQLITE_ROW) {
    if (++count > kProblemsShown) continue;
    cJSON* problem = cJSON_CreateObject();
    cJSON_AddStringToObject(problem, "type", st.textAt(0).c_str());
    cJSON_AddStringToObject(problem, "text", st.textAt(1).c_str());
    cJSON_AddStringToObject(problem, "path", st.textAt(2).c_str());
    cJSON_AddItemToArray(list, problem);
  }
  cJSON_AddNumberToObject(reply, "more_problems", count > kProblemsShown ? count - kProblemsShown : 0);
}

// The default exclusions: temporary, lock and system files by name, and
// recycle bins, temporary and system store folders with all below them.
constexpr const char* kDefaultExclusions =
    "-  <.*((\\.((TMP)|(TEMP)|(LCK)|(LOCK)|(IPD)))|((Thumbs\\.db)|(pagefile\\.sys)|(hiberfil\\.sys)|(ntuser\\.dat)|"
    "(ntuser\\.dat\\.log)|(UsrClass\\.dat)|(UsrClass\\.dat\\.log)))$>\r\n"
    "-  <.*((/\\.Trash)|(/\\.Trashes)|(\\$Recycle\\.Bin)|(/RECYCLER)|(/Time Machine Backup)|(/Temp)|"
    "(/Temporary Internet Files)|(/System Volume Information)|(security.config.cch)|"
    "(/MountPointManagerRemoteDatabase)|(/AppData/Local/Microsoft/WindowsApps)|(/AppData/Local/Packages)|"
    "(/ProgramData/Microsoft/Search))((/.*)|$)>\r\n"
    "\r\n";

// The folder that holds the users' home folders.
constexpr const char* kProfilesFolder = "/home";

// The failReply of a refused text: {"response":"FAIL","problems":[texts]}.
void replyProblems(ConsoleCall& call, const std::vector<std::string>& problems) {
  Json tree(cJSON_CreateObject());
  cJSON_AddStringToObject(tree.get(), "response", "FAIL");
  cJSON* list = cJSON_AddArrayToObject(tree.get(), "problems");
  for (const std::string& problem : problems) cJSON_AddItemToArray(list, cJSON_CreateString(problem.c_str()));
  call.failReply.clear();
  (void)scheduler::appendJsonTree(call.failReply, tree.get());  // one file's problems stay far below the reply's bound
}

// The file's text as UTF-8 without its byte-order mark, read as the
// engine's reader reads it (UTF-16LE or UTF-8); false when it is neither.
bool fileText(const std::string& bytes, std::string& text) {
  if (looksLikeUtf16le(bytes)) {
    std::string_view units(bytes);
    if (units.substr(0, 2) == "\xFF\xFE") units.remove_prefix(2);
    return utf16leBytesToUtf8(units, text) == 0;
  }
  text = bytes.substr(bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0);
  return isValidUtf8(text);
}

bool writeWithExtra(SettingsConfig& config, const std::string& extra) {
  const std::string text = scheduler::formatSelections(config, extra);
  return scheduler::writeSelections_scheduler(text, selectionsFileName(config)) == 0;
}

}  // namespace

std::string selectionsFileName(const SettingsConfig& config) {
  return platform::joinPath(config.path, config.baseName + ".sel");
}

void rereadSelections(SettingsConfig& config, RunState& run, const char* logLine) {
  service::printServiceLog(service::kSvcInfo, "%s", logLine);
  freeSelections(config);
  // A failure is logged there, and the lists hold what was read.
  (void)scheduler::readSelections(config, run, selectionsFileName(config));
}

bool generateSelections(ConsoleCall& call) {
  SettingsConfig& config = call.service.settings.config;
  const Json body = parseBody(call.body);
  const std::string file = selectionsFileName(config);
  const platform::FileInfo info = platform::statPath(file);
  if (info.isRegular && info.size < 3) (void)platform::removeFile(file);  // one that stays reads as no selections
  if (numberMember(body.get(), "NoSelections") == 1)
    return writeWithExtra(
        config, std::string("\r\n# NOTE: No selections specified at installation time\r\n") + kDefaultExclusions);
  bool profiles = numberMember(body.get(), "DefaultUsers") == 1;
  if (numberMember(body.get(), "DefaultSelections") == 1) {
    if (platform::statPath(file).isRegular) {
      rereadSelections(config, call.service.selectionRun, "calling-4 readSelections()\n");
      return writeWithExtra(config, "");
    }
    profiles = true;
  }
  // Mapped drives and the computer's own shares have no counterpart here:
  // their requests add no line.
  std::string text = kDefaultExclusions;
  if (profiles || numberMember(body.get(), "usersMac") == 1) text += std::string("+ ") + kProfilesFolder + "/ /s\r\n";
  return writeWithExtra(config, text);
}

bool saveSel(ConsoleCall& call) {
  SettingsConfig& config = call.service.settings.config;
  const Json body = parseBody(call.body);
  const cJSON* member = cJSON_GetObjectItem(body.get(), "text_selections");
  if (!cJSON_IsString(member) || member->valuestring == nullptr) {
    service::printServiceLog(service::kSvcWarning, "Refused a selections text: the request carries none\n");
    return false;
  }
  const std::string text = member->valuestring;
  // Every run reads the file with the engine's reader: a text it would
  // refuse is never written, and the page is told which lines and why.
  const std::vector<std::string> problems = checkSelectionsText(selectionsFileName(config), text);
  if (!problems.empty()) {
    service::printServiceLog(service::kSvcWarning, "Refused a selections text: %zu lines the engine would not take\n",
                             problems.size());
    replyProblems(call, problems);
    return false;
  }
  if (scheduler::writeSelections_scheduler(text, selectionsFileName(config)) != 0) {
    service::printServiceLog(service::kSvcInfo, "Error: Unable to write selections.\n");
    return false;
  }
  rereadSelections(config, call.service.selectionRun, "calling-5 readSelections()\n");
  return true;
}

bool selectionsText(ConsoleCall& call) {
  const std::string file = selectionsFileName(call.service.settings.config);
  std::string bytes, text;
  const platform::FileResult read = platform::readWholeFile(file, bytes);
  const bool missing = read.code == platform::kErrorFileNotFound || read.code == platform::kErrorPathNotFound;
  if ((!read.ok() && !missing) || !fileText(bytes, text)) {
    service::printServiceLog(service::kSvcWarning, "The selections file \"%s\" cannot be shown as text\n",
                             file.c_str());
    return false;
  }
  Json tree(cJSON_CreateObject());
  cJSON_AddStringToObject(tree.get(), "text", text.c_str());
  cJSON_AddBoolToObject(tree.get(), "exists", !missing);
  return scheduler::appendJsonTree(call.reply, tree.get());
}

bool jsonSelections(ConsoleCall& call) {
  SettingsConfig& config = call.service.settings.config;
  RunState& run = call.service.selectionRun;
  rereadSelections(config, run, "calling-10 readSelections()\n");
  Json tree(cJSON_CreateObject());
  cJSON* days = cJSON_AddArrayToObject(tree.get(), "selection");
  for (int day = 0; day < kSelectionDays; ++day) {
    cJSON* slot = cJSON_CreateObject();
    cJSON_AddNumberToObject(slot, "day", day);
    cJSON* entries = cJSON_AddArrayToObject(slot, "selection");
    Selection entry;
    for (size_t i = 0; selectionAt(config, day, i, entry); ++i) {
      cJSON* item = cJSON_CreateObject();
      cJSON_AddNumberToObject(item, "op", entry.type);
      cJSON_AddStringToObject(item, "sel", entry.path.c_str());
      cJSON_AddItemToArray(entries, item);
    }
    cJSON_AddItemToArray(days, slot);
  }
  return replyTree(call, tree.get());
}

bool selectionTest(ConsoleCall& call) {
  const SettingsConfig& config = call.snapshot.config;
  if (service::isRunningInternal(config.baseName, config.path) != 0) return false;
  std::string output;
  const int64_t mark = sessionMark(call.service, config);
  const bool passed = service::engine_sel(config, output) == 0;
  call.reply.clear();
  // The verdict, and beside it what the test found and each problem it met.
  Json tree(cJSON_CreateObject());
  cJSON_AddStringToObject(tree.get(), "response",
                          passed ? "Successful test selections" : "Problem(s) encountered in testing selections");
  cJSON_AddStringToObject(tree.get(), "found", foundText(output).c_str());
  const std::string session = sessionAfterMark(call.service, config, mark, "test selections");
  addProblems(call.service, config, session, tree.get());
  (void)replyTree(call, tree.get());  // a reply cut at the buffer's bound still carries the verdict first
  return passed;
}

}  // namespace vorn::console::browse
