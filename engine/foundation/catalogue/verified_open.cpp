/*
 * Opens catalogue databases and checks that they can be read before the caller uses them. For the
 * file system and vault catalogues, openVerified opens, checks if the settings ask for it, and on
 * a failure closes the handle, rebuilds the file and opens it again. The status database is
 * checked at each open but not rebuilt. Exceptions become a return code.
 */
#include "engine/foundation/catalogue/verified_open.h"

#include <sqlite3.h>

#include <functional>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_check.h"
#include "engine/foundation/catalogue/db_log.h"
#include "engine/foundation/catalogue/db_reform.h"
#include "engine/foundation/config/file_facts.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/log/logger.h"
#include "engine/foundation/catalogue/status_db.h"
#include "engine/foundation/catalogue/vault_db.h"

namespace vorn {


namespace {

// What differs between the catalogues: how to open one, how to rebuild it, and the count queries
// that sound() runs on a large file.
struct CatalogueKind {
  std::function<int(const std::string&, DBHandle&, int, bool)> open;
  std::function<int(const std::string&)> reform;
  std::vector<const char*> counts;
};

const CatalogueKind kFSKind{
    openFSDB, [](const std::string& path) { return reformFSDB(path, false, false); },
    {"SELECT COUNT(*) from Files;", "SELECT COUNT(*) from Dirs;", "SELECT COUNT(*) from Links;",
     "SELECT COUNT(*) from Sums;"}};
const CatalogueKind kVaultKind{openVaultDB, [](const std::string& path) { return reformVaultDB(path, false); },
                               {"SELECT COUNT(*) from Blocks;", "SELECT COUNT(*) from Inodes;"}};

// The status database has no rebuild, so this kind must not go to openVerified: calling the empty
// reform throws, and the caller would get kCatalogueTrapped.
const CatalogueKind kStatusKind{[](const std::string& path, DBHandle& h, int, bool) { return openStatusDB(path, h); },
                                nullptr,
                                {"SELECT COUNT(*) from Session;", "SELECT COUNT(*) from Message;"}};

// The full check is kept for files below the limit; one of exactly the limit gets the count
// queries only. openResult is tested first, so a failed open never reaches h.db.
bool sound(const CatalogueKind& kind, const std::string& path, DBHandle& h, int openResult) {
  if (getFileSizeByName(path) < kFullCheckLimitBytes) {
    dbLog(kLogDebug, "Performing full verification of %s", path.c_str());
    return openResult == 0 && quickCheckPasses(h.db);
  }
  dbLog(kLogDebug, "Performing fast verification of %s", path.c_str());
  return openResult == 0 && countsReadable(h.db, kind.counts);
}

// Closes the connection without writing an in-memory copy back: the file is
// about to be rebuilt from itself, and a copy of damaged pages must not
// replace it first.
void dropConnection(DBHandle& h) {
  auto guard = lockDB(h);
  // Cleared before the close, because sqlite3_close_v2 keeps a connection alive while prepared
  // statements on it remain.
  h.connectionState.clear();
  if (h.db) sqlite3_close_v2(h.db);
  h.db = nullptr;
  h.mode = kDBClosed;
  h.path.clear();
}

int openVerified(const Settings& s, const CatalogueKind& kind, const std::string& path, DBHandle& h, int journalType, bool onDisk) {
  try {
    int rc = kind.open(path, h, journalType, onDisk);
    // With verification off, the open's code goes back unchecked. With it on, a failed open counts
    // as unsound and leads to a rebuild too.
    if (!s.run.verifyCatalogues.load() || sound(kind, path, h, rc)) return rc;
    dbLog(kLogDebug, "Rebuilding [%d] %s", rc, path.c_str());
    dropConnection(h);
    const int reformed = kind.reform(path);
    if (reformed != kReformDone) {
      dbLog(kLogError,
            "Catalogue %s is damaged and could not be rebuilt (error %d); it is left as it was and not used",
            path.c_str(), reformed);
      // The handle stays closed here, as dropConnection has already run.
      return kCatalogueUnusable;
    }
    dbLog(kLogInfo, "Reformed %s", path.c_str());
    return kind.open(path, h, journalType, onDisk);
  } catch (...) {
    return kCatalogueTrapped;
  }
}

}  // namespace

int openStatusDBVerified(const std::string& path, DBHandle& h) {
  try {
    // The kind's open ignores the last two arguments.
    const int rc = kStatusKind.open(path, h, 0, true);
    if (sound(kStatusKind, path, h, rc)) return 0;
    dropConnection(h);
    // Error 0 in this message means that the open worked and the check failed.
    dbLog(kLogError, "Status database %s is damaged (error %d); it is left as it was and not used", path.c_str(), rc);
    return kCatalogueUnusable;
  } catch (...) {
    return kCatalogueTrapped;
  }
}

int openFSDBVerified(const Settings& s, const std::string& path, DBHandle& h, int journalType, bool onDisk) {
  return openVerified(s, kFSKind, path, h, journalType, onDisk);
}

int openVaultDBVerified(const Settings& s, const std::string& path, DBHandle& h, int journalType, bool onDisk) {
  return openVerified(s, kVaultKind, path, h, journalType, onDisk);
}

}  // namespace vorn
