// The catalogue tree and search of the portal's FSDBTREE and FSDBSEARCH.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/config/summaries.h"
#include "engine/foundation/time/dates.h"
#include "engine/foundation/time/file_time.h"
#include "platform/fs/files.h"
#include "scheduler/remote/rmgr_producers.h"
#include "scheduler/service/restore_destination.h"
#include "scheduler/service/service_log.h"
#include "scheduler/support/json_text.h"

namespace vorn::remote {

using scheduler::jsonEscape;
using service::printServiceLog;

namespace {

// sqlite3_close_v2 also accepts a connection that still has unfinalised statements and frees it
// once the last of them is gone.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using CatalogueConnection = std::unique_ptr<sqlite3, DbCloser>;

// The catalogue of the snapshot's program folder, read-only: nullptr when it
// is missing or does not open.
CatalogueConnection openCatalogue(const SettingsConfig& config) {
  const std::string path = platform::joinPath(config.path, "fs.db");
  if (!platform::pathExists(path)) return nullptr;
  sqlite3* db = nullptr;
  const int rc = openDBRetry(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX);
  // Takes ownership before rc is looked at, because SQLite can hand back a handle even when
  // opening fails, and that handle must be closed too.
  CatalogueConnection held(db);
  return rc == SQLITE_OK ? std::move(held) : nullptr;
}

std::string quoted(std::string_view value) { return "\"" + jsonEscape(value) + "\""; }

// raw goes out unchanged, so it must already be valid JSON: text passes through quoted() first,
// while true and false go in bare. last drops the comma after an object's final member.
std::string pair(int indent, const char* name, std::string_view raw, bool last = false) {
  return rmgrIndent(indent) + "\"" + name + "\":" + std::string(raw) + (last ? "" : ",");
}

// Gives the form 2024-03-05T07:08:09, with no zone mark and without the fraction of a second.
std::string catalogueDate(int64_t fileTime) {
  const CivilTime t = civilFromFileTime(fileTime);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

std::string withTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// The flag belongs to the array, not to the kind of entry: folders, files and links of one level
// pass the same one, so commas stay right when a kind has no rows.
void openObject(RmgrResultFile& out, bool& firstInArray) {
  out.write(firstInArray ? "{" : ",{");
  firstInArray = false;
}

// Which top rows a group lists: the local folders, or the network root.
enum class TopGroup { kNone, kComputer, kNetwork };

// The text is appended to a query that already has a WHERE clause, hence the leading AND. The
// column is qualified with Dirs because the file and link queries join a second table.
const char* groupCondition(TopGroup g) {
  switch (g) {
    case TopGroup::kComputer: return " AND Dirs.name<>'UNC'";
    case TopGroup::kNetwork: return " AND Dirs.name='UNC'";
    default: return "";
  }
}

// Declared ahead because listFolders and listLevel call each other: a level lists its folders, and
// each loaded folder lists its own level.
int listLevel(RmgrResultFile& out, int64_t parent, sqlite3* db, const SettingsConfig& config, int depth, int indent,
              int limit, bool& first, TopGroup group);

int listFolders(RmgrResultFile& out, int64_t parent, sqlite3* db, const SettingsConfig& config, int depth, int indent,
                int limit, bool& first, TopGroup group) {
  int count = 0;
  // Each level of the recursion holds its own open statement on the shared connection, so the
  // outer loop carries on with its next row after an inner level is done.
  DBStatement st(db, std::string("SELECT DISTINCT dirID,name,path,type FROM Dirs WHERE parentID=? AND type=0") +
                         groupCondition(group) + " ORDER BY name COLLATE NOCASE ASC;");
  if (!st.ok()) return 0;
  st.bindAll(parent);
  while ((limit == 0 || count < limit) && st.step() == SQLITE_ROW) {
    const int64_t dirId = st.int64At(0);
    const std::string name = st.textAt(1), path = st.textAt(2);
    // Without this, a row that is its own parent would be listed again inside itself, and in the
    // branch below, which does not lower depth, the recursion would not end.
    if (dirId == parent) continue;  // a catalogue row never lists itself
    // Depth, indent and first are passed on unchanged, so the servers become entries of the array
    // being written, and the UNC row itself is neither written nor counted.
    if (name == "UNC") {
      // The network root stands for its servers: they take its place.
      count += listLevel(out, dirId, db, config, depth, indent, limit == 0 ? 0 : limit - count, first, TopGroup::kNone);
      continue;
    }
    ++count;
    openObject(out, first);
    // A row without a name is shown by its path.
    std::string text = pair(indent + 1, "name", quoted(name.empty() ? path : name));
    text += pair(indent + 1, "type", quoted(std::to_string(st.intAt(3))));
    text += pair(indent + 1, "dirID", quoted(std::to_string(dirId)));
    text += pair(indent + 1, "path", quoted(withTrailingSlash(path)));
    // At depth 0 the folder is still listed, but with loaded false and empty contents, so the
    // portal can tell it from a folder that was read and is empty.
    text += pair(indent + 1, "loaded", depth > 0 ? "true" : "false");
    text += rmgrIndent(indent + 1) + "\"contents\":[";
    out.write(text);
    if (depth > 0) {
      bool innerFirst = true;
      count += listLevel(out, dirId, db, config, depth - 1, indent + 1, limit == 0 ? 0 : limit - count, innerFirst,
                         TopGroup::kNone);
    }
    out.write("]" + rmgrIndent(indent) + "}");
  }
  return count;
}

// The files (links false) or the links of one folder, after count objects
// already listed: both carry a name, a type, one value of their own and two
// dates.
int listEntries(RmgrResultFile& out, int64_t parent, sqlite3* db, const SettingsConfig& config, int indent, int limit,
                bool& first, TopGroup group, int count, bool links) {
  // Both queries return name, type, own value, date and backup date in the same column order, so
  // one loop reads either. The LEFT JOIN keeps entries that have no matching Files or Links row.
  const std::string sql =
      links ? "SELECT DISTINCT Dirs.name,Dirs.type,Links.target,Links.date,Links.backup_date FROM Dirs LEFT JOIN "
              "Links on Dirs.linkID=Links.linkID WHERE Dirs.type=2 AND Dirs.parentID=?"
            : "SELECT DISTINCT Dirs.name,Dirs.type,Files.bytes,Files.date,Files.backup_date FROM Dirs LEFT JOIN "
              "Files on Dirs.fileID=Files.fileID WHERE Dirs.type=1 AND Dirs.parentID=?";
  DBStatement st(db, sql + groupCondition(group) + " ORDER BY name COLLATE NOCASE ASC;");
  if (!st.ok()) return count;
  st.bindAll(parent);
  // count starts at the number of objects already listed, so the limit covers folders, files and
  // links together. With limit 10 and 8 folders counted, at most 2 files follow.
  while ((limit == 0 || count < limit) && st.step() == SQLITE_ROW) {
    ++count;
    openObject(out, first);
    std::string text = pair(indent + 1, "name", quoted(st.textAt(0)));
    text += pair(indent + 1, "type", quoted(std::to_string(st.intAt(1))));
    if (links) {
      text += pair(indent + 1, "target", quoted(st.textAt(2)));
    } else {
      const int64_t bytes = st.int64At(2);
      // A negative size is formatted as 0, since the cast to unsigned would turn -1 into an
      // enormous number; the bytes field below still carries the stored value.
      text += pair(indent + 1, "size", quoted(formatByteSize(config, static_cast<uint64_t>(bytes < 0 ? 0 : bytes))));
      text += pair(indent + 1, "bytes", quoted(std::to_string(bytes)));
    }
    text += pair(indent + 1, "modifyDate", quoted(catalogueDate(st.int64At(3))));
    text += pair(indent + 1, "backupDate", quoted(catalogueDate(st.int64At(4))), true);
    out.write(text + rmgrIndent(indent) + "}");
  }
  return count;
}

int listLevel(RmgrResultFile& out, int64_t parent, sqlite3* db, const SettingsConfig& config, int depth, int indent,
              int limit, bool& first, TopGroup group) {
  // Folders come first, then files, then links, and each later kind is queried only while the
  // limit leaves room. listEntries returns the running total, so its result replaces count instead
  // of being added.
  int count = listFolders(out, parent, db, config, depth, indent, limit, first, group);
  for (bool links : {false, true})
    if (limit == 0 || count < limit)
      count = listEntries(out, parent, db, config, indent, limit, first, group, count, links);
  return count;
}

int64_t countTop(sqlite3* db, TopGroup group) {
  return queryCount(db, group == TopGroup::kNetwork ? "SELECT COUNT(*) FROM Dirs WHERE parentID=0 AND name='UNC';"
                                                    : "SELECT COUNT(*) FROM Dirs WHERE parentID=0 AND name<>'UNC';");
}

// sql must have exactly one parameter, the parent. -1 means that the query failed, which the
// caller must keep apart from 0 for an empty folder.
int64_t countChildren(sqlite3* db, const char* sql, int64_t parent) {
  DBStatement st(db, sql);
  if (!st.ok() || st.bindAll(parent) != SQLITE_OK || st.step() != SQLITE_ROW) return -1;
  return st.int64At(0);
}

}  // namespace

std::string rmgrDefaultRestorePath(const SettingsConfig& config) {
  return service::defaultRestoreDestination(config, config.domain, config.computer);
}

int rmgr_fsdb_children(RmgrResultFile& out, int64_t parent, sqlite3* db, const SettingsConfig& config, int depth,
                       int indent, int limit, bool& firstInArray) {
  // Any parent but 0 is an ordinary catalogue folder, listed straight into the caller's array.
  // Parent 0 has no single folder to show, so its rows are split between the two groups below.
  if (parent != 0) return listLevel(out, parent, db, config, depth, indent, limit, firstInArray, TopGroup::kNone);
  int count = 0;
  for (TopGroup group : {TopGroup::kComputer, TopGroup::kNetwork}) {
    // A group without top rows is left out entirely, so a catalogue with no UNC row shows Computer
    // alone.
    if (countTop(db, group) <= 0 || (limit != 0 && count >= limit)) continue;
    openObject(out, firstInArray);
    const bool network = group == TopGroup::kNetwork;
    std::string text = pair(indent + 1, "name", network ? "\"Network\"" : "\"Computer\"");
    text += pair(indent + 1, "loaded", "true");
    text += pair(indent + 1, "path", quoted(network ? "//" : "/"));
    text += rmgrIndent(indent + 1) + "\"contents\":[";
    out.write(text);
    bool innerFirst = true;
    // The group filter applies to the top rows only; deeper levels are listed with kNone. The two
    // group objects are not counted themselves.
    count += listLevel(out, 0, db, config, depth, indent + 1, limit == 0 ? 0 : limit - count, innerFirst, group);
    out.write("]" + rmgrIndent(indent) + "}");
  }
  return count;
}

int rmgr_fsdb_tree(RmgrResultFile& out, const SettingsConfig& config, int64_t dirId, int limit, int depth) {
  // Zero means no limit in the listing functions, so it is replaced here and a tree request cannot
  // ask for the whole catalogue that way.
  if (limit <= 0) limit = kFsdbTreeDefaultLimit;
  out.fieldText(1, "defaultRestorePath", rmgrDefaultRestorePath(config));
  CatalogueConnection db = openCatalogue(config);
  // The restore path is already written by now; without a catalogue the result has no totals and
  // no TREE, and still counts as done.
  if (!db) return kProducerDone;
  if (dirId != 0) {
    // Leaves out a row that is its own parent, as listFolders does, so the total agrees with what
    // can be listed.
    const int64_t folders =
        countChildren(db.get(), "SELECT COUNT(DISTINCT dirID) FROM Dirs WHERE parentID=? AND type=0 AND dirID<>parentID;", dirId);
    const int64_t files = countChildren(db.get(), "SELECT COUNT(DISTINCT name) FROM Dirs WHERE type=1 AND parentID=?;", dirId);
    // A failed count is logged and its field left out, instead of sending -1 to the portal; the
    // tree itself is still listed.
    if (folders < 0)
      printServiceLog(service::kSvcWarning,
                      "Internal error (SQL %d - 1) encountered when counting subfolders for parentID [%lld]\n",
                      sqlite3_errcode(db.get()), static_cast<long long>(dirId));
    else
      out.fieldRaw(1, "totalFolders", std::to_string(folders));
    if (files < 0)
      printServiceLog(service::kSvcWarning,
                      "Internal error (SQL %d - 1) encountered when counting files for parentID [%lld]\n",
                      sqlite3_errcode(db.get()), static_cast<long long>(dirId));
    else
      out.fieldRaw(1, "totalFiles", std::to_string(files));
    // Needs both totals, as a -1 would distort the sum. With limit 100, 60 folders and 50 files
    // make 110 and bring the warning.
    if (folders >= 0 && files >= 0 && limit < folders + files)
      out.fieldText(1, "warning", "There are too many files/folders to display, so this list is truncated.");
  }
  out.fieldRaw(1, "TREE", "[");
  bool first = true;
  rmgr_fsdb_children(out, dirId, db.get(), config, depth, 1, limit, first);
  out.write("]");
  return kProducerDone;
}

// Escapes the characters that LIKE treats specially, so they match literally: 50%_a becomes
// %50\%\_a%. It relies on the ESCAPE clause of the search query. An empty text gives %%, which
// matches any name.
std::string rmgrLikePattern(const std::string& text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

int rmgr_fsdb_search(RmgrResultFile& out, const SettingsConfig& config, const std::string& text, int limit) {
  const std::string pattern = rmgrLikePattern(text);
  CatalogueConnection db = openCatalogue(config);
  if (!db) return kProducerDone;
  // Reports the escaped pattern, not the text as the portal sent it. Without a catalogue neither
  // this field nor LIST is written.
  out.fieldText(1, "query", pattern);
  out.fieldRaw(1, "LIST", "[");
  DBStatement st(db.get(),
                 "SELECT DISTINCT name,path,type,dirID FROM Dirs WHERE name LIKE ? ESCAPE '\\' "
                 "ORDER BY name COLLATE NOCASE ASC;");
  // Prepared once and used again for each hit that has no path of its own.
  DBStatement folderOf(db.get(), "SELECT DISTINCT path FROM Dirs WHERE dirID=? AND type=0 AND path NOT NULL;");
  int count = 0;
  bool first = true;
  if (st.ok() && folderOf.ok() && st.bindAll(pattern) == SQLITE_OK) {
    // Unlike the tree, a search takes a limit of 0 or less as no limit.
    while ((limit <= 0 || count < limit) && st.step() == SQLITE_ROW) {
      const std::string name = st.textAt(0);
      std::string path = st.textAt(1);
      const int type = st.intAt(2);
      if (name.empty()) continue;
      if (path.empty()) {
        // The statement still stands on the row of the previous hit, and SQLite refuses new
        // bindings until it is reset.
        folderOf.reset();
        folderOf.bindAll(st.int64At(3));
        // A hit whose folder row is missing has no path to show and is skipped before it counts
        // towards the limit. Otherwise folder "/home/ann" and name "a.txt" give "/home/ann/a.txt".
        if (folderOf.step() != SQLITE_ROW) continue;
        path = withTrailingSlash(folderOf.textAt(0)) + name;
      }
      // Folders end in a slash here as they do in the tree, so both results give a folder the same
      // form of path.
      if (type == 0) path = withTrailingSlash(path);
      ++count;
      openObject(out, first);
      std::string object = pair(2, "name", quoted(name));
      object += pair(2, "type", quoted(std::to_string(type)));
      object += pair(2, "path", quoted(path), true);
      out.write(object + rmgrIndent(1) + "}");
    }
  }
  // Closes the array even when a statement could not be prepared or bound, so such a search gives
  // an empty LIST.
  out.write("]");
  return kProducerDone;
}

}  // namespace vorn::remote
