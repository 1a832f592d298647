// A catalogue written with the engine's own schema but not by a backup:
// "/" with a folder "/big/" of many files (file_000000, file_000001, ...,
// the i-th i bytes long), for the tests of folders far larger than a page.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db.h"

namespace vorn::test {

constexpr int64_t kGeneratedRoot = 1, kGeneratedBig = 2;
constexpr int64_t kGeneratedBackup = 133000000000000000LL;  // 2022-06-20, the backup time of every file

// Writes the catalogue file. With olderVersionOf >= 0 that file has a second,
// older version besides (one day earlier, 7 bytes). Folders of further
// tests go in with addFolder.
class GeneratedCatalogueWriter {
 public:
  explicit GeneratedCatalogueWriter(const std::string& file) {
    EXPECT_EQ(0, openFSDB(file, h_, 0, true));
    EXPECT_EQ(0, execSQLRetry(h_, "BEGIN;"));
    addFolder(kGeneratedRoot, 0, "", "/");
    addFolder(kGeneratedBig, kGeneratedRoot, "big", "/big/");
  }
  ~GeneratedCatalogueWriter() {
    EXPECT_EQ(0, execSQLRetry(h_, "COMMIT;"));
    EXPECT_EQ(0, closeDB(h_));
  }

  void addFolder(int64_t id, int64_t parent, const std::string& name, const std::string& path) {
    DBStatement folder(h_.db, "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,type,permission,path) "
                              "VALUES (?,?,0,0,?,0,0,?);");
    folder.bindAll(id, parent, name, path);
    EXPECT_EQ(SQLITE_DONE, folder.step());
  }

  // The files' names follow pattern, a printf format of their number.
  void addBigFiles(int count, int olderVersionOf = -1, const char* pattern = "file_%06d") {
    DBStatement file(h_.db, "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,type,permission) "
                            "VALUES (?,?,?,0,?,1,0);");
    DBStatement version(h_.db, "INSERT INTO Files (fileID,inodeID,dirID,bytes,date,backup_date) VALUES (?,7,?,?,?,?);");
    const auto addVersion = [&](int64_t fileID, int64_t bytes, int64_t date) {
      version.reset();
      version.bindAll(fileID, kGeneratedBig, bytes, date, date);
      EXPECT_EQ(SQLITE_DONE, version.step());
    };
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, pattern, i);
      file.reset();
      file.bindAll(kGeneratedBig, kGeneratedBig, 1000000 + i, std::string(name));
      EXPECT_EQ(SQLITE_DONE, file.step());
      addVersion(1000000 + i, i, kGeneratedBackup);
      if (i == olderVersionOf) addVersion(1000000 + i, 7, kGeneratedBackup - 86400 * 10000000LL);
    }
  }

 private:
  DBHandle h_;
};

}  // namespace vorn::test
