// The folder tree of this computer's disks, for the portal's CPTRTREE.
#include <algorithm>

#include "engine/foundation/system/host_facts.h"
#include "platform/fs/files.h"
#include "scheduler/remote/rmgr_producers.h"
#include "scheduler/support/json_text.h"

namespace vorn::remote {

using scheduler::jsonEscape;

namespace {

std::string quoted(std::string_view value) { return "\"" + jsonEscape(value) + "\""; }

// An empty path becomes "/", and a path that already ends in a slash is left as it is, so "/" does
// not turn into "//".
std::string withTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// "/home/ann/" loses its trailing slash first and gives "ann". "/" stays "/" because the loop
// keeps one character, and a text without a slash comes back whole.
std::string lastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t cut = path.find_last_of('/');
  return cut == std::string::npos || path.size() == 1 ? path : path.substr(cut + 1);
}

// One machine folder object; its contents listed when loaded.
int writeFolder(RmgrResultFile& out, const std::string& name, const std::string& path, const SettingsConfig& config,
                int depth, int indent, int limit, bool loaded, bool& first) {
  // The caller owns first and shares it among all objects of one array, so only the first object
  // goes without a leading comma.
  out.write(first ? "{" : ",{");
  first = false;
  std::string text = rmgrIndent(indent + 1) + "\"name\":" + quoted(name) + ",";
  text += rmgrIndent(indent + 1) + "\"type\":\"0\",";
  text += rmgrIndent(indent + 1) + "\"path\":" + quoted(withTrailingSlash(path)) + ",";
  text += rmgrIndent(indent + 1) + "\"loaded\":" + (loaded ? "true" : "false") + ",";
  // With loaded false the array stays empty, which tells the portal that the folder was not read,
  // not that it has no subfolders.
  text += rmgrIndent(indent + 1) + "\"contents\":[";
  out.write(text);
  // Counts only what lies beneath this folder. The loops over subfolders and drives add the folder
  // itself; the start folder of a tree is not counted.
  int count = 0;
  if (loaded) {
    bool innerFirst = true;
    count = rmgr_cmptr_children(out, path, config, depth, indent + 1, limit, innerFirst);
  }
  out.write("]" + rmgrIndent(indent) + "}");
  return count;
}

}  // namespace

int rmgr_cmptr_children(RmgrResultFile& out, const std::string& folder, const SettingsConfig& config, int depth,
                        int indent, int limit, bool& firstInArray) {
  std::vector<platform::DirEntry> entries;
  // A folder that cannot be read adds nothing. writeFolder has already opened its array and closes
  // it afterwards, so the JSON stays well formed.
  if (!platform::listDirectory(folder, entries).ok()) return 0;
  std::sort(entries.begin(), entries.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  int count = 0;
  for (const platform::DirEntry& e : entries) {
    if (limit != 0 && count >= limit) break;
    // Links, devices and everything that is not a plain folder stay out, as
    // reparse points and devices do on the designed platform.
    if (!e.info.isDir || e.info.isLink || e.info.isSpecial) continue;
    ++count;
    const std::string path = platform::joinPath(folder, e.name);
    // The child is loaded by this level's depth but passes on one less. From depth 1, the
    // subfolders are loaded and list their own subfolders, which arrive with depth 0 and are
    // marked as not loaded.
    count += writeFolder(out, e.name, path, config, depth - 1, indent, limit == 0 ? 0 : limit - count, depth > 0,
                         firstInArray);
  }
  return count;
}

int rmgr_cmptr_tree(RmgrResultFile& out, const SettingsConfig& config, const std::string& start, int limit) {
  out.fieldText(1, "defaultRestorePath", rmgrDefaultRestorePath(config));
  out.fieldText(1, "root", start);
  out.fieldRaw(1, "TREE", "[");
  bool first = true;
  int count = 0;
  // A start that fails the check below writes no object, so TREE closes as an empty array.
  // "/srv/../etc" and "/srv/.." are refused, while "/srv/..data" passes.
  if (!start.empty()) {
    // A folder from the portal is only listed: it must be absolute and
    // climb nowhere.
    if (platform::isAbsolute(start) && start.find("/../") == std::string::npos &&
        !(start.size() >= 3 && start.compare(start.size() - 3, 3, "/..") == 0))
      count = writeFolder(out, lastComponent(start), start, config, 2, 1, limit, true, first);
  } else {
    std::vector<DriveEntry> drives;
    (void)listDrives(drives);  // without a drive list the computer shows no drives
    // This object stands above the drives and has no folder of its own, so it is written by hand
    // and left out of the count.
    out.write("{" + rmgrIndent(2) + "\"name\":\"Computer\"," + rmgrIndent(2) + "\"loaded\":true," + rmgrIndent(2) +
              "\"path\":" + quoted("/") + "," + rmgrIndent(2) + "\"contents\":[");
    bool innerFirst = true;
    for (const DriveEntry& d : drives) {
      if (limit != 0 && count >= limit) break;
      ++count;
      // Depth 1 here against 2 for a named start: a drive listing reaches one level less far down
      // than the listing of a single folder.
      count += writeFolder(out, d.root == "/" ? "/" : lastComponent(d.root), d.root, config, 1, 2,
                           limit == 0 ? 0 : limit - count, true, innerFirst);
    }
    out.write("]" + rmgrIndent(1) + "}");
  }
  out.write("]");
  return count;
}

}  // namespace vorn::remote
