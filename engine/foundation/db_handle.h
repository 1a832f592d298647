// One SQLite database of the settings record.
#pragma once
#include <string>

struct sqlite3;

namespace vorn {

enum DBMode : int { kDBClosed = 0, kDBOnDisk = 1, kDBInMemory = 2 };

struct DBHandle {
  std::string path;        // the database file
  sqlite3* db = nullptr;   // the connection (owned; closed by closeDB)
  int mode = kDBClosed;
};

}  // namespace vorn
