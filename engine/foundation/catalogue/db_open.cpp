// Opening, writing back and closing database handles.
#include <sqlite3.h>

#include <memory>
#include <typeindex>
#include <typeinfo>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_log.h"
#include "engine/foundation/config/settings.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/config/own_files.h"
#include "platform/errors.h"
#include "platform/fs/file_sync.h"
#include "platform/fs/files.h"
#include "platform/result_codes.h"

namespace vorn {

namespace {

// No exception leaves the handle functions: it becomes result 9.
template <class F>
int guarded(F&& body) {
  try {
    return body();
  } catch (...) {
    logCaughtException("a catalogue handle function", false);
    return platform::code(platform::Result::CatalogueTrapped);
  }
}

// Copies all pages of src's main database into dst's main database in one
// step; a busy source is waited for under the busy rule.
int backupAll(sqlite3* dst, sqlite3* src) {
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (!b) return sqlite3_errcode(dst);
  int step = retryDBBusy(kDBStepMs, [&] { return sqlite3_backup_step(b, -1); });
  int finish = sqlite3_backup_finish(b);
  return step == SQLITE_DONE ? finish : step;
}

int copyFileIntoConnection(sqlite3* db, const std::string& path) {
  sqlite3* file = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &file, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) rc = backupAll(db, file);
  sqlite3_close(file);
  return rc;
}

// The copy is built under a temporary name and renamed over the file only
// once it is complete and on disk: the old file stays whole until then.
int copyConnectionIntoFile(sqlite3* db, const std::string& path) {
  if (!sqlite3_get_autocommit(db)) return SQLITE_BUSY;  // would copy half-done work
  std::string tmp = platform::tempPathBeside(path);
  if (createPrivateDBFile(tmp) != 0) return SQLITE_CANTOPEN;
  sqlite3* file = nullptr;
  int rc = sqlite3_open_v2(tmp.c_str(), &file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(file, "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = backupAll(file, db);
  if (sqlite3_close(file) != SQLITE_OK && rc == SQLITE_OK) rc = SQLITE_IOERR;
  if (rc == SQLITE_OK && (platform::syncFile(tmp) != 0 || !platform::renamePath(tmp, path).ok())) rc = SQLITE_IOERR;
  if (rc != SQLITE_OK) {
    removeOwnFile(tmp);
    return rc;
  }
  // The new file has its name; until the folder is flushed a crash may
  // still bring the old one back, so the write-back is not done yet.
  return platform::syncDirectory(platform::parentOf(path)) == 0 ? SQLITE_OK : SQLITE_IOERR;
}

void resetHandle(DBHandle& h) {
  h.connectionState.clear();
  h.db = nullptr;
  h.mode = kDBClosed;
  h.path.clear();
  h.groupCommitMs = 0;
  h.groupOpen = false;
  h.groupLost = false;
}

}  // namespace

uint32_t createPrivateDBFile(const std::string& path) {
  const uint32_t rc = platform::createExclusive(path);
  return rc == platform::kErrorFileExists ? 0 : rc;
}

int copyDBViaBackupAPI(sqlite3* db, const std::string& path, bool toFile) {
  if (!db) return SQLITE_MISUSE;
  if (!isDBFileUsable(path)) return SQLITE_CANTOPEN;
  return toFile ? copyConnectionIntoFile(db, path) : copyFileIntoConnection(db, path);
}

int openDiskDB(DBHandle& h, const std::string& path) {
  return guarded([&] {
    auto guard = lockDB(h);
    if (h.db) (void)closeDB(h);  // never leak a connection; closeDB logs a failed write-back as an Error
    dbLog(5, "opening on disk [%s]", path.c_str());
    // A failure here is the open's to report: SQLite tries the path itself.
    (void)createPrivateDBFile(path);
    sqlite3* db = nullptr;
    int rc = openDBRetry(path, &db, kDBDiskFlags);
    if (rc != SQLITE_OK) {
      dbLog(5, "ERROR in opening on disk [%s]", path.c_str());
      return rc;
    }
    h.path = path;
    h.connectionState.clear();
    h.db = db;
    h.mode = kDBOnDisk;
    dbLog(5, "Successful in opening on disk [%s] set type to %d, vdb: %llx, sdb:%llx", path.c_str(), kDBOnDisk,
          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&h)),
          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(db)));
    return 0;
  });
}

int openMemoryDB(DBHandle& h, const std::string& path) {
  return guarded([&] {
    auto guard = lockDB(h);
    if (h.db) (void)closeDB(h);  // closeDB logs a failed write-back as an Error
    if (!isDBFileUsable(path)) return SQLITE_CANTOPEN;
    platform::FileInfo info = platform::statPath(path);
    bool load = info.exists && info.size != 0;
    sqlite3* db = nullptr;
    int rc = openDBRetry(":memory:", &db, kDBMemoryFlags);
    if (rc != SQLITE_OK) {
      dbLog(5, "ERROR [%s] in creating in memory DB for [%s]", sqlite3_errstr(rc), path.c_str());
      return rc;
    }
    if (load) rc = copyDBViaBackupAPI(db, path, false);
    if (rc != SQLITE_OK) {
      dbLog(5, "ERROR [%s] in loading into memory DB from [%s]", sqlite3_errmsg(db), path.c_str());
      sqlite3_close(db);
      resetHandle(h);
      return rc;
    }
    h.path = path;
    h.connectionState.clear();
    h.db = db;
    h.mode = kDBInMemory;
    return 0;
  });
}

namespace {

// The last write-back of a memory copy to its own file: the connection's
// data version then (SQLite counts every commit on the connection) and the
// file it made. While both are as they were, the file holds the copy's
// content: the job end saved fs.db several times in a row, each time
// rewriting and flushing the whole file for nothing.
struct LastWriteBack {
  unsigned version = 0;
  platform::FileInfo file;
};

bool dataVersion(sqlite3* db, unsigned& version) {
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) == SQLITE_OK;
}

bool sameFile(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.isRegular && b.isRegular && a.inode == b.inode && a.device == b.device && a.size == b.size &&
         a.mtimeSec == b.mtimeSec && a.mtimeNsec == b.mtimeNsec && a.ctimeSec == b.ctimeSec &&
         a.ctimeNsec == b.ctimeNsec;
}

}  // namespace

int writeMemoryDBToFile(DBHandle& h, const std::string& path) {
  return guarded([&] {
    auto guard = lockDB(h);
    // Files written without a flush (block objects) are durable before any
    // catalogue that may name them is: the rows in this copy were added
    // before the lock was taken, so after the writes they name.
    if (const uint32_t err = platform::flushDeferredWrites(); err != 0) {
      dbLog(2, "Error %u flushing stored objects before saving [%s]", err, path.c_str());
      return SQLITE_IOERR;
    }
    // Only a copy of the handle's own file outside a transaction is known by
    // its version; any other write-back forgets the last one.
    std::shared_ptr<void>& slot = h.connectionState[std::type_index(typeid(LastWriteBack))];
    unsigned version = 0;
    const bool known = h.db != nullptr && path == h.path && sqlite3_get_autocommit(h.db) && dataVersion(h.db, version);
    if (known && slot) {
      const auto& last = *static_cast<const LastWriteBack*>(slot.get());
      if (last.version == version && sameFile(last.file, platform::statPath(path))) return SQLITE_OK;
    }
    slot.reset();
    const int rc = copyDBViaBackupAPI(h.db, path, true);
    if (rc == SQLITE_OK && known) slot = std::make_shared<LastWriteBack>(LastWriteBack{version, platform::statPath(path)});
    return rc;
  });
}

namespace {

// A catalogue that cannot be written back fails the run: its Error is
// counted with the session's errors. Logged after the handle's lock is let
// go (the line is written into status.db under the status writers' lock);
// a failure met while that line is written is logged at Debug only, so a
// catalogue that cannot be saved never logs itself into a loop.
void reportFailedSave(int rc, const std::string& path) {
  thread_local bool reporting = false;
  const int level = reporting ? 5 : 2;
  reporting = true;
  dbLog(level, "Error [%s] encountered when saving memory DB to [%s]", sqlite3_errstr(rc), path.c_str());
  reporting = level == 5;
}

}  // namespace

int saveMemoryDB(DBHandle& h) {
  std::string failed;
  const int result = guarded([&] {
    auto guard = lockDB(h);
    if (h.mode == kDBClosed) {
      dbLog(5, "Can't save a NULL db");
      return 0;
    }
    if (h.mode != kDBInMemory || h.path.empty()) return 0;
    int rc = writeMemoryDBToFile(h, h.path);
    if (rc == 0) {
      dbLog(5, "Saved memory DB to %s", h.path.c_str());
    } else {
      failed = h.path;
    }
    return rc;
  });
  if (result != 0 && !failed.empty()) reportFailedSave(result, failed);
  return result;
}

int closeDB(DBHandle& h) {
  std::string failed;
  int saved = 0;
  const int result = guarded([&] {
    auto guard = lockDB(h);
    if (h.mode == kDBClosed && !h.db) return 0;
    int rc = commitGroup(h);
    if (h.mode == kDBInMemory && !h.path.empty()) {
      rc = saved = writeMemoryDBToFile(h, h.path);
      // The copy in memory is gone after the close: say so where it is seen.
      if (rc != 0) failed = h.path;
    }
    h.connectionState.clear();  // finalizes their statements before the close
    if (sqlite3_close(h.db) != SQLITE_OK) {
      rc = sqlite3_errcode(h.db);
      sqlite3_close_v2(h.db);  // freed once its last statement is finalized
    }
    resetHandle(h);
    return rc;
  });
  if (saved != 0) reportFailedSave(saved, failed);
  return result;
}

// The vault databases go first: fs.db names blocks that only they record, so
// fs.db must never reach the disk ahead of them. When one of them could not
// be written back, fs.db is closed without its write-back: its file keeps
// the last state whose block rows the vault databases hold.
void closeAllDBs(SettingsCatalogues& catalogues) {
  bool vaultsSaved = true;
  for (DBHandle& h : catalogues.vaultDB)
    if (closeDB(h) != 0) vaultsSaved = false;
  if (!vaultsSaved && catalogues.fsDB.mode == kDBInMemory) {
    dbLog(2, "The catalogue [%s] is not written back: a vault database could not be", catalogues.fsDB.path.c_str());
    auto guard = lockDB(catalogues.fsDB);
    catalogues.fsDB.path.clear();  // closeDB writes back only a handle with a path
  }
  // Each logs a failed write-back as an Error, which the run counts.
  (void)closeDB(catalogues.fsDB);
  (void)closeDB(catalogues.statusDB);
}

}  // namespace vorn
