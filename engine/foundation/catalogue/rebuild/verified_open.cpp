#include "engine/foundation/catalogue/rebuild/verified_open.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_check.h"
#include "engine/foundation/catalogue/db_log.h"
#include "engine/foundation/catalogue/rebuild/db_reform.h"
#include "engine/foundation/config/file_facts.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/log/caught_exception.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/catalogue/status_db.h"
#include "engine/foundation/catalogue/vault_db.h"
#include "engine/foundation/time/file_time.h"
#include "platform/fs/files.h"
#include "platform/process/program.h"
#include "platform/standins/registry.h"

namespace vorn {


namespace {

struct CatalogueKind {
  std::function<int(const std::string&, DBHandle&, int, bool)> open;
  std::function<int(const std::string&)> reform;
  std::vector<const char*> counts;
  // The full check is made once a day (and after an unclean end) rather
  // than at every open.
  bool dailyFullCheck = true;
};

const CatalogueKind kFSKind{
    openFSDB, [](const std::string& path) { return reformFSDB(path, false, false); },
    {"SELECT COUNT(*) from Files;", "SELECT COUNT(*) from Dirs;", "SELECT COUNT(*) from Links;",
     "SELECT COUNT(*) from Sums;"}};
const CatalogueKind kVaultKind{openVaultDB, [](const std::string& path) { return reformVaultDB(path, false); },
                               {"SELECT COUNT(*) from Blocks;", "SELECT COUNT(*) from Inodes;"}};

const CatalogueKind kStatusKind{[](const std::string& path, DBHandle& h, int, bool) { return openStatusDB(path, h); },
                                nullptr,
                                {"SELECT COUNT(*) from Session;", "SELECT COUNT(*) from Message;"},
                                false};

// Where the time of each catalogue's last full check that passed is kept:
// one value per file name, "<seconds since 1970> <path>".
std::string fullCheckKey() { return "SOFTWARE\\" + platform::programBaseName() + "\\Catalogue checks"; }

int64_t secondsNow() { return (fileTimeNowUtc() / kFileTimeTicksPerSecond) - kFileTimeUnixEpochSeconds; }

std::string fileNameOf(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The last writer of the file did not end cleanly: its rollback journal
// still holds a header (SQLite rolls it back at the next read, so this is
// asked before the open), or its write-ahead log was left behind. A journal
// that cannot be read counts as such.
bool endedUncleanly(const std::string& path) {
  static constexpr unsigned char kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  const std::string journal = path + "-journal";
  const platform::FileInfo info = platform::statPath(journal);
  if (info.exists && info.size > 0) {
    std::string head;
    if (!platform::readWholeFile(journal, head, kJournalReadLimit).ok()) return true;
    if (head.size() >= sizeof kJournalMagic && std::memcmp(head.data(), kJournalMagic, sizeof kJournalMagic) == 0)
      return true;
  }
  const platform::FileInfo wal = platform::statPath(path + "-wal");
  return wal.exists && wal.size > 0;
}

// A full check of this file passed within its stated life.
bool fullCheckRecent(const std::string& path) {
  platform::RegValue value;
  if (platform::regGetValue(fullCheckKey(), fileNameOf(path), value) != 0 || value.type != platform::RegType::Sz)
    return false;
  const size_t space = value.text.find(' ');
  if (space == std::string::npos || value.text.compare(space + 1, std::string::npos, path) != 0) return false;
  int64_t checked = 0;
  try {
    checked = std::stoll(value.text.substr(0, space));
  } catch (const std::exception&) {
    return false;
  }
  const int64_t age = secondsNow() - checked;
  return age >= 0 && age < kFullCheckLifeSeconds;  // a clock set back counts as old
}

void noteFullCheck(const std::string& path) {
  if (path.find('\n') != std::string::npos) return;  // the store keeps one value a line
  // Unrecorded, the check is only done again on the next open.
  (void)platform::regSetString(fullCheckKey(), fileNameOf(path), std::to_string(secondsNow()) + " " + path);
}

// Process-wide: the damage observer gets only the connection, never a run to keep these in.
// The files of the connections opened here, so that damage met later on a
// connection (an in-memory copy has no file name of its own) leads back to
// its file.
std::mutex g_openedLock;
std::map<sqlite3*, std::string> g_opened;  // under g_openedLock
std::vector<std::string> g_damaged;        // met damage; under g_openedLock
std::vector<std::string> g_renewed;        // vault databases created or rebuilt; under g_openedLock

void noteRenewed(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_openedLock);
  if (std::find(g_renewed.begin(), g_renewed.end(), path) == g_renewed.end()) g_renewed.push_back(path);
}

// A statement met damage: the passed full check no longer stands for the
// file, so the next verified open checks it whole (and rebuilds it) rather
// than trusting a check made before the damage.
void onDamage(sqlite3* db) {
  std::string path;
  {
    std::lock_guard<std::mutex> guard(g_openedLock);
    auto found = g_opened.find(db);
    if (found == g_opened.end()) return;
    path = found->second;
    if (std::find(g_damaged.begin(), g_damaged.end(), path) == g_damaged.end()) g_damaged.push_back(path);
  }
  (void)platform::regDeleteValue(fullCheckKey(), fileNameOf(path));  // g_damaged still names it
}

void noteOpened(const DBHandle& h, const std::string& path) {
  if (!h.db) return;
  setDBDamageObserver(onDamage);
  std::lock_guard<std::mutex> guard(g_openedLock);
  g_opened[h.db] = path;
}

// fullDue: the full check is owed (decided before the open).
bool sound(const CatalogueKind& kind, const std::string& path, DBHandle& h, int openResult, bool fullDue) {
  if (fullDue && getFileSizeByName(path) < kFullCheckLimitBytes) {
    dbLog(kLogDebug, "Performing full verification of %s", path.c_str());
    const bool passed = openResult == 0 && quickCheckPasses(h.db);
    if (passed && kind.dailyFullCheck) noteFullCheck(path);
    return passed;
  }
  dbLog(kLogDebug, "Performing fast verification of %s", path.c_str());
  return openResult == 0 && countsReadable(h.db, kind.counts);
}

bool fullCheckDue(const std::string& path) { return endedUncleanly(path) || !fullCheckRecent(path); }

// Closes the connection without writing an in-memory copy back: the file is
// about to be rebuilt from itself, and a copy of damaged pages must not
// replace it first.
void dropConnection(DBHandle& h) {
  auto guard = lockDB(h);
  h.connectionState.clear();
  if (h.db) sqlite3_close_v2(h.db);
  h.db = nullptr;
  h.mode = kDBClosed;
  h.path.clear();
  h.batchHeld = false;
}

int openVerified(const RunState& run, const CatalogueKind& kind, const std::string& path, DBHandle& h, int journalType,
                 bool onDisk, bool* rebuilt = nullptr) {
  try {
    const bool verify = run.verifyCatalogues.load();
    const bool fullDue = verify && fullCheckDue(path);
    const bool vault = &kind == &kVaultKind;
    const bool missing = getFileSizeByName(path) == 0;  // opened empty: nothing of the file's rows is there
    int rc = kind.open(path, h, journalType, onDisk);
    if (!verify) return rc;
    if (sound(kind, path, h, rc, fullDue)) {
      if (kind.dailyFullCheck) noteOpened(h, path);
      if (vault && missing && rc == 0) noteRenewed(path);
      return rc;
    }
    dbLog(kLogDebug, "Rebuilding [%d] %s", rc, path.c_str());
    dropConnection(h);
    const int reformed = kind.reform(path);
    if (reformed != kReformDone) {
      dbLog(kLogError,
            "Catalogue %s is damaged and could not be rebuilt (error %d); it is left as it was and not used",
            path.c_str(), reformed);
      return kCatalogueUnusable;
    }
    dbLog(kLogInfo, "Reformed %s", path.c_str());
    if (rebuilt != nullptr) *rebuilt = true;
    rc = kind.open(path, h, journalType, onDisk);
    if (rc == 0) noteOpened(h, path);
    if (vault && rc == 0) noteRenewed(path);
    return rc;
  } catch (...) {
    logCaughtException("openVerified", false);
    return kCatalogueTrapped;
  }
}

}  // namespace

std::vector<std::string> takeDamagedCatalogues() {
  std::lock_guard<std::mutex> guard(g_openedLock);
  return std::exchange(g_damaged, {});
}

std::vector<std::string> takeRenewedVaultDatabases() {
  std::lock_guard<std::mutex> guard(g_openedLock);
  return std::exchange(g_renewed, {});
}

int reopenDamagedCatalogue(const RunState& run, DBHandle& h, bool vault, int journalType, bool onDisk, bool& rebuilt) {
  rebuilt = false;
  const std::string path = h.path;
  {
    std::lock_guard<std::mutex> guard(g_openedLock);
    g_opened.erase(h.db);
  }
  dropConnection(h);
  (void)platform::regDeleteValue(fullCheckKey(), fileNameOf(path));  // checked whole; absent is fine
  return openVerified(run, vault ? kVaultKind : kFSKind, path, h, journalType, onDisk, &rebuilt);
}

namespace {

bool heldByAnother(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// The renewal is reached from the verified open, which is handed no run: the name waits here for the status writer.
std::mutex g_keptAsLock;
std::string g_keptAs;  // guarded by g_keptAsLock

// A damaged status.db is rebuilt from what it still holds, the damaged file
// kept beside it under a dated name, and the new one is opened.
int renewStatusDB(const std::string& path, DBHandle& h, int cause) {
  std::string keptAs;
  const int reformed = reformStatusDB(path, false, &keptAs);
  if (reformed != kReformDone) {
    dbLog(kLogError, "Status database %s is damaged (error %d) and could not be rebuilt (error %d); it is left as it "
          "was and not used", path.c_str(), cause, reformed);
    return kCatalogueUnusable;
  }
  dbLog(kLogWarning, "Status database %s was damaged (error %d): it is kept as %s and made anew; the run history "
        "before this run is in that file", path.c_str(), cause, keptAs.c_str());
  {
    std::lock_guard<std::mutex> guard(g_keptAsLock);
    g_keptAs = keptAs;
  }
  return kStatusKind.open(path, h, 0, true);
}

}  // namespace

int openStatusDBVerified(const std::string& path, DBHandle& h) {
  try {
    if (databaseFileHeld(path))
      dbLog(kLogWarning, "Status database %s is held by another program; waiting for it (at most %d s)", path.c_str(),
            dbBusyLimitMs() / 1000);
    // status.db stays small: it gets the full check on every open.
    const int rc = kStatusKind.open(path, h, 0, true);
    if (sound(kStatusKind, path, h, rc, true)) return 0;
    const int cause = rc != 0 || h.db == nullptr ? rc : sqlite3_errcode(h.db);
    dropConnection(h);
    // A file that could not be read because another program held it past
    // the wait is not damaged: it is left alone.
    if (heldByAnother(cause)) {
      dbLog(kLogError, "Status database %s is still held by another program after %d s; it is not used",
            path.c_str(), dbBusyLimitMs() / 1000);
      return kCatalogueUnusable;
    }
    return renewStatusDB(path, h, cause);
  } catch (...) {
    logCaughtException("openStatusDBVerified", false);
    return kCatalogueTrapped;
  }
}

std::string takeStatusDBKeptAs() {
  std::lock_guard<std::mutex> guard(g_keptAsLock);
  return std::exchange(g_keptAs, std::string());
}

std::string statusDBMadeAnewText(const std::string& keptAs) {
  return kStatusDBMadeAnewPrefix + keptAs + " and made anew; the run history before this run is in that file";
}

int openFSDBVerified(const RunState& run, const std::string& path, DBHandle& h, int journalType, bool onDisk) {
  return openVerified(run, kFSKind, path, h, journalType, onDisk);
}

int openVaultDBVerified(const RunState& run, const std::string& path, DBHandle& h, int journalType, bool onDisk) {
  return openVerified(run, kVaultKind, path, h, journalType, onDisk);
}

}  // namespace vorn
