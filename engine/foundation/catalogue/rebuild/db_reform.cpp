#include "engine/foundation/catalogue/rebuild/db_reform.h"

#include <sqlite3.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/config/own_files.h"
#include "engine/foundation/time/dates.h"
#include "engine/foundation/catalogue/db_check.h"
#include "engine/foundation/catalogue/db_log.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/catalogue/sqlshell/sql_shell.h"
#include "engine/foundation/catalogue/status_db.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "platform/fs/file_copy.h"
#include "platform/fs/file_link.h"
#include "platform/fs/file_sync.h"
#include "platform/fs/files.h"

namespace vorn {

namespace {

constexpr int kJournalDelete = 1;
constexpr int kMaxNameTries = 100;
constexpr const char* kCompanions[] = {"-journal", "-wal", "-shm"};

// One rebuild at a time in the process: rebuilds rename files beside the
// catalogue, whoever asks for them.
std::mutex g_reformLock;

using SchemaOpen = std::function<int(const std::string& path, DBHandle& h)>;

// The columns without which a row of a table means nothing (its keys): a
// row read back from damaged pages with one of them NULL is left out.
struct KeyColumns {
  const char* table;
  std::vector<const char*> columns;
};

struct Kind {
  SchemaOpen open;
  bool vault;
  std::vector<KeyColumns> keys;
};

const std::vector<KeyColumns> kVaultKeys = {{"Blocks", {"blockID"}},
                                            {"Inodes", {"inodeID", "blockID", "blocknum"}}};
const std::vector<KeyColumns> kFSKeys = {
    {"Files", {"fileID"}}, {"Dirs", {"dirID"}}, {"Links", {"linkID"}}, {"Sums", {"sumID", "i1", "i2", "i3", "i4"}}};

// "DELETE FROM "t" WHERE ..." with each name quoted as an identifier.
std::string quotedName(const std::string& name) { return "\"" + doubleQuotesSQL(name) + "\""; }

// The tables of the database (its own, not SQLite's).
std::vector<std::string> tablesOf(sqlite3* db) {
  std::vector<std::string> tables;
  DBStatement st(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%';");
  while (st.ok() && st.step() == SQLITE_ROW) tables.push_back(st.textAt(0));
  return tables;
}

std::vector<std::string> columnsOf(sqlite3* db, const std::string& table) {
  std::vector<std::string> columns;
  DBStatement st(db, "SELECT name FROM pragma_table_info(?);");
  (void)st.bindAll(table);  // a failure is returned by the step
  while (st.ok() && st.step() == SQLITE_ROW) columns.push_back(st.textAt(0));
  return columns;
}

// The statements that leave out the rows which are not whole: those with
// every column NULL in any table, and those with a key column NULL.
std::vector<std::string> partialRowDeletes(sqlite3* db, const std::vector<KeyColumns>& keys) {
  std::vector<std::string> deletes;
  for (const std::string& table : tablesOf(db)) {
    std::string allNull;
    for (const std::string& column : columnsOf(db, table))
      allNull += (allNull.empty() ? "" : " AND ") + quotedName(column) + " IS NULL";
    if (!allNull.empty()) deletes.push_back("DELETE FROM " + quotedName(table) + " WHERE " + allNull + ";");
  }
  for (const KeyColumns& k : keys) {
    std::string anyNull;
    for (const char* column : k.columns) anyNull += (anyNull.empty() ? "" : " OR ") + std::string(column) + " IS NULL";
    deletes.push_back("DELETE FROM " + std::string(k.table) + " WHERE " + anyNull + ";");
  }
  return deletes;
}

class Trace {
 public:
  explicit Trace(bool on) : on_(on) {}
  void operator()(const char* format, ...) const __attribute__((format(printf, 2, 3))) {
    if (!on_) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
  }
  bool on() const { return on_; }

 private:
  bool on_;
};

std::string fileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Beside the database (the current folder for a bare file name).
std::string besideDatabase(const std::string& path, const std::string& name) {
  return path.find('/') == std::string::npos ? name : platform::joinPath(platform::parentOf(path), name);
}

bool anyExists(const std::string& file) {
  if (platform::pathExists(file)) return true;
  for (const char* suffix : kCompanions)
    if (platform::pathExists(file + suffix)) return true;
  return false;
}

// The first names of this time stamp that no file uses yet: a rebuild in the
// same second never deletes the copy another one set aside.
ReformFiles freeFileNames(const std::string& path, const std::tm& now) {
  const ReformFiles first = reformFileNames(path, now);
  const std::string stem = first.dump.substr(0, first.dump.size() - 4);
  for (int n = 1; n <= kMaxNameTries; ++n) {
    const std::string base = n == 1 ? stem : stem + "-" + std::to_string(n);
    ReformFiles files{base + ".sql", base + ".old"};
    if (!anyExists(files.dump) && !anyExists(files.setAside)) return files;
  }
  return {};
}

struct Rebuild {
  const std::string& path;
  const Kind& kind;
  Trace trace;
  ReformFiles files;
  std::string temp;
  bool existed = false;
  std::vector<std::string> movedCompanions;  // suffixes set aside

  void stepFailed(int code, const std::string& step) const {
    trace("ERROR: sqlite %d for statement: [%s]\n", code, step.c_str());
  }

  // The database as SQL text in files.dump.
  int dump() {
    ShellState shell;
    shellInitState(shell);
    shell.showSQLErrors = trace.on();
    // A missing database dumps as an empty one, without creating the file.
    shell.databaseName = existed ? path : ":memory:";
    trace("CMD  : opening '%s'\n", path.c_str());
    if (shellOpenDatabase(shell) != 0) {
      stepFailed(SQLITE_CANTOPEN, "open");
      return kReformDumpFailed;
    }
    trace("SQL  : %s\n", ".mode insert");
    int rc = shellMetaCommand(".mode insert", shell);
    if (rc != 0) {
      stepFailed(rc, ".mode insert");
      return kReformModeFailed;
    }
    const std::string output = ".output " + files.dump;
    trace("SQL  : %s\n", output.c_str());
    // The dump holds every row of the database: as private as the file.
    if (createPrivateDBFile(files.dump) != 0 || shellSetOutput(shell, files.dump) != 0) {
      stepFailed(1, output);
      return kReformDumpNotCreated;
    }
    trace("SQL  : %s\n", ".dump");
    rc = shellMetaCommand(".dump", shell);
    trace("CMD  : closing '%s'\n", path.c_str());
    (void)shellCloseDatabase(shell);  // a failed close prints its error; the dump is checked next
    // The dump must be whole on disk before anything is built from it.
    if (shell.output.close() != 0 || platform::syncFile(files.dump) != 0) rc = rc ? rc : SQLITE_IOERR;
    if (rc != 0) {
      stepFailed(rc, ".dump");
      removeOwnFile(files.dump);
      return kReformDumpFailed;
    }
    return kReformDone;
  }

  void dropTemp() const {
    removeOwnFile(temp);
    for (const char* suffix : kCompanions) removeOwnFile(temp + suffix);
  }

  // An empty file in the catalogues' encoding and page size, then the dump.
  int readBack() {
    ShellState shell;
    shellInitState(shell);
    shell.showSQLErrors = trace.on();
    shell.databaseName = temp;
    trace("CMD  : creating new '%s'\n", temp.c_str());
    if (createPrivateDBFile(temp) != 0 || shellOpenDatabase(shell) != 0 ||
        sqlite3_exec(shell.connection.get(), "PRAGMA encoding = \"UTF-16le\"; PRAGMA page_size = 4096;", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
      stepFailed(SQLITE_CANTOPEN, "create");
      return kReformCreateFailed;
    }
    const std::string read = ".read  " + files.dump;
    trace("SQL  : %s\n", read.c_str());
    int errors = 0;
    const int rc = shellReadFile(shell, files.dump, errors);
    if (shellCloseDatabase(shell) != 0 || rc != 0 || errors != 0) {
      // A statement that failed left rows out: such a file must not replace
      // the database.
      stepFailed(rc != 0 ? rc : errors, read);
      return kReformReadFailed;
    }
    return kReformDone;
  }

  // Rows read back from damaged pages with their keys lost are left out:
  // each would stand for nothing, and the checks of the catalogue count
  // them against it for good.
  int dropPartialRows(DBHandle& h) const {
    for (const std::string& sql : partialRowDeletes(h.db, kind.keys)) {
      const int rc = execSQLRetryQuiet(h, sql.c_str());
      if (rc != 0) {
        stepFailed(rc, sql);
        return kReformReadFailed;
      }
      if (const int dropped = sqlite3_changes(h.db); dropped > 0) trace("NOTE : %d rows left out: %s\n", dropped, sql.c_str());
    }
    return kReformDone;
  }

  // The current schema on the new file (tables the dump could not give,
  // columns of later builds), the rows that are not whole left out, then
  // the check that it reads whole.
  int finishNew() {
    DBHandle h;
    const int rc = kind.open(temp, h);
    if (rc != 0) {
      trace("Fatal errror encountered in opening file storage database, filename [%s], SQL error %d\n", temp.c_str(),
            rc);
      return kReformCreateFailed;
    }
    if (dropPartialRows(h) != kReformDone) {
      (void)closeDB(h);  // the new file is dropped
      return kReformReadFailed;
    }
    const bool sound = quickCheckPasses(h.db);
    if (closeDB(h) != 0 || !sound) {
      stepFailed(SQLITE_CORRUPT, "PRAGMA quick_check(1);");
      return kReformReadFailed;
    }
    if (platform::syncFile(temp) != 0) return kReformCreateFailed;
    return kReformDone;
  }

  void restoreCompanions() {
    for (const std::string& suffix : movedCompanions) {
      if (const platform::FileResult moved = platform::renamePath(files.setAside + suffix, path + suffix); !moved.ok())
        dbLog(kLogError, "could not put [%s] back as [%s] (error %u)", moved.path.c_str(), (path + suffix).c_str(),
              moved.code);
    }
    movedCompanions.clear();
  }

  // The old file keeps a name of its own (a second link, or a copy where
  // the volume has no links); its journal files go with it, since they would
  // be applied to the new file otherwise.
  int setAside() {
    if (!existed) return kReformDone;
    uint32_t rc = platform::linkPath(path, files.setAside);
    if (rc != 0) rc = platform::copyFileAtomic(path, files.setAside, true);
    trace("CMD  : %d = COPY '%s' '%s'\n", rc == 0 ? 1 : 0, path.c_str(), files.setAside.c_str());
    if (rc != 0) return kReformSwapFailed;
    for (const char* suffix : kCompanions) {
      if (!platform::pathExists(path + suffix)) continue;
      if (!platform::renamePath(path + suffix, files.setAside + suffix).ok()) {
        restoreCompanions();
        removeOwnFile(files.setAside);
        return kReformSwapFailed;
      }
      movedCompanions.push_back(suffix);
    }
    return kReformDone;
  }

  int swapIn() {
    if (!platform::renamePath(temp, path).ok()) {
      trace("CMD  : %d = MOVE '%s' '%s'\n", 0, temp.c_str(), path.c_str());
      restoreCompanions();
      if (existed) removeOwnFile(files.setAside);
      return kReformSwapFailed;
    }
    trace("CMD  : %d = MOVE '%s' '%s'\n", 1, temp.c_str(), path.c_str());
    if (const uint32_t rc = platform::syncDirectory(platform::parentOf(path)); rc != 0)
      dbLog(kLogWarning, "could not flush the folder of [%s] to disk (error %u)", path.c_str(), rc);
    return kReformDone;
  }

  void removeKept() const {
    trace("CMD  : %d = DEL '%s'\n", platform::removeFile(files.dump).ok() ? 1 : 0, files.dump.c_str());
    if (!existed) return;
    trace("CMD  : %d = DEL '%s'\n", platform::removeFile(files.setAside).ok() ? 1 : 0, files.setAside.c_str());
    for (const std::string& suffix : movedCompanions) removeOwnFile(files.setAside + suffix);
  }

  int run(bool removeAfter) {
    existed = platform::pathExists(path);
    files = freeFileNames(path, currentTime(false));
    if (files.dump.empty()) return kReformDumpNotCreated;
    int rc = dump();
    if (rc != kReformDone) return rc;
    temp = platform::tempPathBeside(path);
    rc = readBack();
    if (rc == kReformDone) rc = finishNew();
    if (rc == kReformDone) rc = setAside();
    if (rc == kReformDone) rc = swapIn();
    if (rc != kReformDone) {
      dropTemp();
      return rc;
    }
    if (removeAfter) removeKept();
    return kReformDone;
  }
};

int reform(const std::string& path, const Kind& kind, bool verbose, bool removeAfter,
           std::string* keptAs = nullptr) {
  std::lock_guard<std::mutex> one(g_reformLock);
  Rebuild rebuild{path, kind, Trace(verbose), {}, {}, false, {}};
  rebuild.trace("BEGIN: reforming '%s'\n", path.c_str());
  const int rc = rebuild.run(removeAfter);
  if (keptAs != nullptr && rc == kReformDone && rebuild.existed && !removeAfter) *keptAs = rebuild.files.setAside;
  if (kind.vault) {
    if (rc == kReformDone) {
      rebuild.trace("END  : vault.db reform successful\n");
    } else {
      rebuild.trace("END  : vault.db reform failed with error %d\n", rc);
    }
  } else if (rc == kReformDone) {
    rebuild.trace("END  : reform of %s successful\n", path.c_str());
  } else {
    rebuild.trace("END  : reform of %s failed with error %d\n", path.c_str(), rc);
  }
  return rc;
}

}  // namespace

ReformFiles reformFileNames(const std::string& path, const std::tm& t) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  const std::string base = besideDatabase(path, fileNameOf(path) + "." + stamp);
  return {base + ".sql", base + ".old"};
}

int reformFSDB(const std::string& path, bool verbose, bool removeAfter) {
  const Kind kind{[](const std::string& p, DBHandle& h) { return openFSDB(p, h, kJournalDelete, true); }, false,
                  kFSKeys};
  return reform(path, kind, verbose, removeAfter);
}

int reformVaultDB(const std::string& path, bool verbose) {
  const Kind kind{[](const std::string& p, DBHandle& h) { return openVaultDB(p, h, kJournalDelete, true); }, true,
                  kVaultKeys};
  return reform(path, kind, verbose, false);
}

int reformStatusDB(const std::string& path, bool verbose, std::string* keptAs) {
  const Kind kind{[](const std::string& p, DBHandle& h) { return openStatusDB(p, h); }, false, {}};
  return reform(path, kind, verbose, false, keptAs);
}

}  // namespace vorn
