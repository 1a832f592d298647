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

// The folder's file rows that have a restorable version and whose names
// match the pattern, in name order. One pass over them both counts the
// names and picks the page: a second query for the count would sort the
// folder twice. The IN list is built once per query, where a lookup per
// row would read Files once per row in a catalogue copy without its index.
constexpr const char* kNames =
    "SELECT d.name,d.fileID FROM Dirs d WHERE d.type=1 AND d.dirID=?1 AND d.name LIKE ?2 ESCAPE '\\' AND "
    "d.fileID IN (SELECT fileID FROM Files WHERE inodeID!=0 AND inodeID!=-1) "
    "ORDER BY d.name COLLATE NOCASE ASC, d.name ASC, d.fileID ASC;";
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
  std::vector<int64_t> fileIDs;  // a name recorded twice in the folder has both
  std::vector<Version> versions;
};

struct NamePage {
  int64_t names = 0;  // all names that match
  std::vector<NameEntry> entries;
};

NamePage pageOfNames(sqlite3* db, int64_t folder, const std::string& pattern, const Page& page) {
  NamePage out;
  DBStatement st(db, kNames);
  if (!st.ok() || st.bindAll(folder, pattern) != SQLITE_OK) return out;
  std::string last;
  while (st.step() == SQLITE_ROW) {
    std::string name = st.textAt(0);
    if (out.names == 0 || name != last) {
      ++out.names;
      last = name;
      if (out.names > page.offset && out.names <= page.offset + page.limit) out.entries.push_back({name, {}, {}});
      else continue;
    } else if (out.entries.empty() || out.entries.back().name != name) {
      continue;
    }
    out.entries.back().fileIDs.push_back(st.int64At(1));
  }
  return out;
}

void addVersions(sqlite3* db, std::vector<NameEntry>& entries) {
  std::string ids = "[";
  std::map<int64_t, NameEntry*> owner;
  for (NameEntry& e : entries)
    for (int64_t id : e.fileIDs) {
      ids += (ids.size() > 1 ? "," : "") + std::to_string(id);
      owner[id] = &e;
    }
  DBStatement st(db, kVersions);
  if (!st.ok() || st.bindAll(ids + "]") != SQLITE_OK) return;
  while (st.step() == SQLITE_ROW) {
    const auto it = owner.find(st.int64At(0));
    if (it != owner.end()) it->second->versions.push_back({st.int64At(1), st.int64At(2), st.int64At(3)});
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
  NamePage names = pageOfNames(db, folder, remote::rmgrLikePattern(textMember(body, "contains")), page);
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
