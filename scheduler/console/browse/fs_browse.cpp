// The live file system for the console's pickers: the computer's volumes,
// the sub-folders of a folder, a folder's entries with their selection codes
// for a day, and the creation of a folder. Paths from the request must be
// absolute without ".." steps; long folders answer one page at a time.
#include <algorithm>
#include <vector>

#include "engine/foundation/config/summaries.h"
#include "platform/fs/files.h"
#include "platform/fs/folder_nofollow.h"
#include "platform/fs/mounts.h"
#include "scheduler/console/common/json_reply.h"
#include "scheduler/console/browse/browse_internal.h"
#include "scheduler/console/browse/browse_rows.h"
#include "scheduler/selections/selection_codes.h"
#include "scheduler/service/service_log.h"
#include "scheduler/support/json_text.h"

namespace vorn::console::browse {

namespace {

// A folder's entries split into folders and everything else, each sorted by
// name so that pages follow each other whatever order the system lists in.
// False when the path is refused or cannot be listed (counts of 0).
struct Listing {
  std::vector<platform::DirEntry> folders, files;
};

bool listFolder(const std::string& path, Listing& out) {
  if (!isPlainAbsolutePath(path)) return false;
  std::vector<platform::DirEntry> entries;
  if (!platform::listDirectory(path, entries).ok()) return false;
  for (auto& e : entries) (e.info.isDir ? out.folders : out.files).push_back(std::move(e));
  const auto byName = [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; };
  std::sort(out.folders.begin(), out.folders.end(), byName);
  std::sort(out.files.begin(), out.files.end(), byName);
  return true;
}

cJSON* treeNode(const std::string& label, const std::string& path) {
  cJSON* node = cJSON_CreateObject();
  cJSON_AddStringToObject(node, "label", label.c_str());
  cJSON_AddStringToObject(node, "folderPath", path.c_str());
  cJSON_AddArrayToObject(node, "children");
  return node;
}

// "gz" of archive.tar.gz; " " when no '.' stands after the first character;
// empty for a name that ends in '.'.
std::string extensionOf(const std::string& name) {
  const size_t dot = name.find_last_of('.');
  if (name.size() <= 1 || dot == std::string::npos || dot == 0) return " ";
  return name.substr(dot + 1);
}

std::string selectionEntry(ConsoleCall& call, const std::string& folder, const std::string& requestPath,
                           const platform::DirEntry& e, int day) {
  const bool isFolder = e.info.isDir;
  const std::string label = e.name + (isFolder ? "/" : "");
  const std::string code = scheduler::getSelectionCode(call.service.settings.config, call.service.selectionRun,
                                                       withTrailingSlash(folder) + e.name, day);
  const uint64_t bytes = isFolder ? 0 : e.info.size;
  return "{" + member("label", label) + ",\n" + member("path", requestPath + label) + ",\n" +
         member("type", isFolder ? "0" : "1") + ",\n" +
         member("extension", isFolder ? "directory" : extensionOf(e.name)) + ",\n" + member("code", code.substr(0, 1)) +
         ",\n" + member("date", consoleDateOfPosix(e.info.mtimeSec)) + ",\n" +
         member("bytes", formatByteSize(call.snapshot.config, bytes)) + ",\n" +
         member("raw_bytes", std::to_string(bytes)) + ",\n" + rawMember("children", "[]") + "}";
}

}  // namespace

bool fileTreeData(ConsoleCall& call) {
  Json tree(cJSON_CreateObject());
  cJSON* top = cJSON_AddArrayToObject(tree.get(), "TreeData");
  cJSON* computer = treeNode("Computer", "");
  cJSON_AddStringToObject(computer, "type", "");
  std::vector<std::string> volumes;
  if (platform::listLocalVolumes(volumes) == 0) {
    cJSON* children = cJSON_GetObjectItem(computer, "children");
    for (size_t i = 0; i < volumes.size() && i < 32; ++i) {
      const std::string root = withTrailingSlash(volumes[i]);
      cJSON_AddItemToArray(children, treeNode(root, root));
    }
  }
  cJSON_AddItemToArray(top, computer);
  // Share enumeration finds nothing on this platform: the node stays empty.
  cJSON* network = treeNode("Network", "");
  cJSON_AddStringToObject(network, "type", "");
  cJSON_AddItemToArray(top, network);
  return replyTree(call, tree.get());
}

// One page of the folder's sub-folders. A page holds as many entries as the
// reply can carry: when the next entry would not fit, the page ends there,
// "limit" says how many it holds and "more" is true, so offset + limit is
// always where the next page starts and no entry is ever cut off or lost.
bool folderTreeData(ConsoleCall& call) {
  const Json body = parseBody(call.body);
  Page page = pageOf(body.get());
  const std::string requestPath = textMember(body.get(), "FolderPath");
  Listing listing;
  listFolder(requestPath, listing);
  const auto total = static_cast<int64_t>(listing.folders.size());
  // Room for the members around the entries.
  constexpr size_t kFrame = 512;
  std::string entries;
  int64_t listed = 0;
  for (int64_t i = page.offset; i < total && listed < page.limit; ++i, ++listed) {
    const std::string label = listing.folders[static_cast<size_t>(i)].name + "/";
    const std::string entry = std::string(listed == 0 ? "\n" : ",\n") + "{" + member("label", label) + ", " +
                              member("folderPath", requestPath + label) + ", " + rawMember("children", "[]") + "}";
    if (entries.size() + entry.size() + kFrame > scheduler::kJsonReplyCapacity - 2) break;
    entries += entry;
  }
  const bool more = page.offset + listed < total;
  if (more) page.limit = listed;
  const std::string reply = "{\n" + rawMember("numFiles", std::to_string(listing.files.size())) + ",\n" +
                            rawMember("numFolders", std::to_string(total)) + ",\n" + pageMembers(page, more) +
                            "\"Folders\": [" + entries + "]\n}";
  return scheduler::appendJsonText(call.reply, "\n") && scheduler::appendJsonText(call.reply, reply);
}

bool selectionTreeData(ConsoleCall& call) {
  const Json body = parseBody(call.body);
  const Page page = pageOf(body.get());
  const int64_t day = numberMember(body.get(), "DaySelection");
  if (day < 0 || day >= kSelectionDays) return false;
  const std::string requestPath = textMember(body.get(), "FolderPath");
  const bool folderOnly = flagMember(body.get(), "folderOnly", false);
  Listing listing;
  listFolder(requestPath, listing);
  const std::string counts = rawMember("numFiles", std::to_string(listing.files.size())) + ",\n" +
                             rawMember("numFolders", std::to_string(listing.folders.size())) + ",\n";
  if (flagMember(body.get(), "checkPayloadFlag", true) && !page.asked &&
      listing.files.size() + listing.folders.size() >= kPageMax) {
    Json tree(cJSON_CreateObject());
    cJSON_AddNumberToObject(tree.get(), "numFiles", static_cast<double>(listing.files.size()));
    cJSON_AddNumberToObject(tree.get(), "numFolders", static_cast<double>(listing.folders.size()));
    cJSON_AddStringToObject(tree.get(), "Warning", kSizeWarning);
    return replyTree(call, tree.get());
  }
  // One page of the folders, then of the files, in that order.
  std::vector<const platform::DirEntry*> shown;
  for (const auto& e : listing.folders) shown.push_back(&e);
  if (!folderOnly)
    for (const auto& e : listing.files) shown.push_back(&e);
  const auto total = static_cast<int64_t>(shown.size());
  ChunkedReply out(call.stream);
  out.put("{\n" + counts + pageMembers(page, page.offset + page.limit < total) + "\"data\": [");
  out.flush();
  const std::string folder = requestPath;
  for (int64_t i = page.offset; i < total && i < page.offset + page.limit; ++i) {
    out.put((i == page.offset ? "" : ",") +
            selectionEntry(call, folder, requestPath, *shown[static_cast<size_t>(i)], static_cast<int>(day)));
    out.flush();
  }
  out.put("]\n}");
  return true;
}

bool createFolder(ConsoleCall& call) {
  const Json body = parseBody(call.body);
  const std::string path = textMember(body.get(), "FolderPath");
  const uint32_t rc = platform::createFolderPathNoFollow(path);
  if (rc != 0)
    service::printServiceLog(service::kSvcWarning, "Unable to create the folder [%s] (error %u)\n", path.c_str(), rc);
  return rc == 0;
}

}  // namespace vorn::console::browse
