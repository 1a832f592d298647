// The selections page's trees: the categories (computer, volumes, network),
// the snapshot writers and their files from vss.db, and the change of one
// path's selection from a tree node. Every node carries the first character
// of its selection code for the day asked. All three run under the settings
// lock, which the dispatcher holds, on the service's own day lists.
#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <mutex>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/config/paths.h"
#include "engine/foundation/config/summaries.h"
#include "engine/foundation/time/file_time.h"
#include "engine/selection/model/selection_list.h"
#include "platform/fs/files.h"
#include "platform/fs/mounts.h"
#include "platform/fs/volume_size.h"
#include "scheduler/console/common/json_reply.h"
#include "scheduler/console/browse/browse_internal.h"
#include "scheduler/console/browse/browse_rows.h"
#include "scheduler/console/browse/restore_catalogue.h"
#include "scheduler/engine_control/engine_commands.h"
#include "scheduler/selections/selection_codes.h"
#include "scheduler/selections/selections_file.h"
#include "scheduler/selections/selections_model.h"
#include "scheduler/support/json_text.h"

namespace vorn::console::browse {

namespace {

constexpr std::string_view kVssRoot = "$VSS:\\";

// The day slot of the request; false for a number outside the ten slots.
bool dayOf(const cJSON* body, int& day) {
  const int64_t d = numberMember(body, "DaySelection");
  day = static_cast<int>(d);
  return d >= 0 && d < kSelectionDays;
}

std::string firstCodeCharacter(SettingsConfig& config, RunState& run, const std::string& path, int day) {
  return scheduler::getSelectionCode(config, run, path, day).substr(0, 1);
}

void addText(cJSON* node, const char* name, const std::string& value) {
  cJSON_AddStringToObject(node, name, value.c_str());
}

cJSON* volumeNode(ConsoleCall& call, const std::string& mountPoint, int day) {
  const std::string root = withTrailingSlash(mountPoint);
  const uint64_t bytes = platform::volumeTotalBytes(root);
  cJSON* node = cJSON_CreateObject();
  addText(node, "label", root);
  cJSON_AddBoolToObject(node, "accessible", true);
  addText(node, "bytes", formatByteSize(call.snapshot.config, bytes));
  addText(node, "raw_bytes", std::to_string(bytes));
  addText(node, "date", consoleDateOfPosix(platform::statFollowingLinks(root).mtimeSec));
  addText(node, "extension", "volume");
  cJSON_AddArrayToObject(node, "children");
  addText(node, "type", "4");
  addText(node, "path", root);
  addText(node, "code", firstCodeCharacter(call.service.settings.config, call.service.selectionRun, root, day));
  return node;
}

// The nodes of one category; nullptr for a category that is not known.
Json categoryTree(ConsoleCall& call, const std::string& category, int day) {
  Json tree(cJSON_CreateObject());
  cJSON* data = cJSON_AddArrayToObject(tree.get(), "data");
  if (category == "Computer") {
    const char* fixed[][2] = {{"Volumes", "3"}, {"VSS System Components", "6"}};
    for (const auto& [label, type] : fixed) {
      cJSON* node = cJSON_CreateObject();
      addText(node, "label", label);
      addText(node, "type", type);
      cJSON_AddArrayToObject(node, "children");
      cJSON_AddItemToArray(data, node);
    }
  } else if (category == "Volumes") {
    rereadSelections(call.service.settings.config, call.service.selectionRun, "calling-9 readSelections()\n");
    std::vector<std::string> volumes;
    if (platform::listLocalVolumes(volumes) == 0)
      for (const std::string& v : volumes) cJSON_AddItemToArray(data, volumeNode(call, v, day));
  } else if (category == "Network") {
    rereadSelections(call.service.settings.config, call.service.selectionRun, "calling-7 readSelections()\n");
    if (strcasecmp(call.snapshot.config.processAccount.c_str(), "LocalSystem") == 0) {
      cJSON_AddBoolToObject(tree.get(), "networkloaded", false);
      addText(tree.get(), "Alert",
              "On the Schedule tab \"Change User\" to an account other then Local System to access network shares");
    } else {
      // Share enumeration finds nothing on this platform.
      cJSON_AddBoolToObject(tree.get(), "networkloaded", true);
    }
  } else {
    tree.reset();
  }
  return tree;
}

cJSON* writerTreeNode(const std::string& label, const std::string& path, const char* type, const std::string& extension,
                      const std::string& code, int64_t localTime, uint64_t bytes, const SettingsConfig& config) {
  cJSON* node = cJSON_CreateObject();
  addText(node, "label", label);
  addText(node, "path", path);
  addText(node, "type", type);
  addText(node, "extension", extension);
  addText(node, "code", code);
  addText(node, "date", consoleDate(localTime));
  addText(node, "bytes", formatByteSize(config, bytes));
  addText(node, "raw_bytes", std::to_string(bytes));
  cJSON_AddArrayToObject(node, "children");
  return node;
}

void addWriters(ConsoleCall& call, sqlite3* db, const std::string& folderPath, int day, cJSON* data) {
  DBStatement writers(db,
                      "SELECT DISTINCT WriterName FROM VSSComponents WHERE WriterName!='ASR Writer' AND "
                      "WriterName!='VSS Metadata Store Writer';");
  DBStatement files(db, "SELECT FileSize, FileTime FROM VSSFiles WHERE WriterName=? AND skip=0;");
  if (!writers.ok() || !files.ok()) return;
  while (writers.step() == SQLITE_ROW) {
    const std::string name = writers.textAt(0);
    files.reset();
    files.bindAll(name);
    uint64_t bytes = 0;
    int64_t newest = 0;
    bool any = false;
    while (files.step() == SQLITE_ROW) {
      any = true;
      bytes += static_cast<uint64_t>(std::max<int64_t>(0, files.int64At(0)));
      newest = std::max(newest, files.int64At(1));
    }
    if (!any) continue;
    const std::string code =
        firstCodeCharacter(call.service.settings.config, call.service.selectionRun, std::string(kVssRoot) + name, day);
    cJSON_AddItemToArray(data, writerTreeNode(name, folderPath + name, "6", "vss", code, toLocalFileTime(newest), bytes,
                                              call.snapshot.config));
  }
}

void addWriterFiles(ConsoleCall& call, sqlite3* db, const std::string& writer, int day, cJSON* data) {
  DBStatement st(db,
                 "SELECT FileName,FileSize,FileTime,FolderName FROM VSSFiles WHERE WriterName=? AND skip=0 "
                 "ORDER BY FileSize DESC;");
  if (!st.ok() || st.bindAll(writer) != SQLITE_OK) return;
  while (st.step() == SQLITE_ROW) {
    const std::string name = st.textAt(0);
    if (name.empty()) continue;
    std::string folder = st.textAt(3);
    const std::string path = (folder.empty() || folder.back() == '/' ? folder : folder + "/") + name;
    uint64_t bytes = static_cast<uint64_t>(std::max<int64_t>(0, st.int64At(1)));
    int64_t localTime = toLocalFileTime(st.int64At(2));
    const platform::FileInfo info = platform::statPath(path);
    if (info.exists) {
      bytes = info.size;
      localTime = toLocalFileTime(fileTimeFromPosix(info.mtimeSec, info.mtimeNsec));
    }
    const size_t dot = path.find_last_of('.');
    const std::string extension = dot == std::string::npos ? " " : path.substr(dot + 1);
    std::string code = firstCodeCharacter(call.service.settings.config, call.service.selectionRun, path, day);
    if (code == "+") code = "v";
    cJSON_AddItemToArray(data,
                         writerTreeNode(name, path, "7", extension, code, localTime, bytes, call.snapshot.config));
  }
}

// A selection path from the browser: a token ('$') or an absolute path
// without ".." steps, and no control character (a line break would write a
// line of its own into the selections file).
bool isSelectablePath(const std::string& path) {
  if (hasControlCharacter(path)) return false;
  return !path.empty() && (path[0] == '$' || isPlainAbsolutePath(path));
}

int16_t typeOfCode(const std::string& code) {
  if (code.empty()) return kSelComment;
  if (code[0] == '+') return kSelInclude;
  if (code[0] == '!') return kSelLegacyInclude;
  return kSelExclude;
}

// A folder's path as lines name it, without the separators at its end: a
// line the text wrote as "/data/inner/" names the folder "/data/inner" too.
std::string_view withoutEndSeparators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Changes the type of the day's first entry for the path; false when there
// is none.
bool changeExisting(SettingsConfig& config, int day, const std::string& path, const std::string& code) {
  std::lock_guard<std::mutex> g(selectionsLock());
  for (Selection& entry : config.selections[static_cast<size_t>(day)]) {
    if (withoutEndSeparators(entry.path) != withoutEndSeparators(path)) continue;
    entry.type = typeOfCode(code);
    entry.source.clear();
    return true;
  }
  return false;
}

}  // namespace

bool loadTreeViewSelections(ConsoleCall& call) {
  const Json body = parseBody(call.body);
  int day = 0;
  if (!dayOf(body.get(), day)) return false;
  const Json tree = categoryTree(call, textMember(body.get(), "category"), day);
  if (!tree) return scheduler::appendJsonText(call.reply, "\n");
  return replyTree(call, tree.get());
}

bool loadTreeViewSelectionsVss(ConsoleCall& call) {
  const Json body = parseBody(call.body);
  int day = 0;
  if (!dayOf(body.get(), day)) return false;
  rereadSelections(call.service.settings.config, call.service.selectionRun, "calling-8 readSelections()\n");
  const std::string inventory = platform::joinPath(call.snapshot.config.path, "vss.db");
  if (!platform::pathExists(inventory)) {
    std::string output;
    // The inventory it makes is what counts: without it the tree is empty.
    (void)service::engine_plugins(call.snapshot.config, output);
  }
  Json tree(cJSON_CreateObject());
  CatalogueSite site;
  site.valid = true;
  site.file = inventory;
  const CatalogueDb db = openCatalogueReadOnly(site);
  if (db) {
    cJSON* data = cJSON_AddArrayToObject(tree.get(), "data");
    const std::string folderPath = textMember(body.get(), "FolderPath");
    if (folderPath == kVssRoot)
      addWriters(call, db.get(), folderPath, day, data);
    else if (folderPath.size() > kVssRoot.size() && folderPath.starts_with(kVssRoot))
      addWriterFiles(call, db.get(), folderPath.substr(kVssRoot.size()), day, data);
  }
  return replyTree(call, tree.get());
}

bool refreshVss(ConsoleCall& call) {
  std::string output;
  return service::engine_plugins(call.snapshot.config, output) == 0;
}

// PASS only when the change is in the selections file; a refused day or
// path, or a file that could not be written, answers FAIL.
bool changeSelection(ConsoleCall& call) {
  SettingsConfig& config = call.service.settings.config;
  RunState& run = call.service.selectionRun;
  const Json body = parseBody(call.body);
  int day = 0;
  const std::string path = textMember(body.get(), "selection");
  const std::string code = textMember(body.get(), "SelectionCode");
  bool stored = false;
  if (dayOf(body.get(), day) && isSelectablePath(path)) {
    rereadSelections(config, run, "calling-11 readSelections()\n");
    if (!changeExisting(config, day, path, code) && !code.empty()) {
      const int recursive = textMember(body.get(), "type").starts_with('1') ? 0 : 1;
      int duplicate = 0;
      // 0 only when memory ran out; what was added is written next.
      (void)scheduler::addSelectionEntry(config, run, day, code[0], path, std::string(scheduler::kGuiOrigin), recursive,
                                         0, duplicate);
    }
    stored =
        scheduler::writeSelections_scheduler(scheduler::formatSelections(config, ""), selectionsFileName(config)) == 0;
    // Read back either way: a change that was not written is not kept.
    rereadSelections(config, run, "calling-12 readSelections()\n");
  }
  Json reply(cJSON_CreateObject());
  cJSON_AddStringToObject(reply.get(), "response", stored ? "PASS" : "FAIL");
  return replyTree(call, reply.get()) && stored;
}

}  // namespace vorn::console::browse
