// The restore page's reads: the restorable computers, a computer's
// catalogue tree, the sub-folders and files of one catalogue folder, and the
// search by name. The catalogue is opened read-only; every value from the
// request reaches SQL as a bound parameter, and the lists that can be long
// answer one page at a time.
#include <sqlite3.h>

#include <charconv>
#include <vector>

#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/config/summaries.h"
#include "platform/fs/files.h"
#include "scheduler/console/common/json_reply.h"
#include "scheduler/console/browse/browse_internal.h"
#include "scheduler/console/browse/restore_file_names.h"
#include "scheduler/console/browse/browse_rows.h"
#include "scheduler/console/browse/restore_catalogue.h"
#include "scheduler/engine_control/engine_commands.h"
#include "scheduler/remote/rmgr_producers.h"
#include "scheduler/service/restore_destination.h"
#include "scheduler/support/json_text.h"

namespace vorn::console::browse {

namespace {

// The test dirID<>parentID keeps a folder recorded as its own parent from being listed beneath
// itself. Bind in the order parent, limit, offset; folderObject() relies on the column order.
constexpr const char* kSubFolders =
    "SELECT DISTINCT dirID,name,path FROM Dirs WHERE parentID=? AND type=0 AND dirID<>parentID "
    "ORDER BY name COLLATE NOCASE ASC LIMIT ? OFFSET ?;";
// The LEFT JOIN keeps a name whose fileID has no row in Files, with NULL size and dates. A file
// with several differing Files rows comes back once for each.
constexpr const char* kFolderFiles =
    "SELECT DISTINCT Dirs.name,Dirs.fileID,Files.bytes,Files.date,Files.backup_date FROM Dirs LEFT JOIN Files ON "
    "Dirs.fileID=Files.fileID WHERE Dirs.type=1 AND Dirs.dirID=? ORDER BY Dirs.name COLLATE NOCASE ASC LIMIT ?;";

// A dirID from the request: a decimal number, or nothing.
bool dirIdOf(const std::string& text, int64_t& id) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, id);
  // The whole text must be the number: "12" gives 12, while "12a" stops before the end and is
  // refused, as are a leading space or '+', an empty text and a value too large for 64 bits. A
  // minus sign is accepted.
  return !text.empty() && ec == std::errc() && p == end;
}

// Runs a one-parameter COUNT query. A statement that cannot be prepared, bound or stepped also
// gives 0, so the caller cannot tell a failure from an empty folder.
int64_t countOf(sqlite3* db, const char* sql, int64_t id) {
  DBStatement st(db, sql);
  if (!st.ok() || st.bindAll(id) != SQLITE_OK || st.step() != SQLITE_ROW) return 0;
  return st.int64At(0);
}

// Leaves the object open after a trailing comma: the caller must still write "loaded", "children"
// and the closing brace. The statement's first three columns must be dirID, name and path.
std::string folderObject(const DBStatement& st) {
  return "{" + member("label", st.textAt(1)) + ",\n" + member("type", "0") + ",\n" +
         member("dirID", std::to_string(st.int64At(0))) + ",\n" + member("path", st.textAt(2)) + ",\n";
}

// Reads the columns in the order of kFolderFiles. A negative size is shown as 0 but keeps its
// value in raw_bytes, so -1 gives the formatted text of 0 beside "-1".
std::string treeFile(const SettingsConfig& config, const DBStatement& st, const std::string& folder) {
  const int64_t bytes = st.int64At(2);
  return "{" + member("label", st.textAt(0)) + ",\n" + member("type", "1") + ",\n" +
         member("byte", formatByteSize(config, static_cast<uint64_t>(bytes < 0 ? 0 : bytes))) + ",\n" +
         member("raw_bytes", std::to_string(bytes)) + ",\n" + member("path", folder) + ",\n" +
         member("date", consoleDate(st.int64At(3))) + ",\n" + member("BackupDate", consoleDate(st.int64At(4))) + "}";
}

// The files of one folder in the tree, at most kPageMax of them (the rest
// come from json_restore_files): the number written.
int streamTreeFiles(ChunkedReply& out, sqlite3* db, const SettingsConfig& config, int64_t folder,
                    const std::string& path, bool first) {
  DBStatement st(db, kFolderFiles);
  if (!st.ok() || st.bindAll(folder, kPageMax) != SQLITE_OK) return 0;
  int n = 0;
  while (st.step() == SQLITE_ROW) {
    // The caller says through first whether the enclosing array is still empty. With first true
    // only the opening row goes without a comma; with first false every row gets one, because
    // folders already stand before it.
    out.put((first && n == 0 ? "" : ",") + treeFile(config, st, path));
    out.flush();
    ++n;
  }
  return n;
}

// The sub-folders of one folder (at most kPageMax); expanded, each holds its
// own sub-folders and files when it has at most kPageMax file names. The
// number of items written.
int streamRestoreFolders(ChunkedReply& out, sqlite3* db, const SettingsConfig& config, int64_t parent, bool expand) {
  DBStatement st(db, kSubFolders);
  if (!st.ok() || st.bindAll(parent, kPageMax, 0) != SQLITE_OK) return 0;
  int items = 0;
  // This statement stays in the middle of its rows while the nested calls below run their own
  // statements on the same connection, which SQLite allows.
  while (st.step() == SQLITE_ROW) {
    out.put((items == 0 ? "" : ",") + folderObject(st));
    out.flush();
    ++items;
    const int64_t id = st.int64At(0);
    // The count decides whether the folder is filled in now: 1000 distinct names still expand,
    // 1001 leave it with "loaded" false and no children. Without expand the query is spared.
    const int64_t names =
        expand ? countOf(db, "SELECT COUNT(DISTINCT name) FROM Dirs WHERE type=1 AND dirID=?;", id) : 0;
    if (!expand || names > kPageMax) {
      out.put(rawMember("loaded", "false") + ",\n" + rawMember("children", "[]") + "}");
      continue;
    }
    out.put(rawMember("loaded", "true") + ",\n\"children\": [");
    out.flush();
    // Passing false stops the descent here, so the nested folders are written unloaded and the
    // recursion is never more than one level deep.
    const int nested = streamRestoreFolders(out, db, config, id, false);
    // Folders have to be written before files, because nested == 0 tells streamTreeFiles() whether
    // its first row needs a comma. Nested items are added to the total, so the result is more than
    // the number of direct sub-folders; restoreTree() only asks whether it is 0.
    items += nested + streamTreeFiles(out, db, config, id, st.textAt(2), nested == 0);
    out.put("]}");
  }
  out.flush();
  return items;
}

// The folder's own path without its trailing '/'; the request's text when
// the catalogue cannot be asked, empty when it has no such folder.
std::string folderPathOf(sqlite3* db, int64_t folder, std::string path) {
  DBStatement st(db, "SELECT path FROM Dirs WHERE type=0 AND dirID=?;");
  if (st.ok() && st.bindAll(folder) == SQLITE_OK) path = st.step() == SQLITE_ROW ? st.textAt(0) : "";
  // Drops one slash at most: "/home/" becomes "/home", and "/" becomes the empty text.
  if (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// The computers' labels: the local one first, then each catalogue copy that
// the history retrieval left in the cache. When the retrieval fails the copies
// are not listed, but the local computer still is while its own catalogue
// is there: its backups do not depend on the retrieval.
std::vector<std::string> restorableComputers(const SettingsConfig& config) {
  std::string output;
  const bool retrieved = service::engine_retrievehistory(config, output) == 0;
  std::vector<std::string> labels;
  // After a successful retrieval the local computer is listed even without an fs.db of its own;
  // only after a failed one must the file exist.
  if (retrieved || platform::statPath(platform::joinPath(config.path, "fs.db")).isRegular)
    labels.push_back(localComputerLabel(config));
  // The account becomes a folder name in the path below, so one that is not a plain host name ends
  // the list with what it holds so far.
  if (!retrieved || !service::isPlainHostName(config.account)) return labels;
  // The layout below is meta/<domain>/<computer>/fs.db, the same that locateCatalogue() builds
  // from a label. The two must change together, as must the "computer@domain" form of the labels.
  const std::string meta = config.cache + "/restore/" + config.account + "/meta";
  std::vector<platform::DirEntry> domains;
  if (!platform::listDirectory(meta, domains).ok()) return labels;
  for (const auto& domain : domains) {
    std::vector<platform::DirEntry> computers;
    if (!platform::listDirectory(meta + "/" + domain.name, computers).ok()) continue;
    // A computer without a catalogue in the vault gets a folder and nothing
    // in it: there is nothing of it to browse or restore.
    // This computer's own copy is the local computer, listed once above.
    for (const auto& computer : computers)
      if (platform::statPath(meta + "/" + domain.name + "/" + computer.name + "/fs.db").isRegular &&
          !(computer.name == config.computer && domain.name == config.domain))
        labels.push_back(computer.name + "@" + domain.name);
  }
  return labels;
}

// Serves two requests whose replies differ only in the names of the list and its items. Each call
// runs the history retrieval anew. The items pass into the tree's ownership and are freed with it.
bool answerComputers(ConsoleCall& call, const char* listName, const char* itemName) {
  Json tree(cJSON_CreateObject());
  cJSON* list = cJSON_AddArrayToObject(tree.get(), listName);
  for (const std::string& label : restorableComputers(call.snapshot.config)) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, itemName, label.c_str());
    cJSON_AddItemToArray(list, item);
  }
  return replyTree(call, tree.get());
}

}  // namespace

bool restoreComputers(ConsoleCall& call) { return answerComputers(call, "RestoreComputers", "computer"); }

bool restoreRefresh(ConsoleCall& call) { return answerComputers(call, "computers", "name"); }

bool restoreTree(ConsoleCall& call) {
  const Json body = parseBody(call.body);
  // The site may be invalid and still be used: its domain and computer feed the default
  // destination, and opening it then yields no database, so the reply carries an empty "TreeData".
  const CatalogueSite site = locateCatalogue(call.snapshot.config, textMember(body.get(), "computer"));
  ChunkedReply out(call.stream);
  out.put("{\n" +
          member("DefaultPath", service::defaultRestoreDestination(call.snapshot.config, site.domain, site.computer)) +
          ",\n");
  out.flush();
  const CatalogueDb db = openCatalogueReadOnly(site);
  out.put("\"TreeData\": [");
  if (db) {
    DBStatement roots(db.get(),
                      "SELECT DISTINCT dirID,name,path FROM Dirs WHERE type=0 AND parentID=0 "
                      "ORDER BY name COLLATE NOCASE ASC LIMIT ?;");
    bool first = true;
    if (roots.ok() && roots.bindAll(kPageMax) == SQLITE_OK) {
      while (roots.step() == SQLITE_ROW) {
        out.put((first ? "" : ",") + folderObject(roots));
        first = false;
        const int64_t id = roots.int64At(0);
        const int64_t folders =
            countOf(db.get(), "SELECT COUNT(DISTINCT name) FROM Dirs WHERE parentID=? AND type=0;", id);
        // A root with 1000 distinct sub-folder names is expanded, one with 1001 is marked as not
        // loaded and lists no folders.
        const bool expand = folders <= kPageMax;
        out.put(rawMember("loaded", expand ? "true" : "false") + ",\n\"children\": [");
        out.flush();
        const int items = expand ? streamRestoreFolders(out, db.get(), call.snapshot.config, id, true) : 0;
        // The root's own files are written in both cases. When the folders were left out, items is
        // 0 and the first file goes without a comma.
        streamTreeFiles(out, db.get(), call.snapshot.config, id, roots.textAt(2), items == 0);
        out.put("]}");
        out.flush();
      }
    }
  }
  out.put("]\n}");
  out.finish();
  return true;
}

bool restoreFolders(ConsoleCall& call) {
  const Json body = parseBody(call.body);
  const Page page = pageOf(body.get());
  const CatalogueDb db =
      openCatalogueReadOnly(locateCatalogue(call.snapshot.config, textMember(body.get(), "computer")));
  int64_t parent = 0;
  // An unreadable dirID or a catalogue that cannot be opened gives the same reply as a folder
  // without sub-folders: an empty page with "more" false.
  const bool known = db && dirIdOf(textMember(body.get(), "dirID"), parent);
  std::vector<std::string> entries;
  if (known) {
    DBStatement st(db.get(), kSubFolders);
    // One row beyond the page is asked for to learn whether more follow. With a limit of 1000,
    // 1001 rows are requested; if all arrive, "more" is true and the last is dropped. The rows are
    // collected first because "more" stands ahead of them in the reply.
    if (st.ok() && st.bindAll(parent, page.limit + 1, page.offset) == SQLITE_OK)
      while (st.step() == SQLITE_ROW)
        entries.push_back(folderObject(st) + rawMember("loaded", "false") + ",\n" + rawMember("children", "[]") + "}");
  }
  const bool more = static_cast<int64_t>(entries.size()) > page.limit;
  if (more) entries.pop_back();
  ChunkedReply out(call.stream);
  out.put("{\n" + pageMembers(page, more) + "\"TreeData\": [");
  for (size_t i = 0; i < entries.size(); ++i) {
    out.put((i == 0 ? "" : ",") + entries[i]);
    out.flush();
  }
  out.put("]\n}");
  out.finish();
  return true;
}

bool restoreFiles(ConsoleCall& call) {
  const Json body = parseBody(call.body);
  const Page page = pageOf(body.get());
  const CatalogueDb db =
      openCatalogueReadOnly(locateCatalogue(call.snapshot.config, textMember(body.get(), "computer")));
  int64_t folder = 0;
  if (!db || !dirIdOf(textMember(body.get(), "dirID"), folder)) {
    // There is no finish() here, so sending the staged text is left to the temporary's destructor.
    // This reply has no paging members.
    ChunkedReply(call.stream).put("{\n\"TreeData\": []\n}");
    return true;
  }
  const std::string path = folderPathOf(db.get(), folder, textMember(body.get(), "FolderPath"));
  // This branch leaves the answer to answerFileNames() and returns before a ChunkedReply is made
  // here.
  if (flagMember(body.get(), "byName", false)) {
    answerFileNames(call, body.get(), db.get(), folder, path);
    return true;
  }
  ChunkedReply out(call.stream);
  // Counts stored versions, not names: a file kept three times adds 3. Rows with an inodeID of 0,
  // -1 or NULL are left out, by the same condition as in the listing below, and the result is also
  // what "numFiles" reports.
  const int64_t versions =
      countOf(db.get(),
              "SELECT COUNT(inodeID) FROM Files WHERE fileID IN (SELECT DISTINCT fileID FROM Dirs WHERE type=1 AND "
              "dirID=?) AND inodeID!=0 AND inodeID!=-1;",
              folder);
  // The warning replaces the list only when the request named neither offset nor limit and did not
  // turn the check off. Exactly 1000 versions are still listed.
  if (flagMember(body.get(), "checkPayloadFlag", true) && !page.asked && versions > kPageMax) {
    out.put("{\n\"TreeData\": [],\n" + member("Warning", kSizeWarning) + ",\n" +
            rawMember("numFiles", std::to_string(versions)) + "\n}");
    return true;
  }
  // With 2500 versions and a limit of 1000, offset 1000 gives 2000 < 2500 and so "more"; offset
  // 2000 gives 3000 and ends the listing.
  const bool more = page.offset + page.limit < versions;
  out.put("{\n" + pageMembers(page, more) + rawMember("numFiles", std::to_string(versions)) + ",\n\"TreeData\": [");
  out.flush();
  // Every stored version of every file, smallest first.
  DBStatement st(db.get(),
                 "SELECT DISTINCT d.name,f.bytes,f.date,f.backup_date,f.rowid FROM Dirs d JOIN Files f ON "
                 "f.fileID=d.fileID WHERE d.type=1 AND d.dirID=? AND f.inodeID!=0 AND f.inodeID!=-1 "
                 "ORDER BY f.bytes ASC, d.name ASC, f.backup_date ASC, f.rowid ASC LIMIT ? OFFSET ?;");
  int n = 0;
  // The rowid in the query keeps versions alike in name, size and dates apart under DISTINCT, and
  // as the last sort key it gives ties a fixed order from page to page.
  if (st.ok() && st.bindAll(folder, page.limit, page.offset) == SQLITE_OK) {
    while (st.step() == SQLITE_ROW) {
      const int64_t bytes = st.int64At(1);
      out.put(std::string(n++ == 0 ? "" : ",") + "{" + member("label", st.textAt(0)) + ",\n" +
              member("byte", formatByteSize1024(static_cast<uint64_t>(bytes < 0 ? 0 : bytes))) + ",\n" +
              member("date", consoleDate(st.int64At(2))) + ",\n" + member("BackupDate", consoleDate(st.int64At(3))) +
              ",\n" + member("path", path) + ",\n" + member("type", "1") + ",\n" +
              member("raw_bytes", std::to_string(bytes)) + "}");
      out.flush();
    }
  }
  out.put("]\n}");
  return true;
}

bool restoreSearch(ConsoleCall& call) {
  const Json body = parseBody(call.body);
  const Page page = pageOf(body.get());
  // The pattern, not the text as typed, is what LIKE receives and what the reply returns as
  // "query". Its escapes must match the ESCAPE character in the statement below.
  const std::string pattern = remote::rmgrLikePattern(textMember(body.get(), "contains"));
  const CatalogueDb db =
      openCatalogueReadOnly(locateCatalogue(call.snapshot.config, textMember(body.get(), "computer")));
  std::vector<std::string> matches;
  bool more = false;
  if (db) {
    DBStatement st(db.get(),
                   "SELECT DISTINCT name,path,type,dirID FROM Dirs WHERE name LIKE ? ESCAPE '\\' "
                   "ORDER BY name COLLATE NOCASE ASC, dirID ASC LIMIT ? OFFSET ?;");
    // Finds the folder's path for matches that have none of their own; it is prepared once and run
    // again for each such row.
    DBStatement folderOf(db.get(), "SELECT DISTINCT path FROM Dirs WHERE dirID=? AND type=0 AND path NOT NULL;");
    if (st.ok() && folderOf.ok() && st.bindAll(pattern, page.limit + 1, page.offset) == SQLITE_OK) {
      int64_t rows = 0;
      while (st.step() == SQLITE_ROW) {
        // Rows are counted before the incomplete ones are skipped, so offset + limit stays the
        // start of the next page. A page may therefore hold fewer matches than its limit while
        // "more" is true.
        if (++rows > page.limit) {
          more = true;
          break;
        }
        const std::string name = st.textAt(0);
        std::string path = st.textAt(1);
        const int type = st.intAt(2);
        if (path.empty()) {
          // SQLite refuses to bind on a statement that has been stepped and not reset, so the
          // reset must come first.
          folderOf.reset();
          folderOf.bindAll(st.int64At(3));
          // A match "a.txt" in the folder "/home/docs" gets the path "/home/docs/a.txt". If no
          // folder path is found, the path stays empty and the row is skipped below.
          if (folderOf.step() == SQLITE_ROW) path = withTrailingSlash(folderOf.textAt(0)) + name;
        }
        if (name.empty() || path.empty()) continue;
        // Folders are given a trailing slash, files are not.
        if (type == 0) path = withTrailingSlash(path);
        matches.push_back("{" + member("name", name) + ",\n" + member("type", std::to_string(type)) + ",\n" +
                          member("path", path) + "}");
      }
    }
  }
  ChunkedReply out(call.stream);
  out.put("{\n" + member("query", pattern) + ",\n" + pageMembers(page, more) + "\"LIST\": [");
  out.flush();
  for (size_t i = 0; i < matches.size(); ++i) {
    out.put((i == 0 ? "" : ",") + matches[i]);
    out.flush();
  }
  out.put("]\n}");
  return true;
}

}  // namespace vorn::console::browse
