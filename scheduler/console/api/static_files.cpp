// The console's static files: the pages of the WWW folder and the fixed
// files beside the program. A request name is decoded, its query string cut
// off, and refused when it could name anything outside those: a ".."
// segment, a backslash, a control character, or a link that leads out of
// the WWW folder. A name that names no file gets the index page.
#include "engine/foundation/config/paths.h"
#include "platform/fs/files.h"
#include "platform/fs/path_rule.h"
#include "platform/process/processes.h"
#include "scheduler/console/api/dispatcher.h"
#include "scheduler/console/common/web_helpers.h"
#include "scheduler/console/server/web_internal.h"
#include "scheduler/console/server/web_reply.h"
#include "scheduler/service/service_log.h"

namespace vorn::console {

namespace {

// Fixed names (compared as prefixes, case aside) and their files beside the
// program; "*" stands for the base name.
const struct {
  const char* name;
  const char* file;
} kFixedFiles[] = {
    {"LICENSE.TXT", "LICENSE.TXT"}, {"LEGAL.TXT", "LEGAL.TXT"}, {"logo.jpg", "*.jpg"}, {"icon.ico", "*.ico"},
    {"windowtitlebar.txt", "*.wtb"}, {"selections.txt", "*.sel"}, {"helpurl.txt", "*.hlp"},
};

std::string fixedFile(const service::ServiceState& service, std::string_view baseName, std::string_view name) {
  for (const auto& fixed : kFixedFiles) {
    if (!startsWithNoCase(name, fixed.name)) continue;
    std::string file = fixed.file;
    if (file[0] == '*') file = std::string(baseName) + file.substr(1);
    return platform::joinPath(service.id.installFolder, file);
  }
  return "";
}

// A relative page name that stays inside its folder: no absolute or
// backslash form, no control character, and no ".." anywhere in it (a step
// or not: no page has one).
bool plainPageName(const std::string& name) {
  return platform::staysInsideBase(name, {.noControlCharacters = true, .noBackslash = true}) &&
         name.find("..") == std::string::npos;
}

bool folderHolds(const std::string& folder, const std::string& path) {
  return !folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// The page of the WWW folder that name names, resolved; empty when it names
// none there (or would leave the folder).
std::string wwwPage(const service::ServiceState& service, const std::string& name) {
  const std::string www = platform::resolvedPath(service.id.wwwFolder);
  if (!plainPageName(name) || www.empty()) return "";
  const std::string path = platform::resolvedPath(platform::joinPath(www, name));
  if (!folderHolds(www, path)) return "";
  const platform::FileInfo info = platform::statFollowingLinks(path);
  return info.exists && info.isRegular ? path : "";
}

int rejected(std::string_view shown, std::string_view clientAddress, const std::string& path) {
  service::printServiceLog(service::kSvcWarning, "REJECTED:  Request to serve \"%.*s\" to %.*s because \"%s\" does not exist\n",
                           static_cast<int>(shown.size()), shown.data(), static_cast<int>(clientAddress.size()),
                           clientAddress.data(), path.c_str());
  return 404;
}

// The file a static name names (a fixed file or a page of the WWW folder,
// the index page for the empty name and "/"), and the name shown for it;
// an empty path when it names none.
std::string consoleFileOf(const service::ServiceState& service, std::string_view baseName, std::string_view name,
                          std::string& shown) {
  const std::string_view withoutQuery = name.substr(0, name.find('?'));
  shown = decodeUrlText(withoutQuery, false);
  std::string path = fixedFile(service, baseName, withoutQuery);
  if (!path.empty() && !platform::statFollowingLinks(path).isRegular) path.clear();
  if (path.empty()) {
    if (shown.empty() || shown == "/") shown = "index.html";
    path = wwwPage(service, shown);
  }
  return path;
}

}  // namespace

bool isConsoleFile(const service::ServiceState& service, std::string_view baseName, std::string_view name) {
  std::string shown;
  return !consoleFileOf(service, baseName, name, shown).empty();
}

int serveStaticFile(WebServerConnection& conn, const service::ServiceState& service, const SettingsConfig& config,
                    std::string_view name, std::string_view clientAddress) {
  std::string shown;
  std::string path = consoleFileOf(service, config.baseName, name, shown);
  if (path.empty()) path = wwwPage(service, "index.html");
  if (path.empty()) return rejected(shown, clientAddress, platform::joinPath(service.id.wwwFolder, "index.html"));
  ConnectionStream stream(conn);
  if (!stream.sendFile(path, shown)) return conn.status > 0 ? conn.status : rejected(shown, clientAddress, path);
  return 200;
}

}  // namespace vorn::console
