// One SQLite database of the settings record.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

struct sqlite3;

namespace vorn {

enum DBMode : int { kDBClosed = 0, kDBOnDisk = 1, kDBInMemory = 2 };

struct DBHandle {
  std::string path;        // the database file
  sqlite3* db = nullptr;   // the connection (owned; closed by closeDB)
  int mode = kDBClosed;
  // Serialises the threads that share the connection: a transaction holds it
  // from BEGIN to END, so no other thread's statement joins it (see
  // DBTransaction in database.h). Recursive, because a thread inside its own
  // transaction calls helpers that take it again.
  std::recursive_mutex lock;
  // What operations keep between calls on this connection (prepared
  // statements, caches), one record per kind, read and changed under lock.
  // Dropped before the connection closes, so no record outlives its
  // connection or is seen by the next one opened on this handle.
  std::map<std::type_index, std::shared_ptr<void>> connectionState;
  // Group commits (enableGroupCommit, database.h): how long the shared
  // transaction may stay open (0: every transaction commits at once), and
  // whether it is open and since when. Under lock.
  int groupCommitMs = 0;
  bool groupOpen = false;
  std::chrono::steady_clock::time_point groupSince{};
  // A group SQLite rolled back under its writers (a full disk, an I/O
  // error): its rows are gone, and the next commit on the handle says so.
  // Under lock.
  bool groupLost = false;
  // Set while a batch (the backup run's) keeps a transaction open on the
  // connection for statements that join it: met outside a transaction, the
  // connection lost it (see transactionLost, database.h). Under lock.
  bool batchHeld = false;
};

}  // namespace vorn
