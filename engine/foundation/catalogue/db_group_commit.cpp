// The group commits of a connection (database.h): the commit of the shared
// transaction, and the thread that commits a group no writer came back to.
#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <typeindex>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_log.h"

namespace vorn {

namespace {

// Kept in the handle's connection state, so closeDB (which commits first)
// stops and joins it before the connection closes. The thread never waits
// for the handle's lock: a writer holding it commits the group itself.
struct GroupCommitter {
  std::mutex wake;
  std::condition_variable_any tick;
  std::jthread thread;
};

void commitAgedGroups(DBHandle& h, GroupCommitter& c, std::stop_token stop) {
  const auto period = std::chrono::milliseconds(std::max(h.groupCommitMs / 2, 10));
  while (!stop.stop_requested()) {
    {
      std::unique_lock<std::mutex> l(c.wake);
      c.tick.wait_for(l, stop, period, [] { return false; });
    }
    std::unique_lock<std::recursive_mutex> held(h.lock, std::try_to_lock);
    if (held) (void)commitAgedGroup(h);  // a failure is logged; the next commit tries again or reports the loss
  }
}

}  // namespace

bool noteLostGroup(DBHandle& h) {
  auto guard = lockDB(h);
  if (h.db == nullptr || !h.groupOpen || !sqlite3_get_autocommit(h.db)) return false;
  h.groupOpen = false;
  h.groupLost = true;
  dbLog(5, "The rows written to [%s] since its last commit were lost: their transaction was rolled back",
        h.path.c_str());
  return true;
}

int takeGroupLoss(DBHandle& h) {
  auto guard = lockDB(h);
  if (!h.groupLost) return 0;
  h.groupLost = false;
  return SQLITE_ABORT;
}

namespace {

// Commits the open group; a group found rolled back is noted, not reported.
int commitOpenGroup(DBHandle& h) {
  if (h.db == nullptr || noteLostGroup(h) || !h.groupOpen) return 0;
  const int rc = retryDBBusy(kDBStepMs, [&] { return endDBTransSQL(h.db); }, h.db);
  if (rc == 0) {
    h.groupOpen = false;
    return 0;
  }
  if (sqlite3_get_autocommit(h.db)) {
    // The failed commit rolled the group back.
    h.groupOpen = false;
    h.groupLost = true;
  }
  // Logged at debug level: an error line would be written into this very
  // database, under the lock the status writers take after their own.
  dbLog(5, "Error [%s] committing the rows of [%s]%s", sqlite3_errstr(rc), h.path.c_str(),
        h.groupOpen ? "; kept for the next try" : "; they are lost");
  return rc;
}

}  // namespace

int commitGroup(DBHandle& h) {
  auto guard = lockDB(h);
  const int rc = commitOpenGroup(h);
  const int lost = takeGroupLoss(h);
  return rc != 0 ? rc : lost;
}

int commitAgedGroup(DBHandle& h) {
  auto guard = lockDB(h);
  if (!h.groupOpen ||
      std::chrono::steady_clock::now() - h.groupSince < std::chrono::milliseconds(h.groupCommitMs))
    return 0;
  return commitOpenGroup(h);
}

void enableGroupCommit(DBHandle& h, int ms) {
  auto guard = lockDB(h);
  if (h.db == nullptr || ms <= 0) return;
  h.groupCommitMs = ms;
  auto committer = std::make_shared<GroupCommitter>();
  try {
    committer->thread = std::jthread([&h, c = committer.get()](std::stop_token stop) { commitAgedGroups(h, *c, stop); });
  } catch (const std::system_error&) {
    // Without it an aged group waits for the next writer or closeDB.
  }
  h.connectionState[std::type_index(typeid(GroupCommitter))] = committer;
}

}  // namespace vorn
