#include "scheduler/console/browse/restore_file_names.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/time/file_time.h"
#include "scheduler/remote/rmgr_producers.h"

namespace vorn::console::browse {

namespace {

// The folder's file rows whose names match the pattern, counted, and one
// page of them in name order. Both take the rows of one folder only and
// sort with a limit, so a folder of any size costs little more than its
// page. Whether a row has a restorable version is asked for the page's rows
// alone (kVersions): filtering every row by it would build a list of every
// restorable file of the catalogue first.
constexpr const char* kCount =
    "SELECT COUNT(*) FROM Dirs WHERE type=1 AND dirID=?1 AND (?2 IS NULL OR name LIKE ?2 ESCAPE '\\');";
constexpr const char* kPage =
    "SELECT name,fileID FROM Dirs WHERE type=1 AND dirID=?1 AND (?2 IS NULL OR name LIKE ?2 ESCAPE '\\') "
    "ORDER BY name COLLATE NOCASE ASC, name ASC, fileID ASC LIMIT ?3 OFFSET ?4;";
// The restorable versions of the page's files (a JSON array of fileIDs),
// newest backup first.
constexpr const char* kVersions =
    "SELECT fileID,bytes,date,backup_date FROM Files WHERE fileID IN (SELECT value FROM json_each(?1)) AND "
    "inodeID!=0 AND inodeID!=-1 ORDER BY backup_date DESC, rowid DESC;";

struct Version {
  int64_t bytes, date, backupDate;
};

struct NameEntry {
  std::string name;
  int64_t fileID;
  std::vector<Version> versions;
};

struct NamePage {
  int64_t names = 0;  // all rows that match
  std::vector<NameEntry> entries;
};

// Binds the folder and the pattern; no filter binds NULL, which spares the
// LIKE on every row.
bool bindFilter(DBStatement& st, int64_t folder, const std::string& contains) {
  if (st.bindAll(folder) != SQLITE_OK) return false;
  return contains.empty() || st.bind(2, remote::rmgrLikePattern(contains)) == SQLITE_OK;
}

NamePage pageOfNames(sqlite3* db, int64_t folder, const std::string& contains, const Page& page) {
  NamePage out;
  DBStatement count(db, kCount);
  if (count.ok() && bindFilter(count, folder, contains) && count.step() == SQLITE_ROW) out.names = count.int64At(0);
  DBStatement st(db, kPage);
  if (!st.ok() || !bindFilter(st, folder, contains) || st.bind(3, page.limit) != SQLITE_OK ||
      st.bind(4, page.offset) != SQLITE_OK)
    return out;
  while (st.step() == SQLITE_ROW) out.entries.push_back({st.textAt(0), st.int64At(1), {}});
  return out;
}

void addVersions(sqlite3* db, std::vector<NameEntry>& entries) {
  std::string ids = "[";
  std::map<int64_t, std::vector<NameEntry*>> owners;
  for (NameEntry& e : entries) {
    ids += (ids.size() > 1 ? "," : "") + std::to_string(e.fileID);
    owners[e.fileID].push_back(&e);
  }
  DBStatement st(db, kVersions);
  if (!st.ok() || st.bindAll(ids + "]") != SQLITE_OK) return;
  while (st.step() == SQLITE_ROW) {
    const auto it = owners.find(st.int64At(0));
    if (it == owners.end()) continue;
    for (NameEntry* e : it->second) e->versions.push_back({st.int64At(1), st.int64At(2), st.int64At(3)});
  }
}

std::string versionObject(const Version& v) {
  return "{" + member("byte", formatByteSize1024(static_cast<uint64_t>(v.bytes < 0 ? 0 : v.bytes))) + ",\n" +
         member("raw_bytes", std::to_string(v.bytes)) + ",\n" + member("date", consoleDate(v.date)) + ",\n" +
         member("BackupDate", consoleDate(v.backupDate)) + ",\n" + member("until", restoreDateAfter(v.backupDate)) +
         "}";
}

std::string nameObject(const NameEntry& entry, const std::string& path) {
  std::string versions;
  for (const Version& v : entry.versions) versions += (versions.empty() ? "" : ",") + versionObject(v);
  return "{" + member("label", entry.name) + ",\n" + member("path", path) + ",\n" + member("type", "1") + ",\n" +
         rawMember("versions", "[" + versions + "]") + "}";
}

}  // namespace

std::string restoreDateAfter(int64_t backupDate) {
  int64_t seconds = backupDate / kFileTimeTicksPerSecond;
  if (backupDate % kFileTimeTicksPerSecond < 0) --seconds;
  const CivilTime t = civilFromFileTime((seconds + 1) * kFileTimeTicksPerSecond);
  if (t.year < 1601) return "";
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d+%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

void answerFileNames(ConsoleCall& call, const cJSON* body, sqlite3* db, int64_t folder, const std::string& path) {
  const Page page = pageOf(body);
  NamePage names = pageOfNames(db, folder, textMember(body, "contains"), page);
  addVersions(db, names.entries);
  ChunkedReply out(call.stream);
  out.put("{\n" + pageMembers(page, page.offset + page.limit < names.names) +
          rawMember("numNames", std::to_string(names.names)) + ",\n\"TreeData\": [");
  for (size_t i = 0; i < names.entries.size(); ++i) {
    out.put((i == 0 ? "" : ",") + nameObject(names.entries[i], path));
    out.flush();
  }
  out.put("]\n}");
}

}  // namespace vorn::console::browse
