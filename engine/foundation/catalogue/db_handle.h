// One SQLite database of the settings record.
#pragma once
#include <mutex>
#include <string>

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
};

}  // namespace vorn
