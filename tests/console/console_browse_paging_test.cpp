// A generated catalogue made with the engine's own schema: 100,000 files in
// one folder and a folder chain 30 levels deep, without the indexes a merge
// adds (a catalogue copy may lack them), so that a query whose plan needs
// them shows at once. No reply of the restore
// page carries more than one page of entries, the pages walk the folder,
// and the tree is reached level by level.
#include <gtest/gtest.h>

#include <cstdio>

#include "console/console_browse_call.h"
#include "engine/foundation/catalogue/database.h"
#include "engine/foundation/catalogue/db_statement.h"
#include "engine/foundation/catalogue/fs_db.h"
#include "scheduler/console/browse/browse_rows.h"
#include "support/test_support.h"

namespace vorn::test {
namespace {

using namespace console::browse;

// Enough files that the limits below are reached: a page of 1000 entries holds a hundredth of
// them.
constexpr int kFiles = 100000;
constexpr int kDepth = 30;
// Folder ids: the root is 1, the large folder 2, and the chain takes 100 to 129, one per level, so
// the ids never collide.
constexpr int64_t kBig = 2, kDeepFirst = 100;
// No reply may come near the size of a whole large folder.
constexpr size_t kReplyBound = 600 * 1024;

// The catalogue is built once for the suite and shared, so a test that changed it would change
// what the later ones see. The service state and settings are fresh for each test.
class GeneratedCatalogue : public ::testing::Test {
 protected:
  // One transaction wraps the inserts, as a commit for each of some 200,000 rows would be slow.
  // The three prepared statements are reused for every row.
  static void SetUpTestSuite() {
    dir = new TempDir;
    DBHandle h;
    ASSERT_EQ(0, openFSDB(dir->file("fs.db"), h, 0, true));
    ASSERT_EQ(0, execSQLRetry(h, "BEGIN;"));
    DBStatement folder(h.db, "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,type,permission,path) "
                             "VALUES (?,?,0,0,?,0,0,?);");
    // The reset must come before the binding: SQLite refuses to bind to a statement that has been
    // stepped and not reset.
    const auto addFolder = [&](int64_t id, int64_t parent, const std::string& name, const std::string& path) {
      folder.reset();
      folder.bindAll(id, parent, name, path);
      ASSERT_EQ(SQLITE_DONE, folder.step());
    };
    addFolder(1, 0, "", "/");
    addFolder(kBig, 1, "big", "/big/");
    std::string path = "/";
    // Level 0 hangs from the root and each later level from the id before it: level 2 is folder
    // 102 under 101, with path /l0/l1/l2/.
    for (int level = 0; level < kDepth; ++level) {
      path += "l" + std::to_string(level) + "/";
      addFolder(kDeepFirst + level, level == 0 ? 1 : kDeepFirst + level - 1, "l" + std::to_string(level), path);
    }
    // A file's row carries its folder's id as both dirID and parentID, and type 1 where a folder
    // has 0. Its fileID leads to the row in Files.
    DBStatement file(h.db, "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,type,permission) "
                           "VALUES (?,?,?,0,?,1,0);");
    DBStatement version(h.db, "INSERT INTO Files (fileID,inodeID,dirID,bytes,date,backup_date) VALUES (?,7,?,?,?,?);");
    for (int i = 0; i < kFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "file_%06d", i);
      file.reset();
      file.bindAll(kBig, kBig, 1000000 + i, std::string(name));
      ASSERT_EQ(SQLITE_DONE, file.step());
      version.reset();
      // The size equals the file's number, so file_000000 has 0 bytes, which the first page is
      // checked for.
      version.bindAll(1000000 + i, kBig, i, 133000000000000000LL, 133000000000000000LL);
      ASSERT_EQ(SQLITE_DONE, version.step());
    }
    // The statement objects live until the function returns, after the database is closed, so they
    // are finalized by hand first.
    folder.finalize();
    file.finalize();
    version.finalize();
    ASSERT_EQ(0, execSQLRetry(h, "COMMIT;"));
    // The indexes every merge leaves in a catalogue.

    (void)closeDB(h);
  }
  static void TearDownTestSuite() { delete dir; }

  void SetUp() override {
    snapshot.path = dir->path();
    snapshot.baseName = "vorn";
    snapshot.computer = "pc";
    snapshot.domain = "dom";
  }

  // The members are appended after the computer's name, so they start with a comma or are empty.
  // Each reply is held to the size bound here, whichever handler is asked.
  ParsedJson ask(console::ConsoleHandler h, const std::string& members) {
    const HandlerAnswer a = callHandler(h, state, snapshot, "{\"computer\":\"pc@dom (local)\"" + members + "}");
    EXPECT_LT(a.text().size(), kReplyBound);
    return parsed(a.text());
  }

  static TempDir* dir;
  service::ServiceState state;
  Settings snapshot;
};

TempDir* GeneratedCatalogue::dir = nullptr;

// cJSON counts a missing list as 0, so an expected 0 does not tell an empty list from an absent
// one.
int sizeOf(const cJSON* j, const char* name) { return cJSON_GetArraySize(cJSON_GetObjectItem(j, name)); }
bool more(const cJSON* j) { return cJSON_IsTrue(cJSON_GetObjectItem(j, "more")); }

// A plain request gets the count and no entries; checkPayloadFlag false or an offset gets a page.
// From offset 99500 only 500 of the 1000 asked for remain, the last being file_099999.
TEST_F(GeneratedCatalogue, LargeFolderAnswersTheWarningOrOnePage) {
  const std::string big = ",\"dirID\":\"" + std::to_string(kBig) + "\"";
  ParsedJson warning = ask(restoreFiles, big);
  EXPECT_EQ("Folder size are bigger than maximum displayed size", textOf(warning.get(), "Warning"));
  EXPECT_EQ(kFiles, cJSON_GetObjectItem(warning.get(), "numFiles")->valueint);
  EXPECT_EQ(0, sizeOf(warning.get(), "TreeData"));

  ParsedJson first = ask(restoreFiles, big + ",\"checkPayloadFlag\":false");
  ASSERT_EQ(1000, sizeOf(first.get(), "TreeData"));
  EXPECT_TRUE(more(first.get()));
  EXPECT_EQ("0", textOf(cJSON_GetArrayItem(cJSON_GetObjectItem(first.get(), "TreeData"), 0), "raw_bytes"));
  ParsedJson last = ask(restoreFiles, big + ",\"offset\":99500,\"limit\":1000");
  ASSERT_EQ(500, sizeOf(last.get(), "TreeData"));
  EXPECT_FALSE(more(last.get()));
  EXPECT_EQ("file_099999", textOf(cJSON_GetArrayItem(cJSON_GetObjectItem(last.get(), "TreeData"), 499), "label"));
}

TEST_F(GeneratedCatalogue, SearchAnswersPages) {
  ParsedJson all = ask(restoreSearch, ",\"contains\":\"file\"");
  EXPECT_EQ(1000, sizeOf(all.get(), "LIST"));
  EXPECT_TRUE(more(all.get()));
  // Matches file_099900 to file_099999, 100 names, so one page holds them all.
  ParsedJson few = ask(restoreSearch, ",\"contains\":\"file_0999\"");
  EXPECT_EQ(100, sizeOf(few.get(), "LIST"));
  EXPECT_FALSE(more(few.get()));
  EXPECT_EQ("/big/file_099900", textOf(cJSON_GetArrayItem(cJSON_GetObjectItem(few.get(), "LIST"), 0), "path"));
  // The names from file_090000 to file_099999 match, 10,000 in all, so offset 9990 leaves 10. An
  // underscore taken as a LIKE wildcard would match more names and fill the 50.
  ParsedJson page = ask(restoreSearch, ",\"contains\":\"_09\",\"offset\":9990,\"limit\":50");
  EXPECT_EQ(10, sizeOf(page.get(), "LIST"));
}

TEST_F(GeneratedCatalogue, TreeStaysBoundedAndDeepLevelsComeOnDemand) {
  ParsedJson tree = ask(restoreTree, "");
  const cJSON* root = cJSON_GetArrayItem(cJSON_GetObjectItem(tree.get(), "TreeData"), 0);
  ASSERT_TRUE(root != nullptr);
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(root, "loaded")));
  const cJSON* child = nullptr;
  int children = 0;
  cJSON_ArrayForEach(child, cJSON_GetObjectItem(root, "children")) {
    ++children;
    if (textOf(child, "label") == "big") {
      EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(child, "loaded")));
      EXPECT_EQ(0, sizeOf(child, "children"));
    }
  }
  // The folders big and l0; the tree lists no files.
  EXPECT_EQ(2, children);
  int64_t id = kDeepFirst;
  // Each reply holds just the next level, whose id is the next question: 29 steps lead from folder
  // 100 to 129, which has no subfolder.
  for (int level = 1; level < kDepth; ++level) {
    ParsedJson folders = ask(restoreFolders, ",\"dirID\":\"" + std::to_string(id) + "\"");
    ASSERT_EQ(1, sizeOf(folders.get(), "TreeData")) << level;
    const cJSON* next = cJSON_GetArrayItem(cJSON_GetObjectItem(folders.get(), "TreeData"), 0);
    EXPECT_EQ("l" + std::to_string(level), textOf(next, "label"));
    id = std::stoll(textOf(next, "dirID"));
  }
  EXPECT_EQ(kDeepFirst + kDepth - 1, id);
  EXPECT_EQ(0, sizeOf(ask(restoreFolders, ",\"dirID\":\"" + std::to_string(id) + "\"").get(), "TreeData"));
}

}  // namespace
}  // namespace vorn::test
