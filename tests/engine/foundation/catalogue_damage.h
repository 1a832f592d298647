// Catalogues for the verification and rebuild tests: an fs.db with rows, and
// ways to damage it as a disk or a crash would (a page overwritten with
// garbage, a file cut short, bytes that are no database at all).
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/db_test_support.h"

namespace vorn::test {

constexpr int kCatalogueRows = 3000;
constexpr int kPageSize = 4096;

// fs.db with kCatalogueRows Files rows (fileID 1..n, bytes = fileID * 10)
// and a few Dirs rows, closed.
inline void makeCatalogue(const std::string& path) {
  DBHandle h;
  ASSERT_EQ(openFSDB(path, h, 1, true), 0);
  ASSERT_EQ(execSQLRetry(h.db,
                         "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<" +
                             std::to_string(kCatalogueRows) +
                             ") INSERT INTO Files (fileID, inodeID, bytes, date) SELECT i, i, i*10, 1000+i FROM c;"),
            0);
  ASSERT_EQ(execSQLRetry(h.db, "INSERT INTO Dirs (dirID, parentID, name, path) VALUES (1, 0, 'a', '/a/'), "
                               "(2, 1, 'b c', '/a/b c/');"),
            0);
  ASSERT_EQ(closeDB(h), 0);
}

// A leaf page of the table in the middle of its B-tree, and how many rows
// it holds.
struct LeafPage {
  int page = 0;
  int rows = 0;
};
inline LeafPage middleLeafOf(const std::string& path, const std::string& table) {
  std::string out = sqliteCLI(path, "SELECT pageno || ' ' || ncell FROM dbstat WHERE name='" + table +
                                        "' AND pagetype='leaf' ORDER BY path;");
  std::vector<LeafPage> leaves;
  std::istringstream in(out);
  LeafPage leaf;
  while (in >> leaf.page >> leaf.rows) leaves.push_back(leaf);
  return leaves.size() < 3 ? LeafPage{} : leaves[leaves.size() / 2];
}

// Overwrites one page (numbered from 1) with garbage.
inline void overwritePage(const std::string& path, int page) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(page - 1) * kPageSize);
  const std::string garbage(kPageSize, '\xA5');
  f.write(garbage.data(), kPageSize);
}

// fs.db whose middle Files leaf is garbage; the rows that page held.
inline int makeDamagedCatalogue(const std::string& path) {
  makeCatalogue(path);
  const LeafPage leaf = middleLeafOf(path, "Files");
  EXPECT_GT(leaf.page, 0);
  overwritePage(path, leaf.page);
  return leaf.rows;
}

inline void truncateFile(const std::string& path, uint64_t size) { std::filesystem::resize_file(path, size); }

inline int64_t countOf(const std::string& path, const std::string& sql) {
  return std::stoll("0" + sqliteCLI(path, sql));
}

}  // namespace vorn::test
