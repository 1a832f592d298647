/*
 * Turns a restore request into the engine's argument vector and starts the engine with it.
 * buildRestoreCall parses and checks the request and writes no list file, so portalRestoreAllowed
 * can build the same call merely to judge it. restore_files_folder builds the call again for the
 * real run, writes the list file if one is needed, and then starts the engine detached or reads
 * its output.
 */
#include "scheduler/remote/restore_start.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <memory>

#include "engine/foundation/config/paths.h"
#include "engine/foundation/config/restore_destinations.h"
#include "platform/fs/files.h"
#include "platform/fs/path_rule.h"
#include "scheduler/remote/rmgr_cmdline.h"
#include "scheduler/engine_control/engine_process.h"
#include "scheduler/service/service_helpers.h"

namespace vorn::remote {

namespace {

struct JsonDeleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};

// true, or a non-zero number.
bool flagOf(const cJSON* item, bool& value) {
  // An absent member arrives as null and fails both tests, so it counts as an error and not as
  // false. A text such as "1" is refused as well.
  if (cJSON_IsBool(item)) {
    value = cJSON_IsTrue(item);
    return true;
  }
  if (cJSON_IsNumber(item)) {
    value = item->valuedouble != 0;
    return true;
  }
  return false;
}

// The name becomes a single folder in the metadata path built below, so a slash in it would add
// levels.
bool plainName(const std::string& name) {
  return name.find('/') == std::string::npos && platform::staysInsideBase(name, {.noDotSteps = true});
}

// The pointer belongs to the JSON tree and is valid only as long as the tree lives. null stands
// for both an absent member and one that is not a string.
const char* stringOf(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

}  // namespace

const char* restoreStartText(RestoreStart start) {
  switch (start) {
    case RestoreStart::kOk: return "started";
    case RestoreStart::kBadRequest: return "the request is not a restore's";
    case RestoreStart::kRefusedDestination: return "the destination folder is refused";
    case RestoreStart::kBadComputer: return "the computer is not named by plain names";
    case RestoreStart::kEngineRunning: return "an engine is running";
    case RestoreStart::kListNotWritten: return "the selection list file could not be written";
    case RestoreStart::kEngineNotStarted: return "the engine could not be started";
  }
  return "unknown";
}

RestoreStart buildRestoreCall(const std::string& request, const SettingsConfig& config, const std::string& listFile,
                              RestoreCall& call) {
  // Empties what a reused call may still hold, so a failed build leaves no old arguments behind.
  call = RestoreCall{};
  std::unique_ptr<cJSON, JsonDeleter> json(cJSON_Parse(request.c_str()));
  if (!json || !cJSON_IsObject(json.get())) return RestoreStart::kBadRequest;
  const cJSON* j = json.get();
  const char* computer = stringOf(j, "computer");
  const char* destination = stringOf(j, "destination");
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(j, "RestoreList");
  bool overwrite = false, byModifyDate = false, newer = false, allVersions = false;
  if (computer == nullptr || destination == nullptr || !cJSON_IsArray(list) ||
      !flagOf(cJSON_GetObjectItemCaseSensitive(j, "OverWrite"), overwrite) ||
      !flagOf(cJSON_GetObjectItemCaseSensitive(j, "RestoreDate"), byModifyDate) ||
      !flagOf(cJSON_GetObjectItemCaseSensitive(j, "RestoreType"), newer) ||
      !flagOf(cJSON_GetObjectItemCaseSensitive(j, "AllVersion"), allVersions))
    return RestoreStart::kBadRequest;

  std::string dest = destination;
  // Takes off one trailing slash, so "/data/x/" becomes "/data/x". The refusal check then sees the
  // very text the engine will get.
  if (!dest.empty() && dest.back() == '/') dest.pop_back();
  if (!restoreDestinationRefusal(config, dest, OriginalPaths::kRefused).empty())
    return RestoreStart::kRefusedDestination;

  std::string date;
  // A date is required only when particular versions are wanted; with AllVersion it is not even
  // read. Semicolons become hyphens: "x;y" turns into "x-y".
  if (!allVersions) {
    const char* d = stringOf(j, "date");
    if (d == nullptr) return RestoreStart::kBadRequest;
    date = d;
    for (char& c : date)
      if (c == ';') c = '-';
  }

  // The selections: one is named in the arguments, more go in the list file.
  std::vector<std::pair<std::string, long long>> selections;
  // One bad entry refuses the whole request, so a restore never runs with only part of its
  // selections.
  const cJSON* entry = nullptr;
  cJSON_ArrayForEach(entry, list) {
    const char* path = stringOf(entry, "path");
    const cJSON* recurse = cJSON_GetObjectItemCaseSensitive(entry, "recurse");
    long long number = 0;
    if (cJSON_IsBool(recurse))
      number = cJSON_IsTrue(recurse) ? 1 : 0;
    else if (cJSON_IsNumber(recurse))
      number = static_cast<long long>(recurse->valuedouble);
    else
      return RestoreStart::kBadRequest;
    if (path == nullptr || !isPlainAbsolutePath(path)) return RestoreStart::kBadRequest;
    selections.emplace_back(path, number);
  }
  if (selections.empty()) return RestoreStart::kBadRequest;
  std::string selection, number;
  // The number argument changes meaning here: for one selection it is its recurse value, for
  // several it is their count. "/a" with 1 and "/b" with 0 give the list "/a /s" and "/b" on lines
  // of their own, the selection "@" plus listFile, and the number "2".
  if (selections.size() == 1) {
    selection = selections[0].first;
    number = std::to_string(selections[0].second);
  } else {
    for (const auto& [path, recurse] : selections) call.listText += path + (recurse == 1 ? " /s" : "") + "\n";
    selection = "@" + listFile;
    number = std::to_string(selections.size());
  }

  const std::string overwriteNumber = overwrite ? "1" : "0";
  // Both forms keep the destination at index 1 and the selection at index 2; restore_files_folder
  // takes the list file's path from index 2.
  if (allVersions)
    call.args = {"-rall", dest, selection, number, overwriteNumber};
  else
    call.args = {newer ? "-rnew" : "-rold", dest, selection, date, number, byModifyDate ? "M" : "B", overwriteNumber};

  const std::string local = config.computer + "@" + config.domain + " (local)";
  const std::string label = computer;
  // Computer "pc1" in domain "home" is local as "pc1@home (local)", in upper or lower case, and
  // adds no arguments. Another label is split at its first '@': "pc2@office" appends "office",
  // "pc2" and the folder ending in "/meta/office/pc2".
  if (!(label.size() == local.size() && strcasecmp(label.c_str(), local.c_str()) == 0)) {
    const size_t at = label.find('@');
    if (at == std::string::npos) return RestoreStart::kBadComputer;
    const std::string name = label.substr(0, at), domain = label.substr(at + 1);
    if (!plainName(name) || !plainName(domain) || !plainName(config.account)) return RestoreStart::kBadComputer;
    call.args.insert(call.args.end(),
                     {domain, name, config.cache + "/restore/" + config.account + "/meta/" + domain + "/" + name});
  }
  return RestoreStart::kOk;
}

bool portalRestoreAllowed(const std::string& request, const SettingsConfig& config, std::string& why) {
  RestoreCall call;
  // "list" only fills the selection argument; no file of that name is written.
  if (buildRestoreCall(request, config, "list", call) != RestoreStart::kOk) {
    why = "the request is not a restore's";
    return false;
  }
  return rmgrCommandAllowed(config, call.args, why);
}

RestoreStart restore_files_folder(service::ServiceState& state, const std::string& request, std::string& result,
                                  const SettingsConfig& config, bool detached) {
  result.clear();
  if (service::isRunningInternal(config.baseName, config.path) != 0) return RestoreStart::kEngineRunning;
  RestoreCall call;
  if (const RestoreStart built =
          buildRestoreCall(request, config, service::makeUniqueTempName(state, config.cache, "rst"), call);
      built != RestoreStart::kOk)
    return built;
  // args[2] is "@" plus the path, so substr(1) gives the path. The file has to be there before the
  // engine starts, because the arguments name it.
  if (!call.listText.empty() &&
      !platform::writeFileAtomic(call.args[2].substr(1), call.listText, 0600).ok())
    return RestoreStart::kListNotWritten;
  if (detached)
    return service::engine_spawn(config, call.args) == 0 ? RestoreStart::kOk : RestoreStart::kEngineNotStarted;
  // execCapture takes the program as the first element, whereas engine_spawn is given the
  // arguments alone.
  std::vector<std::string> argv{service::enginePath(config)};
  argv.insert(argv.end(), call.args.begin(), call.args.end());
  const int rc = service::execCapture(argv, config.path, result);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == '\t'))
    result.pop_back();
  return rc == 0 ? RestoreStart::kOk : RestoreStart::kEngineNotStarted;
}

}  // namespace vorn::remote
