/*
 * Prints to standard output what fs.db knows: restorableFiles writes the history of links and file
 * versions, findInCatalog the folders and files whose name contains a text. Rows are printed as
 * they are read, so lines already written stay in the output when a later step fails, and the
 * returned code has to be checked as well. The query loops keep the code of their last step, from
 * which the result is worked out. The catalogue's lock is held for the length of a query loop.
 */
#include "engine/runs/restore/restore_listings.h"

#include <cstdio>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db_lookups.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/time/file_time.h"
#include "platform/result_codes.h"

namespace vorn {

namespace {

bool stopped(const Settings& s) { return s.run.cancelFlag.load() != 0 || s.run.fatalFlag.load() != 0; }

void printLine(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stdout); }

// The first snprintf only measures; the second needs one more byte for its closing zero, which
// pop_back then removes. The arguments are fixed, so a format must use %s, %s, %llu, %s, %s and
// %lld in that order; another order would read the wrong types.
std::string textf(const char* format, const std::string& a, const std::string& b, unsigned long long n,
                  const std::string& c, const std::string& d, long long m) {
  const int size = std::snprintf(nullptr, 0, format, a.c_str(), b.c_str(), n, c.c_str(), d.c_str(), m);
  std::string out(static_cast<size_t>(size < 0 ? 0 : size) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, a.c_str(), b.c_str(), n, c.c_str(), d.c_str(), m);
  out.pop_back();
  return out;
}

int failedQuery(int rc) {
  logMessage(nullptr, kLogFatal, "Internal error (SQL %d - 3) encountered in fs.db when dumping files", rc);
  return kListingQueryFailed;
}

// A listing that stopped before its last row is a failure, never a short
// listing.
int endOfListing(const Settings& s, int rc) {
  if (rc == SQLITE_DONE) return 0;
  // A code still at SQLITE_ROW means the loop was left between two rows because of a stop, which
  // is reported as cancelled and not logged as a query error.
  if (rc == SQLITE_ROW && stopped(s)) return platform::code(platform::Result::Cancelled);
  return failedQuery(rc);
}

int listLinks(Settings& s) {
  logMessage(nullptr, kLogDebug, "Dumping links: %s", "date");
  auto guard = lockDB(s.catalogues.fsDB);
  DBStatement q(s.catalogues.fsDB.db,
                "SELECT linkID,dirID,type,target,date,backup_date,delete_date FROM Links WHERE linkID!=0 ORDER BY "
                "dirID,linkID,date DESC;");
  if (!q.ok()) return failedQuery(q.prepareResult());
  int rc = SQLITE_DONE;
  while (!stopped(s) && (rc = q.step()) == SQLITE_ROW) {
    std::string path;
    if (getLinkFullPathFSDB(s.catalogues, path, q.int64At(1), q.int64At(0)) != 0) continue;
    // Links share the column layout of files, with 0 for the size and for the closing number. The
    // link's target text is added after the formatted part as one more quoted field.
    printLine(textf("Link, %s, \"%s\", %llu, %s, %s, %lld, ", fileTimeText(q.int64At(5)), path, 0, fileTimeText(q.int64At(4)),
                    fileTimeText(q.int64At(6)), 0) +
              "\"" + q.textAt(3) + "\"\n");
  }
  return endOfListing(s, rc);
}

// File versions that can (inodeID stored) or cannot be restored.
int listFiles(Settings& s, bool restorable) {
  logMessage(nullptr, kLogDebug, restorable ? "Dumping files: %s" : "Dumping unrestorable files: %s", "date");
  // The two conditions are opposites: an inodeID of 0 or -1 puts a version in the second listing,
  // any other number in the first, so none is printed twice.
  const std::string sql = std::string("SELECT fileID,dirID,inodeID,sumID,bytes,date,backup_date,efs_encrypted,"
                                      "delete_date FROM Files WHERE ") +
                          (restorable ? "inodeID!=0 AND inodeID!=-1" : "(inodeID=0 OR inodeID=-1)") +
                          " ORDER BY dirID,fileID,date DESC;";
  auto guard = lockDB(s.catalogues.fsDB);
  DBStatement q(s.catalogues.fsDB.db, sql);
  if (!q.ok()) return failedQuery(q.prepareResult());
  const char* format =
      restorable ? "File, %s, \"%s\", %llu, %s, %s, %lld, \n" : "\"Not Present\", %s, \"%s\", %llu, %s, %s, %lld, \n";
  int rc = SQLITE_DONE;
  while (!stopped(s) && (rc = q.step()) == SQLITE_ROW) {
    std::string path;
    if (getFileFullPathFSDB(s.catalogues, path, q.int64At(1), q.int64At(0)) != 0) continue;
    // The query's columns are not in printing order: the line shows backup date, path, bytes, file
    // date, delete date and inodeID.
    printLine(textf(format, fileTimeText(q.int64At(6)), path, static_cast<unsigned long long>(q.int64At(4)),
                    fileTimeText(q.int64At(5)), fileTimeText(q.int64At(8)), q.int64At(2)));
  }
  return endOfListing(s, rc);
}

// The folder text of a file's Dirs row. 0 found, 1 none, else the SQLite code.
int folderOf(Settings& s, int64_t dirID, std::string& folder) {
  // Called from the loop of findInCatalog, which already holds the catalogue's lock, so none is
  // taken here.
  DBStatement q(s.catalogues.fsDB.db, "SELECT path FROM Dirs WHERE dirID=? AND type=0;");
  if (!q.ok()) return q.prepareResult();
  q.bindAll(dirID);
  const int rc = q.step();
  if (rc == SQLITE_ROW) {
    folder = q.textAt(0);
    return 0;
  }
  return rc == SQLITE_DONE ? 1 : rc;
}

}  // namespace

// Makes the LIKE pattern for findInCatalog, whose query names the backslash as its escape
// character. The text 50%_a becomes %50\%\_a%, so its own % and _ match only themselves; the
// backslash is escaped too, or it would act on the character after it.
std::string containsPattern(const std::string& text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

int restorableFiles(Settings& settings) {
  logMessage(nullptr, kLogDebug, "restorableFiles()");
  printLine(kHistoryHeader);
  int result = listLinks(settings);
  for (bool restorable : {true, false}) {
    const int rc = listFiles(settings, restorable);
    // The first failure is the one returned, but the remaining listings are still attempted after
    // it.
    if (result == 0) result = rc;
  }
  std::fflush(stdout);
  logMessage(nullptr, kLogDebug, "DUMP: dump finished");
  return result;
}

int findInCatalog(Settings& settings, const std::string& text) {
  auto guard = lockDB(settings.catalogues.fsDB);
  DBStatement q(settings.catalogues.fsDB.db,
                "SELECT type, path, dirid, name FROM Dirs WHERE name LIKE ? ESCAPE '\\' ORDER BY type,name DESC;");
  if (!q.ok() || q.bindAll(containsPattern(text)) != 0) return kSearchQueryFailed;
  int result = 0, step = SQLITE_DONE;
  while (result == 0 && !stopped(settings) && (step = q.step()) == SQLITE_ROW) {
    // A row of type 0 is a folder and carries its own full path. Other rows hold only a name, so
    // the folder's path is looked up through dirid and put in front.
    if (q.intAt(0) == 0) {
      printLine("Folder(\"" + q.textAt(1) + "\");\n");
      continue;
    }
    std::string folder;
    const int rc = folderOf(settings, q.int64At(2), folder);
    // A file whose folder row is absent ends the search, since the loop runs only while result is
    // 0.
    if (rc == 1) result = kSearchFolderMissing;
    if (rc == 0) printLine("File(\"" + folder + q.textAt(3) + "\");\n");
  }
  std::fflush(stdout);
  // Both checks ask for result 0 first, so a missing folder, which also leaves step at SQLITE_ROW,
  // is not reported as a cancelled run.
  if (result == 0 && step == SQLITE_ROW) return platform::code(platform::Result::Cancelled);
  if (result == 0 && step != SQLITE_DONE) return kSearchQueryFailed;
  return result;
}

}  // namespace vorn
