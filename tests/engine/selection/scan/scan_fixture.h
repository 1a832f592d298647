// A scan of real folders into a real fs.db: the selection fixture with a
// catalogue of its own, a tree under a temporary folder, and what the scan
// left in the catalogue read back through its own lookups.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/catalogue/fs_db_lookups.h"
#include "engine/foundation/log/logger.h"
#include "engine/selection/model/selection_convert.h"
#include "engine/selection/scan/scan_driver.h"
#include "engine/selection/selection_fixture.h"

namespace vorn::test {

class ScanTest : public SelectionTest {
 protected:
  void SetUp() override {
    SelectionTest::SetUp();
    ASSERT_EQ(openFSDB(tmp.file("fs.db"), settings->catalogues.fsDB, 1, true), 0);
    root = tmp.file("tree") + "/";
    std::filesystem::create_directory(root);
    setSessionLogPath(tmp.file("scan.html"));
    setLogHeaderPending(true);
    setMessageSink([this](int level, const std::string& text, const std::string&, uint32_t) {
      std::lock_guard<std::mutex> g(linesLock);
      errorLines.push_back(std::to_string(level) + " " + text);
      return 0;
    });
  }
  void TearDown() override {
    setMessageSink(nullptr);
    setSessionLogPath("");
    setLogHeaderPending(true);
    closeAllDBs(settings->catalogues);
    SelectionTest::TearDown();
  }

  // Makes a file (and its folders) under the tree.
  std::string file(const std::string& relative, const std::string& content = "x") {
    const std::string path = root + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFile(path, content);
    return path;
  }
  std::string folder(const std::string& relative) {
    std::filesystem::create_directories(root + relative);
    return root + relative;
  }
  void link(const std::string& target, const std::string& relative) {
    ASSERT_EQ(symlink(target.c_str(), (root + relative).c_str()), 0) << relative;
  }
  // Lines of the selections file ("+ /path /s", "- /path"), Everyday.
  void select(const std::vector<std::string>& lines) {
    for (const auto& line : lines)  // lines meant to be refused are among them
      (void)addSelectionString(settings->config, settings->run, kEveryday, line[0], 1, line.substr(2), "/vorn.sel", 0);
  }

  // Full path of every file entry the scan recorded, from the catalogue.
  std::set<std::string> catalogueFiles() {
    std::vector<std::pair<int64_t, int64_t>> ids;
    {
      DBStatement st(settings->catalogues.fsDB.db, "SELECT dirID, fileID FROM Dirs WHERE type=1;");
      while (st.step() == SQLITE_ROW) ids.emplace_back(st.int64At(0), st.int64At(1));
    }
    std::set<std::string> out;
    for (const auto& [dirID, fileID] : ids) {
      std::string path;
      EXPECT_EQ(getFileFullPathFSDB(settings->catalogues, path, dirID, fileID), 0);
      out.insert(path);
    }
    return out;
  }
  // "kind target" of every link version, by the link's full path.
  std::map<std::string, std::string> catalogueLinks() {
    std::vector<std::tuple<int64_t, int64_t, int64_t, std::string>> rows;
    {
      DBStatement st(settings->catalogues.fsDB.db, "SELECT linkID, dirID, type, target FROM Links;");
      while (st.step() == SQLITE_ROW) rows.emplace_back(st.int64At(0), st.int64At(1), st.int64At(2), st.textAt(3));
    }
    std::map<std::string, std::string> out;
    for (const auto& [linkID, dirID, type, target] : rows) {
      std::string path;
      EXPECT_EQ(getLinkFullPathFSDB(settings->catalogues, path, dirID, linkID), 0);
      out[path] = std::to_string(type) + " " + target;
    }
    return out;
  }
  // The scan's work tables are the connection's temporary ones.
  bool workTableExists(const std::string& name) {
    DBStatement st(settings->catalogues.fsDB.db, "SELECT name FROM sqlite_temp_master WHERE type='table' AND name=?;");
    st.bindAll(name);
    return st.step() == SQLITE_ROW;
  }
  size_t errorLinesWith(const std::string& text) {
    std::lock_guard<std::mutex> g(linesLock);
    size_t n = 0;
    for (const auto& line : errorLines) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  std::string root;
  std::mutex linesLock;
  std::vector<std::string> errorLines;
};

}  // namespace vorn::test
