// "-sel" as a program: the scan of today's selections into fs.db, its lines,
// exit code and status.db rows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "engine/control/engine_fixture.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "engine/foundation/catalogue/fs_db_lookups.h"
#include "engine/foundation/config/settings.h"

using namespace vorn::test;

namespace {

class SelEngine : public EngineFolder {
 protected:
  void SetUp() override {
    EngineFolder::SetUp();
    tree = data.file("tree");
    std::filesystem::create_directories(tree);
  }
  std::string file(const std::string& relative) {
    const std::string path = tree + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFile(path, relative);
    return path;
  }
  void selections(const std::string& lines) { writeFile(dir.file("vorn.sel"), "[Everyday]\n" + lines); }

  // Every file entry of the engine's fs.db, by its full path from the
  // catalogue's own lookup.
  std::set<std::string> catalogueFiles() {
    vorn::Settings s;
    EXPECT_EQ(vorn::openFSDB(dir.file("fs.db"), s.catalogues.fsDB, 1, true), 0);
    std::vector<std::pair<int64_t, int64_t>> ids;
    {
      vorn::DBStatement st(s.catalogues.fsDB.db, "SELECT dirID, fileID FROM Dirs WHERE type=1;");
      while (st.step() == SQLITE_ROW) ids.emplace_back(st.int64At(0), st.int64At(1));
    }
    std::set<std::string> out;
    for (const auto& [dirID, fileID] : ids) {
      std::string path;
      EXPECT_EQ(vorn::getFileFullPathFSDB(s.catalogues, path, dirID, fileID), 0);
      out.insert(path);
    }
    vorn::closeAllDBs(s.catalogues);
    return out;
  }
  std::string lastSession() { return sql("SELECT stage, errors, retcode FROM Session ORDER BY rowid DESC LIMIT 1;"); }

  std::string tree;
  TempDir data;  // outside the program folder, which every scan leaves out
};

class SelThreads : public SelEngine, public ::testing::WithParamInterface<int> {};

// Awkward names, a link whose target holds a quote, a loop and a FIFO: every
// file comes back under its real path, with scan threads or without, and the
// test ends with "return code is 0".
TEST_P(SelThreads, ScansTheTreeIntoTheCatalogue) {
  writeIni({"threads=" + std::to_string(GetParam())});
  std::set<std::string> expected;
  for (const char* name : {"with space.txt", "say \"hi\".txt", "\xC3\xBCn\xC3\xAF \xE2\x82\xAC.txt", "name", "path",
                           "Case.txt", "case.txt", "sub/deep/x.txt"})
    expected.insert(file(name));
  ASSERT_EQ(symlink("say \"hi\".txt", (tree + "/quote \"link\"").c_str()), 0);
  ASSERT_EQ(symlink(tree.c_str(), (tree + "/sub/up").c_str()), 0);
  ASSERT_EQ(mkfifo((tree + "/pipe").c_str(), 0600), 0);
  selections("+ " + tree + " /s\n");

  EngineExit r = run({"-sel"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("return code is 0"), std::string::npos) << r.output;
  EXPECT_EQ(catalogueFiles(), expected);
  EXPECT_EQ(lastSession(), "completed|0|0\n");
  EXPECT_EQ(sql("SELECT op, src, sel, recursive FROM Selections WHERE num=1;"), "+|Selection|" + tree + "|1\n");
  EXPECT_EQ(sql("SELECT count(*) FROM Scan;"), "1\n");
  // The files were checked for whether the backup may read them: the check
  // leaves its Permissions row, with no unreadable file, having checked each
  // file selected.
  EXPECT_EQ(sql("SELECT count(*), errors FROM Permissions;"), "1|0\n");
  EXPECT_EQ(sql("SELECT filenum, totfiles FROM Permissions;"),
            std::to_string(expected.size()) + "|" + std::to_string(expected.size()) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Threads, SelThreads, ::testing::Values(0, 1));

// A selection root that is not there is an error of the run, not a short
// scan that passes: the code says so and the session carries the message.
TEST_F(SelEngine, MissingRootIsAnError) {
  file("a.txt");
  selections("+ " + tree + " /s\n+ " + dir.file("gone") + " /s\n");
  EngineExit r = run({"-sel"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("return code is 1; check log file for more details"), std::string::npos) << r.output;
  EXPECT_EQ(catalogueFiles(), std::set<std::string>{tree + "/a.txt"});
  EXPECT_EQ(sql("SELECT msg FROM Message;"),
            "Could not find a matching file/folder/share for selection [" + dir.file("gone") + "/]\n");
  EXPECT_EQ(lastSession(), "completed (with errors)|1|1\n");
}

// A selection that cannot be converted counts as well.
TEST_F(SelEngine, SelectionErrorsCount) {
  file("a.txt");
  selections("+ " + tree + " /s\n- <>\n");
  EngineExit r = run({"-sel"});
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_EQ(catalogueFiles(), std::set<std::string>{tree + "/a.txt"});
  EXPECT_EQ(lastSession().rfind("completed (with errors)|", 0), 0u) << lastSession();
}

// The check counts what today's selections take, not the catalogue's
// history: a file backed up before and now excluded, or deleted, or no
// longer under any selection, is not one the backup would read.
TEST_F(SelEngine, CountsWhatTheSelectionsTakeNow) {
  ASSERT_EQ(run({"-pwe", "correct horse battery"}).status, 0);
  for (const char* name : {"a.txt", "b.txt", "gone.txt", "sub/c.txt"}) file(name);
  const std::string other = data.file("other");
  std::filesystem::create_directories(other);
  writeFile(other + "/o.txt", "other");
  selections("+ " + tree + " /s\n+ " + other + " /s\n");
  ASSERT_EQ(run({"-upload", "0"}).status, 0);

  file("new.txt");
  std::filesystem::remove(tree + "/gone.txt");
  selections("+ " + tree + " /s\n- " + tree + "/b.txt\n");
  EngineExit r = run({"-sel"});
  EXPECT_EQ(r.status, 0) << r.output;
  // a.txt, sub/c.txt and new.txt.
  EXPECT_EQ(sql("SELECT filenum, totfiles, errors FROM Permissions;"), "3|3|0\n");
}

TEST_F(SelEngine, WithoutSelectionsFileNothingIsScanned) {
  std::filesystem::remove(dir.file("vorn.sel"));
  EngineExit r = run({"-sel"});
  EXPECT_EQ(r.status, exitByte(-1)) << r.output;
  EXPECT_NE(r.output.find("Cannot find a selections file"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("return code is"), std::string::npos) << r.output;
  EXPECT_EQ(lastSession(), "failed to load selection file|0|-124\n");
}

}  // namespace
